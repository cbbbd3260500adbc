// Attachment removal: a stored message rewritten line by line without the
// parts a caller marked, a notice, a replacement file, a renamed part or
// nothing in their place.

#include <algorithm>
#include <exception>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/AntiVirusUnit.h"
#include "filters/AntiVirusUnitAttachments_private.h"

namespace AntiVirusUnit {

using namespace Internal;

namespace {

/// Mask with its first "*" replaced by Name; a mask without "*" is the new
/// name as it stands.
std::string UpdateRenameFile(std::string_view Name, std::string_view Mask) {
  std::string R(Mask);
  if (const std::size_t Star = R.find('*'); Star != std::string::npos) R.replace(Star, 1, Name);
  return R;
}

/// Text with each occurrence of Old that stands as a whole parameter value
/// (after "=", quoted or not, up to the closing quote, a ";", a blank or
/// the line's end) replaced by New. The name's text elsewhere is left
/// alone: a file named "base64" or "an" does not rename the fields or the
/// words that hold those letters.
std::string ReplaceName(const std::string& Text, std::string_view Old, std::string_view New) {
  if (Old.empty()) return Text;
  std::string R;
  std::size_t Copied = 0;
  for (std::size_t At = Text.find(Old); At != std::string::npos; At = Text.find(Old, At + 1)) {
    if (At < Copied) continue;
    std::size_t Before = At;
    const bool Quoted = Before > 0 && Text[Before - 1] == '"';
    if (Quoted) --Before;
    while (Before > 0 && (Text[Before - 1] == ' ' || Text[Before - 1] == '\t')) --Before;
    if (Before == 0 || Text[Before - 1] != '=') continue;
    const std::size_t After = At + Old.size();
    const char Next = After < Text.size() ? Text[After] : '\n';
    if (Quoted ? Next != '"' : std::string_view(";\r\n \t").find(Next) == std::string_view::npos) continue;
    R.append(Text, Copied, At - Copied);
    R.append(New);
    Copied = After;
  }
  if (Copied == 0) return Text;
  R.append(Text, Copied, std::string::npos);
  return R;
}

/// The uuencode "begin" line with the file name it ends with (after the
/// mode) replaced by New; the mode and the word "begin" stay whatever the
/// name is.
std::string RenameUuencodeLine(const std::string& Line, std::string_view Old, std::string_view New) {
  std::string_view Text(Line);
  const std::size_t Trimmed = rtl::TrimRight(Text).size();
  if (Old.empty() || Trimmed < Old.size() || Text.substr(Trimmed - Old.size(), Old.size()) != Old) return Line;
  return std::string(Text.substr(0, Trimmed - Old.size())) + std::string(New) + std::string(Text.substr(Trimmed));
}

/// Whether Key (a parameter name, lower case) is Base or one of its RFC 2231
/// forms ("name*", "name*0", "name*1*", ...).
bool IsParameter(std::string_view Key, std::string_view Base) {
  if (Key.substr(0, Base.size()) != Base) return false;
  Key.remove_prefix(Base.size());
  if (Key.empty()) return true;
  if (Key.front() != '*') return false;
  for (const char C : Key.substr(1))
    if (C != '*' && (C < '0' || C > '9')) return false;
  return true;
}

/// One parameter written as this system writes names: quoted when it is
/// plain ASCII, else in the RFC 2231 form of UTF-8.
std::string NameParameter(std::string_view Key, std::string_view Value) {
  bool Plain = true;
  for (const unsigned char C : Value) Plain = Plain && C >= 32 && C < 127 && C != '"' && C != '\\';
  if (Plain) return std::string(Key) + "=\"" + std::string(Value) + "\"";
  return std::string(Key) + "*=utf-8''" + MimeUnit::URLEncode(Value);
}

/// The header block with the name parameters of its Content-Type and
/// Content-Disposition fields (in any form) replaced by New: for names the
/// header does not hold as they stand (encoded words, RFC 2231).
std::string RenameParameters(std::string_view Header, std::string_view New) {
  std::vector<std::string> Fields;
  std::size_t Pos = 0;
  while (Pos < Header.size()) {
    std::size_t End = Header.find('\n', Pos);
    if (End == std::string_view::npos) End = Header.size() - 1;
    std::string Line(Header.substr(Pos, End + 1 - Pos));
    Pos = End + 1;
    if (!Fields.empty() && !Line.empty() && (Line.front() == ' ' || Line.front() == '\t') &&
        rtl::Trim(Line) != "")
      Fields.back() += Line;
    else
      Fields.push_back(Line);
  }
  std::string R;
  for (std::string& F : Fields) {
    const bool Type = StartsWithNoCase(F, "content-type:");
    const bool Disposition = StartsWithNoCase(F, "content-disposition:");
    if (!Type && !Disposition) {
      R += F;
      continue;
    }
    std::string Unfolded;
    for (const char C : F)
      if (C != '\r' && C != '\n') Unfolded += C;
    // Split at the semicolons outside quotes.
    std::vector<std::string> Items;
    std::string Item;
    bool Quoted = false;
    for (std::size_t I = 0; I < Unfolded.size(); ++I) {
      const char C = Unfolded[I];
      if (C == '\\' && Quoted && I + 1 < Unfolded.size()) {
        Item += C;
        Item += Unfolded[++I];
        continue;
      }
      if (C == '"') Quoted = !Quoted;
      if (C == ';' && !Quoted) {
        Items.push_back(Item);
        Item.clear();
      } else {
        Item += C;
      }
    }
    Items.push_back(Item);
    const std::string Base = Type ? "name" : "filename";
    std::string Out = rtl::TrimRight(Items[0]);
    for (std::size_t I = 1; I < Items.size(); ++I) {
      const std::string P = rtl::Trim(Items[I]);
      if (P.empty()) continue;
      const std::string Key = rtl::LowerCase(rtl::Trim(P.substr(0, P.find('='))));
      if (IsParameter(Key, Base)) continue;
      Out += ";\r\n\t" + P;
    }
    R += Out + ";\r\n\t" + NameParameter(Base, New) + "\r\n";
  }
  return R;
}

/// Whether a name parameter of the header block (the Content-Type name or
/// the Content-Disposition filename, in any form) still reads as Name.
bool NamesStill(std::string_view Header, std::string_view Name, std::string_view FirstCharset) {
  const std::string Type = MimeUnit::GetStringMIMEHeader(Header, "Content-Type:");
  const std::string Disposition = MimeUnit::GetStringMIMEHeader(Header, "Content-Disposition:");
  for (const std::string& Raw : {MimeUnit::GetHeaderItemItem("name", Type, ';', true),
                                 MimeUnit::GetHeaderItemItem("filename", Disposition, ';', true)})
    if (!Raw.empty() && rtl::LowerCase(DecodePartName(Raw, FirstCharset)) == rtl::LowerCase(Name)) return true;
  return false;
}

/// The header block without its "Content-" fields (folded lines go with
/// their field) and without the empty line that ends it.
std::string MessageFieldsOnly(std::string_view Header) {
  std::string R;
  bool Dropping = false;
  std::size_t Pos = 0;
  while (Pos < Header.size()) {
    std::size_t End = Header.find('\n', Pos);
    if (End == std::string_view::npos) End = Header.size() - 1;
    const std::string_view Line = Header.substr(Pos, End + 1 - Pos);
    Pos = End + 1;
    const std::string_view Bare = rtl::TrimRight(Line) == "" ? std::string_view() : Line;
    if (Bare.empty()) break;
    if (Line.front() != ' ' && Line.front() != '\t') Dropping = StartsWithNoCase(Line, "content-");
    if (!Dropping) R.append(Line);
  }
  return R;
}

/// Text safe inside one notice line: control bytes become blanks.
std::string NoticeText(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (static_cast<unsigned char>(C) < 32) C = ' ';
  return R;
}

class TRemoval {
 public:
  TRemoval(ObjectCollection::TObjectCollection& List, std::string_view MailFile, bool Silent, bool AllAttachments,
           std::string_view Mask, bool MatchContentId)
      : List(List),
        MailFile(MailFile),
        Silent(Silent),
        AllAttachments(AllAttachments),
        Mask(Mask),
        MatchContentId(MatchContentId) {}

