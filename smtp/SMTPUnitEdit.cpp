/*
 * Edits header fields of a message file and prepares the envelope of a forwarded message. An edit
 * has the MIME layer write a changed copy under a temporary name, then moves FileName to that copy
 * and, when asked, deletes the old file. Field names and values are filtered before they reach the
 * MIME layer. PreprocessMail replaces the recipient list with the forward targets, whereas
 * FilterForwardedRecipients compares the targets with the recipients as they stand, so it has to
 * run before that list is replaced.
 */
#include "smtp/SMTPUnitEdit.h"

#include <algorithm>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

constexpr std::size_t kShort = 255;
// The longest line RFC 5322 allows, not counting its CR LF.
constexpr std::size_t kLineLimit = 998;

std::string Cut(std::string_view S, std::size_t N = kShort) { return std::string(S.substr(0, std::min(S.size(), N))); }

/// Item as a field name: no line break, control byte or NUL of its own.
std::string SafeItem(std::string_view Item) { return HeaderSafeText(Item); }

/// Value for the MIME layer, which folds its line breaks into continuation
/// lines: NUL and the other control bytes but tab, CR and LF dropped, and
/// every line longer than the limit folded at blanks.
std::string SafeValue(std::string_view Item, std::string_view Value) {
  std::string V;
  V.reserve(Value.size());
  for (char c : Value)
    if (static_cast<unsigned char>(c) >= 32 || c == '\t' || c == '\r' || c == '\n')
      if (c != 127) V += c;
  std::string Out;
  std::size_t Pos = 0;
  bool First = true;
  // The "<=" lets an empty value, or the empty rest after a closing line break, pass through once
  // and leave by the break below.
  while (Pos <= V.size()) {
    std::size_t End = V.find_first_of("\r\n", Pos);
    if (End == std::string::npos) End = V.size();
    const std::string_view Line = std::string_view(V).substr(Pos, End - Pos);
    // Only the first line shares its space with the field name; the 2 leaves room for the
    // separator. With the name "Subject" (7 bytes), a first line of 989 bytes makes 998 and stays
    // whole, while 990 makes 999 and is folded.
    const std::size_t Lead = First ? Item.size() : 0;
    if (Line.size() + Lead + 2 > kLineLimit) {
      // Folded as part of its whole line, then the name taken off again.
      std::string Whole = std::string(First ? Item : std::string_view()) + std::string(Line);
      std::string Folded = FoldHeaderLine(Whole, std::max<std::size_t>(Lead, 1));
      // Relies on the fold leaving the first Lead bytes as they were; a break inside the name
      // would shift the cut and put a piece of the name into the value.
      Out += Folded.substr(Lead);
    } else {
      Out += Line;
    }
    if (End >= V.size()) break;
    Out += V[End];
    Pos = End + 1;
    // CR LF is copied as one break, so the next round starts at the text of the next line and not
    // at an empty line before the LF.
    if (V[End] == '\r' && Pos < V.size() && V[Pos] == '\n') Out += V[Pos++];
    First = false;
  }
  return Out;
}

/// Takes NewName in place of FileName when it is not empty (and, with
/// MustDiffer, not FileName itself), deleting the old file with Delete.
void TakeNewFile(rtl::TShortString<255>& FileName, const std::string& NewName, bool Delete, bool MustDiffer) {
  if (NewName.empty()) return;
  // When both names are equal, the delete below would remove the very file the message is in.
  if (MustDiffer && NewName == FileName.View()) return;
  // Must come before the Assign, while FileName still names the old file.
  if (Delete) CommandUnit::DeleteFileWithUpdate(FileName.View(), false, false);
  FileName.Assign(NewName);
}

/// The header block of a file; empty when it cannot be read.
std::string HeaderOf(std::string_view FileName) {
  std::string H;
  MimeUnit::GetFileHeader(FileName, H);
  return H;
}

}  // namespace

void ChangeHeader(rtl::TShortString<255>& FileName, std::string_view Item, std::string_view Value, bool Delete,
                  bool CreateIfMissing) {
  const std::string Name = SafeItem(Item);
  const std::string NewName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  // The filtered name goes to SafeValue as well, since its length counts towards the first line.
  const std::string Result = MimeUnit::ChangeMIMEHeader(FileName.View(), Name, SafeValue(Name, Value),
                                                        CreateIfMissing, NewName, false, false);
  TakeNewFile(FileName, Result, Delete, false);
}

void ChangeHeader(TSMTPConnection& SMTPConnection, std::string_view Item, std::string_view Value, bool Delete,
                  bool CreateIfMissing) {
  ChangeHeader(SMTPConnection.FileName, Item, Value, Delete, CreateIfMissing);
}

