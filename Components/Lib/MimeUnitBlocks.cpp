// The MIME block tree: reading a message file into entities, editing the
// structure and writing it back with unchanged parts copied from the source.

#include "Components/Lib/MimeUnitBlocks.h"

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

using FileUnit::TFileObj;
using MiscUnit::TAssocAnsiStringItem;
using MiscUnit::TAssocItem;

namespace {

const char* const kHeaderKey = "_header_";
const char* const kContentType = "Content-Type: ";
const char* const kContentTransferEncoding = "Content-Transfer-Encoding: ";
const char* const kContentDisposition = "Content-Disposition: ";
const char* const kCRLF = "\r\n";

// A header field read from a file: it remembers the line break that ended
// it and whether its value was empty as read and not set since.
class TMailHeaderField : public TAssocAnsiStringItem {
 public:
  TMailHeaderField(AnsiString AKey, AnsiString AValue, AnsiString ALineBreak)
      : TAssocAnsiStringItem(std::move(AKey), std::move(AValue)), LineBreak(std::move(ALineBreak)) {
    ReadEmpty = FValue.empty();
  }
  void SetValue(const AnsiString& AValue) override {
    FValue = AValue;
    ReadEmpty = false;
  }
  AnsiString LineBreak;
  bool ReadEmpty = false;
};

// Bytes Start .. Start + Size of F; F's position is kept.
AnsiString ReadRange(TFileObj& F, int64_t Start, int64_t Size) {
  AnsiString S;
  if (Size <= 0) return S;
  const int64_t Keep = F.GetPosition();
  F.SetPosition(Start);
  while (static_cast<int64_t>(S.size()) < Size) {
    const unsigned char* p;
    int64_t n;
    F.GetData(p, n);
    if (p == nullptr || n < 1) break;
    const int64_t Take = std::min(n, Size - static_cast<int64_t>(S.size()));
    S.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(Take));
    F.SetBufferPosition(p + Take);
  }
  F.SetPosition(Keep);
  return S;
}

bool HoldsTwoBytes(std::string_view FileName) {
  return !FileName.empty() && FileUnit::GetFileSize(FileName, true) >= 2;
}

TMimeItemRole RoleOf(const TAssocItem* Item) {
  if (auto* D = dynamic_cast<const TMimeData*>(Item)) return D->Role;
  if (auto* B = dynamic_cast<const TMimeBlock*>(Item)) return B->Role;
  return mirPart;
}

const TMimeDelimiter* DelimiterOf(const TAssocItem* Item) {
  if (auto* D = dynamic_cast<const TMimeData*>(Item)) return &D->Delimiter;
  if (auto* B = dynamic_cast<const TMimeBlock*>(Item)) return &B->Delimiter;
  return nullptr;
}

// Whether Item's bytes end as they ended in the source, so that the line
// break read in front of the next delimiter line still fits after it.
bool EndsAsRead(const TAssocItem* Item) {
  if (Item == nullptr || dynamic_cast<const TMimeFileData*>(Item)) return true;
  if (auto* B = dynamic_cast<const TMimeBlock*>(Item)) return B->Delimiter.Read;
  return false;
}

bool SameFileName(std::string_view A, std::string_view B) {
  return A == B || rtl::ExpandFileName(A) == rtl::ExpandFileName(B) ||
         rtl::SameFileOS(rtl::OSPath(A, true), rtl::OSPath(B, true));
}

// Whether the field item was read without the blank after its colon
// ("Content-type:text/html", as scripts write it): it is kept with an empty
// key and the whole line as value, and is named Key (with its colon and
// blank) when the line begins with Key's name and colon in any letter case.
bool IsUnkeyedField(const TAssocAnsiStringItem& Item, std::string_view Key) {
  if (!Item.Key().empty() || Key.size() < 2) return false;
  const std::string_view Name = Key.substr(0, Key.size() - 1);  // "Content-Type:"
  const AnsiString Line = Item.GetValue();
  return Line.size() >= Name.size() && rtl::SameText(std::string_view(Line).substr(0, Name.size()), Name);
}

