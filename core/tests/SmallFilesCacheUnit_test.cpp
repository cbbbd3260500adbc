// The small-files cache: what it keeps, what it writes, and how a change in
// one process reaches the cache of another.

#include "core/SmallFilesCacheUnit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "accounts/AccountPending.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeUnit.h"
#include "core/tests/PipeTestServer.h"
#include "testsupport/Files.h"

namespace fs = std::filesystem;
using namespace SmallFilesCacheUnit;

namespace {

std::string ReadAll(const std::string& F) { return testsupport::ReadFileBytes(F); }

void WriteAll(const std::string& F, const std::string& Data) { testsupport::WriteFileBytes(F, Data); }

// Each test gets its own temporary folder, and the install path and the mail server record, both
// global, are put back afterwards. Without that, a cache size set by one test would decide whether
// the next one sends requests to other services.
class SmallFilesCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Tmpl[] = "/tmp/smallfiles_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal. The slash added next lets the tests append relative names directly.
    Root = mkdtemp(Tmpl);
    Root += "/";
    SavedInstall = CommandUnit::InstallPath;
    SavedRecord = StructureUnit::MailServer;
    CommandUnit::InstallPath = Root;
  }
  void TearDown() override {
    ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stNone;
    StructureUnit::MailServer = SavedRecord;
    CommandUnit::InstallPath = SavedInstall;
    fs::remove_all(Root);
  }
  std::string Root, SavedInstall;
  StructureUnit::TMailServer SavedRecord;
};

TEST_F(SmallFilesCacheTest, ReadsAreAnsweredFromMemoryUntilInvalidated) {
  TSmallFilesCache Cache;
  const std::string F = Root + "cfg/list.dat";
  WriteAll(F, "first");
  std::string Data;
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data, "first");
  WriteAll(F, "second");  // behind the cache's back
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data, "first");
  // The size counts bytes of content, here the 5 of "first"; the length of the path is not
  // included.
  EXPECT_EQ(Cache.GetSize(), 5);
  EXPECT_TRUE(Cache.Invalidate(F));
  EXPECT_EQ(Cache.GetSize(), 0);
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data, "second");
}

TEST_F(SmallFilesCacheTest, FilesAboveTheLargestSizeAlwaysComeFromDisk) {
  TSmallFilesCache Cache;  // largest file 400 bytes
  const std::string F = Root + "big.dat";
  // One byte above the limit of 400, the smallest file that must not be kept.
  WriteAll(F, std::string(401, 'a'));
  std::string Data;
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data.size(), 401u);
  EXPECT_EQ(Cache.GetSize(), 0);
  WriteAll(F, std::string(402, 'b'));
  ASSERT_TRUE(Cache.GetFile(F, Data));
  EXPECT_EQ(Data, std::string(402, 'b'));
  // A write of such a size goes straight to disk.
  EXPECT_TRUE(Cache.AddFile(F, std::string(500, 'c'), false));
  EXPECT_EQ(ReadAll(F), std::string(500, 'c'));
  EXPECT_EQ(Cache.GetSize(), 0);
}

TEST_F(SmallFilesCacheTest, WritesGoThroughAndTheSameContentIsNoChange) {
  TSmallFilesCache Cache;
  const std::string F = Root + "sub/marker.dat";
  ASSERT_TRUE(Cache.AddFile(F, "value", false));
  EXPECT_EQ(ReadAll(F), "value");
  fs::remove(F);
  // The file was removed from disk beforehand, so a repeated write would show up as the file
  // coming back.
  ASSERT_TRUE(Cache.AddFile(F, "value", false));  // unchanged: not written again
  EXPECT_FALSE(fs::exists(F));
  ASSERT_TRUE(Cache.AddFile(F, "other", false));
  EXPECT_EQ(ReadAll(F), "other");

  // The time alone.
  // 2020-01-15 12:00:00 as a packed DOS date-time.
  const int32_t Earlier = (((2020 - 1980) << 9 | 1 << 5 | 15) << 16) | 12 << 11;
  // The date half is 40 * 512 + 32 + 15 = 20527 and the time half is 12 * 2048 = 24576. This
  // format stores seconds in steps of two, so a time on the full hour comes back without rounding.
  ASSERT_TRUE(Cache.SetFileTime(F, Earlier));
  EXPECT_EQ(FileUnit::GetFileTime(F, false), Earlier);
  EXPECT_EQ(Cache.GetFileTime(F), Earlier);
}

