#include "db/SQLiteStatementShape.h"

#include <array>
#include <cstdint>

namespace SQLiteStatementShape {

namespace {

// Byte classes (the C locale's, without a call per byte).
enum : uint8_t { kSpace = 1, kDigit = 2, kIdentStart = 4, kIdentChar = 8 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> T{};
  for (const int C : {' ', '\t', '\n', '\v', '\f', '\r'}) T[C] = kSpace;
  for (int C = '0'; C <= '9'; ++C) T[C] = kDigit | kIdentChar;
  for (int C = 'A'; C <= 'Z'; ++C) T[C] = kIdentStart | kIdentChar;
  for (int C = 'a'; C <= 'z'; ++C) T[C] = kIdentStart | kIdentChar;
  for (int C = 0x80; C < 0x100; ++C) T[C] = kIdentStart | kIdentChar;
  T['_'] = kIdentStart | kIdentChar;
  T['$'] = kIdentChar;
  return T;
}();

bool IsSpace(unsigned char C) { return kClass[C] & kSpace; }
bool IsDigit(unsigned char C) { return kClass[C] & kDigit; }
bool IsIdentStart(unsigned char C) { return kClass[C] & kIdentStart; }
bool IsIdentChar(unsigned char C) { return kClass[C] & kIdentChar; }

bool SameWord(std::string_view Word, std::string_view Upper) {
  if (Word.size() != Upper.size()) return false;
  for (size_t I = 0; I < Word.size(); ++I)
    if ((Word[I] & ~0x20) != Upper[I]) return false;
  return true;
}

/// Position after the quoted run that starts at P with quote character Q
/// (a doubled closing quote continues the run); npos when unterminated.
size_t SkipQuoted(std::string_view S, size_t P, char Close) {
  for (size_t I = S.find(Close, P + 1); I != std::string_view::npos; I = S.find(Close, I + 1)) {
    if (Close != ']' && I + 1 < S.size() && S[I + 1] == Close) {
      ++I;
      continue;
    }
    return I + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool MakeShape(std::string_view SQL, TStatementShape& Out) {
  Out.Shape.clear();
  Out.Values.clear();
  Out.Unquoted.clear();
  Out.Shape.reserve(SQL.size());

  size_t P = 0;
  const size_t N = SQL.size();
  bool First = true;       // the first word is still to come
  bool Ended = false;      // a ";" was met: only blanks may follow
  std::string_view Last;   // the word before the current one
  size_t Copied = 0;       // SQL[Copied, P) is still to be copied into the shape
  auto Flush = [&](size_t Upto) {
    Out.Shape.append(SQL.substr(Copied, Upto - Copied));
    Copied = Upto;
  };
  while (P < N) {
    const unsigned char C = static_cast<unsigned char>(SQL[P]);
    if (IsSpace(C)) {
      ++P;
      continue;
    }
    if (Ended) return false;
    if (C == ';') {
      Ended = true;
      ++P;
      continue;
    }
    if (C == '-' && P + 1 < N && SQL[P + 1] == '-') {
      const size_t E = SQL.find('\n', P);
      P = E == std::string_view::npos ? N : E + 1;
      continue;
    }
    if (C == '/' && P + 1 < N && SQL[P + 1] == '*') {
      const size_t E = SQL.find("*/", P + 2);
      if (E == std::string_view::npos) return false;
      P = E + 2;
      continue;
    }
    if (IsIdentStart(C)) {
      size_t E = P + 1;
      while (E < N && IsIdentChar(static_cast<unsigned char>(SQL[E]))) ++E;
      const std::string_view Word = SQL.substr(P, E - P);
      if (First) {
        if (!SameWord(Word, "INSERT") && !SameWord(Word, "REPLACE") && !SameWord(Word, "UPDATE") &&
            !SameWord(Word, "DELETE"))
          return false;
        First = false;
      }
      if (SameWord(Word, "BY") && (SameWord(Last, "ORDER") || SameWord(Last, "GROUP"))) return false;
      if (E < N && SQL[E] == '\'') {
        // A blob literal (X'..') stays in the shape; anything else glued
        // to a quote is left to the library to judge.
        const size_t Q = SkipQuoted(SQL, E, '\'');
        if (Q == std::string_view::npos) return false;
        E = Q;
      }
      Last = Word;
      P = E;
      continue;
    }
    if (First) return false;
    if (C == '"' || C == '`' || C == '[') {
      const size_t E = SkipQuoted(SQL, P, C == '[' ? ']' : static_cast<char>(C));
      if (E == std::string_view::npos) return false;
      Last = {};
      P = E;
      continue;
    }
    if (C == '?' || C == ':' || C == '@' || C == '$' || C == '#') return false;
    if (C == '\'') {
      const size_t E = SkipQuoted(SQL, P, '\'');
      if (E == std::string_view::npos) return false;
      if (Out.Values.size() >= kMaxShapeValues) return false;
      const std::string_view Inner = SQL.substr(P + 1, E - P - 2);
      TShapeValue V;
      if (Inner.find('\'') == std::string_view::npos) {
        V.Text = Inner;
      } else {
        std::string U;
        U.reserve(Inner.size());
        for (size_t I = 0; I < Inner.size(); ++I) {
          U.push_back(Inner[I]);
          if (Inner[I] == '\'') ++I;  // the second quote of a pair
        }
        Out.Unquoted.push_back(std::move(U));
        V.Text = Out.Unquoted.back();
      }
      Flush(P);
      Out.Shape.push_back('?');
      Copied = E;
      Out.Values.push_back(V);
      Last = {};
      P = E;
      continue;
    }
    if (IsDigit(C) || (C == '.' && P + 1 < N && IsDigit(static_cast<unsigned char>(SQL[P + 1])))) {
      // A number is read as the library reads it: digits, a fraction, an
      // exponent only when digits follow its "e" (and sign), hexadecimal
      // after "0x"; letters glued to it belong to it.
      auto Digit = [&](size_t I) { return I < N && IsDigit(static_cast<unsigned char>(SQL[I])); };
      size_t E = P;
      bool Plain = true;
      if (SQL[P] == '0' && P + 1 < N && (SQL[P + 1] == 'x' || SQL[P + 1] == 'X')) {
        Plain = false;
        E = P + 2;
      } else {
        while (Digit(E)) ++E;
        if (E < N && SQL[E] == '.') {
          Plain = false;
          ++E;
          while (Digit(E)) ++E;
        }
        if (E < N && (SQL[E] == 'e' || SQL[E] == 'E') &&
            (Digit(E + 1) || (E + 1 < N && (SQL[E + 1] == '+' || SQL[E + 1] == '-') && Digit(E + 2)))) {
          Plain = false;
          E += 2;
          while (Digit(E)) ++E;
        }
      }
      while (E < N && IsIdentChar(static_cast<unsigned char>(SQL[E]))) {
        Plain = false;
        ++E;
      }
      Plain = Plain && (SQL[P] != '0' || E - P == 1) && E - P <= 18;
      if (!Plain) {
        // A float, hexadecimal or other number form: kept as it stands.
        Last = {};
        P = E;
        continue;
      }
      if (Out.Values.size() >= kMaxShapeValues) return false;
      TShapeValue V;
      V.IsText = false;
      for (size_t I = P; I < E; ++I) V.Integer = V.Integer * 10 + (SQL[I] - '0');
      Flush(P);
      Out.Shape.push_back('?');
      Copied = E;
      Out.Values.push_back(V);
      Last = {};
      P = E;
      continue;
    }
    // Operators and punctuation.
    Last = {};
    ++P;
  }
  if (First) return false;
  Flush(N);
  return true;
}

std::string Reassemble(const TStatementShape& S) {
  std::string R;
  R.reserve(S.Shape.size() + 64);
  size_t V = 0;
  const std::string_view T = S.Shape;
  for (size_t P = 0; P < T.size();) {
    const char C = T[P];
    if (C == '\'' || C == '"' || C == '`' || C == '[') {
      size_t E = SkipQuoted(T, P, C == '[' ? ']' : C);
      if (E == std::string_view::npos) E = T.size();
      R.append(T.substr(P, E - P));
      P = E;
      continue;
    }
    if (C == '-' && P + 1 < T.size() && T[P + 1] == '-') {
      size_t E = T.find('\n', P);
      E = E == std::string_view::npos ? T.size() : E + 1;
      R.append(T.substr(P, E - P));
      P = E;
      continue;
    }
    if (C == '/' && P + 1 < T.size() && T[P + 1] == '*') {
      size_t E = T.find("*/", P + 2);
      E = E == std::string_view::npos ? T.size() : E + 2;
      R.append(T.substr(P, E - P));
      P = E;
      continue;
    }
    if (C == '?' && V < S.Values.size()) {
      const TShapeValue& X = S.Values[V++];
      if (X.IsText) {
        R.push_back('\'');
        for (const char Ch : X.Text) {
          R.push_back(Ch);
          if (Ch == '\'') R.push_back('\'');
        }
        R.push_back('\'');
      } else {
        R += std::to_string(X.Integer);
      }
      ++P;
      continue;
    }
    R.push_back(C);
    ++P;
  }
  return R;
}

}  // namespace SQLiteStatementShape
