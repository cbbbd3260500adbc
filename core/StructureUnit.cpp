/*
 * Holds the process-wide settings record `MailServer` with its built-in values, a shared
 * sixteen-byte XOR table, and small helpers for message files, user names, aliases and addresses.
 * One routine supplies the built-in values both at compile time, for the start value of
 * `MailServer`, and at run time through `FillBuiltInValues`. The table sits behind a mutex and is
 * handed out as a copy, whereas `MailServer` is read here without a lock. `JoinAddFiles` turns
 * exceptions and the `rtl::InOutRes` status into log lines and a bool result.
 */
#include "core/StructureUnit.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace StructureUnit {

namespace {

// Being constexpr, it can run in the compiler for `MailServer` and again at run time on any
// record. Everything called here, such as `Assign`, must therefore stay usable in constant
// evaluation, or the constinit definition of `MailServer` no longer compiles.
constexpr void FillBuiltIn(TMailServer& R) {
  // The reset comes first because only part of the fields is assigned below. Without it, a record
  // already in use would keep its old values in all the others.
  R = TMailServer{};
  R.Name.Assign("localhost");
  R.ODBCMultithreaded = 1;
  R.DomainLiterals = 1;
  R.PassPolicyUserAlias = 1;
  R.ArchiveDeleteOlder = 60;
  R.SpamEngine = 1;
  R.NoExternalAV = 1;
  R.DNSCache = 1;
  R.VirusAllParts = 1;
  R.VirusPlugIn = 1;
  R.NoUIDLPrefix = 1;
  R.TempPath.Assign("temp\\");
  R.MailPath.Assign("mail\\");
  R.LogPath.Assign("logs\\");
  R.Config.Ports.TarpittingPeriod = 30;
  R.Config.AutoStart.RecipientTarpittingCount = 5;
  R.Config.System.UseDNS = 1;
  R.Config.System.DenyEXPN = 1;
  R.Config.System.DeleteOlder = 7;
  R.Config.System.DiskQuota = 1;
  R.Config.System.AtomicClockSync = 1;
  R.Config.System.DaemonAlias.Assign("MAILER-DAEMON");
  R.Config.System.DaemonName.Assign("Mail Delivery Subsystem");
  R.Config.System.DisableCPU = 1;
  R.Config.EventLog.SMTP = ltDebugSummary;
  R.Config.EventLog.POP3 = ltSummary;
  R.Config.EventLog.ArchivePath.Assign("archive\\");
  R.Config.EventLog.AutoArchive = 1;
  R.Config.EventLog.AutoArchiveDoNotSpam = 1;
  R.Config.EventLog.UserStat = 1;
  R.Config.EventLog.DBSetting = dbStandard;
  R.Config.EventLog.AllowSMTPAuth = 1;
  R.Config.EventLog.AVLogging = ltSummary;
  R.Config.EventLog.ContentFilter = 1;
  R.Config.Delivery.UseDoNotRelay = 1;
  R.Config.Delivery.AllowRelayTo.Assign("127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*");
  R.Config.Delivery.UseTLSSSL = 1;
  R.Config.Delivery.UseSMTP = 1;
  R.Config.Delivery.DomainUserLimits = 1;
  R.Config.Delivery.PassPolicyEnabled = 1;
  R.Config.Delivery.PassPolicyLen = 6;
  R.Config.Delivery.PassPolicyNum = 1;
  R.Config.Delivery.LongDomain = 1;
  R.Config.Delivery.POPBeforeSMTPValue = 45;
  R.Config.Delivery.UndeliverableWarning = 240;
  R.Config.Delivery.UndeliverableAfter = 2880;
  R.AVUpdateEnabled = astOnce;
  R.AVUpdateTime = 768;
  R.UseDomainExpiration = 1;
  R.LoginPolicyAttempts = 5;
  R.LoginPolicyMinutes = 10;
  R.BackupMailDir = 1;
  R.AVMaxThreads = 8;
  R.KasperskyAV = 1;
  R.DomainKeys = 1;
  R.Migration.MessageProcessType = mptUsername;
  R.SIPServer = 1;
  R.DomainHostname = 1;
  R.DomainIP = 1;
  R.MaintenanceLogging = ltSummary;
  R.TarpitSpamScore = 10;
  R.TarpitRSETCount = 5;
  R.AVMaxFile = 1024;
  R.ConsoleAccountMode = 1;
  R.MaxODBCThreads = 20;
  R.PassPolicyAlpha = 1;
  R.DomainLimits = 1;
  R.DisableDomainIPLogin = 1;
  R.SyncPushServer = 1;
  R.SIPContactExpires = 60;
  R.SMSRequireAuth = 1;
  R.AuthWISIDDisable = 1;
  R.SocksServer = 1;
  R.SocksPort = 1080;
  R.SMSReplyMessage = 1;
  R.SMSExpireMins = 7200;
  R.GroupwareSharedAccountPrefix.Assign("~");
  // RC4 suites are left out of the built-in list: RC4 is broken and forbidden in TLS.
  R.SSLCipherList.Assign("AES256-GCM-SHA384:AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA");
  R.SIPCallerAlias.Assign("calldialer");
  R.SIPCallerName.Assign("\"Call Dialer\"");
  R.IMUserHistory = 1;
  R.SMSSenderReplyExpiration = 21600;
  R.SMSSenderReplyConflict = 1;
  R.SMSSenderReplyConflictText.Assign(
      "Cannot deliver message, more potencial recipients, use #email# in your reply.");
  // The inner double quotes are part of the stored text, as they are in `SIPCallerName`.
  R.ArchivePathAppendix.Assign("\"yyyy-mm\"");
  R.ArchiveIMAPName.Assign("Archive");
  R.UseArchiveIMAP = 1;
  R.WebmailTempDeleteOlder = 7;
  R.IMAPArchiveSent.Assign("Sent");
  R.IMAPArchiveInbox.Assign("Inbox");
  R.RSSCheckInterval = 5;
  R.VosperPort = 4069;
  R.DistributedAccountCacheExpire = 3600;
  R.DeliveryReports = 1;
  R.GroupwareEnforceUTF8Versit = 1;
  R.SMSLocalNumberLen = 9;
  R.DBCacheCount = 64;
  R.CalendarConnectionString.Assign("calendar\\groupware.db;;;;7;3");
  R.CalendarCacheCount = 64;
  R.CalendarAttachments.Assign("attachments");
  R.CalendarAttachmentsMailboxPath = 1;
  R.CalendarACLNotifications = 1;
  R.ProxyAuthenticate = 1;
  R.ProxyAntivirusSize = 8192;
  R.ProxyAntivirusPercentage = 50;
  R.ProxyAntivirusBypass.Assign(".gif;.jpg;.png");
  R.AntiSpam.StopList.Assign("fw;re");
  R.AntiSpam.SkipCharsets.Assign("gb2312;big5");
  R.AntiSpam.IgnoreUnknownWords = 1;
  R.AntiSpam.SpamFilterRecords.Assign("7,0,1");
  R.AntiSpam.Graham_Cutoff = 0.9;
  R.AntiSpam.AsianBayesTokenLen.Assign("2;2");
  R.AntiSpam.AsianBayesCharacterRange.Assign("19968;40959");
  R.AntiSpam.VOldWords = 60;
  R.AntiSpam.IndexGenuineAuth = 1;
  R.AntiSpam.IgnoreFilesLarger = 128;
  R.AntiSpam.SpamMaxTextBytes = 4096;
  R.AntiSpam.UseSpamFolder = 1;
  R.AntiSpam.DeleteSpamMailOlder = 7;
  R.AntiSpam.CharsetSpam = 1;
  R.AntiSpam.MissingCharset = 1;
  R.AntiSpam.AddSpamSubject = 1;
  R.AntiSpam.AddSpamSubjectString.Assign("[Spam]");
  R.AntiSpam.BypassLocalIPs = 1;
  R.AntiSpam.BlockKeywordScore = 10.0;
  R.AntiSpam.SpamUseCustomDB = 1;
  R.AntiSpam.SpamUseIMAP = 1;
  R.AntiSpam.SpamIMAPFolder.Assign("Spam");
  R.AntiSpam.SpamBayesian = 1;
  R.AntiSpam.SpamBayesMaxWords = 100000;
  R.AntiSpam.SpamBypassNonUsers = 1;
  R.AntiSpam.SpamBypassGroupware = 1;
  R.AntiSpam.SpamMaxThreads = 8;
  R.AntiSpam.SpamAddOutgoing = 1;
  R.AntiSpam.SpamApplyUnknown = 1;
  R.AntiSpam.SpamHTMLExternalURL = 1;
  R.AntiSpam.SpamHTMLNoText = 1;
  R.AntiSpam.SpamHTMLScript = 1;
  R.AntiSpam.SpamHTMLEqual = 1;
  R.AntiSpam.SpamBlankMail = 1;
  R.AntiSpam.SpamReceivedHeader = 1;
  R.AntiSpam.SpamUpdateTime = 0.125;
  R.AntiSpam.SpamUpdate = 1;
  // AntiSpam.SpamUpdateURL: no built-in update-service address (empty)
  R.AntiSpam.SpamChallengeManual = 1;
  R.AntiSpam.SpamChallengeExpires = 7;
  R.AntiSpam.SpamChallengeSpam = 90;
  R.AntiSpam.SpamChallengeGenuine = 30;
  R.AntiSpam.SpamChallengeSAGenuine = 2.0;
  R.AntiSpam.SpamChallengeSASpam = 10.0;
  R.AntiSpam.SpamChallengeMailSender.Assign("<>");
  R.AntiSpam.SpamChallengeMailFrom.Assign("Challenge Response <>");
  R.AntiSpam.SpamReportMailSender.Assign("<>");
  R.AntiSpam.SpamReportMailFrom.Assign("Spam Report <>");
  R.AntiSpam.SpamChallengeConnection.Assign("spam\\antispam.db;;;;7;3");
  R.AntiSpam.SpamWLSeparateUsers = 1;
  R.AntiSpam.SpamChallengeSendOnce = 1;
  R.AntiSpam.SpamChallengeFontSize = 22;
  R.AntiSpam.SpamAssassinEnabled = 1;
  R.AntiSpam.SpamAssassinMarked = 1;
  R.AntiSpam.SpamAssassinMaxScore = 1000;
  R.AntiSpam.CommTouch = 1;
  R.AntiSpam.CommTouchServer.Assign("127.0.0.1:8088");
  R.AntiSpam.CommTouchHighScore = 7.0;
  R.AntiSpam.CommTouchHighestScore = 10.0;
  R.AntiSpam.SpamAssassinScore = 1;
  R.AntiSpam.SpamAssassinScoreValue = 3.0;
  R.AntiSpam.QuarantineScore = 2.4;
  R.AntiSpam.SpamAssassinDelete = 1;
  R.AntiSpam.DeleteScore = 10.0;
  R.AntiSpam.SpamGLAllow = 120;
  R.AntiSpam.SpamGLPending = 24;
  R.AntiSpam.SpamGLAuthorized = 30;
  R.AntiSpam.SpamGLDisconnect = 1;
  R.AntiSpam.SpamGLMode = glmSender;
  R.AntiSpam.CharsetSpamScore = 2.0;
  R.AntiSpam.MissingCharsetScore = 2.0;
  R.AntiSpam.SpamHTMLExternalURLScore = 1.5;
  R.AntiSpam.SpamHTMLNoTextScore = 1.5;
  R.AntiSpam.SpamHTMLScriptScore = 1.5;
  R.AntiSpam.SpamHTMLEqualScore = 1.5;
  R.AntiSpam.SpamHTMLOtherFiltersScore = 1.5;
  R.AntiSpam.SpamBlankMailScore = 1.0;
  R.AntiSpam.SpamReceivedHeaderScore = 1.0;
  R.AntiSpam.SpamHashThreshold = 10;
  R.AntiSpam.SpamHashThresholdExpire = 10;
  R.AntiSpam.SpamHashExpire = 360;
  R.AntiSpam.SpamHashScore = 3.0;
  R.AntiSpam.SpamNoSenderDomainScore = 1.5;
  R.AntiSpam.SpamHELOIPScore = 1.5;
  R.AntiSpam.SpamRemoteSMTPScore = 1.5;
  R.AntiSpam.SpamRemoteSMTPConnectTimeout = 3000;
  R.AntiSpam.SpamBList = 1;
  R.AntiSpam.SpamWList = 1;
  R.AntiSpam.BlacklistAction = 1;
  R.AntiSpam.SpamQReports = 1;
  R.AntiSpam.SpamFReports = 1;
  R.AVMailEnabled = 1;
  R.GroupwareKeepDeletedItems = 1;
  R.GroupwareKeepDeletedExpiration = 30;
  R.VosperSSLPort = 4070;
  R.GALGroupOwnsItems = 1;
  R.SMSSubjectPrefix.Assign("SMS: ");
  R.IMSubjectPrefix.Assign("IM: ");
  R.SIPLocalHostDomain.Assign("localhost.localhost");
  R.MaxvCardPhotoSize = 131072;
  R.KasperskyTempDeleteOlder = 7;
  R.AntiSpam_Live_IgnoreFilesLarger = 25600;
  R.IMAPSmallFilesCacheMaxFile = 3145728;
  R.UserAccountDisabledReceive = 1;
  R.SSLHonorCipherOrder = 1;
  R.MaxLogSize = 512000;
  R.ActiveSyncActive = 1;
  R.SyncMLActive = 1;
  R.WebmailActive = 1;
  R.WebDAVActive = 1;
  R.SyncMLAuthType = 3;
  R.WebDAVUseGalForSearch = 1;
  R.LinuxKasperskyUpdateRestart = 1;
}

// Returns the filled record by value, because the initialiser of a constinit variable has to be a
// single constant expression and `FillBuiltIn` only changes a record passed by reference.
constexpr TMailServer MakeBuiltIn() {
  TMailServer R{};
  FillBuiltIn(R);
  return R;
}

/// Size of one block copied by `JoinAddFiles`.
constexpr int32_t JoinBlockSize = 65536;

// Guards `CryptTable`. Go through `SetCryptTable` and `GetCryptTable` rather than touching the
// table directly, so that no reader sees a half-replaced one.
std::mutex CryptTableLock;
// The table in force. It starts with the same sixteen bytes as `DefaultCryptTable`, but the two
// lists are written out separately, so a change to one has to be repeated in the other to keep
// them equal.
TCryptTable CryptTable = {0x5A, 0x3C, 0x96, 0xE1, 0x27, 0x8B, 0x4D, 0xF0,
                          0x19, 0xA6, 0x72, 0xCE, 0x03, 0xB5, 0x68, 0xD4};

/// Error lines of `JoinAddFiles` (who "smtp.exe"), through the error-log facade.
void LogJoinError(const AnsiString& Text) { ErrorLogUnit::ErrorLog("smtp.exe: " + Text); }

}  // namespace

