/*
 * Keeps a meeting item in step with a desktop-sharing session held by a remote planner service.
 * The meeting operations run the base item's step first and go on to the remote session only when
 * it succeeds, using the Desktop field to tell whether sharing was already on. Requests go through
 * PostRequest, which works on its own copy of the mutex-guarded settings; reservation and status
 * answers are parsed as XML. SessionKey ties the two sides together: a reservation fills it,
 * closing the desktop session clears it, and the delete, status and applet steps take an empty key
 * as no session.
 */
#include "groupware/Mikogo.h"

#include <cmath>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/HTTPUnit.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace Mikogo {

using MeetingAPI::TMeetingItem;
using StructureUnit::MailServer;
using XMLUnit::GetXMLValue;
using XMLUnit::TXMLObject;

namespace {

// Guards Settings. Both accessors copy the whole structure under it, so no caller keeps a
// reference to the shared object.
std::mutex SettingsLock;
TMikogoSettings Settings;

AnsiString Enc(std::string_view S) { return MimeUnit::URLEncode(S); }

// Gives fourteen digits without separators. In this format "mm" is the month and "nn" the minutes,
// so the two must not be swapped.
AnsiString RequestTime() { return rtl::FormatDateTime("yyyymmddhhnnss", rtl::Now()); }

/// The "root" element of an answer, or nullptr (also for an answer above
/// the limit).
TXMLObject* AnswerRoot(TXMLObject& Doc, std::string_view Answer) {
  // The size is tested before parsing, so an oversized answer costs no parse. Doc belongs to the
  // caller because the returned element lives in its tree and is valid only as long as Doc is.
  if (Answer.size() > MikogoMaxResponseSize) return nullptr;
  Doc.ParseXML(Answer);
  return Doc.Child("root");
}

void LogError(std::string_view Prefix, const TXMLObject& Error) {
  CommandUnit::DoLog(CommandUnit::ltMeeting, "SYSTEM", AnsiString(Prefix) + Error.XML(), StructureUnit::ltDebug);
}

}  // namespace

void SetMikogoSettings(const TMikogoSettings& S) {
  std::lock_guard<std::mutex> L(SettingsLock);
  Settings = S;
}

TMikogoSettings GetMikogoSettings() {
  std::lock_guard<std::mutex> L(SettingsLock);
  return Settings;
}

// The digest keeps apart names that the replacement alone would merge: "o'neil" becomes "o_neil_"
// plus ten digits, while a real "o_neil" passes through unchanged. It is taken from Local, not
// from the altered Result. The same address gives the same id on each call, which later requests
// for a session rely on.
AnsiString CreateUserID(std::string_view Alias) {
  const AnsiString Local = MimeUnit::ExtractAlias(Alias);
  if (Local.find('\'') == AnsiString::npos) return Local;
  AnsiString Result = Local;
  for (char& C : Result)
    if (C == '\'') C = '_';
  return Result + "_" + rtl::LowerCase(MD5Unit::StrMD5(Local, true)).substr(0, 10);
}

