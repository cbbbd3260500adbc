/*
 * Sorts characters into CJK and others by a table of closed ranges, and cuts text into overlapping
 * runs. The tests and the split share one per-character check, so a change to the table alters
 * them together; the cutting takes the text as given and does not consult the table.
 */
#include "filters/AsianBayes.h"

#include "Components/Lib/StringUnit.h"

namespace AsianBayes {

std::vector<TRange> VAsianCharacterRange = {{0x4E00, 0x9FFF}};

bool IsAsianCharacter(char16_t C) {
  for (const TRange& R : VAsianCharacterRange)
    if (C >= R.min && C <= R.max) return true;
  return false;
}

bool ContainsAsianCharacter(std::u16string_view S) {
  for (const char16_t C : S)
    if (IsAsianCharacter(C)) return true;
  return false;
}

bool ContainsOnlyAsianCharacters(std::u16string_view S) {
  for (const char16_t C : S)
    if (!IsAsianCharacter(C)) return false;
  return true;
}

void SplitAsian(std::u16string_view S, std::u16string& Asian, std::u16string& Other) {
  Asian.clear();
  Other.clear();
  for (const char16_t C : S) (IsAsianCharacter(C) ? Asian : Other) += C;
}

int TokenizeAsian(std::u16string_view S, const TRange& Len, std::vector<std::string>& Tokens,
                  std::size_t MaxTokens) {
  int Count = 0;
  auto Add = [&](std::u16string_view T) {
    if (Tokens.size() >= MaxTokens) return false;
    Tokens.push_back(StringUnit::WideStringToUTF8(T));
    ++Count;
    return true;
  };
  const std::size_t N = S.size();
  if (N > 0 && N < Len.min && !Add(S)) return Count;
  // Runs come out by length, then by position: four characters with lengths 2 to 2 give three
  // tokens, starting at 0, 1 and 2.
  for (std::size_t L = Len.min < 1 ? 1 : Len.min; L <= Len.max && L <= N; ++L)
    for (std::size_t I = 0; I + L <= N; ++I)
      if (!Add(S.substr(I, L))) return Count;
  return Count;
}

}  // namespace AsianBayes
