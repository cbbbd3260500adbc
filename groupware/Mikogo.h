#pragma once
// Mikogo: the meeting item every online meeting of the system uses, a
// `MeetingAPI::TMeetingItem` that can carry a desktop-sharing session of the
// web-meeting service. Sessions are reserved, queried and closed by form
// posts over HTTPS to the service's meeting planner; the browser's desktop
// client is given the parameters to start or join the session.
//
// The service's address and its partner credentials are settings
// (`SetMikogoSettings`), with no built-in values: while the address, the
// partner password or the Basic credential is empty no request is made.
// Credentials travel only in the Authorization header and the form body,
// never in a URL or a log line. An answer is parsed only up to
// `MikogoMaxResponseSize`.

#include <cstdint>
#include <string>
#include <string_view>

#include "groupware/MeetingAPI.h"

namespace Mikogo {

using AnsiString = std::string;

/// Largest answer of the meeting planner that is parsed (bytes); a longer
/// one counts as an invalid answer.
inline constexpr size_t MikogoMaxResponseSize = 256 * 1024;
/// Wait for the meeting planner, ms.
inline constexpr int MikogoTimeout = 30000;
/// Path of the planner's actions under the service address.
inline constexpr std::string_view MikogoServicePath = "/meetingplanner/WebService_v1.asmx/";

/// Deployment settings of the client.
struct TMikogoSettings {
  /// Service address, e.g. "https://planner.example.net" (no final "/").
  AnsiString BaseURL;
  /// Partner id sent with every request.
  AnsiString PartnerID = "Zandrel";
  /// Partner password, stored Base64-encoded; decoded before use.
  AnsiString PartnerPass;
  /// Base64 of "user:password", sent unchanged after "Basic ".
  AnsiString Credential;
};
void SetMikogoSettings(const TMikogoSettings& Settings);
TMikogoSettings GetMikogoSettings();

enum MikogoSessionStatus : uint8_t { mssEnded = 0, mssActive = 1, mssReserved = 2, mssStarting = 3, mssError = 4 };

/// The user id of an address: its local part; one holding "'" has each
/// "'" made "_" and "_" + the first 10 hexadecimal digits of the MD5 of the
/// unchanged local part appended.
AnsiString CreateUserID(std::string_view Alias);

class TMikogo : public MeetingAPI::TMeetingItem {
 public:
  AnsiString SessionKey, Topic, ScreenName, PlannedStartTime, PlannedStartTimeLocal, ExpectedDuration, TimeZone;

  /// Posts Action with the form of the planner; the answer, empty when
  /// none came (or no request was made for missing settings).
  static AnsiString PostRequest(std::string_view Action, std::string_view SessionKey, std::string_view Email,
                                std::string_view SessionPass, std::string_view AdditionalParams);
  static AnsiString GetDetails(std::string_view SessionKey, std::string_view Email, std::string_view SessionPass);
  static MikogoSessionStatus GetStatus(std::string_view SessionKey, std::string_view Email,
                                       std::string_view SessionPass);
  /// The status in a "getDetails" answer: `mssError` for an empty or
  /// invalid answer, an error element (logged) or a missing status.
  static MikogoSessionStatus ReadStatus(std::string_view Answer);
  /// Closes a reservation; true when an answer without "<error>" came.
  static bool Stop(std::string_view SessionKey, std::string_view Email, std::string_view SessionPass);

  /// Reserves a desktop session for Account: 116 no answer, 117 no "root",
  /// 114 an error answer (logged).
  bool StartDesktopSession(std::string_view Account, int32_t& ErrorCode);
  /// Takes the session of a "createReservation" answer: 116 empty, 117 no
  /// "root" (or above `MikogoMaxResponseSize`), 114 an error element
  /// (logged to the meeting log).
  bool ReadReservation(std::string_view Answer, int32_t& ErrorCode);
  bool ManageDesktopSessionInternal(std::string_view Account, bool Start, bool WasStarted, int32_t& ErrorCode);
  /// The desktop client's parameters (URL query); empty without a session.
  AnsiString GetAppletParams(std::string_view Account) const;

  void ExportIntoItemXML(XMLUnit::TXMLObject& XML, std::string_view Account) const override;
  void ImportFromXmlItem(const XMLUnit::TXMLObject& XML, bool Internal) override;
  bool CreateMeeting(std::string_view Account, int32_t& ErrorCode) override;
  bool DeleteMeeting(std::string_view Account, int32_t& ErrorCode) override;
  bool ModifyMeeting(std::string_view Account, const MeetingAPI::TMeetingItem& Itm, int32_t& ErrorCode) override;
  bool StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode) override;
  bool StopMeeting(int32_t& ErrorCode) override;
  bool ShouldBeStopped(int32_t& ErrorCode) override;
  bool ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode) override;
  AnsiString ExportAsParams(std::string_view Account, bool Short) override;
};

}  // namespace Mikogo
