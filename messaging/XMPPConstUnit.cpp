/*
 * Splits address text into node, domain and resource, checks and folds them, prints them back, and
 * builds the keys by which addresses are compared. ParseJID tests all three parts for UTF-8 before
 * anything else, and its later character loops rely on that. JIDKey runs ParseJID and falls back
 * to plain folding when the text does not parse; SameJID and SameBareJID compare the keys it
 * returns. The escape functions at the end stand apart and work from two tables that share one
 * index. The only lasting state is the case-mapping locale, made on first use.
 */
#include "messaging/XMPPConstUnit.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

namespace XMPPConstUnit {

std::string GetJIDString(std::string_view JID) {
  const std::size_t P = JID.find('/');
  return std::string(P == std::string_view::npos ? JID : JID.substr(0, P));
}

bool IsXMPPURL(std::string_view Str) { return Str.find("xmpp:") != std::string_view::npos; }

// The lead byte fixes the length and its own payload bits, then each following byte adds six. For
// E2 82 AC, E2 gives 2, then (2 << 6) | 2 is 0x82, then (0x82 << 6) | 0x2C is 0x20AC, and the
// result is 3. Code may already be changed when 0 is returned, so callers must look at the length
// first.
std::size_t DecodeUTF8Char(std::string_view S, std::size_t i, char32_t& Code) {
  const auto B = [&](std::size_t k) { return static_cast<unsigned char>(S[k]); };
  const unsigned char C = B(i);
  if (C < 0x80) {
    Code = C;
    return 1;
  }
  std::size_t Len;
  char32_t Min;
  if (C >= 0xC2 && C <= 0xDF) {
    Len = 2, Min = 0x80, Code = C & 0x1F;
  } else if (C >= 0xE0 && C <= 0xEF) {
    Len = 3, Min = 0x800, Code = C & 0x0F;
  } else if (C >= 0xF0 && C <= 0xF4) {
    Len = 4, Min = 0x10000, Code = C & 0x07;
  } else {
    return 0;
  }
  // This has to come before the loop, because B reads S without a bounds check.
  if (i + Len > S.size()) return 0;
  for (std::size_t k = 1; k < Len; ++k) {
    if ((B(i + k) & 0xC0) != 0x80) return 0;
    Code = (Code << 6) | (B(i + k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its minimum of
  // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return Len;
}

namespace {

std::size_t DecodeUTF8(std::string_view S, std::size_t i, char32_t& Code) { return DecodeUTF8Char(S, i, Code); }

// Makes no range check of its own: C must be at most 0x10FFFF, which FoldChar keeps to for decoded
// input. U+00FC gives 0xC0 | 3 and 0x80 | 0x3C, the bytes C3 BC.
void EncodeUTF8(char32_t C, std::string& Out) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

/// The Unicode case mapping of the C.UTF-8 locale (made once; null when the
/// system has none, and then only ASCII is folded).
locale_t FoldLocale() {
  static const locale_t L = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return L;
}

// ASCII is answered before the locale is asked for, so it folds the same way on every system. The
// mapping is one character to one character; a result outside the Unicode range leaves C as it
// was.
char32_t FoldChar(char32_t C) {
  if (C < 0x80) return (C >= 'A' && C <= 'Z') ? C + 32 : C;
  const locale_t L = FoldLocale();
  if (!L) return C;
  const wint_t R = towlower_l(static_cast<wint_t>(C), L);
  return (R > 0 && R <= 0x10FFFF) ? static_cast<char32_t>(R) : C;
}

bool IsControl(char32_t C) { return C < 0x20 || C == 0x7F || (C >= 0x80 && C < 0xA0); }

// Accepted separately from the alphanumeric test in IsNodeChar, so that a letter written as a base
// and a mark, such as "e" followed by U+0301, can stand in a node.
bool IsCombiningMark(char32_t C) {
  return (C >= 0x300 && C <= 0x36F) || (C >= 0x1AB0 && C <= 0x1AFF) || (C >= 0x1DC0 && C <= 0x1DFF) ||
         (C >= 0x20D0 && C <= 0x20FF) || (C >= 0xFE20 && C <= 0xFE2F);
}

/// A character a node may hold (the identifier class of RFC 7622): printable
/// ASCII but space and " & ' / : < > @; beyond ASCII letters, digits and
/// combining marks, no symbols, punctuation or spaces.
bool IsNodeChar(char32_t C) {
  if (C < 0x80)
    return C > 0x20 && C < 0x7F &&
           std::string_view("\"&'/:<>@").find(static_cast<char>(C)) == std::string_view::npos;
  if (IsCombiningMark(C)) return true;
  const locale_t L = FoldLocale();
  // Without the locale no letter beyond ASCII can be recognised, so it is refused rather than let
  // through.
  return L ? iswalnum_l(static_cast<wint_t>(C), L) != 0 : false;
}

// Clears JID so that no part of an earlier parse survives a failure, and returns false so that
// ParseJID can leave in one statement.
bool Fail(TJIDError* Error, TJIDError E, TJID& JID) {
  JID = TJID{};
  if (Error) *Error = E;
  return false;
}

// Expects the folded domain, already known to be UTF-8. E is written only on failure; the comma
// expressions set it and return false together.
bool CheckDomain(std::string_view D, TJIDError& E) {
  if (D.empty()) return E = jeEmpty, false;
  if (D.size() > JIDMaxPartLength) return E = jeDomainTooLong, false;
  if (D.front() == '[') {
    if (D.back() != ']' || D.size() < 3) return E = jeDomainIPLiteral, false;
    const std::string Inner(D.substr(1, D.size() - 2));
    in6_addr A;
    // inet_pton needs a terminated string, hence the copy without brackets. Only its verdict
    // counts; the binary address is dropped.
    if (inet_pton(AF_INET6, Inner.c_str(), &A) != 1) return E = jeDomainIPLiteral, false;
    return true;
  }
  std::size_t LabelStart = 0;
  // Runs one step past the end so that the last label is measured like the others: in "a.bc" the
  // dot at 1 closes a label of 1 byte and i = 4 closes one of 2. The size test must stay ahead of
  // D[i].
  for (std::size_t i = 0; i <= D.size(); ++i) {
    if (i == D.size() || D[i] == '.') {
      const std::size_t Len = i - LabelStart;
      if (Len == 0 || Len > JIDMaxLabelLength) return E = jeDomainLabel, false;
      LabelStart = i + 1;
      continue;
    }
    const unsigned char C = static_cast<unsigned char>(D[i]);
    if (C >= 0x80) continue;  // a U-label: well-formed UTF-8 is checked before
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-'))
      return E = jeDomainLabel, false;
  }
  return true;
}

}  // namespace

bool IsUTF8(std::string_view S) {
  char32_t C;
  for (std::size_t i = 0; i < S.size();) {
    const std::size_t L = DecodeUTF8(S, i, C);
    if (L == 0) return false;
    i += L;
  }
  return true;
}

std::string FoldJIDCase(std::string_view Part) {
  bool ASCII = true;
  for (const char B : Part) ASCII &= static_cast<unsigned char>(B) < 0x80;
  if (ASCII) {
    std::string R(Part);
    for (char& B : R)
      if (B >= 'A' && B <= 'Z') B = static_cast<char>(B + 32);
    return R;
  }
  std::string R;
  R.reserve(Part.size());
  char32_t C;
  for (std::size_t i = 0; i < Part.size();) {
    const std::size_t L = DecodeUTF8(Part, i, C);
    // Steps over a single byte, so decoding resumes at the very next one and the loop moves on for
    // any input.
    if (L == 0) {
      const char B = Part[i++];
      R += (B >= 'A' && B <= 'Z') ? static_cast<char>(B + 32) : B;
      continue;
    }
    EncodeUTF8(FoldChar(C), R);
    i += L;
  }
  return R;
}

bool ParseJID(std::string_view Text, TJID& JID, TJIDError* Error) {
  if (Error) *Error = jeNone;
  if (Text.empty()) return Fail(Error, jeEmpty, JID);
  std::string_view Rest = Text, Resource;
  // Tells "a@b/" from "a@b": Resource is empty in both, but only the first is an error.
  bool HasResource = false;
  if (const std::size_t Slash = Text.find('/'); Slash != std::string_view::npos) {
    Rest = Text.substr(0, Slash);
    Resource = Text.substr(Slash + 1);
    HasResource = true;
  }
  std::string_view Node, Domain = Rest;
  bool HasNode = false;
  if (const std::size_t At = Rest.find('@'); At != std::string_view::npos) {
    Node = Rest.substr(0, At);
    Domain = Rest.substr(At + 1);
    HasNode = true;
  }
  // The loops below add the decoded length without testing it for 0, so a malformed sequence let
  // through here would keep them from ending.
  if (!IsUTF8(Node) || !IsUTF8(Domain) || !IsUTF8(Resource)) return Fail(Error, jeNotUTF8, JID);
  // The lengths are those of the folded parts, which are what is kept and
  // printed: folding can lengthen a letter (U+023E takes 2 bytes, its
  // small letter U+2C66 three) or shorten one (the Kelvin sign to "k").
  std::string FoldedNode;
  if (HasNode) {
    if (Node.empty()) return Fail(Error, jeNodeEmpty, JID);
    char32_t C;
    for (std::size_t i = 0; i < Node.size();) {
      const std::size_t L = DecodeUTF8(Node, i, C);
      if (!IsNodeChar(C)) return Fail(Error, jeNodeCharacter, JID);
      i += L;
    }
    FoldedNode = FoldJIDCase(Node);
    if (FoldedNode.size() > JIDMaxPartLength) return Fail(Error, jeNodeTooLong, JID);
  }
  if (HasResource) {
    if (Resource.empty()) return Fail(Error, jeResourceEmpty, JID);
    if (Resource.size() > JIDMaxPartLength) return Fail(Error, jeResourceTooLong, JID);
    char32_t C;
    for (std::size_t i = 0; i < Resource.size();) {
      const std::size_t L = DecodeUTF8(Resource, i, C);
      if (IsControl(C)) return Fail(Error, jeResourceCharacter, JID);
      i += L;
    }
  }
  // A final dot of a domain name is not part of it (RFC 7622 3.2).
  if (Domain.size() > 1 && Domain.back() == '.' && Domain.front() != '[') Domain.remove_suffix(1);
  std::string FoldedDomain = FoldJIDCase(Domain);
  TJIDError E = jeNone;
  if (!CheckDomain(FoldedDomain, E)) return Fail(Error, E, JID);
  // JID is filled only once every check has passed, and all three parts are overwritten, so a
  // missing node or resource ends up empty.
  JID.Node = std::move(FoldedNode);
  JID.Domain = std::move(FoldedDomain);
  JID.Resource.assign(Resource);
  return true;
}

std::string JIDToString(const TJID& JID, bool Bare) {
  std::string R;
  if (!JID.Node.empty()) R = JID.Node + "@";
  R += JID.Domain;
  if (!Bare && !JID.Resource.empty()) R += "/" + JID.Resource;
  return R;
}

std::string JIDKey(std::string_view JID) {
  TJID J;
  if (ParseJID(JID, J)) return JIDToString(J, true);
  // A bad resource does not change the key of a good bare address.
  const std::string Bare = FoldJIDCase(GetJIDString(JID));
  // Parsing the bare part again also drops a final dot, so an address with a bad resource gets the
  // same key as its good bare form.
  if (ParseJID(Bare, J)) return JIDToString(J, true);
  return Bare;
}

bool SameJID(std::string_view A, std::string_view B) {
  if (JIDKey(A) != JIDKey(B)) return false;
  const std::size_t PA = A.find('/'), PB = B.find('/');
  // The slash stays in the compared rest, so "a@b/" and "a@b" differ: "/" against nothing.
  const std::string_view RA = PA == std::string_view::npos ? std::string_view() : A.substr(PA);
  const std::string_view RB = PB == std::string_view::npos ? std::string_view() : B.substr(PB);
  return RA == RB;
}

bool SameBareJID(std::string_view A, std::string_view B) { return JIDKey(A) == JIDKey(B); }

namespace {
// Position k here belongs to EscapeCodes[k]: "@" is at 8, and so is "40". Both tables must change
// together, along with the count of 10 in EscapeAt.
constexpr std::string_view EscapeChars = " \"&'/:<>@\\";
constexpr std::string_view EscapeCodes[] = {"20", "22", "26", "27", "2f", "3a", "3c", "3e", "40", "5c"};

/// Index of the escape code at S[i] ("\" + two hexadecimal digits, any
/// case) in `EscapeCodes`; -1 when there is none.
int EscapeAt(std::string_view S, std::size_t i) {
  if (i + 3 > S.size() || S[i] != '\\') return -1;
  std::string Code{static_cast<char>(S[i + 1]), static_cast<char>(S[i + 2])};
  for (char& c : Code)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  for (int k = 0; k < 10; ++k)
    if (Code == EscapeCodes[k]) return k;
  return -1;
}
}  // namespace

std::string EscapeJIDNode(std::string_view Name) {
  std::string R;
  R.reserve(Name.size());
  for (std::size_t i = 0; i < Name.size(); ++i) {
    const char C = Name[i];
    const std::size_t K = EscapeChars.find(C);
    // Tested before the table result, since the backslash is in the table too and would otherwise
    // be escaped everywhere. "a\20b" becomes "a\5c20b", while "a\xb" stays as it is.
    if (C == '\\') {
      // A backslash is escaped only where it would read as an escape.
      if (EscapeAt(Name, i) >= 0) R += "\\5c";
      else R += C;
    } else if (K != std::string_view::npos) {
      R += '\\';
      R += EscapeCodes[K];
    } else {
      R += C;
    }
  }
  return R;
}

// Makes one pass and does not read its own output again, so "\5c20" gives "\20" and not a space.
// This is what lets it undo EscapeJIDNode.
std::string UnescapeJIDNode(std::string_view Node) {
  std::string R;
  R.reserve(Node.size());
  for (std::size_t i = 0; i < Node.size();) {
    const int K = EscapeAt(Node, i);
    if (K >= 0) {
      R += EscapeChars[static_cast<std::size_t>(K)];
      i += 3;
    } else {
      R += Node[i++];
    }
  }
  return R;
}

}  // namespace XMPPConstUnit
