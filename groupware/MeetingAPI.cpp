/*
 * Keeps the server's meetings in one XML file and carries them through creation, change, start,
 * stop and deletion. TMeetingItem converts a meeting between its fields, XML and URL parameters,
 * while TMeetingRequest loads and rewrites the file under a lock and exchanges data with remote
 * servers. Changing an item does not save it: the order is to read it with xaGet, change it and
 * hand it back with xaUpdate, as TMeetingRequest::StopMeeting does. Live facts such as the
 * participants come from the VoIP service through pipe commands. A background thread stops
 * meetings that stay empty, and a notifier lets threads wait for a meeting's start.
 */
#include "groupware/MeetingAPI.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/ServerLocalization.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "core/DNSUnit.h"
#include "core/HTTPUnit.h"
#include "core/MD5.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "groupware/Mikogo.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace MeetingAPI {

using StructureUnit::MailServer;
using XMLUnit::TXMLObject;

// Set while a check thread works; Execute tests and changes it under tlStandard, so a second
// thread leaves at once.
std::atomic<bool> gMeetingCheckRunning{false};
TStartNotifier gMeetingStartNotifier;

namespace {

// MeetingErrorDesc indexes this by code minus 101, so the order is fixed and the empty texts hold
// their places. New texts go before the last entry, which serves as the end mark and is not
// returned.
const char* const ErrorTexts[] = {"missing account",
                                  "invalid meeting info",
                                  "not authenticated",
                                  "invalid meeting id",
                                  "save error",
                                  "wait failure",
                                  "wait timeout",
                                  "could not authenticate",
                                  "invalid sessionid",
                                  "not sufficient access mode",
                                  "service disabled",
                                  "parse error",
                                  "only organizer can perform this action",
                                  "error response from Mikogo",
                                  "error stopping on Mikogo",
                                  "empty response from Mikogo server",
                                  "invalid xml returned from Mikogo",
                                  "this command does not support remote calls",
                                  "timeout in comunication with remote server",
                                  "could not connect to the remote server",
                                  "remote server disconnected",
                                  "Error in communication with remote server",
                                  "Error in quering List of meetings",
                                  "",
                                  "",
                                  "only supersuser can do this operation",
                                  "meeting not started",
                                  "invalid eventid",
                                  "recording file not found",
                                  "error in comunication with VOIP server",
                                  "there are no participants",
                                  "special permissions required",
                                  "organizer is missing",
                                  "gw problem during recording",
                                  "VOIP server not properly configured",
                                  "Could not start desktop session",
                                  "terminator sign"};

AnsiString Param(std::string_view Params, std::string_view Name) {
  return MimeUnit::GetURIValueString(Name, Params, '&', false, {}, true);
}

// Name brings its own "=", and each pair ends with "&", so a finished list has a trailing "&".
void AddParam(AnsiString& S, std::string_view Name, std::string_view Value) {
  S += Name;
  S += MimeUnit::URLEncode(Value);
  S += "&";
}

/// The organizer's bare address. A normalised address normalises to itself:
/// ValidateEmail drops one final dot, and what that uncovers (more dots,
/// blanks) goes too, so that a stored item does not lose a little more each
/// time the conference file is written again. (Its text starts trimmed and
/// holds no "<" any more, so only its end can change again.)
AnsiString Normalised(std::string_view Address) {
  AnsiString R = MimeUnit::ValidateEmail(rtl::Trim(Address), true);
  std::size_t End = R.size();
  while (End > 0 && (static_cast<unsigned char>(R[End - 1]) <= ' ' || R[End - 1] == '.')) --End;
  R.resize(End);
  return R;
}

int32_t UnixNow() { return static_cast<int32_t>(rtl::DateTimeToUnix(rtl::Now())); }

/// A pipe command to the VoIP service, bounded in time.
bool SIPCommand(AnsiString& Reply, std::string_view Name, std::string_view P1 = {}, std::string_view P2 = {},
                std::string_view P3 = {}) {
  return PipeUnit::PipeSIPData(Reply, Name, P1, P2, P3, {}, MeetingPipeTimeout);
}

AnsiString ConferencesPath() { return CommandUnit::ConfigPath + AnsiString(ConferencesFileName); }

/// Loads the conference file into Doc. True for a missing file (empty
/// document) and a file read and parsed whole; false when it exists but
/// cannot be read, is too large or does not parse.
bool LoadConferences(TXMLObject& Doc) {
  const AnsiString Path = ConferencesPath();
  if (!FileUnit::FileExistsUTF8(Path, true)) return true;
  const int64_t Size = FileUnit::GetFileSize(Path, true);
  // A negative size is a failed query. The limit is tested before loading, so an oversized file is
  // not read into memory.
  if (Size < 0 || static_cast<uint64_t>(Size) > MeetingMaxConferenceFileSize) return false;
  bool Failed = false;
  const AnsiString Text = SystemUnit::LoadFileToString(Path, false, true, true, &Failed);
  if (Failed) return false;
  return TMeetingRequest::ReadConferenceDocument(Text, Doc);
}

/// The "event" child of Root whose "id" is ID (compared as text, so no id
/// can change the search).
TXMLObject* FindEvent(TXMLObject& Root, std::string_view ID, size_t* Index = nullptr) {
  for (size_t I = 0; I < Root.Children.size(); ++I) {
    TXMLObject* E = Root.Children[I].get();
    if (E->XMLTagName != "event") continue;
    AnsiString EventID = XMLUnit::GetXMLValue(E, "id"), Domain;
    // A stored id may carry a domain. It is cut off here, so ID has to be passed without one:
    // "1234" finds "1234@host".
    TMeetingItem::SplitId(EventID, Domain);
    if (EventID == ID) {
      if (Index) *Index = I;
      return E;
    }
  }
  return nullptr;
}

}  // namespace

