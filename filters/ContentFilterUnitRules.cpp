/*
 * Converts content-filter rule sets between XML rule files and the in-memory records, and keeps
 * one shared set for the running process. Reading goes from a file through ReadRuleFile and
 * LoadContentFilterFromXML down to ReadRule, which fills the conditions and actions;
 * SaveContentFilter writes the same element names back, so reader and writer have to be changed
 * together. The shared holder builds a new set in private, then swaps it in under its lock, while
 * reference counts keep a replaced set alive until its last user returns it.
 */
#include "filters/ContentFilterUnitRules.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"

namespace ContentFilterUnit {
using namespace StructureUnit;
using XMLUnit::TXMLObject;

namespace {

// Parent may be null: ReadActions hands over the result of Child untested, so an absent element
// has to read like one without values. Bool and Num rest on the same rule.
std::string Text(const TXMLObject* Parent, std::string_view Name) {
  return XMLUnit::GetXMLValue(Parent, Name);
}
bool Bool(const TXMLObject* Parent, std::string_view Name) { return XMLUnit::GetXMLStringBoolean(Text(Parent, Name)); }
int32_t Num(const TXMLObject* Parent, std::string_view Name) { return Numbers::StrToNum(Text(Parent, Name)); }

// Numbers are cast to their field types without a range check, so a value too large for its field
// wraps: 65537 in BRACKETSLEFT is stored as 1, and 256 in CASE as 0.
void ReadCondition(const TXMLObject& X, TContentFilterCondition& C) {
  C.OperatorAnd = Bool(&X, "AND");
  C.LogicalNot = Bool(&X, "LOGICALNOT");
  C.BracketsLeft = static_cast<uint16_t>(Num(&X, "BRACKETSLEFT"));
  C.BracketsRight = static_cast<uint16_t>(Num(&X, "BRACKETSRIGHT"));
  C.Expression = static_cast<TContentExpression>(Num(&X, "EXPRESSION"));
  C.HeaderType = static_cast<THeaderType>(Num(&X, "HEADERTYPE"));
  C.ContainType = static_cast<TContainType>(Num(&X, "CONTAINTYPE"));
  C.Contain = Text(&X, "CONTAIN");
  C.Value = Text(&X, "DUMMYSTRING");
  C.StringAttrib = static_cast<uint8_t>(Num(&X, "CASE"));
  C.MessageSizeSmaller = Bool(&X, "MESSAGESIZESMALLER");
  C.MessageSize = Num(&X, "MESSAGESIZE");
}

// Two kinds of switch are read here. Plain actions have an element of their own holding a Boolean
// or number, while grouped actions count as switched on when their element exists, even if it is
// empty.
void ReadActions(const TXMLObject& X, TContentFilterActions& A) {
  // Either element accepts the message. SaveContentFilter writes just ACCEPT, so a rule that had
  // MARKGENUINE comes back with ACCEPT after a load and save.
  A.Accept = Bool(&X, "ACCEPT") || Bool(&X, "MARKGENUINE");
  A.Delete = Bool(&X, "DELETE");
  A.Reject = Bool(&X, "REJECT");
  A.Spam = Num(&X, "MARKSPAM");
  // The file stores the opposite of the field: STOP set to true gives NextFilter false. The writer
  // inverts it again.
  A.NextFilter = !Bool(&X, "STOP");
  A.Encrypt = Bool(&X, "ENCRYPT");
  A.Execute = Bool(&X, "EXECUTE");
  A.ExternalFilterFile = Text(&X, "EXECUTEFILTER");
  A.ExternalFilterType = static_cast<TExternalFilterType>(Num(&X, "EXTERNALFILTERTYPE"));
  A.Priority = Num(&X, "PRIORITY");
  A.ForwardMessageTo = Text(&X, "FORWARD");
  A.Score = Num(&X, "SCORE");
  A.TarpitIP = Bool(&X, "TARPITSENDER");
  A.FixRFC822 = Bool(&X, "FIXRFC822");
  A.SMTPResponse = Bool(&X, "SMTPRESPONSE");
  A.SMTPMessage = Text(&X, "SMTPMESSAGE");
  A.StripAll = Bool(&X, "STRIPALL");
  A.SkipArchive = Bool(&X, "SKIPARCHIVE");
  A.MoveToArchive = Bool(&X, "MOVETOARCHIVE");
  A.CopyToArchive = Bool(&X, "COPYTOARCHIVE");

  const TXMLObject* R = X.Child("RESPOND");
  A.RespondWith = R != nullptr;
  A.RespondFrom = Text(R, "FROM");
  A.RespondSubject = Text(R, "SUBJECT");
  A.RespondType = Bool(R, "TYPE");
  A.RespondMsg = Text(R, "MSG");

  const TXMLObject* S = X.Child("SENDMESSAGE");
  A.SendMessage = S != nullptr;
  A.SendMessageFrom = Text(S, "FROM");
  A.SendMessageTo = Text(S, "TO");
  A.SendMessageSubject = Text(S, "SUBJECT");
  A.SendMessageType = Bool(S, "TYPE");
  A.SendMessageMsg = Text(S, "MSG");
  A.SendSendType = static_cast<TSendSendType>(Num(S, "SENDTYPE"));

  const TXMLObject* H = X.Child("HEADER");
  A.EditHeader = H != nullptr;
  A.EditHeaders = Text(H, "VAL");
  // VALUE is a fallback for files that lack VAL or leave it empty; VAL wins when both have text.
  if (A.EditHeaders.empty()) A.EditHeaders = Text(H, "VALUE");

  const TXMLObject* HF = X.Child("HEADERFOOTER");
  A.HeaderFooter = HF != nullptr;
  A.HeaderFile = Text(HF, "HEADERFILE");
  A.FooterFile = Text(HF, "FOOTERFILE");

  const TXMLObject* CM = X.Child("COPYMESSAGE");
  A.CopyMessage = CM != nullptr;
  A.CopyMessageTo = Text(CM, "COPYMESSAGETO");

  const TXMLObject* AP = X.Child("APPEND");
  A.Append = AP != nullptr;
  A.AppendText = Text(AP, "APPENDTEXT");
  A.AppendFile = Text(AP, "APPENDFILE");
  A.AppendRewrite = Bool(AP, "APPENDREWRITE");

  const TXMLObject* E = X.Child("EXTRACT");
  A.ExtractAttachments = E != nullptr;
  A.ExtractTo = Text(E, "EXTRACTTO");
  A.ExtractFlags = static_cast<uint8_t>(Num(E, "EXTRACTPACKAGE"));

  // The three folder actions have no switch in the file: a non-empty folder text turns the action
  // on, and an empty one leaves it off.
  A.FolderText = Text(&X, "MOVETOFOLDER");
  A.Folder = !A.FolderText.empty();
  A.CopyToFolderText = Text(&X, "COPYTOFOLDER");
  A.CopyToFolder = !A.CopyToFolderText.empty();
  A.MoveToFolderText = Text(&X, "MOVECOPYTOFOLDER");
  A.MoveToFolder = !A.MoveToFolderText.empty();

  const TXMLObject* D = X.Child("DB");
  A.DB = D != nullptr;
  A.DBConn = Text(D, "CONN");
  A.DBSQL = Text(D, "SQL");

  A.MessageFlags = Num(&X, "FLAGS");

  const TXMLObject* DL = X.Child("DRAVLINK");
  TContentFilterDravlink& L = A.Dravlink;
  L.Active = DL != nullptr;
  L.Account = Text(DL, "ACCOUNT");
  L.Folder = Text(DL, "FOLDER");
  L.Expiration = Num(DL, "EXPIRATION");
  L.Anonymous = Bool(DL, "ANONYMOUS");
  L.HeaderFile = Text(DL, "HEADERFILE");
  L.FooterFile = Text(DL, "FOOTERFILE");
  L.GWParams = Text(DL, "GWPARAMS");
  // This default is also set when there is no DRAVLINK element. A rule that was read therefore
  // differs from a default-constructed one under operator==, even with the action inactive.
  if (L.GWParams.empty()) L.GWParams = "EvnNote=Dravlink";
}

// Conditions are appended in document order, which matters because each is joined to the ones
// before it by its AND/OR flag and brackets. Children with other tag names are skipped here and
// picked up by name in ReadActions.
void ReadRule(const TXMLObject& X, TContentFilterItem& Item) {
  Item.Active = Bool(&X, "ACTIVE");
  Item.Title = Text(&X, "TITLE");
  Item.ContentID = static_cast<uint32_t>(Num(&X, "ID"));
  Item.ReadOnly = Bool(&X, "READONLY");
  Item.Conditions.clear();
  for (const auto& Child : X.Children)
    if (Child && Child->XMLTagName == "CONDITION") ReadCondition(*Child, Item.Conditions.emplace_back());
  ReadActions(X, Item.Action);
}

/// How one rule file read.
enum class TFileRead { Missing, Broken, Read };

/// Parses FileName and reads its rules into CF. Rules: whether a rule was
/// read. Missing: no such file; Broken: it exists but does not parse or has
/// no "CONTENTFILTER" element (CF is then left as it was).
TFileRead ReadRuleFile(std::string_view FileName, TContentFilterRules& CF, bool Append, bool& Rules) {
  // Cleared before the early returns, so a missing or broken file also overwrites whatever result
  // the caller had from an earlier file.
  Rules = false;
  if (!FileUnit::FileExistsUTF8(FileName, false)) return TFileRead::Missing;
  // Parsing goes into a local document, and CF is first touched once the root element is known to
  // exist. That is what lets a broken file leave the caller's rules alone.
  TXMLObject Doc;
  if (!Doc.ParseXMLFile(FileName) || !Doc.Child("CONTENTFILTER")) return TFileRead::Broken;
  Rules = LoadContentFilterFromXML(Doc, CF, Append);
  return TFileRead::Read;
}

// The two parts are joined without a separator, so ConfigPath must already end with one.
std::string SystemFile() { return CommandUnit::ConfigPath + std::string(SystemContentFilterFile); }

void WriteText(TXMLObject* X, std::string_view Name, std::string_view Value) { X->AddChild(Name, Value); }

}  // namespace

// XML may be the CONTENTFILTER element itself or a document that contains it. Without Append, CF
// is emptied before the element is looked up, so a false result can leave CF empty.
bool LoadContentFilterFromXML(const TXMLObject& XML, TContentFilterRules& CF, bool Append) {
  if (!Append) FreeContentFilter(CF);
  const TXMLObject* Root = XML.XMLTagName == "CONTENTFILTER" ? &XML : XML.Child("CONTENTFILTER");
  if (!Root) return false;
  bool Result = false;
  for (const auto& Child : Root->Children) {
    // Any named child becomes a rule, whatever its tag; the check just drops null and nameless
    // nodes.
    if (!Child || Child->XMLTagName.empty()) continue;
    ReadRule(*Child, CF.emplace_back());
    Result = true;
  }
  return Result;
}

bool LoadContentFilter(std::string_view FileName, TContentFilterRules& CF, bool System) {
  FreeContentFilter(CF);
  bool Result = false;
  // The result of this call is discarded, as the next one resets it. With System, the function can
  // thus return false while CF holds system rules, so false doesn't mean an empty set.
  if (System) ReadRuleFile(SystemFile(), CF, false, Result);
  // System doubles as the Append argument: the system rules just read must be kept, and without
  // them CF is already empty.
  ReadRuleFile(FileName, CF, System, Result);
  return Result;
}

// Swapping with a temporary releases the vector's storage too, whereas clear() would keep its
// capacity.
void FreeContentFilter(TContentFilterRules& CF) { TContentFilterRules().swap(CF); }

// Mirrors ReadCondition and ReadActions element by element. A field added to either reader needs
// its line here, or it is lost on the next save.
bool SaveContentFilter(std::string_view FileName, const TContentFilterRules& CF) {
  TXMLObject Root;
  Root.XMLTagName = "CONTENTFILTER";
  auto B = [](bool V) { return std::string_view(V ? "1" : "0"); };
  // The int64_t parameter takes enums, bytes and the unsigned 32-bit ID alike and writes each as a
  // decimal number; a StringAttrib of 24 becomes "24".
  auto N = [](int64_t V) { return std::to_string(V); };
  for (const TContentFilterItem& R : CF) {
    TXMLObject* X = Root.AddChild("FILTER");
    WriteText(X, "ACTIVE", B(R.Active));
    WriteText(X, "TITLE", R.Title);
    WriteText(X, "ID", N(R.ContentID));
    WriteText(X, "READONLY", B(R.ReadOnly));
    for (const TContentFilterCondition& C : R.Conditions) {
      TXMLObject* Y = X->AddChild("CONDITION");
      WriteText(Y, "AND", B(C.OperatorAnd));
      WriteText(Y, "LOGICALNOT", B(C.LogicalNot));
      WriteText(Y, "BRACKETSLEFT", N(C.BracketsLeft));
      WriteText(Y, "BRACKETSRIGHT", N(C.BracketsRight));
      WriteText(Y, "EXPRESSION", N(C.Expression));
      WriteText(Y, "HEADERTYPE", N(C.HeaderType));
      WriteText(Y, "CONTAINTYPE", N(C.ContainType));
      WriteText(Y, "CONTAIN", C.Contain);
      WriteText(Y, "DUMMYSTRING", C.Value);
      WriteText(Y, "CASE", N(C.StringAttrib));
      WriteText(Y, "MESSAGESIZESMALLER", B(C.MessageSizeSmaller));
      WriteText(Y, "MESSAGESIZE", N(C.MessageSize));
    }
    const TContentFilterActions& A = R.Action;
    WriteText(X, "ACCEPT", B(A.Accept));
    WriteText(X, "DELETE", B(A.Delete));
    WriteText(X, "REJECT", B(A.Reject));
    WriteText(X, "MARKSPAM", N(A.Spam));
    WriteText(X, "STOP", B(!A.NextFilter));
    WriteText(X, "ENCRYPT", B(A.Encrypt));
    WriteText(X, "EXECUTE", B(A.Execute));
    WriteText(X, "EXECUTEFILTER", A.ExternalFilterFile);
    WriteText(X, "EXTERNALFILTERTYPE", N(A.ExternalFilterType));
    WriteText(X, "PRIORITY", N(A.Priority));
    WriteText(X, "FORWARD", A.ForwardMessageTo);
    WriteText(X, "SCORE", N(A.Score));
    WriteText(X, "TARPITSENDER", B(A.TarpitIP));
    WriteText(X, "FIXRFC822", B(A.FixRFC822));
    WriteText(X, "SMTPRESPONSE", B(A.SMTPResponse));
    WriteText(X, "SMTPMESSAGE", A.SMTPMessage);
    WriteText(X, "STRIPALL", B(A.StripAll));
    WriteText(X, "SKIPARCHIVE", B(A.SkipArchive));
    WriteText(X, "MOVETOARCHIVE", B(A.MoveToArchive));
    WriteText(X, "COPYTOARCHIVE", B(A.CopyToArchive));
    // The block's presence is the switch when read back, so it must be written only for an active
    // action. Texts left in an inactive action are not saved; the same holds for the other guarded
    // blocks below.
    if (A.RespondWith) {
      TXMLObject* Y = X->AddChild("RESPOND");
      WriteText(Y, "FROM", A.RespondFrom);
      WriteText(Y, "SUBJECT", A.RespondSubject);
      WriteText(Y, "TYPE", B(A.RespondType));
      WriteText(Y, "MSG", A.RespondMsg);
    }
    if (A.SendMessage) {
      TXMLObject* Y = X->AddChild("SENDMESSAGE");
      WriteText(Y, "FROM", A.SendMessageFrom);
      WriteText(Y, "TO", A.SendMessageTo);
      WriteText(Y, "SUBJECT", A.SendMessageSubject);
      WriteText(Y, "TYPE", B(A.SendMessageType));
      WriteText(Y, "MSG", A.SendMessageMsg);
      WriteText(Y, "SENDTYPE", N(A.SendSendType));
    }
    if (A.EditHeader) WriteText(X->AddChild("HEADER"), "VAL", A.EditHeaders);
    if (A.HeaderFooter) {
      TXMLObject* Y = X->AddChild("HEADERFOOTER");
      WriteText(Y, "HEADERFILE", A.HeaderFile);
      WriteText(Y, "FOOTERFILE", A.FooterFile);
    }
    if (A.CopyMessage) WriteText(X->AddChild("COPYMESSAGE"), "COPYMESSAGETO", A.CopyMessageTo);
    if (A.Append) {
      TXMLObject* Y = X->AddChild("APPEND");
      WriteText(Y, "APPENDTEXT", A.AppendText);
      WriteText(Y, "APPENDFILE", A.AppendFile);
      WriteText(Y, "APPENDREWRITE", B(A.AppendRewrite));
    }
    if (A.ExtractAttachments) {
      TXMLObject* Y = X->AddChild("EXTRACT");
      WriteText(Y, "EXTRACTTO", A.ExtractTo);
      WriteText(Y, "EXTRACTPACKAGE", N(A.ExtractFlags));
    }
    // Written even when empty, since the reader derives the switch from the text. The flags
    // Folder, CopyToFolder and MoveToFolder are not saved: a flag set with an empty text reads
    // back as false.
    WriteText(X, "MOVETOFOLDER", A.FolderText);
    WriteText(X, "COPYTOFOLDER", A.CopyToFolderText);
    WriteText(X, "MOVECOPYTOFOLDER", A.MoveToFolderText);
    if (A.DB) {
      TXMLObject* Y = X->AddChild("DB");
      WriteText(Y, "CONN", A.DBConn);
      WriteText(Y, "SQL", A.DBSQL);
    }
    WriteText(X, "FLAGS", N(A.MessageFlags));
    if (A.Dravlink.Active) {
      const TContentFilterDravlink& L = A.Dravlink;
      TXMLObject* Y = X->AddChild("DRAVLINK");
      WriteText(Y, "ACCOUNT", L.Account);
      WriteText(Y, "FOLDER", L.Folder);
      WriteText(Y, "EXPIRATION", N(L.Expiration));
      WriteText(Y, "ANONYMOUS", B(L.Anonymous));
      WriteText(Y, "HEADERFILE", L.HeaderFile);
      WriteText(Y, "FOOTERFILE", L.FooterFile);
      WriteText(Y, "GWPARAMS", L.GWParams);
    }
  }
  return Root.SaveToFile(FileName, true, true);
}

void ProcessTimeCondition(std::string& S, TContentFilterTimeCondition& Condition, bool StringToCondition) {
  if (StringToCondition) {
    std::memset(static_cast<void*>(&Condition), 0, sizeof Condition);
    const std::string Bytes = Base64::Base64Decode(S);
    // The smaller size bounds the copy, so extra bytes are ignored and missing ones stay zero.
    // With 25 decoded bytes, the weekday and time fields are filled, while Dates stays false and
    // both dates stay 0.
    std::memcpy(static_cast<void*>(&Condition), Bytes.data(), std::min(Bytes.size(), sizeof Condition));
    // A stored Boolean byte other than 0 and 1 reads as true.
    auto Fix = [](bool& B) {
      // The byte is fetched with memcpy because reading a bool that holds something other than 0
      // or 1 is undefined behaviour. A stored 255 becomes true and is encoded as 1 afterwards, so
      // the text may change when written again.
      unsigned char Raw;
      std::memcpy(&Raw, &B, 1);
      B = Raw != 0;
    };
    Fix(Condition.Weekdays);
    for (bool& D : Condition.Days) Fix(D);
    Fix(Condition.Times);
    Fix(Condition.Dates);
  } else {
    // Encodes the raw memory of the packed struct. Field order, packing and the byte order of the
    // doubles are therefore part of the file format, and changing them makes stored conditions
    // unreadable.
    S = Base64::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(&Condition), sizeof Condition));
  }
}

