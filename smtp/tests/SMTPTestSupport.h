#pragma once
// Shared pieces of the delivery engine's tests: a temporary folder, a fixed
// clock and zone, the server settings the header code reads (restored
// after each test), and the committed readings of Python's email package.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitRecord.h"

namespace smtp_test {

struct TTempFolder {
  TTempFolder() {
    char Tmpl[] = "/tmp/smtp_test_XXXXXX";
    Path = std::string(::mkdtemp(Tmpl)) + "/";
  }
  ~TTempFolder() { std::filesystem::remove_all(Path); }
  std::string Path;
};

/// TMPDIR (the server's temporary folder while no service runs) pointed at
/// Path for the life of the object.
class TTempDirEnv {
 public:
  explicit TTempDirEnv(const std::string& Path) {
    const char* Old = getenv("TMPDIR");
    HadOld = Old != nullptr;
    if (Old) OldValue = Old;
    Set(Path);
  }
  ~TTempDirEnv() {
    if (HadOld) setenv("TMPDIR", OldValue.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  void Set(const std::string& Path) {
    std::error_code EC;
    std::filesystem::create_directories(Path, EC);
    setenv("TMPDIR", Path.c_str(), 1);
  }

 private:
  bool HadOld = false;
  std::string OldValue;
};

/// 2026-07-01 10:30:00 UTC; the zone is Central European (summer time in
/// force then: +0200), given as a POSIX rule so that no zone database is
/// needed.
inline rtl::TDateTime FixedUTC() { return rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(10, 30, 0, 0); }

/// Server settings that the header code reads, set to known values for the
/// test and put back after it; the clock is fixed meanwhile.
class TServerSettings {
 public:
  TServerSettings() {
    auto& M = StructureUnit::MailServer;
    OldName = M.Name.Str();
    OldHideIP = M.Config.EventLog.HideIP;
    OldRDNS = M.ReceivedRDNS;
    OldReturnPath = M.ReturnPath;
    OldMDA = M.MDAInternal;
    OldServerString = CommandUnit::GlobalServerString;
    OldStrings = CommandUnit::ServerStrings;
    const char* TZ = getenv("TZ");
    HadTZ = TZ != nullptr;
    if (TZ) OldTZ = TZ;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    OldClock = rtl::SetClockSource(&FixedUTC);
    M.Name.Assign("mail.zt.test");
    M.Config.EventLog.HideIP = false;
    M.ReceivedRDNS = false;
    M.ReturnPath = false;
    M.MDAInternal = false;
    CommandUnit::GlobalServerString = "Zandrel Mail Server";
    CommandUnit::ServerStrings.clear();
  }
  ~TServerSettings() {
    auto& M = StructureUnit::MailServer;
    M.Name.Assign(OldName);
    M.Config.EventLog.HideIP = OldHideIP;
    M.ReceivedRDNS = OldRDNS;
    M.ReturnPath = OldReturnPath;
    M.MDAInternal = OldMDA;
    CommandUnit::GlobalServerString = OldServerString;
    CommandUnit::ServerStrings = OldStrings;
    rtl::SetClockSource(OldClock);
    if (HadTZ) setenv("TZ", OldTZ.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string OldName, OldServerString, OldTZ;
  bool OldHideIP, OldRDNS, OldReturnPath, OldMDA, HadTZ;
  std::vector<CommandUnit::TServerString> OldStrings;
  rtl::TClockSource OldClock;
};

/// Ids that differ from run to run replaced by fixed marks: the engine id
/// ("yyyymmddhhnnss" + serial) and the digest of a Message-Id.
inline std::string MaskIds(std::string S) {
  S = std::regex_replace(S, std::regex("<[0-9a-f]{32}-"), "<DIGEST-");
  return std::regex_replace(S, std::regex("\\b20[0-9]{16}\\b"), "ENGINEID");
}

/// One reading of read_headers.py: the fields of each line, unescaped.
using TReading = std::vector<std::vector<std::string>>;

inline TReading ReadReading(const std::string& Path) {
  TReading Result;
  std::ifstream In(Path, std::ios::binary);
  std::string Line;
  while (std::getline(In, Line)) {
    std::vector<std::string> Fields(1);
    for (std::size_t I = 0; I < Line.size(); ++I) {
      const char c = Line[I];
      if (c == '\t') Fields.emplace_back();
      else if (c == '\\' && I + 1 < Line.size()) {
        const char n = Line[++I];
        Fields.back() += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
      } else
        Fields.back() += c;
    }
    Result.push_back(std::move(Fields));
  }
  return Result;
}

/// The decoded values of header Name in a reading (in order).
inline std::vector<std::string> HeaderValues(const TReading& R, const std::string& Name) {
  std::vector<std::string> Out;
  for (const auto& F : R)
    if (F.size() == 3 && F[0] == "header" && F[1] == Name) Out.push_back(F[2]);
  return Out;
}

/// The (display name, address) pairs of address header Name.
inline std::vector<std::pair<std::string, std::string>> Addresses(const TReading& R, const std::string& Name) {
  std::vector<std::pair<std::string, std::string>> Out;
  for (const auto& F : R)
    if (F.size() == 4 && F[0] == "address" && F[1] == Name) Out.emplace_back(F[2], F[3]);
  return Out;
}

/// The value of a one-field item ("defects", "body"); -1 when missing.
inline long ReadingNumber(const TReading& R, const std::string& Item) {
  for (const auto& F : R)
    if (F.size() == 2 && F[0] == Item) return std::stol(F[1]);
  return -1;
}

/// A file of the fixture folders ("headers/...", "edit/...").
inline std::string TestData(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

/// With SMTP_WRITE_FIXTURES set, the tests write the files they compare
/// into the fixture folder (run read_headers.py on it afterwards).
inline bool WritingFixtures() { return getenv("SMTP_WRITE_FIXTURES") != nullptr; }

/// Checks Bytes (ids masked) against the committed fixture file Name and
/// answers Python's reading of that file. With SMTP_WRITE_FIXTURES set,
/// Bytes are written as the fixture first.
inline TReading CheckedReading(const std::string& Name, const std::string& Bytes) {
  if (WritingFixtures()) {
    std::ofstream(TestData(Name), std::ios::binary) << Bytes;
  }
  std::ifstream In(TestData(Name), std::ios::binary);
  const std::string Committed((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(MaskIds(Bytes), MaskIds(Committed)) << Name << ": the bytes Python read differ from what is written now";
  return ReadReading(TestData(Name + ".reading"));
}

/// What was handed to `FinishAll`: the record's fields that delivery reads,
/// the message file's bytes at the hand-over, and the arguments.
struct TFinishAllHandOver {
  std::string FileName, Content, From, Recipient, MsgID, RemoteAddress, Sender;
  uint16_t Recipients = 0, RecurseCount = 0;
  bool IsLocalIP = false, DeleteFile = false, Reset = false, FinalDelivery = false, PerformFileChanges = false,
       LogIt = false;
};

/// Puts a recorder in the place of delivery for the life of the object:
/// every hand-over is kept, the answer is false (nothing delivered) and the
/// file and the record are left as they are.
class TFinishAllRecorder {
 public:
  TFinishAllRecorder() {
    SMTPUnit::SetFinishAllHook([this](SMTPUnit::TSMTPConnection& C, bool DeleteFile, bool Reset,
                                      std::string_view Sender, bool FinalDelivery, bool PerformFileChanges,
                                      bool LogIt) {
      TFinishAllHandOver H;
      H.FileName = C.FileName.Str();
      std::ifstream In(H.FileName, std::ios::binary);
      H.Content.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
      H.From = C.From.Str();
      H.Recipient = C.Recipient;
      H.MsgID = C.MsgID.Str();
      H.RemoteAddress = C.RemoteAddress.Str();
      H.Sender = Sender;
      H.Recipients = C.Recipients;
      H.RecurseCount = C.RecurseCount;
      H.IsLocalIP = C.IsLocalIP;
      H.DeleteFile = DeleteFile;
      H.Reset = Reset;
      H.FinalDelivery = FinalDelivery;
      H.PerformFileChanges = PerformFileChanges;
      H.LogIt = LogIt;
      std::lock_guard<std::mutex> Lock(FLock);
      FHandOvers.push_back(std::move(H));
      return false;
    });
  }
  ~TFinishAllRecorder() { SMTPUnit::SetFinishAllHook(nullptr); }
  TFinishAllRecorder(const TFinishAllRecorder&) = delete;
  TFinishAllRecorder& operator=(const TFinishAllRecorder&) = delete;
  std::vector<TFinishAllHandOver> HandOvers() {
    std::lock_guard<std::mutex> Lock(FLock);
    return FHandOvers;
  }

 private:
  std::mutex FLock;
  std::vector<TFinishAllHandOver> FHandOvers;
};

}  // namespace smtp_test