// constinit makes the compiler reject a start value that needs run-time code. The record is thus
// complete before any dynamic initialiser runs, and static constructors in other units can read it
// whatever their order.
constinit TMailServer MailServer = MakeBuiltIn();

// The unchanging counterpart of `CryptTable`: passing it to `SetCryptTable` brings the start state
// back.
const TCryptTable DefaultCryptTable = {0x5A, 0x3C, 0x96, 0xE1, 0x27, 0x8B, 0x4D, 0xF0,
                                       0x19, 0xA6, 0x72, 0xCE, 0x03, 0xB5, 0x68, 0xD4};

// Run-time access to the file-local `FillBuiltIn`. The whole record is overwritten, so call it
// before loading stored settings into R, not after. It takes no lock.
void FillBuiltInValues(TMailServer& R) { FillBuiltIn(R); }

// Affects later `CryptData` calls only, since one already running works on its own copy. Data
// transformed under the previous table needs that same table in force again to be turned back.
void SetCryptTable(const TCryptTable& Table) {
  std::lock_guard<std::mutex> Guard(CryptTableLock);
  CryptTable = Table;
}

// The returned copy is made before the guard is released, so it is always one whole table, even
// while another thread is setting a new one.
TCryptTable GetCryptTable() {
  std::lock_guard<std::mutex> Guard(CryptTableLock);
  return CryptTable;
}

