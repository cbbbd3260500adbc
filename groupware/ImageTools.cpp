// ImageTools: photo reduction over libjpeg and libpng.

#include "groupware/ImageTools.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/SysUtils.h"

namespace ImageTools {

namespace {

/// A decoded image: 8-bit RGB, rows top to bottom.
struct TImage {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> RGB;
};

// Both sides are checked before the product is formed, so W * H stays within 16384 * 16384 and
// cannot overflow. The pixel limit is the tighter one: 16384 x 4096 just passes, 16384 x 4097 does
// not.
bool SizeAllowed(uint64_t W, uint64_t H) {
  return W > 0 && H > 0 && W <= kMaxImageSide && H <= kMaxImageSide && W * H <= kMaxImagePixels;
}

bool IsPNGData(std::string_view Data) {
  static constexpr unsigned char Sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return Data.size() >= 8 && std::memcmp(Data.data(), Sig, 8) == 0;
}

bool IsJPEGData(std::string_view Data) {
  return Data.size() >= 3 && static_cast<unsigned char>(Data[0]) == 0xFF &&
         static_cast<unsigned char>(Data[1]) == 0xD8 && static_cast<unsigned char>(Data[2]) == 0xFF;
}

// ---- JPEG ----------------------------------------------------------------------------

/// libjpeg reports fatal errors through error_exit; it jumps back to the
/// decoder's set-up point instead of ending the process.
struct TJPEGError {
  // Must stay the first member: JPEGErrorExit casts the jpeg_error_mgr pointer back to TJPEGError,
  // which works because both share one address.
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
};

// libjpeg does not expect error_exit to return. The jump makes setjmp return 1 in the decoder or
// encoder, which then frees its state and returns false.
void JPEGErrorExit(j_common_ptr Info) {
  TJPEGError* E = reinterpret_cast<TJPEGError*>(Info->err);
  std::longjmp(E->Jump, 1);
}

// Replaces the library's default, which prints messages to stderr.
void JPEGOutputMessage(j_common_ptr) {}

/// Decodes JPEG bytes. Only plain C data lives between the jump point and
/// the jump, so nothing is skipped by it.
bool DecodeJPEG(std::string_view Data, TImage& Image) {
  jpeg_decompress_struct Info;
  TJPEGError Err;
  // Zeroed before the jump point, so that jpeg_destroy_decompress finds a null memory manager and
  // does nothing if the creation itself fails.
  std::memset(&Info, 0, sizeof(Info));
  Info.err = jpeg_std_error(&Err.Mgr);
  Err.Mgr.error_exit = JPEGErrorExit;
  Err.Mgr.output_message = JPEGOutputMessage;
  // Has to run before the first libjpeg call that can fail, as a jump needs a live setjmp to
  // return to.
  if (setjmp(Err.Jump)) {
    jpeg_destroy_decompress(&Info);
    return false;
  }
  jpeg_create_decompress(&Info);
  jpeg_mem_src(&Info, reinterpret_cast<const unsigned char*>(Data.data()), static_cast<unsigned long>(Data.size()));
  // The header alone gives the size, so oversized images are refused before the decoder allocates
  // its working buffers.
  if (jpeg_read_header(&Info, TRUE) != JPEG_HEADER_OK || !SizeAllowed(Info.image_width, Info.image_height)) {
    jpeg_destroy_decompress(&Info);
    return false;
  }
  // libjpeg turns YCCK into CMYK but neither into RGB, so four-component images are fetched as
  // CMYK and converted in the row loop.
  const bool CMYK = Info.jpeg_color_space == JCS_CMYK || Info.jpeg_color_space == JCS_YCCK;
  // Files with an Adobe marker store the inks inverted, with 255 for no ink.
  const bool Inverted = CMYK && Info.saw_Adobe_marker;
  Info.out_color_space = CMYK ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&Info);
  const uint32_t W = Info.output_width, H = Info.output_height;
  const int Comps = Info.output_components;
  if (!SizeAllowed(W, H) || (Comps != 3 && Comps != 4)) {
    jpeg_destroy_decompress(&Info);
    return false;
  }
  // The row buffer comes from the decoder's own image pool, so that
  // jpeg_destroy_decompress frees it on every path, also after an error
  // jumped back past this frame (a local set after setjmp would not keep
  // its value across the jump). The pool raises through error_exit when it
  // runs out.
  unsigned char* const Row =
      (*Info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&Info), JPOOL_IMAGE, W * JDIMENSION(Comps), 1)[0];
  Image.Width = static_cast<int32_t>(W);
  Image.Height = static_cast<int32_t>(H);
  // The pixels go into the caller's image rather than a local vector, whose destructor a jump out
  // of the row loop would skip.
  Image.RGB.assign(static_cast<size_t>(W) * H * 3, 0);
  while (Info.output_scanline < H) {
    const uint32_t Y = Info.output_scanline;
    JSAMPROW Rows[1] = {Row};
    // Leaving with rows still due makes jpeg_finish_decompress raise an error, so a partial image
    // ends as false.
    if (jpeg_read_scanlines(&Info, Rows, 1) != 1) break;
    uint8_t* Out = &Image.RGB[static_cast<size_t>(Y) * W * 3];
    for (uint32_t X = 0; X < W; ++X) {
      if (Comps == 3) {
        std::memcpy(Out + X * 3, Row + X * 3, 3);
      } else {
        int C = Row[X * 4], M = Row[X * 4 + 1], Yc = Row[X * 4 + 2], K = Row[X * 4 + 3];
        // Brings plain CMYK to the inverted form that the products below expect. Each channel is
        // then scaled by the black value: C = 200 and K = 128 give 200 * 128 / 255 = 100.
        if (!Inverted) {
          C = 255 - C;
          M = 255 - M;
          Yc = 255 - Yc;
          K = 255 - K;
        }
        Out[X * 3] = static_cast<uint8_t>(C * K / 255);
        Out[X * 3 + 1] = static_cast<uint8_t>(M * K / 255);
        Out[X * 3 + 2] = static_cast<uint8_t>(Yc * K / 255);
      }
    }
  }
  jpeg_finish_decompress(&Info);
  jpeg_destroy_decompress(&Info);
  return true;
}

