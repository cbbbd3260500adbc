// The IMAP update queue, message file names, folder names and modified
// UTF-7 (read back by dovecot's doveadm).

#include "messaging/IMAPUnit.h"
#include "messaging/IMAPUnitQueue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeTransportUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/PipeTestService.h"
#include "testsupport/RunTool.h"

namespace {

namespace fs = std::filesystem;
using IMAPUnit::TIMAPUpdateQueue;

// A file that can't be opened gives an empty string, so comparing with "" would not tell a missing
// list from an empty one; the tests use fs::exists where that matters. Binary mode keeps the
// "\r\n" endings visible.
std::string ReadFile(const std::string& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void Touch(const std::string& P) { std::ofstream(P, std::ios::binary) << ""; }

// Runs each test on a fresh folder under /tmp and drives the queue by hand, so a test decides when
// an entry is written. The process-wide settings it changes are saved in SetUp and put back in
// TearDown.
class IMAPQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IMAPUnit::DoneIMAPUnit();
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char Tmpl[] = "/tmp/imapq_test_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    SavedInstall = CommandUnit::InstallPath;
    SavedCache = StructureUnit::MailServer.IMAPSmallFilesCacheSize;
    CommandUnit::InstallPath = Root;
    // With a cache size of 0 the queue sends no pipe command; tests that want "invalidate" set a
    // size themselves.
    StructureUnit::MailServer.IMAPSmallFilesCacheSize = 0;
    SavedLogPath = StructureUnit::MailServer.LogPath;
    StructureUnit::MailServer.LogPath.Assign("logs\\");
    Queue = ThreadTools::MakeSafeThread<TIMAPUpdateQueue>(true);  // its thread never runs: DoOne by hand
  }
  // The queue goes first, while its folders and the settings it was made under still exist; Root
  // is removed last.
  void TearDown() override {
    Queue.reset();
    IMAPUnit::DoneIMAPUnit();
    StructureUnit::MailServer.IMAPSmallFilesCacheSize = SavedCache;
    StructureUnit::MailServer.LogPath = SavedLogPath;
    CommandUnit::InstallPath = SavedInstall;
    fs::remove_all(Root);
  }
  // Returns the path with a trailing "/", ready for a file name or "*". WithFlags adds an empty
  // "flags.dat", the index an entry queued with DoCheck needs before its list is written.
  std::string Folder(const std::string& Name, bool WithFlags = true) {
    const std::string F = Root + Name + "/";
    fs::create_directories(F);
    if (WithFlags) Touch(F + "flags.dat");
    return F;
  }
  // Counts the entries taken, which is folders and not names. It also ends when only entries that
  // are not yet due remain, so a zero from DoOne does not prove the queue empty.
  int RunAll() {
    int N = 0;
    while (Queue->DoOne(Pipe)) ++N;
    return N;
  }

  std::string Root, SavedInstall;
  int64_t SavedCache = 0;
  decltype(StructureUnit::MailServer.LogPath) SavedLogPath;
  ThreadTools::TSafeThreadPtr<TIMAPUpdateQueue> Queue;
  // Starts null and is handed to each DoOne, which keeps its client here between calls and leaves
  // it null after a refusal.
  std::unique_ptr<PipeTransportUnit::TPipeClient> Pipe;
};

TEST_F(IMAPQueueTest, NamesOfOneFolderAreAppendedOnceInTheirOrder) {
  const std::string F = Folder("inbox");
  Touch(F + "flagsext.dat");
  // The earlier content shows that the queue appends to a list instead of replacing it.
  std::ofstream(F + "flagsext.dat", std::ios::binary) << "old.imap\r\n";
  Queue->Add(F + "a.imap", true, 0);
  Queue->Add(F + "b.imap", true, 0);
  // the "\" form of the same folder lands in the same entry
  std::string Back = F + "c.imap";
  std::replace(Back.begin(), Back.end(), '/', '\\');
  Queue->Add(Back, true, 0);
  EXPECT_EQ(Queue->PendingFolders(), 1u);
  // Three names, one entry: a single DoOne writes all of them.
  EXPECT_EQ(RunAll(), 1);
  EXPECT_EQ(ReadFile(F + "flagsext.dat"), "old.imap\r\na.imap\r\nb.imap\r\nc.imap\r\n");
}

