#pragma once
// MeetingAPI: online meetings attached to groupware events. `TMeetingItem`
// describes one meeting (id, event, times, organizer, desktop sharing,
// running state) and talks to the VoIP service through its pipe commands;
// `TMeetingRequest` keeps the server's meetings in "conferences.xml" in the
// configuration folder, sends requests to the conference server of another
// domain over HTTPS, writes the meeting log and stops running meetings that
// have emptied; `TMeetingCheckThread` runs that check in the background,
// one at a time; `TStartNotifier` lets callers wait until a meeting starts.
//
// Every item the system creates is a `Mikogo::TMikogo` (groupware/Mikogo.h),
// which adds the desktop-sharing session of the web-meeting service.
//
// Outside input is bounded: a conference server's answer by
// `MeetingMaxResponseSize`, the conference file by `MeetingMaxConferenceFileSize`
// and `MeetingMaxConferences`; every answer is parsed by the tolerant XML
// tree. Meeting ids are only compared, never used to build a path or a
// query. No routine raises.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ThreadTools.h"

namespace XMLUnit {
class TXMLObject;
}
namespace SessionUnit {
struct TSession;
}

namespace MeetingAPI {

using AnsiString = std::string;

// ---- Limits and settings ---------------------------------------------------------------------

/// Largest answer of a conference server that is parsed (bytes); a longer
/// one is a communication error (122).
inline constexpr size_t MeetingMaxResponseSize = 1024 * 1024;
/// Largest "conferences.xml" that is read (bytes). A larger file, or one
/// that cannot be read or parsed, is left as it is: changes are refused.
inline constexpr size_t MeetingMaxConferenceFileSize = 16 * 1024 * 1024;
/// Most meetings read from the conference file.
inline constexpr size_t MeetingMaxConferences = 10000;
/// Most lines of a participant-count answer of the VoIP service.
inline constexpr size_t MeetingMaxCountLines = 10000;
/// Wait for a pipe command of the VoIP service, ms.
inline constexpr uint32_t MeetingPipeTimeout = 10000;
/// Wait for a conference server, ms (when the caller gives 0).
inline constexpr int MeetingRemoteTimeout = 30000;
/// A started meeting without participants is stopped after this many
/// seconds at the earliest.
inline constexpr int64_t MeetingEmptyStopDelay = 60;
/// The conference file in the configuration folder.
inline constexpr std::string_view ConferencesFileName = "conferences.xml";
/// The DNS SRV prefix of a conference server.
inline constexpr std::string_view MeetingSRVPrefix = "_zandrel-meeting._tcp.";

// ---- Error codes -----------------------------------------------------------------------------

inline constexpr int32_t merMissingAccount = 101;
inline constexpr int32_t merInvalidInfo = 102;
inline constexpr int32_t merNotAuthenticated = 103;
inline constexpr int32_t merInvalidID = 104;
inline constexpr int32_t merSaveError = 105;
inline constexpr int32_t merServiceDisabled = 111;
inline constexpr int32_t merOnlyOrganizer = 113;
inline constexpr int32_t merMikogoError = 114;
inline constexpr int32_t merMikogoStop = 115;
inline constexpr int32_t merMikogoEmpty = 116;
inline constexpr int32_t merMikogoXML = 117;
inline constexpr int32_t merRemoteTimeout = 119;
inline constexpr int32_t merRemoteConnect = 120;
inline constexpr int32_t merRemoteDisconnected = 121;
inline constexpr int32_t merRemoteError = 122;
inline constexpr int32_t merSpecialPermissions = 132;
inline constexpr int32_t merVoIP = 130;
inline constexpr int32_t merVoIPConfig = 135;

/// True when FQDN can be a meeting domain: a host name or address with an
/// optional port (letters, digits, "-", ".", ":", "[", "]"; at most 255
/// characters). Anything else (a path, a query, credentials) is refused
/// before a URL is made of it.
bool IsMeetingDomain(std::string_view FQDN);

/// The text of a meeting error code (101 ... 136); empty for a code that
/// has none.
AnsiString MeetingErrorDesc(int32_t Code);

// ---- Meeting items ---------------------------------------------------------------------------

/// An online meeting. Boolean operations answer true on success and set
/// ErrorCode on failure.
class TMeetingItem {
 public:
  virtual ~TMeetingItem() = default;

  AnsiString Type_, EventID, Modified, Created, DTStart, DTEnd, CreatedBy, Organizer, Summary, Desktop, ID;
  bool Started = false;
  /// Unix seconds (local clock) of the start.
  int32_t StartTime = 0;

