/*
 * Takes the attachments out of a mail, puts them into a groupware folder and gives the recipient
 * download links instead. ProcessDravlink extracts the attachments into a work folder, strips them
 * from the message, stores them through PipeUnit calls, and then writes a header, a footer and
 * descriptive header lines into the stripped message. TRun holds what one run shares: the
 * attachment list, the ZIP values and the temporary template files. Storing must come before the
 * templates are filled, because it supplies the links. The stripped message's predecessor is kept
 * until the result is known, so that a failed run can put it back.
 */
#include "filters/ContentFilterUnitDravlink.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "filters/AntiVirusUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/URLShortener.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitRecord.h"

namespace ContentFilterUnit {

namespace {

namespace fs = std::filesystem;
using StructureUnit::MailServer;

constexpr char kHeaderName[] = "X-Zandrel-Dravlink";
constexpr char kInfoPage[] = "https://www.zandrel.com/dravlink";
// Entries must be lower case and free of blanks, since they are compared with a lower-cased,
// trimmed type. An empty entry would end the list early, because StripAttachments stops at the
// first empty item.
constexpr char kSkippedTypes[] =
    "application/x-pkcs7-signature;application/x-pkcs7-mime;application/pkcs7-signature;application/pkcs7-mime;"
    "text/calendar";

// Changes ASCII letters only, independent of the locale, so the bytes of UTF-8 text stay as they
// are.
std::string Lower(std::string_view S) {
  std::string R(S);
  for (char& c : R)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return R;
}

// Binary mode keeps CR LF pairs unchanged. A file that cannot be opened gives the same empty text
// as an empty file.
std::string ReadText(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  if (!In) return {};
  return std::string(std::istreambuf_iterator<char>(In), {});
}

bool WriteText(const std::string& Name, const std::string& Data) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out << Data;
  return static_cast<bool>(Out);
}

// The answer text is the only result passed on, so callers take an empty string as failure.
std::string Pipe(std::string_view Name, std::string_view P1 = {}, std::string_view P2 = {}, std::string_view P3 = {},
                 std::string_view P4 = {}, std::string_view P5 = {}) {
  std::string R;
  PipeUnit::PipeCalendarData(R, Name, P1, P2, P3, P4, P5);
  return R;
}

// Expiration counts days, and a date value has the day as its unit, so plain addition moves the
// date: 3 on the 30th of a 31-day month gives the 2nd. Zero or less means no expiry and gives
// empty text.
std::string ExpireDate(int32_t Expiration) {
  if (Expiration <= 0) return {};
  return rtl::FormatDateTime("yyyy-mm-dd", rtl::Now() + Expiration);
}

/// One run of the action.
struct TRun {
  SMTPUnit::TSMTPConnection& C;
  TContentFilterDravlink& D;
  // May be null, so it is tested before every write. The first specific code wins: dleStore is set
  // only while the value is still dleNone.
  uint8_t* pError;
  std::unique_ptr<AntiVirusUnit::TAttachmentList> List;
  // Stay empty until a template with a ZIP block is filled. TicketList then holds the Ex value of
  // each attachment followed by a bar, such as "12/3|14/5|".
  std::string ZipName, TicketList, ZipURL;
  int64_t TotalSize = 0;
  int32_t NewestTime = 0;
  // The Zip callback can run once per filled template; this flag keeps the sizes and ticket
  // entries from being added up again.
  bool ZipCounted = false;
  std::string HeaderFiles, FooterFiles;  ///< temporary template files, each followed by ";"

  AntiVirusUnit::TAttachmentObject* At(int i) const { return List->Attachment(i); }

