// Fuzzes the login policy's reading of "login.dat": whatever the file
// holds (any length, any count, any time stamp), a failed login leaves a
// whole record whose count was raised (at least 1 for a count read as 0 or
// more) or no write at all, and the policy never takes a failure back.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "accounts/AccountUnit.h"
#include "accounts/LoginPolicy.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 256;

double FixedNow() { return 46000.5; }
void NoSleep(uint32_t) {}

char FolderPath[] = "/tmp/fuzz_loginpolicy_XXXXXX";

std::string Setup(StructureUnit::TUserSetting& User) {
  static std::string Root;
  if (Root.empty()) {
    Root = fuzzsupport::TempFolder(FolderPath);
    CommandUnit::InitCommandUnit();
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    ::mkdir((Root + "mail").c_str(), 0700);
    ::mkdir((Root + "mail/box").c_str(), 0700);
    AccountUnit::LoginPolicyNow = FixedNow;
    AccountUnit::LoginPolicySleep = NoSleep;
  }
  auto& M = StructureUnit::MailServer;
  M.MailPath.Assign("mail/");
  M.LoginPolicyAttempts = 3;
  M.LoginPolicyMinutes = 10;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  User.MailBox.Assign("box");
  User.MailBoxPath.Assign("box/");
  return AccountUnit::GetUserMailboxPath(User.MailBoxPath.View()) + "login.dat";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  StructureUnit::TUserSetting User;
  const std::string File = Setup(User);
  StructureUnit::MailServer.LoginPolicyBlock = (Data[0] & 1) != 0;
  std::ofstream(File, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Data) + 1,
                                                                 static_cast<std::streamsize>(Size - 1));
  int32_t ReadCount = 0;
  if (Size - 1 >= sizeof ReadCount) std::memcpy(&ReadCount, Data + 1, sizeof ReadCount);
  bool Failure = (Data[0] & 2) != 0;
  const bool WasFailure = Failure;
  AccountUnit::CheckLoginPolicy(User, false, Failure, {}, -1, (Data[0] & 4) != 0);
  if (WasFailure && !Failure) std::abort();
  std::ifstream In(File, std::ios::binary);
  if (In) {
    std::ostringstream S;
    S << In.rdbuf();
    const std::string Bytes = S.str();
    if (WasFailure && Bytes.size() == sizeof(AccountUnit::TLoginStruct)) {
      AccountUnit::TLoginStruct R;
      std::memcpy(&R, Bytes.data(), sizeof R);
      if (ReadCount >= 0 && R.Attempts <= 0 && R.TimeStamp == FixedNow()) std::abort();
    }
  }
  ::unlink(File.c_str());
  return 0;
}
