/*
 * Decides whether a message is exempt from a check, by running a bypass file over the client
 * address, the sender and the recipients, and whether a sender may post to a list or group.
 * CheckBypassFile turns the sender and recipients into lower-case split addresses, then reads the
 * file from top to bottom and stops at the first line that matches. Its result is inverted: false
 * means the bypass applies, true means nothing matched. Included files call it again with a chain
 * of the names already open. CheckMembers is separate and returns true for permission;
 * CheckLDAPBypass wraps the file check for a single address.
 */
#include "smtp/SMTPUnitBypass.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/DNSUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/SPFSRSUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "platform/rtl/DateUtils.h"

namespace SMTPUnit {

namespace {

/// Longest address or domain kept in the recipient table.
constexpr std::size_t BypassAddressMax = 127;

// An address ready for matching. Address and Domain are cut to BypassAddressMax characters, Local
// is not. Without an "@" in the input Domain stays empty and Address ends in "@".
struct TBypassAddress {
  std::string Address;  ///< local part (without extension) "@" domain
  std::string Domain;
  std::string Local;
};

/// Address normalised without brackets, lower-cased and split; the local
/// part loses its extension when StripExtension.
TBypassAddress SplitAddress(std::string_view Raw, bool StripExtension) {
  TBypassAddress A;
  const std::string Addr = rtl::LowerCase(MimeUnit::ValidateEmail(Raw, true));
  // The last "@" is the separator, so an "@" inside a quoted local part stays in Local.
  const std::size_t At = Addr.rfind('@');
  A.Local = At == std::string::npos ? Addr : Addr.substr(0, At);
  A.Domain = At == std::string::npos ? std::string() : Addr.substr(At + 1);
  if (StripExtension) AccountUnit::GetAliasExtension(A.Local);
  // Built after the extension has been removed, so whole-address items compare with the bare
  // mailbox name.
  A.Address = (A.Local + "@" + A.Domain).substr(0, BypassAddressMax);
  A.Domain = A.Domain.substr(0, BypassAddressMax);
  return A;
}

std::string FullConfigName(std::string_view Name) { return CommandUnit::GetFilePath(rtl::Trim(Name)); }

/// The text of a bypass file, from the small-files cache when there is one.
bool ReadBypassText(const std::string& Name, std::string& Text) {
  Text.clear();
  // When the cache exists its answer is final and the disk is not tried. A missing file and an
  // empty one both give false.
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = DomainUnit::SmallFilesCache.load()) {
    if (!Cache->GetFile(Name, Text)) Text.clear();
  } else if (FileUnit::FileExistsUTF8(Name, true)) {
    Text = SystemUnit::LoadFileToString(Name, false, true);
  }
  return !Text.empty();
}

// Compares whole entries between semicolons: in the chain "a.dat;b.dat" the name "b.dat" is found,
// but "dat" is not.
bool InChain(std::string_view Chain, std::string_view Name) {
  for (std::size_t Start = 0; Start <= Chain.size();) {
    std::size_t End = Chain.find(';', Start);
    if (End == std::string_view::npos) End = Chain.size();
    if (End > Start && Chain.substr(Start, End - Start) == Name) return true;
    Start = End + 1;
  }
  return false;
}

// Counts the non-empty entries: "" gives 0, "a.dat;b.dat" gives 2. IncludedMatches uses it as the
// nesting depth.
std::size_t ChainLength(std::string_view Chain) {
  std::size_t N = 0;
  for (std::size_t Start = 0; Start <= Chain.size();) {
    std::size_t End = Chain.find(';', Start);
    if (End == std::string_view::npos) End = Chain.size();
    if (End > Start) ++N;
    Start = End + 1;
  }
  return N;
}

/// An address or domain item against an address: without a leading "@"
/// an item holding "@" is compared with the whole address, any other with
/// the domain; the members of a "[group]" item each decide so for
/// themselves.
bool MatchAddressItem(const TBypassAddress& A, std::string_view Entry) {
  auto One = [&](std::string_view Item) {
    if (Item.starts_with("@")) Item.remove_prefix(1);
    if (Item.empty()) return false;
    if (Item.find('@') != std::string_view::npos)
      return !A.Local.empty() && MatchStringsUsingPattern(A.Address, Item);
    return !A.Domain.empty() && MatchStringsUsingPattern(A.Domain, Item);
  };
  if (!PatternUnit::IsPattern(Entry)) return One(Entry);
  const std::string Members = PatternUnit::ExpandPattern(Entry, ';');
  for (std::size_t Start = 0; Start < Members.size();) {
    std::size_t End = Members.find(';', Start);
    if (End == std::string::npos) End = Members.size();
    const std::string Item = rtl::LowerCase(rtl::Trim(std::string_view(Members).substr(Start, End - Start)));
    // A group member that is itself a group is skipped, so groups are expanded one level only.
    if (!Item.empty() && !PatternUnit::IsPattern(Item) && One(Item)) return true;
    Start = End + 1;
  }
  return false;
}

}  // namespace

