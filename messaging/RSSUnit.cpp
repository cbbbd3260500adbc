/*
 * Turns web feeds into mail files and copies them into the subscribers' mailbox folders. One XML
 * file per feed, named by the MD5 of its URL, keeps the URL, the item identifiers last seen and
 * the "address=folder" subscription lines. TRSSFeed::Process downloads the document, ProcessFeed
 * picks the unknown items, ConvertFeedToMail writes them to a work folder, and ProcessUsers copies
 * them from there. TRSSManagement edits the subscriptions through the same files. FFileName must
 * be set, by Load or directly, before Save or Process, since both work from it.
 */
#include "messaging/RSSUnit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/HTTPUnit.h"
#include "core/MD5.h"
#include "core/NotificationMessagesUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "messaging/IMAPUnit.h"
#include "messaging/IMAPShared.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitHeaders.h"
#include "versit/VersitTypes.h"

namespace RSSUnit {

using StructureUnit::MailServer;
using XMLUnit::TXMLObject;

namespace {

std::string Lower(std::string_view S) { return rtl::AnsiLowerCase(S); }

std::string MD5Hex(std::string_view S) { return Lower(MD5Unit::StrMD5(S, true)); }

/// S without CR, LF and other control bytes (each becomes a blank), for a
/// header.
std::string HeaderSafe(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  // A line break in a feed's title would otherwise start a header line of its own in the message
  // built from it.
  for (const char C : S) R += (static_cast<unsigned char>(C) < 32 || C == 127) ? ' ' : C;
  return std::string(rtl::Trim(R));
}

bool HasHighBytes(std::string_view S) {
  return std::any_of(S.begin(), S.end(), [](char C) { return static_cast<unsigned char>(C) >= 128; });
}

/// A display name for an address header: an encoded word when it holds
/// 8-bit text, else a quoted string.
std::string DisplayName(std::string_view Name) {
  if (Name.empty()) return {};
  if (HasHighBytes(Name)) return MimeUnit::EncodeMIMELine(Name, "utf-8", MimeUnit::meBase64);
  std::string Q = "\"";
  for (const char C : Name) {
    // Escaping keeps a quote inside the name from ending the quoted string early.
    if (C == '"' || C == '\\') Q += '\\';
    Q += C;
  }
  return Q + "\"";
}

/// The first element of a parsed document (declarations skipped).
const TXMLObject* RootElement(const TXMLObject& Doc) {
  // Doc counts as the root itself when it carries a tag name; otherwise it is a mere holder and
  // its children are searched. The pointer leads into Doc, which must outlive it.
  if (!Doc.XMLTagName.empty() && Doc.XMLType == XMLUnit::xtNone) return &Doc;
  for (const auto& C : Doc.Children)
    if (C && !C->XMLTagName.empty() && C->XMLType == XMLUnit::xtNone) return C.get();
  return nullptr;
}

const TXMLObject* FirstElementChild(const TXMLObject& X) {
  for (const auto& C : X.Children)
    if (C && !C->XMLTagName.empty() && C->XMLType == XMLUnit::xtNone) return C.get();
  return nullptr;
}

std::string ChildText(const TXMLObject& X, std::string_view Name) {
  return XMLUnit::GetXMLValue(&X, Name);
}

/// One lock per feed file, so that one feed is processed by one thread at
/// a time (the work folder and the file are the feed's own).
std::mutex& FeedLock(const std::string& FileName) {
  static std::mutex TableCS;
  static std::map<std::string, std::unique_ptr<std::mutex>> Table;
  std::lock_guard<std::mutex> L(TableCS);
  // Entries are not removed, so the reference stays valid after the table lock is released, while
  // other threads add feeds of their own.
  auto& M = Table[FileName];
  if (!M) M = std::make_unique<std::mutex>();
  return *M;
}

/// Whether Folder (a "/"-ended full path) lies inside Mailbox ("/"-ended).
bool InsideMailbox(const std::string& Folder, const std::string& Mailbox) {
  if (Mailbox.empty() || Folder.size() < Mailbox.size()) return false;
  // Both paths end in "/", so "/mail/ann/" does not match "/mail/anna/". The remainder is still
  // checked, because a prefix match alone would accept "/mail/ann/../bob/".
  if (Folder.compare(0, Mailbox.size(), Mailbox) != 0) return false;
  const std::string Rest = Folder.substr(Mailbox.size());
  return Rest.empty() || IMAPUnit::IsSafeMailboxName(Rest);
}

/// The target folder ("/"-ended) of a subscription, or empty when the
/// subscriber has no mailbox or the folder is not an acceptable one.
std::string SubscriptionTarget(std::string_view Email, std::string_view Folder) {
  const std::string Mailbox = AccountUnit::GetEmailMailboxPath(Email, false);
  if (Mailbox.empty()) return {};
  const std::string Box = SystemUnit::FormatDirectory(Mailbox);
  if (SystemUnit::IsFullPath(Folder)) {
    const std::string Target = SystemUnit::FormatDirectory(CommandUnit::FormatPlatformPath(Folder));
    return InsideMailbox(Target, Box) ? Target : std::string();
  }
  const std::string Rel = CommandUnit::FormatPlatformPath(Folder);
  // The name is checked before it is joined to the mailbox. With the mailbox "/mail/ann/", the
  // folder "inbox/News" leads to "/mail/ann/inbox/News/".
  if (!IMAPUnit::IsSafeMailboxName(Rel)) return {};
  return SystemUnit::FormatDirectory(Box + Rel);
}

}  // namespace

std::string RSSPath() {
  const std::string Mail = CommandUnit::GetMailPath();
  return Mail.empty() ? std::string() : Mail + "_rss/";
}

// The hash covers the URL exactly as given, so two spellings of one address, say with and without
// a final slash, are two separate feeds.
std::string RSSFile(std::string_view URL) { return RSSPath() + MD5Hex(URL) + ".dat"; }

// ---- Lines -------------------------------------------------------------------------------

void TRSSLines::SetText(std::string_view Text) {
  Items.clear();
  size_t Pos = 0;
  // Pos may equal the length: the last piece is then empty and skipped, and End + 1 passes the
  // length, which ends the loop. "a", a blank line and "b" give two items, with LF or CRLF alike.
  while (Pos <= Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view L = Text.substr(Pos, End - Pos);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    if (!L.empty()) Items.emplace_back(L);
    Pos = End + 1;
  }
}

std::string TRSSLines::Text() const {
  std::string R;
  // SetText reads this back unchanged as long as no item is empty or holds a line break; the code
  // that fills the lists has to see to that.
  for (const auto& L : Items) R += L + "\r\n";
  return R;
}

int TRSSLines::IndexOf(std::string_view S) const {
  // Case is ignored, so identifiers that differ in case alone count as the same item.
  for (size_t I = 0; I < Items.size(); ++I)
    if (rtl::AnsiSameText(Items[I], S)) return static_cast<int>(I);
  return -1;
}

int TRSSLines::IndexOfName(std::string_view Name) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (rtl::AnsiSameText(NameOf(Items[I]), Name)) return static_cast<int>(I);
  return -1;
}