AnsiString TMikogo::PostRequest(std::string_view Action, std::string_view SessionKey, std::string_view Email,
                                std::string_view SessionPass, std::string_view AdditionalParams) {
  // One copy serves the whole request, so a concurrent SetMikogoSettings cannot mix old and new
  // values, and the lock is not held while waiting for the network.
  const TMikogoSettings S = GetMikogoSettings();
  if (S.BaseURL.empty() || S.PartnerPass.empty() || S.Credential.empty()) {
    MeetingAPI::TMeetingRequest::DoLog("", "Mikogo service is not configured; no request made");
    return {};
  }
  AnsiString Body = "Partner_ID=" + Enc(S.PartnerID);
  // The password is stored as Base64 but sent as plain form text, so it is decoded first and then
  // URL-encoded, which keeps characters such as "&" or "=" from splitting the form.
  Body += "&Partner_Pass=" + Enc(Base64::Base64Decode(S.PartnerPass));
  Body += "&UserID=" + Enc(CreateUserID(Email));
  Body += "&GroupID=" + Enc(MimeUnit::ExtractDomain(Email));
  Body += "&Session_Pass=" + Enc(SessionPass);
  Body += "&requestTime=" + Enc(RequestTime());
  // The field is left out for an empty key, as when createReservation asks for a session that has
  // no key yet.
  if (!SessionKey.empty()) Body += "&Session_Key=" + Enc(SessionKey);
  // AdditionalParams is appended as it stands: the caller must have encoded its values and must
  // not start it with "&".
  if (!AdditionalParams.empty()) Body += "&" + AnsiString(AdditionalParams);
  // MikogoServicePath begins with "/", so final slashes are cut here to avoid a doubled one in the
  // URL.
  AnsiString Base = S.BaseURL;
  while (!Base.empty() && Base.back() == '/') Base.pop_back();
  const AnsiString URL = Base + AnsiString(MikogoServicePath) + AnsiString(Action);
  // Content-Length counts the form alone; the "POST\n" put before Body in the call below is not
  // included.
  const AnsiString Headers = "Authorization: Basic " + S.Credential + "\r\n" +
                             "Content-Type: application/x-www-form-urlencoded\r\n" +
                             "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  HTTPUnit::TDownloadURLInfo Info;
  int Error = 0;
  return HTTPUnit::DownloadURLFile(URL, false, "POST\n" + Body, Headers, 0, {}, &Info, true, &Error, true,
                                   MikogoTimeout);
}

AnsiString TMikogo::GetDetails(std::string_view SessionKey, std::string_view Email, std::string_view SessionPass) {
  return PostRequest("getDetails", SessionKey, Email, SessionPass, {});
}

MikogoSessionStatus TMikogo::GetStatus(std::string_view SessionKey, std::string_view Email,
                                       std::string_view SessionPass) {
  return ReadStatus(GetDetails(SessionKey, Email, SessionPass));
}

// Takes the answer text rather than fetching it, so it works without a request. Every failure ends
// in mssError, which ShouldBeStopped treats like an ended session.
MikogoSessionStatus TMikogo::ReadStatus(std::string_view Answer) {
  if (Answer.empty()) return mssError;
  TXMLObject Doc;
  TXMLObject* Root = AnswerRoot(Doc, Answer);
  if (!Root) return mssError;
  if (const TXMLObject* Error = Root->Child("error")) {
    LogError("Mikogo Error: ", *Error);
    return mssError;
  }
  const AnsiString Status = rtl::Trim(GetXMLValue(Root, "status"));
  // Exactly one digit from "0" to "3" is accepted, which keeps the cast inside the enum: "2" gives
  // mssReserved, while "4", "12" or an empty text gives mssError.
  if (Status.size() != 1 || Status[0] < '0' || Status[0] > '3') return mssError;
  return static_cast<MikogoSessionStatus>(Status[0] - '0');
}

// The answer is searched as text, not parsed. An empty one counts as failure, and that includes
// the case where PostRequest sent nothing for lack of settings.
bool TMikogo::Stop(std::string_view SessionKey, std::string_view Email, std::string_view SessionPass) {
  const AnsiString Answer = PostRequest("closeReservation", SessionKey, Email, SessionPass, {});
  return !Answer.empty() && Answer.find("<error>") == AnsiString::npos;
}

// ScreenName and Topic are set before the request because the form is built from them. They keep
// these values if the reservation fails; on success ReadReservation replaces them with the
// service's own.
bool TMikogo::StartDesktopSession(std::string_view Account, int32_t& ErrorCode) {
  ScreenName = AnsiString(Account);
  Topic = Summary.empty() ? ScreenName : Summary;
  // The zone offset is a fraction of a day and the form wants minutes: two hours is 0.08333, times
  // 1440 gives 120. Rounding matters because the product may fall just short of the whole number,
  // and plain truncation would then give 119.
  const long Offset = std::lround(MimeUnit::GetZoneDateTime() * 1440.0);
  const AnsiString Params = "ScreenName=" + Enc(ScreenName) + "&Topic=" + Enc(Topic) +
                            "&sessionStartTimeStr=" + Enc(RequestTime()) + "&timeZoneUTC=" +
                            Enc(std::to_string(Offset)) + "&durationInMinutes=" + Enc("0") + "&conferenceInfo=";
  return ReadReservation(PostRequest("createReservation", {}, Account, {}, Params), ErrorCode);
}