  /// Rewrites the message into NewFile; false when it could not be read or
  /// written. Changed tells whether the new file differs.
  bool Run(const std::string& NewFile, bool UTF8) {
    if (!In.OpenRead(MailFile, UTF8)) return false;
    if (!Out.Create(NewFile, UTF8)) return false;
    try {
      RewriteBoundary({}, 0);
    } catch (const std::exception&) {
      Out.Close();
      return false;
    }
    In.Close();
    return Out.Close();
  }

  bool Changed = false;

 private:
  /// The entry that removes the part Name (ContentId compared with
  /// MatchContentId); nullptr when none does.
  TAttachmentObject* FindRemoveAttachment(std::string_view Name, std::string_view ContentId) const {
    for (int I = 0; I < List.Count(); ++I) {
      auto* A = dynamic_cast<TAttachmentObject*>(List.Objects(I));
      if (!A || A->ActionType != vtRemove) continue;
      if (rtl::LowerCase(A->MailFile.View()) != rtl::LowerCase(MailFile)) continue;
      if (rtl::LowerCase(A->AttachmentName) != rtl::LowerCase(Name)) continue;
      if (MatchContentId && A->ContentID != ContentId) continue;
      return A;
    }
    return nullptr;
  }

  bool IsRemoved(std::string_view Name, std::string_view ContentId, TAttachmentObject*& Entry) const {
    Entry = nullptr;
    if (Name.empty()) return false;
    Entry = FindRemoveAttachment(Name, ContentId);
    return Entry || AllAttachments;
  }