std::string TRSSLines::NameOf(std::string_view Line) {
  const size_t Eq = Line.find('=');
  return std::string(Eq == std::string_view::npos ? Line : Line.substr(0, Eq));
}

std::string TRSSLines::ValueOf(std::string_view Line) {
  const size_t Eq = Line.find('=');
  return Eq == std::string_view::npos ? std::string() : std::string(Line.substr(Eq + 1));
}

// ---- One feed ------------------------------------------------------------------------------

bool TRSSFeed::Load(std::string_view FileName) {
  // Kept before anything can fail, so that a failed Load leaves an empty feed that is still tied
  // to its file.
  FFileName = std::string(FileName);
  GUID.Items.clear();
  User_Folder.Items.clear();
  URL.clear();
  TXMLObject X;
  // A failed parse is let pass when it still produced children; whether a URL can be read from
  // them then decides.
  if (!X.ParseXMLFile(FileName) && X.Children.empty()) return false;
  URL = X.XPath("/feed/url");
  if (URL.empty()) return false;
  GUID.SetText(X.XPath("/feed/guid"));
  User_Folder.SetText(X.XPath("/feed/user_folder"));
  return true;
}

bool TRSSFeed::Save(bool KeepGUID) {
  TXMLObject X;
  TXMLObject* F = X.AddChild("feed");
  F->AddChild("url", URL);
  F->AddChild("guid", GUID.Text());
  F->AddChild("user_folder", User_Folder.Text());
  const bool Result = SystemUnit::SaveStringToFile(F->XML(true), FFileName, false, false, false, true);
  // A feed without subscribers loses its file right after the write, so the result reports the
  // write and not the removal. KeepGUID holds on to the file, and with it the known identifiers.
  if (!KeepGUID && User_Folder.Items.empty()) FileUnit::DeleteFileUTF8(FFileName, false);
  return Result;
}

bool TRSSFeed::Add(std::string_view Email, std::string_view Folder) {
  // Removing the line first leaves a single entry when the same subscription is added twice.
  Delete(Email, Folder);
  User_Folder.Items.push_back(Lower(Email) + "=" + std::string(Folder));
  return true;
}