// XORs the buffer in place, so a second call with the same table and the same FIndex restores the
// data. FIndex is the position of the first byte within the stream, which allows work in pieces: a
// piece that begins at offset 20 is passed with 20 and starts at table entry 4, just as in one
// pass over the whole. A null buffer or a size of zero or less is left alone.
void CryptData(void* Buf, int32_t Size, int32_t FIndex) {
  if (Buf == nullptr || Size <= 0) return;
  // One copy serves the whole buffer. The lock is taken once instead of per byte, and a table
  // change in the middle cannot split the data between two tables.
  const TCryptTable T = GetCryptTable();
  // C++ keeps the sign in a remainder, so a negative FIndex needs the extra addition: -3 gives -3,
  // then 13, then 13, while 35 gives 3, then 19, then 3. With a start of 13, byte 3 wraps round to
  // entry 0.
  const uint32_t Start = static_cast<uint32_t>(((FIndex % 16) + 16) % 16);
  auto* P = static_cast<uint8_t*>(Buf);
  for (int32_t i = 0; i < Size; ++i) P[i] ^= T[(static_cast<uint32_t>(i) + Start) % 16];
}

// Packs the four parts with the first as the highest byte: 1, 2, 3, 4 give 0x01020304. Each part
// is widened to unsigned before its shift, so a first part of 0x80 or more does not run into the
// sign bit of an int.
uint32_t Get_U_ID(const TUserSetting& User) {
  return (static_cast<uint32_t>(User.U_ID_1) << 24) | (static_cast<uint32_t>(User.U_ID_2) << 16) |
         (static_cast<uint32_t>(User.U_ID_3) << 8) | static_cast<uint32_t>(User.U_ID_4);
}