bool IsMeetingDomain(std::string_view FQDN) {
  // 255 is the longest DNS name. The accepted characters allow a port and a bracketed IPv6 address
  // but not "/", "@", "?" or "#", so the name cannot add a path, a user part or a query to the URL
  // that SendRemoteData builds.
  if (FQDN.empty() || FQDN.size() > 255) return false;
  for (const char C : FQDN)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-' && C != '.' && C != ':' && C != '[' && C != ']')
      return false;
  return true;
}

AnsiString MeetingErrorDesc(int32_t Code) {
  // The last entry is the end mark and is left out of the range. Code 104 reads ErrorTexts[3],
  // "invalid meeting id"; codes outside the range give empty text.
  const int32_t N = static_cast<int32_t>(sizeof ErrorTexts / sizeof ErrorTexts[0]) - 1;
  if (Code < 101 || Code >= 101 + N) return {};
  return ErrorTexts[Code - 101];
}

// ---- TMeetingItem ------------------------------------------------------------------------------

AnsiString TMeetingItem::NewMeetingID() {
  const AnsiString Digest = rtl::LowerCase(MD5Unit::StrMD5(CommandUnit::GetFileName("", "", true), true));
  AnsiString Result = Digest.substr(0, 8);
  // Maps the hex letters to digits, "a" (97) to "0" (48) and "f" to "5", so that the id can be
  // dialled and parsed as a number: "3fa9c012" becomes "35092012".
  for (char& C : Result)
    if (C >= 'a' && C <= 'f') C = static_cast<char>(C - 49);
  // Without a leading zero the id keeps its full length when it is converted to a number.
  if (!Result.empty() && Result[0] == '0') Result[0] = '1';
  // The ninth digit is derived from the first eight. Nine digits still fit a signed 32-bit number,
  // which FillSession relies on.
  Result += static_cast<char>('0' + CRC32Unit::CRC32(Result) % 10);
  return Result;
}

void TMeetingItem::SplitId(AnsiString& ID, AnsiString& FQDN) {
  const size_t At = ID.find('@');
  if (At == AnsiString::npos) {
    FQDN.clear();
  } else {
    FQDN = ID.substr(At + 1);
    ID.resize(At);
  }
  // The server's own domain, in whatever letter case, counts as no domain. An empty FQDN thus
  // marks a local meeting, however its id was written.
  if (!FQDN.empty() && rtl::SameText(FQDN, StructureUnit::GetBasicMeetingDomain())) FQDN.clear();
}

AnsiString TMeetingItem::ParseIdFromXML(const TXMLObject& XML, AnsiString& MeetingFQDN) {
  AnsiString ID = XMLUnit::GetXMLValue(&XML, "id");
  SplitId(ID, MeetingFQDN);
  return ID;
}

