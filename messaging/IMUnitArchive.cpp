// The IM message archive and the messages the server sends.
#include "messaging/IMUnitArchive.h"

#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnitState.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

using StructureUnit::MailServer;

namespace IMUnit {

namespace {

/// Appends Text to FName, one append of the process at a time.
bool AppendFile(std::string_view FArchive, std::string_view FName) {
  // Any failure, including one while taking the lock, ends as false, so archiving does not throw
  // into message delivery.
  try {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "IMUnit_2721");
    return CommandUnit::SaveStringToFileWithUpdate(FArchive, FName, false, true, false, false);
  } catch (...) {
    return false;
  }
}

std::string LogFolder() {
  // An empty log path falls back to the installation folder. The closing "/" matters because
  // callers append "im/" directly.
  std::string Folder = CommandUnit::GetServerRootPath(MailServer.LogPath.Str());
  if (Folder.empty()) Folder = CommandUnit::InstallPath;
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder;
}

/// The history line of FFrom's account about FTo (when FFrom is local).
bool ProcessUserHistory(std::string_view FFrom, std::string_view FTo, std::string_view Line, double Time,
                        std::unique_ptr<StructureUnit::TUserSetting>& User) {
  const std::string Bare = XMPPConstUnit::GetJIDString(FFrom);
  const std::size_t At = Bare.find('@');
  // A JID without "@", such as that of a server, and a party of a foreign domain have no history
  // here. This is tested before the account record is allocated or looked up.
  if (At == std::string::npos || !DomainUnit::IsLocalDomain(Bare.substr(At + 1))) return false;
  // Allocated at the first local party and used again for the second, whose lookup overwrites it.
  // The mailbox path must therefore be used within this call.
  if (!User) User = std::make_unique<StructureUnit::TUserSetting>();
  if (!AccountUnit::GetLocalAccountType(Bare, *User, StructureUnit::aaUser)) return false;
  const std::string File =
      GetMessageArchivePath(User->MailBoxPath.Str(), FTo) + rtl::FormatDateTime("yyyymm", Time) + ".log";
  if (AppendFile(Line, File)) return true;
  CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "im.exe: error writing IM history to " + File,
                     StructureUnit::ltDebug);
  return false;
}

/// Text for a stanza: UTF-8 as it stands (the two code points XML cannot
/// carry, U+FFFE and U+FFFF, as U+FFFD), other text read in the system code
/// page. A UTF-8 text holding one of those two is not read as code page
/// text, which would garble every other character of it.
std::string AsUTF8(std::string_view S) { return XMLSafeText(S); }

}  // namespace

std::string ArchiveFolderName(std::string_view JID) {
  std::string Name = CommandUnit::FilterSystemPath(XMPPConstUnit::GetJIDString(JID), '_', "/\\:");
  // The cast matters: where `char` is signed, the bytes of non-ASCII UTF-8 letters are negative
  // and would all count as control characters.
  for (char& C : Name)
    if (static_cast<unsigned char>(C) < 32) C = '_';
  // An empty name would make the path point at the history folder itself instead of a party's
  // folder. The mapping is not reversible: ".a" and "_a" both give "_a".
  if (Name.empty()) return "_";
  if (Name[0] == '.') Name[0] = '_';  // no ".", "..", nor a hidden folder
  return Name;
}

std::string GetMessageArchivePath(std::string_view MailboxPath, std::string_view JID) {
  // No separator is added here, so the mailbox path has to end with one already.
  std::string Path = AccountUnit::GetUserMailboxPath(MailboxPath) + "~im/history/";
  if (!JID.empty()) Path += ArchiveFolderName(JID) + "/";
  return Path;
}

std::string ArchiveLine(double Time, std::string_view From, std::string_view To_, std::string_view Body,
                        std::string_view Subject) {
  // The quoted colons are written literally, not as the locale's time separator, and "nn" stands
  // for minutes because "mm" is the month. The line therefore has the same form on every system.
  std::string Line = "[" + rtl::FormatDateTime("yyyy-mm-dd hh':'nn':'ss", Time) + "] <" + std::string(From) +
                     "> <" + std::string(To_) + "> ";
  if (!Subject.empty()) Line += "[" + std::string(Subject) + "] ";
  // The body is added unchanged. Line feeds in it are marked only if the caller ran it through
  // `IMMessageToLogString`, as the connection overload of `DoMessageArchive` does.
  Line += Body;
  Line += "\r\n";
  return Line;
}

