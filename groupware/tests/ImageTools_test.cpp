// Photo reduction: box fitting, JPEG and PNG input, undecodable data, the
// content-type extension, and no temporary files left behind.

#include "groupware/ImageTools.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

// The tighter side sets the scale: 600x400 is halved to 300x200. Smaller pictures are not
// enlarged, and a side never falls below 1, so 3000x1 gives 300x1 although the scaled height is
// 0.1. For 301x300 the height is 300 * 300 / 301, about 299.003, hence 299.
TEST(ImageToolsTest, FitsIntoTheBoxKeepingTheAspectRatio) {
  struct Case {
    int W, H, EW, EH;
  } Cases[] = {{600, 400, 300, 200}, {400, 600, 200, 300}, {300, 300, 300, 300}, {200, 100, 200, 100},
               {301, 300, 300, 299}, {900, 900, 300, 300}, {3000, 1, 300, 1},   {1, 3000, 1, 300},
               {1000, 450, 300, 135}, {2000, 5, 300, 1},
               // 200.5 and 201.5: halves round to the even neighbour
               {600, 401, 300, 200}, {600, 403, 300, 202}};
  for (const Case& C : Cases) {
    int32_t W = 0, H = 0;
    ImageTools::FitImageSize(C.W, C.H, 300, 300, W, H);
    EXPECT_EQ(W, C.EW) << C.W << "x" << C.H;
    EXPECT_EQ(H, C.EH) << C.W << "x" << C.H;
  }
}

TEST(ImageToolsTest, ContentTypeExtension) {
  struct Case {
    std::string Type, Ext, Lower;
  } Cases[] = {{"IMAGE/JPEG", ".jpg", "image/jpeg"}, {"", ".jpg", "image/jpeg"}, {"image/PNG", ".png", "image/png"},
               {"image/gif", ".gif", "image/gif"}};
  // The type is read and written by the call: it comes back in lower case, and an empty one is
  // replaced by the default in the third argument.
  for (const Case& C : Cases) {
    std::string T = C.Type, Ext;
    EXPECT_TRUE(ImageTools::ImageContentTypeToExt(T, Ext, "image/jpeg"));
    EXPECT_EQ(Ext, C.Ext);
    EXPECT_EQ(T, C.Lower);
  }
}

// Temp is only a name prefix inside a folder that starts empty, so a file the conversion leaves
// behind makes DirEmpty fail.
class ImageDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("imagetools-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder from an aborted run may still be there.
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Temp = (Dir / "photo").string();
  }
  void TearDown() override { fs::remove_all(Dir); }
  bool DirEmpty() const { return fs::is_empty(Dir); }
  fs::path Dir;
  std::string Temp;
};

TEST_F(ImageDataTest, JpegAndPngAreReducedToJpeg) {
  struct Case {
    std::string Data, Type;
    int EW, EH;
  } Cases[] = {{MakeJPEG(600, 400, false), "image/jpeg", 300, 200},
               {MakeJPEG(300, 300, false), "IMAGE/JPEG", 300, 300},
               {MakePNG(400, 600), "image/png", 200, 300},
               // PNG bytes labelled as JPEG still decode by their signature.
               {MakePNG(50, 20), "image/jpeg", 50, 20}};
  for (Case& C : Cases) {
    // The call replaces both data and type in place, so it works on copies and the row stays
    // intact.
    std::string Data = C.Data, Type = C.Type;
    ASSERT_TRUE(ImageTools::OptimizeImageDataToJPEGData(Data, Type, 300, 300, Temp)) << C.Type;
    EXPECT_EQ(Type, "image/jpeg");
    int W = 0, H = 0;
    ASSERT_TRUE(JPEGSize(Data, W, H));
    EXPECT_EQ(W, C.EW);
    EXPECT_EQ(H, C.EH);
    EXPECT_TRUE(DirEmpty()) << "temporary files left";
  }
}

TEST_F(ImageDataTest, UndecodableDataIsLeftUnchanged) {
  const std::string Jpeg = MakeJPEG(64, 64, false);
  // The explicit lengths 8 and 11 matter: the last string contains a zero byte at which a plain
  // literal would end. It is a JPEG frame header that claims 65535 x 65535 pixels with no picture
  // behind it.
  const std::string Cases[] = {"", "not an image at all", Jpeg.substr(0, 40), std::string("\x89PNG\r\n\x1a\n", 8) + "junk",
                               std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF", 11)};
  for (const std::string& C : Cases) {
    std::string Data = C, Type = "image/png";
    EXPECT_FALSE(ImageTools::OptimizeImageDataToJPEGData(Data, Type, 300, 300, Temp));
    // Comparing inside EXPECT_TRUE keeps the binary bytes out of the failure message.
    EXPECT_TRUE(Data == C);
    EXPECT_EQ(Type, "image/png");
    EXPECT_TRUE(DirEmpty()) << "temporary files left";
  }
  EXPECT_EQ(ImageTools::OptimizeImageToJPEGData((Dir / "missing.jpg").string(), 300, 300, Temp), "");
}

TEST_F(ImageDataTest, DecodeErrorsLeakNoRowBuffer) {
  // A 16,384-pixel-wide photo whose scan is followed by a second frame
  // header: the decoder fails after it has set up its row buffer.
  std::string Jpeg = MakeJPEG(16384, 1, false);
  // The search starts at 2 to pass the start-of-image marker. FF C0 opens the baseline frame
  // header.
  const size_t Sof = Jpeg.find("\xFF\xC0", 2);
  ASSERT_NE(Sof, std::string::npos);
  // The length field is big-endian and counts itself but not the two marker bytes: 00 11 means 17,
  // so 19 bytes are copied. Without the casts, bytes from 80 up could turn negative where char is
  // signed.
  const size_t SofLen = 2 + ((uint8_t(Jpeg[Sof + 2]) << 8) | uint8_t(Jpeg[Sof + 3]));
  ASSERT_EQ(Jpeg.substr(Jpeg.size() - 2), "\xFF\xD9");
  // The copied header goes in just before the end marker, after the scan data.
  Jpeg = Jpeg.substr(0, Jpeg.size() - 2) + Jpeg.substr(Sof, SofLen) + "\xFF\xD9";
  auto InUse = [] { return mallinfo2().uordblks; };
  std::string Data = Jpeg, Type = "image/jpeg";
  // One call before the first reading lets one-time allocations happen outside the measurement.
  EXPECT_FALSE(ImageTools::OptimizeImageDataToJPEGData(Data, Type, 300, 300, Temp));
  const size_t Before = InUse();
  for (int I = 0; I < 40; ++I) {
    Data = Jpeg;
    EXPECT_FALSE(ImageTools::OptimizeImageDataToJPEGData(Data, Type, 300, 300, Temp));
  }
  // 40 leaked rows would be 40 x 48 KiB; under AddressSanitizer the count
  // stays 0 and its leak check at exit speaks instead.
  EXPECT_LT(InUse(), Before + 512 * 1024);
  EXPECT_TRUE(DirEmpty());
}

}  // namespace