AnsiString TMeetingItem::GetTimeStamp() { return rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", rtl::Now()); }

// ImportFromXmlItem reads these same names back. A field added on one side alone would be lost the
// next time the event is rewritten.
void TMeetingItem::ExportIntoItemXML(TXMLObject& XML, std::string_view) const {
  XML.AddChild("type", Type_);
  XML.AddChild("id", ID);
  XML.AddChild("eventid", EventID);
  XML.AddChild("last-mod", Modified);
  XML.AddChild("created", Created);
  XML.AddChild("dtstart", DTStart);
  XML.AddChild("dtend", DTEnd);
  XML.AddChild("createdby", CreatedBy);
  XML.AddChild("organizer", Organizer);
  XML.AddChild("summary", Summary);
  XML.AddChild("desktop", Desktop);
  XML.AddChild("started", std::string_view(Started ? "1" : "0"));
  XML.AddChild("starttime", std::string_view(std::to_string(StartTime)));
}

void TMeetingItem::ImportFromXmlItem(const TXMLObject& XML, bool Internal) {
  using XMLUnit::GetXMLValue;
  Type_ = GetXMLValue(&XML, "type");
  DTStart = GetXMLValue(&XML, "dtstart");
  DTEnd = GetXMLValue(&XML, "dtend");
  Organizer = Normalised(GetXMLValue(&XML, "organizer"));
  Summary = GetXMLValue(&XML, "summary");
  Desktop = GetXMLValue(&XML, "desktop");
  EventID = GetXMLValue(&XML, "eventid");
  // Outside the server's own file the XML may not set the id, the time stamps, the started state
  // or the creator; those fields keep their present values.
  if (!Internal) return;
  AnsiString Domain;
  // The domain is dropped, so the item holds the bare id.
  ID = ParseIdFromXML(XML, Domain);
  Modified = GetXMLValue(&XML, "last-mod");
  Created = GetXMLValue(&XML, "created");
  Started = GetXMLValue(&XML, "started") == "1";
  StartTime = Numbers::StrToNum(GetXMLValue(&XML, "starttime"));
  CreatedBy = GetXMLValue(&XML, "createdby");
}

// Takes the same fields as the XML import does without Internal; an id or a started state among
// the parameters is ignored.
void TMeetingItem::ImportFromParamsItem(std::string_view Params) {
  Type_ = Param(Params, "type");
  EventID = Param(Params, "eventid");
  DTStart = Param(Params, "dtstart");
  DTEnd = Param(Params, "dtend");
  Organizer = Normalised(Param(Params, "organizer"));
  Summary = Param(Params, "summary");
  Desktop = Param(Params, "desktop");
}

std::unique_ptr<TMeetingItem> TMeetingItem::ImportFromParams(std::string_view Params) {
  // Blank parameters give null, which the caller has to test for.
  if (rtl::Trim(Params).empty()) return nullptr;
  auto Item = std::make_unique<Mikogo::TMikogo>();
  Item->ImportFromParamsItem(Params);
  return Item;
}

std::unique_ptr<TMeetingItem> TMeetingItem::ImportFromXml(const TXMLObject& XML, bool Internal) {
  auto Item = std::make_unique<Mikogo::TMikogo>();
  Item->ImportFromXmlItem(XML, Internal);
  return Item;
}

// The event sits one level down, inside a document node. ConferenceXML takes that child out and
// puts it under the file's root.
std::unique_ptr<TXMLObject> TMeetingItem::ExportAsXml(std::string_view Account) const {
  auto Doc = std::make_unique<TXMLObject>();
  ExportIntoItemXML(*Doc->AddChild("event"), Account);
  return Doc;
}

AnsiString TMeetingItem::GetMeetingURL() const {
  AnsiString URL = MailServer.WebMailURL.Str();
  if (!URL.empty() && URL.back() != '/') URL += "/";
  return URL + "?meeting=" + ID;
}

AnsiString TMeetingItem::GetMeetingSip() const {
  const AnsiString SIP = MailServer.MeetingSIP.Str();
  // An alias "conf" and the id 123456789 give "conf*123456789" before the "@".
  return MimeUnit::ExtractAlias(SIP) + "*" + ID + "@" + MimeUnit::ExtractDomain(SIP);
}

AnsiString TMeetingItem::GetMeetingMessage() const {
  const AnsiString English = ServerLocalization::TServerLocalization::GetString("meeting_message", "en");
  const AnsiString Local = ServerLocalization::TServerLocalization::GetString("meeting_message");
  // The English text follows the local one, unless the local text is missing or the same.
  AnsiString Text = (!Local.empty() && Local != English) ? Local + "\r\n\r\n" + English : English;
  const std::pair<const char*, AnsiString> Fields[] = {{"%meeting_id%", ID},
                                                        {"%meeting_number%", MailServer.MeetingNumber.Str()},
                                                        {"%meeting_sip%", GetMeetingSip()},
                                                        {"%meeting_url%", GetMeetingURL()}};
  // Each pass copies into Out and goes on behind the placeholder, so a value that contains its own
  // placeholder is not expanded again and the loop ends. Fields are handled in order, so a later
  // placeholder inside an earlier value is still replaced.
  for (const auto& [Name, Value] : Fields) {
    AnsiString Out;
    size_t From = 0, At;
    while ((At = Text.find(Name, From)) != AnsiString::npos) {
      Out.append(Text, From, At - From);
      Out += Value;
      From = At + std::strlen(Name);
    }
    Out.append(Text, From, AnsiString::npos);
    Text = std::move(Out);
  }
  return Text;
}

// Both the organizer and the creator qualify. Addresses match when they are equal without regard
// to case or lead to the same primary address; an empty account is refused.
bool TMeetingItem::IsOrganizer(std::string_view Account) const {
  const AnsiString A = Normalised(Account);
  if (A.empty()) return false;
  const AnsiString Primary = rtl::LowerCase(AccountUnit::GetPrimaryEmail(A));
  auto Same = [&](const AnsiString& Other) {
    // A meeting with an empty organizer or creator field is matched by nobody through that field.
    if (Other.empty()) return false;
    return rtl::SameText(Other, A) || rtl::LowerCase(AccountUnit::GetPrimaryEmail(Other)) == Primary;
  };
  return Same(Normalised(Organizer)) || Same(Normalised(CreatedBy));
}

// Fills in the item and logs; the caller still has to store it with xaAdd.
bool TMeetingItem::CreateMeeting(std::string_view Account, int32_t&) {
  ID = NewMeetingID();
  Created = Modified = GetTimeStamp();
  CreatedBy = AnsiString(Account);
  TMeetingRequest::DoLog(ID, "Meeting created by " + AnsiString(Account));
  return true;
}

bool TMeetingItem::DeleteMeeting(std::string_view Account, int32_t&) {
  TMeetingRequest::DoLog(ID, "Meeting deleted by " + AnsiString(Account));
  return true;
}

bool TMeetingItem::ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode) {
  if (!IsOrganizer(Account)) {
    ErrorCode = merOnlyOrganizer;
    return false;
  }
  // The id, the event id, the creation data and the started state are not taken over. As CreatedBy
  // stays, the creator still passes IsOrganizer after the organizer has been changed.
  Type_ = Itm.Type_;
  DTStart = Itm.DTStart;
  DTEnd = Itm.DTEnd;
  Organizer = Normalised(Itm.Organizer);
  Summary = Itm.Summary;
  Desktop = Itm.Desktop;
  Modified = GetTimeStamp();
  TMeetingRequest::DoLog(ID, "Meeting Modified by " + AnsiString(Account));
  return true;
}