  bool StripAttachments(std::string& OldFile);
  bool ProcessGroupware(bool ZTicket);
  void ProcessURL(std::string& URL) const {
    if (MailServer.Dravlink_URLShortenerForTickets) URL = URLShortener::ShortenURL(URL);
  }
  void UpdateHeaderFooter();
  void ProcessHeaderFooterFiles(bool FDelete);
  void ProcessHeaderFooter(const std::string& FName, bool FDelete, bool Footer, bool HTML);
  TDravlinkTemplateData TemplateData();
};

// Drops from List the attachments that have to stay in the message, then strips the remaining
// ones. The list afterwards holds exactly what ProcessGroupware has to store. False when nothing
// is left or the stripping fails.
bool TRun::StripAttachments(std::string& OldFile) {
  // Runs backwards so that removing an entry does not shift the indexes still to be visited.
  for (int i = List->Count() - 1; i >= 0; --i) {
    AntiVirusUnit::TAttachmentObject* A = At(i);
    A->ActionType = AntiVirusUnit::vtRemove;
    // Only the part before the first semicolon counts: "Text/Calendar; method=REQUEST" is compared
    // as "text/calendar".
    const std::string Type = Lower(StringUnit::StrIndex(A->ContentType, 0, ';'));
    // A part with a Content-ID can be referenced from the HTML body, which would show a gap if it
    // were taken out.
    bool Skip = A->NonBoundary || !A->ContentID.empty();
    for (int k = 0; !Skip; ++k) {
      const std::string Item = StringUnit::StrIndex(kSkippedTypes, k, ';');
      if (Item.empty()) break;
      Skip = rtl::Trim(Type) == Item;
    }
    if (Skip) {
      List->DeleteIndex(i);
      delete A;
    }
  }
  if (List->Count() == 0) return false;
  return SMTPUnit::StripAllAttachments(C, List.get(), {}, {}, &OldFile, true);
}

// Works in two modes, each with a session of its own. Without ZTicket it stores every attachment
// of List and puts the link into its Data; with ZTicket it stores nothing and only fetches one
// link for the attachments named in TicketList, which must be filled before.
bool TRun::ProcessGroupware(bool ZTicket) {
  std::string Folder = D.Folder.empty() ? std::string("Files") : D.Folder;
  for (char& c : Folder)
    if (c == '/') c = '\\';
  const std::string Session = Pipe("LoginUser", MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View());
  if (Session.empty()) {
    if (pError && *pError == dleNone) *pError = dleStore;
    return false;
  }
  std::string Account = D.Account;
  if (Account.find("%%") != std::string::npos)
    Account = SystemVariableUnit::HandleResponseString(C, Account, true, false);
  // Neither answer is looked at; what decides is whether the group and the folder can be opened
  // below.
  Pipe("CreateUser", Session, Account);
  Pipe("SubstituteUser", Session, Account);
  bool Result = false;
  const std::string Group = Pipe("OpenGroup", Session, "*");
  std::string FolderSession = Group.empty() ? std::string() : Pipe("OpenFolder", Group, Folder);
  // An answer equal to the group's own session counts as "folder not opened", just like an empty
  // one. The folder is then added and opened a second time, and the same test guards the work that
  // follows.
  if (!Group.empty() && (FolderSession.empty() || FolderSession == Group)) {
    Pipe("AddFolder", Group, Folder, "F");
    FolderSession = Pipe("OpenFolder", Group, Folder);
  }
  if (!FolderSession.empty() && FolderSession != Group) {
    if (ZTicket) {
      // The list is URL-encoded because it travels as the value of a parameter and contains
      // slashes and bars.
      std::string URL =
          Pipe("GetAttachmentPath", FolderSession, "TICKET", ZipName, "TICKET=" + MimeUnit::URLEncode(TicketList));
      ProcessURL(URL);
      ZipURL = URL;
      Result = !URL.empty();
    } else {
      // Starts as true for a list with entries and is cleared by any failure; the loop still goes
      // on to the remaining attachments.
      Result = List->Count() > 0;
      for (int i = 0; i < List->Count(); ++i) {
        AntiVirusUnit::TAttachmentObject* A = At(i);
        A->Copy = false;
        // The attachment stands for a file that is already in the store. If DravlinkLinkedFile
        // accepts the reference, that file replaces the extracted one, along with its size and
        // Content-ID; otherwise the extracted part is stored as it is.
        if (!A->Dravlink.empty()) {
          bool Copy = false;
          std::string CID;
          const std::string Linked = DravlinkLinkedFile(A->Dravlink, Copy, CID);
          if (!Linked.empty()) {
            A->AttachmentFile = Linked;
            std::error_code EC;
            const auto Size = fs::file_size(Linked, EC);
            A->Size = EC ? 0 : static_cast<int64_t>(Size);
            A->ContentID = CID;
            A->Copy = Copy;
          }
        }
        // Encoded because the name is placed in a list of name=value pairs joined by "&", where a
        // raw "&" or "=" would split it.
        const std::string Name = MimeUnit::URLEncode(A->AttachmentName);
        const std::time_t Now = std::time(nullptr);
        const std::tm* L = std::localtime(&Now);
        // Minutes since local midnight: 14:30 gives 870.
        const int Minutes = L ? L->tm_hour * 60 + L->tm_min : 0;
        // Expiry in seconds since the epoch, 0 for none. Seven days add 604800. The day count is
        // widened before the multiplication, since from 24856 days on the product no longer fits
        // into 32 bits.
        const int64_t Expire = D.Expiration >= 1 ? static_cast<int64_t>(Now) + int64_t(D.Expiration) * 86400 : 0;
        std::string Event = std::string("EvnClass=") + CalendarCore::EventClassFile +
                            "&EvnShareType=" + CalendarCore::SharePublic + "&EvnRID=" + Name + "&EvnTitle=" + Name +
                            "&EvnLocation=" + Name + "&EvnComplete=" + std::to_string(A->Size) +
                            "&EvnStartDate=" + std::to_string(SystemUnit::GregorianToJD(rtl::Now())) +
                            "&EvnStartTime=" + std::to_string(Minutes) + "&EvnExpire=" + std::to_string(Expire);
        if (!D.GWParams.empty()) Event += "&" + D.GWParams;
        const std::string ObjectID = Pipe("AddEventInfo", FolderSession, Event);
        const std::string AttParams = "AttName=" + Name + "&AttDesc=" + Name + "&AttType=" +
                                      CalendarCore::AttachmentFile + "&AttSize=" + std::to_string(A->Size) +
                                      "&AttTime=" + std::to_string(static_cast<int64_t>(Now)) + "&";
        const std::string AttID = ObjectID.empty() ? std::string() : Pipe("AddAttachment", FolderSession, ObjectID, AttParams);
        bool Ok = !AttID.empty();
        std::string Last;
        if (Ok) {
          // The answer to LOCK is the path where the file has to go. UNLOCK follows whether or not
          // the file got there, so the lock request is always paired within this block.
          const std::string Path = Pipe("GetAttachmentPath", FolderSession, ObjectID, AttID, "LOCK");
          // The file must reach the store: an attachment whose file could
          // not be put there was not stored.
          bool Placed = false;
          if (!Path.empty()) {
            Placed = A->Copy ? FileUnit::CopyFile(A->AttachmentFile, Path, false, true)
                             : FileUnit::MoveFileQuick(A->AttachmentFile, Path, true);
            // The file has left the work folder if it was moved, and the Zip callback later reads
            // its time through this name.
            if (Placed) A->AttachmentFile = Path;
          }
          Last = Pipe("GetAttachmentPath", FolderSession, ObjectID, AttID, "UNLOCK");
          // Only an UNLOCK answer that reads as the number 0 is a failure; empty or other text
          // becomes -1 and passes.
          if (Path.empty() || !Placed || (rtl::StrToIntDef(Last, -1) == 0)) {
            Ok = false;
            // Set here, before the general dleStore at the end, which then leaves it alone.
            if (pError && rtl::StrToIntDef(Pipe("GetLastError", Session), 0) == 9) *pError = dleVirus;
          }
        }
        if (Ok) {
          // An anonymous link is a ticket and may be shortened; the plain URL is used unchanged.
          std::string Link =
              Pipe("GetAttachmentPath", FolderSession, ObjectID, AttID, D.Anonymous ? "TICKET" : "URL");
          if (D.Anonymous) ProcessURL(Link);
          Ok = !Link.empty();
          A->Data = Link;
          Last = Link;
        }
        // The pair becomes one entry of TicketList, which is how the ZIP request names the stored
        // files.
        A->Ex = ObjectID + "/" + AttID;
        // Undoes a half-stored attachment, first the attachment and then its event, so that no
        // entry without a usable link stays in the folder.
        if (!Ok) {
          if (!ObjectID.empty()) {
            if (!AttID.empty()) Pipe("DeleteAttachments", FolderSession, ObjectID, AttID);
            Pipe("DeleteEvent", FolderSession, ObjectID, "0", ";NORECOVERY");
          }
          A->Data = Last;
          // The message keeps its attachments unless every one was stored.
          Result = false;
        }
      }
    }
  }
  Pipe("LogoutUser", Session);
  if (!Result && pError && *pError == dleNone) *pError = dleStore;
  return Result;
}

// The links are copied now, so the attachments must have been stored already. The Zip function
// keeps a pointer to this run, so the returned data must not outlive it.
TDravlinkTemplateData TRun::TemplateData() {
  TDravlinkTemplateData T;
  T.Expiration = D.Expiration;
  for (int i = 0; i < List->Count(); ++i) T.Links.push_back({At(i)->AttachmentName, At(i)->Size, At(i)->Data});
  // Called while a template is filled, and only if that template wants a ZIP link. This way the
  // extra session and ticket are spent only when they are needed.
  T.Zip = [this](std::string& Name, int64_t& Total, std::string& URL) {
    if (!ZipCounted) {
      ZipCounted = true;
      for (int i = 0; i < List->Count(); ++i) {
        TotalSize += At(i)->Size;
        TicketList += At(i)->Ex + "|";
        NewestTime = std::max(NewestTime, FileUnit::GetFileTime(At(i)->AttachmentFile, true));
      }
    }
    // The ZIP is named after the newest of the files, to the minute: a file changed at 09:05 gives
    // a name ending in "_0905.zip". Without any file time there is no name, and so no ZIP link.
    if (NewestTime > 0 && ZipName.empty()) {
      double When = 0;
      if (rtl::FileDateToDateTime(NewestTime, When)) ZipName = rtl::FormatDateTime("yyyy-mm-dd_hhnn", When) + ".zip";
    }
    if (ZipURL.empty() && !ZipName.empty()) ProcessGroupware(true);
    Name = ZipName;
    Total = TotalSize;
    URL = ZipURL;
    return !URL.empty();
  };
  return T;
}

// With FDelete it removes the file FName; otherwise it fills the template FName into a new
// temporary file and appends that file's name to HeaderFiles or FooterFiles.
void TRun::ProcessHeaderFooter(const std::string& FName, bool FDelete, bool Footer, bool HTML) {
  const std::string Path = FName.empty() ? std::string() : CommandUnit::GetFilePath(FName);
  if (FDelete) {
    if (!Path.empty()) FileUnit::DeleteFileUTF8(Path, true);
    return;
  }
  const std::string Ext = Path.empty() ? std::string() : fs::path(Path).extension().string();
  // The template's extension is carried over to the filled copy.
  const std::string Out = CommandUnit::GetMailserverTempFileName(".tmp", false) + Ext;
  std::string Data;
  // A header without a usable template falls back to the built-in text, a footer to a single
  // blank.
  if (!Path.empty() && FileUnit::FileExistsUTF8(Path, true))
    Data = ReadText(Path);
  else
    Data = Footer ? std::string(" ") : DravlinkBuiltinHeader(HTML);
  Data = FillDravlinkTemplate(std::move(Data), HTML, TemplateData());
  if (!WriteText(Out, Data)) return;
  (Footer ? FooterFiles : HeaderFiles) += Out + ";";
}

// Each list is a pair "text;html". The action's own files come first, and dravlink.dat fills in
// whichever of the two is empty: its first entry is the header, its second the footer.
void TRun::ProcessHeaderFooterFiles(bool FDelete) {
  std::string H, F;
  if (FDelete) {
    H = HeaderFiles;
    F = FooterFiles;
  } else {
    H = D.HeaderFile;
    F = D.FooterFile;
    if (H.empty() || F.empty()) {
      std::vector<std::string> Entries;
      std::ifstream In(CommandUnit::GetFilePath("dravlink.dat"), std::ios::binary);
      for (std::string Line; Entries.size() < 2 && std::getline(In, Line);) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        const std::string Clean = rtl::Trim(StringUnit::CommentString(Line, 0));
        // A truly blank line still counts as an entry. A blank first line followed by
        // "foot.txt;foot.html" therefore sets a footer and leaves the header built in.
        if (Clean.empty() && !rtl::Trim(Line).empty()) continue;  // only a comment
        Entries.push_back(Clean);
      }
      if (H.empty() && !Entries.empty()) H = Entries[0];
      if (F.empty() && Entries.size() > 1) F = Entries[1];
    }
  }
  ProcessHeaderFooter(StringUnit::StrIndex(H, 0, ';'), FDelete, false, false);
  ProcessHeaderFooter(StringUnit::StrIndex(H, 1, ';'), FDelete, false, true);
  ProcessHeaderFooter(StringUnit::StrIndex(F, 0, ';'), FDelete, true, false);
  ProcessHeaderFooter(StringUnit::StrIndex(F, 1, ';'), FDelete, true, true);
}