// True when Source matches Pattern or, for a group, at least one member. Only group members are
// lower-cased here; Source and a plain Pattern are used as given, and the callers here pass them
// in lower case.
bool MatchStringsUsingPattern(std::string_view Source, std::string_view Pattern) {
  if (!PatternUnit::IsPattern(Pattern)) return StringUnit::MatchStrings(Source, Pattern, true);
  const std::string Members = PatternUnit::ExpandPattern(Pattern, ';');
  std::size_t Start = 0;
  while (Start < Members.size()) {
    std::size_t End = Members.find(';', Start);
    if (End == std::string::npos) End = Members.size();
    const std::string Item = rtl::LowerCase(rtl::Trim(std::string_view(Members).substr(Start, End - Start)));
    if (!Item.empty() && StringUnit::MatchStrings(Source, Item, true)) return true;
    Start = End + 1;
  }
  return false;
}

// Returns false as soon as one line matches and true when none does. ProcessedFiles holds the
// semicolon-separated names of the files that led here, and is empty for the outermost call.
bool CheckBypassFile(TSMTPConnection& SMTPConnection, std::string_view FFile, std::string_view Recipient,
                     std::string_view ProcessedFiles) {
  const std::string FileName = FullConfigName(FFile);
  // No name, a missing file and an empty file all mean that no bypass applies.
  if (FileName.empty()) return true;
  std::string Text;
  if (!ReadBypassText(FileName, Text)) return true;

  // The recipients compared.
  std::vector<TBypassAddress> Recipients;
  auto AddRecipient = [&](std::string_view R) {
    if (!rtl::Trim(R).empty()) Recipients.push_back(SplitAddress(R, true));
  };
  // An explicit recipient is compared alone. Otherwise the whole recipient table is used, and
  // LastRecipient is added after it so that Recipients.back() is the latest one.
  if (!Recipient.empty()) {
    AddRecipient(Recipient);
  } else {
    for (int I = 0;; ++I) {
      const std::string R = GetRecipient(SMTPConnection.Recipient, I);
      if (R.empty()) break;
      AddRecipient(R);
    }
    AddRecipient(SMTPConnection.LastRecipient.View());
  }
  // The sender keeps its alias extension, unlike the recipients, so an item must match it with the
  // extension included.
  const TBypassAddress Sender = SplitAddress(SMTPConnection.From.View(), false);

  // Mail between two addresses of one local domain.
  if (FileUnit::FileExistsUTF8(FileName + ".local.dat", true) && !Recipients.empty()) {
    // The companion file only switches this test on by existing; its content is not read here.
    // Only the last recipient is compared with the sender.
    const TBypassAddress& Last = Recipients.back();
    if (!Sender.Local.empty() && !Last.Local.empty() && !Sender.Domain.empty() && Sender.Domain == Last.Domain &&
        DomainUnit::IsLocalDomain(Sender.Domain))
      return false;
  }

  // The current file joins the chain before its lines run, so a file included further down cannot
  // open it again and loop.
  const std::string Chain = std::string(ProcessedFiles) + (ProcessedFiles.empty() ? "" : ";") + FileName;
  const std::string RemoteIP = GetSMTPConnRemoteAddress(SMTPConnection);

  // Turns the inverted result of the nested call into "the included file matched". A repeated file
  // or one nested too deeply counts as no match, and reading goes on with the next line.
  auto IncludedMatches = [&](std::string_view Name) {
    const std::string Included = FullConfigName(Name);
    if (Included.empty() || Included == FileName || InChain(Chain, Included)) return false;
    if (ChainLength(Chain) >= BypassNestingMax) return false;
    // Without a cache the file must exist on disk. With one, the nested call finds out when it
    // reads the text.
    if (!FileUnit::FileExistsUTF8(Included, true) && !DomainUnit::SmallFilesCache.load()) return false;
    return !CheckBypassFile(SMTPConnection, Included, Recipient, Chain);
  };
  auto IPMatches = [&](std::string_view Item) {
    return !RemoteIP.empty() && !Item.empty() && CommandUnit::FindIP(RemoteIP, Item, false);
  };

  std::size_t Start = 0;
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string_view Raw = std::string_view(Text).substr(Start, End - Start);
    Start = End + 1;
    // File names keep their case (the file system tells it apart).
    std::string Original = rtl::Trim(StringUnit::CommentString(rtl::Trim(Raw), 0));
    if (Original.empty()) continue;
    char Prefix = 0;
    if (Original.size() >= 2 && Original[1] == ':' && std::isalpha(static_cast<unsigned char>(Original[0]))) {
      Prefix = static_cast<char>(std::tolower(static_cast<unsigned char>(Original[0])));
      Original = rtl::Trim(std::string_view(Original).substr(2));
    }
    const std::string Entry = rtl::LowerCase(Original);
    const bool Braced = Original.size() > 2 && Original.front() == '{' && Original.back() == '}';
    // A view into Original, so Original must not change after this point.
    const std::string_view BracedName = Braced ? std::string_view(Original).substr(1, Original.size() - 2) : "";
    bool ToSender = false, ToRecipients = false;
    switch (Prefix) {
      case 0:
        if (Braced) {
          if (IncludedMatches(BracedName)) return false;
          continue;
        }
        // Without a prefix, an IP address or a group is compared with the client address only. A
        // group of mail addresses therefore needs the prefix "s" or "r" to be tried against sender
        // or recipients.
        if (SocketsUnit::IsIP(Entry) || PatternUnit::IsPattern(Entry)) {
          if (IPMatches(Entry)) return false;
          continue;
        }
        ToSender = ToRecipients = true;
        break;
      case 's':
        ToSender = true;
        break;
      case 'r':
        ToRecipients = true;
        break;
      case 'p':
        // The port is compared as text, so the item must be written exactly as
        // GetSMTPConnLocalPort returns it.
        if (!Entry.empty() && GetSMTPConnLocalPort(SMTPConnection) == Entry) return false;
        continue;
      case 'a': {
        // The host name is resolved each time the line is reached, and the result is compared with
        // the client address.
        const std::string IP = DNSUnit::GetHostIP(Entry);
        if (!IP.empty() && IPMatches(IP)) return false;
        continue;
      }
      case 'f':
        // Passes Original, not the lower-cased Entry, to keep the case of the file name.
        if (IncludedMatches(Original)) return false;
        continue;
      case 'w': {
        std::string Server;
        // Here a false result from CheckDNSBL is the one that counts as a match; otherwise the
        // item is still tried as an IP address.
        if (!Entry.empty() && !RemoteIP.empty() && !DNSUnit::CheckDNSBL(RemoteIP, Server, Entry, "", ""))
          return false;
        if (IPMatches(Entry)) return false;
        continue;
      }
      case 'l':
        // The item text plays no part in this test, so "l:" alone is enough. A non-empty item is
        // also tried as an IP address.
        if (!Sender.Domain.empty() && DomainUnit::IsLocalDomain(Sender.Domain)) return false;
        if (IPMatches(Entry)) return false;
        continue;
      case 't':
        // Matches on the state of the connection whatever the item says, as with "l".
        if (SMTPConnection.IsLocalIP || SMTPConnection.Auth) return false;
        if (IPMatches(Entry)) return false;
        continue;
      default:
        // An unknown prefix letter is dropped and the rest is tried as an IP address.
        if (IPMatches(Entry)) return false;
        continue;
    }

    // Address and domain items.
    if (Braced) {
      // Reached with the prefix "s" or "r" only. The included file runs in full and is not limited
      // to the sender or the recipients.
      if (IncludedMatches(BracedName)) return false;
      continue;
    }
    // One matching recipient is enough to exempt the whole message, even when the others are not
    // listed.
    if (ToRecipients)
      for (const TBypassAddress& R : Recipients)
        if (MatchAddressItem(R, Entry)) return false;
    if (ToSender && MatchAddressItem(Sender, Entry)) return false;
  }
  return true;
}