  /// Appends the item's elements to XML ("type", "id", "eventid",
  /// "last-mod", "created", "dtstart", "dtend", "createdby", "organizer",
  /// "summary", "desktop", "started", "starttime").
  virtual void ExportIntoItemXML(XMLUnit::TXMLObject& XML, std::string_view Account) const;
  /// Reads the client's fields from XML; with Internal (the conference
  /// file) also id, times, state and creator.
  virtual void ImportFromXmlItem(const XMLUnit::TXMLObject& XML, bool Internal);
  /// A new id, creation time and creator; logs the creation. True.
  virtual bool CreateMeeting(std::string_view Account, int32_t& ErrorCode);
  /// Logs the deletion. True.
  virtual bool DeleteMeeting(std::string_view Account, int32_t& ErrorCode);
  /// Takes the client's fields of Itm; only the organizer (else 113).
  virtual bool ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode);
  /// Starts the meeting: only the organizer (113); the VoIP service must be
  /// reachable (130) and configured for meetings (135).
  virtual bool StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode);
  /// Marks the meeting stopped. True.
  virtual bool StopMeeting(int32_t& ErrorCode);
  /// True when started at least `MeetingEmptyStopDelay` seconds ago and the
  /// VoIP service counts no participants; false otherwise and when the
  /// service cannot be asked.
  virtual bool ShouldBeStopped(int32_t& ErrorCode);
  /// The participants value of the extended information (its code).
  virtual AnsiString GetMeetingParticipants(std::string_view CallId, int32_t& ErrorCode);
  /// Sets `Desktop` to "1" or "0". True.
  virtual bool ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode);
  /// The parameter form ("name=" URL-encoded value "&" each); unless Short
  /// with the information texts.
  virtual AnsiString ExportAsParams(std::string_view Account, bool Short);

  /// A new meeting id: nine decimal digits, the first never "0", the last
  /// the CRC-32 of the first eight modulo 10.
  static AnsiString NewMeetingID();
  /// ID keeps the part before its first "@", FQDN the part after it
  /// (emptied when it is this server's meeting domain).
  static void SplitId(AnsiString& ID, AnsiString& FQDN);
  /// The "id" element of XML split (`SplitId`); the bare id.
  static AnsiString ParseIdFromXML(const XMLUnit::TXMLObject& XML, AnsiString& MeetingFQDN);
  /// Local now as "yyyy-mm-dd hh:nn:ss".
  static AnsiString GetTimeStamp();
  /// A new item (a `TMikogo`) from URL-query parameters; nullptr when none
  /// of the meeting's names is present.
  static std::unique_ptr<TMeetingItem> ImportFromParams(std::string_view Params);
  /// A new item (a `TMikogo`) from an "event" element.
  static std::unique_ptr<TMeetingItem> ImportFromXml(const XMLUnit::TXMLObject& XML, bool Internal);

  /// Reads the client's fields from URL-query parameters.
  void ImportFromParamsItem(std::string_view Params);
  /// A new document whose child "event" holds the item's XML form.
  std::unique_ptr<XMLUnit::TXMLObject> ExportAsXml(std::string_view Account) const;
  AnsiString GetSummary() const { return Summary; }
  AnsiString GetOrganizer() const { return Organizer; }
  /// The setting `WebMailURL` (with a final "/") + "?meeting=" + id.
  AnsiString GetMeetingURL() const;
  /// Local part of `MeetingSIP` + "*" + id + "@" + its domain.
  AnsiString GetMeetingSip() const;
  /// The localized "meeting_message" with its placeholders filled.
  AnsiString GetMeetingMessage() const;
  /// True when Account is the organizer or the creator (also by primary
  /// address).
  bool IsOrganizer(std::string_view Account) const;
  /// True when the VoIP service grants CallId special permissions.
  bool HasSpecialPermissions(std::string_view CallId, int32_t& ErrorCode) const;
  /// Asks the VoIP service for participants and recording data; 0 or 130.
  int32_t GetMeetingExtendedInfo(std::string_view CallId, AnsiString& Participants, AnsiString& RecordingData) const;
  /// Passes a participant command to the VoIP service. With Auth the
  /// Credentials must be the organizer (113); otherwise the call id in
  /// Credentials needs special permissions (132). The service's reply.
  AnsiString ManageMeetingParticipant(bool Auth, std::string_view Credentials, std::string_view ParticipantId,
                                      std::string_view Params, int32_t& ErrorCode) const;
  /// The server's session record of the running meeting.
  void FillSession(SessionUnit::TSession& Sess) const;
};

// ---- Conference file and conference servers -----------------------------------------------

/// What `ConferenceXML` does.
enum TXMLAction : uint8_t { xaAdd = 0, xaUpdate = 1, xaDelete = 2, xaGet = 3 };

