// Rule-set run benchmark: one 20 kB message through a set of 20 rules of
// which three match (a header edit, a copy into a local account's folder
// and a line appended to a log file), the way the delivery engine runs it,
// beside a bare copy of the message file into the same folder (the least a
// folder copy costs). Each iteration starts from a fresh spool file.
// Counters give messages per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/ContentFilterUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using namespace StructureUnit;

// Prepares a minimal mail server on disk, with one domain, one account and a fixed rule set, and
// runs a message through the rules again and again. A single static fixture owns the paths and
// rules, and both benchmarks use its spool file and target folder. Each iteration copies the
// pristine message over the spool file before working on it. ClearFolder discards the results from
// time to time and after each run, so runs start from the same empty state.
struct TBenchSet {
  std::string Root, Message, Spool, Folder;
  TContentFilterRules Rules;
  TBenchSet() {
    CommandUnit::InitCommandUnit();
    char Tmpl[] = "/tmp/bench_cfrun_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    // Wipes the whole settings record, so the path assignments must come after it.
    std::memset(static_cast<void*>(&MailServer), 0, sizeof MailServer);
    MailServer.MailPath.Assign("mail\\");
    MailServer.LogPath.Assign("logs\\");
    MailServer.TempPath.Assign("temp\\");
    fs::create_directories(CommandUnit::ConfigPath + "example.com");
    // The list is filled first and then moved into the global, which has to be in place when the
    // domain tables are loaded.
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    TDomainConfig D;
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    // The zeroed record goes through CryptData before its raw bytes are written as the domain's
    // configuration file.
    CryptData(&D, sizeof D, 0);
    std::ofstream(CommandUnit::ConfigPath + "example.com/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(&D), sizeof D);
    TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    U.Attribute = aaUser;
    U.Alias.Assign("jane");
    U.MailBox.Assign("jane");
    U.Password.Assign("secret");
    U.AccountType = atIMAPPOP3;
    int32_t Index = -1;
    AccountUnit::SaveAccount("example.com", U, Index, "bench");
    // Must name the same folder as the copy rule's target further down, because the first-pass
    // check and the clean-up look here.
    Folder = AccountUnit::GetAccountFullPath(U, "jane@example.com") + "Archive/";
    fs::create_directories(Folder);

    Message = Root + "m.eml";
    std::ofstream(Message, std::ios::binary)
        << "Received: from mx.example.net\r\n\tby mail.example.com; Thu, 17 Dec 2026 10:00:00 +0100\r\n"
           "From: Joerg <joerg@example.net>\r\nTo: \"Jane Doe\" <jane@example.com>\r\n"
           "Subject: Quarterly report for the board meeting\r\n"
           "X-Mailer: Bench 1.0\r\nMessage-Id: <bench@example.net>\r\n\r\n"
        << std::string(20000, 'x') << "\r\n";
    Spool = Root + "spool.tmp";
    for (int I = 0; I < 20; ++I) {
      TContentFilterItem& R = Rules.emplace_back();
      R.Active = true;
      R.Title = "rule " + std::to_string(I);
      TContentFilterCondition& C = R.Conditions.emplace_back();
      C.Expression = sreHeader;
      C.HeaderType = htSubject;
      C.ContainType = ctContain;
      // "report" occurs in the message's subject and "casino N" does not, so exactly rules 3, 9
      // and 15 match.
      C.Contain = I == 3 || I == 9 || I == 15 ? "report" : "casino " + std::to_string(I);
    }
    // The indexes have to agree with the three chosen in the loop above; an action on another rule
    // would not run.
    Rules[3].Action.EditHeader = true;
    Rules[3].Action.EditHeaders = "0X-Report: %%from_email%%\n1X-Mailer:";
    Rules[9].Action.CopyToFolder = true;
    Rules[9].Action.CopyToFolderText = "jane@example.com:Archive";
    Rules[15].Action.Append = true;
    // The same path is tested after the first message and deleted by ClearFolder.
    Rules[15].Action.AppendFile = Root + "logs/reports.log";
    Rules[15].Action.AppendText = "%%from%% %%subject%%";
  }
  ~TBenchSet() { fs::remove_all(Root); }
  // The folder is recreated at once because both benchmarks copy into it. Removing a log that does
  // not exist is no error.
  void ClearFolder() {
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    fs::remove(Root + "logs/reports.log");
  }
};

TBenchSet& Bench() {
  static TBenchSet B;
  return B;
}

void BM_RuleSetRun(benchmark::State& State) {
  TBenchSet& B = Bench();
  int64_t N = 0;
  for (auto _ : State) {
    // Restores the original text, so a header edit made to the spool file in one pass cannot carry
    // over to the next.
    fs::copy_file(B.Message, B.Spool, fs::copy_options::overwrite_existing);
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(B.Spool);
    C->From.Assign("<joerg@example.net>");
    C->Recipient = "<jane@example.com>;";
    C->Recipients = 1;
    // An approximate message size: the 20000-byte body plus some hundreds of header bytes.
    C->Size = 20400;
    std::string Reply;
    bool Plain = false;
    benchmark::DoNotOptimize(ContentFilter(*C, Reply, Plain, B.Rules));
    // The rules may leave the connection pointing at a different file. That one is deleted here so
    // that such files do not pile up, while the spool file is overwritten by the next pass.
    if (C->FileName.Str() != B.Spool) fs::remove(C->FileName.Str());
    SMTPUnit::ResetData(*C, true, true);
    // Checked once per run, after the first message, to make sure the matching rules really did
    // their work. It relies on the folder and log being empty at the start.
    if (N == 0 && (fs::is_empty(B.Folder) || !fs::exists(B.Root + "logs/reports.log"))) {
      State.SkipWithError("the matching rules did not copy or append");
      break;
    }
    // Every 500 messages the results are dropped with the clock stopped, so a growing folder does
    // not slow later passes.
    if (++N % 500 == 0) {
      State.PauseTiming();
      B.ClearFolder();
      State.ResumeTiming();
    }
  }
  // Leaves nothing behind that could satisfy the first-pass check of the next run.
  B.ClearFolder();
  // A rate counter divides the iteration count by the elapsed time.
  State.counters["msgs/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleSetRun)->Unit(benchmark::kMicrosecond);

void BM_BareFolderCopy(benchmark::State& State) {
  TBenchSet& B = Bench();
  int64_t N = 0;
  for (auto _ : State) {
    // The same spool copy as in the rule benchmark, so the difference between the two does not
    // include it.
    fs::copy_file(B.Message, B.Spool, fs::copy_options::overwrite_existing);
    benchmark::DoNotOptimize(
        FileUnit::CopyFile(B.Spool, B.Folder + std::to_string(N) + ".imap", false, true, false));
    // N keeps counting across the clean-ups, so file names never repeat within a run.
    if (++N % 500 == 0) {
      State.PauseTiming();
      B.ClearFolder();
      State.ResumeTiming();
    }
  }
  B.ClearFolder();
  State.counters["msgs/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareFolderCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