// The members are assigned only after all three checks have passed, so a failed answer leaves the
// fields of an earlier session as they were.
bool TMikogo::ReadReservation(std::string_view Answer, int32_t& ErrorCode) {
  if (Answer.empty()) {
    ErrorCode = MeetingAPI::merMikogoEmpty;
    return false;
  }
  TXMLObject Doc;
  TXMLObject* Root = AnswerRoot(Doc, Answer);
  if (!Root) {
    ErrorCode = MeetingAPI::merMikogoXML;
    return false;
  }
  if (const TXMLObject* Error = Root->Child("error")) {
    LogError("Mikogo Eror: ", *Error);
    ErrorCode = MeetingAPI::merMikogoError;
    return false;
  }
  SessionKey = GetXMLValue(Root, "key");
  Topic = GetXMLValue(Root, "topic");
  ScreenName = GetXMLValue(Root, "screen_name");
  PlannedStartTime = GetXMLValue(Root, "planned_start_time");
  PlannedStartTimeLocal = GetXMLValue(Root, "planned_start_time_local");
  ExpectedDuration = GetXMLValue(Root, "expected_duration");
  TimeZone = GetXMLValue(Root, "time_zone");
  return true;
}

// Acts only on a change of state. When Start equals WasStarted it succeeds without a request and
// leaves ErrorCode alone; off to on reserves a session, on to off closes the present one.
bool TMikogo::ManageDesktopSessionInternal(std::string_view Account, bool Start, bool WasStarted,
                                           int32_t& ErrorCode) {
  if (Start == WasStarted) return true;
  if (Start) return StartDesktopSession(Account, ErrorCode);
  if (!Stop(SessionKey, Account, {})) {
    ErrorCode = MeetingAPI::merMikogoStop;
    return false;
  }
  // Cleared only once the service has confirmed the closing. After a failed Stop the key remains,
  // so the session can still be addressed.
  SessionKey.clear();
  return true;
}

AnsiString TMikogo::GetAppletParams(std::string_view Account) const {
  if (SessionKey.empty()) return {};
  const AnsiString Download =
      CommandUnit::ValidateURL(MailServer.InstallURL.Str(), "/install/", false, true) + "download/" + "conference.zip";
  // The size is measured on the local copy of the archive, while the client fetches it through the
  // Download address. A negative size is sent as 0.
  const int64_t Size = FileUnit::GetFileSize(CommandUnit::InstallPath + "install/conference.zip", true);
  // The account whose name equals ScreenName, ignoring case, gets "Create" as its connection; any
  // other account gets "Join".
  AnsiString S = "width=" + Enc("900") + "&height=" + Enc("90") + "&download_url=" + Enc(Download) +
                 "&download_dir=" + Enc("Mikogo") + "&file_name=" + Enc("conference.zip") + "&sessionKey=" +
                 Enc(SessionKey) + "&screenName=" + Enc(Account) + "&sessionPass=" + "&callInfo=" +
                 "&connection=" + Enc(rtl::SameText(Account, ScreenName) ? "Create" : "Join") +
                 "&download_size=" + Enc(std::to_string(Size < 0 ? 0 : Size));
  return S;
}

// The tag names under "mikogo" must match those read in ImportFromXmlItem, or a stored session
// loses that field when loaded again.
void TMikogo::ExportIntoItemXML(TXMLObject& XML, std::string_view Account) const {
  TMeetingItem::ExportIntoItemXML(XML, Account);
  TXMLObject* M = XML.AddChild("mikogo");
  M->AddChild("sessionkey", SessionKey);
  M->AddChild("topic", Topic);
  M->AddChild("screenname", ScreenName);
  M->AddChild("plannedstarttime", PlannedStartTime);
  M->AddChild("plannedstarttimelocal", PlannedStartTimeLocal);
  M->AddChild("expectedduration", ExpectedDuration);
  M->AddChild("timezone", TimeZone);
}