class TMeetingRequest {
 public:
  /// POSTs Data to "https://" + FQDN + "/wcs/" (again through the SRV
  /// address when the first attempt got no answer). The "value" of a
  /// "result" answer; empty with Err set otherwise: 119 time-out, 120 no
  /// connection, 121 disconnected, 122 any other failure (also an answer
  /// above `MeetingMaxResponseSize`, and an FQDN that `IsMeetingDomain`
  /// refuses: no request is made), or the answer's "error_code".
  static AnsiString SendRemoteData(std::string_view Data, std::string_view FQDN, int32_t& Err, int Timeout);
  /// Reads a conference server's answer: true with Value the "value" of a
  /// "result" iq; false with Err 122 for an empty answer, one above
  /// `MeetingMaxResponseSize` or one without "body/iq", else the iq's
  /// "error_code" (122 when that is missing or 0).
  static bool ReadRemoteAnswer(std::string_view Answer, AnsiString& Value, int32_t& Err);
  /// Parses the text of a conference file into Doc: true for an empty
  /// text (empty document) and for a text with the root "xml"; false (Doc
  /// empty) for a text above `MeetingMaxConferenceFileSize`, one nested
  /// too deep, or one without the root.
  static bool ReadConferenceDocument(std::string_view Text, XMLUnit::TXMLObject& Doc);
  /// The meetings of a conference document (at most
  /// `MeetingMaxConferences` events read), only the started ones with
  /// StartedOnly.
  static std::vector<std::unique_ptr<TMeetingItem>> ReadConferences(const XMLUnit::TXMLObject& Doc,
                                                                    bool StartedOnly);
  /// "target:port" of the SRV record for the host of FQDN chosen by priority
  /// and weight (`DNSUnit::SelectSRVRecord`); empty for an IP address, when
  /// there is none, or when the record says the service is not offered.
  static AnsiString GetMeetingAddr(std::string_view FQDN);
  /// "[id] message" to the meeting log.
  static void DoLog(std::string_view MeetingID, std::string_view Msg);
  /// Adds, replaces, deletes or reads (into RItem) the meeting ID of the
  /// conference file, under the lock of the file. False when the meeting
  /// is not there (xaAdd excepted), when the file exists but cannot be
  /// read, or when the write fails. Changes are written atomically and the
  /// VoIP service is told to reload.
  static bool ConferenceXML(std::string_view ID, TXMLAction Action, std::unique_ptr<TMeetingItem>* RItem,
                            const TMeetingItem* NewItem);
  /// Appends the file's meetings (only the started ones with StartedOnly)
  /// to List; with CountHash the VoIP service's participant counts by id.
  /// True.
  static bool ConferenceList(std::vector<std::unique_ptr<TMeetingItem>>& List, bool StartedOnly,
                             std::map<AnsiString, int32_t>* CountHash);
  static bool StartedConferenceCount(int32_t& Count);
  /// Stops meeting ID and writes it back: 104 when it is not there, 105
  /// when the write fails.
  static bool StopMeeting(std::string_view ID, int32_t& Err);
  /// Stops every started meeting whose `ShouldBeStopped` says so.
  static void CheckStartedMeetings();
  /// Starts a `TMeetingCheckThread` (which frees itself).
  static void CheckStartedMeetingsInBackground();
};

/// Runs one meeting check unless one is running already.
class TMeetingCheckThread : public ThreadTools::TSafeThread {
 public:
  TMeetingCheckThread();

 protected:
  void Execute() override;
};

/// A meeting check is running (read and set under "meetingAPI_803";
/// atomic so that it can be looked at without the lock).
extern std::atomic<bool> gMeetingCheckRunning;

// ---- Waiting for a meeting to start --------------------------------------------------------

/// A manual-reset event shared by the waiters of one meeting.
class TNotifierEvent {
 public:
  int32_t RefCount = 1;
  /// Sets the event: every waiter wakes, now and later.
  void Set();
  /// Waits up to Ms milliseconds; true when the event is set.
  bool WaitFor(uint32_t Ms);
  bool IsSet();

  static void Retain(TNotifierEvent* Evn);
  /// Drops one reference; at 0 the event is freed and Evn cleared.
  static void Release(TNotifierEvent*& Evn);

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSet = false;
};

class TStartNotifier {
 public:
  ~TStartNotifier();
  /// The meeting's event (made on the first call, shared later); valid
  /// until the matching `StopWaiting`.
  TNotifierEvent* StartWaiting(std::string_view MeetingId);
  void StopWaiting(std::string_view MeetingId);
  /// Sets the meeting's event when it is waited for: every waiter wakes.
  void SetStatus(std::string_view MeetingId, bool Started);
  /// Number of meetings being waited for.
  size_t Count();

 private:
  std::mutex CS;
  std::map<AnsiString, TNotifierEvent*> Events;
};

/// The process-wide notifier.
extern TStartNotifier gMeetingStartNotifier;

}  // namespace MeetingAPI