// ---- Shared rule set ---------------------------------------------------------------------

TContentFilterSingelton::~TContentFilterSingelton() {
  rtl::TCriticalSectionScope Lock(CS);
  if (NewestItem) ReleaseItem(NewestItem);
}

bool TContentFilterSingelton::ReLoad() {
  // The new item starts with a RefCount of 1, which becomes the holder's own reference once it is
  // installed. Until then the unique_ptr frees it on an early return.
  auto Item = std::make_unique<TContentFilterSingletonItem>();
  bool SystemRules = false, Result = false;
  const std::string Main = CommandUnit::ConfigPath + std::string(ContentFilterFile);
  // Both files are read before the lock is taken, so threads calling GetInstance do not wait for
  // disk access and parsing.
  const TFileRead System = ReadRuleFile(SystemFile(), Item->ContentFilter, false, SystemRules);
  const TFileRead Own = ReadRuleFile(Main, Item->ContentFilter, true, Result);
  rtl::TCriticalSectionScope Lock(CS);
  // Only Broken stops a reload. A missing file counts as having no rules, so deleting content.xml
  // installs the system rules alone, and the function returns false although the set was replaced.
  if (System == TFileRead::Broken || Own == TFileRead::Broken) {
    // One file is named in the log; when both are broken it is the main one.
    const std::string Which = Own == TFileRead::Broken ? Main : SystemFile();
    CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                       "Content filter file " + Which.substr(0, 255) +
                           (NewestItem ? " cannot be read, the rules in use stay"
                                       : " cannot be read, only the rules that could be read are used"),
                       StructureUnit::ltDebug);
    if (NewestItem) return false;
  }
  // Drops just the holder's reference. If one message still uses the old set, its count goes from
  // 2 to 1 and it lives on until that message calls ReleaseInstance; with no user it is freed
  // here.
  if (NewestItem) ReleaseItem(NewestItem);
  NewestItem = Item.release();
  return Result;
}

