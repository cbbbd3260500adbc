#pragma once
// What the attachment extraction and the attachment removal share: the
// message reader and the reading of a part's name.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/FileSystem.h"

namespace AntiVirusUnit::Internal {

/// Bytes of the read and write buffers of the message and attachment files.
inline constexpr int FileBufferSize = 64 * 1024;

/// A text file with a large buffer, closed when it goes.
class TBufferedText {
 public:
  TBufferedText();
  ~TBufferedText();
  TBufferedText(const TBufferedText&) = delete;
  TBufferedText& operator=(const TBufferedText&) = delete;

  /// Opens Name for reading / creates it; false (nothing open) on failure.
  bool OpenRead(std::string_view Name, bool UTF8);
  bool Create(std::string_view Name, bool UTF8);
  bool IsOpen() const { return F.Mode != rtl::fmClosed; }
  /// Closes the file (writing what is buffered); false when a write failed.
  bool Close();
  /// Reads the next whole line into Line (a line given back first); false
  /// at the end of the file. Raises rtl::EInOutError on a read error.
  bool ReadLine(std::string& Line);
  /// Gives a line read back: the next ReadLine answers it again.
  void GiveBack(std::string Line) {
    GivenBack = std::move(Line);
    HasGivenBack = true;
  }
  /// Writes Bytes as they are; false once any write failed.
  bool Write(std::string_view Bytes);
  bool WriteLine(std::string_view Line);
  bool Failed() const { return WriteError; }

  rtl::TTextRec F;

 private:
  std::unique_ptr<unsigned char[]> Buffer;
  bool WriteError = false;
  std::string GivenBack;
  bool HasGivenBack = false;
};

/// Whether Line begins with one of the delimiters ("--" + boundary) of the
/// multipart levels around the one being read: a level whose closing line
/// is missing ends there, as mail readers end it.
bool StartsEnclosing(const std::string& Line, const std::vector<std::string>& Enclosing);

/// A part's name as written (Name from the header reader) decoded from
/// encoded words to UTF-8 (raw 8-bit text in FirstCharset, or in the system
/// code page when it is not UTF-8), cut to `MaxAttachmentName` bytes and
/// filtered.
std::string DecodePartName(std::string_view Name, std::string_view FirstCharset);

/// True for names that cannot stand for a file of their own ("", ".", "..").
bool IsUnusableName(std::string_view Name);

/// Bytes up to the first ";" of Value, trimmed.
std::string FirstItem(std::string_view Value);

/// Case-insensitive (ASCII) "begins with".
bool StartsWithNoCase(std::string_view S, std::string_view Prefix);

}  // namespace AntiVirusUnit::Internal