TEST_F(SmallFilesCacheTest, AMissingFileIsRememberedAndBelievedOnlyWhenAsked) {
  TSmallFilesCache Cache;
  const std::string F = Root + "none.dat";
  // Starts non-empty so that the check below proves a failed read clears the caller's string.
  std::string Data = "x";
  bool Err = false;
  EXPECT_FALSE(Cache.GetFile(F, Data, false, &Err));
  EXPECT_TRUE(Err);
  EXPECT_EQ(Data, "");
  WriteAll(F, "now here");
  // The third argument decides whether a remembered miss is good enough. With true the file now on
  // disk goes unnoticed; with false the disk is asked again.
  EXPECT_FALSE(Cache.GetFile(F, Data, true, &Err));  // the remembered answer
  EXPECT_TRUE(Err);
  EXPECT_TRUE(Cache.GetFile(F, Data, false, &Err));  // read again
  EXPECT_FALSE(Err);
  EXPECT_EQ(Data, "now here");
}

TEST_F(SmallFilesCacheTest, InvalidatingAFolderDropsEverythingBelowIt) {
  TSmallFilesCache Cache;
  // Each file holds its own relative name, so the contents are 3, 5, 7, 4 and 3 bytes long.
  for (const char* N : {"a/1", "a/b/2", "a/b/c/3", "ab/4", "z/5"}) {
    WriteAll(Root + N, N);
    std::string Data;
    ASSERT_TRUE(Cache.GetFile(Root + N, Data));
  }
  ASSERT_EQ(Cache.GetCount(), 5);
  // "ab/4" also begins with the letter "a", so matching has to stop at a folder boundary and not
  // at a bare string prefix. What remains is 4 + 3 = 7 bytes.
  Cache.InvalidateDirectory(Root + "a");
  EXPECT_EQ(Cache.GetCount(), 2);  // "ab/4" and "z/5" stay
  EXPECT_EQ(Cache.GetSize(), 7);
}

TEST_F(SmallFilesCacheTest, ContentAboveTheCapacityIsDroppedAndWrittenThrough) {
  TSmallFilesCache Cache(10, 400, true);
  const std::string F = Root + "f.dat";
  ASSERT_TRUE(Cache.AddFile(F, "12345678", false));
  EXPECT_EQ(Cache.GetCount(), 1);
  // 12 bytes are below the file limit of 400 but above the whole capacity of 10. The older 8 bytes
  // must go as well, or later reads would return outdated content.
  ASSERT_TRUE(Cache.AddFile(F, "123456789012", false));
  EXPECT_EQ(Cache.GetCount(), 0);
  EXPECT_EQ(Cache.GetSize(), 0);
  EXPECT_EQ(ReadAll(F), "123456789012");
}

TEST_F(SmallFilesCacheTest, QueuedChangesAreWrittenByTheThreadAndDrainedAtTheEnd) {
  const std::string F = Root + "q/one.dat", G = Root + "q/two.dat";
  {
    // With false as the last argument, changes are queued, so the disk may lag behind memory until
    // the queue is drained.
    TSmallFilesCache Cache(1000, 400, false);
    ASSERT_TRUE(Cache.AddFile(F, "one", false));
    ASSERT_TRUE(Cache.AddFile(G, "two", false));
    std::string Data;
    ASSERT_TRUE(Cache.GetFile(G, Data));  // answered from memory at once
    EXPECT_EQ(Data, "two");
    // The files are compared only after this call, because before it nothing guarantees that the
    // queued writes have reached the disk.
    Cache.Terminate();
    EXPECT_EQ(ReadAll(F), "one");
    EXPECT_EQ(ReadAll(G), "two");
  }
}

TEST_F(SmallFilesCacheTest, PipeRequestsInvalidateByName) {
  TSmallFilesCache Cache;
  const std::string F = Root + "p.dat";
  WriteAll(F, "p");
  std::string Data, Answer;
  ASSERT_TRUE(Cache.GetFile(F, Data));
  // Both fields are Base64, whose alphabet has no semicolon, so the separator stays unambiguous
  // whatever the path contains. An unknown command answers "-1" and leaves the entry alone.
  Cache.PipeProc(Base64::Base64Encode("other") + ";" + Base64::Base64Encode(F), Answer);
  EXPECT_EQ(Answer, "-1");
  EXPECT_EQ(Cache.GetCount(), 1);
  Answer.clear();
  // The capital letter does not make the command unknown, which would have answered "-1". Without
  // a file name the answer simply stays empty.
  Cache.PipeProc(Base64::Base64Encode("Invalidate") + ";", Answer);
  EXPECT_EQ(Answer, "");
  Cache.PipeProc(Base64::Base64Encode("invalidate") + ";" + Base64::Base64Encode(F), Answer);
  EXPECT_EQ(Answer, "1");
  EXPECT_EQ(Cache.GetCount(), 0);
}