// Writes Prefix and then the content of AddFile to FileName. True means that every step worked,
// including the close; after a failure past the opening, FileName is deleted, so no partial
// message stays behind. AddFile itself is only read. If it is empty, the call still succeeds and
// the result holds just the prefix.
bool JoinAddFiles(std::string_view FileName, std::string_view AddFile, std::string_view Prefix) {
  bool Result = false;
  rtl::TFileRec Out;
  // Creates the file; when that fails, creates its folder and tries again.
  if (!SystemUnit::OpenBinaryFile(Out, FileName, false, true)) {
    // The status is cleared because it outlives this call, and a later check of `rtl::InOutRes`
    // would take the old error for its own.
    rtl::InOutRes = 0;
    LogJoinError(rtl::Format("Message was not placed into outgoing queue Can not open file %s for writing",
                             {AnsiString(FileName)}));
    return false;
  }
  // A failed prefix write is remembered instead of returning at once, because `Out` must still be
  // closed and the file deleted at the end.
  bool PrefixWritten = true;
  if (!Prefix.empty()) {
    try {
      SystemUnit::BlockWriteSafe(Out, Prefix.data(), static_cast<int64_t>(Prefix.size()));
    } catch (const std::exception&) {
      PrefixWritten = false;
      LogJoinError(
          "Message was not placed into outgoing queue Error by joining message to be placed into outgoing "
          "queue");
    }
  }
  if (PrefixWritten) {
    rtl::TFileRec In;
    FileUnit::AssignFileUTF8(In, AddFile, true);
    FileUnit::ResetFileUTF8(In, 0, 1, true);
    // A failed opening shows up in the status, not as an exception. `In` is not open on this
    // branch, so it is not closed, and the result stays false.
    if (rtl::InOutRes != 0) {
      rtl::InOutRes = 0;
      LogJoinError(rtl::Format("Message was not placed into outgoing queue Can not open file %s for reading",
                               {AnsiString(AddFile)}));
    } else {
      Result = true;
      try {
        // Allocated inside the try, so running out of memory is handled like a read or write error
        // and both files still get closed.
        std::vector<char> Block(JoinBlockSize);
        for (;;) {
          int32_t Got = 0;
          SystemUnit::BlockReadSafe(In, Block.data(), JoinBlockSize, Got);
          if (Got <= 0) break;
          // Writes the count actually read, not the block size, or a short last block would be
          // padded with bytes of the one before. With full reads, 150000 bytes go out as 65536,
          // 65536 and 18928, and the next read returns 0 and ends the loop.
          SystemUnit::BlockWriteSafe(Out, Block.data(), Got);
        }
      } catch (const std::exception&) {
        Result = false;
        LogJoinError(
            "Message was not placed into outgoing queue Error by joining message to be placed into outgoing "
            "queue");
      }
      rtl::CloseFile(In);
      // Drops whatever status the input file left. The check after closing `Out` looks at the same
      // variable and would otherwise report it as a failed write.
      rtl::InOutRes = 0;
    }
  }
  rtl::CloseFile(Out);
  if (rtl::InOutRes != 0) {  // the last bytes could not be written out
    rtl::InOutRes = 0;
    Result = false;
  }
  // Comes after the close, as Windows normally refuses to delete a file that is still open.
  if (!Result) FileUnit::DeleteFileUTF8(FileName, true);
  return Result;
}