// Filling the templates comes first because it may also create the ZIP link used at the end. The
// temporary files are deleted only after AddMessageHeaderFooter has worked with them.
void TRun::UpdateHeaderFooter() {
  const std::string File = C.FileName.Str();
  ProcessHeaderFooterFiles(false);
  // The filled texts hold values of the message (attachment names): they
  // are inserted as they stand, never expanded as system variables again.
  const std::string New = SMTPUnit::AddMessageHeaderFooter(File, HeaderFiles, FooterFiles, nullptr, true, {}, false);
  if (!New.empty() && New != File) FileUnit::MoveFileQuick(New, File, true);
  ProcessHeaderFooterFiles(true);
  // Each line is written to a temporary file that then replaces the message, so the next call
  // builds on the lines added before it.
  auto AddLine = [&](const std::string& Value) {
    const std::string Tmp = CommandUnit::GetMailserverTempFileName(".tmp", false);
    const std::string R = MimeUnit::AddMIMEHeader(File, std::string(kHeaderName) + ": ", Value, Tmp);
    if (!R.empty()) FileUnit::MoveFileQuick(R, File, true);
  };
  for (int i = 0; i < List->Count(); ++i)
    AddLine(DravlinkHeaderValue(At(i)->Size, At(i)->AttachmentName, At(i)->Data, false));
  // ZipURL is set only when a template asked for the ZIP, so a template without that block leads
  // to no such line.
  if (List->Count() > 1 && !ZipURL.empty() && !ZipName.empty())
    AddLine(DravlinkHeaderValue(TotalSize, ZipName, ZipURL, true));
}