bool TRSSFeed::Delete(std::string_view Email, std::string_view Folder) {
  bool Result = false;
  const std::string Name = Lower(Email);
  for (;;) {
    // An empty Folder matches by address and so ends all its subscriptions. The search starts
    // afresh after each removal, because the indexes behind the erased line shift.
    const int I = Folder.empty() ? User_Folder.IndexOfName(Name) : User_Folder.IndexOf(Name + "=" + std::string(Folder));
    if (I < 0) break;
    User_Folder.Items.erase(User_Folder.Items.begin() + I);
    Result = true;
  }
  return Result;
}

bool TRSSFeed::UserDomainAction(std::string_view AID1, std::string_view AID2, TRSSAction Action) {
  // Lower case on both sides makes the plain comparisons below work, as Add stores addresses in
  // lower case.
  const std::string ID1 = Lower(AID1), ID2 = Lower(AID2);
  // Running from the end backwards lets a line be erased without skipping the one after it.
  for (size_t K = User_Folder.Items.size(); K-- > 0;) {
    const std::string Line = User_Folder.Items[K];
    const std::string Name = TRSSLines::NameOf(Line), Folder = TRSSLines::ValueOf(Line);
    switch (Action) {
      case rssDeleteUser:
        if (Name == ID1) User_Folder.Items.erase(User_Folder.Items.begin() + K);
        break;
      case rssRenameUser:
        if (Name == ID1) User_Folder.Items[K] = ID2 + "=" + Folder;
        break;
      case rssRenameDomain:
        if (MimeUnit::ExtractDomain(Name) == ID1)
          User_Folder.Items[K] = MimeUnit::ExtractAlias(Name) + "@" + ID2 + "=" + Folder;
        break;
      case rssDeleteDomain:
        if (MimeUnit::ExtractDomain(Name) == ID1) User_Folder.Items.erase(User_Folder.Items.begin() + K);
        break;
    }
  }
  return true;
}

bool TRSSFeed::Process(std::string_view Email) {
  std::lock_guard<std::mutex> Guard(FeedLock(FFileName));
  if (!IsWebLink(URL)) return false;
  const std::string Base = std::filesystem::path(FFileName).stem().string();
  const std::string Path = SystemUnit::FormatDirectory(std::filesystem::path(FFileName).parent_path().string()) + Base + "/";
  // The work folder lies beside the feed file and bears its name without the extension. It is
  // emptied first, because SyncUser copies whatever ".imap" files it finds there, including
  // leftovers of a run that broke off.
  FileUnit::DeleteDirRec(Path, "", true, false);

  int Error = 0;
  const std::string Temp = HTTPUnit::DownloadURLFile(URL, false, {}, {}, 0, {}, nullptr, false, &Error, false,
                                                     RSSDownloadTimeoutMS);
  if (Temp.empty()) return false;
  std::error_code EC;
  // The size is tested before the file is read into memory. EC comes first in the test, as Size
  // holds no length after an error.
  const auto Size = std::filesystem::file_size(Temp, EC);
  if (EC || static_cast<int64_t>(Size) > RSSMaxFeedSize) {
    FileUnit::DeleteFileUTF8(Temp, false);
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Feed too large or unreadable: " + URL, StructureUnit::ltDebug);
    return false;
  }
  const std::string Text = SystemUnit::LoadFileToString(Temp, true, false, true);
  TXMLObject Doc;
  Doc.ParseXML(Text);
  // The parse result is not looked at: a partly read document still serves if it has a root
  // element.
  const TXMLObject* Root = RootElement(Doc);
  if (!Root) return false;

  // A named subscriber is served first, with the known identifiers set aside so that the items all
  // count as new. With 10 items in the feed, 8 of them known, and a limit of at least 10, this
  // subscriber gets 10 messages and the second pass gives the others 2. ProcessFeed overwrites the
  // list, so the kept one must be restored between the passes.
  if (!Email.empty()) {
    const std::string Kept = GUID.Text();
    GUID.Items.clear();
    if (ProcessFeed(Doc, Path)) {
      ProcessUsers(Path, Email, false);
      FileUnit::DeleteDirRec(Path, "", true, false);
    }
    GUID.SetText(Kept);
  }
  if (ProcessFeed(Doc, Path)) {
    ProcessUsers(Path, Email, true);
    FileUnit::DeleteDirRec(Path, "", true, false);
    // Saving follows delivery, so a run that breaks off in between delivers the items again
    // instead of losing them. A run that makes no message leaves the feed file untouched.
    Save(false);
  }
  return true;
}

