// Mailing-list run benchmark: one message to a list of 10,000 remote
// members with a "To: " line of their own (one copy per member, each
// handed to the delivery driver and written to the outgoing queue, each
// batch journaled), beside 10,000 bare copies of the message file.
// Counters give copies per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMembers = 10000;

// Server root, list account and message shared by both benchmarks. The constructor sets the paths
// first, since the member file and the spool file are placed under them.
struct TBenchRoot {
  std::string Root, Message, Spool;
  StructureUnit::TUserSetting List{};
  TBenchRoot() {
    CommandUnit::InitCommandUnit();
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char Tmpl[] = "/tmp/bench_listrun_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    CommandUnit::OutgoingPath = Root + "outgoing/";
    CommandUnit::RetryPath = Root + "retry/";
    CommandUnit::IncomingPath = Root + "incoming/";
    // Clears every setting, so the assignments to M must come after it.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    auto& M = StructureUnit::MailServer;
    M.MailPath.Assign("mail\\");
    M.LogPath.Assign("logs\\");
    M.MaxMTARecipients = 100;
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::DomainList = std::move(L);
    DomainUnit::LoadDomainTables();
    fs::create_directories(CommandUnit::ConfigPath + "example.com");
    std::ofstream Members(CommandUnit::ConfigPath + "example.com/team.txt", std::ios::binary);
    for (int i = 0; i < kMembers; ++i) Members << "member" << i << "@d" << (i % 100) << ".example\r\n";
    Members.close();
    std::memset(static_cast<void*>(&List), 0, sizeof List);
    List.Attribute = StructureUnit::aaMailingList;
    List.Alias.Assign("team");
    // Relative to ConfigPath: the same file that was written above.
    List.MailingListFile.Assign("example.com/team.txt");
    List.SendAllLists = StructureUnit::alListFile;
    List.SeparateTo = true;
    List.SendToSender = true;
    // 72 bytes of header and blank line, then 20,002 of body: 20,074 bytes per message, or about
    // 200 MB for 10,000 copies.
    Message = "From: <sender@foreign.net>\r\nTo: team@example.com\r\nSubject: benchmark\r\n\r\n" +
              std::string(20000, 'x') + "\r\n";
    Spool = Root + "message.tmp";
  }
  ~TBenchRoot() { fs::remove_all(Root); }
  // Gives each iteration an empty outgoing folder and a new spool file, which BM_ListRun deletes
  // after its run. The temporary stream closes at the end of its statement, so the message is
  // fully written before anything copies it.
  void Clear() {
    fs::remove_all(CommandUnit::OutgoingPath);
    fs::create_directories(CommandUnit::OutgoingPath);
    std::ofstream(Spool, std::ios::binary) << Message;
  }
};

// Built on first use and kept until the program ends, when its destructor removes the root.
TBenchRoot& Bench() {
  static TBenchRoot B;
  return B;
}

// Only SendList and the wait for its threads are timed; preparing the connection and cleaning up
// happen while the clock is paused.
void BM_ListRun(benchmark::State& state) {
  TBenchRoot& B = Bench();
  for (auto _ : state) {
    state.PauseTiming();
    B.Clear();
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName = B.Spool;
    C->From = "<sender@foreign.net>";
    C->Size = static_cast<int32_t>(B.Message.size());
    std::string Domain = "example.com";
    state.ResumeTiming();
    if (!MailingListUnit::SendList(*C, B.List, Domain)) state.SkipWithError("the list run did not start");
    // Must stay in the timed part: SendList's result only tells whether the run started. It also
    // has to come before the spool file is deleted below.
    MailingListUnit::WaitListThreads(false);
    state.PauseTiming();
    FileUnit::DeleteFileUTF8(C->FileName.View(), false);
    SMTPUnit::ResetData(*C, true, true);
    state.ResumeTiming();
  }
  // The library divides by the elapsed time: 2 iterations count as 20,000 copies.
  state.counters["copies/s"] =
      benchmark::Counter(static_cast<double>(kMembers) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time, since the processor time of the main thread would leave out work done on the list
// threads.
BENCHMARK(BM_ListRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_BareMessageCopies(benchmark::State& state) {
  TBenchRoot& B = Bench();
  for (auto _ : state) {
    state.PauseTiming();
    B.Clear();
    state.ResumeTiming();
    // Numbered names, 0.tmp to 9999.tmp, make each copy a new file in the folder that Clear has
    // just emptied.
    for (int i = 0; i < kMembers; ++i)
      FileUnit::CopyFile(B.Spool, CommandUnit::OutgoingPath + std::to_string(i) + ".tmp", false, false);
  }
  state.counters["copies/s"] =
      benchmark::Counter(static_cast<double>(kMembers) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareMessageCopies)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