bool TMeetingItem::StartMeeting(std::string_view Account, bool, int32_t& ErrorCode) {
  if (!IsOrganizer(Account)) {
    ErrorCode = merOnlyOrganizer;
    return false;
  }
  AnsiString Reply;
  // The service is asked before any state changes, so a failed start leaves the item as it was. No
  // answer and an answer other than "1" are reported as different errors.
  if (!SIPCommand(Reply, "SIPMeetingCheckConfiguration")) {
    ErrorCode = merVoIP;
    return false;
  }
  if (Reply != "1") {
    ErrorCode = merVoIPConfig;
    return false;
  }
  // Starting a running meeting succeeds but keeps the first StartTime, from which ShouldBeStopped
  // counts its delay.
  if (!Started) {
    Started = true;
    StartTime = UnixNow();
    TMeetingRequest::DoLog(ID, "Meeting started by " + AnsiString(Account));
  }
  return true;
}

// Changes the item alone; the file follows when the caller saves it with xaUpdate.
bool TMeetingItem::StopMeeting(int32_t&) {
  Started = false;
  TMeetingRequest::DoLog(ID, "Meeting stopped");
  return true;
}

bool TMeetingItem::ShouldBeStopped(int32_t&) {
  // The delay gives participants time to join. It is tested first, so no pipe command is sent for
  // a meeting that has just started, and the subtraction is done in 64 bits to avoid overflow.
  if (!Started || static_cast<int64_t>(UnixNow()) - StartTime < MeetingEmptyStopDelay) return false;
  AnsiString Reply;
  // When the service does not answer, the meeting goes on; it takes an explicit "0" to stop it.
  if (!SIPCommand(Reply, "SIPMetingParticipants", ID)) return false;
  return rtl::Trim(Reply) == "0";
}

// False has two meanings: after a failed command ErrorCode is merVoIP, after a plain refusal it is
// left untouched. ManageMeetingParticipant depends on that difference.
bool TMeetingItem::HasSpecialPermissions(std::string_view CallId, int32_t& ErrorCode) const {
  AnsiString Reply;
  if (!SIPCommand(Reply, "SIPMeetinghasSpecialPermissions", ID, CallId)) {
    ErrorCode = merVoIP;
    return false;
  }
  return Reply == "1";
}

int32_t TMeetingItem::GetMeetingExtendedInfo(std::string_view CallId, AnsiString& Participants,
                                             AnsiString& RecordingData) const {
  AnsiString Reply;
  // On failure both output texts are left as they were; on success the reply is read as
  // "&"-separated parameters.
  if (!SIPCommand(Reply, "SIPMetingExtendedInfo", ID, Organizer, CallId)) return merVoIP;
  Participants = Param(Reply, "participants");
  RecordingData = Param(Reply, "recordingdata");
  return 0;
}

AnsiString TMeetingItem::GetMeetingParticipants(std::string_view CallId, int32_t& ErrorCode) {
  AnsiString Participants, RecordingData;
  ErrorCode = GetMeetingExtendedInfo(CallId, Participants, RecordingData);
  return Participants;
}

AnsiString TMeetingItem::ManageMeetingParticipant(bool Auth, std::string_view Credentials,
                                                  std::string_view ParticipantId, std::string_view Params,
                                                  int32_t& ErrorCode) const {
  // Auth decides what Credentials holds: an account to compare with the organizer, or a call id
  // whose permissions the VoIP service knows.
  if (Auth) {
    if (!IsOrganizer(Credentials)) {
      ErrorCode = merOnlyOrganizer;
      return {};
    }
  } else {
    // Starts at 0 so that a refusal, which sets no code, can be reported as merSpecialPermissions
    // and a failed command as merVoIP.
    int32_t Code = 0;
    if (!HasSpecialPermissions(Credentials, Code)) {
      ErrorCode = Code ? Code : merSpecialPermissions;
      return {};
    }
  }
  AnsiString Reply;
  if (!SIPCommand(Reply, "SIPManageMetingParticipant", ID, ParticipantId, Params)) {
    ErrorCode = merVoIP;
    return {};
  }
  return Reply;
}

