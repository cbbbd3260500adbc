#pragma once
// BayesianUnit: the tokenizer of the Bayesian spam classifier and of the
// content filter's word conditions. A text is cut at separator characters
// (every ASCII byte but letters, digits and "\-$.@"; bytes of 128 and above
// stay inside words); numbers, short words and stop words are dropped. A
// message file is walked MIME part by MIME part: Base64, quoted-printable
// and uuencoded text parts are decoded, HTML is stripped, part charsets are
// converted to UTF-8, attachments and non-text parts are skipped, and the
// walk stops after `VMaxLineWords` lines or `VMaxFileWords` tokens. With
// `EnableAsianBayesian` CJK text becomes overlapping character runs
// (AsianBayes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "filters/AsianBayes.h"
#include "platform/rtl/Classes.h"

namespace BayesianUnit {

// ---- Settings (read only once the process runs) ------------------------------

/// Tokens of one message after which the walk stops (header tokens count).
extern int VMaxFileWords;
/// Processed lines of one message after which the walk stops.
extern int VMaxLineWords;
/// CJK text is tokenized into character runs.
extern bool EnableAsianBayesian;
/// ";"-separated header names ("Subject: ;From: ") tokenized before the body.
extern std::string HeadersToProceed;
/// ";"-separated words that are never tokens (compared in lower case).
extern std::string StopList;
/// ";"-separated charsets whose texts give only the hosts of their URLs.
extern std::string SkipCharsets;
/// Kept for the classifier's database; the tokenizer does not read it.
extern std::string SpamFilterRecords;
/// What of a message is tokenized: bits (1 << `mpBody`), (1 << `mpHeaders`).
enum TMessageParams : uint8_t { mpBody = 0, mpHeaders = 1 };
extern uint8_t MessageParams;
/// Lengths of CJK tokens (default 2 to 2: character pairs).
extern AsianBayes::TRange VAsianTokenLen;
/// Longest token kept (longer ones are cut).
inline constexpr std::size_t kMaxTokenLength = 32;
/// An encoded body line is cut to this many bytes before it is decoded.
inline constexpr std::size_t kMaxEncodedLine = 255;
/// CJK body lines joined before they are tokenized together.
inline constexpr int kAsianBufferLines = 3;

/// Close-down: clears the text settings.
void DoneBayesianUnit();

// ---- Tokens ----------------------------------------------------------------------

/// Whether C separates tokens: every byte 0..127 except A-Z, a-z, 0-9 and
/// "\" "-" "$" "." "@"; never a byte of 128 or above.
bool IsBayesianSpaceCharacter(unsigned char C);
/// Whether every byte of S is a digit, "," or "." (true for an empty text).
bool IsTokenNumber(std::string_view S);
/// S without its leading and trailing ",-./" bytes (one byte always stays).
std::string FilterToken(std::string_view S);
/// When Text is empty, ends in a separator or holds none: returns empty and
/// leaves Text. Otherwise returns the bytes after its last separator and
/// cuts Text to the bytes before it (the separator is dropped).
std::string GetBinaryLineEnd(std::string& Text);

/// The word list of one message.
class TWordList : public rtl::TObject {
 public:
  /// Empty list; `HeaderList` from `HeadersToProceed`; the flags false.
  TWordList();
  ~TWordList() override;
  TWordList(const TWordList&) = delete;
  TWordList& operator=(const TWordList&) = delete;

  /// Header names tokenized before the body ("Subject:", "From:").
  std::vector<std::string> HeaderList;
  /// Only the host of the first "http://" URL of each text is tokenized.
  bool URLOnly = false;
  /// A text with bytes above 127 was tokenized while no charset was known.
  bool MissingCharsetHigher = false;
  /// The last text given to `LoadWordList` held a byte above 127.
  bool CharactersHigher = false;
  /// The tokens in the order found, duplicates kept (owned).
  AnsiStringsUnit::TAnsiStringList List;

  /// Adds the tokens of Text; returns how many were added. No more tokens
  /// than make `List` reach MaxTokens in all are added.
  int LoadWordList(std::string_view Text, std::size_t MaxTokens = SIZE_MAX);
  /// Tokenizes the message file FileName (UTF-8 name): unless Plain its
  /// charset and headers (`MessageParams`), then its body by the MIME
  /// structure; with Plain every line of the file as text. False when the
  /// name is empty or the file cannot be opened.
  bool LoadFileWordList(std::string_view FileName, bool Plain);

 private:
  /// Appends Token (cut to `kMaxTokenLength`, SUB bytes removed) when it is
  /// at least 3 bytes long; true when it was added.
  bool AddWord(std::string_view Token);
};

}  // namespace BayesianUnit