// The first header field named Key, or else the first whose name matches it
// without regard to ASCII case, written with or without the blank after
// its colon.
TAssocAnsiStringItem* FindField(const TMailHeader& H, std::string_view Key) {
  if (auto* Exact = dynamic_cast<TAssocAnsiStringItem*>(H.GetGet(Key))) return Exact;
  for (int i = 0; i < H.Count(); ++i) {
    auto* Item = dynamic_cast<TAssocAnsiStringItem*>(H.Items(i));
    if (Item && (rtl::SameText(Item->Key(), Key) || IsUnkeyedField(*Item, Key))) return Item;
  }
  return nullptr;
}

// The value of a field FindField gave for Key: for a field read without
// the blank after its colon, the text after the colon, blanks and tabs
// in front taken off.
AnsiString FieldText(const TAssocAnsiStringItem& Item, std::string_view Key) {
  AnsiString V = Item.GetValue();
  if (!IsUnkeyedField(Item, Key)) return V;
  std::size_t From = Key.size() - 1;
  while (From < V.size() && (V[From] == ' ' || V[From] == '\t')) ++From;
  return V.substr(From);
}

// Gives the field its usual name before a new value, so that a field read
// without the blank after its colon keeps its name.
void SetFieldText(TAssocAnsiStringItem& Item, std::string_view Key, const AnsiString& Value) {
  if (IsUnkeyedField(Item, Key)) Item.SetKey(AnsiString(Key));
  Item.SetValue(Value);
}

// Bytes of a source range searched at a time for a text a new boundary
// must not hold.
constexpr int64_t kSearchPiece = 1 << 20;
// Blanks and tabs a delimiter line may carry after its boundary (transport
// padding); a longer line is no delimiter.
constexpr std::size_t kMaxDelimiterPadding = 998;
// New boundaries drawn before one is found that the content does not hold.
constexpr int kMaxBoundaryDraws = 100;

bool IsASCIILetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }

}  // namespace

char RandomAlphaNumber() {
  // The system's generator: a boundary that could be foretold could be
  // planted in a message to end the part it is wrapped into.
  static thread_local std::random_device Device;
  std::uniform_int_distribution<int> Draw(0, 35);
  const int N = Draw(Device);
  return static_cast<char>(N < 10 ? '0' + N : 'a' + (N - 10));
}

// ---- Body pieces ----------------------------------------------------------------

void TMimeData::WriteData(TFileObj& AF) { AF.Write(GetValue()); }

void TMimeFileData::WriteData(TFileObj& AF) {
  if (FF == nullptr || FDataSize <= 0) return;
  FF->SetPosition(FDataStart);
  AF.CopyFrom(*FF, FDataSize);
}

AnsiString TMimeFileData::ReadData() const {
  if (FF == nullptr) return {};
  return ReadRange(*FF, FDataStart, FDataSize);
}

bool TMimeFileData::Contains(std::string_view Needle) const {
  if (FF == nullptr || FDataSize <= 0 || Needle.empty()) return false;
  const auto Overlap = static_cast<int64_t>(Needle.size()) - 1;
  for (int64_t Off = 0; Off < FDataSize; Off += kSearchPiece) {
    const int64_t Take = std::min(FDataSize - Off, kSearchPiece + Overlap);
    if (ReadRange(*FF, FDataStart + Off, Take).find(Needle) != AnsiString::npos) return true;
  }
  return false;
}

AnsiString TMailHeader::MetaFirst(std::string_view index) const {
  const AnsiString V = GetS(index);
  return V.substr(0, V.find(';'));
}

// ---- Blocks: accessors ----------------------------------------------------------

TMimeBlock::TMimeBlock() { Add(kHeaderKey, std::make_unique<TMailHeader>()); }

TMimeBlock::TMimeBlock(std::string_view AContentTypeFull, std::string_view AContentTransferEncoding,
                       std::string_view AFileName)
    : TMimeBlock() {
  SetContentTypeFull(AnsiString(AContentTypeFull));
  SetContentTransferEncoding(AnsiString(AContentTransferEncoding));
  AddItem(std::make_unique<TMimeData>(AnsiString(AFileName), SystemUnit::LoadFileToString(AFileName, false, true)));
}

TMailHeader& TMimeBlock::GetHeader() const {
  if (Count() == 0) throw MiscUnit::EAssertionFailed("TMimeBlock.GetHeader: Count=0!");
  auto* H = dynamic_cast<TMailHeader*>(Items(0));
  if (H == nullptr) throw MiscUnit::EAssertionFailed("TMimeBlock.GetHeader: Item(0) is no header!");
  return *H;
}