// Records the state in the item alone; saving is left to the caller.
bool TMeetingItem::ManageDesktopSession(std::string_view, bool Start, int32_t&) {
  Desktop = Start ? "1" : "0";
  return true;
}

AnsiString TMeetingItem::ExportAsParams(std::string_view, bool Short) {
  AnsiString S;
  AddParam(S, "type=", Type_);
  // The id goes out with this server's domain, so that the receiver can tell where the meeting
  // lives. SplitId takes the domain off again.
  AddParam(S, "id=", ID + "@" + StructureUnit::GetBasicMeetingDomain());
  AddParam(S, "eventid=", EventID);
  AddParam(S, "last-mod=", Modified);
  AddParam(S, "created=", Created);
  AddParam(S, "dtstart=", DTStart);
  AddParam(S, "dtend=", DTEnd);
  AddParam(S, "createdby=", CreatedBy);
  AddParam(S, "organizer=", Normalised(Organizer));
  AddParam(S, "summary=", Summary);
  AddParam(S, "started=", Started ? "1" : "0");
  AddParam(S, "starttime=", std::to_string(StartTime));
  AddParam(S, "desktop=", Desktop);
  // The short form leaves out the joining details, whose message text has to be assembled from the
  // localized strings.
  if (!Short) {
    AddParam(S, "information_url=", GetMeetingURL());
    AddParam(S, "information_sip=", GetMeetingSip());
    AddParam(S, "information_body=", GetMeetingMessage());
    AddParam(S, "information_pstn=", MailServer.MeetingNumber.Str());
  }
  return S;
}

void TMeetingItem::FillSession(SessionUnit::TSession& Sess) const {
  // Clears the fields that are not set below. This requires TSession to be plain data.
  std::memset(&Sess, 0, sizeof Sess);
  Sess.Protocol = ServicesFuncUnit::stMeeting;
  // The id is all digits, so it doubles as the session number.
  Sess.ID = Sess.SessionHandle = static_cast<uint32_t>(Numbers::StrToNum(ID));
  Sess.Start = rtl::UnixToDateTime(StartTime);
  Sess.Server = 1;
  // A meeting has no client address, so this field carries the summary, and Value carries the
  // organizer or, failing that, the creator.
  Sess.IP.Assign(Summary);
  Sess.Value.Assign(Organizer.empty() ? CreatedBy : Organizer);
}

// ---- TMeetingRequest -----------------------------------------------------------------------------

void TMeetingRequest::DoLog(std::string_view MeetingID, std::string_view Msg) {
  CommandUnit::DoLog(CommandUnit::ltMeeting, "SYSTEM", "[" + AnsiString(MeetingID) + "] " + AnsiString(Msg),
                     StructureUnit::ltDebug);
}

AnsiString TMeetingRequest::GetMeetingAddr(std::string_view FQDN) {
  AnsiString Host(FQDN);
  // A single colon introduces a port, which is cut off: "host:443" becomes "host". Two or more
  // colons mean an IPv6 address, which is kept whole.
  if (const size_t Colon = Host.find(':'); Colon != AnsiString::npos && Host.find(':', Colon + 1) == AnsiString::npos)
    Host.resize(Colon);
  // An IP address has no SRV record to look up, so the caller gets no alternative address.
  if (Host.empty() || SocketsUnit::IsIP(Host)) return {};
  AnsiString Answer;
  // 33 is the DNS type number of SRV records.
  DNSUnit::DNSGetQuery(AnsiString(MeetingSRVPrefix) + Host, 33, Answer);
  // The record to use by priority and weight, not the first in the answer.
  const std::vector<DNSUnit::TSRVRecord> Records = DNSUnit::ParseSRVLines(Answer);
  const int Chosen = DNSUnit::SelectSRVRecord(Records, std::random_device{}());
  // A negative index means that no record was usable; the empty result ends the search for another
  // address.
  if (Chosen < 0) return {};
  const DNSUnit::TSRVRecord& R = Records[static_cast<size_t>(Chosen)];
  if (R.Target.empty() || R.Port <= 0 || R.Port > 65535) return {};
  return R.Target + ":" + std::to_string(R.Port);
}