/// Encodes RGB as JPEG with the library's default quality.
bool EncodeJPEG(const TImage& Image, std::string& Out) {
  jpeg_compress_struct Info;
  TJPEGError Err;
  std::memset(&Info, 0, sizeof(Info));
  Info.err = jpeg_std_error(&Err.Mgr);
  Err.Mgr.error_exit = JPEGErrorExit;
  Err.Mgr.output_message = JPEGOutputMessage;
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  if (setjmp(Err.Jump)) {
    jpeg_destroy_compress(&Info);
    std::free(Buffer);
    return false;
  }
  jpeg_create_compress(&Info);
  // The library allocates the buffer and may replace it as the output grows, so Buffer and Size
  // are final after jpeg_finish_compress. It is released with free, not delete.
  jpeg_mem_dest(&Info, &Buffer, &Size);
  Info.image_width = static_cast<JDIMENSION>(Image.Width);
  Info.image_height = static_cast<JDIMENSION>(Image.Height);
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  // Picks the JPEG colour space from in_color_space, so that field has to be set first.
  jpeg_set_defaults(&Info);
  jpeg_start_compress(&Info, TRUE);
  while (Info.next_scanline < Info.image_height) {
    JSAMPROW Rows[1] = {
        const_cast<JSAMPROW>(&Image.RGB[static_cast<size_t>(Info.next_scanline) * Image.Width * 3])};
    jpeg_write_scanlines(&Info, Rows, 1);
  }
  jpeg_finish_compress(&Info);
  jpeg_destroy_compress(&Info);
  Out.assign(reinterpret_cast<const char*>(Buffer), Size);
  std::free(Buffer);
  return !Out.empty();
}

// ---- PNG -------------------------------------------------------------------------------

