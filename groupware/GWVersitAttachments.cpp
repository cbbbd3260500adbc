// Attachments of versit objects: moving them between a versit object and a
// groupware item's attachment store, the contact photo among them.

#include "groupware/GWVersitUnit.h"
#include "groupware/GWVersitContacts_private.h"

#include <filesystem>
#include <system_error>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "filters/AntiVirusUnit.h"
#include "groupware/ImageTools.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"

namespace GWVersitUnit {

using namespace VersitTypes;
using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

namespace {

/// Name and description of the contact photo attachment.
constexpr char kPhotoName[] = "ContactPicture.jpg";
/// Photo size above which a photo is reduced when written out, when the
/// setting holds no positive value.
constexpr int32_t kDefaultMaxPhotoSize = 131072;
/// The box a photo written out is fitted into.
constexpr int32_t kPhotoBox = 300;

AnsiString NowUnix() { return std::to_string(CalendarCore::UnixTimeNow()); }

/// The parameter text of a new stored attachment.
AnsiString AttachmentParams(std::string_view Name, std::string_view Type, size_t Size, std::string_view Desc,
                            std::string_view MimeType) {
  // The MIME type is encoded twice: once as a value inside AttParams, then again with the whole of
  // AttParams, so that its own "=" does not disturb the outer pairs. Type is written as it is and
  // must hold no "&".
  return "AttName=" + MimeUnit::URLEncode(Name) + "&AttType=" + AnsiString(Type) + "&AttSize=" +
         std::to_string(Size) + "&AttTime=" + NowUnix() + "&AttDesc=" + MimeUnit::URLEncode(Desc) +
         "&AttParams=" + MimeUnit::URLEncode("mimetype=" + MimeUnit::URLEncode(MimeType)) + "&";
}

/// The value of Key (any case) in URL-query text; empty when absent.
AnsiString QueryValue(std::string_view Query, std::string_view Key) {
  // The first match wins. The key in the text is compared undecoded, and a piece without "=" is
  // passed over.
  size_t Pos = 0;
  while (Pos <= Query.size()) {
    size_t End = Query.find('&', Pos);
    if (End == std::string_view::npos) End = Query.size();
    const std::string_view Piece = Query.substr(Pos, End - Pos);
    const size_t Eq = Piece.find('=');
    if (Eq != std::string_view::npos && rtl::SameText(Piece.substr(0, Eq), Key))
      return MimeUnit::URLDecode(Piece.substr(Eq + 1));
    // After the last piece End is the text's length, so Pos becomes one more and the loop ends; an
    // empty query takes one pass and finds nothing.
    Pos = End + 1;
  }
  return {};
}

/// The text after the last path separator ("/" or "\").
AnsiString FileNamePart(std::string_view Name) {
  // A name that ends in a separator gives an empty result.
  const size_t Sep = Name.find_last_of("/\\");
  return AnsiString(Sep == std::string_view::npos ? Name : Name.substr(Sep + 1));
}

// An empty prefix matches any text, which is why SetAttachments checks that AccountURL is not
// empty before it compares.
bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && rtl::SameText(S.substr(0, Prefix.size()), Prefix);
}

/// A folder path taken from a URL: each "\"-separated element must be safe.
bool SafeFolderPath(std::string_view Folder) {
  // An empty path stands for no subfolder and is accepted.
  if (Folder.empty()) return true;
  size_t Pos = 0;
  // The "<=" lets a trailing "\" yield a last, empty element, which is put to the same check as
  // the others.
  while (Pos <= Folder.size()) {
    size_t End = Folder.find('\\', Pos);
    if (End == std::string_view::npos) End = Folder.size();
    if (!GWAttachments::IsSafePathElement(Folder.substr(Pos, End - Pos))) return false;
    Pos = End + 1;
  }
  return true;
}

/// The parts of a message file split into a temporary folder; the folder is
/// removed with the object.
struct TExtractedParts {
  // Empty until an extraction starts; the destructor then has nothing to remove.
  std::filesystem::path Folder;
  std::unique_ptr<AntiVirusUnit::TAttachmentList> Parts;
  // Set at the first "cid:" reference, whether or not the extraction works, so one call splits the
  // message at most once.
  bool Tried = false;
  ~TExtractedParts() {
    if (Folder.empty()) return;
    // The error_code form reports a failed removal without a filesystem exception, which must not
    // leave a destructor.
    std::error_code EC;
    std::filesystem::remove_all(Folder, EC);
  }
};

}  // namespace

