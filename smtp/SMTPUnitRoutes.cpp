/*
 * Carries a message that hit a route account on to where the route points. HandleStaticRoute
 * applies the header action, asks RouteApplies, sends the optional copy, works out the target, and
 * then delivers through a second connection record, so the caller's record keeps its own
 * recipients. The delivery step depends on the activity: relay host, local account, or the general
 * FinishAll. The caller's record is shared in one respect, its file name, which a guard object
 * puts back on every way out.
 */
#include "smtp/SMTPUnitRoutes.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/ContentFilterUnit.h"
#include "filters/FiltersUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::TUserSetting;

namespace {

void LogRoute(const TSMTPConnection& C, std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.Length() ? C.RemoteAddress.View() : "SYSTEM", Text,
                     StructureUnit::ltSummary);
}

/// Whether the route's filter lets the message through.
bool RouteApplies(TSMTPConnection& C, TUserSetting& FUser) {
  switch (FUser.ExternalFilter) {
    case StructureUnit::rfFilter: {
      ContentFilterUnit::TContentFilterRules Rules;
      // A rule file that cannot be loaded does not hold the route back. Once loaded, the
      // conditions of the first rule alone decide.
      if (!ContentFilterUnit::LoadContentFilter(CommandUnit::GetFilePath(FUser.FilterFile.View()), Rules, false))
        return true;
      ContentFilterUnit::TContentFilterRecord CFR;
      return ContentFilterUnit::CheckContentFilterConditions(C, Rules[0].Conditions, CFR);
    }
    case StructureUnit::rfExternal:
      return ContentFilterUnit::CheckExternalContentFilterState(C, FUser.ExternalFilterType,
                                                                FUser.ExternalFilterFile.View());
    default:
      return true;
  }
}

}  // namespace

bool HandleStaticRoute(TSMTPConnection& SMTPConnection, TUserSetting& FUser, std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  const std::string Original = C.FileName.Str();
  // A header action works on a copy; the spooled file stays for the next
  // recipient.
  struct TRestore {
    TSMTPConnection& C;
    const std::string& Original;
    // Runs on every return, the filter's refusal and the drop included. A file is deleted only
    // when its name differs from Original, so the spooled file survives for the caller.
    ~TRestore() {
      if (C.FileName.Str() == Original) return;
      CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, false);
      C.FileName.Assign(Original);
    }
  } Restore{C, Original};

  std::string Header;
  if (GetSMTPAttribute(C, C.CurrentRecipient, saHeader, Header) && !Header.empty())
    ContentFilterUnit::ProcessMessageHeaderActions(C, Header, C.FileName.Str() != Original);

  // The filter is asked after the header action and before the copy to SaveTo, so a message it
  // refuses leaves no copy behind.
  if (!RouteApplies(C, FUser)) {
    LogRoute(C, "Static route " + std::string(Recipient) + ": the route filter does not apply");
    return false;
  }
  if (!FUser.SaveTo.Empty()) {
    const std::string SaveTo = SystemVariableUnit::HandleAccountResponseString(C, FUser, FUser.SaveTo.View());
    HandleCopyMail(C, C.FileName.View(), SaveTo, StructureUnit::atPOP3, C.GetGlobalIsSpam(), false, {}, true);
  }

  const auto Activity = FUser.Activity;
  const std::string Value = rtl::Trim(FUser.ActivityValue.View());
  const std::string Rcpt = MimeUnit::ValidateEmail(Recipient, true);
  std::string Target;
  switch (Activity) {
    case StructureUnit::sraForwardAddress:
      Target = Value;
      break;
    case StructureUnit::sraForwardDomain: {
      // The local part comes from the envelope: the To field is the
      // sender's to write.
      std::string Alias, Domain;
      CommandUnit::ExtractAliasDomain(Rcpt, Alias, Domain, true);
      Target = Alias + "@" + Value;
      break;
    }
    case StructureUnit::sraDelete:
      // True tells the caller the recipient is dealt with. A SaveTo copy has already been handed
      // over by now, so a dropping route can still archive.
      LogRoute(C, "Static route " + Rcpt + ": message dropped");
      return true;
    default:
      Target = Rcpt;
      break;
  }
  if (Target.size() > 255) Target.resize(255);

  // The new record takes over the sender, the spam verdict and the file state, so delivery works
  // from what is already known about the message. RecurseCount goes along too, so that a chain of
  // routes keeps counting instead of starting again.
  auto N = NewSMTPConnection();
  N->FileName = C.FileName.View();
  N->RecurseCount = C.RecurseCount;
  N->From = C.From.View();
  N->IsSpam = C.GetGlobalIsSpam();
  N->WhiteListed = C.GetGlobalWhitelisted();
  N->SpamAction = C.GetGlobalSpamAction();
  N->SpamBypass = C.GetGlobalSpamBypass();
  N->MsgID = C.MsgID.View();
  N->FileChangesDone = C.FileChangesDone;
  N->Size = C.Size;
  N->SkipBypassLocalUntrusted = C.SkipBypassLocalUntrusted;
  N->State = stDataDone;
  // Instant-message and SMS targets only from the account's own setting.
  PreprocessMail(*N, Target, Activity == StructureUnit::sraForwardAddress, {}, false);

  // Stays empty unless the recipient must also go out by forwarding: for a relay host, and for
  // local delivery when the domain is marked external.
  std::string Outside;
  if (Activity == StructureUnit::sraForwardHost ||
      (Activity == StructureUnit::sraDeliverToThisDomain && FUser.ExternalDomain))
    Outside = Rcpt;

  bool Result = true;
  if (Activity == StructureUnit::sraForwardHost) {
    N->ForwardToHost = true;
    // For this activity the account's value names a host, not an address, and the recipient stays
    // unchanged.
    N->DynamicHost = Value;
    Result = HandleForwards(*N, Outside, {}, false, false, true);
  } else if (Activity == StructureUnit::sraDeliverToThisDomain) {
    std::string Alias, Domain;
    CommandUnit::ExtractAliasDomain(Rcpt, Alias, Domain);
    TUserSetting Local;
    std::string Address = Rcpt;
    const bool Found = AccountUnit::GetLocalAccount(Rcpt, Local, true);
    // The route itself is no account to deliver into: that would only loop.
    const bool Self = Found && Local.Attribute == StructureUnit::aaStaticRoute &&
                      rtl::SameText(Local.Alias.View(), FUser.Alias.View()) && Local.TrueDomainIndex == FUser.TrueDomainIndex;
    // A missing account, the route itself and a user barred from receiving all take the
    // unknown-recipient path.
    if (Found && !Self &&
        !(Local.Attribute == StructureUnit::aaUser && Local.AccountDisabled == StructureUnit::usDisabledReceive))
      Result = HandleLocalMail(*N, Local, Address, -1);
    else
      Result = HandleLocalUnknown(*N, Alias, Domain, nullptr);
    // HandleForwards stands first so that it runs even after local delivery failed; the result is
    // true only if both succeeded.
    if (!Outside.empty()) Result = HandleForwards(*N, Outside, {}, false, false, true) && Result;
  } else {
    Result = FinishAll(*N, false, false, {}, false, false, true);
  }
  if (!Result) LogRoute(C, "Static route " + Rcpt + " -> " + Target + ": not delivered, the message stays");
  // Gives the guard the name delivery ended with: if it is not Original, that file is deleted and
  // Original restored. It has to be read before N is reset.
  C.FileName = N->FileName.View();
  ResetData(*N, true, true);
  return Result;
}

}  // namespace SMTPUnit
