#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"

using FileUnit::TFileObj;
namespace fs = std::filesystem;

namespace {

class FileObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileobj_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = std::string(tmpl) + "/";
    rtl::InOutRes = 0;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Dir, ec);
    rtl::InOutRes = 0;
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    std::ofstream(Dir + name, std::ios::binary) << bytes;
    return Dir + name;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(Dir + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> AllLines(TFileObj& f) {
    std::vector<std::string> out;
    while (!f.Eof()) out.push_back(f.Readln());
    return out;
  }
  template <class E>
  static std::string MessageOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const E& e) {
      return e.Message();
    }
    return "(nothing raised)";
  }
  std::string Dir;
};

}  // namespace

TEST_F(FileObjTest, ReadlnSplitsAtCarriageReturns) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\r\ntwo\rthree\r\nlast", {"one", "two", "three", "last"}},
      {"a\nb\nc", {"a\nb\nc"}},                 // LF alone is an ordinary byte
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},       // the final CR LF ends the last line
      {"x\r\r\n", {"x", ""}},                   // CR, then CR LF
      {"", {}},
  };
  for (const auto& c : cases) {
    auto f = TFileObj::CreateReset(Put("lines", c.bytes));
    ASSERT_EQ(rtl::IOResult(), 0);
    EXPECT_EQ(AllLines(*f), c.lines) << c.bytes;
    EXPECT_TRUE(f->Eof());
  }
}

TEST_F(FileObjTest, LineFeedAfterCarriageReturnAtBufferEdge) {
  // The CR is the last byte of the first 128 KiB load, its LF the first of
  // the next.
  std::string first(TFileObj::DefaultBufferSize - 1, 'a');
  auto f = TFileObj::CreateReset(Put("edge", first + "\r\nsecond\r\n"));
  EXPECT_EQ(f->Readln(), first);
  EXPECT_EQ(f->Position(), TFileObj::DefaultBufferSize + 1);
  EXPECT_EQ(f->Readln(), "second");
  EXPECT_TRUE(f->Eof());
  // A line longer than the buffer comes back whole.
  std::string longLine(3 * TFileObj::DefaultBufferSize + 7, 'z');
  f = TFileObj::CreateReset(Put("long", longLine + "\rend"));
  EXPECT_EQ(f->Readln(), longLine);
  EXPECT_EQ(f->Readln(), "end");
}

TEST_F(FileObjTest, CharactersPositionsAndEndOfFile) {
  auto f = TFileObj::CreateReset(Put("chars", "abc"));
  EXPECT_EQ(f->FileSize(), 3);
  EXPECT_EQ(f->LookAnsiChar(), 'a');
  EXPECT_EQ(f->ReadAnsiChar(), 'a');
  EXPECT_EQ(f->ReadByte(), 'b');
  EXPECT_EQ(f->Position(), 2);
  EXPECT_EQ(f->BytesToEof(), 1);
  f->SeekBack(2);
  EXPECT_EQ(f->ReadAnsiChar(), 'a');
  EXPECT_TRUE(f->PositionInBuffer(2));
  EXPECT_FALSE(f->PositionInBuffer(3));
  f->Seek(2);
  EXPECT_EQ(f->ReadAnsiChar(), 'c');
  EXPECT_TRUE(f->Eof());
  EXPECT_EQ(MessageOf<rtl::Exception>([&] { f->LookAnsiChar(); }), "End of file!");
  // Outside the buffer the file pointer moves.
  f->SetPosition(1);
  f->InvalidateBuffer();
  f->SetPosition(0);
  EXPECT_EQ(f->Position(), 0);
  EXPECT_EQ(f->ReadAnsiChar(), 'a');
}

TEST_F(FileObjTest, GetDataAndSetBufferPosition) {
  auto f = TFileObj::CreateReset(Put("data", "hello"));
  const unsigned char* p = nullptr;
  int64_t count = 0;
  ASSERT_TRUE(f->GetBufferData(p, count));
  EXPECT_EQ(count, 5);
  f->SetBufferPosition(p + 3);
  EXPECT_EQ(f->Position(), 3);
  EXPECT_EQ(f->ReadAnsiChar(), 'l');
  using FileUnit::EAssertionFailed;
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { f->SetBufferPosition(nullptr); }),
            "TFileObj.SetBufferPosition: p=nil!");
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { f->SetBufferPosition(p - 1); }),
            "TFileObj.SetBufferPosition: BufferIndex<0!");
  f->InvalidateBuffer();
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { f->SetBufferPosition(p); }),
            "TFileObj.SetBufferPosition: Buffer data not valid!");
  // At the end: a valid buffer with nothing left.
  f->SetPosition(5);
  ASSERT_FALSE(f->GetBufferData(p, count));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(FileObjTest, WritingAndReadOnlyObjects) {
  {
    auto w = TFileObj::CreateRewrite(Dir + "out\xC3\xA9.txt");  // names are UTF-8
    ASSERT_EQ(rtl::IOResult(), 0);
    EXPECT_TRUE(w->WriteEnabled());
    w->Writeln("line 1");
    w->Write("");
    w->Write("tail");
    w->BlockWrite("!!", 2);
    EXPECT_EQ(w->FileSize(), 14);
  }
  EXPECT_EQ(Get("out\xC3\xA9.txt"), "line 1\r\ntail!!");

  auto r = TFileObj::CreateReset(Dir + "out\xC3\xA9.txt");
  EXPECT_FALSE(r->WriteEnabled());
  EXPECT_EQ(MessageOf<rtl::Exception>([&] { r->BlockWrite("x", 1); }), "File is read only!");
  char buf[8];
  int64_t got = 0;
  r->BlockRead(buf, 8, got);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(std::string(buf, 8), "line 1\r\n");
  EXPECT_EQ(MessageOf<rtl::Exception>([&] { r->BlockRead(buf, 8); }), "Not enough data in file!");
  r->Close();
  EXPECT_FALSE(r->Opened());
}