TEST_F(IMAPQueueTest, AStarRewritesTheListAndDoCheckNeedsTheIndex) {
  const std::string F = Folder("sub");
  std::ofstream(F + "flagsext.dat", std::ios::binary) << "x.imap\r\ny.imap\r\n";
  Queue->Add(F + "a.imap", true, 0);
  // The star stands for the whole folder, so it swallows a.imap queued before it and b.imap queued
  // after it, and the x and y lines already on disk are overwritten.
  Queue->Add(F + "*", true, 0);
  Queue->Add(F + "b.imap", true, 0);
  const std::string NoIndex = Folder("fresh", false);
  Queue->Add(NoIndex + "a.imap", true, 0);
  // an existing entry keeps the DoCheck it was made with
  const std::string Loose = Folder("loose", false);
  // The first Add makes the entry without the check; the second asks for it but only adds its
  // name, so the list is written although the folder has no "flags.dat".
  Queue->Add(Loose + "1.imap", false, 0);
  Queue->Add(Loose + "2.imap", true, 0);
  // The three are sub, fresh and loose: fresh is taken from the queue and counted even though its
  // missing index means nothing is written.
  EXPECT_EQ(RunAll(), 3);
  EXPECT_EQ(ReadFile(F + "flagsext.dat"), "*\r\n");
  EXPECT_FALSE(fs::exists(NoIndex + "flagsext.dat"));
  EXPECT_EQ(ReadFile(Loose + "flagsext.dat"), "1.imap\r\n2.imap\r\n");
}

TEST_F(IMAPQueueTest, FoldersNotDueAreSkippedAndFailedWritesRetryUpToTheCeiling) {
  const std::string Later = Folder("later"), Now = Folder("now");
  Queue->Add(Later + "a.imap", false, 60000);
  Queue->Add(Now + "b.imap", false, 0);
  // The later folder was added first but has 60,000 ms to wait, so DoOne must pass over it to
  // reach the one that is due.
  EXPECT_TRUE(Queue->DoOne(Pipe));
  EXPECT_EQ(ReadFile(Now + "flagsext.dat"), "b.imap\r\n");
  EXPECT_FALSE(Queue->DoOne(Pipe));  // only the later folder is left
  EXPECT_EQ(Queue->PendingFolders(), 1u);
  EXPECT_TRUE(Queue->DoOne(Pipe, true));  // close-down takes it anyway
  EXPECT_EQ(ReadFile(Later + "flagsext.dat"), "a.imap\r\n");

  // A folder that is gone: the names are queued again with a growing delay
  // that stops at the ceiling, and nothing is lost.
  const std::string Gone = Root + "gone/";
  Queue->Add(Gone + "m.imap", false, 0);
  Queue->Add(Gone + "n.imap", false, 0);
  // Static, because the clock source below is a lambda without captures and could not read an
  // ordinary local variable.
  static double Clock;
  Clock = rtl::NowUTC();
  const rtl::TClockSource Old = rtl::SetClockSource([] { return Clock; });
  for (int I = 0; I < 400; ++I) {
    ASSERT_TRUE(Queue->DoOne(Pipe)) << I;
    EXPECT_FALSE(Queue->DoOne(Pipe));  // not due again at once
    // Times are in days, so this moves the clock on by 61 s. The retry must be due again at every
    // step, which holds only while the delay ceiling is no longer than that.
    Clock += 61.0 / 86400;
  }
  rtl::SetClockSource(Old);
  // Takes the entries out of the queue, which is why the close-down part below starts from an
  // empty one.
  auto Taken = Queue->TakeEntries();
  ASSERT_EQ(Taken.size(), 1u);
  EXPECT_EQ(Taken[0].Folder, Gone);
  EXPECT_EQ(Taken[0].Entry->DelayMS, IMAPUnit::IMAPRetryDelayCeilingMS);
  // After 400 failed attempts the names are neither doubled nor reordered by being queued again.
  EXPECT_EQ(Taken[0].Entry->FileNames, (std::vector<std::string>{"m.imap", "n.imap"}));
  // The real clock is back here. The last attempt ran with the test clock 399 x 61 = 24,339 s
  // ahead, almost seven hours, so the time it left on the entry lies in the future.
  EXPECT_GT(Taken[0].Entry->TimeStamp, rtl::Now());
  // logged with its folder: once in the series at the eighth attempt, once at the ceiling
  std::string Logged;
  std::error_code EC;
  // The error code form makes a missing log folder an empty range instead of an exception, so the
  // count below fails with a plain message.
  for (const auto& E : fs::recursive_directory_iterator(Root + "logs/", EC)) Logged += ReadFile(E.path().string());
  const std::string Line = "Could not write to " + Gone + "flagsext.dat";
  size_t Count = 0;
  for (size_t P = Logged.find(Line); P != std::string::npos; P = Logged.find(Line, P + 1)) ++Count;
  EXPECT_EQ(Count, 2u) << Logged;
  // At close-down a list that cannot be written is dropped, and said so.
  Queue->Add(Gone + "o.imap", false, 0);
  EXPECT_TRUE(Queue->DoOne(Pipe, true));
  EXPECT_EQ(Queue->PendingFolders(), 0u);
  Logged.clear();
  for (const auto& E : fs::recursive_directory_iterator(Root + "logs/", EC)) Logged += ReadFile(E.path().string());
  EXPECT_NE(Logged.find(Line + " (change list dropped at close-down)"), std::string::npos);
}