void TMikogo::ImportFromXmlItem(const TXMLObject& XML, bool Internal) {
  TMeetingItem::ImportFromXmlItem(XML, Internal);
  // Session fields are taken from internal XML alone. Any other import keeps the present ones, so
  // a session key it carries is not adopted.
  if (!Internal) return;
  const TXMLObject* M = XML.Child("mikogo");
  SessionKey = GetXMLValue(M, "sessionkey");
  Topic = GetXMLValue(M, "topic");
  ScreenName = GetXMLValue(M, "screenname");
  PlannedStartTime = GetXMLValue(M, "plannedstarttime");
  PlannedStartTimeLocal = GetXMLValue(M, "plannedstarttimelocal");
  ExpectedDuration = GetXMLValue(M, "expectedduration");
  TimeZone = GetXMLValue(M, "timezone");
}

bool TMikogo::CreateMeeting(std::string_view Account, int32_t& ErrorCode) {
  return TMeetingItem::CreateMeeting(Account, ErrorCode);
}

bool TMikogo::DeleteMeeting(std::string_view Account, int32_t& ErrorCode) {
  if (!TMeetingItem::DeleteMeeting(Account, ErrorCode)) return false;
  // Without a key there is nothing to close at the service. Otherwise the request is made in the
  // name of CreatedBy, not Account, since PostRequest derives UserID and GroupID from that
  // address.
  if (!SessionKey.empty() && !Stop(SessionKey, CreatedBy, {})) {
    ErrorCode = MeetingAPI::merMikogoStop;
    return false;
  }
  return true;
}

bool TMikogo::ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode) {
  // Read before the base call, which may change Desktop; comparing the old value with the one read
  // afterwards shows whether sharing was switched.
  const bool WasStarted = Desktop == "1";
  if (!TMeetingItem::ModifyMeeting(Account, Itm, ErrorCode)) return false;
  return ManageDesktopSessionInternal(Account, Desktop == "1", WasStarted, ErrorCode);
}

bool TMikogo::StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode) {
  if (!TMeetingItem::StartMeeting(Account, StartDesktop, ErrorCode)) return false;
  if (StartDesktop) return ManageDesktopSession(Account, true, ErrorCode);
  return true;
}

bool TMikogo::StopMeeting(int32_t& ErrorCode) { return TMeetingItem::StopMeeting(ErrorCode); }

bool TMikogo::ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode) {
  // The old state has to be saved before the base call, as in ModifyMeeting, but here the wanted
  // state is the Start argument.
  const bool WasStarted = Desktop == "1";
  if (!TMeetingItem::ManageDesktopSession(Account, Start, ErrorCode)) return false;
  return ManageDesktopSessionInternal(Account, Start, WasStarted, ErrorCode);
}

// The base item must agree first, and without a session its answer stands with no request made.
// With a session, only mssActive and mssStarting keep the meeting going.
bool TMikogo::ShouldBeStopped(int32_t& ErrorCode) {
  if (!TMeetingItem::ShouldBeStopped(ErrorCode)) return false;
  if (SessionKey.empty()) return true;
  const MikogoSessionStatus Status = GetStatus(SessionKey, CreatedBy, {});
  return Status == mssEnded || Status == mssReserved || Status == mssError;
}

AnsiString TMikogo::ExportAsParams(std::string_view Account, bool Short) {
  AnsiString S = TMeetingItem::ExportAsParams(Account, Short);
  if (Short) return S;
  if (!SessionKey.empty()) {
    AnsiString Discover = MailServer.AutoDiscover_SIP.Str();
    if (Discover.empty()) Discover = MailServer.Name.Str();
    // The applet parameters are themselves a query with encoded values, so the whole is encoded
    // once more; otherwise its "&" and "=" would split the outer list. Each parameter ends with
    // "&", so further ones can simply be appended.
    S += "appletparams=" + Enc(GetAppletParams(Account)) + "&" + "smartdiscover=" + Enc(Discover) + "&";
  } else {
    S += "appletcode=&appletparams=&";
  }
  return S;
}

}  // namespace Mikogo