AnsiString TMeetingRequest::SendRemoteData(std::string_view Data, std::string_view FQDN, int32_t& Err,
                                           int Timeout) {
  Err = 0;
  if (!IsMeetingDomain(FQDN)) {
    Err = merRemoteError;
    return {};
  }
  const AnsiString URL = "https://" + AnsiString(FQDN) + "/wcs/";
  // The verb and the request body travel in one string, parted by the first line break.
  const AnsiString Method = "POST\n" + AnsiString(Data);
  const AnsiString Headers =
      "Content-Length: " + std::to_string(Data.size()) + "\r\n" + "Content-Type: " + "text/xml" + "\r\n";
  // A timeout of zero or less selects the default. Each of the two attempts gets the whole time,
  // so a call can last about twice as long, plus the DNS query.
  const int Wait = Timeout > 0 ? Timeout : MeetingRemoteTimeout;
  int HTTPError = 0;
  AnsiString Answer;
  {
    HTTPUnit::TDownloadURLInfo Info;
    Answer = HTTPUnit::DownloadURLFile(URL, false, Method, Headers, 0, {}, &Info, true, &HTTPError, true, Wait);
  }
  // The host itself is tried first, and its SRV record is looked up when that brings no answer.
  // The second attempt keeps the URL and passes the found host and port in Info.Host.
  if (Answer.empty()) {
    const AnsiString Addr = GetMeetingAddr(FQDN);
    if (!Addr.empty()) {
      HTTPUnit::TDownloadURLInfo Info;
      Info.Host = Addr;
      Answer = HTTPUnit::DownloadURLFile(URL, false, Method, Headers, 0, {}, &Info, true, &HTTPError, true, Wait);
    }
  }
  if (Answer.empty()) {
    // HTTPError is shared by both attempts, so after a second attempt it can hold that one's code.
    Err = HTTPError == HTTPUnit::HTTPErrorTimeout        ? merRemoteTimeout
          : HTTPError == HTTPUnit::HTTPErrorNoConnection ? merRemoteConnect
          : HTTPError == HTTPUnit::HTTPErrorClosed       ? merRemoteDisconnected
                                                         : merRemoteError;
    return {};
  }
  AnsiString Value;
  // The return value is not needed here: after a failure Err is nonzero and Value is empty.
  ReadRemoteAnswer(Answer, Value, Err);
  return Value;
}

bool TMeetingRequest::ReadRemoteAnswer(std::string_view Answer, AnsiString& Value, int32_t& Err) {
  Value.clear();
  Err = 0;
  // The size is limited before parsing, so an oversized answer is not built into a document.
  if (Answer.empty() || Answer.size() > MeetingMaxResponseSize) {
    Err = merRemoteError;
    return false;
  }
  TXMLObject Doc;
  Doc.ParseXML(Answer);
  TXMLObject* IQ = nullptr;
  Doc.XPath("body/iq", XMLUnit::xetXML, &IQ);
  // IQ stays null when the answer has no "body/iq" element.
  if (!IQ) {
    Err = merRemoteError;
    return false;
  }
  if (IQ->Attribute("type") == "result") {
    Value = XMLUnit::GetXMLValue(IQ, "value");
    return true;
  }
  Err = Numbers::StrToNum(XMLUnit::GetXMLValue(IQ, "error_code"));
  // An error answer without a usable code must not leave Err at 0, which would look like success
  // to the caller.
  if (Err == 0) Err = merRemoteError;
  return false;
}

bool TMeetingRequest::ConferenceXML(std::string_view ID, TXMLAction Action, std::unique_ptr<TMeetingItem>* RItem,
                                    const TMeetingItem* NewItem) {
  // Held from loading to saving, so that two changes cannot each start from the same old file and
  // lose one another's work.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlConferencesFile, "meetingAPI_ConferenceXML");
  TXMLObject Doc;
  // Going on with an empty document would replace the whole file by the one new event.
  if (!LoadConferences(Doc)) {
    DoLog(ID, "conferences.xml cannot be read; it is left unchanged");
    return false;
  }
  TXMLObject* Root = Doc.Child("xml");
  if (!Root) Root = Doc.AddChild("xml");
  size_t Index = 0;
  TXMLObject* Found = nullptr;
  // Adding does not look for an existing event with the same id; the other actions fail when the
  // id is unknown.
  if (Action != xaAdd) {
    Found = FindEvent(*Root, ID, &Index);
    if (!Found) return false;
  }
  // Moving the event out leaves a null pointer in the wrapper's list, so the list is cleared. The
  // result is null when there is no item to export.
  auto EventOf = [&]() -> std::unique_ptr<TXMLObject> {
    if (!NewItem) return nullptr;
    auto New = NewItem->ExportAsXml({});
    if (New->Children.empty()) return nullptr;
    std::unique_ptr<TXMLObject> Event = std::move(New->Children[0]);
    New->Children.clear();
    return Event;
  };
  switch (Action) {
    case xaAdd: {
      auto E = EventOf();
      if (!E) return false;
      Root->AddChild(std::move(E));
      break;
    }
    case xaUpdate: {
      auto E = EventOf();
      if (!E) return false;
      // Replaces the event as a whole: child elements that the item does not export are gone
      // afterwards.
      Root->Children[Index] = std::move(E);
      break;
    }
    case xaDelete:
      Root->Children.erase(Root->Children.begin() + static_cast<std::ptrdiff_t>(Index));
      break;
    // Returns before the save below. The caller gets an item of its own, so changes to it have to
    // come back through xaUpdate.
    case xaGet:
      if (RItem) *RItem = TMeetingItem::ImportFromXml(*Found, true);
      return true;
  }
  const AnsiString Path = ConferencesPath();
  // The old file's time has to be read before the save replaces it. The new time is the old one
  // plus 4 seconds, so two writes in quick succession still get different times; without an old
  // file the present time is used.
  double NewTime = rtl::Now();
  const int32_t OldAge = FileUnit::FileAgeUTF8(Path, true);
  double OldTime = 0;
  if (OldAge != -1 && rtl::FileDateToDateTime(OldAge, OldTime)) NewTime = OldTime + 4.0 / 86400.0;
  const bool Written = SystemUnit::SaveStringToFile(Root->XML(true, true), Path, false, false, true, true);
  if (!Written) return false;
  FileUnit::SetFileTime(Path, rtl::DateTimeToFileDate(NewTime), true);
  AnsiString Reply;
  // Sent after the new file is in place, so the service reads the new content. The outcome is
  // ignored: the change is stored even if the service does not answer.
  SIPCommand(Reply, "SIPMetingReloadConfig");
  return true;
}

