/*
 * Writes values and fragments as SQL text for one dialect, and enciphers the passwords of
 * connection strings. The dialect's details decide how a value is escaped: a value goes from
 * GetFieldTypeValue through FormatDBString to DoubleChar, and the same MagicQuotes flag tells
 * SanitizeDBSQL how the server will read a quoted text. SanitizeDBSQL rewrites a fragment first
 * and then scans the result, so what is judged is what is sent. The password key is the one piece
 * of state that changes between calls, and a mutex guards it.
 */
#include "db/DBTypes.h"

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
// Blowfish is only reachable through the deprecated low-level interface in
// OpenSSL 3 (its EVP form needs the legacy provider); the stored passwords
// need exactly this block cipher.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "core/MD5.h"
#include "platform/rtl/SysUtils.h"

namespace DBTypes {

namespace {

/// "\" doubled in Value.
AnsiString DoubleChar(std::string_view Value, char C) {
  AnsiString Result;
  Result.reserve(Value.size() + 8);
  // Runs between the characters to double are copied whole.
  size_t From = 0;
  // The search runs over Value, not Result, so an added copy is not found again. For a'b the match
  // at 1 appends a' and then another ', and the tail b completes a''b.
  for (size_t At; (At = Value.find(C, From)) != std::string_view::npos; From = At + 1) {
    Result.append(Value.data() + From, At + 1 - From);
    Result.push_back(C);
  }
  Result.append(Value.data() + From, Value.size() - From);
  return Result;
}

/// Every occurrence of From in S replaced by To.
void ReplaceAll(AnsiString& S, std::string_view From, std::string_view To) {
  // From must not be empty: an empty text matches at every position and the loop would not end.
  size_t Pos = 0;
  while ((Pos = S.find(From, Pos)) != AnsiString::npos) {
    S.replace(Pos, From.size(), To);
    // Stepping over the inserted text keeps it from being searched, so the loop ends even when To
    // contains From.
    Pos += To.size();
  }
}

// Only ASCII letters change, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127
// stay as they are.
char LowerChar(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

bool IsBlank(char C) { return C == '\t' || C == '\n' || C == '\v' || C == '\f' || C == '\r' || C == ' '; }

}  // namespace

// ---- Details and literals --------------------------------------------------

void InitDBDetails(TDBDetails& Details) {
  Details.MagicQuotes = false;
  Details.ODBCCursors = true;
}

void ProcessDBDetails(TDBType Type_, TDBDetails& Details) {
  // The defaults come first, so a Details reused from another dialect keeps none of its old
  // settings.
  InitDBDetails(Details);
  if (Type_ == dbtMySQL) {
    Details.MagicQuotes = true;
    Details.ODBCCursors = false;
  }
}

TDBDetails ProcessDBDetails(TDBType Type_) {
  TDBDetails Details;
  ProcessDBDetails(Type_, Details);
  return Details;
}

namespace {
/// S without its zero bytes: the database clients read a statement as a C
/// string, and a zero byte inside a literal would end the statement there.
AnsiString WithoutZeroBytes(std::string_view S) {
  AnsiString Result(S);
  std::erase(Result, '\0');
  return Result;
}
}  // namespace

// No dialect is consulted here, so backslashes pass through single; FormatDBString is the form
// that doubles them.
AnsiString FilterDBString(std::string_view S) { return DoubleChar(WithoutZeroBytes(S), '\''); }

AnsiString FormatDBString(std::string_view Val, const TDBDetails& Details, bool NoEscape) {
  // Most values hold nothing to drop or double: one copy.
  const bool Zero = Val.find('\0') != std::string_view::npos;
  const bool Backslash = Details.MagicQuotes && Val.find('\\') != std::string_view::npos;
  const bool Quote = !NoEscape && Val.find('\'') != std::string_view::npos;
  if (!Zero && !Backslash && !Quote) return AnsiString(Val);
  // The two doublings touch different characters, so neither disturbs the other. With MagicQuotes,
  // a\'b becomes a\\'b and then a\\''b.
  AnsiString Result = WithoutZeroBytes(Val);
  if (Details.MagicQuotes) Result = DoubleChar(Result, '\\');
  if (!NoEscape) Result = DoubleChar(Result, '\'');
  return Result;
}

AnsiString GetFieldTypeValue(std::string_view Val, TDBFieldType FieldType, const TDBDetails& Details) {
  switch (FieldType) {
    case ftString: {
      // A value ending in a blank or control byte is trimmed at both ends
      // (as Trim does); the quoted literal is made in one string.
      std::string_view V = Val;
      // The last byte alone decides whether to trim: " ab" keeps its leading space, while " ab "
      // becomes "ab". A value of blanks only ends up as the empty literal ''.
      if (!V.empty() && static_cast<unsigned char>(V.back()) <= 32) {
        while (!V.empty() && static_cast<unsigned char>(V.front()) <= 32) V.remove_prefix(1);
        while (!V.empty() && static_cast<unsigned char>(V.back()) <= 32) V.remove_suffix(1);
      }
      const AnsiString Escaped = FormatDBString(V, Details, false);
      AnsiString R;
      R.reserve(Escaped.size() + 2);
      R += '\'';
      R += Escaped;
      R += '\'';
      return R;
    }
    case ftNumber:
      // Numbers go into the statement without quotes, so this test is what keeps other text out:
      // "12" stays 12, "1 or 1" becomes null.
      return Numbers::IsNumber(Val) ? AnsiString(Val) : AnsiString("null");
    default:
      return {};
  }
}

AnsiString FormatDBList(const AnsiStringsUnit::TAnsiStrings& List, const TDBDetails& Details,
                        TDBFieldType FieldType) {
  AnsiString Result;
  // The string items a and b's give 'a', 'b''s'. An empty list gives empty text, which a caller
  // building IN (...) has to handle itself.
  for (int I = 0; I < List.Count(); ++I) {
    if (I > 0) Result += ", ";
    Result += GetFieldTypeValue(List.Strings(I), FieldType, Details);
  }
  return Result;
}

TDBFieldType GetFieldType(std::string_view Item, std::string_view SQL, bool& Found) {
  Found = false;
  // The added space makes the match end where the name ends, so "id" does not match the start of
  // "idx int".
  const AnsiString LItem = rtl::LowerCase(AnsiString(Item)) + " ";
  const AnsiString LSQL = rtl::LowerCase(AnsiString(SQL));
  size_t Pos = LSQL.find(LItem);
  while (Pos != AnsiString::npos) {
    const char Before = Pos > 0 ? LSQL[Pos - 1] : '\0';
    // The byte before must separate columns or words, so "id" is not found inside "userid int". A
    // match at position 0 is passed over too, since nothing precedes it.
    if (Pos > 0 && (Before == '\n' || Before == ' ' || Before == '(' || Before == ',')) {
      // Name, space and type word have to fit in these 32 bytes; whatever lies beyond them is not
      // seen.
      const AnsiString Piece = LSQL.substr(Pos, 32);
      // The second space-separated item: the text between the first and the
      // second space.
      AnsiString Word;
      const size_t FirstSpace = Piece.find(' ');
      if (FirstSpace != AnsiString::npos) {
        const size_t SecondSpace = Piece.find(' ', FirstSpace + 1);
        Word = Piece.substr(FirstSpace + 1, SecondSpace == AnsiString::npos
                                                ? AnsiString::npos
                                                : SecondSpace - FirstSpace - 1);
      }
      // Cuts a length or the end of the column off the type: for "id int(11), name" the word is
      // "int(11)," and becomes "int", a number.
      for (char Cut : {'(', ')', ','}) {
        const size_t CutPos = Word.find(Cut);
        if (CutPos != AnsiString::npos) Word.resize(CutPos);
      }
      // Found tells that the column exists, not that its type was recognised: any word other than
      // int or integer counts as a string type.
      Found = true;
      return (Word == "int" || Word == "integer") ? ftNumber : ftString;
    }
    Pos = LSQL.find(LItem, Pos + 1);
  }
  return ftUnknown;
}

AnsiString FormatDBBitwiseAnd(std::string_view Operand1, std::string_view Operand2, TDBType Type_) {
  const AnsiString A(Operand1), B(Operand2);
  // Oracle has no & operator, so its BITAND function is called instead.
  if (Type_ == dbtOracle) return " bitand(" + A + "," + B + ")>0";
  return "(" + A + " & " + B + ") > 0";
}

AnsiString GetDBLikeEscape(TDBType DBType) {
  switch (DBType) {
    case dbtDefault:
    case dbtOracle:
      return AnsiString(kLikeEscapeClause);
    case dbtMySQL:
      // MySQL already takes the backslash as the escape character of LIKE, so no clause is needed.
      return {};
    default:
      return "ESCAPE '\\'";
  }
}

void ProcessDBLikeEscape(AnsiString& SQL, TDBType DBType) {
  switch (DBType) {
    case dbtMySQL:
      ReplaceAll(SQL, kLikeEscapeClause, "");
      break;
    case dbtMSAccess:
    case dbtMSSQL:
    case dbtInterBase:
    case dbtFireBird:
    case dbtSQLite:
      ReplaceAll(SQL, kLikeEscapeClause, "ESCAPE '\\'");
      break;
    // The default dialect and Oracle keep the braced form, matching what GetDBLikeEscape hands out
    // for them.
    default:
      break;
  }
}

// ---- Vetting of client fragments -------------------------------------------

bool CheckForbiddenKeyword(std::string_view SQL, size_t FC, std::string_view Keyword) {
  const size_t LS = SQL.size();
  // FC counts from 1, so this also demands one byte after the word, which makes the read of After
  // below valid. "drop" alone gives 1 + 4 > 4 and is no match; "drop x" has 6 bytes and goes on.
  if (FC < 1 || FC + Keyword.size() > LS) return false;
  for (size_t I = 0; I < Keyword.size(); ++I)
    if (LowerChar(SQL[FC - 1 + I]) != LowerChar(Keyword[I])) return false;
  if (FC > 1) {
    const char B = SQL[FC - 2];
    // Digits count as a boundary because a number runs straight into a
    // keyword in MySQL ("1.0union").
    if (!(IsBlank(B) || B == '"' || B == '\'' || B == '`' || B == ')' || B == ']' ||
          (B >= '0' && B <= '9')))
      return false;
  }
  const char After = SQL[FC - 1 + Keyword.size()];
  if (IsBlank(After)) return true;
  // This comparison is case-sensitive, unlike the one above, so Keyword has to be passed in lower
  // case.
  return After == '(' && Keyword == "union";
}

namespace {

/// The forbidden words, by their first letter in lower case.
bool ForbiddenKeywordAt(std::string_view SQL, size_t FC) {
  // Each word must stand in the array of its own first letter, and a new first letter also needs a
  // case in the switch below; otherwise the word is not tested.
  static constexpr std::string_view kU[] = {"update", "union"};
  static constexpr std::string_view kI[] = {"insert", "into"};
  static constexpr std::string_view kD[] = {"delete", "drop"};
  static constexpr std::string_view kC[] = {"create"};
  static constexpr std::string_view kT[] = {"truncate"};
  static constexpr std::string_view kA[] = {"alter"};
  static constexpr std::string_view kE[] = {"exec", "execute"};
  auto Any = [&](const auto& Words) {
    for (std::string_view W : Words)
      if (CheckForbiddenKeyword(SQL, FC, W)) return true;
    return false;
  };
  // FC must lie between 1 and the size of SQL, because this byte is read before
  // CheckForbiddenKeyword checks the range.
  switch (LowerChar(SQL[FC - 1])) {
    case 'u': return Any(kU);
    case 'i': return Any(kI);
    case 'd': return Any(kD);
    case 'c': return Any(kC);
    case 't': return Any(kT);
    case 'a': return Any(kA);
    case 'e': return Any(kE);
    default: return false;
  }
}

}  // namespace

bool SanitizeDBSQL(AnsiString& SQL, TDBType DBType, const TDBDetails& Details, bool Update, bool OrderBy) {
  if (SQL.empty()) return true;
  if (Update) {
    // The clause must be rewritten before the backslashes are doubled, since a doubled backslash
    // inside it would no longer match kLikeEscapeClause.
    if (SQL.find(kLikeEscapeClause) != AnsiString::npos) ProcessDBLikeEscape(SQL, DBType);
    if (Details.MagicQuotes && SQL.find('\\') != AnsiString::npos) SQL = DoubleChar(SQL, '\\');
  }

  bool InQuotes = false;
  char InQuotesChar = 0;
  bool EscapeQuote = false;
  int Quotes = 0, Brackets = 0, SBrackets = 0, Column = 0;
  bool Forbidden = false;
  const size_t LS = SQL.size();
  for (size_t I = 0; I < LS; ++I) {
    const char C = SQL[I];
    const bool Last = I + 1 == LS;
    if (InQuotes) {
      // With magic quotes the server reads "\" as escaping the next byte of
      // a string, so the scan must too.
      if (Details.MagicQuotes && C == '\\' && InQuotesChar != '`') {
        // Jumps over the escaped byte, so in 'a\'b' the middle quote does not end the string.
        // Names in backticks are left out because a backslash has no special meaning there.
        ++I;
        continue;
      }
      if (C == InQuotesChar) {
        // A doubled quote takes two rounds: the first sets EscapeQuote, the second clears it and
        // stays inside. In 'a''b' only the last quote closes the text, and Quotes goes from 1 to
        // 2.
        if (!Last && !EscapeQuote && SQL[I + 1] == InQuotesChar) {
          EscapeQuote = true;
        } else {
          if (!EscapeQuote) {
            InQuotes = false;
            ++Quotes;
          }
          EscapeQuote = false;
        }
      }
      continue;
    }
    if (SBrackets > 0) {
      // A square-bracket name: only its end and the keyword test matter.
      if (C == ']') SBrackets = 0;
      else if (ForbiddenKeywordAt(SQL, I + 1)) {
        // Even inside a bracketed name a forbidden word between blanks rejects the fragment, as in
        // [a drop b].
        Forbidden = true;
        break;
      }
      continue;
    }
    switch (C) {
      case '\'':
      case '"':
      case '`':
        InQuotes = true;
        InQuotesChar = C;
        ++Quotes;
        break;
      case '[':
        SBrackets = 1;
        break;
      case ';':
        ++Column;
        break;
      case '(':
        ++Brackets;
        break;
      case ')':
        --Brackets;
        break;
      case '-':
      case '/':
        // Comment openers would hide the rest of the statement.
        if (!Last && SQL[I + 1] == (C == '-' ? '-' : '*')) Forbidden = true;
        break;
      case '#':
        // "#" opens a comment in MySQL, while other dialects allow it in names.
        if (DBType == dbtMySQL) Forbidden = true;
        break;
      default:
        if (ForbiddenKeywordAt(SQL, I + 1)) Forbidden = true;
        break;
    }
    // Stopping at the first negative count rejects ")(", whose total would otherwise come back to
    // 0.
    if (Brackets < 0 || Forbidden) break;
  }

  if (Brackets != 0 || SBrackets != 0 || Column > 0 || (Quotes % 2) != 0 || InQuotes || Forbidden) {
    if (ErrorLogUnit::GetSQLLogType() == ErrorLogUnit::SQLLogErrors)
      ErrorLogUnit::SQLLog("SanitizeDBSQL - Violation (" + SQL + ")");
    // Emptying the text comes after the log entry that quotes it, and leaves a caller that ignores
    // the result with nothing to send.
    SQL.clear();
    return false;
  }
  if (OrderBy) SanitizeDBOrderBy(SQL);
  return true;
}

void SanitizeDBOrderBy(AnsiString& OrderBy) {
  static constexpr std::string_view kPattern =
      "^(\\s*(([a-z0-9$_]+(\\s+collate\\s+[a-z0-9$_]+)?)|(convert\\s*\\(\\s*[a-z0-9$_]+\\s+using\\s+"
      "[a-z0-9$_]+\\s*\\)))(\\s+(asc|desc))?\\s*,)+$";
  // Extended syntax, letters as written (the library's flag for extended).
  static constexpr int32_t kExtended = 0x0100;
  // The appended comma lets the pattern end every item alike: "name asc, id" is tested as "name
  // asc, id,". An empty list is tested as "," and fails, so it too becomes "1", which sorts by the
  // first result column.
  if (!RegEx::regexsearch(kPattern, OrderBy + ",", kExtended)) OrderBy = "1";
}

// ---- Password cipher -------------------------------------------------------

namespace {

// Guards PasswordKey, which one thread may replace while others encipher.
std::mutex KeyLock;
AnsiString PasswordKey(DefaultDBPasswordKey);

constexpr size_t kBlock = 8;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void EncryptBlock(const BF_KEY& Key, const uint8_t* In, uint8_t* Out) {
  BF_ecb_encrypt(In, Out, &Key, BF_ENCRYPT);
}
void DecryptBlock(const BF_KEY& Key, const uint8_t* In, uint8_t* Out) {
  BF_ecb_encrypt(In, Out, &Key, BF_DECRYPT);
}

/// Runs the chained cipher over Data in place; false when the key could not
/// be made.
bool RunCipher(AnsiString& Data, bool Encode) {
  // Works on a copy of the key text, so a key set during the run affects later calls only.
  const AnsiString KeyText = GetDBPasswordKey();
  AnsiString Digest = MD5Unit::SHA1Digest(KeyText, false);
  BF_KEY Key;
  BF_set_key(&Key, static_cast<int>(Digest.size()), reinterpret_cast<const unsigned char*>(Digest.data()));

  uint8_t F[kBlock];
  std::memset(F, 0xFF, kBlock);
  // F is the chaining value. Both directions start from the same encrypted block of 0xFF bytes.
  EncryptBlock(Key, F, F);

  auto* Bytes = reinterpret_cast<uint8_t*>(Data.data());
  // The part that fills whole blocks: 19 bytes give 16 here and a tail of 3.
  const size_t Whole = Data.size() / kBlock * kBlock;
  uint8_t T[kBlock];
  for (size_t Off = 0; Off < Whole; Off += kBlock) {
    uint8_t* B = Bytes + Off;
    if (Encode) {
      for (size_t I = 0; I < kBlock; ++I) T[I] = B[I] ^ F[I];
      EncryptBlock(Key, T, B);
    } else {
      uint8_t C[kBlock];
      // The cipher block is saved before plain text overwrites it, because the chaining value is
      // built from cipher bytes.
      std::memcpy(C, B, kBlock);
      DecryptBlock(Key, C, T);
      for (size_t I = 0; I < kBlock; ++I) B[I] = T[I] ^ F[I];
      std::memcpy(T, C, kBlock);
    }
    // F = F xor the cipher block (B after encryption, the saved C after
    // decryption).
    const uint8_t* C = Encode ? B : T;
    // F gathers every cipher block so far instead of being replaced by the last one. Passwords
    // already stored depend on this, so plain CBC chaining could not read them.
    for (size_t I = 0; I < kBlock; ++I) F[I] ^= C[I];
  }
  if (Whole < Data.size()) {
    // The tail is XORed with an encrypted F in both directions, so decoding also encrypts here;
    // the same XOR applied twice restores the bytes.
    EncryptBlock(Key, F, T);
    for (size_t I = Whole; I < Data.size(); ++I) Bytes[I] ^= T[I - Whole];
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // go out of use.
  OPENSSL_cleanse(&Key, sizeof(Key));
  OPENSSL_cleanse(Digest.data(), Digest.size());
  OPENSSL_cleanse(T, sizeof(T));
  return true;
}

#pragma GCC diagnostic pop

}  // namespace

bool SetDBPasswordKey(std::string_view Key) {
  if (Key.empty()) return false;
  std::lock_guard<std::mutex> Guard(KeyLock);
  PasswordKey.assign(Key);
  return true;
}

AnsiString GetDBPasswordKey() {
  // The copy is made under the lock, which is released on return. The mutex is not recursive, so a
  // holder of KeyLock must not call this.
  std::lock_guard<std::mutex> Guard(KeyLock);
  return PasswordKey;
}

AnsiString DBPassword(std::string_view Pass, bool Encode) {
  if (Pass.empty()) return {};
  try {
    if (Encode) {
      AnsiString Data(Pass);
      if (!RunCipher(Data, true)) return {};
      // Cipher bytes can take any value, zero included, so Base64 makes them fit for a text field.
      return AnsiString(kPasswordPrefix) + Base64::Base64Encode(Data);
    }
    // A field without the marker counts as plain text and is returned as it is, so connection
    // strings may hold either form.
    if (Pass.size() <= 2 || Pass.substr(0, 2) != kPasswordMarker) return AnsiString(Pass);
    // The size test above guarantees at least 3 bytes, so this cannot go out of range; "~#2" alone
    // gives an empty text. The third byte is skipped without being compared.
    AnsiString Data = Base64::Base64Decode(Pass.substr(3));
    if (!RunCipher(Data, false)) return {};
    return Data;
  } catch (...) {
    return {};
  }
}

}  // namespace DBTypes