// Resolves links and ".." steps, so that two paths can be compared as text. An error gives empty
// text, which DravlinkLinkedFile refuses.
std::string CanonicalOrEmpty(const std::string& P) {
  std::error_code EC;
  const fs::path C = fs::weakly_canonical(fs::path(P), EC);
  return EC ? std::string() : C.string();
}

/// A variable of a template and what it stands for (a URL is put in as it
/// stands, other values XML-encoded in HTML).
struct TTemplateItem {
  // Only a view: it must point to text that outlives the list, as the string literals used here
  // do.
  std::string_view Variable;
  std::string Value;
  bool URL = false;
};

/// Text with each of its variables replaced, in one pass: a value put in
/// is never read again, so a name that holds "%url%" stays that name.
std::string FillItems(std::string_view Text, const std::vector<TTemplateItem>& Items, bool HTML) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t P = 0; P < Text.size();) {
    const TTemplateItem* Hit = nullptr;
    if (Text[P] == '%')
      for (const TTemplateItem& I : Items)
        if (Text.substr(P, I.Variable.size()) == I.Variable) {
          Hit = &I;
          break;
        }
    if (!Hit) {
      // A percent sign that starts no known variable is ordinary text, so "50% off" comes through
      // unchanged.
      Out += Text[P++];
      continue;
    }
    Out += HTML && !Hit->URL ? std::string(XMLUnit::EncodeXMLString(Hit->Value)) : Hit->Value;
    // Moves on in Text only; the value just added to Out is not scanned.
    P += Hit->Variable.size();
  }
  return Out;
}

}  // namespace