// Reads the URL from its end as folder, object id and attachment name. With the account
// "/dav/me/", the path "/dav/me/Cal/Work/ev1/a.pdf" gives "a.pdf", "ev1" and "Cal\Work". The
// outputs are cleared first, so a part that is not there comes back empty.
void GetURLComponents(std::string_view URL, AnsiString& AttName, AnsiString* ObjectID, AnsiString* Folder,
                      std::string_view AccountURL) {
  AttName.clear();
  if (ObjectID) ObjectID->clear();
  if (Folder) Folder->clear();
  // The query is cut off first, so a "/" inside it is not taken for a path separator.
  const std::string_view Path = URL.substr(0, URL.find('?'));
  const size_t Last = Path.rfind('/');
  if (Last == std::string_view::npos) {
    AttName = MimeUnit::URLDecode(Path);
    return;
  }
  AttName = MimeUnit::URLDecode(Path.substr(Last + 1));
  // With Last at 0, Last - 1 would wrap round and rfind would search the whole path again. Folder
  // is filled only when ObjectID is asked for too.
  if (!ObjectID || Last == 0) return;
  const size_t Before = Path.rfind('/', Last - 1);
  if (Before == std::string_view::npos) return;
  *ObjectID = MimeUnit::URLDecode(Path.substr(Before + 1, Last - Before - 1));
  if (!Folder) return;
  // The size test keeps the subtraction below from wrapping. For "/dav/me/ev1/a.pdf" the account
  // has 8 characters and Before is 7, so Folder stays empty: the object lies directly under the
  // account.
  if (AccountURL.size() <= Before && Path.substr(0, AccountURL.size()) == AccountURL) {
    AnsiString F = MimeUnit::URLDecode(Path.substr(AccountURL.size(), Before - AccountURL.size()));
    for (char& C : F)
      if (C == '/') C = '\\';
    *Folder = F;
  }
}