// Trimming comes before the replacement, so outer blanks vanish instead of turning into
// underscores: `John Smith` with blanks around it becomes `john_smith`. Quotes are dropped only
// afterwards, so a blank just inside a leading quote survives as an underscore.
void SanitizeUserName(ShortString& Username) {
  AnsiString S = rtl::Trim(rtl::LowerCase(Username.View()));
  AnsiString R;
  R.reserve(S.size());
  for (char C : S) {
    if (C == '"') continue;
    R += C == ' ' ? '_' : C;
  }
  Username.Assign(R);
}

// The part before the first semicolon: `info;sales` gives `info`. Without a semicolon the whole
// value is returned, and a leading one gives an empty alias. Blanks are kept.
AnsiString GetMainAlias(std::string_view Value) {
  const auto P = Value.find(';');
  return AnsiString(P == std::string_view::npos ? Value : Value.substr(0, P));
}

// With the exact, case-sensitive prefix, the rest of the first line is the subject and the
// following lines are the body. Without it, the first line becomes the subject but also stays in
// the body: `Hi`, line feed, `Text` gives subject `Hi` and both lines as body. The result is true
// for any input, even an empty one.
bool GetStringSubjectBody(std::string_view Str, AnsiString& Subject, AnsiString& Body) {
  constexpr std::string_view SubjectPrefix = "Subject: ";
  const auto LF = Str.find('\n');
  const std::string_view FirstLine = LF == std::string_view::npos ? Str : Str.substr(0, LF);
  if (Str.substr(0, SubjectPrefix.size()) == SubjectPrefix) {
    // The cut cannot run past the end: the prefix contains no line feed, so a match means that the
    // first line has at least its 9 characters.
    Subject = rtl::Trim(FirstLine.substr(SubjectPrefix.size()));
    Body = LF == std::string_view::npos ? AnsiString() : rtl::Trim(Str.substr(LF + 1));
  } else {
    Subject = rtl::Trim(FirstLine);
    Body = rtl::Trim(Str);
  }
  return true;
}

// The two settings are joined without a separator, so any separator between addresses has to be in
// the stored values themselves.
AnsiString GetSystemBindIP() {
  AnsiString Result = MailServer.Config.System.BindIP.Str();
  Result += rtl::ZeroTerminatedToString(MailServer.AdditionalBindIP);
  return Result;
}

AnsiString GetBasicMeetingDomain() {
  // The host of the URL: after the first "://" (or from the start) up to the next "/".
  const std::string_view URL = MailServer.WebMailURL.View();
  std::string_view Rest = URL;
  const auto Scheme = URL.find("://");
  // The scheme has to be skipped before looking for the slash, or the search would stop at the
  // slashes of `://` and return `https:`.
  if (Scheme != std::string_view::npos) Rest = URL.substr(Scheme + 3);
  const auto Slash = Rest.find('/');
  return AnsiString(Slash == std::string_view::npos ? Rest : Rest.substr(0, Slash));
}

}  // namespace StructureUnit