bool DoMessageArchive(std::string_view From, std::string_view To_, std::string_view Body, std::string_view Subject) {
  if (Body.empty() && Subject.empty()) return false;
  // Read once, so the server log and both histories carry the same time, and a message at midnight
  // cannot get a file name that disagrees with its line.
  const double Time = rtl::Now();
  const std::string Line = ArchiveLine(Time, From, To_, Body, Subject);
  bool Result = false;
  if (MailServer.IMArchive)
    Result = AppendFile(Line, LogFolder() + "im/" + rtl::FormatDateTime("yyyymmdd", Time) + ".log") || Result;
  if (MailServer.IMUserHistory) {
    std::unique_ptr<StructureUnit::TUserSetting> User;  // one record for both parties
    // The call stands left of `||` on purpose: with `Result` first, a successful earlier write
    // would skip this one. Sender and recipient each get the line in their own history, filed
    // under the other party.
    Result = ProcessUserHistory(From, To_, Line, Time, User) || Result;
    Result = ProcessUserHistory(To_, From, Line, Time, User) || Result;
  }
  return Result;
}

bool DoMessageArchive(const TIMConnection& Connection) {
  const std::string From = XMPPConstUnit::GetJIDString(GetFromJID(Connection));
  const std::string To = XMPPConstUnit::GetJIDString(Connection.FTo);
  XMLUnit::TXMLObject Root;
  if (!ParseXMLText(Connection.Tag, Root) || Root.Children.empty()) return false;
  // `ParseXMLText` puts the parsed elements below `Root`, so the stanza is its last child and not
  // `Root` itself. A stanza with neither body nor subject ends as false in the other overload.
  const XMLUnit::TXMLObject* Stanza = Root.Children.back().get();
  std::string Body, Subject;
  if (const XMLUnit::TXMLObject* B = Stanza->Child("body")) Body = IMRoomUnit::IMMessageToLogString(B->Value(XMLUnit::xetNone));
  if (const XMLUnit::TXMLObject* S = Stanza->Child("subject")) Subject = S->Value();
  return DoMessageArchive(From, To, Body, Subject);
}

bool GetIMServerUserHandle(std::string_view User, StructureUnit::TUserSetting& FUser, int64_t& FHandle,
                           std::string* pData) {
  FHandle = 0;
  bool Result = false;
  try {
    if (!AccountUnit::GetLocalAccountType(User, FUser, StructureUnit::aaUser)) return false;
    // Set before the file is read: the result tells whether the account exists, not whether it is
    // online. A missing or unreadable file still gives true with handle 0.
    Result = true;
    const std::string Text = SystemUnit::LoadFileToString(GetJIDPath(FUser.MailBoxPath.Str()) +
                                                          std::string(LastHandleFileName));
    if (!Text.empty()) {
      XMLUnit::TXMLObject Root;
      std::string Handle;
      if (Text.find('<') != std::string::npos && ParseXMLText(Text, Root) && !Root.Children.empty()) {
        XMLUnit::TXMLObject Doc;  // "data/handle" from above the root element
        Doc.Children.push_back(std::move(Root.Children.back()));
        Handle = rtl::Trim(Doc.XPath("data/handle"));
      }
      // A file without "data/handle" is tried as a bare number. XML text that ends up here fails
      // the number check below and counts as offline.
      if (Handle.empty()) Handle = rtl::Trim(Text);
      char* End = nullptr;
      const long long N = std::strtoll(Handle.c_str(), &End, 10);
      // The whole text must be a positive number: "42" gives 42, while "42x", "-5" and an empty
      // text give 0.
      FHandle = (End && *End == 0 && !Handle.empty() && N > 0) ? N : 0;
    }
    if (pData) *pData = Text;
  } catch (...) {
  }
  return Result;
}

