#include "db/SQLiteStatementShape.h"

#include <array>
#include <cstdint>
#include <cstring>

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
  Out.Values.clear();
  Out.Unquoted.clear();
  // The shape is never longer than the text: it is written in place.
  Out.Shape.resize(SQL.size());
  char* W = Out.Shape.data();
  const char* const Begin = SQL.data();
  const char* const End = Begin + SQL.size();
  const char* P = Begin;
  const char* Copied = Begin;  // [Copied, P) is still to be copied into the shape
  auto Flush = [&](const char* Upto) {
    const size_t L = static_cast<size_t>(Upto - Copied);
    std::memcpy(W, Copied, L);
    W += L;
    Copied = Upto;
  };
  auto UC = [](char C) { return static_cast<unsigned char>(C); };
  bool First = true;        // the first word is still to come
  bool Ended = false;       // a ";" was met: only blanks may follow
  bool AfterOrderOrGroup = false;  // the word before was ORDER or GROUP
  while (P < End) {
    const unsigned char C = UC(*P);
    if (IsSpace(C)) {
      ++P;
      continue;
    }
    if (Ended) return false;
    if (IsIdentStart(C)) {
      const char* E = P + 1;
      while (E < End && IsIdentChar(UC(*E))) ++E;
      const std::string_view Word(P, static_cast<size_t>(E - P));
      if (First) {
        if (!SameWord(Word, "INSERT") && !SameWord(Word, "REPLACE") && !SameWord(Word, "UPDATE") &&
            !SameWord(Word, "DELETE"))
          return false;
        First = false;
      }
      if (Word.size() == 2 && AfterOrderOrGroup && SameWord(Word, "BY")) return false;
      AfterOrderOrGroup = Word.size() == 5 && (SameWord(Word, "ORDER") || SameWord(Word, "GROUP"));
      if (E < End && *E == '\'') {
        // A blob literal (X'..') stays in the shape; anything else glued
        // to a quote is left to the library to judge.
        const size_t Q = SkipQuoted(SQL, static_cast<size_t>(E - Begin), '\'');
        if (Q == std::string_view::npos) return false;
        E = Begin + Q;
        AfterOrderOrGroup = false;
      }
      P = E;
      continue;
    }
    if (First) return false;
    AfterOrderOrGroup = false;
    if (C == '\'') {
      // The closing quote: the first one not doubled.
      const char* E = P + 1;
      bool Doubled = false;
      for (;;) {
        E = static_cast<const char*>(std::memchr(E, '\'', static_cast<size_t>(End - E)));
        if (!E) return false;
        if (E + 1 < End && E[1] == '\'') {
          Doubled = true;
          E += 2;
          continue;
        }
        break;
      }
      if (Out.Values.size() >= kMaxShapeValues) return false;
      const std::string_view Inner(P + 1, static_cast<size_t>(E - P - 1));
      TShapeValue V;
      if (!Doubled) {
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
      *W++ = '?';
      P = Copied = E + 1;
      Out.Values.push_back(V);
      continue;
    }
    if (IsDigit(C) || (C == '.' && P + 1 < End && IsDigit(UC(P[1])))) {
      // A number is read as the library reads it: digits, a fraction, an
      // exponent only when digits follow its "e" (and sign), hexadecimal
      // after "0x"; letters glued to it belong to it.
      auto Digit = [&](const char* X) { return X < End && IsDigit(UC(*X)); };
      const char* E = P;
      bool Plain = true;
      if (*P == '0' && P + 1 < End && (P[1] == 'x' || P[1] == 'X')) {
        Plain = false;
        E = P + 2;
      } else {
        while (Digit(E)) ++E;
        if (E < End && *E == '.') {
          Plain = false;
          ++E;
          while (Digit(E)) ++E;
        }
        if (E < End && (*E == 'e' || *E == 'E') &&
            (Digit(E + 1) || (E + 1 < End && (E[1] == '+' || E[1] == '-') && Digit(E + 2)))) {
          Plain = false;
          E += 2;
          while (Digit(E)) ++E;
        }
      }
      while (E < End && IsIdentChar(UC(*E))) {
        Plain = false;
        ++E;
      }
      Plain = Plain && (*P != '0' || E - P == 1) && E - P <= 18;
      if (!Plain) {
        // A float, hexadecimal or other number form: kept as it stands.
        P = E;
        continue;
      }
      if (Out.Values.size() >= kMaxShapeValues) return false;
      TShapeValue V;
      V.IsText = false;
      for (const char* X = P; X < E; ++X) V.Integer = V.Integer * 10 + (*X - '0');
      Flush(P);
      *W++ = '?';
      P = Copied = E;
      Out.Values.push_back(V);
      continue;
    }
    switch (C) {
      case ';':
        Ended = true;
        ++P;
        continue;
      case '-':
        if (P + 1 < End && P[1] == '-') {
          const char* E = static_cast<const char*>(std::memchr(P, '\n', static_cast<size_t>(End - P)));
          P = E ? E + 1 : End;
          continue;
        }
        break;
      case '/':
        if (P + 1 < End && P[1] == '*') {
          const size_t E = SQL.find("*/", static_cast<size_t>(P - Begin) + 2);
          if (E == std::string_view::npos) return false;
          P = Begin + E + 2;
          continue;
        }
        break;
      case '"':
      case '`':
      case '[': {
        const size_t E = SkipQuoted(SQL, static_cast<size_t>(P - Begin), C == '[' ? ']' : static_cast<char>(C));
        if (E == std::string_view::npos) return false;
        P = Begin + E;
        continue;
      }
      case '?':
      case ':':
      case '@':
      case '$':
      case '#':
        return false;
      default:
        break;
    }
    // Operators and punctuation.
    ++P;
  }
  if (First) return false;
  Flush(End);
  Out.Shape.resize(static_cast<size_t>(W - Out.Shape.data()));
  // The library reads a statement up to its first NUL byte: one left in
  // the shape (outside the text literals taken out) would end it early,
  // with values beyond it.
  return std::memchr(Out.Shape.data(), '\0', Out.Shape.size()) == nullptr;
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