namespace {

/// The address a return path stands for when it is an SRS or BATV path
/// that this server signed and that has not expired; empty otherwise.
std::string VerifiedReturnPathAddress(std::string_view Path) {
  // Tries SRS first and then BATV, both with the same server key.
  const std::string Key = StructureUnit::MailServer.SRSKey.Str();
  std::string Address;
  if (SPFSRSUnit::SRS_CheckedBounceReturnPath(Key, Path, true, rtl::Now(), Address)) return Address;
  if (SPFSRSUnit::BATV_VerifyReturnPath(Key, Path, rtl::Now(), Address)) return Address;
  return {};
}

// Looks at the shape of the path only and checks no signature; VerifiedReturnPathAddress does
// that.
bool IsReturnPathForm(std::string_view Path) {
  std::string Email;
  const std::string Low = rtl::LowerCase(MimeUnit::ValidateEmail(Path, true));
  return Low.starts_with("srs0") || Low.starts_with("srs1") || SPFSRSUnit::BATV_IsReturnPath(Path, Email);
}

/// Whether Sender (bare, lower case) is a member with the posting right in
/// the member file FFile of the list User.
bool MemberOfFile(const std::string& FFile, const std::string& Sender, StructureUnit::TUserSetting& User) {
  if (FFile.empty() || Sender.empty()) return false;
  bool Error = false;
  const std::string Text = SystemUnit::LoadFileToString(FFile, false, true, true, &Error);
  if (Error) return false;
  for (std::size_t Start = 0; Start < Text.size();) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    // Only the first 255 characters of a line are considered.
    std::string Line = rtl::Trim(std::string_view(Text).substr(Start, std::min<std::size_t>(End - Start, 255)));
    Start = End + 1;
    if (Line.empty()) continue;
    std::string Item = Line, Rights;
    MailingListUnit::GetListItem(Item, Rights, false);
    if (Item.empty()) continue;
    // An item is a group name, a wildcard text or a plain address, tested in that order. Only the
    // plain address is normalised before the comparison.
    bool Match;
    if (UserGroupsUnit::IsGroupName(Item))
      Match = UserGroupsUnit::IsGroupMember(Sender, Item, true, nullptr);
    else if (Item.find('*') != std::string::npos)
      Match = StringUnit::MatchStrings(Sender, rtl::LowerCase(Item), true);
    else
      Match = rtl::LowerCase(MimeUnit::ValidateEmail(Item, true)) == Sender;
    if (!Match) continue;
    // The first matching line decides: for a group membership is enough, for a list the rights of
    // that line count. A later line for the same address is never consulted.
    if (User.Attribute == StructureUnit::aaGroup) return true;
    return MailingListUnit::ListRights(Rights, 2, User.DefaultRights);
  }
  return false;
}

}  // namespace

