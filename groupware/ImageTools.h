#pragma once
// ImageTools: reduction of contact photos. An image (JPEG or PNG) is
// decoded, scaled down to fit a box with its aspect ratio kept (images
// within the box keep their size) and encoded again as JPEG. The work goes
// through temporary files, as the decoder is chosen by file extension; the
// temporary files are always deleted. Nothing here raises.

#include <cstdint>
#include <string>
#include <string_view>

namespace ImageTools {

/// Largest image side and pixel count decoded; larger images are refused.
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

/// An empty ContentType becomes Default; ContentType is lower-cased; Ext :=
/// "." + the text after the first "/" ("jpeg" as "jpg"). Always true.
bool ImageContentTypeToExt(std::string& ContentType, std::string& Ext, std::string_view Default);

/// The new size of a Width x Height image fitted into NewX x NewY: a
/// landscape or square image gets width NewX, a portrait one height NewY,
/// the other side scaled and rounded half to even (at least 1). Images
/// within the box keep their size.
void FitImageSize(int32_t Width, int32_t Height, int32_t NewX, int32_t NewY, int32_t& OutWidth,
                  int32_t& OutHeight);

/// Decodes FileName (by its extension: ".png" PNG, anything else JPEG),
/// fits it into NewX x NewY and returns its JPEG bytes (written to and read
/// back from TempFile, which is deleted). "" on any failure.
std::string OptimizeImageToJPEGData(std::string_view FileName, int32_t NewX, int32_t NewY, std::string_view TempFile);

/// Reduces the image Data of content type Type_ through TempFile +
/// extension: on success Data := the JPEG bytes, Type_ := "image/jpeg" and
/// true; otherwise both unchanged and false.
bool OptimizeImageDataToJPEGData(std::string& Data, std::string& Type_, int32_t NewX, int32_t NewY,
                                 std::string_view TempFile);

}  // namespace ImageTools