// ---- Templates --------------------------------------------------------------

std::string DravlinkBuiltinHeader(bool HTML) {
  const std::string Intro =
      "This email contains attachments that are delivered for download using Zandrel Dravlink technology.";
  const std::string Expire =
      "The link(s) to the download(s) will expire on %expiredate% (%expire% days) and you will no longer be able "
      "to download the attachment after expiration.";
  const std::string Info = "More about Zandrel Dravlink: ";
  // The tags and variables stay in the returned text for FillDravlinkTemplate to resolve. The ZIP
  // block asks for at least two links, as one file gains nothing from it.
  if (!HTML)
    return Intro + "\r\n<dravlink:expire>" + Expire + "\r\n</dravlink:expire><dravlink:noexpire></dravlink:noexpire>" +
           Info + kInfoPage + "\r\n\r\n<dravlink:zip count=\"2\">Download All (ZIP): %file% (%size%): %url%\r\n" +
           "</dravlink:zip><dravlink:template>Download Link %index%/%count%: %file% (%size%): %url%\r\n" +
           "</dravlink:template>" + std::string(40, '_') + "\r\n\r\n";
  std::string HExpire = Expire;
  // 13 is the length of the searched text, one blank plus the 12 characters of the variable. The
  // search relies on Expire above containing it; without a match, replace would throw.
  HExpire.replace(HExpire.find(" %expiredate%"), 13, "  %expiredate%");
  return "<div class=\"zandrel_dravlink\">" + Intro + "<br />\r\n<dravlink:expire>" + HExpire +
         "<br />\r\n</dravlink:expire><dravlink:noexpire></dravlink:noexpire><a href=\"" + kInfoPage + "\">" + Info +
         kInfoPage + "</a><br />\r\n<br />\r\n<dravlink:zip count=\"2\">Download All (ZIP): <a href=\"%url%\">%file%</a>"
         " (%size%)<br />\r\n</dravlink:zip><dravlink:template>Download Link %index%/%count%: <a href=\"%url%\">"
         "%file%</a> (%size%)<br />\r\n</dravlink:template><hr /><br /><br /></div>\r\n";
}