bool TRSSFeed::ProcessFeed(const TXMLObject& XML, std::string_view Path) {
  const TXMLObject* Root = RootElement(XML);
  if (!Root) return false;
  const bool Atom = Root->XMLTagName == "feed";
  const bool RDF = Root->XMLTagName == "rdf:RDF";
  const TXMLObject* Channel = Root;
  // Atom and RDF keep their items directly below the root; RSS keeps them in a channel element,
  // taken here as the root's first child element.
  if (!Atom && !RDF) {
    const TXMLObject* First = FirstElementChild(*Root);
    if (First) Channel = First;
  }
  std::string Title = RDF ? const_cast<TXMLObject*>(Root)->XPath("/channel/title") : ChildText(*Channel, "title");
  Title = HeaderSafe(Title);

  bool Result = false;
  // Collects the identifiers of this download, known or new, and replaces the stored list at the
  // end. The list therefore does not grow beyond what the feed currently shows, and an item that
  // vanishes and later returns counts as new.
  TRSSLines NewList;
  size_t Made = 0;
  for (const auto& C : Channel->Children) {
    if (!C || C->XMLTagName != (Atom ? "entry" : "item")) continue;
    const TXMLObject& Item = *C;
    std::string ITitle = ChildText(Item, "title");
    if (ITitle.empty()) continue;
    // The title also becomes the subject line, where markup would show as raw text.
    if (const_cast<TXMLObject&>(Item).XPath("/title@type") == "html") ITitle = MimeUnit::ConvertHTMLToText(ITitle, "utf-8");
    std::string ILink, IGuid, IDate, IDesc;
    if (Atom) {
      if (const TXMLObject* L = Item.Child("link")) ILink = L->Attribute("href");
      IGuid = ChildText(Item, "id");
      IDate = ChildText(Item, "updated");
      const TXMLObject* Content = Item.Child("content");
      if (Content) {
        IDesc = Content->Value();
        // Atom content may be inline markup instead of text; the first child element is then
        // written out as the description. The summary serves if that yields nothing.
        if (IDesc.empty())
          if (const TXMLObject* F = FirstElementChild(*Content)) IDesc = F->XML();
      }
      if (IDesc.empty()) IDesc = ChildText(Item, "summary");
    } else {
      ILink = ChildText(Item, "link");
      IGuid = ChildText(Item, "guid");
      IDate = ChildText(Item, "pubDate");
      IDesc = ChildText(Item, "content:encoded");
      if (IDesc.empty()) IDesc = ChildText(Item, "description");
    }
    ILink = std::string(rtl::Trim(ILink));
    // Control bytes of an identifier become blanks, as the feed file keeps
    // them, so that a stored identifier matches the next download.
    for (char& Ch : IGuid)
      if (static_cast<unsigned char>(Ch) < 32 || Ch == 127) Ch = ' ';
    IGuid = std::string(rtl::Trim(IGuid));
    // The identifier falls back to the link and then to a hash of the title, so it cannot stay
    // empty. In the last case an edited title makes the item look new.
    if (IGuid.empty()) IGuid = ILink;
    if (IGuid.empty()) IGuid = MD5Hex(ITitle);
    if (GUID.IndexOf(IGuid) < 0 && Made < RSSMaxItems) {
      if (!ConvertFeedToMail(Path, Title, IGuid, ILink, IDate, ITitle, IDesc, Atom).empty()) {
        Result = true;
        ++Made;
      }
    }
    NewList.Items.push_back(IGuid);
  }
  GUID = std::move(NewList);
  return Result;
}