TEST_F(IMAPQueueTest, TheServiceIsToldThroughItsPipeWhenItCachesFiles) {
  testsupport::TPipeTestService Service(ServicesFuncUnit::stPOP3);
  ASSERT_TRUE(Service.Ready());
  const std::string A = Folder("a"), B = Folder("b");
  Queue->Add(A + "1.imap", true, 0);
  EXPECT_EQ(RunAll(), 1);
  EXPECT_EQ(Service.CountOf("invalidate"), 0u);  // no small-files cache: no command

  StructureUnit::MailServer.IMAPSmallFilesCacheSize = 1000;
  Queue->Add(A + "2.imap", true, 0);
  Queue->Add(B + "3.imap", true, 0);
  Queue->Add(A + "4.imap", true, 0);
  EXPECT_EQ(RunAll(), 2);
  // A comes first because its entry was made first; 4.imap joined that entry and caused no second
  // command.
  EXPECT_EQ(Service.Calls(), (std::vector<std::string>{"invalidate(" + A + "flagsext.dat)",
                                                       "invalidate(" + B + "flagsext.dat)"}));
  // A refusing service: the client is dropped, the list stays written.
  Service.SetReply("invalidate", "0");
  Queue->Add(B + "5.imap", true, 0);
  EXPECT_EQ(RunAll(), 1);
  EXPECT_EQ(Pipe, nullptr);
  // The list is written whether or not the service accepts the command, so 5.imap is there in
  // spite of the refusal.
  EXPECT_EQ(ReadFile(B + "flagsext.dat"), "3.imap\r\n5.imap\r\n");
}

// 16 threads change 50 folders 1,000 times: every name arrives once in its
// folder's list; before the writer runs each folder is one entry, so one
// append and one pipe command per folder.
TEST_F(IMAPQueueTest, ManyThreadsCoalescePerFolderAndLoseNothing) {
  testsupport::TPipeTestService Service(ServicesFuncUnit::stPOP3);
  ASSERT_TRUE(Service.Ready());
  StructureUnit::MailServer.IMAPSmallFilesCacheSize = 1000;
  std::vector<std::string> Folders;
  for (int I = 0; I < 50; ++I) Folders.push_back(Folder("f" + std::to_string(I)));
  // Runs AddOne on 16 threads and returns when all have finished. Thread K takes K, K + 16, K + 32
  // and so on, so each number below 1,000 is used once. Number 53 belongs to thread 5 and becomes
  // m53.imap in folder f3, since 53 % 50 = 3.
  auto Changes = [&](auto&& AddOne) {
    std::vector<std::thread> T;
    for (int K = 0; K < 16; ++K)
      T.emplace_back([&, K] {
        for (int N = K; N < 1000; N += 16) AddOne(Folders[N % 50] + "m" + std::to_string(N) + ".imap");
      });
    for (auto& X : T) X.join();
  };
  // Multisets ignore the order, which the threads leave open, but still show a name written twice.
  // Folder f3 must hold m3, m53 up to m953, 20 names in all. getline cuts at "\n" only, so the
  // wanted names keep their "\r".
  auto Check = [&] {
    for (int I = 0; I < 50; ++I) {
      std::multiset<std::string> Got;
      std::istringstream In(ReadFile(Folders[I] + "flagsext.dat"));
      for (std::string L; std::getline(In, L);) Got.insert(L);
      std::multiset<std::string> Want;
      for (int N = I; N < 1000; N += 50) Want.insert("m" + std::to_string(N) + ".imap\r");
      EXPECT_EQ(Got, Want) << Folders[I];
    }
  };

  Changes([&](const std::string& P) { Queue->Add(P, true, 0); });
  EXPECT_EQ(Queue->PendingFolders(), 50u);
  EXPECT_EQ(RunAll(), 50);
  EXPECT_EQ(Service.CountOf("invalidate"), 50u);
  Check();

  // The same through the process's running queue, stopped cleanly after.
  for (const auto& F : Folders) fs::remove(F + "flagsext.dat");
  // This goes to the process-wide queue, whose own thread writes while names still arrive. The old
  // lists were removed first, or Check would find each name twice.
  Changes([](const std::string& P) { EXPECT_TRUE(IMAPUnit::UpdateIMAPFile(P, true)); });
  ASSERT_TRUE(IMAPUnit::FlushIMAPUpdateQueue(20000));
  IMAPUnit::DoneIMAPUnit();
  EXPECT_EQ(IMAPUnit::IMAPUpdateQueue, nullptr);
  Check();
  // The running writer may take a folder before its last name is queued, so a folder can need
  // several commands. Only the minimum is certain: 50 from the first round and 50 from this one.
  EXPECT_GE(Service.CountOf("invalidate"), 100u);
}