// Header field names compare without regard to case, so "Content-type: "
// is the content type too.
namespace {

AnsiString FieldValue(const TMailHeader& H, std::string_view Key) {
  const TAssocAnsiStringItem* F = FindField(H, Key);
  return F ? FieldText(*F, Key) : AnsiString();
}

void SetFieldValue(TMailHeader& H, std::string_view Key, const AnsiString& Value) {
  if (TAssocAnsiStringItem* F = FindField(H, Key))
    SetFieldText(*F, Key, Value);
  else
    H.SetS(AnsiString(Key), Value);
}

}  // namespace

AnsiString TMimeBlock::GetContentTypeFull() const { return FieldValue(GetHeader(), kContentType); }
void TMimeBlock::SetContentTypeFull(const AnsiString& AValue) { SetFieldValue(GetHeader(), kContentType, AValue); }
AnsiString TMimeBlock::GetContentTransferEncoding() const {
  return FieldValue(GetHeader(), kContentTransferEncoding);
}
void TMimeBlock::SetContentTransferEncoding(const AnsiString& AValue) {
  SetFieldValue(GetHeader(), kContentTransferEncoding, AValue);
}
AnsiString TMimeBlock::GetContentType() const {
  const AnsiString V = GetContentTypeFull();
  return V.substr(0, V.find(';'));
}

AnsiString TMimeBlock::GetBoundary() {
  const AnsiString CT = GetContentTypeFull();
  FBoundary.clear();
  // The parameter "boundary" in any letter case, as a name of its own (not
  // the end of a longer one), blanks allowed around its "=".
  const AnsiString Lower = rtl::LowerCase(CT);
  std::size_t I = AnsiString::npos;
  for (std::size_t At = Lower.find("boundary"); At != AnsiString::npos; At = Lower.find("boundary", At + 1)) {
    if (At > 0 && (IsASCIILetter(Lower[At - 1]) || Lower[At - 1] == '-' || Lower[At - 1] == '_' ||
                   (Lower[At - 1] >= '0' && Lower[At - 1] <= '9')))
      continue;
    std::size_t E = At + 8;
    while (E < Lower.size() && (Lower[E] == ' ' || Lower[E] == '\t')) ++E;
    if (E < Lower.size() && Lower[E] == '=') {
      I = E + 1;
      break;
    }
  }
  if (I == AnsiString::npos) return FBoundary;
  while (I < CT.size() && (CT[I] == ' ' || CT[I] == '\t')) ++I;
  if (I < CT.size() && CT[I] == '"') {
    const std::size_t Close = CT.find('"', I + 1);
    FBoundary = CT.substr(I + 1, Close == AnsiString::npos ? AnsiString::npos : Close - I - 1);
  } else {
    // An unquoted value is a token: it ends at a blank, a control byte or
    // the ";" before the next parameter.
    std::size_t E = I;
    while (E < CT.size() && static_cast<unsigned char>(CT[E]) > 32 && CT[E] != ';') ++E;
    FBoundary = CT.substr(I, E - I);
  }
  return FBoundary;
}

// ---- Blocks: reading ------------------------------------------------------------

void TMimeBlock::MarkStartDataPosition() {
  FDataStart = FF->GetPosition();
  FDataSize = 0;
}

void TMimeBlock::MarkEndDataPosition() { FDataSize = FF->GetPosition() - FDataStart; }

std::unique_ptr<TMimeFileData> TMimeBlock::CreateMimeData() {
  return std::make_unique<TMimeFileData>(FF, FDataStart, FDataSize);
}

// One line of FF: its first Cap bytes in Text, its full length in Length
// and the break that ended it (CR LF, CR, LF, or empty at the end of the
// file) in Break. False when FF was already at its end.
bool TMimeBlock::ReadLine(AnsiString& Text, AnsiString& Break, std::size_t Cap, int64_t& Length) {
  Text.clear();
  Break.clear();
  Length = 0;
  bool Any = false;
  for (;;) {
    const unsigned char* p;
    int64_t n;
    FF->GetData(p, n);
    if (p == nullptr || n < 1) return Any;
    Any = true;
    const unsigned char* const e = p + n;
    const unsigned char* q = p;
    while (q < e && *q != '\r' && *q != '\n') ++q;
    const auto k = static_cast<std::size_t>(q - p);
    if (Text.size() < Cap) Text.append(reinterpret_cast<const char*>(p), std::min(k, Cap - Text.size()));
    Length += static_cast<int64_t>(k);
    if (q == e) {
      FF->SetBufferPosition(e);
      continue;
    }
    FF->SetBufferPosition(q + 1);
    if (*q == '\n') {
      Break = "\n";
      return true;
    }
    Break = "\r";
    FF->GetData(p, n);
    if (p != nullptr && n >= 1 && *p == '\n') {
      Break = kCRLF;
      FF->SetBufferPosition(p + 1);
    }
    return true;
  }
}