std::string TRSSFeed::ConvertFeedToMail(std::string_view Path, std::string_view Title, std::string_view IGUID,
                                        std::string_view ILink, std::string_view IDate, std::string_view ITitle,
                                        std::string_view IDesc, bool Atom) {
  const std::string Dir = SystemUnit::FormatDirectory(Path);
  // Hashing gives a fixed-length name free of path characters, and the same item gets the same
  // file name on each run.
  const std::string FileName =
      IGUID.empty() ? CommandUnit::GetFileName(Dir, ".imap", true) : Dir + MD5Hex(IGUID) + ".imap";

  std::string DateText;
  const std::string Date = HeaderSafe(IDate);
  // RSS dates are already in mail form and are taken over as they stand. Atom dates, and RSS items
  // without a date, go through the conversion below, where a result of 0 is replaced by the
  // present time.
  if (!Atom && !Date.empty()) {
    DateText = Date;
  } else {
    double D = VersitTypes::VSetDate(Date, VersitTypes::vdtDateTime);
    if (D < 0) D = -D;  // a date without time of day
    if (D == 0) D = rtl::Now();
    DateText = MimeUnit::GetRFC822DateTime(D);
  }

  // Links that are not http or https leave the href empty, so the title stays readable but leads
  // nowhere.
  const std::string Link = IsWebLink(ILink) ? XMLUnit::EncodeXMLString(ILink, XMLUnit::xetXML, true) : std::string();
  std::string M;
  M += SMTPUnit::GetReceivedBy(nullptr, "", "", nullptr);
  // The next header must start on a line of its own, whether or not the text above brought its
  // line end.
  if (!M.empty() && M.back() != '\n') M += "\r\n";
  M += "Date: " + DateText + "\r\n";
  M += "From: " + (Title.empty() ? std::string() : DisplayName(Title) + " ") + "<noreply@" +
       HeaderSafe(CommandUnit::GetLocalServer()) + ">\r\n";
  M += "To: " + MimeUnit::EncodeRecipientHeader("", MimeUnit::meBase64, "utf-8") + "\r\n";
  M += "Subject: " + MimeUnit::EncodeHeader(HeaderSafe(ITitle), "utf-8", MimeUnit::meBase64) + "\r\n";
  M += "Message-Id: <" + MD5Hex(IGUID) + ">\r\n";
  M += "Content-Type: text/html; charset=\"utf-8\"\r\n";
  M += "Content-Transfer-Encoding: 8bit\r\n";
  M += "\r\n";
  // The placeholders are numbered, so the link (argument 1) can stand before the title (argument
  // 0). Title and link are escaped as text, while the description has to stay markup and is
  // filtered by CleanFeedHTML instead.
  M += StringUnit::SafeFormat(
      "<h1 style=\"font-size:14px\"><a style=\"color:#0088B5\" href=\"%1:s\">%0:s</a></h1>%2:s",
      {XMLUnit::EncodeXMLString(ITitle, XMLUnit::xetXML, true), Link, CleanFeedHTML(IDesc)});
  M += "\r\n";
  // The empty result tells ProcessFeed not to count the item as made.
  if (!SystemUnit::SaveStringToFile(M, FileName)) return {};
  // The file takes the date of the item, not that of the download.
  const int32_t FTime = MimeUnit::ParseRFC822DateToFileDate(DateText, true, true);
  if (FTime != 0) FileUnit::SetFileTime(FileName, FTime, false);
  return FileName;
}

bool TRSSFeed::ProcessUsers(std::string_view Path, std::string_view Email, bool Except_) {
  bool Result = true;
  // With Except_, or without an address, the whole list is visited and SyncUser passes over the
  // named subscriber. Otherwise one line is served: "address=folder" finds that very subscription,
  // a bare address the first one it has.
  if (Email.empty() || Except_) {
    for (size_t I = 0; I < User_Folder.Items.size(); ++I) SyncUser(I, Path, Email, Except_, Result);
    return Result;
  }
  const int I = Email.find('=') != std::string_view::npos ? User_Folder.IndexOf(Email) : User_Folder.IndexOfName(Email);
  if (I >= 0) SyncUser(static_cast<size_t>(I), Path, Email, Except_, Result);
  return Result;
}

void TRSSFeed::SyncUser(size_t I, std::string_view Path, std::string_view Email, bool Except_, bool& Result) {
  const std::string& Line = User_Folder.Items[I];
  const std::string Name = TRSSLines::NameOf(Line), Folder = TRSSLines::ValueOf(Line);
  // Leaves out the subscription that the first pass of Process has served. An "address=folder"
  // value excludes that line alone, so other folders of the same address still get their copies.
  if (Except_ && !Email.empty()) {
    if (Email.find('=') != std::string_view::npos ? Email == Line : Email == Name) return;
  }
  const std::string Target = SubscriptionTarget(Name, Folder);
  // The target is worked out again at each delivery, since the mailbox or folder may have gone
  // since the subscription was made. A missing folder is not created and does not count as a
  // failure.
  if (Target.empty() || !FileUnit::DirectoryExists(Target, false)) return;

  std::vector<std::string> Files;
  std::error_code EC;
  for (std::filesystem::directory_iterator It(std::string(Path), EC), End; !EC && It != End; It.increment(EC)) {
    std::error_code FE;
    if (!It->is_regular_file(FE)) continue;
    const std::string N = It->path().filename().string();
    // Names are gathered before copying and then sorted, because a directory listing has no
    // defined order. The length test leaves out a file named just ".imap".
    if (N.size() > 5 && N.compare(N.size() - 5, 5, ".imap") == 0) Files.push_back(N);
  }
  std::sort(Files.begin(), Files.end());
  for (const std::string& N : Files) {
    std::string Dest = Target + N;
    if (!CommandUnit::CopyFileWithUpdate(std::string(Path) + N, Dest, false, false, false, false)) {
      Result = false;
      continue;
    }
    if (!Result) continue;
    IMAPUnit::UpdateIMAPFile(Dest, false);
    const auto& EL = MailServer.Config.EventLog;
    if (EL.AutoArchive && EL.AutoArchiveRSS && EL.AutoArchiveMode != StructureUnit::ammDeleted)
      SMTPUnit::HandleAutoArchive(nullptr, Dest, SMTPUnit::aatInbox, nullptr, Name, 0);
  }
  // Sent once for the folder after the copying, not once for each file.
  if (MailServer.NotificationMessages) {
    std::string F = Folder;
    NotificationMessagesUnit::SendNotificationMessage(
        ServicesFuncUnit::stSMTP, Name, NotificationMessagesUnit::naAdd, NotificationMessagesUnit::ntItem,
        Target + ";" + IMAPShared::OutputMailboxParam(F, '/', false));
  }
}