// Works in stages whose order matters: resolve the references and collect the names to keep,
// delete the other stored attachments, then store the photo and whatever still has a Value.
// Clearing a Value therefore means that nothing is left to store. The caller's list is changed on
// the way, Modified is set but never reset, and an exception ends the work silently with the
// earlier steps in place.
void SetAttachments(TGWSessionObject& O, int GroupIndex, std::string_view ItemID, std::string_view Type_,
                    VersitUnit::TvCard* Card, bool& Modified, std::vector<TvAttachment>& Attachments,
                    bool NewItem) {
  try {
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= O.GroupSessions.size()) return;
    // The id becomes part of a storage path, so an unfit one stops everything before any change.
    if (!GWAttachments::IsSafePathElement(ItemID)) return;
    TGroupSession& Group = O.GroupSessions[GroupIndex];
    const AnsiString GroupID = Group.GroupID;
    const AnsiString GroupSessionID = Group.GroupSessionID;
    AnsiString KeepIDs;
    TExtractedParts Extracted;
    // The web addresses matter only for attachments given by value or link.
    bool Linked = false;
    for (const TvAttachment& A : Attachments) Linked = Linked || A.ValueType != vtBinary;
    const AnsiString AccountURL = Linked ? GWHelperUnit::GetWebDAVURL(O.Email, "", "", true, "") : AnsiString();
    const AnsiString OwnURL =
        Linked ? GWHelperUnit::GetWebDAVURL(O.Email, GWFolders::GetFullGroupFolder(O, GroupIndex, Group.GroupFolder),
                                            ItemID, true, "")
               : AnsiString();

    for (TvAttachment& A : Attachments) {
      if (A.Type_.empty()) A.Type_ = "application/octet-stream";
      // Cuts off any folder the sender put before the name.
      A.Name = FileNamePart(A.Name);
      // Data given by value needs no lookup. Its name is not added to KeepIDs, as the last loop
      // stores it anew.
      if (A.ValueType == vtBinary) continue;

      if (StartsWithNoCase(A.Value, "cid:")) {
        if (!Extracted.Tried) {
          Extracted.Tried = true;
          const AnsiString CIDFile = GetParamTypeValue(Type_, ";CIDFILE=", false);
          // A message file named by the caller; paths that climb out of
          // their folder are refused.
          if (!CIDFile.empty() && CIDFile.find('\0') == AnsiString::npos &&
              CIDFile.find("..") == AnsiString::npos) {
            // Set before the folder is created, so the destructor also clears up after a creation
            // that failed halfway.
            Extracted.Folder = CommandUnit::GetMailserverTempFileName("", false);
            std::error_code EC;
            std::filesystem::create_directories(Extracted.Folder, EC);
            // Every part, named or not: inline parts often carry only a content id.
            if (!EC)
              AntiVirusUnit::ExtractAttachments(CIDFile, Extracted.Folder.string() + "/", Extracted.Parts, 1,
                                                false, false, false, true);
          }
        }
        // The reference has no angle brackets but the part's id does: "cid:img1" is looked up as
        // "<img1>".
        const AnsiString ContentID = "<" + rtl::Trim(A.Value.substr(4)) + ">";
        const AntiVirusUnit::TAttachmentObject* Part = nullptr;
        for (int I = 0; Extracted.Parts && I < Extracted.Parts->Count(); ++I)
          if (const auto* P = Extracted.Parts->Attachment(I); P && P->Delete && P->ContentID == ContentID) {
            Part = P;
            break;
          }
        if (Part) {
          // From here on the entry counts as inline data, so the last loop stores it as a file and
          // not as a link.
          A.ValueType = vtBinary;
          if (!Part->AttachmentName.empty()) A.Name = FileNamePart(Part->AttachmentName);
          // Read at once, because the temporary folder goes when this function ends.
          A.Value = SystemUnit::LoadFileToString(Part->AttachmentFile, false, true);
          A.Type_ = Part->ContentType.empty() ? AnsiString("application/octet-stream") : Part->ContentType;
        } else {
          // A reference that leads to no part is dropped: the last loop skips an empty Value.
          A.Value.clear();
        }
        continue;
      }

      if (!AccountURL.empty() && !A.Value.empty() && StartsWithNoCase(A.Value, AccountURL)) {
        AnsiString AttName, ObjectID, Folder;
        GetURLComponents(A.Value, AttName, &ObjectID, &Folder, AccountURL);
        // Skipping here leaves the Value in place, so the last loop handles the entry as an
        // ordinary link.
        if (!GWAttachments::IsSafePathElement(AttName)) continue;
        // Added for attachments of other items as well: their copy is made before the delete step,
        // which would otherwise remove it again.
        KeepIDs += AttName + ";";
        // The address lies under this item itself, so the attachment is already stored and there
        // is nothing to copy.
        if (StartsWithNoCase(A.Value, OwnURL)) {
          A.Value.clear();
          continue;
        }
        if (!GWAttachments::IsSafePathElement(ObjectID) || !SafeFolderPath(Folder) || O.GroupSessions.empty())
          continue;
        // Opened through the account's first session; from here on each path must reach the
        // CloseFolder below.
        const AnsiString Other = GWAPIUnit::OpenFolder(O.GroupSessions.front().GroupSessionID, Folder, false);
        if (Other.empty()) continue;
        AnsiString Params;
        CalendarCore::GetListParameters(GWAPIUnit::GetAttachmentList(Other, ObjectID, AttName, ""), Params);
        if (!Params.empty()) {
          // A separate copy goes into the call, since A.Value is still needed as a link if the
          // file copy fails.
          AnsiString Link = A.Value;
          if (!GWAttachments::AddAttachmentObject(Group, GroupID, ItemID, Params, Link).empty()) {
            // The path is taken with "LOCK", and the "UNLOCK" below follows whether or not the
            // copy worked. The error_code form of copy_file matters here: an exception would jump
            // past the unlock.
            const AnsiString Target = GWAPIUnit::GetAttachmentPath(GroupSessionID, ItemID, AttName, "LOCK");
            const AnsiString Source = GWAPIUnit::GetAttachmentPath(Other, ObjectID, AttName, "");
            bool Copied = false;
            if (!Target.empty() && !Source.empty()) {
              std::error_code EC;
              Copied = std::filesystem::copy_file(Source, Target, std::filesystem::copy_options::overwrite_existing,
                                                  EC);
            }
            GWAPIUnit::GetAttachmentPath(GroupSessionID, ItemID, AttName, "UNLOCK");
            Modified = true;
            // After a failed copy the Value stays, and the last loop stores the address as a link
            // instead.
            if (Copied) A.Value.clear();
          }
        }
        GWAPIUnit::CloseFolder(Other);
        continue;
      }

      // A name without a value refers to an attachment already in the store, so it is kept.
      if (A.Value.empty() && !A.Name.empty()) KeepIDs += A.Name + ";";
    }

    // Must run before the photo and the new values are stored, as their names are not in KeepIDs.
    // A new item has nothing to delete.
    if (!NewItem) GWAttachments::DeleteAttachmentsObject(Group, GroupID, ItemID, "", KeepIDs);

    if (Card && !Card->Photo.Data.empty()) {
      AnsiString Data = Card->Photo.Data;
      GWAttachments::AddAttachmentObject(
          Group, GroupID, ItemID,
          AttachmentParams(kPhotoName, CalendarCore::AttachmentPhoto, Data.size(), kPhotoName, Card->Photo.Type_),
          Data);
    }

    for (size_t I = 0; I < Attachments.size(); ++I) {
      TvAttachment& A = Attachments[I];
      if (A.Value.empty()) continue;
      AnsiString Name, Type;
      if (A.ValueType == vtBinary) {
        Name = A.Name;
        if (Name.empty()) {
          // An unnamed entry is called by its position and subtype: the third one, of type
          // "image/png", becomes "3.png". Type_ was given a default above, so it is not empty
          // here.
          const size_t Slash = A.Type_.find('/');
          Name = std::to_string(I + 1) + "." + (Slash == AnsiString::npos ? A.Type_ : A.Type_.substr(Slash + 1));
        }
        Type = CalendarCore::AttachmentFile;
      } else {
        // A link is stored under its last path segment: one ending in "/docs/spec.pdf" becomes
        // "spec.pdf.url". The decoded segment is encoded again to make a file name of it.
        AnsiString Segment;
        GetURLComponents(A.Value, Segment);
        Name = MimeUnit::URLEncode(Segment) + ".url";
        Type = CalendarCore::AttachmentURL;
      }
      // A name that would leave the item's folder is not stored.
      if (!GWAttachments::IsSafePathElement(Name)) continue;
      const AnsiString Desc = A.Name.empty() ? Name : A.Name;
      AnsiString Value = A.Value;
      const bool Stored =
          !GWAttachments::AddAttachmentObject(Group, GroupID, ItemID,
                                              AttachmentParams(Name, Type, Value.size(), Desc, A.Type_), Value)
               .empty();
      // A newly stored link does not count as a modification; inline data does.
      if (Stored && A.ValueType == vtBinary) Modified = true;
    }
  } catch (...) {
  }
}

