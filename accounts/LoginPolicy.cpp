/*
 * Keeps one small record per mailbox and decides from it whether a login counts as blocked. A call
 * after a password check reads the record, treats an expired one as zero, then either raises and
 * rewrites the count or deletes the file on success. The caller gets the answer twice: as the
 * return value, and through Failure when blocking is configured. The clock and the sleep are
 * called through replaceable pointers.
 */
#include "accounts/LoginPolicy.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SystemSyncObjects.h"
#include "platform/rtl/DateUtils.h"

namespace AccountUnit {

namespace {

using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

double SystemNow() { return rtl::Now(); }
void SystemSleep(uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Folder is handed back separately because the caller creates that directory when the first write
// fails.
std::string LoginFile(const TUserSetting& User, std::string& Folder) {
  Folder = GetUserMailboxPath(User.MailBoxPath.View());
  std::string Name = Folder;
  if (!Name.empty() && Name.back() != '/') Name += '/';
  return Name + "login.dat";
}

/// The record of the file; zeros for a missing, short or expired one.
TLoginStruct ReadInfo(const std::string& FileName, bool& Exists) {
  TLoginStruct Info;
  std::memset(&Info, 0, sizeof Info);
  Exists = FileUnit::FileExistsUTF8(FileName, false);
  if (!Exists) return Info;
  std::ifstream In(FileName, std::ios::binary);
  char Buf[sizeof(TLoginStruct)] = {};
  In.read(Buf, sizeof Buf);
  std::memcpy(&Info, Buf, static_cast<size_t>(In.gcount()));
  // Time stamps are in days, so minutes are divided by 1440: a 30-minute policy adds about 0.0208.
  // A short file normally leaves a zero time stamp, which counts as expired.
  if (Info.TimeStamp + MailServer.LoginPolicyMinutes / 1440.0 < LoginPolicyNow()) std::memset(&Info, 0, sizeof Info);
  return Info;
}

bool WriteInfo(const std::string& FileName, const TLoginStruct& Info) {
  std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  Out.write(reinterpret_cast<const char*>(&Info), sizeof Info);
  // Closing flushes the buffer, so the stream state must be tested afterwards to notice a failed
  // write.
  Out.close();
  return static_cast<bool>(Out);
}

std::string ServiceName(int32_t RealService) {
  const auto Service = RealService == -1 ? ServicesFuncUnit::CurrentServiceType
                                         : static_cast<ServicesFuncUnit::TServiceType>(RealService);
  return ServicesFuncUnit::GetServiceName(Service);
}

void PolicyLog(std::string_view RemoteIP, const std::string& Text) {
  CommandUnit::DoLog(CommandUnit::ltAuth, RemoteIP.empty() ? std::string_view("SYSTEM") : RemoteIP, Text,
                     StructureUnit::ltSummary);
}

}  // namespace

TLoginPolicyNow LoginPolicyNow = SystemNow;
TLoginPolicySleep LoginPolicySleep = SystemSleep;

bool CheckLoginPolicy(const TUserSetting& User, bool Finalize, bool& Failure, std::string_view RemoteIP,
                      int32_t RealService, bool UnblockAction) {
  // The final call returns before the lock and the record are touched, so its delay holds up no
  // other login.
  if (Finalize) {
    if (!MailServer.LoginPolicyBlock) LoginPolicySleep(LoginPolicyFinalizeDelayMs);
    return false;
  }
  const int32_t Limit = MailServer.LoginPolicyAttempts;
  if (Limit == 0 || User.MailBoxPath.View().empty()) return false;
  const auto Start = std::chrono::steady_clock::now();
  bool Result = false;
  std::string Folder;
  const std::string FileName = LoginFile(User, Folder);
  // Read, change and write under one lock shared by the server's
  // processes, so that failures at the same time are all counted.
  SystemSyncObjects::TSystemProcessLock Lock(LoginPolicyMutexName);
  bool Exists = false;
  TLoginStruct Info = ReadInfo(FileName, Exists);
  if (Failure) {
    if (Info.Attempts < INT32_MAX) ++Info.Attempts;
    // With a limit above 3 the first two failures stay out of the log; with a limit of 3 or less
    // each one is logged.
    if (!(Limit > 3 && Info.Attempts <= 2)) {
      char Line[96];
      std::snprintf(Line, sizeof Line, "%u", static_cast<unsigned>(Info.Attempts));
      PolicyLog(RemoteIP, "Login policy [" + ServiceName(RealService) + "] - increased failed login count to " +
                              Line + ", user=" + GetPrimaryEmail(User));
    }
    if (Info.Attempts >= Limit) Result = true;
    // Failures past the limit are not stored. With a limit of 5 the file stays at 5 with the time
    // of the fifth failure, so further attempts do not prolong the block.
    if (Info.Attempts <= Limit) {
      Info.TimeStamp = LoginPolicyNow();
      if (!WriteInfo(FileName, Info) && !Exists) {
        SystemUnit::CheckDir(Folder);
        WriteInfo(FileName, Info);
      }
    }
    if (Result && MailServer.LoginPolicyBlock) Failure = true;
  } else {
    if (Info.Attempts >= Limit) Result = true;
    // While the block lasts, even the right password is turned into a failure.
    if (Result && MailServer.LoginPolicyBlock) Failure = true;
    // UnblockAction removes the record for later logins; this call still reports the block.
    if ((!Result || UnblockAction) && Exists) {
      PolicyLog(RemoteIP, "Login policy [" + ServiceName(RealService) + "] - cleared failed login count, user=" +
                              GetPrimaryEmail(User));
      FileUnit::DeleteFileUTF8(FileName, false);
    }
  }
  if (MailServer.PerformanceLogging > 0) {
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
    ErrorLogUnit::PerformanceLogging(static_cast<int64_t>(Ms), "CheckLoginPolicy" + User.MailBoxPath.Str(), true);
  }
  return Result;
}

}  // namespace AccountUnit