// ---- All feeds -----------------------------------------------------------------------------

bool TRSSFeeds::Load() {
  List.clear();
  const std::string Dir = RSSPath();
  if (Dir.empty()) return true;
  std::vector<std::string> Names;
  std::error_code EC;
  for (std::filesystem::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string N = It->path().filename().string();
    std::error_code FE;
    // Subfolders are passed over because the work folders of the feeds lie in this same directory.
    if (N.empty() || N[0] == '.' || It->is_directory(FE)) continue;
    Names.push_back(N);
  }
  std::sort(Names.begin(), Names.end());
  for (const std::string& N : Names) {
    auto F = std::make_unique<TRSSFeed>();
    // A file that cannot be read as a feed is left out and does not stop the others.
    if (F->Load(Dir + N)) List.push_back(std::move(F));
  }
  return true;
}

bool TRSSFeeds::Process() {
  // The empty address means no one is singled out: a feed goes through the single pass that
  // delivers new items to its subscribers.
  for (const auto& F : List) F->Process("");
  return true;
}

// ---- Subscriptions -----------------------------------------------------------------------

bool TRSSManagement::Add(std::string_view URL, std::string_view Email, std::string_view Folder, bool NoSync) {
  // Subscriptions are stored one to a line, so a line break in the folder would come back from the
  // file as two entries.
  if (!IsWebLink(URL) || Email.empty() || Folder.find_first_of("\r\n") != std::string_view::npos) return false;
  // A relative folder must stay inside the mailbox; a full path must lie in
  // the subscriber's mailbox, so that subscriber must have one.
  if (SystemUnit::IsFullPath(Folder) ? SubscriptionTarget(Email, Folder).empty()
                                     : !IMAPUnit::IsSafeMailboxName(CommandUnit::FormatPlatformPath(Folder)))
    return false;
  TRSSFeed Feed;
  // The result is ignored on purpose of the next two lines: for a feed not yet on disk they supply
  // the file name and URL, and the identifier list starts empty.
  Feed.Load(RSSFile(URL));
  Feed.FFileName = RSSFile(URL);
  Feed.URL = std::string(URL);
  const std::string Line = Lower(Email) + "=" + std::string(Folder);
  const bool New = Feed.User_Folder.IndexOf(Line) < 0;
  if (New) Feed.Add(Email, Folder);
  // Written before the RSSSync command goes out, so that the new line is already on disk when the
  // command is handled. The subscription is named in the command only if it is new; for a repeated
  // one that value is empty.
  Feed.Save(false);
  if (!NoSync) {
    std::string Result;
    PipeUnit::PipeControlData(Result, "RSSSync", URL, New ? std::string(Email) + "=" + std::string(Folder) : std::string(),
                              {}, {}, {}, {}, {}, 5000);
  }
  return true;
}

bool TRSSManagement::Delete(std::string_view URL, std::string_view Email, std::string_view Folder, bool KeepGUID) {
  TRSSFeed Feed;
  if (!Feed.Load(RSSFile(URL))) return false;
  const bool Result = Feed.Delete(Email, Folder);
  if (Result) Feed.Save(KeepGUID);
  return Result;
}

bool TRSSManagement::Rename(std::string_view URL, std::string_view Email, std::string_view OldFolder,
                            std::string_view NewFolder) {
  // The order matters. KeepGUID lets the file outlive its last subscriber for a moment, so Add
  // carries on with the known identifiers; without it old items would be delivered as new. Add
  // runs even if the old subscription was not found, which the result reports.
  const bool Result = Delete(URL, Email, OldFolder, true);
  Add(URL, Email, NewFolder, true);
  return Result;
}

