#pragma once
// Run-time layer: the fixed-layout short string of stored records. A
// `TShortString<N>` is a length byte followed by N bytes of 8-bit text
// (N + 1 bytes in all), so that a record holding it keeps its exact size
// and can be written to and read from a file as raw bytes. Bytes beyond the
// length are left as they are (records keep them byte for byte).
//
// Reading never goes outside the field: a length byte above N (a damaged
// record) is taken as N. Assigning longer text keeps its first N bytes.
// Also small helpers for the zero-terminated character arrays of records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

template <std::size_t N>
struct TShortString {
  static_assert(N >= 1 && N <= 255, "a short string holds 1 to 255 bytes");

  /// Longest text the field holds.
  static constexpr std::size_t MaxLength = N;

  std::uint8_t Len;  ///< length byte as stored
  char Data[N];      ///< text bytes; those beyond the length are kept as stored

  /// The length in use: the length byte, clamped to N.
  constexpr std::size_t Length() const { return Len <= N ? Len : N; }
  constexpr bool Empty() const { return Length() == 0; }

  /// The text as a view into the field (valid while the field lives).
  constexpr std::string_view View() const { return std::string_view(Data, Length()); }
  /// The text as a new string.
  std::string Str() const { return std::string(Data, Length()); }
  operator std::string() const { return Str(); }

  /// Sets the text to the first N bytes of S; bytes behind the new length
  /// stay as they were.
  constexpr void Assign(std::string_view S) {
    const std::size_t n = S.size() < N ? S.size() : N;
    for (std::size_t i = 0; i < n; ++i) Data[i] = S[i];
    Len = static_cast<std::uint8_t>(n);
  }
  constexpr TShortString& operator=(std::string_view S) {
    Assign(S);
    return *this;
  }

  /// Clears the text and every byte of the field.
  constexpr void Clear() {
    Len = 0;
    for (std::size_t i = 0; i < N; ++i) Data[i] = 0;
  }

  friend constexpr bool operator==(const TShortString& A, std::string_view B) {
    return A.View() == B;
  }
};

/// A short string made from text (bytes behind the text are zero); longer
/// text is cut to N bytes.
template <std::size_t N>
constexpr TShortString<N> MakeShortString(std::string_view S) {
  TShortString<N> R{};
  R.Assign(S);
  return R;
}

/// The text of a zero-terminated character array of a record: the bytes up
/// to the first zero, or all N bytes when there is none.
template <std::size_t N>
std::string ZeroTerminatedToString(const char (&A)[N]) {
  std::size_t n = 0;
  while (n < N && A[n] != 0) ++n;
  return std::string(A, n);
}

/// Stores text in a zero-terminated character array of a record: at most N
/// bytes (a text of N bytes fills the array without a terminator); the rest
/// of the array is zeroed.
template <std::size_t N>
constexpr void AssignZeroTerminated(char (&A)[N], std::string_view S) {
  const std::size_t n = S.size() < N ? S.size() : N;
  for (std::size_t i = 0; i < N; ++i) A[i] = i < n ? S[i] : 0;
}

}  // namespace rtl