// Reading the pointer and raising the count must happen under one lock; otherwise ReLoad could
// free the set between the two steps.
TContentFilterSingletonItem* TContentFilterSingelton::GetInstance() {
  rtl::TCriticalSectionScope Lock(CS);
  TContentFilterSingletonItem* Item = NewestItem;
  if (Item) RetainItem(Item);
  return Item;
}

void TContentFilterSingelton::ReleaseInstance(TContentFilterSingletonItem*& Item) {
  if (!Item) return;
  rtl::TCriticalSectionScope Lock(CS);
  ReleaseItem(Item);
  // ReleaseItem clears the pointer only when it frees the set, so it is cleared here as well to
  // keep the caller from using or releasing it twice.
  Item = nullptr;
}

// The count is a plain integer, not an atomic, so the caller must hold CS. The same goes for
// ReleaseItem.
void TContentFilterSingelton::RetainItem(TContentFilterSingletonItem* Item) { ++Item->RefCount; }

void TContentFilterSingelton::ReleaseItem(TContentFilterSingletonItem*& Item) {
  // The newest set can't reach zero through balanced GetInstance and ReleaseInstance calls,
  // because the holder's own reference remains until ReLoad or the destructor drops it.
  if (--Item->RefCount <= 0) {
    delete Item;
    Item = nullptr;
  }
}

namespace {
// Kept in an unnamed namespace, so other source files reach the object through
// GlobalContentSingleton.
TContentFilterSingelton TheContentSingleton;
}
TContentFilterSingelton* GlobalContentSingleton = &TheContentSingleton;

}  // namespace ContentFilterUnit