void SetTemplateItem(std::string& Data, std::string_view Variable, std::string_view Value, bool URL, bool HTML) {
  // An empty name would be found at every position and the loop would not end.
  if (Variable.empty()) return;
  const std::string V = HTML && !URL ? std::string(XMLUnit::EncodeXMLString(Value)) : std::string(Value);
  // The search resumes behind the inserted value, so a value that contains the variable's own name
  // causes no endless loop.
  for (std::size_t P = Data.find(Variable); P != std::string::npos; P = Data.find(Variable, P + V.size()))
    Data.replace(P, Variable.size(), V);
}

// Positive keeps the enclosed text and drops only the two marks; otherwise the text goes too. With
// "[" and "]" as marks, "a[b]c" becomes "abc" or "ac". A start without an end stops the work and
// is left in place.
void SetTemplateTag(std::string& Data, std::string_view VStart, std::string_view VEnd, bool Positive) {
  for (;;) {
    const std::size_t S = Data.find(VStart);
    if (S == std::string::npos) return;
    const std::size_t E = Data.find(VEnd, S + VStart.size());
    if (E == std::string::npos) return;
    if (Positive) {
      // The end mark goes first, because erasing the start mark would shift its position.
      Data.erase(E, VEnd.size());
      Data.erase(S, VStart.size());
    } else {
      Data.erase(S, E + VEnd.size() - S);
    }
  }
}