// True when the sender of the message may post to User. SendAllLists chooses between the member
// file and a test on the sender's local account.
bool CheckMembers(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User, std::string_view Recipient) {
  try {
    const std::string From = SMTPConnection.From.Str();
    const StructureUnit::TAllList Mode = User.SendAllLists;
    if (Mode == StructureUnit::alListFile) {
      std::string Sender;
      // For a local user the name comes from the account and only the domain from the sender
      // address, so another local part in From does not change who is looked up.
      if (SMTPConnection.IsLocalUser) {
        Sender = StructureUnit::GetMainAlias(SMTPConnection.LocalUser.Alias.View()) + "@" +
                 MimeUnit::ExtractDomain(From);
      } else if (IsReturnPathForm(From)) {
        Sender = VerifiedReturnPathAddress(From);  // a forged path stands for nobody
      } else {
        Sender = From;
      }
      Sender = rtl::LowerCase(MimeUnit::ValidateEmail(Sender, true));
      if (Sender.empty() || Sender.find('@') == std::string::npos) return false;
      // Keeps the text before the first semicolon: "a.txt;b.txt" gives "a.txt". Without a
      // semicolon the whole value is used.
      const std::string ListFile = std::string(User.MailingListFile.View().substr(0, User.MailingListFile.View().find(';')));
      return MemberOfFile(CommandUnit::GetContainedFilePath(rtl::Trim(ListFile)), Sender, User);
    }
    if (Mode == StructureUnit::alODBC) return false;  // no database member lists in this build
    StructureUnit::TUserSetting Account;
    std::memset(static_cast<void*>(&Account), 0, sizeof Account);
    std::string Address = MimeUnit::ValidateEmail(From, true);
    // The address is looked up as it stands first, and decoded as a return path only when no
    // account has it. Address then holds the decoded form, which the domain comparison below
    // relies on.
    bool Found = !Address.empty() && AccountUnit::GetLocalAccount(Address, Account, true);
    if (!Found && IsReturnPathForm(From)) {
      Address = MimeUnit::ValidateEmail(VerifiedReturnPathAddress(From), true);
      Found = !Address.empty() && AccountUnit::GetLocalAccount(Address, Account, true);
    }
    if (!Found) return false;
    switch (Mode) {
      case StructureUnit::alDomain:
        return rtl::LowerCase(MimeUnit::ExtractDomain(Address)) == rtl::LowerCase(MimeUnit::ExtractDomain(Recipient));
      case StructureUnit::alAll: return true;
      case StructureUnit::alDomainAdmins: return Account.DomainAdminType == 1;
      case StructureUnit::alAdmins: return Account.Properties.Admin;
      default: return false;
    }
  } catch (...) {
    // A failure refuses the sender, so an error never grants the right to post.
    return false;
  }
}

// Runs the bypass file on a temporary connection where FEmail is both sender and recipient. The
// result has the sense of CheckBypassFile, and an exception counts as no bypass.
bool CheckLDAPBypass(std::string_view FEmail, std::string_view FFile) {
  auto C = NewSMTPConnection();
  bool Result = true;
  try {
    C->From.Assign(FEmail);
    C->Recipient = std::string(FEmail);
    C->Recipients = 1;
    Result = CheckBypassFile(*C, FFile, FEmail, "");
  } catch (...) {
    Result = true;
  }
  // Reached after an exception too, because the handler above swallows it, so the temporary
  // connection is reset on both paths.
  ResetData(*C, true, true);
  return Result;
}

}  // namespace SMTPUnit
