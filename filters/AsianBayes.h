#pragma once
// AsianBayes: Chinese, Japanese and Korean text for the Bayesian word list.
// Such text has no blanks between words, so it is cut into overlapping runs
// of characters (by default every pair of neighbouring characters). The
// characters that count as CJK are the ranges of `VAsianCharacterRange`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace AsianBayes {

/// A closed range of 16-bit characters, or of token lengths.
struct TRange {
  uint32_t min = 0;
  uint32_t max = 0;
};

/// The characters that count as CJK: by default one range, U+4E00 to
/// U+9FFF (set at start-up, read only afterwards).
extern std::vector<TRange> VAsianCharacterRange;

/// Whether C lies in one of the ranges of `VAsianCharacterRange` (bounds
/// included).
bool IsAsianCharacter(char16_t C);
/// Whether at least one character of S is CJK.
bool ContainsAsianCharacter(std::u16string_view S);
/// Whether every character of S is CJK (true for an empty text).
bool ContainsOnlyAsianCharacters(std::u16string_view S);
/// Asian := the CJK characters of S in their order; Other := the other
/// characters in their order.
void SplitAsian(std::u16string_view S, std::u16string& Asian, std::u16string& Other);
/// Appends to Tokens (as UTF-8) every run of L consecutive characters of S
/// for each L from Len.min to Len.max (a text shorter than Len.min, but not
/// empty, is one token of its own; lengths of 0 give nothing). Returns the
/// number of tokens appended; no more than MaxTokens are appended.
int TokenizeAsian(std::u16string_view S, const TRange& Len, std::vector<std::string>& Tokens,
                  std::size_t MaxTokens = SIZE_MAX);

}  // namespace AsianBayes