bool TMeetingRequest::ReadConferenceDocument(std::string_view Text, TXMLObject& Doc) {
  Doc.Reset();
  if (Text.size() > MeetingMaxConferenceFileSize) return false;
  // Blank text is a valid empty list, unlike text that does not parse. That difference lets
  // ConferenceXML create the first event but refuse to overwrite a damaged file.
  if (rtl::Trim(Text).empty()) return true;
  if (!Doc.ParseXML(Text) || !Doc.Child("xml")) {
    Doc.Reset();
    return false;
  }
  return true;
}

std::vector<std::unique_ptr<TMeetingItem>> TMeetingRequest::ReadConferences(const TXMLObject& Doc,
                                                                            bool StartedOnly) {
  std::vector<std::unique_ptr<TMeetingItem>> List;
  size_t Read = 0;
  if (const TXMLObject* Root = Doc.Child("xml")) {
    for (const auto& E : Root->Children) {
      if (E->XMLTagName != "event") continue;
      // Counts the events read, not those kept: with StartedOnly, meetings that are not started
      // use up the limit too.
      if (++Read > MeetingMaxConferences) break;
      auto Item = TMeetingItem::ImportFromXml(*E, true);
      if (StartedOnly && !Item->Started) continue;
      List.push_back(std::move(Item));
    }
  }
  return List;
}

bool TMeetingRequest::ConferenceList(std::vector<std::unique_ptr<TMeetingItem>>& List, bool StartedOnly,
                                     std::map<AnsiString, int32_t>* CountHash) {
  TXMLObject Doc;
  {
    // Released before the pipe command below, so a slow VoIP service does not hold up other users
    // of the file.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlConferencesFile, "meetingAPI_ConferenceList");
    // An unreadable file is shown as an empty list here, which loses nothing, as this method does
    // not write the file.
    if (!LoadConferences(Doc)) Doc.Reset();
  }
  for (auto& Item : ReadConferences(Doc, StartedOnly)) List.push_back(std::move(Item));
  // The counts are an extra: if the service does not answer, the map stays as it was and the list
  // is still returned.
  if (CountHash) {
    AnsiString Reply;
    if (SIPCommand(Reply, "SIPAllMetingsParticipants")) {
      size_t From = 0, Lines = 0;
      // The limit bounds the work on a long reply; blank lines count towards it.
      while (From < Reply.size() && Lines++ < MeetingMaxCountLines) {
        size_t End = Reply.find('\n', From);
        if (End == AnsiString::npos) End = Reply.size();
        AnsiString Line = rtl::Trim(std::string_view(Reply).substr(From, End - From));
        From = End + 1;
        const size_t Amp = Line.find('&');
        // A line has the form "id&count": "123456789&4" stores 4. Without "&", substr takes the
        // whole line as the id and the count is 0.
        const AnsiString MID = Line.substr(0, Amp);
        if (MID.empty()) continue;
        (*CountHash)[MID] = Amp == AnsiString::npos ? 0 : Numbers::StrToNum(Line.substr(Amp + 1));
      }
    }
  }
  return true;
}

bool TMeetingRequest::StartedConferenceCount(int32_t& Count) {
  std::vector<std::unique_ptr<TMeetingItem>> List;
  const bool Result = ConferenceList(List, true, nullptr);
  // List starts out empty, so its size is the number of started meetings.
  Count = static_cast<int32_t>(List.size());
  return Result;
}

bool TMeetingRequest::StopMeeting(std::string_view ID, int32_t& Err) {
  std::unique_ptr<TMeetingItem> Item;
  // The file is read and written in two separate calls; a meeting that cannot be read is reported
  // as an invalid id.
  if (!ConferenceXML(ID, xaGet, &Item, nullptr) || !Item) {
    Err = merInvalidID;
    return false;
  }
  if (!Item->StopMeeting(Err)) return false;
  if (!ConferenceXML(ID, xaUpdate, nullptr, Item.get())) {
    Err = merSaveError;
    return false;
  }
  return true;
}