TEST_F(SmallFilesCacheTest, NothingIsSentWhileTheSettingIsOffOrToTheOwnService) {
  TSmallFilesCache Cache;
  StructureUnit::MailServer.IMAPSmallFilesCacheSize = 0;
  // No such service is running here, so true can only mean that no delivery was attempted. The
  // last case, with the setting on and a different sender, does try and fails.
  EXPECT_TRUE(Cache.RemoteInvalidate(ServicesFuncUnit::stIM, Root + "x"));
  StructureUnit::MailServer.IMAPSmallFilesCacheSize = 1000;
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stIM;
  EXPECT_TRUE(Cache.RemoteInvalidate(ServicesFuncUnit::stIM, Root + "x"));
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stSMTP;
  EXPECT_FALSE(Cache.RemoteInvalidate(ServicesFuncUnit::stIM, Root + "x"));  // not running
}

/// Serves one "invalidate" request of the parent with its own cache and
/// records what it read before and after.
int ServeInvalidate(PipeTest::TChildContext& C, const std::string& File) {
  TSmallFilesCache Cache;
  std::string Data;
  // Loads the old content before any request is accepted; the "before=" line then tells the parent
  // that it may change the file.
  Cache.GetFile(File, Data);
  C.Append("before=" + Data + "\n");
  std::unique_ptr<PipeTransportUnit::TPipe> Pipe = C.Server.Accept(5000, 5000);
  // Each failing step returns a different number, so the parent's check for 0 also shows where the
  // exchange broke off.
  if (!Pipe) return 2;
  PipeUnit::TServicePipeRequest Request;
  if (!PipeUnit::ReadServicePipeRequest(*Pipe, Request, nullptr)) return 3;
  if (Request.CommandID != PipeUnit::PipeCommandInvalidate) return 4;
  std::string Answer;
  Cache.PipeProc(Request.Payload, Answer);
  if (!PipeUnit::AnswerServicePipeCommand(*Pipe, Answer, nullptr)) return 5;
  // Reads through the same cache again: "two" appears only if the entry was dropped and the new
  // content is already on disk.
  Cache.GetFile(File, Data);
  C.Append("after=" + Data + "\n");
  return 0;
}

TEST_F(SmallFilesCacheTest, AChangeInOneProcessReachesTheCacheOfAnother) {
  const std::string File = Root + "cfg/shared.dat";
  WriteAll(File, "one");
  // Both settings are needed for a request to go out: a size of 0 turns sending off, and a service
  // does not send to itself.
  StructureUnit::MailServer.IMAPSmallFilesCacheSize = 1000;
  ServicesFuncUnit::CurrentServiceType = ServicesFuncUnit::stSMTP;
  PipeTest::TChildPipeServer IM(ServicesFuncUnit::GetServiceName(ServicesFuncUnit::stIM), 1, Root + "record",
                                [&](PipeTest::TChildContext& C) { return ServeInvalidate(C, File); });
  ASSERT_TRUE(IM.Ready());
  // Wait until the other process holds the old content.
  for (int I = 0; I < 500 && IM.Recorded().empty(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 500 rounds of 10 ms, about 5 seconds, and an empty record then fails
  // here.
  ASSERT_EQ(IM.Recorded(), "before=one\n");

  TSmallFilesCache Cache;
  // Nothing else in this test notifies the other process, so the write itself has to send the
  // request.
  ASSERT_TRUE(Cache.AddFile(File, "two", false));
  EXPECT_EQ(ReadAll(File), "two");
  // The child appends its "after=" line only once it has answered, so the record is complete only
  // when it has finished.
  EXPECT_EQ(IM.Finish(), 0);
  EXPECT_EQ(IM.Recorded(), "before=one\nafter=two\n");
}

}  // namespace