  void Write(std::string_view S) {
    if (!Out.Write(S)) throw rtl::EInOutError("the rewritten message could not be written");
  }
  void WriteLine(std::string_view S) {
    Write(S);
    Write("\r\n");
  }

  /// The notice or the replacement file in place of a removed part.
  void WriteReplacement(std::string_view Name, const TAttachmentObject* Entry) {
    if (Entry && Entry->Replace) {
      WriteLine("Content-Type: application/octet-stream; name=\"" + std::string(Name) + "\"");
      WriteLine("Content-Transfer-Encoding: base64");
      WriteLine("");
      std::string Encoded;
      const std::string Replacement = Entry->ReplaceFile.Str();
      Base64::Base64EncodeFile(nullptr, Replacement, &Encoded, StringUnit::IsValidUTF8(Replacement));
      Write(Encoded);
      WriteLine("");
      return;
    }
    WriteLine("Content-Type: text/plain; charset=\"utf-8\"");
    WriteLine("Content-Transfer-Encoding: 8bit");
    WriteLine("");
    WriteLine(StructureUnit::stVirusError);
    std::string Removed(StructureUnit::stVirusRemoved);
    if (const std::size_t At = Removed.find("%s"); At != std::string::npos) Removed.replace(At, 2, Name);
    WriteLine(Removed);
    if (Entry && !Entry->Data.empty()) WriteLine(std::string(StructureUnit::stVirusName) + NoticeText(Entry->Data));
    WriteLine("");
  }

  /// A uuencode "begin" line of a copied body: true when it was handled
  /// (dropped or renamed) here.
  bool UuencodeLine(const std::string& Line) {
    MimeUnit::AnsiString UUName;
    if (!(Line.size() >= 11 && StartsWithNoCase(Line, "begin ") && MimeUnit::GetUuencodeString(Line, UUName)))
      return false;
    const std::string Name = FilterLocalFileName(UUName);
    TAttachmentObject* Entry;
    if (!IsRemoved(Name, {}, Entry)) return false;
    Changed = true;
    if (Mask.empty()) {
      DroppingBlock = true;
      return true;
    }
    WriteLine(RenameUuencodeLine(Line, UUName, UpdateRenameFile(UUName, Mask)));
    return true;
  }

  /// One multipart level of the rewrite (Delimiter empty: the top level).
  void RewriteBoundary(const std::string& Delimiter, int Depth) {
    bool Dropping = false;
    bool StartPending = Delimiter.empty();
    std::string Pending;
    std::string Line;
    while (true) {
      if (!StartPending) {
        if (!In.ReadLine(Line)) return;
        const bool Starts = !Delimiter.empty() && Line.compare(0, Delimiter.size(), Delimiter) == 0;
        if (!Starts && StartsEnclosing(Line, Enclosing)) {
          // This level's closing line is missing: the enclosing level's
          // delimiter ends it (as the attachment walk ends it) and is read
          // again there.
          In.GiveBack(std::move(Line));
          return;
        }
        if (!Starts) {
          if (Dropping) continue;
          if (DroppingBlock) {
            // A removed uuencoded block: up to the first empty line (or
            // through its "end" line).
            if (Line.empty()) {
              DroppingBlock = false;
            } else {
              if (rtl::LowerCase(rtl::Trim(Line)) == "end") DroppingBlock = false;
              continue;
            }
          }
          if (!UuencodeLine(Line)) WriteLine(Line);
          continue;
        }
        DroppingBlock = false;
        if (rtl::TrimRight(Line) == Delimiter + "--") {
          WriteLine(Line);
          return;
        }
        Pending = Line;
      }
      const bool TopHeader = StartPending;
      StartPending = false;
      std::string Type, Charset, Nested, RawName, Encoding;
      std::string Header = MimeUnit::GetMIMEHeaders(In.F, Type, Charset, Nested, RawName, Encoding);
      for (int Level = Depth; Type == "message/rfc822" && Level < MaxPartDepth; ++Level) {
        if (!Pending.empty()) WriteLine(Pending);
        Pending.clear();
        Write(Header);
        Header = MimeUnit::GetMIMEHeaders(In.F, Type, Charset, Nested, RawName, Encoding);
      }
      if (!Charset.empty() && FirstCharset.empty()) FirstCharset = Charset;
      if (!Nested.empty() && Depth + 1 < MaxPartDepth) {
        if (!Pending.empty()) WriteLine(Pending);
        Write(Header);
        if (!Delimiter.empty()) Enclosing.push_back(Delimiter);
        RewriteBoundary("--" + Nested, Depth + 1);
        if (!Delimiter.empty()) Enclosing.pop_back();
        Dropping = false;
        continue;
      }
      const std::string Name = DecodePartName(RawName, FirstCharset);
      const std::string ContentId = rtl::Trim(MimeUnit::GetStringMIMEHeader(Header, "Content-ID:"));
      TAttachmentObject* Entry;
      if (!IsRemoved(Name, ContentId, Entry)) {
        if (!Pending.empty()) WriteLine(Pending);
        Write(Header);
        Dropping = false;
        continue;
      }
      // The message's own header keeps its fields other than "Content-".
      const bool Whole = TopHeader && Depth == 0;
      if (!Silent) {
        if (Whole) Write(MessageFieldsOnly(Header));
        else if (!Pending.empty()) WriteLine(Pending);
        WriteReplacement(Name, Entry);
        Dropping = true;
        Changed = true;
      } else if (Mask.empty()) {
        if (Whole) {
          Write(MessageFieldsOnly(Header));
          WriteLine("");
        }
        Dropping = true;
        Changed = true;
      } else {
        if (!Pending.empty()) WriteLine(Pending);
        const std::string NewName = UpdateRenameFile(Name, Mask);
        std::string Renamed = ReplaceName(Header, Name, NewName);
        // A name the header holds only encoded (in one of its fields or in
        // both) is renamed in its parameters, so that no reader still
        // finds the old name.
        if (Renamed == Header || NamesStill(Renamed, Name, FirstCharset)) Renamed = RenameParameters(Header, NewName);
        Changed = Changed || Renamed != Header;
        Write(Renamed);
        Dropping = false;
      }
    }
  }

