/*
 * Decides whether spam filtering applies to an address, turns a message's spam score into an
 * action for each recipient, and writes the reasons out as text. SetScoreAction reads the score
 * and recipient flags from the connection and stores actions, reason bits and bypass bits back
 * into it; GetSpamReason turns such bits into names and letters by way of the tables here. The bit
 * constants and the tables must therefore stay in step. Settings come from the global MailServer.
 * ProcessSubjectChange separately puts the configured tag into the message's subject.
 */
#include "filters/AntiSpamUnit.h"

#include <cstring>
#include <exception>
#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitRecord.h"

namespace AntiSpamUnit {

using SMTPUnit::TSMTPConnection;
using StructureUnit::MailServer;
using StructureUnit::TDomainConfig;
using StructureUnit::TUserSetting;

std::string BayesianPath;
std::string iSpamMaxTextBytes = "SpamMaxTextBytes=";

void DoneAntiSpamUnit() {
  BayesianPath.clear();
  iSpamMaxTextBytes.clear();
}

namespace {

/// Bit 0x20 of an account's services access: the account opts out of antispam.
constexpr int32_t ASOptOutBit = 0x20;

// The bit of the "Bypass" entry in ReasonEntries. SetScoreAction sets it together with one of the
// Bypass bits below, whose letters are in BypassLetters: for example 0x0008 is shown as O and
// 0x0080 as M.
constexpr uint16_t ReasonBypass = 0x0200;
constexpr uint16_t BypassNotLocal = 0x0008;
constexpr uint16_t BypassNoASAccess = 0x0080;
constexpr uint16_t BypassNoQAAccess = 0x2000;
constexpr uint16_t BypassLocalSender = 0x0800;
constexpr uint16_t BypassNoChallengeRecipient = 0x1000;

// An address without a domain is treated as belonging to the server's first domain. Lower case
// makes the result fit for comparison.
std::string DomainOf(std::string_view Address) {
  std::string D = rtl::LowerCase(MimeUnit::ExtractDomain(Address));
  if (D.empty()) D = rtl::LowerCase(DomainUnit::MailServerDomain(0));
  return D;
}

// Without a semicolon, find returns npos and the whole list is taken. " a@x ; b@y" gives "a@x".
std::string FirstItem(std::string_view List) { return rtl::Trim(List.substr(0, List.find(';'))); }

struct TLetter {
  uint32_t Bit;
  char Letter;
};
constexpr TLetter BodyLetters[] = {{0x0001, 'P'}, {0x0002, 'E'}, {0x0004, 'N'}, {0x0010, 'B'},
                                   {0x0020, 'R'}, {0x0040, 'S'}, {0x0080, 'F'}, {0x0100, 'K'}};
// Read from the same SpamBody word as BodyLetters, so the two tables must not share a bit; mode 3
// of GetValueList uses 0x0800 and 0x1000 of that word.
constexpr TLetter CharsetLetters[] = {{0x0200, 'F'}, {0x0400, 'M'}};
// Table order, not bit order, decides the order of the letters: 0x000C gives "TO".
constexpr TLetter BypassLetters[] = {{0x0001, 'L'}, {0x0002, 'W'}, {0x0004, 'T'}, {0x0040, 'Q'},
                                     {0x0008, 'O'}, {0x0010, 'S'}, {0x0020, 'B'}, {0x0080, 'M'},
                                     {0x2000, 'J'}, {0x0100, 'G'}, {0x0200, 'K'}, {0x4000, 'U'},
                                     {0x8000, 'H'}, {0x0400, 'R'}, {0x0800, 'Z'}, {0x1000, 'X'}};

template <std::size_t N>
std::string Letters(uint32_t Value, const TLetter (&Table)[N]) {
  std::string R;
  for (const TLetter& L : Table)
    if (Value & L.Bit) R += L.Letter;
  return R;
}

// Scores are kept as whole hundredths: 550 becomes "5.50".
std::string Hundredths(double Value) { return rtl::FloatToStrFixed(Value / 100.0, 2); }

/// The entries of the reason text in output order; Bit 0 is the "Other"
/// entry, present when a record with a score of other tests is given.
struct TReasonEntry {
  uint16_t Bit;
  const char* Name;
};
constexpr TReasonEntry ReasonEntries[] = {
    {0x0001, "SpamAssassin"}, {0x0002, "Bayes"},      {0x0000, "Other"},  {0x0004, "Body"},
    {0x0008, "Charset"},      {0x4000, "Live"},       {0x0010, "StaticFilter"}, {0x0020, "ContentFilter"},
    {0x0040, "AntiSpam"},     {0x0080, "Rules"},      {0x0100, "AntiVirus"},    {0x8000, "Dedupe"},
    {0x0400, "Hash"},         {0x0800, "Quarantine"}, {0x1000, "Sender"},       {0x0200, "Bypass"},
    {0x2000, "Blacklist"}};

/// The detail of one entry ("=" included), empty without a record.
std::string GetVal(uint16_t Bit, TSMTPConnection* C, uint16_t SpamBypass, int RecipientIndex) {
  if (!C) return {};
  switch (Bit) {
    case 0x0000: return "=" + Hundredths(C->OtherScore);
    case 0x0001: return "=" + Hundredths(C->SAScore);
    case 0x0002: return "=" + Hundredths(static_cast<double>(C->BayesianProb)) + "%";
    case 0x0004: return "=" + GetValueList(static_cast<uint32_t>(C->SpamBody), 0);
    case 0x0008: return "=" + GetValueList(static_cast<uint32_t>(C->SpamBody), 1);
    case 0x4000: return "=" + GetValueList(static_cast<uint32_t>(C->SpamBody), 3);
    case 0x0200: return "=" + GetValueList(SpamBypass, 2);
    // Without a stored filter name the entry appears as its bare name, with no equals sign; the
    // rule case below does the same.
    case 0x0020: {
      const std::string F = C->MatchingFilter.Str();
      return F.empty() ? std::string() : "=" + F;
    }
    case 0x0080: {
      std::string Rule;
      // A negative index means the text is for the message as a whole, so the global rule is used
      // instead of a recipient's.
      if (RecipientIndex < 0)
        C->GetGlobalMatchingRule(Rule);
      else
        C->GetRecipientMatchingRule(RecipientIndex, Rule);
      return Rule.empty() ? std::string() : "=" + Rule;
    }
    default: return {};
  }
}

}  // namespace

// Limits the score to 0..SpamAssassinMaxScore, both in hundredths. With a maximum of 1000, 1200
// becomes 1000 and -50 becomes 0.
int32_t NormalizeSpamHits(int32_t SH) {
  if (SH > MailServer.AntiSpam.SpamAssassinMaxScore) return MailServer.AntiSpam.SpamAssassinMaxScore;
  if (SH < 0) return 0;
  return SH;
}

// Filtering needs both the domain and the account to allow it, or else membership in the access
// group. A record passed in FUser counts as found, is not looked up again and is not written to;
// DoSearch matters only when FUser is null.
bool CheckASUserMode(std::string& UserAddr, TUserSetting* FUser, bool DoSearch) {
  std::unique_ptr<TUserSetting> Own;
  try {
    bool Found = FUser != nullptr;
    const std::string Domain = DomainOf(UserAddr);
    if (!FUser) {
      Own = std::make_unique<TUserSetting>();
      std::memset(static_cast<void*>(Own.get()), 0, sizeof *Own);
      FUser = Own.get();
      if (DoSearch) Found = AccountUnit::GetLocalAccount(MimeUnit::ValidateEmail(UserAddr, true), *FUser, true);
    }
    TDomainConfig D;
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    bool DomainAS, ForwardsUnknown = false;
    if (DomainUnit::GetDomain(Domain, D)) {
      DomainAS = D.Administrator.AS_;
      ForwardsUnknown = D.Administrator.UnknownUsersForward == StructureUnit::uutForward;
    } else {
      // A domain not known to this server is judged by the rule for outgoing mail.
      DomainAS = MailServer.AntiSpam.SpamOutgoingRules == StructureUnit::osrStandard;
    }
    if (!Found && ForwardsUnknown) {
      std::string Target = FirstItem(D.Administrator.UnknownUsersForwardTo.View());
      if (!Target.empty()) {
        if (Target.find('@') == std::string::npos) Target += "@" + Domain;
        Found = AccountUnit::GetLocalAccount(MimeUnit::ValidateEmail(Target, true), *FUser, true);
      }
    }
    // Three cases: no account follows the setting for non-users, a user account reads the opt-out
    // bit from Properties, and other account types read it from the record itself and also obey
    // the mailing list switch.
    bool Enabled;
    if (!Found)
      Enabled = !MailServer.AntiSpam.SpamBypassNonUsers;
    else if (FUser->Attribute == StructureUnit::aaUser)
      Enabled = (FUser->Properties.ServicesAccess & ASOptOutBit) == 0;
    else
      Enabled = !MailServer.Mailinglist_Antispam_Disable && (FUser->ServicesAccess & ASOptOutBit) == 0;
    // The group is searched for the account's main alias, so mail to another of its aliases
    // matches too.
    std::string GroupAddr = UserAddr;
    if (Found) GroupAddr = StructureUnit::GetMainAlias(FUser->Alias.View()) + "@" + Domain;
    bool Result = DomainAS && Enabled;
    // Asked only when the answer so far is no: the group can switch filtering on for an address
    // but does not switch it off.
    if (!Result && !rtl::Trim(MailServer.ASAccessGroup.View()).empty())
      Result = UserGroupsUnit::IsGroupListMember(GroupAddr, MailServer.ASAccessGroup.View());
    return Result;
  } catch (const std::exception& E) {
    // Filtering stays on: a failed look-up must not let spam through.
    CommandUnit::LogException("CheckASUserMode " + UserAddr.substr(0, 255) + ":", E, "SYSTEM");
    return true;
  }
}

// With AllRecipients, one recipient with filtering is enough, FUser and LastRecipient are ignored,
// and an empty list gives false. Otherwise a single address is tested, and FUser, if given, must
// be the account of that address.
bool CheckASMode(TSMTPConnection& SMTPConnection, TUserSetting* FUser, bool AllRecipients, bool LastRecipient) {
  if (AllRecipients) {
    for (int I = 0; I < int{SMTPConnection.Recipients}; ++I) {
      std::string Address = SMTPUnit::GetRecipient(SMTPConnection.Recipient, I);
      if (CheckASUserMode(Address, nullptr, true)) return true;
    }
    return false;
  }
  std::string Address = LastRecipient ? SMTPConnection.LastRecipient.Str()
                                      : SMTPUnit::GetRecipient(SMTPConnection.Recipient, SMTPConnection.CurrentRecipient);
  return CheckASUserMode(Address, FUser, true);
}

// True means that a challenge may be used. A sender who is not local passes at once. For local
// senders 1 permits and 0 forbids it, and any other value permits it only when sender and
// recipient domains differ.
bool CheckQuarantineLocalUsers(TSMTPConnection& SMTPConnection, int I) {
  if (!SMTPConnection.IsLocalUser) return true;
  switch (MailServer.AntiSpam.SpamChallengeLocalDomains) {
    case 1: return true;
    case 0: return false;
    default:
      return rtl::LowerCase(MimeUnit::ExtractDomain(SMTPConnection.From.View())) !=
             rtl::LowerCase(MimeUnit::ExtractDomain(SMTPUnit::GetRecipient(SMTPConnection.Recipient, I)));
  }
}

// Tests the thresholds for each recipient in the order delete, mark as spam, quarantine.
// Whitelisted recipients skip the tests. Those already in trash or marked as spam are skipped too,
// unless IgnoreWhitelistedOnly is set. AllowAcceptAction controls whether a recipient that reaches
// no threshold gets an explicit accept.
void SetScoreAction(TSMTPConnection& SMTPConnection, bool IgnoreWhitelistedOnly, bool AllowAcceptAction) {
  TSMTPConnection& C = SMTPConnection;
  const auto& AS = MailServer.AntiSpam;
  // Brings the hundredths to the scale of the thresholds: 550 is compared as 5.5.
  const double Score = NormalizeSpamHits(C.SpamHits) / 100.0;
  for (int I = 0; I < int{C.Recipients}; ++I) {
    if (C.GetRecipientWhitelisted(I)) {
      if (AllowAcceptAction) C.SetRecipientAcceptAction(I, 0, 0, false);
      continue;
    }
    if (!IgnoreWhitelistedOnly && (C.GetRecipientTrash(I) || C.GetRecipientIsSpam(I))) continue;

    const bool Local = C.GetRecipientIsLocal(I);
    // A copy for each recipient, because a bypass sets it to 0 without touching the score of the
    // others. The tests use <=, so a bypass escapes only thresholds above 0.
    double R = Score;
    if (!Local) {
      if (AS.SpamOutgoingRules == StructureUnit::osrIgnore ||
          (!MailServer.SpamBypassDistributedDomainDisabled && C.GetRecipientIsInDistributedDomain(I))) {
        C.AddRecipientSpamReason(I, ReasonBypass);
        C.AddRecipientSpamBypass(I, BypassNotLocal);
        R = 0;
      }
    } else if (!C.GetRecipientASAccess(I)) {
      C.AddRecipientSpamReason(I, ReasonBypass);
      C.AddRecipientSpamBypass(I, BypassNoASAccess);
      R = 0;
    }

    // Done stops the later steps, and Marked makes one exception: a spam mark may still be
    // followed by quarantine if the quarantine threshold is not below the mark threshold. With
    // mark 3, quarantine 5 and score 5.5 both are set; with quarantine 2 the mark alone stands.
    bool Done = false, Marked = false;
    if (AS.SpamAssassinDelete && AS.DeleteScore <= R) {
      if (AS.SpamAssassinScore && AS.SpamAssassinScoreValue <= R) C.SetRecipientIsSpam(I, true);
      if (AS.SpamRefuse == 1)
        C.SetRecipientRejectAction(I, 0, 0);
      else
        C.SetRecipientDeleteAction(I, 0, 0);
      Done = true;
    }
    if (!Done && AS.SpamAssassinScore && AS.SpamAssassinScoreValue <= R &&
        ((Local && C.GetRecipientASAccess(I)) || (!Local && AS.SpamOutgoingRules != StructureUnit::osrIgnore))) {
      C.SetRecipientSetSpamAction(I, 0, 0);
      Done = true;
      Marked = true;
    }
    if (AS.QuarantineScore <= R && AS.SpamAssassinQuarantine && AS.SpamChallenge &&
        (!Done || (Marked && AS.QuarantineScore >= AS.SpamAssassinScoreValue))) {
      // Filled inside the last condition of the chain below, where the comma operator runs the
      // lookup and then tests for an empty result. A recipient who fails any check gets the bypass
      // reason and keeps an earlier mark.
      std::string ChallengeRecipient;
      if (!C.GetRecipientQAAccess(I)) {
        C.AddRecipientSpamReason(I, ReasonBypass);
        C.AddRecipientSpamBypass(I, BypassNoQAAccess);
      } else if (!CheckQuarantineLocalUsers(C, I)) {
        C.AddRecipientSpamReason(I, ReasonBypass);
        C.AddRecipientSpamBypass(I, BypassLocalSender);
      } else if (C.GetRecipientChallengeRecipient(I, ChallengeRecipient), ChallengeRecipient.empty()) {
        C.AddRecipientSpamReason(I, ReasonBypass);
        C.AddRecipientSpamBypass(I, BypassNoChallengeRecipient);
      } else {
        C.SetRecipientQuarantineAction(I, 0, 0);
        Done = true;
      }
    }
    if (!Done && AllowAcceptAction) C.SetRecipientAcceptAction(I, 0, 0, false);
  }
}

std::string GetValueList(uint32_t Value, int Mode) {
  switch (Mode) {
    case 0: return Letters(Value, BodyLetters);
    case 1: return Letters(Value, CharsetLetters);
    case 2: return Letters(Value, BypassLetters);
    // 0x0800 takes precedence, so "Y" is returned even when 0x1000 is set as well.
    case 3: return (Value & 0x0800) ? "Y" : (Value & 0x1000) ? "H" : "N";
    default: return {};
  }
}

// A reason of 0x0005 with SAScore 550 and SpamBody 0x0001 gives "SpamAssassin=5.50,Body=P".
// Without a connection only the names appear: "SpamAssassin,Body".
std::string GetSpamReason(uint16_t SpamReason, TSMTPConnection* SMTPConnection, uint16_t SpamBypass,
                          int RecipientIndex) {
  std::string R;
  for (const TReasonEntry& E : ReasonEntries) {
    // This entry has no bit to test, so a non-zero OtherScore decides. It is followed by a colon
    // instead of a comma.
    if (E.Bit == 0) {
      if (!SMTPConnection || SMTPConnection->OtherScore == 0) continue;
    } else if ((SpamReason & E.Bit) == 0) {
      continue;
    }
    R += E.Name;
    R += GetVal(E.Bit, SMTPConnection, SpamBypass, RecipientIndex);
    R += E.Bit == 0 ? ':' : ',';
  }
  // Drops the separator after the last entry. The limit of 255 that follows may cut an entry in
  // the middle.
  if (!R.empty()) R.pop_back();
  if (R.size() > 255) R.resize(255);
  return R;
}

// When tagging is off, NewFileName is left untouched, so the caller must set it beforehand.
void ProcessSubjectChange(TSMTPConnection& SMTPConnection, std::string& NewFileName, bool Delete) {
  if (!MailServer.AntiSpam.AddSpamSubject) return;
  std::string Tag = SystemVariableUnit::HandleResponseString(
      SMTPConnection, MailServer.AntiSpam.AddSpamSubjectString.View(), false, false);
  // A header may hold only ASCII, so a tag with other characters is MIME-encoded before it is
  // compared and inserted.
  if (StringUnit::AboveASCII(Tag, StringUnit::maAbove)) Tag = MimeUnit::EncodeMIMELine(Tag, "utf-8", MimeUnit::meQuoted);
  bool Found = false;
  const std::string Subject =
      MimeUnit::GetFileHeaderExtStringFull(SMTPConnection.FileName.View(), "Subject: ", Found);
  std::string NewSubject = Subject;
  const std::string Trimmed = rtl::Trim(Tag);
  // A subject that already starts with the tag is not tagged twice. Tag "[SPAM]" turns "Hello"
  // into "[SPAM] Hello", and an empty subject becomes the tag alone.
  if (!Trimmed.empty() && !Subject.starts_with(Tag))
    NewSubject = Subject.empty() ? Trimmed : Trimmed + " " + Subject;
  // ChangeHeader works on a copy of the name; the connection's own FileName stays as it is, and
  // the resulting name is handed back in NewFileName.
  rtl::TShortString<255> FileName = SMTPConnection.FileName;
  SMTPUnit::ChangeHeader(FileName, "Subject: ", NewSubject, Delete, true);
  NewFileName = FileName.Str();
}

}  // namespace AntiSpamUnit