void TMeetingRequest::CheckStartedMeetings() {
  std::vector<std::unique_ptr<TMeetingItem>> List;
  // Works on a snapshot taken before the VoIP queries, so the file is not locked while the service
  // is asked about each meeting.
  ConferenceList(List, true, nullptr);
  for (auto& Item : List) {
    int32_t Err = 0;
    if (!Item->ShouldBeStopped(Err)) continue;
    // Each stopped meeting is saved by itself. If it was deleted in the meantime, xaUpdate finds
    // no event and writes nothing.
    if (Item->StopMeeting(Err)) ConferenceXML(Item->ID, xaUpdate, nullptr, Item.get());
  }
}

void TMeetingRequest::CheckStartedMeetingsInBackground() {
  // The thread frees itself when it ends, so the pointer must not be used after Resume.
  auto* Thread = new TMeetingCheckThread();
  Thread->Resume();
}

// ---- TMeetingCheckThread ---------------------------------------------------------------------

TMeetingCheckThread::TMeetingCheckThread() : TSafeThread(true) { SetFreeOnTerminate(true); }

void TMeetingCheckThread::Execute() {
  bool WasRunning;
  {
    // The test and the setting share one lock, so of two threads starting together just one sees
    // false and does the work.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "meetingAPI_803");
    WasRunning = gMeetingCheckRunning;
    gMeetingCheckRunning = true;
  }
  // Leaves without clearing the flag, which belongs to the thread still at work.
  if (WasRunning) return;
  try {
    // An exception is swallowed so that the reset below still runs; otherwise later checks would
    // find the flag set and leave at once.
    TMeetingRequest::CheckStartedMeetings();
  } catch (...) {
  }
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "meetingAPI_803");
  gMeetingCheckRunning = false;
}

// ---- Start notifier ------------------------------------------------------------------------

void TNotifierEvent::Set() {
  {
    std::lock_guard<std::mutex> L(FLock);
    // Set under the mutex, so a waiter cannot miss the change between testing the flag and going
    // to sleep. None of the methods here clears it again.
    FSet = true;
  }
  FCond.notify_all();
}

bool TNotifierEvent::WaitFor(uint32_t Ms) {
  std::unique_lock<std::mutex> L(FLock);
  // The predicate covers spurious wake-ups and an event that was set before the wait began. False
  // means that the time ran out.
  return FCond.wait_for(L, std::chrono::milliseconds(Ms), [this] { return FSet; });
}

bool TNotifierEvent::IsSet() {
  std::lock_guard<std::mutex> L(FLock);
  return FSet;
}

void TNotifierEvent::Retain(TNotifierEvent* Evn) {
  if (Evn) ++Evn->RefCount;
}

// Deletes the event with its last reference and clears the caller's pointer in either case, so it
// cannot be used again by mistake.
void TNotifierEvent::Release(TNotifierEvent*& Evn) {
  if (!Evn) return;
  if (--Evn->RefCount <= 0) delete Evn;
  Evn = nullptr;
}

TStartNotifier::~TStartNotifier() {
  // Frees the events still waited for, so no thread may be waiting on one at that time.
  for (auto& [ID, E] : Events) delete E;
}

// Waiters on the same meeting share one event. Each call has to be paired with one StopWaiting,
// until which the returned pointer stays valid.
TNotifierEvent* TStartNotifier::StartWaiting(std::string_view MeetingId) {
  std::lock_guard<std::mutex> L(CS);
  auto It = Events.find(AnsiString(MeetingId));
  if (It == Events.end()) It = Events.emplace(AnsiString(MeetingId), new TNotifierEvent()).first;
  else TNotifierEvent::Retain(It->second);
  return It->second;
}

void TStartNotifier::StopWaiting(std::string_view MeetingId) {
  std::lock_guard<std::mutex> L(CS);
  auto It = Events.find(AnsiString(MeetingId));
  if (It == Events.end()) return;
  TNotifierEvent* E = It->second;
  // For the last waiter the map entry goes first, as Release then deletes the event and the map
  // would be left with a dangling pointer. E is a copy because Release clears its argument.
  if (E->RefCount <= 1) Events.erase(It);
  TNotifierEvent::Release(E);
}

// Wakes the present waiters whatever the status value is. Without a waiter nothing is remembered,
// so a later StartWaiting begins with a fresh event.
void TStartNotifier::SetStatus(std::string_view MeetingId, bool) {
  std::lock_guard<std::mutex> L(CS);
  auto It = Events.find(AnsiString(MeetingId));
  if (It != Events.end()) It->second->Set();
}

// Counts the meetings being waited for, not the waiting threads.
size_t TStartNotifier::Count() {
  std::lock_guard<std::mutex> L(CS);
  return Events.size();
}

}  // namespace MeetingAPI