// The way back from the store to the versit object. Entries are appended to Attachments without
// clearing it, and the photo goes to Card instead of the list. An exception ends the work quietly,
// leaving what was added so far.
void ProcessAttachments(TGWSessionObject& O, int GroupIndex, std::string_view ItemID,
                        std::vector<TvAttachment>& Attachments, VersitUnit::TvCard* Card, bool EmbedAtt) {
  try {
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= O.GroupSessions.size()) return;
    TGroupSession& Group = O.GroupSessions[GroupIndex];
    const AnsiString GroupID = Group.GroupID;
    if (!GWAttachments::AttachmentExists(Group, GroupID, ItemID, "")) return;
    GWAttachments::TAttachments Index;
    GWAttachments::LoadAttIndex(Group, GroupID, ItemID, "", Index);
    for (const GWAttachments::TAttachment& Att : Index) {
      if (Att.Type_ == CalendarCore::AttachmentPhoto) {
        // Without a card there is no place for the photo, and it is not listed as a normal
        // attachment either.
        if (!Card) continue;
        Card->Photo.Data = GWAttachments::GetAttachmentObject(Group, GroupID, ItemID, "", Att.Name);
        // Typed by what is stored; the recorded type where the bytes do
        // not say.
        Card->Photo.Type_ = ImageMimeType(Card->Photo.Data);
        if (Card->Photo.Type_.empty()) Card->Photo.Type_ = QueryValue(Att.Params, "mimetype");
        if (Card->Photo.Type_.empty()) Card->Photo.Type_ = "image/jpeg";
        const int32_t Setting = StructureUnit::MailServer.MaxvCardPhotoSize;
        // A setting of 0 or less is replaced before the cast, since a negative number would turn
        // into a huge size_t and no photo would be reduced.
        const size_t Limit = static_cast<size_t>(Setting > 0 ? Setting : kDefaultMaxPhotoSize);
        if (Card->Photo.Data.size() > Limit) {
          const AnsiString Temp = CommandUnit::GetMailserverTempFileName(".tmp", false);
          ImageTools::OptimizeImageDataToJPEGData(Card->Photo.Data, Card->Photo.Type_, kPhotoBox, kPhotoBox, Temp);
        }
        continue;
      }
      if (Att.Type_ != CalendarCore::AttachmentFile && Att.Type_ != CalendarCore::AttachmentURL) continue;
      TvAttachment A;
      // Embedding applies to stored files; a stored link stays a link whatever EmbedAtt says.
      const bool Inline = EmbedAtt && Att.Type_ == CalendarCore::AttachmentFile;
      A.ValueType = Inline ? vtBinary : vtURL;
      A.Type_ = QueryValue(Att.Params, "mimetype");
      if (A.Type_.empty()) A.Type_ = "application/octet-stream";
      A.Name = Att.Desc;
      // Embedded files and links take their stored content as the Value. Other files get their
      // WebDAV address, which SetAttachments recognises by its prefix when the object comes back,
      // and so keeps the stored file.
      if (Inline || Att.Type_ == CalendarCore::AttachmentURL)
        A.Value = GWAttachments::GetAttachmentObject(Group, GroupID, ItemID, "", Att.Name);
      else
        A.Value = GWHelperUnit::GetWebDAVURL(
            O.Email, GWFolders::GetFullGroupFolder(O, GroupIndex, Group.GroupFolder), ItemID, true, Att.Name);
      Attachments.push_back(std::move(A));
    }
  } catch (...) {
  }
}

}  // namespace GWVersitUnit