  ObjectCollection::TObjectCollection& List;
  std::string MailFile;
  bool Silent, AllAttachments;
  std::string Mask;
  bool MatchContentId;
  TBufferedText In, Out;
  std::string FirstCharset;
  bool DroppingBlock = false;
  /// The delimiters of the levels around the one being rewritten.
  std::vector<std::string> Enclosing;
};

/// Rewrites one message file in place; false when it could not be.
bool RewriteMessage(ObjectCollection::TObjectCollection& List, const std::string& File, bool Silent,
                    bool AllAttachments, std::string_view Mask, std::string* sOldFile, bool MatchContentId) {
  const bool UTF8 = StringUnit::IsValidUTF8(File);
  const std::size_t Slash = File.rfind('/');
  const std::string Folder = Slash == std::string::npos ? std::string() : File.substr(0, Slash + 1);
  const std::string NewFile = CommandUnit::GetFileName(Folder, ".tmp", false);
  bool Rewritten, Changed;
  {
    TRemoval R(List, File, Silent, AllAttachments, Mask, MatchContentId);
    Rewritten = R.Run(NewFile, UTF8);
    Changed = R.Changed;
  }
  if (!Rewritten || !Changed) {
    // Nothing to change, or the message could not be rewritten: it stays.
    FileUnit::DeleteFileUTF8(NewFile, UTF8);
    return Rewritten;
  }
  if (sOldFile) {
    if (!FileUnit::MoveFileQuick(File, File + ".tmp", UTF8)) {
      FileUnit::DeleteFileUTF8(NewFile, UTF8);
      return false;
    }
    *sOldFile = File + ".tmp";
  }
  if (!FileUnit::MoveFileQuick(NewFile, File, UTF8)) {
    if (sOldFile) {
      FileUnit::MoveFileQuick(*sOldFile, File, UTF8);
      sOldFile->clear();
    }
    FileUnit::DeleteFileUTF8(NewFile, UTF8);
    return false;
  }
  return true;
}

}  // namespace

bool RemoveAttachments(ObjectCollection::TObjectCollection* Attachments, bool Silent, bool AllAttachments,
                       std::string_view RenameAttach, std::string* sOldFile, bool MatchContentId) {
  if (!Attachments) return false;
  try {
    bool Reject = false, Remove = false;
    std::vector<std::string> Files;
    for (int I = 0; I < Attachments->Count(); ++I) {
      auto* A = dynamic_cast<TAttachmentObject*>(Attachments->Objects(I));
      if (!A) continue;
      Reject = Reject || A->ActionType == vtReject;
      Remove = Remove || A->ActionType == vtRemove;
      const std::string File = A->MailFile.Str();
      if (std::find(Files.begin(), Files.end(), File) == Files.end()) Files.push_back(File);
    }
    if (sOldFile) sOldFile->clear();
    if (!Remove || Reject) return false;
    bool Result = true;
    for (const std::string& File : Files)
      if (!File.empty())
        Result = RewriteMessage(*Attachments, File, Silent, AllAttachments, RenameAttach, sOldFile,
                                MatchContentId) &&
                 Result;
    return Result;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace AntiVirusUnit