/// Decodes PNG bytes (any colour type; transparency composed onto white).
bool DecodePNG(std::string_view Data, TImage& Image) {
  png_image Png;
  // The simplified libpng interface wants the structure zeroed and its version set before the
  // first call.
  std::memset(&Png, 0, sizeof(Png));
  Png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&Png, Data.data(), Data.size())) return false;
  // At this point only the header has been read; the check comes before the pixel buffer is
  // allocated.
  if (!SizeAllowed(Png.width, Png.height)) {
    png_image_free(&Png);
    return false;
  }
  // Has to precede PNG_IMAGE_SIZE, which computes the bytes from format and sides: 10 x 4 in RGB
  // gives 120.
  Png.format = PNG_FORMAT_RGB;
  Image.Width = static_cast<int32_t>(Png.width);
  Image.Height = static_cast<int32_t>(Png.height);
  Image.RGB.assign(PNG_IMAGE_SIZE(Png), 0);
  png_color White{255, 255, 255};
  // A row stride of 0 means packed rows from the top, the layout of TImage. Without a background
  // colour, transparent pixels would be composed onto the zeroed buffer and turn black.
  if (!png_image_finish_read(&Png, &White, Image.RGB.data(), 0, nullptr)) {
    png_image_free(&Png);
    return false;
  }
  return true;
}

// ---- Scaling ---------------------------------------------------------------------------

/// Area-average scaling (each target pixel is the mean of the source
/// pixels it covers), which suits reductions.
TImage ScaleImage(const TImage& Src, int32_t W, int32_t H) {
  TImage Dst;
  Dst.Width = W;
  Dst.Height = H;
  Dst.RGB.assign(static_cast<size_t>(W) * H * 3, 0);
  for (int32_t Y = 0; Y < H; ++Y) {
    // The source rows for target row Y. Reducing 5 rows to 2 gives 0 to 1 and 2 to 4: one span
    // ends where the next begins, so no row is skipped or counted twice. The product needs 64
    // bits.
    const int64_t Y0 = static_cast<int64_t>(Y) * Src.Height / H;
    int64_t Y1 = static_cast<int64_t>(Y + 1) * Src.Height / H;
    // With more target rows than source rows a span can be empty; taking one row keeps the divisor
    // N above zero. Y0 itself stays below Src.Height because Y is below H.
    if (Y1 <= Y0) Y1 = Y0 + 1;
    for (int32_t X = 0; X < W; ++X) {
      const int64_t X0 = static_cast<int64_t>(X) * Src.Width / W;
      int64_t X1 = static_cast<int64_t>(X + 1) * Src.Width / W;
      if (X1 <= X0) X1 = X0 + 1;
      uint64_t Sum[3] = {0, 0, 0};
      for (int64_t SY = Y0; SY < Y1; ++SY) {
        const uint8_t* P = &Src.RGB[(static_cast<size_t>(SY) * Src.Width + X0) * 3];
        for (int64_t SX = X0; SX < X1; ++SX, P += 3) {
          Sum[0] += P[0];
          Sum[1] += P[1];
          Sum[2] += P[2];
        }
      }
      const uint64_t N = static_cast<uint64_t>((Y1 - Y0) * (X1 - X0));
      uint8_t* D = &Dst.RGB[(static_cast<size_t>(Y) * W + X) * 3];
      // Adding N / 2 rounds to the nearest value: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2.
      for (int C = 0; C < 3; ++C) D[C] = static_cast<uint8_t>((Sum[C] + N / 2) / N);
    }
  }
  return Dst;
}

bool LoadFile(std::string_view FileName, std::string& Data) {
  bool Error = false;
  // The Error flag decides the result, not the text, so callers test for an empty file themselves.
  Data = SystemUnit::LoadFileToString(FileName, false, true, false, &Error);
  return !Error;
}

}  // namespace

bool ImageContentTypeToExt(std::string& ContentType, std::string& Ext, std::string_view Default) {
  if (ContentType.empty()) ContentType = Default;
  ContentType = rtl::LowerCase(ContentType);
  const size_t Slash = ContentType.find('/');
  std::string Sub = Slash == std::string::npos ? std::string() : ContentType.substr(Slash + 1);
  if (Sub == "jpeg") Sub = "jpg";
  // "Image/JPEG" gives ".jpg"; a type without a slash gives just ".".
  Ext = "." + Sub;
  return true;
}

