#pragma once
// SMTPUnit: checks and repair of the line structure of spooled message
// files. A message handed to the next server must have CR LF line ends and
// no body line made of a single "."; the content filter tests a file for
// such defects (`RFC822Filter`) and repairs it (`FixRFC822`). Both read raw
// bytes in blocks of `RFC822BlockSize` and never hold the whole message.

#include <cstddef>
#include <string_view>

namespace SMTPUnit {

struct TSMTPConnection;

/// Bytes read and written at a time.
inline constexpr std::size_t RFC822BlockSize = 2048;

/// Rules of `RFC822Filter`, one bit each.
enum TRFC822Rule : int {
  rfcLineEnds = 1,  ///< a CR not followed by LF, or an LF not led by CR
  rfcBareDot = 2,   ///< CR LF "." CR LF anywhere but as the file's last five bytes
  rfcCtrlZ = 4,     ///< a byte 26
  rfcZero = 8       ///< a byte 0
};

/// True when the file breaks at least one of the rules selected by the bits
/// of Attrib (`TRFC822Rule`). False when Attrib selects none, when no
/// selected rule is broken, and when the file cannot be opened (an
/// unreadable file counts as clean). Reading stops after the first block at
/// whose end a selected rule is known to be broken.
bool RFC822Filter(std::string_view FileName, int Attrib);

/// Writes a repaired copy of the record's message file to a new ".tmp" file
/// of the server's temporary folder: CR LF for every line end (a bare LF
/// gets its CR, a CR not followed by LF is dropped, a trailing CR too), a
/// blank for every byte 26, and ".." for every body line made of a single
/// "." except the file's final CR LF "." CR LF terminator. On success the
/// record names the copy, the old file is deleted and the result is true.
/// When the old file cannot be read or the copy cannot be written in full,
/// the copy is removed, the record keeps its file, nothing else changes
/// and the result is false.
bool FixRFC822(TSMTPConnection& SMTPConnection);

}  // namespace SMTPUnit