std::string FillDravlinkTemplate(std::string Data, bool HTML, const TDravlinkTemplateData& T) {
  const std::string Count = std::to_string(T.Links.size());
  // The expiry first, on the template alone: the names and links put in
  // below are the message's, and are not read as variables or tags.
  SetTemplateItem(Data, "%expiredate%", ExpireDate(T.Expiration), false, HTML);
  SetTemplateItem(Data, "%expire%", std::to_string(T.Expiration), false, HTML);
  // The two conditions exclude each other, so a template can carry a text for either case and
  // shows just one.
  SetTemplateTag(Data, "<dravlink:expire>", "</dravlink:expire>", T.Expiration > 0);
  SetTemplateTag(Data, "<dravlink:noexpire>", "</dravlink:noexpire>", T.Expiration <= 0);
  // The ZIP block: once, for the all-in-one download. (Before the links
  // go in: a name that holds a tag of a block opens none.)
  {
    // The start mark has no closing bracket here because attributes may follow it.
    const std::string Start = "<dravlink:zip", End = "</dravlink:zip>";
    const std::size_t S = Data.find(Start);
    // A failed search is handed down to E, so a block that is missing or not closed leaves Data
    // untouched.
    const std::size_t Close = S == std::string::npos ? S : Data.find('>', S + Start.size());
    const std::size_t E = Close == std::string::npos ? Close : Data.find(End, Close + 1);
    if (E != std::string::npos) {
      const std::string Attr = Data.substr(S + Start.size(), Close - S - Start.size());
      const std::string Block = Data.substr(Close + 1, E - Close - 1);
      // Stays 0 without a count attribute, which offers the ZIP for any number of links.
      std::size_t Need = 0;
      const std::size_t CP = Attr.find("count");
      if (CP != std::string::npos) {
        std::size_t i = Attr.find('=', CP);
        if (i != std::string::npos) {
          ++i;
          while (i < Attr.size() && (Attr[i] == ' ' || Attr[i] == '"' || Attr[i] == '\'')) ++i;
          // Reads at most six digits, so the number fits easily. For the attribute count="2" the
          // loop above skips the quote and Need becomes 2.
          std::size_t j = i;
          while (j < Attr.size() && Attr[j] >= '0' && Attr[j] <= '9' && j - i < 6) ++j;
          Need = static_cast<std::size_t>(rtl::StrToIntDef(Attr.substr(i, j - i), 0));
        }
      }
      std::string Out;
      std::string ZipName, URL;
      int64_t Total = 0;
      // The number of links is tested before T.Zip is called, since that call may create a ticket.
      // If any part fails, Out stays empty and the whole block disappears from the text.
      if (T.Links.size() >= Need && T.Zip && T.Zip(ZipName, Total, URL) && !URL.empty())
        Out = FillItems(Block,
                        {{"%file%", ZipName},
                         {"%size%", Numbers::FormatGBNumber(Total)},
                         {"%count%", Count},
                         {"%url%", URL, true}},
                        HTML);
      Data.replace(S, E + End.size() - S, Out);
    }
  }
  // The template block: one copy per link.
  {
    const std::string Start = "<dravlink:template>", End = "</dravlink:template>";
    const std::size_t S = Data.find(Start);
    const std::size_t E = S == std::string::npos ? S : Data.find(End, S + Start.size());
    if (E != std::string::npos) {
      const std::string Block = Data.substr(S + Start.size(), E - S - Start.size());
      std::string Out;
      // Numbering starts at 1: for two links a block "%index%/%count%;" yields "1/2;2/2;". Without
      // links the block is removed.
      for (std::size_t i = 0; i < T.Links.size(); ++i)
        Out += FillItems(Block,
                         {{"%file%", T.Links[i].Name},
                          {"%size%", Numbers::FormatGBNumber(T.Links[i].Size)},
                          {"%index%", std::to_string(i + 1)},
                          {"%count%", Count},
                          {"%url%", T.Links[i].URL, true}},
                         HTML);
      Data.replace(S, E + End.size() - S, Out);
    }
  }
  return Data;
}

std::string DravlinkHeaderValue(int64_t Size, std::string_view Name, std::string_view URL, bool All) {
  // Drops control characters and quotes, so a file name can neither start a new header line nor
  // end its quoted value. The unsigned cast keeps bytes from 128 up, which a signed char would
  // show as negative. A name a"b.txt becomes ab.txt.
  auto Clean = [](std::string_view S) {
    std::string R;
    for (const char c : S)
      if (static_cast<unsigned char>(c) >= 32 && c != '"' && c != 127) R += c;
    return R;
  };
  std::string V = "size=\"" + std::to_string(Size) + "\"; name=\"" + Clean(Name) + "\"; url=\"" + Clean(URL) + "\"";
  if (All) V += "; all=\"true\"";
  return V;
}

// HMAC-SHA256 of the path as 64 lower-case hex digits. Without a key, or if the calculation fails,
// the result is empty, and the caller must treat that as "no proof" rather than compare it.
std::string DravlinkPathProof(std::string_view Key, std::string_view Path) {
  if (Key.empty()) return {};
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  if (!HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(Path.data()),
            Path.size(), Mac, &Len))
    return {};
  static const char Hex[] = "0123456789abcdef";
  std::string R;
  for (unsigned int i = 0; i < Len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    R += Hex[Mac[i] >> 4];
    R += Hex[Mac[i] & 15];
  }
  return R;
}