void FitImageSize(int32_t Width, int32_t Height, int32_t NewX, int32_t NewY, int32_t& OutWidth, int32_t& OutHeight) {
  OutWidth = Width;
  OutHeight = Height;
  if (Width <= 0 || Height <= 0 || (Width <= NewX && Height <= NewY)) return;
  if (Width >= Height) {
    OutWidth = NewX;
    // 4000 x 3000 into 800 x 800 gives 800 x 600. The product is formed in double, as it could
    // overflow 32 bits.
    OutHeight = static_cast<int32_t>(std::nearbyint(static_cast<double>(Height) * NewX / Width));
  } else {
    OutHeight = NewY;
    OutWidth = static_cast<int32_t>(std::nearbyint(static_cast<double>(Width) * NewY / Height));
  }
  // A very flat image can round to nothing: 4000 x 3 at width 100 gives 0.075. libjpeg refuses an
  // image with a zero side.
  if (OutWidth < 1) OutWidth = 1;
  if (OutHeight < 1) OutHeight = 1;
}

std::string OptimizeImageToJPEGData(std::string_view FileName, int32_t NewX, int32_t NewY,
                                    std::string_view TempFile) {
  try {
    if (NewX <= 0 || NewY <= 0) return {};
    std::string Data;
    if (!LoadFile(FileName, Data) || Data.empty()) return {};
    // The format follows the content's signature; the extension decides
    // only when the content has neither signature.
    const size_t Dot = FileName.find_last_of("./");
    // The search stops at the last dot or slash, so a dot in a folder name is not taken for an
    // extension: "a.b/photo" gives an empty Ext.
    const std::string Ext =
        Dot != std::string_view::npos && FileName[Dot] == '.' ? rtl::LowerCase(FileName.substr(Dot)) : std::string();
    const bool PNG = IsPNGData(Data) || (!IsJPEGData(Data) && Ext == ".png");
    TImage Image;
    if (!(PNG ? DecodePNG(Data, Image) : DecodeJPEG(Data, Image))) return {};
    int32_t W = 0, H = 0;
    FitImageSize(Image.Width, Image.Height, NewX, NewY, W, H);
    if (W != Image.Width || H != Image.Height) Image = ScaleImage(Image, W, H);
    std::string JPEG;
    if (!EncodeJPEG(Image, JPEG)) return {};
    if (!SystemUnit::SaveStringToFile(JPEG, TempFile, false, false, true)) return {};
    std::string Result;
    const bool Read = LoadFile(TempFile, Result);
    FileUnit::DeleteFileUTF8(TempFile, true);
    return Read ? Result : std::string();
  } catch (...) {
    FileUnit::DeleteFileUTF8(TempFile, true);
    return {};
  }
}

bool OptimizeImageDataToJPEGData(std::string& Data, std::string& Type_, int32_t NewX, int32_t NewY,
                                 std::string_view TempFile) {
  std::string Source;
  std::string JPEG;
  try {
    // Works on a copy, because Type_ has to stay unchanged if a later step fails.
    std::string ContentType = Type_;
    std::string Ext;
    ImageContentTypeToExt(ContentType, Ext, "image/jpeg");
    // The content type comes from outside: an extension that would lead the
    // temporary file into another folder is not used.
    if (Ext.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos) Ext = ".jpg";
    // Ext holds at least the dot, so the input file and the output TempFile get different names.
    Source = std::string(TempFile) + Ext;
    if (SystemUnit::SaveStringToFile(Data, Source, false, false, true))
      JPEG = OptimizeImageToJPEGData(Source, NewX, NewY, TempFile);
  } catch (...) {
    JPEG.clear();
  }
  // Source is still empty when an exception came before it was set. The deletions run on success
  // and failure alike.
  if (!Source.empty()) FileUnit::DeleteFileUTF8(Source, true);
  FileUnit::DeleteFileUTF8(TempFile, true);
  // An empty JPEG stands for each kind of failure above; past this line Data and Type_ change
  // together.
  if (JPEG.empty()) return false;
  Data = std::move(JPEG);
  Type_ = "image/jpeg";
  return true;
}

}  // namespace ImageTools