void TMimeBlock::ReadMimeBlock(TFileObj& AF, std::string_view AEndBoundary) {
  FF = &AF;
  FEndBoundary = AnsiString(AEndBoundary);
  FItems.resize(std::min<std::size_t>(FItems.size(), 1));
  FUnsplit = FClosingMissing = FEndFound = IsBoundaryEnd = false;
  FClosing = FEndDelimiter = TMimeDelimiter{};
  ReadHeader();
  ReadBody();
}

void TMimeBlock::ReadHeader() {
  TMailHeader& H = GetHeader();
  H.Clear();
  H.EndBreak.clear();
  H.EndRead = false;
  FHeaderTailStart = FHeaderTailSize = 0;
  MarkStartDataPosition();
  AnsiString Pending, PendingBreak, Text, Break;
  bool HavePending = false, Raw = false;
  int64_t PendingStart = 0, TailStart = 0, Length = 0;
  auto Store = [&] {
    if (!HavePending) return;
    const std::size_t Colon = Pending.find(": ");
    if (Colon == AnsiString::npos)
      H.AddItem(std::make_unique<TMailHeaderField>(AnsiString(), std::move(Pending), PendingBreak));
    else
      H.AddItem(std::make_unique<TMailHeaderField>(Pending.substr(0, Colon + 2), Pending.substr(Colon + 2),
                                                   PendingBreak));
    Pending.clear();
    HavePending = false;
  };
  for (;;) {
    const int64_t LineStart = FF->GetPosition();
    const std::size_t Cap = Raw ? FEndBoundary.size() + 5 : static_cast<std::size_t>(kMaxMimeHeaderBytes) + 1;
    if (!ReadLine(Text, Break, Cap, Length)) break;
    if (Length == 0) {
      H.EndBreak = Break;
      H.EndRead = true;
      break;
    }
    // A part without its empty line: the enclosing multipart's delimiter
    // line ends the header and is left for the body search.
    if (!FEndBoundary.empty() && Length == static_cast<int64_t>(Text.size()) && IsBoundary(Text, FEndBoundary)) {
      IsBoundaryEnd = false;
      FF->SetPosition(LineStart);
      break;
    }
    MarkEndDataPosition();
    if (!Raw && FDataSize > kMaxMimeHeaderBytes) {
      Raw = true;
      TailStart = HavePending ? PendingStart : LineStart;
      HavePending = false;
      Pending.clear();
    }
    if (Raw) {
      FHeaderTailStart = TailStart;
      FHeaderTailSize = FF->GetPosition() - TailStart;
      continue;
    }
    if (HavePending && (Text[0] == ' ' || Text[0] == '\t')) {
      Pending += PendingBreak;
      Pending += Text;
      PendingBreak = Break;
      continue;
    }
    Store();
    Pending = Text;
    PendingBreak = Break;
    PendingStart = LineStart;
    HavePending = true;
  }
  Store();
  GetBoundary();
}

void TMimeBlock::ReadBody() {
  AnsiString Main = rtl::LowerCase(GetContentType());
  Main = Main.substr(0, Main.find('/'));
  FMultiPart = Main == "multipart";
  if (FMultiPart && !FBoundary.empty() && FDepth < kMaxMultipartDepth)
    ReadMultiPartBody();
  else
    ReadSimpleBody();
}

