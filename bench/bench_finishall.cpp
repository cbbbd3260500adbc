// Delivery driver benchmark: messages per second through FinishAll to 1 and
// to 10 local IMAP accounts of a temporary server root (each message stored
// in mailbox form, the spool file deleted), beside the bare work the store
// cannot avoid: a copy of the same file into the same folders through a
// temporary name renamed into place, then the spool file deleted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"
#include "core/StructureUnit.h"
#include "smtp/SMTPUnit.h"

namespace fs = std::filesystem;

namespace {

// Upper limit for the Arg values below: the bare copy indexes Inboxes from 0 to N - 1, so a larger
// Arg needs more accounts.
constexpr int kAccounts = 10;

// Inboxes[i] belongs to account u<i>. File and folder names are appended directly to these paths,
// so each has to end in a slash.
struct TRoot {
  std::string Root, Spool, Message;
  std::vector<std::string> Inboxes;
};

std::string Fixture() {
  std::string M =
      "Return-Path: <anna.berg@other.org>\r\n"
      "Received: from mail.other.org (mail.other.org [192.0.2.10])\r\n\tby mx.example.com with ESMTP\r\n"
      "Message-ID: <20240502081459.4711@mail.other.org>\r\nDate: Thu, 02 May 2024 10:14:59 +0200\r\n"
      "From: Anna Berg <anna.berg@other.org>\r\nTo: u0@example.com\r\nSubject: Quarterly figures\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 120; ++i) M += "Line " + std::to_string(i) + " of the quarterly figures, as agreed.\r\n";
  // Begins with two dots, the form in which SMTP transmits a body line that starts with one.
  M += "..a dot-stuffed line\r\n";
  return M;
}

TRoot& Root() {
  // The object is never deleted, so the exit handler registered below can still call Root() to
  // learn which folder to remove.
  static TRoot* R = [] {
    auto* T = new TRoot;
    char Tmpl[] = "/tmp/bench_finishall_XXXXXX";
    T->Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InitCommandUnit();
    // Assigned after InitCommandUnit, so that the paths of the temporary root stand whatever that
    // call sets.
    CommandUnit::InstallPath = T->Root;
    CommandUnit::ConfigPath = T->Root + "config/";
    // Starts from all zeros, so that only the settings assigned below differ from zero. The cast
    // to void* keeps the compiler from warning about memset on a class type.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    StructureUnit::MailServer.MailPath.Assign("mail\\");
    StructureUnit::MailServer.LogPath.Assign("logs\\");
    StructureUnit::MailServer.TempPath.Assign("temp\\");
    auto L = std::make_unique<DomainUnit::TDomainList>();
    L->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::DomainList = std::move(L);
    // Runs only once DomainList holds example.com, since the accounts below are saved in that
    // domain.
    DomainUnit::LoadDomainTables();
    StructureUnit::TDomainConfig D;
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    fs::create_directories(CommandUnit::ConfigPath + "example.com");
    // Works on the record in place and so has to precede the write: the file gets the bytes as
    // CryptData leaves them. The folder is made beforehand because ofstream creates none.
    StructureUnit::CryptData(&D, sizeof D, 0);
    std::ofstream(CommandUnit::ConfigPath + "example.com/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(&D), sizeof D);
    for (int i = 0; i < kAccounts; ++i) {
      StructureUnit::TUserSetting U;
      std::memset(static_cast<void*>(&U), 0, sizeof U);
      U.Attribute = StructureUnit::aaUser;
      const std::string Alias = "u" + std::to_string(i);
      U.Alias.Assign(Alias);
      U.MailBox.Assign(Alias);
      U.Password.Assign("bench-Pw1");
      U.AccountType = StructureUnit::atIMAP;
      int32_t Index = -1;
      AccountUnit::SaveAccount("example.com", U, Index, "bench");
      StructureUnit::TUserSetting Read;
      // U was saved without a mailbox path, so the account is read back and the inbox path is
      // derived from the stored record.
      AccountUnit::GetLocalAccount(Alias + "@example.com", Read, true);
      T->Inboxes.push_back(AccountUnit::GetUserMailboxPath(Read.MailBoxPath.View(), true));
      fs::create_directories(T->Inboxes.back());
      // The path leads through the inbox, which therefore has to exist first. Lying beside it, the
      // baseline folder is written under like conditions.
      fs::create_directories(T->Inboxes.back() + "../baseline");
    }
    T->Spool = T->Root + "spool/";
    fs::create_directories(T->Spool);
    T->Message = Fixture();
    std::atexit([] {
      std::error_code EC;
      fs::remove_all(Root().Root, EC);
    });
    return T;
  }();
  return *R;
}

// Called in every iteration of both benchmarks, because each one ends with the spool file deleted.
// The write is timed in both, so it does not favour either.
void WriteSpool(const std::string& File) {
  std::ofstream(File, std::ios::binary).write(Root().Message.data(), std::streamsize(Root().Message.size()));
}

// Clears the inboxes and their baseline folders alike. fs::remove throws on a subfolder that is
// not empty, so they may hold only plain files or empty folders.
void EmptyFolders() {
  for (const std::string& I : Root().Inboxes) {
    for (const auto& E : fs::directory_iterator(I)) fs::remove(E.path());
    for (const auto& E : fs::directory_iterator(I + "../baseline")) fs::remove(E.path());
  }
}

/// Empties the folders every 200 messages, outside the timing.
void EmptyNowAndThen(benchmark::State& State, int64_t& Count) {
  // Count rises on every call, not just when the folders are emptied; the bare copy also takes its
  // file names from it. Emptying at 200, 400 and so on keeps the folders from growing with the
  // number of iterations.
  if (++Count % 200 != 0) return;
  State.PauseTiming();
  EmptyFolders();
  State.ResumeTiming();
}

void Report(benchmark::State& State) {
  // Removes what has gathered since the last multiple of 200, so that the next run starts with
  // empty folders.
  EmptyFolders();
  // One item is one message, however many recipients it has: with Arg(10), ten stored copies count
  // once.
  State.SetItemsProcessed(State.iterations());
  State.counters["messages/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_FinishAll(benchmark::State& State) {
  const int N = static_cast<int>(State.range(0));
  TRoot& R = Root();
  std::string Recipients;
  for (int i = 0; i < N; ++i) Recipients += "<u" + std::to_string(i) + "@example.com>;";
  const std::string File = R.Spool + "spooled.tmp";
  int64_t Count = 0;
  for (auto _ : State) {
    WriteSpool(File);
    // A new connection for each message, filled in by hand to look as if the message had just been
    // received into the spool file. The Recipients count has to agree with the entries in
    // Recipient.
    auto C = SMTPUnit::NewSMTPConnection();
    C->State = SMTPUnit::stDataDone;
    C->FileName.Assign(File);
    C->From.Assign("<anna.berg@other.org>");
    C->Recipient = Recipients;
    C->Recipients = static_cast<uint16_t>(N);
    if (!SMTPUnit::FinishAll(*C, true, false, {}, true, true, false)) State.SkipWithError("FinishAll failed");
    EmptyNowAndThen(State, Count);
  }
  Report(State);
}
BENCHMARK(BM_FinishAll)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_BareCopyAndRename(benchmark::State& State) {
  const int N = static_cast<int>(State.range(0));
  TRoot& R = Root();
  const std::string File = R.Spool + "spooled.tmp";
  int64_t Count = 0;
  for (auto _ : State) {
    WriteSpool(File);
    for (int i = 0; i < N; ++i) {
      const std::string Dir = R.Inboxes[i] + "../baseline/";
      // Names run on with Count: message 0 becomes 0.imap, message 1 becomes 1.imap. They do not
      // repeat within a run, and Report empties the folders before the next run starts again at 0.
      const std::string Name = Dir + std::to_string(Count) + ".imap";
      fs::copy_file(File, Name + ".cpy", fs::copy_options::overwrite_existing);
      // Source and target lie in the same folder, so the rename moves no data and the final name
      // never shows a half-written file.
      fs::rename(Name + ".cpy", Name);
    }
    // Matches the deletion of the spool file that is part of the delivery measured above.
    fs::remove(File);
    EmptyNowAndThen(State, Count);
  }
  Report(State);
}
BENCHMARK(BM_BareCopyAndRename)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