std::string BuildIMServerMessage(std::string_view FMessageFrom, std::string_view To, std::string_view FMessageSubject,
                                 std::string_view FMessageBody, std::string_view FMessageType, std::string_view FTags,
                                 std::string_view FTag, const TIMAttributes& FAttrs, bool Online) {
  const std::string FromAddr = MimeUnit::ValidateEmail(FMessageFrom, true);
  XMLUnit::TXMLObject M;
  M.XMLTagName = FTag.empty() ? std::string("message") : std::string(FTag);
  M.AddAttribute("from", FromAddr);
  M.AddAttribute("to", To);
  M.AddAttribute("type", FMessageType);
  // Attributes whose name is empty or not valid in XML are left out, since one bad name would make
  // the whole stanza unreadable.
  for (const auto& [A, V] : FAttrs)
    if (!A.empty() && XMLUnit::IsXMLValid(A)) M.AddAttribute(A, V);
  // Only text before "<" is a display name; an address starting with "<" has none. The second trim
  // is for spaces inside the quotes: `" Ann "` loses its quotes, then its spaces, and gives "Ann".
  if (const std::size_t Lt = FMessageFrom.find('<'); Lt != std::string_view::npos && Lt > 0) {
    std::string Nick = rtl::Trim(AsUTF8(FMessageFrom.substr(0, Lt)));
    std::erase(Nick, '"');
    Nick = rtl::Trim(Nick);
    if (!Nick.empty()) M.AddChild("nick", Nick)->AddAttribute("xmlns", "http://jabber.org/protocol/nick");
  }
  if (!FMessageSubject.empty()) M.AddChild("subject", AsUTF8(FMessageSubject));
  // Added even for an empty text. With this child the element is written with an end tag, which
  // the insertion of `FTags` below looks for.
  XMLUnit::TXMLObject* Body = M.AddChild("body");
  Body->SetValue(AsUTF8(FMessageBody));
  // A message for an offline user is read later, so it carries its sending time. This older delay
  // format is in UTC and has no zone mark, hence `NowUTC`.
  if (!FMessageBody.empty() && !Online) {
    XMLUnit::TXMLObject* X = M.AddChild("x");
    X->AddAttribute("from", FromAddr);
    X->AddAttribute("stamp", rtl::FormatDateTime("yyyymmdd'T'hh':'nn':'ss", rtl::NowUTC()));
    X->AddAttribute("xmlns", "jabber:x:delay");
  }
  std::string Text = M.XML();
  if (!FTags.empty()) {
    // Raw child XML goes before the end tag.
    const std::string End = "</" + M.XMLTagName + ">";
    // `FTags` goes in unescaped, so the caller must pass well-formed XML. If the text does not end
    // with the expected tag, it is left out.
    if (Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0)
      Text.insert(Text.size() - End.size(), FTags);
  }
  return Text;
}

bool SendIMServerMessage(std::string_view FMessageFrom, std::string_view FMessageTo, std::string_view FMessageSubject,
                         std::string_view FMessageBody, std::string_view FMessageType, std::string_view FTags,
                         std::string_view FTag, const TIMAttributes& FAttrs) {
  try {
    std::string To = rtl::Trim(std::string(FMessageTo));
    // Takes the address out of a form with a display name, "Ann <ann@chat>" giving "ann@chat";
    // without ">" everything after "<" is used.
    if (const std::size_t Lt = To.find('<'); Lt != std::string::npos) {
      const std::size_t Gt = To.find('>', Lt);
      To = To.substr(Lt + 1, Gt == std::string::npos ? std::string::npos : Gt - Lt - 1);
    }
    bool OnlineOnly = false;
    // "xmpp:ann@chat?online" gives "ann@chat" with `OnlineOnly` set. The word is searched for from
    // the "?" on, so an account named "online" does not set it. The query must be cut off before
    // the address is validated below.
    if (const std::size_t X = To.find("xmpp:"); X != std::string::npos) {
      To = To.substr(X + 5);
      if (const std::size_t Q = To.find('?'); Q != std::string::npos) {
        OnlineOnly = To.find("online", Q) != std::string::npos;
        To.erase(Q);
      }
    }
    To = MimeUnit::ValidateEmail(To, true);
    StructureUnit::TUserSetting User{};
    int64_t Handle = 0;
    if (To.empty() || !GetIMServerUserHandle(To, User, Handle)) return false;
    if (OnlineOnly && Handle == 0) return false;
    // The handle decides the stanza's form: 0 means offline and adds the delay stamp to a message
    // with a body.
    const std::string Stanza = BuildIMServerMessage(FMessageFrom, To, FMessageSubject, FMessageBody, FMessageType,
                                                    FTags, FTag, FAttrs, Handle != 0);
    std::string Result;
    // The reply text in `Result` is dropped; the caller learns only whether the pipe call
    // succeeded.
    return PipeUnit::PipeSIPData(Result, "IMSendMessage", To, MimeUnit::ValidateEmail(FMessageFrom, true), Stanza, {},
                                 30000);
  } catch (...) {
    return false;
  }
}

}  // namespace IMUnit