bool TRSSManagement::UserDomainAction(std::string_view ID1, std::string_view ID2, TRSSAction Action) {
  TRSSFeeds Feeds;
  Feeds.Load();
  for (const auto& F : Feeds.List) {
    F->UserDomainAction(ID1, ID2, Action);
    // Feeds are saved whether changed or not, and one that has just lost its last subscriber loses
    // its file here.
    F->Save(false);
  }
  return true;
}

bool UserDomainAction(std::string_view ID1, std::string_view ID2, TRSSAction Action) {
  return TRSSManagement().UserDomainAction(ID1, ID2, Action);
}

// ---- Safe links and descriptions ---------------------------------------------------------

bool IsWebLink(std::string_view Link) {
  // Blanks and control bytes are refused anywhere in the link, not just at its ends.
  for (const char C : Link)
    if (static_cast<unsigned char>(C) <= 32 || C == 127) return false;
  const std::string L = Lower(Link.substr(0, 8));
  // The length tests turn away a bare scheme with nothing after it; the eight characters cut out
  // above are just enough for the longer prefix.
  return (L.rfind("http://", 0) == 0 && Link.size() > 7) || (L.rfind("https://", 0) == 0 && Link.size() > 8);
}

namespace {

bool IsNameChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '_' ||
         C == ':' || C == '.';
}

/// The value of an attribute as a browser reads it: entities decoded,
/// blanks and control bytes dropped, lower case.
std::string Canonical(std::string_view V) {
  std::string S;
  const std::string D = XMLUnit::DecodeHTMLEntities(V);
  // A value written "Java Script:x" comes out as "javascript:x", so odd case or inner blanks do
  // not hide a scheme from the prefix tests. The result serves for testing and is not what gets
  // written.
  for (const char C : D)
    if (static_cast<unsigned char>(C) > 32) S += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

/// Whether an attribute value must not stay: a script address in any
/// attribute; in an address attribute also any scheme but http, https,
/// mailto and ftp, and character references left undecoded.
bool IsUnsafeValue(std::string_view AttrName, std::string_view V) {
  static const char* const URLAttrs[] = {"href", "src", "action", "background", "lowsrc", "poster", "cite",
                                         "data", "xlink:href", "codebase", "dynsrc", "usemap", "longdesc"};
  const std::string S = Canonical(V);
  if (S.rfind("javascript:", 0) == 0 || S.rfind("vbscript:", 0) == 0 || S.rfind("livescript:", 0) == 0 ||
      S.rfind("data:", 0) == 0)
    return true;
  if (std::find(std::begin(URLAttrs), std::end(URLAttrs), AttrName) == std::end(URLAttrs)) return false;
  if (S.find("&#") != std::string::npos) return true;
  const size_t Colon = S.find(':');
  // A colon after a slash belongs to a path: in "page/a:b" the slash is at 4 and the colon at 6,
  // so the value is relative. "tel:123" has no slash before its colon, and its scheme is then
  // refused as not listed.
  if (Colon == std::string::npos || S.find_first_of("/?#") < Colon) return false;  // relative
  const std::string Scheme = S.substr(0, Colon);
  return Scheme != "http" && Scheme != "https" && Scheme != "mailto" && Scheme != "ftp";
}

/// Position of Needle (lower case) in H from From on, ignoring ASCII case.
size_t FindNoCase(std::string_view H, std::string_view Needle, size_t From) {
  for (size_t P = From; P + Needle.size() <= H.size(); ++P) {
    size_t K = 0;
    while (K < Needle.size() && std::tolower(static_cast<unsigned char>(H[P + K])) == Needle[K]) ++K;
    if (K == Needle.size()) return P;
  }
  return std::string_view::npos;
}

}  // namespace