bool TMimeBlock::IsBoundary(std::string_view S, std::string_view aboundary) {
  IsBoundaryEnd = false;
  if (aboundary.empty()) return false;
  // Transport padding after the boundary belongs to the delimiter line.
  while (S.size() > aboundary.size() + 2 && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  if (S.size() != aboundary.size() + 2 && S.size() != aboundary.size() + 4) return false;
  if (S.substr(0, 2) != "--" || S.substr(2, aboundary.size()) != aboundary) return false;
  // After the boundary only "--" may stand: that is the closing line.
  if (S.size() == aboundary.size() + 4 && S.substr(S.size() - 2) != "--") return false;
  IsBoundaryEnd = S.size() == aboundary.size() + 4;
  return true;
}

bool TMimeBlock::FindBoundary(AnsiString& S, std::string_view ABoundary, bool ReturnDataInS) {
  const AnsiString B(ABoundary.empty() ? std::string_view(FBoundary) : ABoundary);
  S.clear();
  IsBoundaryEnd = false;
  FFoundDelimiter = TMimeDelimiter{};
  MarkStartDataPosition();
  AnsiString Text, Break, PrevBreak;
  int64_t Length = 0;
  bool First = true, Found = false;
  const std::size_t Cap = B.size() + 5 + kMaxDelimiterPadding;
  for (;;) {
    const int64_t LineStart = FF->GetPosition();
    if (!ReadLine(Text, Break, Cap, Length)) break;
    if (Length == static_cast<int64_t>(Text.size()) && IsBoundary(Text, B)) {
      const AnsiString Before = First ? AnsiString() : PrevBreak;
      FDataSize = LineStart - FDataStart - static_cast<int64_t>(Before.size());
      FFoundDelimiter = TMimeDelimiter{true, Before, Text.substr(2 + B.size()), Break};
      Found = true;
      break;
    }
    MarkEndDataPosition();
    PrevBreak = Break;
    First = false;
  }
  if (ReturnDataInS) S = ReadRange(*FF, FDataStart, FDataSize);
  return Found;
}

void TMimeBlock::ReadSimpleBody() {
  FUnsplit = true;
  AnsiString S;
  // Without an enclosing multipart the body runs to the end of the file,
  // whatever the block's own content type says.
  if (FEndBoundary.empty()) {
    MarkStartDataPosition();
    FDataSize = FF->GetFileSize() - FDataStart;
    FF->SetPosition(FDataStart + FDataSize);
    FEndFound = false;
    IsBoundaryEnd = false;
  } else {
    FEndFound = FindBoundary(S, FEndBoundary, false);
    FEndDelimiter = FFoundDelimiter;
  }
  AddItem(CreateMimeData());
}

void TMimeBlock::ReadMultiPartBody() {
  AnsiString S;
  bool Found = FindBoundary(S, FBoundary, false);
  if (FDataSize > 0 || (Found && !FFoundDelimiter.Before.empty())) {
    auto Preamble = CreateMimeData();
    Preamble->Role = mirPreamble;
    AddItem(std::move(Preamble));
  }
  if (!Found) {
    FClosingMissing = true;
    return;
  }
  TMimeDelimiter D = FFoundDelimiter;
  bool Closing = IsBoundaryEnd;
  while (!Closing) {
    auto Child = std::make_unique<TMimeBlock>();
    Child->FDepth = FDepth + 1;
    Child->Delimiter = D;
    Child->ReadMimeBlock(*FF, FBoundary);
    const bool ChildEnded = Child->FEndFound;
    D = Child->FEndDelimiter;
    Closing = Child->IsBoundaryEnd;
    AddItem(std::move(Child));
    if (!ChildEnded) {
      FClosingMissing = true;
      IsBoundaryEnd = false;
      return;
    }
  }
  FClosing = D;
  // The epilogue runs to the enclosing multipart's next delimiter line, or
  // at the top to the end of the file.
  if (FEndBoundary.empty()) {
    MarkStartDataPosition();
    FDataSize = FF->GetFileSize() - FDataStart;
    FF->SetPosition(FDataStart + FDataSize);
    FEndFound = false;
    IsBoundaryEnd = false;
  } else {
    FEndFound = FindBoundary(S, FEndBoundary, false);
    FEndDelimiter = FFoundDelimiter;
  }
  if (FDataSize > 0) {
    auto Epilogue = CreateMimeData();
    Epilogue->Role = mirEpilogue;
    AddItem(std::move(Epilogue));
  }
}

// ---- Blocks: writing ------------------------------------------------------------

void TMimeBlock::WriteMimeBlock(TFileObj& AF) {
  WriteHeader(AF);
  WriteBody(AF);
}

void TMimeBlock::WriteHeader(TFileObj& AF) {
  TMailHeader& H = GetHeader();
  // A header read without its empty line (it ran to the end of the file or
  // to the enclosing multipart's next delimiter line) gets none while the
  // body is still the one read after it.
  bool BodyAsRead = true;
  for (int i = 1; i < Count() && BodyAsRead; ++i) {
    const TAssocItem* Item = Items(i);
    BodyAsRead = EndsAsRead(Item) && (dynamic_cast<const TMimeFileData*>(Item) || dynamic_cast<const TMimeBlock*>(Item));
  }
  const bool EndsHere = FF != nullptr && !H.EndRead && BodyAsRead;
  AnsiString Out;
  for (int i = 0; i < H.Count(); ++i) {
    auto* Item = dynamic_cast<TAssocAnsiStringItem*>(H.Items(i));
    if (Item == nullptr) throw MiscUnit::EAssertionFailed(rtl::Format("TMail.WriteHeader: Item(%d)=nil!", {i}));
    auto* Field = dynamic_cast<TMailHeaderField*>(Item);
    const AnsiString Value = Item->GetValue();
    if (Value.empty() && !(Field && Field->ReadEmpty)) continue;
    Out += Item->Key();
    Out += Value;
    const bool Last = i == H.Count() - 1 && FHeaderTailSize <= 0 && EndsHere;
    Out += Field ? (Field->LineBreak.empty() && !Last ? AnsiString(kCRLF) : Field->LineBreak) : AnsiString(kCRLF);
  }
  AF.Write(Out);
  if (FHeaderTailSize > 0 && FF != nullptr) {
    FF->SetPosition(FHeaderTailStart);
    AF.CopyFrom(*FF, FHeaderTailSize);
  }
  if (H.EndRead)
    AF.Write(H.EndBreak);
  else if (!EndsHere)
    AF.Write(kCRLF);
  GetBoundary();
}

void TMimeBlock::WriteItem(TAssocItem& Item, TFileObj& AF) {
  if (auto* B = dynamic_cast<TMimeBlock*>(&Item))
    B->WriteMimeBlock(AF);
  else if (auto* D = dynamic_cast<TMimeData*>(&Item))
    D->WriteData(AF);
  else if (auto* T = dynamic_cast<TAssocAnsiStringItem*>(&Item))
    AF.Write(T->GetValue());
}

void TMimeBlock::WriteBody(TFileObj& AF) {
  if (FBoundary.empty() || FUnsplit) {
    for (int i = 1; i < Count(); ++i) WriteItem(*Items(i), AF);
    return;
  }
  // A delimiter line keeps the breaks it was read with while the item
  // before it is still the one it followed in the source.
  auto WriteDelimiter = [&](const TMimeDelimiter& D, const TAssocItem* Prev, bool Closing) {
    AnsiString Line = D.Read && EndsAsRead(Prev) ? D.Before : AnsiString(kCRLF);
    Line += "--";
    Line += FBoundary;
    Line += D.Read ? D.Tail : AnsiString(Closing ? "--" : "");
    Line += D.Read ? D.After : AnsiString(kCRLF);
    AF.Write(Line);
  };
  const TAssocItem* Prev = nullptr;
  for (int i = 1; i < Count(); ++i) {
    TAssocItem* Item = Items(i);
    const TMimeItemRole Role = RoleOf(Item);
    if (Role == mirEpilogue) continue;
    if (Role == mirPart) {
      const TMimeDelimiter* D = DelimiterOf(Item);
      WriteDelimiter(D ? *D : TMimeDelimiter{}, Prev, false);
    }
    WriteItem(*Item, AF);
    Prev = Item;
  }
  // A closing line missing in the source stays missing while the last part
  // is the one read from it.
  if (!(FClosingMissing && EndsAsRead(Prev))) WriteDelimiter(FClosingMissing ? TMimeDelimiter{} : FClosing, Prev, true);
  for (int i = 1; i < Count(); ++i)
    if (RoleOf(Items(i)) == mirEpilogue) WriteItem(*Items(i), AF);
}

// ---- Blocks: editing ------------------------------------------------------------

bool TMimeBlock::Holds(std::string_view Needle) const {
  const TMailHeader& H = GetHeader();
  for (int i = 0; i < H.Count(); ++i)
    if (auto* F = dynamic_cast<const TAssocAnsiStringItem*>(H.Items(i)))
      if (F->Key().find(Needle) != AnsiString::npos || F->GetValue().find(Needle) != AnsiString::npos) return true;
  if (FHeaderTailSize > 0 && TMimeFileData(FF, FHeaderTailStart, FHeaderTailSize).Contains(Needle)) return true;
  for (int i = 1; i < Count(); ++i) {
    const TAssocItem* Item = Items(i);
    if (auto* B = dynamic_cast<const TMimeBlock*>(Item)) {
      if (B->Holds(Needle)) return true;
    } else if (auto* FD = dynamic_cast<const TMimeFileData*>(Item)) {
      if (FD->Contains(Needle)) return true;
    } else if (auto* D = dynamic_cast<const TAssocAnsiStringItem*>(Item)) {
      if (D->GetValue().find(Needle) != AnsiString::npos) return true;
    }
  }
  return false;
}

AnsiString TMimeBlock::GenerateBoundary() {
  // A boundary the enclosed text holds would end a part early: another is
  // drawn (each draw has 36^12 outcomes, so a second is already rare).
  for (int Draw = 0; Draw < kMaxBoundaryDraws; ++Draw) {
    FBoundary.clear();
    for (int i = 0; i < 12; ++i) FBoundary += RandomAlphaNumber();
    if (!Holds("--" + FBoundary)) break;
  }
  return FBoundary;
}

AnsiString TMimeBlock::NewBoundary() { return "; boundary=" + GenerateBoundary(); }

void TMimeBlock::SwitchToMultipartMixed() {
  if (GetContentType() == "multipart/mixed") return;
  TMailHeader& H = GetHeader();
  TAssocAnsiStringItem* CT = FindField(H, kContentType);
  TAssocAnsiStringItem* CTE = FindField(H, kContentTransferEncoding);
  TAssocAnsiStringItem* CD = FindField(H, kContentDisposition);
  auto Child = std::make_unique<TMimeBlock>();
  Child->SetContentTypeFull(CT ? FieldText(*CT, kContentType) : AnsiString());
  Child->SetContentTransferEncoding(CTE ? FieldText(*CTE, kContentTransferEncoding) : AnsiString());
  Child->GetHeader().SetS(kContentDisposition, CD ? FieldText(*CD, kContentDisposition) : AnsiString());
  for (std::size_t i = 1; i < FItems.size(); ++i) Child->FItems.push_back(std::move(FItems[i]));
  FItems.resize(1);
  Child->FUnsplit = FUnsplit;
  Child->FClosing = FClosing;
  Child->FClosingMissing = FClosingMissing;
  Child->FMultiPart = FMultiPart;
  Child->GetBoundary();
  FUnsplit = false;
  FClosing = TMimeDelimiter{};
  FClosingMissing = false;
  FMultiPart = true;
  // The boundary is drawn with the content it encloses in place.
  AddItem(std::move(Child));
  const AnsiString NewType = "multipart/mixed" + NewBoundary();
  // A content type spelt in another case takes the usual spelling, so
  // that the boundary is found under it when the message is written.
  if (CT) {
    CT->SetKey(kContentType);
    CT->SetValue(NewType);
  }
  else
    SetContentTypeFull(NewType);
  GetBoundary();
}

namespace {

// A text file (plain text, UTF-8 or else in the system code page) as a part
// of the frame of header and footer texts: quoted-printable as the part
// says, with its charset when it holds 8-bit bytes. (Written as it stands,
// readers would take its "=" for escapes and its letters for US-ASCII.)
std::unique_ptr<TMimeBlock> QuotedTextPart(std::string_view Type, std::string_view FileName) {
  AnsiString Text = SystemUnit::LoadFileToString(FileName, false, true);
  const bool EightBit = std::any_of(Text.begin(), Text.end(), [](char C) { return (C & 0x80) != 0; });
  if (EightBit && !StringUnit::IsValidUTF8(Text)) Text = rtl::AnsiToUTF8(Text);
  auto Part = std::make_unique<TMimeBlock>();
  Part->SetContentTypeFull(AnsiString(Type) + (EightBit ? "; charset=utf-8" : ""));
  Part->SetContentTransferEncoding("quoted-printable");
  Part->AddItem(std::make_unique<TMimeData>(AnsiString(FileName), EncodeQuotedLines(Text)));
  return Part;
}

}  // namespace

void TMimeBlock::CreateMimeTextHtmlFile(std::string_view TextFilename, std::string_view HtmlFilename) {
  FMultiPart = true;
  if (HoldsTwoBytes(TextFilename)) AddItem(QuotedTextPart("text/plain", TextFilename));
  if (HoldsTwoBytes(HtmlFilename)) AddItem(QuotedTextPart("text/html", HtmlFilename));
  SetContentTypeFull("multipart/alternative" + NewBoundary());
  SetContentTransferEncoding("quoted-printable");
}

int TMimeBlock::PartsBegin() const {
  int i = 1;
  while (i < Count() && RoleOf(Items(i)) == mirPreamble) ++i;
  return i;
}

int TMimeBlock::PartsEnd() const {
  int i = Count();
  while (i > PartsBegin() && RoleOf(Items(i - 1)) == mirEpilogue) --i;
  return i;
}

void TMimeBlock::InsertMultipartAlternative(std::string_view TextFilename, std::string_view HtmlFilename,
                                            int position) {
  if (!HoldsTwoBytes(TextFilename) && !HoldsTwoBytes(HtmlFilename)) return;
  auto Block = std::make_unique<TMimeBlock>();
  Block->CreateMimeTextHtmlFile(TextFilename, HtmlFilename);
  const int At = std::clamp(position, PartsBegin(), PartsEnd());
  FItems.insert(FItems.begin() + At, std::move(Block));
}

void TMimeBlock::InsertHeader(std::string_view TextFilename, std::string_view HtmlFilename) {
  InsertMultipartAlternative(TextFilename, HtmlFilename, 1);
}

void TMimeBlock::InsertFooter(std::string_view TextFilename, std::string_view HtmlFilename) {
  InsertMultipartAlternative(TextFilename, HtmlFilename, std::numeric_limits<int>::max());
}

// ---- The mail object ------------------------------------------------------------

TMail::TMail() = default;

TMail::~TMail() {
  // The body items point into the source file: they go before it does.
  FItems.clear();
}

void TMail::OpenSource(std::string_view AFileName) {
  FItems.resize(std::min<std::size_t>(FItems.size(), 1));
  FSrcFile.reset();
  rtl::IOResult();
  auto F = TFileObj::CreateReset(AFileName);
  if (const int Err = rtl::IOResult(); Err != 0)
    throw rtl::EInOutError(rtl::Format("Cannot open %s (error %d)", {AnsiString(AFileName), Err}));
  FSrcFile = std::move(F);
  FSrcName = AnsiString(AFileName);
}

bool TMail::LoadEmail(std::string_view AFileName) {
  OpenSource(AFileName);
  ReadMimeBlock(*FSrcFile, {});
  return true;
}

void TMail::LoadHeader(std::string_view AFileName) {
  OpenSource(AFileName);
  FF = FSrcFile.get();
  FEndBoundary.clear();
  FUnsplit = FClosingMissing = FEndFound = IsBoundaryEnd = false;
  FClosing = FEndDelimiter = TMimeDelimiter{};
  ReadHeader();
  // The body stays one unread range, so a save keeps it.
  const int64_t BodyStart = FF->GetPosition();
  FUnsplit = true;
  AddItem(std::make_unique<TMimeFileData>(FF, BodyStart, FF->GetFileSize() - BodyStart));
}

std::unique_ptr<TMail> TMail::CreateLoadHeader(std::string_view AFileName) {
  auto M = std::make_unique<TMail>();
  M->LoadHeader(AFileName);
  return M;
}

void TMail::SaveEmail(std::string_view AFileName) {
  if (FSrcFile && SameFileName(FSrcName, AFileName))
    throw rtl::Exception("TMail.SaveEmail: cannot save over the source file " + AnsiString(AFileName));
  auto Out = TFileObj::CreateRewrite(AFileName);
  if (const int Err = rtl::IOResult(); Err != 0)
    throw rtl::EInOutError(rtl::Format("Cannot create %s (error %d)", {AnsiString(AFileName), Err}));
  WriteMimeBlock(*Out);
}

AnsiString TMail::GetFileHeaderParameter(std::string_view AFileName, std::string_view ParamName) {
  return CreateLoadHeader(AFileName)->GetHeader().GetS(ParamName);
}

}  // namespace MimeUnit
