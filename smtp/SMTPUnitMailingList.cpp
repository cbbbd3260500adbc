/*
 * Handles a post to a mailing list account: it checks size and membership, applies moderation,
 * starts the distribution and sends a copy to the owner or the sender where one is due.
 * HandleMailingList points C.FileName at a private copy, lets the header edits act on it and sets
 * the spooled name back at the end. With server moderation a post waits in the list's hold folder,
 * and its file name travels to the owner inside the subject. The owner's reply comes back through
 * the same method, which reads that name and releases or deletes the held file.
 * GetMailingListMembers separately collects a list's addresses from a file, a database or the
 * accounts.
 */
#include "smtp/SMTPUnitMailingList.h"

#include <sys/random.h>

#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "db/DBUnit.h"
#include "filters/ContentFilterUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

namespace {

// The size reply of the responder (the first reply type).
constexpr TReplyType kSizeReply = rtMaxSize;

/// "_" + 16 hexadecimal digits of the system's random generator.
std::string RandomPart() {
  // Loops because getrandom may return fewer bytes than asked. A failure throws, so no name is
  // built from bytes that were not filled. Each byte gives two digits, high half first: 10 becomes
  // "0a".
  unsigned char Raw[8] = {};
  std::size_t Got = 0;
  while (Got < sizeof Raw) {
    const ssize_t N = ::getrandom(Raw + Got, sizeof Raw - Got, 0);
    if (N <= 0) throw rtl::Exception("the system's random generator failed");
    Got += static_cast<std::size_t>(N);
  }
  static const char Digits[] = "0123456789abcdef";
  std::string R = "_";
  for (unsigned char B : Raw) {
    R += Digits[B >> 4];
    R += Digits[B & 15];
  }
  return R;
}

// Reads the file that C.FileName names at the moment of the call, so the result follows earlier
// header changes and file swaps.
std::string DecodedSubject(TSMTPConnection& C) {
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Subject: "));
}

std::string TrimSubject(std::string_view S) {
  std::size_t B = 0, E = S.size();
  auto Blank = [](char Ch) { return Ch == ' ' || Ch == '\t' || Ch == '\r' || Ch == '\n'; };
  while (B < E && Blank(S[B])) ++B;
  while (E > B && Blank(S[E - 1])) --E;
  return std::string(S.substr(B, E - B));
}

// Takes decoded text, as DecodedSubject returns it, and encodes it for the header.
void SetSubject(TSMTPConnection& C, std::string_view Subject) {
  ChangeHeader(C, "Subject: ", MimeUnit::EncodeHeader(Subject), true, true);
}

bool EndsWith(std::string_view S, std::string_view Tail) {
  return S.size() >= Tail.size() && S.substr(S.size() - Tail.size()) == Tail;
}

}  // namespace