TEST_F(FileObjTest, MissingFileLeavesPendingErrorAndReadsRaise) {
  auto f = TFileObj::CreateReset(Dir + "missing");
  EXPECT_TRUE(f->Opened());
  EXPECT_EQ(rtl::InOutRes, ENOENT);
  EXPECT_THROW(f->ReadAnsiChar(), rtl::EInOutError);
  f.reset();  // destroying it keeps whatever error is pending
}

TEST_F(FileObjTest, CopyFromStartsAtTheLogicalPosition) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  content += "\r\n";
  auto src = TFileObj::CreateReset(Put("src", content));
  EXPECT_EQ(src->ReadAnsiChar(), 'a');  // the whole file is buffered now
  src->Seek(10);                        // inside the buffer
  auto dst = TFileObj::CreateRewrite(Dir + "dst");
  dst->CopyFrom(*src, 100);
  EXPECT_EQ(src->Position(), 110);
  // More than the source holds: stops at its end without error.
  dst->CopyFrom(*src, 1 << 20);
  dst.reset();
  EXPECT_EQ(Get("dst"), content.substr(10, 100) + content.substr(110));

  // Copies larger than one buffer step.
  const std::string big(3 * TFileObj::DefaultBufferSize + 5, 'q');
  src = TFileObj::CreateReset(Put("big", big));
  dst = TFileObj::CreateRewrite(Dir + "big2");
  dst->CopyFrom(*src, static_cast<int64_t>(big.size()));
  dst.reset();
  EXPECT_EQ(Get("big2"), big);
}

TEST_F(FileObjTest, ReadsBeyondTwoGiB) {
  // A sparse file: lines at an offset that does not fit 32 bits.
  const int64_t at = (int64_t{5} << 30) + 3;
  const std::string path = Dir + "sparse";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "far\r\naway", 9, at), 9);
  ::close(fd);
  auto f = TFileObj::CreateReset(path);
  f->SetPosition(at);
  EXPECT_EQ(f->Readln(), "far");
  EXPECT_EQ(f->Position(), at + 5);
  EXPECT_EQ(f->Readln(), "away");
  EXPECT_TRUE(f->Eof());
}

TEST_F(FileObjTest, PatternedFileReadAcrossBufferLoads) {
  // Numbered lines of varying length, so every buffer load ends inside a
  // line and any byte lost, doubled or out of order shows.
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; content.size() < 2 * static_cast<size_t>(TFileObj::DefaultBufferSize) + 1000; ++i) {
    want.push_back(std::to_string(i) + std::string(i % 97, static_cast<char>('A' + i % 26)));
    content += want.back() + (i % 3 == 0 ? "\r" : "\r\n");
  }
  const std::string path = Put("pattern", content);
  auto f = TFileObj::CreateReset(path);
  EXPECT_EQ(AllLines(*f), want);

  // Byte by byte over the first boundary, then back across it.
  f = TFileObj::CreateReset(path);
  const int64_t edge = TFileObj::DefaultBufferSize;
  f->Seek(static_cast<int32_t>(edge - 3));
  std::string got;
  for (int i = 0; i < 6; ++i) got += f->ReadAnsiChar();
  EXPECT_EQ(got, content.substr(edge - 3, 6));
  EXPECT_EQ(f->Position(), edge + 3);
  f->SeekBack(5);
  EXPECT_EQ(f->ReadAnsiChar(), content[edge - 2]);
  // A whole-buffer walk through GetData hands out the file in order.
  f->Seek(0);
  std::string all;
  const unsigned char* p = nullptr;
  int64_t count = 0;
  while (f->GetBufferData(p, count)) {
    all.append(reinterpret_cast<const char*>(p), static_cast<size_t>(count));
    f->SetBufferPosition(p + count);
  }
  EXPECT_EQ(all, content);
  EXPECT_TRUE(f->Eof());
}