TEST_F(IMAPQueueTest, DirectoriesAreQueuedWholeAndRecursively) {
  const std::string Top = Folder("top");
  Folder("top/a");
  Folder("top/a/b");
  Folder("top/.hidden");
  IMAPUnit::UpdateIMAPDirectory(Root + "top", true, false);
  // The lists are written on another thread; reading them before the flush has succeeded would be
  // a race.
  ASSERT_TRUE(IMAPUnit::FlushIMAPUpdateQueue(10000));
  for (const char* F : {"top/", "top/a/", "top/a/b/"}) EXPECT_EQ(ReadFile(Root + F + "flagsext.dat"), "*\r\n") << F;
  // Folder gave .hidden its "flags.dat" too, so it is the name that keeps it out and not a missing
  // index.
  EXPECT_FALSE(fs::exists(Root + "top/.hidden/flagsext.dat"));
}

TEST(IMAPFileNames, NewMessageFilesCarryFlagsAndTheirKind) {
  char Tmpl[] = "/tmp/imapq_names_XXXXXX";
  const std::string Dir = std::string(::mkdtemp(Tmpl)) + "/box/";
  const std::string A = IMAPUnit::IMAPGetFile(Dir, false, 42, false, false);
  EXPECT_TRUE(fs::is_directory(Dir));
  EXPECT_EQ(A.rfind(Dir, 0), 0u);
  // The number is written as eight hex digits: 42 is 2 x 16 + 10, hence 0000002A. The ending
  // compared is 14 characters long, and 13 with ".tmp".
  EXPECT_EQ(A.substr(A.size() - 14), "-0000002A.imap");
  const std::string P = IMAPUnit::IMAPGetFile(Dir, false, 42, true, true);
  EXPECT_EQ(P.substr(P.size() - 13), "-0000002A.tmp");
  // With the second argument true the given path is used as it is and only gains the extension;
  // the number does not appear.
  EXPECT_EQ(IMAPUnit::IMAPGetFile(Dir + "given", true, 0, true, true), Dir + "given.tmp");
  // names are new even when made in a burst and written at once
  std::set<std::string> Names;
  for (int I = 0; I < 300; ++I) {
    const std::string N = IMAPUnit::IMAPGetFile(Dir, false, 0, false, true);
    EXPECT_TRUE(Names.insert(N).second) << N;
    Touch(N);
  }
  // Dir ends in "/", so the first parent_path only drops that slash and the second reaches the
  // mkdtemp folder.
  fs::remove_all(fs::path(Dir).parent_path().parent_path());
}

TEST(IMAPFolderNames, SlashesAndUnsafeNames) {
  EXPECT_EQ(IMAPUnit::ConvertSlashes("a\\b/c\\"), "a/b/c/");
  struct {
    const char* Name;
    bool Safe;
  } Cases[] = {{"inbox", true},        {"inbox/News", true},   {"inbox\\News\\", true}, {"~spam", true},
               {"", false},            {"/etc", false},        {"\\x", false},          {"a/../b", false},
               {"..", false},          {"a//b", false},        {"a/./b", false},        {"a\\..", false},
               {"a\nb", false},        {"Entw&APw-rfe", true}};
  for (const auto& C : Cases) EXPECT_EQ(IMAPUnit::IsSafeMailboxName(C.Name), C.Safe) << C.Name;
  // Every character is harmless here, so it is the length alone that is refused.
  EXPECT_FALSE(IMAPUnit::IsSafeMailboxName(std::string(2000, 'a')));
}