// The name comes from a mail subject and is appended to the hold folder's path, so it must be a
// bare file name. Slashes fail the character test, and a leading dot or ".." is refused:
// "a_1f.tmp" passes, "../a.tmp" and "a/b.tmp" do not. ".tmp" alone is too short.
bool IsHeldMessageId(std::string_view Id) {
  if (Id.size() <= 4 || Id.size() > 200 || Id[0] == '.' || !EndsWith(Id, ".tmp")) return false;
  for (char Ch : Id) {
    const bool Ok = (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9') || Ch == '_' ||
                    Ch == '-' || Ch == '.';
    if (!Ok) return false;
  }
  return Id.find("..") == std::string_view::npos;
}

std::string GetHeldMessageId(std::string_view Subject) {
  // The lower-case copy serves only to find the marker. The name is cut from Subject itself, since
  // file names can be case-sensitive.
  const std::string Lower = rtl::LowerCase(Subject);
  const std::size_t P = Lower.find("$$msg-id:");
  if (P == std::string::npos) return {};
  // The marker is 9 characters long. In "Re: $$msg-id:abc.tmp$$ Hello" it starts at 4, so the name
  // runs from 13 up to the "$$" at 20. Without a closing "$$" the rest of the subject is taken.
  const std::size_t B = P + 9;
  const std::size_t E = Subject.find("$$", B);
  return rtl::Trim(Subject.substr(B, E == std::string_view::npos ? std::string_view::npos : E - B));
}

void SetPriority(TSMTPConnection& C, int Priority) { ChangeHeader(C, "X-Priority: ", std::to_string(Priority), true, true); }

// Exports the addresses the query yields to a temporary file and returns its name, which the
// caller must delete. The name is returned even when the database is unavailable or the export
// throws.
std::string GetODBCListMembers(TUserSetting& User) {
  const std::string File = CommandUnit::GetMailserverTempFileName(".tmp", false);
  const std::string ListFile(User.MailingListFile.View());
  std::string Source = GetRecipient(ListFile, 0) + ";" + GetRecipient(ListFile, 2), Connection, Query;
  MailingListUnit::GetListFileDB(Source, Connection, Query);
  // The order matters: the DBEmailFile pointer is tested only after both initialisations have
  // succeeded.
  if (DBUnit::InitDBUnit() && CommandUnit::DBInit(false) && DBUnit::DBEmailFile) {
    CommandUnit::TDBLockGuard Lock;
    try {
      DBUnit::DBEmailFile(Connection, Query, File, nullptr);
    } catch (...) {
      // no export: an empty member list
    }
  }
  return File;
}

// Appends the list's addresses to Members. File and database lists are read by GetGroupMembers and
// return from their cases; the account kinds only choose Kind and share the call at the end.
// DomainStr matters to those alone, and an unknown kind adds nothing.
void GetMailingListMembers(TUserSetting& User, std::string_view DomainStr, AnsiStringsUnit::TAnsiStringList* Members) {
  if (!Members) return;
  const uint32_t Flags = 1u | (User.Attribute == StructureUnit::aaGroup ? 2u : 0u);
  UserGroupsUnit::TDomainListUsers Kind = UserGroupsUnit::dlDomain;
  switch (User.SendAllLists) {
    case StructureUnit::alListFile: {
      const std::string File = CommandUnit::GetFilePath(StructureUnit::GetMainAlias(User.MailingListFile.View()));
      if (!File.empty())
        UserGroupsUnit::GetGroupMembers(File, Members, "", true, true, nullptr, Flags, "", true, nullptr, false, "", 0,
                                        true);
      return;
    }
    case StructureUnit::alODBC: {
      const std::string File = GetODBCListMembers(User);
      UserGroupsUnit::GetGroupMembers(File, Members, "", true, true, nullptr, Flags, "", true, nullptr, false, "", 0,
                                      true);
      // Removes the export made by GetODBCListMembers once its addresses are in Members.
      FileUnit::DeleteFileUTF8(File, false);
      return;
    }
    case StructureUnit::alDomain: Kind = UserGroupsUnit::dlDomain; break;
    case StructureUnit::alAll: Kind = UserGroupsUnit::dlAll; break;
    case StructureUnit::alDomainAdmins: Kind = UserGroupsUnit::dlDomainAdmins; break;
    case StructureUnit::alAdmins: Kind = UserGroupsUnit::dlAdmins; break;
    default: return;
  }
  UserGroupsUnit::GetDomainMembers(DomainStr, Members, Kind, "", true, 0, 0, true);
}

// True means the post is dealt with, which includes a refusal or a hold; false leaves it in the
// queue for another try.
bool HandleMailingList(TSMTPConnection& C, TUserSetting& FUser, std::string_view Recipient) {
  // 1. Size limit.
  if (FUser.MaxList && C.Size / 1024 > FUser.MaxListSize) {
    // The division drops the remainder, so with a limit of 100 a post of 103,423 bytes still
    // passes and one of 103,424 is refused.
    ProcessMailResponse(C, FUser, kSizeReply, Recipient);
    return true;
  }
  // 2. Members only.
  if (FUser.MembersOnly && C.RemoteAccount && !CheckMembers(C, FUser, Recipient)) return true;
  // 3.
  std::string Domain = MimeUnit::ExtractDomain(Recipient);
  if (Domain.empty()) Domain = DomainUnit::MailServerDomain(0);
  // Uses the main alias, so replies and log lines name the list the same way whichever alias the
  // post was sent to.
  const std::string ListAddr = rtl::Trim(StructureUnit::GetMainAlias(FUser.Alias.View())) + "@" + Domain;
  const std::string Sender = MimeUnit::ValidateEmail(C.From.View(), true);
  // 4. The private working copy.
  const std::string Original(C.FileName.View());
  bool Result = true, Distributed = false;
  try {
    std::string Header;
    if (GetSMTPAttribute(C, C.CurrentRecipient, saHeader, Header) && !Header.empty())
      ContentFilterUnit::ProcessMessageHeaderActions(C, Header, false);
    // The header actions may already have put a working copy in FileName; a new one is needed only
    // while it still names the spooled file. If this copy fails, FileName is unchanged and
    // returning at once needs no restoring.
    if (C.FileName.View() == Original) {
      const std::string Copy = CommandUnit::GetMailserverTempFileName(".tmp", false);
      if (!FileUnit::CopyFile(Original, Copy, false, false)) {
        FileUnit::DeleteFileUTF8(Copy, false);
        return false;  // nothing done; the message stays
      }
      C.FileName.Assign(Copy);
    }

    // Rejected marks a delete request, after which no copy goes back to anyone. Reply says that
    // the subject carries a held message's marker.
    bool Distribute = true, Rejected = false, Reply = false;
    // 5. Moderation.
    if (FUser.Moderated) {
      const std::string Password(FUser.ModeratedPassword.View());
      const std::string Approved = rtl::Trim(MimeUnit::GetFileHeaderExtString(C.FileName.View(), "X-Approved: "));
      std::string Subject = DecodedSubject(C);
      Reply = rtl::LowerCase(Subject).find("$$msg-id:") != std::string::npos;
      bool Ok = false;
      if (!Approved.empty() && Approved == Password) {
        Ok = true;
        // Taken out before distribution, or every member would receive the list's password.
        RemoveHeader(C, "X-Approved: ", true, false);
      } else if (!Password.empty() && Subject.find(Password) != std::string::npos) {
        Ok = true;
        // Removes the password from the subject for the same reason; "pw1 Hello" leaves " Hello",
        // which is trimmed below.
        Subject.erase(Subject.find(Password), Password.size());
      } else if (Password.empty() && !(FUser.ServerModerated && Reply)) {
        // Without a password there is nothing to check here, except for a reply about a held
        // message, which has to come from the owner.
        Ok = true;
      } else if (FUser.ServerModerated && Reply) {
        // For a local user the account's own primary address is compared, not the From address. A
        // list without an owner cannot approve a reply this way.
        const std::string From = C.IsLocalUser ? AccountUnit::GetPrimaryEmail(C.LocalUser)
                                               : AccountUnit::GetPrimaryEmail(Sender);
        const std::string Owner = AccountUnit::GetPrimaryEmail(
            MimeUnit::ValidateEmail(StructureUnit::GetMainAlias(FUser.OwnerAddress.View()), true));
        Ok = !Owner.empty() && rtl::LowerCase(From) == rtl::LowerCase(Owner);
      }
      // Used by plain concatenation and by cutting off its length, so the path must end in a
      // separator.
      const std::string HoldFolder = MailingListUnit::GetListMailboxPath(Domain, FUser.Alias.View());
      // 6. Approved.
      if (Ok) {
        Subject = TrimSubject(Subject);
        if (!FUser.ServerModerated || !Reply) {
          // Mail programs often repeat the subject in Thread-Topic, which would still show a
          // password removed from the subject.
          RemoveHeader(C, "Thread-Topic: ", true, false);
          SetSubject(C, Subject);
          // Sends the post into the refusal branch below, which puts it on hold.
          if (FUser.ServerModerated && Password.empty()) Ok = false;  // every post waits for the owner
        } else {
          // Tests the start of the subject only, in any letter case: "-delete $$msg-id:a.tmp$$"
          // deletes, while "Re: -DELETE" does not.
          const bool Delete = rtl::UpperCase(Subject).rfind("-DELETE", 0) == 0;
          const std::string Id = GetHeldMessageId(Subject);
          // What arrived is the owner's reply, which must not go to the members. Distribute turns
          // true again only once the held message has taken its place.
          Distribute = false;
          if (!IsHeldMessageId(Id)) {
            CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                               "Mailing list " + ListAddr + ": no held message of that name: " + Id.substr(0, 255),
                               StructureUnit::ltDebug);
            Rejected = Delete;
          } else {
            // The same lock guards putting messages on hold. Checking and moving under it means
            // that of two approvals only one finds the file, so the post is not sent out twice.
            CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "MailingListUnit_Hold");
            const std::string Held = HoldFolder + Id;
            if (!FileUnit::FileExistsUTF8(Held, false)) {
              // Deleting something already gone needs no answer; an approval of it leaves Rejected
              // false, so the reply is returned to its sender.
              Rejected = Delete;
            } else if (Delete) {
              FileUnit::DeleteFileUTF8(Held, false);
              Rejected = true;
            } else {
              const std::string Copy = CommandUnit::GetMailserverTempFileName(".tmp", false);
              if (FileUnit::MoveFileQuick(Held, Copy, false)) {
                // The reply's working copy is dropped and the held post takes over FileName and
                // Size for the distribution.
                FileUnit::DeleteFileUTF8(C.FileName.View(), false);
                C.FileName.Assign(Copy);
                C.Size = static_cast<int32_t>(FileUnit::GetFileSize(Copy, false));
                Distribute = true;
              }
            }
          }
        }
      }
      // 7. Refused: the approval path.
      if (!Ok) {
        Distribute = false;
        const std::string Notice = CommandUnit::GetMailserverTempFileName(".tmp", false);
        const std::string Line = rtl::Format(std::string(stApprovalRequest), {Recipient, Sender});
        if (!SystemUnit::SaveStringToFile(Line + "\r\n\r\n", Notice)) {
          // The temporary folder may not exist yet, so it is checked before a second try.
          SystemUnit::CheckDir(CommandUnit::GetMailServerTempPath());
          SystemUnit::SaveStringToFile(Line + "\r\n\r\n", Notice);
        }
        const std::string WithNotice =
            AddMessageHeaderFooter(C.FileName.View(), Notice, "", nullptr, false, "", false);
        FileUnit::DeleteFileUTF8(Notice, false);
        // Read before the file is moved into the hold folder, while FileName still names it.
        const std::string Subject0 = DecodedSubject(C);
        if (FUser.ServerModerated && !Reply) {
          CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "MailingListUnit_Hold");
          const std::string Held = CommandUnit::GetFileName(HoldFolder, RandomPart() + ".tmp", false);
          std::string Name = Held.substr(HoldFolder.size());
          // The post is held without the notice, and the copy with the notice goes to the owner.
          // Equal names mean there is no second file, and the move would leave nothing to send.
          if (WithNotice == C.FileName.View() || !FileUnit::MoveFileQuick(C.FileName.View(), Held, false))
            throw rtl::Exception("the message could not be held for the owner");
          C.FileName.Assign(WithNotice);
          RemoveHeader(C, "Thread-Topic: ", true, false);
          // Brings the owner's answer back to the list address, and so into the approval branch
          // above.
          ChangeHeader(C, "Reply-To: ", ListAddr, true, true);
          // This is the marker GetHeldMessageId looks for. A post "Hello" held as a.tmp reaches
          // the owner as "$$msg-id:a.tmp$$ Hello".
          SetSubject(C, "$$msg-id:" + Name + "$$ " + Subject0);
        } else {
          // Nothing is held here, so the version with the notice replaces the working copy and is
          // what the copy step below sends.
          if (WithNotice != C.FileName.View()) {
            FileUnit::DeleteFileUTF8(C.FileName.View(), false);
            C.FileName.Assign(WithNotice);
          }
          if (FUser.ServerModerated) {
            RemoveHeader(C, "Thread-Topic: ", true, false);
            ChangeHeader(C, "Reply-To: ", ListAddr, true, true);
          }
        }
      }
    }
    // 8. Distribution.
    if (Distribute) {
      int32_t Flags = 0;
      // Bit 2 says that a priority is set and bits 4 to 16 hold it: flags 14 give (14 & 28) >> 2 =
      // 3.
      if (GetSMTPAttribute(C, C.CurrentRecipient, saFlags, Flags) && (Flags & 2)) SetPriority(C, (Flags & 28) >> 2);
      std::string D = Domain;
      if (!MailingListUnit::SendList(C, FUser, D)) {
        Result = false;  // no run started: the message stays queued
      } else {
        // Set straight after the start, before archiving and copying, so that an exception in
        // those steps does not count as undelivered.
        Distributed = true;
        const auto& EL = MailServer.Config.EventLog;
        if (!C.SkipArchive && EL.AutoArchive &&
            (EL.AutoArchiveMode == StructureUnit::ammAll || EL.AutoArchiveMode == StructureUnit::ammAllRoot) &&
            !C.SkipArchiveSent && !(C.GetGlobalIsSpam() && EL.AutoArchiveDoNotSpam)) {
          std::string File(C.FileName.View());
          HandleAutoArchive(&C, File, aatSent, &FUser, AccountUnit::GetTrueEmail(FUser), rtl::Now());
        }
      }
    }
    // 9. Copies back.
    if (Result) {
      std::string Forward;
      const std::string Owner(FUser.OwnerAddress.View());
      // A moderated post that was not sent out goes to the owner when it was just put on hold,
      // otherwise back to its sender. A list without moderation copies to its owner only if
      // CopyToOwner is set.
      if (FUser.Moderated && !Distributed && !Rejected)
        Forward = FUser.ServerModerated && !Reply && !Owner.empty() ? Owner : Sender;
      else if (!FUser.Moderated && FUser.CopyToOwner)
        Forward = Owner;
      if (!Forward.empty()) HandleAccountForward(C, Forward, "", false, false, false, nullptr, true);
    }
  } catch (const std::exception& E) {
    CommandUnit::LogException("HandleMailingList " + ListAddr, E, "SYSTEM");
    // Once the distribution has started the result is true even after an exception, since a second
    // run would send the post to the members again.
    Result = Distributed;  // not dealt with: the message stays queued
  }
  // 10. Clean-up.
  if (C.FileName.View() != Original) FileUnit::DeleteFileUTF8(C.FileName.View(), false);
  // Sets the spooled name back for whoever handles the connection next; the working copy is
  // already deleted.
  C.FileName.Assign(Original);
  return Result;
}

}  // namespace SMTPUnit