// Works through the text once from left to right and writes the tags anew instead of copying them,
// so that names and values pass the checks first. Elements in Dropped go together with their
// contents, while those in Removed lose just their tags: a form around "Hi" leaves "Hi".
std::string CleanFeedHTML(std::string_view H) {
  static const char* const Dropped[] = {"script", "style", "iframe", "object", "embed", "applet", "frameset",
                                        "noscript", "template"};
  static const char* const Removed[] = {"frame", "meta", "link", "base", "form", "input", "button", "textarea",
                                        "select", "svg", "math"};
  std::string Out;
  Out.reserve(H.size());
  size_t I = 0;
  while (I < H.size()) {
    const char C = H[I];
    if (C != '<') {
      Out += C;
      ++I;
      continue;
    }
    if (H.compare(I, 4, "<!--") == 0) {
      const size_t E = H.find("-->", I + 4);
      // A comment that is never closed takes the rest of the text with it.
      I = E == std::string_view::npos ? H.size() : E + 3;
      continue;
    }
    size_t J = I + 1;
    const bool Closing = J < H.size() && H[J] == '/';
    if (Closing) ++J;
    size_t NameStart = J;
    while (J < H.size() && IsNameChar(H[J])) ++J;
    if (J == NameStart) {  // "<" that starts no tag, "<!...>" or "<?...>"
      if (J < H.size() && (H[J] == '!' || H[J] == '?')) {
        const size_t E = H.find('>', J);
        I = E == std::string_view::npos ? H.size() : E + 1;
      } else {
        // Only the "<" itself is consumed, so "a < b" becomes "a &lt; b" and the text behind it is
        // read normally.
        Out += "&lt;";
        ++I;
      }
      continue;
    }
    const std::string Name = Lower(H.substr(NameStart, J - NameStart));
    // Attributes up to ">" (quotes respected).
    struct TAttr {
      std::string Name, Value;
      bool HasValue = false;
    };
    std::vector<TAttr> Attrs;
    bool SelfClose = false;
    bool Ended = false;
    while (J < H.size()) {
      while (J < H.size() && static_cast<unsigned char>(H[J]) <= 32) ++J;
      if (J >= H.size()) break;
      if (H[J] == '>') {
        Ended = true;
        ++J;
        break;
      }
      if (H[J] == '/') {
        SelfClose = true;
        ++J;
        continue;
      }
      // The name is empty when "=" comes first. The sign and its value are still consumed, so each
      // turn moves J forward and the loop ends; the nameless attribute is not kept.
      const size_t AS = J;
      while (J < H.size() && H[J] != '=' && H[J] != '>' && H[J] != '/' && static_cast<unsigned char>(H[J]) > 32) ++J;
      TAttr A;
      A.Name = Lower(H.substr(AS, J - AS));
      while (J < H.size() && static_cast<unsigned char>(H[J]) <= 32) ++J;
      if (J < H.size() && H[J] == '=') {
        ++J;
        while (J < H.size() && static_cast<unsigned char>(H[J]) <= 32) ++J;
        A.HasValue = true;
        if (J < H.size() && (H[J] == '"' || H[J] == '\'')) {
          const char Q = H[J++];
          const size_t E = H.find(Q, J);
          // Without a closing quote the value runs to the end of the text, so no ">" is met and
          // the whole tag is dropped below.
          const size_t Stop = E == std::string_view::npos ? H.size() : E;
          A.Value = std::string(H.substr(J, Stop - J));
          J = E == std::string_view::npos ? H.size() : E + 1;
        } else {
          const size_t VS = J;
          while (J < H.size() && H[J] != '>' && static_cast<unsigned char>(H[J]) > 32) ++J;
          A.Value = std::string(H.substr(VS, J - VS));
        }
      }
      if (!A.Name.empty()) Attrs.push_back(std::move(A));
    }
    I = J;
    if (!Ended) break;  // a tag cut off at the end: dropped
    if (std::find(std::begin(Dropped), std::end(Dropped), Name) != std::end(Dropped)) {
      if (!Closing && !SelfClose) {
        // skip to the matching end tag (or the end of the text)
        const size_t E = FindNoCase(H, "</" + Name, I);
        if (E == std::string_view::npos) {
          I = H.size();
        } else {
          const size_t G = H.find('>', E);
          I = G == std::string_view::npos ? H.size() : G + 1;
        }
      }
      continue;
    }
    if (std::find(std::begin(Removed), std::end(Removed), Name) != std::end(Removed)) continue;
    Out += Closing ? "</" : "<";
    Out += Name;
    if (!Closing) {
      for (const TAttr& A : Attrs) {
        // Names beginning with "on" are event handlers. Names with characters outside IsNameChar,
        // such as a quote, could upset the tag being rebuilt and are left out as well.
        if (A.Name.rfind("on", 0) == 0 || A.Name == "style" || A.Name == "formaction" || A.Name == "srcdoc" ||
            !std::all_of(A.Name.begin(), A.Name.end(), IsNameChar))
          continue;
        Out += " " + A.Name;
        if (A.HasValue) {
          // A refused value becomes "#", so the attribute stays but leads nowhere. Decoding before
          // encoding keeps an already escaped "&" from being escaped twice.
          const std::string V = IsUnsafeValue(A.Name, A.Value) ? std::string("#") : A.Value;
          Out += "=\"" + XMLUnit::EncodeXMLString(XMLUnit::DecodeHTMLEntities(V), XMLUnit::xetXML, true) + "\"";
        }
      }
      if (SelfClose) Out += " /";
    }
    Out += ">";
  }
  return Out;
}

}  // namespace RSSUnit