void RemoveHeader(TSMTPConnection& SMTPConnection, std::string_view Item, bool Delete, bool MatchString) {
  const std::string Name = SafeItem(Cut(Item));
  const std::string Old = SMTPConnection.FileName.Str();
  const std::string NewName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  const std::string Result = MimeUnit::RemoveMIMEHeader(Old, Name, NewName, MatchString);
  if (Result.empty() || Result == Old) return;
  // The MIME layer writes its copy even when there was nothing to remove;
  // such a copy is not taken.
  if (HeaderOf(Result) == HeaderOf(Old)) {
    // FileName still points to the old file, so the unused copy would be left on the disk. Two
    // headers that cannot be read both come back empty, compare as equal and end here too.
    CommandUnit::DeleteFileWithUpdate(Result, false, false);
    return;
  }
  TakeNewFile(SMTPConnection.FileName, Result, Delete, true);
}

void AddHeader(TSMTPConnection& SMTPConnection, std::string_view Item, std::string_view Value, bool Delete) {
  const std::string Name = SafeItem(Item);
  const std::string NewName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  const std::string Result =
      MimeUnit::AddMIMEHeader(SMTPConnection.FileName.View(), Name, SafeValue(Name, Value), NewName, false);
  TakeNewFile(SMTPConnection.FileName, Result, Delete, true);
}

bool IsSMSURL(std::string_view Str) { return Str.find("sms:") != std::string_view::npos; }

// Clears the envelope left from the previous delivery, then rebuilds the recipient list from the
// ";"-separated FForwardTo. The state ends as stDataDone even when no recipient was added, for
// example when the targets were all messaging addresses.
void PreprocessMail(TSMTPConnection& SMTPConnection, std::string_view FForwardTo, bool CheckProtocols,
                    std::string_view Sender, bool SkipArchiveSent) {
  SMTPConnection.RET.Assign("");
  SMTPConnection.TRANSID.Assign("");
  SMTPConnection.ENVID.Assign("");
  SMTPConnection.Recipient.clear();
  SMTPConnection.Attributes.clear();
  SMTPConnection.Recipients = 0;
  SMTPConnection.SkipArchiveSent = SkipArchiveSent;
  SMTPConnection.Forwarded = !FForwardTo.empty();
  bool Full = false;
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(FForwardTo, ';', Items, false);
  for (const std::string& Item : Items) {
    std::string Address = Cut(MimeUnit::ValidateEmail(rtl::Trim(Item)));
    if (CheckProtocols) {
      // Messaging and SMS targets are handed over at once and never enter the recipient list, so
      // they do not count in Recipients.
      if (XMPPConstUnit::IsXMPPURL(Address)) {
        DoSendIMFromEmail(SMTPConnection, Address, {}, false);
        continue;
      }
      if (IsSMSURL(Address)) {
        DoSendSMSFromEmail(SMTPConnection, Address);
        continue;
      }
    }
    if (!Sender.empty()) {
      std::string Alias, Domain;
      CommandUnit::ExtractAliasDomain(Address, Alias, Domain, true);
      // From belongs to the whole message: a single target outside the local domains replaces the
      // sender for all recipients, while a purely local forward keeps the original one.
      if (!Domain.empty() && !DomainUnit::IsLocalDomain(Domain)) SMTPConnection.From.Assign(Cut(Sender));
    }
    if (Address == "<>" || IsNoReplySender(Address)) continue;
    if (SMTPConnection.Recipients == UINT16_MAX) {
      // The count cannot go further; the rest is refused, not dropped unseen.
      if (!Full)
        ErrorLogUnit::ErrorLog("Recipient list cut at %s recipients, %s not added",
                               {std::to_string(UINT16_MAX), Address});
      // Limits the log to one entry. The loop still runs on, so messaging and SMS targets further
      // down the list are served.
      Full = true;
      continue;
    }
    // The text and the count have to grow together, because FilterForwardedRecipients uses the
    // count as its bound when it picks recipients out of the text.
    SMTPConnection.Recipient += Address + ";";
    ++SMTPConnection.Recipients;
  }
  SMTPConnection.State = stDataDone;
}

void FilterForwardedRecipients(TSMTPConnection& SMTPConnection, std::string& FForwardTo) {
  if (!StructureUnit::MailServer.MDAInternal) return;
  std::vector<std::string> Primary;
  StructureUnit::TUserSetting User;
  for (int I = 0; I < SMTPConnection.Recipients; ++I) {
    const std::string R = MimeUnit::ValidateEmail(GetRecipient(SMTPConnection.Recipient, I), true);
    if (R.empty()) continue;
    if (AccountUnit::GetLocalAccount(R, User, true)) Primary.push_back(rtl::LowerCase(AccountUnit::GetPrimaryEmail(User)));
  }
  std::string Out;
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(FForwardTo, ';', Items, false);
  for (const std::string& Item : Items) {
    const std::string Address = MimeUnit::ValidateEmail(Item, true);
    bool Drop = false;
    // A target that is not a local account has no primary address to compare and is kept.
    if (!Address.empty() && AccountUnit::GetLocalAccount(Address, User, true)) {
      const std::string P = rtl::LowerCase(AccountUnit::GetPrimaryEmail(User));
      Drop = std::find(Primary.begin(), Primary.end(), P) != Primary.end();
    }
    if (!Drop) Out += Item + ";";
  }
  FForwardTo = Out;
}

}  // namespace SMTPUnit