// Non-ASCII runs are UTF-16BE in base64 between "&" and "-", with "," in place of "/". U+00E9 is
// the bytes 00 E9, six bits at a time 0, 14, 36, so "AOk". A character above U+FFFF goes in as its
// surrogate pair, and a plain "&" becomes "&-".
TEST(IMAPUTF7, KnownFormsBothWays) {
  struct {
    std::u16string Wide;
    std::string UTF7;
  } Cases[] = {{u"A&B", "A&-B"},
               {u"\u00e9", "&AOk-"},
               {u"Entw\u00fcrfe", "Entw&APw-rfe"},
               {u"\u65e5\u672c\u8a9e", "&ZeVnLIqe-"},
               {u"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
               {u"\U0001F600 smile", "&2D3eAA- smile"},
               {u"&&", "&-&-"},
               {u"", ""}};
  for (const auto& C : Cases) {
    EXPECT_EQ(IMAPUnit::IMAPUTF7Encode(C.Wide), C.UTF7);
    EXPECT_EQ(IMAPUnit::IMAPUTF7Decode(C.UTF7), C.Wide) << C.UTF7;
  }
  // Broken input: an unterminated run drops the rest; an odd byte count
  // gives nothing for that run; text around stays.
  EXPECT_EQ(IMAPUnit::IMAPUTF7Decode("a&AOk"), u"a");
  // Two base64 digits carry 12 bits, one whole byte, which is half a UTF-16 unit; the run yields
  // nothing but the "y" after it survives.
  EXPECT_EQ(IMAPUnit::IMAPUTF7Decode("x&AO-y"), u"xy");
  EXPECT_EQ(IMAPUnit::IMAPUTF7Decode("x&!!-y"), u"xy");
  EXPECT_EQ(IMAPUnit::IMAPUTF7Decode("plain"), u"plain");
}

// dovecot converts the same names: its modified UTF-7 must equal ours, and
// ours must decode to its UTF-8.
TEST(IMAPUTF7, AgreesWithDoveadm) {
  if (!fs::exists("/usr/bin/doveadm")) GTEST_SKIP() << "doveadm (dovecot-core) is not installed";
  const std::vector<std::string> Names = {"Entwürfe",     "Gesendete Objekte", "日本語/台北",   "A&B & C",
                                          "😀 emoji 🎉",  "Ελληνικά",          "~spam",         "x&y/z&",
                                          "Корзина",      "a\u00a0b"};
  // The switch names the form of the input: -8 takes UTF-8 and prints modified UTF-7, -7 goes the
  // other way.
  std::vector<std::string> Ours, To7 = {"/usr/bin/doveadm", "mailbox", "mutf7", "-8"},
                                To8 = {"/usr/bin/doveadm", "mailbox", "mutf7", "-7"};
  std::string Want7, Want8;
  for (const std::string& N : Names) {
    Ours.push_back(IMAPUnit::IMAPUTF7Encode(rtl::UTF8Decode(N)));
    To7.push_back(N);
    To8.push_back(Ours.back());
    // doveadm converts all names in one run and prints one per line, so the expected output is
    // built in the same order.
    Want7 += Ours.back() + "\n";
    Want8 += N + "\n";
    EXPECT_EQ(rtl::UTF8Encode(IMAPUnit::IMAPUTF7Decode(Ours.back())), N);
  }
  std::string Out;
  ASSERT_EQ(testsupport::RunTool(To7, &Out), 0) << Out;
  EXPECT_EQ(Out, Want7);
  ASSERT_EQ(testsupport::RunTool(To8, &Out), 0) << Out;
  EXPECT_EQ(Out, Want8);
}

}  // namespace

#include "messaging/IMAPSearchUnit.h"
#include "messaging/IMAPTools.h"

namespace {
// Checks just one end of each keyword list, and that InitIMAPTools, called first, leaves a start
// time set.
TEST(IMAPModules, SearchKeywordsAndStartTime) {
  EXPECT_EQ(IMAPSearchUnit::ConstFlagList.front(), "ALL");
  EXPECT_EQ(IMAPSearchUnit::NumberParamList.back(), "SMALLER");
  IMAPTools::InitIMAPTools();
  EXPECT_GT(IMAPTools::ServiceStartTime, 0);
}
}  // namespace