// Accepts a reference only if its hash proves the path, the path lies inside the attachment store
// and a regular file is there. Copy and ContentID are reset at the start and filled only after
// every test has passed.
std::string DravlinkLinkedFile(std::string_view Params, bool& Copy, std::string& ContentID) {
  Copy = false;
  ContentID.clear();
  const std::string Path = MimeUnit::URLDecode(MimeUnit::GetHeaderItemItem("path", Params));
  const std::string Hash = Lower(rtl::Trim(MimeUnit::GetHeaderItemItem("hash", Params)));
  // Calculated over the decoded path as it was sent, before any conversion to the platform's form;
  // whoever creates the hash has to use the same text.
  const std::string Proof = DravlinkPathProof(MailServer.DravlinkKey.View(), Path);
  if (Path.empty() || Proof.empty() || Hash != Proof) return {};
  const std::string File = CanonicalOrEmpty(CommandUnit::FormatPlatformPath(Path));
  const std::string Store = CanonicalOrEmpty(CalendarCore::FullCalendarAttachmentsPath);
  // The character after the store's path must be a slash. With the store "/data/att",
  // "/data/att/x.bin" passes while "/data/att2/x.bin" shares the beginning but is refused.
  if (File.empty() || Store.empty() || File.size() <= Store.size() + 1 || File.compare(0, Store.size(), Store) != 0 ||
      File[Store.size()] != '/')
    return {};
  std::error_code EC;
  if (!fs::is_regular_file(File, EC)) return {};
  // A missing or non-numeric value counts as 0, and then the linked file is moved instead of
  // copied.
  Copy = rtl::StrToIntDef(MimeUnit::URLDecode(MimeUnit::GetHeaderItemItem("copy", Params)), 0) != 0;
  ContentID = MimeUnit::URLDecode(MimeUnit::GetHeaderItemItem("cid", Params));
  return File;
}

// ---- The action ---------------------------------------------------------------

bool ProcessDravlink(SMTPUnit::TSMTPConnection& SMTPConnection, TContentFilterDravlink& Dravlink, uint8_t* pError) {
  if (pError) *pError = dleNone;
  try {
    if (!MailServer.WebDAVActive) {
      if (pError) *pError = dleWebFilesOff;
      return false;
    }
    const std::string File = SMTPConnection.FileName.Str();
    // Taking parts out of a signed message would make its signature invalid.
    if (MimeUnit::IsSignedMail(File)) {
      if (pError) *pError = dleSigned;
      return false;
    }
    // Initialised by position, so the values must follow the order of TRun's fields.
    TRun Run{SMTPConnection, Dravlink, pError, nullptr, {}, {}, {}, 0, 0, false, {}, {}};
    const std::string Work = CommandUnit::GetMailserverTempFileName("", false) + "/";
    CommandUnit::ForceDirectories(Work, true);
    AntiVirusUnit::ExtractAttachments(File, Work, Run.List, 0, true, false, false, true);
    if (!Run.List || Run.List->Count() == 0) {
      std::error_code EC;
      fs::remove_all(Work, EC);
      if (pError) *pError = dleNoAttachments;
      return false;
    }
    std::string OldFile;
    if (!Run.StripAttachments(OldFile)) {
      std::error_code EC;
      fs::remove_all(Work, EC);
      // The stripping may already have changed the message, so the kept file goes back over it.
      if (!OldFile.empty() && FileUnit::FileExistsUTF8(OldFile, true)) FileUnit::MoveFileQuick(OldFile, File, true);
      if (pError) *pError = dleNothingToStrip;
      return false;
    }
    const bool Result = Run.ProcessGroupware(false);
    // The header and footer go into the stripped message only when it is
    // kept; a failed run gives back the message as it came.
    if (Result) Run.UpdateHeaderFooter();
    // Comes after the header and footer step, which still uses the attachment list and its files.
    std::error_code EC;
    fs::remove_all(Work, EC);
    if (!OldFile.empty()) {
      if (Result)
        FileUnit::DeleteFileUTF8(OldFile, true);
      else
        FileUnit::MoveFileQuick(OldFile, File, true);
    }
    return Result;
  } catch (...) {
    return false;
  }
}

}  // namespace ContentFilterUnit
