// MimeUnit: address-list header values, URL and parameter-list routines,
// one field of an HTTP or SIP header block, and IMAP quoted strings.

#include "Components/Lib/MimeUnit.h"

#include <algorithm>
#include <set>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

namespace {

// Breaks address lists into name and address entries and builds header values from them; it also
// edits name=value lists and picks one field out of a header block. The list functions run on
// ParseEntries, which cuts the list first and decodes or cleans each entry afterwards. Addresses
// then pass through ValidateEmail, and quoted names through IMAPEscapeSpeech. The functions share
// no state: results go back by value or through the caller's pointers and references.
constexpr std::size_t npos = std::string_view::npos;

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i)
    if (LowerASCII(S[i]) != LowerASCII(Prefix[i])) return false;
  return true;
}

// Position of Needle in S at or after From, comparing without regard to
// ASCII case when NoCase; npos when absent.
std::size_t FindText(std::string_view S, std::string_view Needle, bool NoCase, std::size_t From = 0) {
  if (!NoCase) return S.find(Needle, From);
  if (Needle.size() > S.size()) return npos;
  for (std::size_t i = From; i + Needle.size() <= S.size(); ++i)
    if (StartsWithNoCase(S.substr(i), Needle)) return i;
  return npos;
}

// The entries of an address list: split at "," and ";" outside double
// quotes; a separator at the very end adds no entry.
std::vector<std::string_view> SplitAddressList(std::string_view S) {
  // The items are views into S, so S must outlive them. In "Doe, J" <x@y>;z@w the quoted comma
  // does not split, which gives two entries. An empty entry in the middle is kept: a,,b gives
  // three.
  std::vector<std::string_view> Items;
  bool Quoted = false;
  std::size_t Start = 0;
  for (std::size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '"') {
      if (i == 0 || S[i - 1] != '\\') Quoted = !Quoted;
    } else if (!Quoted && (c == ',' || c == ';')) {
      Items.push_back(S.substr(Start, i - Start));
      Start = i + 1;
    }
  }
  if (Start < S.size()) Items.push_back(S.substr(Start));
  return Items;
}

// Undoes backslash escapes: each backslash goes, the byte after it stays.
AnsiString Unescape(std::string_view S) {
  AnsiString Out;
  Out.reserve(S.size());
  for (std::size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\\') {
      // A backslash at the very end has no byte after it and is dropped.
      if (++i >= S.size()) break;
    }
    Out += S[i];
  }
  return Out;
}

struct TAddressEntry {
  AnsiString Email;
  AnsiString Name;
};

std::vector<TAddressEntry> ParseEntries(std::string_view FHeader, bool StripQuotes, bool Validate,
                                        bool MIMEDecode) {
  std::vector<TAddressEntry> Entries;
  for (std::string_view Raw : SplitAddressList(FHeader)) {
    // Raw is pointed at this string after decoding, so it has to live until the entry is done.
    // Decoding follows the split, so a comma that only appears in the decoded text does not start
    // a new entry.
    AnsiString Decoded;
    if (MIMEDecode) {
      Decoded = DecodeMIMELine(Raw, dmUTF8, false);
      Raw = Decoded;
    }
    TAddressEntry E;
    // The last "<" divides the entry, so an earlier one stays part of the name. Email keeps its
    // brackets here: Ann <x@y> gives the name Ann and the email <x@y>, and only Validate passes
    // that on to ValidateEmail.
    if (const std::size_t Lt = Raw.rfind('<'); Lt != npos) {
      E.Name = rtl::Trim(Raw.substr(0, Lt));
      E.Email = AnsiString(Raw.substr(Lt));
      if (StripQuotes && !E.Name.empty()) {
        if (E.Name.front() == '"') E.Name = E.Name.size() < 2 ? AnsiString() : E.Name.substr(1, E.Name.size() - 2);
        E.Name = Unescape(E.Name);
      }
    } else {
      E.Email = rtl::Trim(Raw);
    }
    if (Validate) E.Email = ValidateEmail(E.Email);
    Entries.push_back(std::move(E));
  }
  return Entries;
}

bool IsLineBreakByte(char c) { return c == '\r' || c == '\n'; }
bool IsFoldBlank(char c) { return c == ' ' || c == '\t'; }

// Every run of CR, LF, blank and tab bytes that holds a CR or LF becomes
// one CR LF + blank: the text stays one (folded) header value.
AnsiString FoldLineBreaks(std::string_view S) {
  if (S.find_first_of("\r\n") == npos) return AnsiString(S);
  AnsiString Out;
  Out.reserve(S.size() + 8);
  std::size_t i = 0;
  while (i < S.size()) {
    if (!IsLineBreakByte(S[i]) && !IsFoldBlank(S[i])) {
      Out += S[i++];
      continue;
    }
    std::size_t j = i;
    bool Break = false;
    while (j < S.size() && (IsLineBreakByte(S[j]) || IsFoldBlank(S[j]))) Break |= IsLineBreakByte(S[j++]);
    // A run without a line break is copied as it was. One with several breaks shrinks to a single
    // fold, so an empty line inside a value cannot end the header block early.
    if (Break)
      Out += "\r\n ";
    else
      Out.append(S.substr(i, j - i));
    i = j;
  }
  return Out;
}

}  // namespace

// ---- Address lists --------------------------------------------------------------

void ParseToHeader(std::string_view FHeader, AnsiStringsUnit::TAnsiStringList* Emails,
                   AnsiStringsUnit::TAnsiStringList* Names, bool StripQuotes, bool Validate, bool MIMEDecode) {
  for (TAddressEntry& E : ParseEntries(FHeader, StripQuotes, Validate, MIMEDecode)) {
    // Either list may be null. An entry without a name still adds an empty string to Names, which
    // keeps the two lists in step.
    if (Emails) Emails->Add(E.Email);
    if (Names) Names->Add(E.Name);
  }
}

// The address comes from the whole of SEmail, the name from its first entry only. SEmail must not
// point into Email, which is assigned before SEmail is read a second time.
void ParseEmailComponents(std::string_view SEmail, AnsiString& Email, AnsiString& Name, bool StripQuotes) {
  Email = ValidateEmail(SEmail, true);
  const std::vector<TAddressEntry> Entries = ParseEntries(SEmail, StripQuotes, false, false);
  Name = Entries.empty() ? AnsiString() : Entries.front().Name;
}

AnsiString CreateToHeader(std::string_view Name, std::string_view Email, bool NoBrackets) {
  // NoBrackets counts only when there is no name. Both forms are folded, since a line break in the
  // name or address would otherwise start a new header line.
  if (Name.empty()) return FoldLineBreaks(ValidateEmail(Email, NoBrackets));
  return FoldLineBreaks(IMAPEscapeSpeech(Name, true) + ' ' + ValidateEmail(Email));
}

AnsiString NormalizeRecipientHeader(std::string_view FHeader, std::string_view Separator) {
  AnsiString Out;
  bool First = true;
  for (const TAddressEntry& E : ParseEntries(FHeader, false, false, false)) {
    if (!First) Out.append(Separator);
    First = false;
    Out += rtl::Trim(E.Name);
    Out += ' ';
    Out += ValidateEmail(E.Email, false, false, true);
  }
  return Out;
}

AnsiString EncodeRecipientHeader(std::string_view FHeader, TMIMEEncoding Encoding, std::string_view Charset,
                                 std::string_view IgnoredChars) {
  const bool High = std::any_of(FHeader.begin(), FHeader.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
  // Plain ASCII without ";" is returned byte for byte. A ";" forces the rebuild below, which joins
  // the entries with ", " instead.
  if (!High && FHeader.find(';') == npos) return AnsiString(FHeader);
  AnsiString Out;
  bool First = true;
  for (const TAddressEntry& E : ParseEntries(FHeader, false, false, false)) {
    if (!First) Out += ", ";
    First = false;
    // Trim takes off the blank left in front when the encoded name is empty.
    Out += rtl::Trim(EncodeHeader(E.Name, Charset, Encoding) + ' ' +
                     ValidateEmail(E.Email, false, false, true, IgnoredChars));
  }
  return Out;
}

AnsiString ExtractDomain(std::string_view Recipient) {
  const AnsiString Bare = ValidateEmail(Recipient, true);
  // The first "@" divides the address, as in ExtractAlias. The domain is lowercased, while the
  // alias keeps its letter case.
  const std::size_t At = Bare.find('@');
  if (At == npos) return {};
  return rtl::LowerCase(std::string_view(Bare).substr(At + 1));
}

AnsiString ExtractAlias(std::string_view Recipient) {
  AnsiString Bare = ValidateEmail(Recipient, true);
  if (const std::size_t At = Bare.find('@'); At != npos) Bare.erase(At);
  return Bare;
}

// ---- URLs and parameter lists -----------------------------------------------------

AnsiString GetDomainFromURL(std::string_view URL) {
  if (const std::size_t Scheme = URL.find("://"); Scheme != npos) URL.remove_prefix(Scheme + 3);
  return AnsiString(URL.substr(0, URL.find('/')));
}

AnsiString ExpandRelativePath(std::string_view Path) {
  AnsiString S(Path);
  for (;;) {
    // The search restarts from the front each time because an erase can join bytes into a new
    // step. Each turn removes at least three bytes, so the loop ends.
    std::size_t P = S.find("../");
    if (P == npos) P = S.find("..\\");
    if (P == npos) break;
    S.erase(P, 3);
    // The step takes the path item in front of it with it: the text from
    // the "/" before that item (or the start) up to the step. A step at the
    // start, or right after a "/" with no item before it, is simply dropped.
    if (P < 2 || S[P - 1] != '/') continue;
    // P - 2 skips the "/" just before the step. For a/b/../c, P is 4, Prev is 1 and ItemStart is
    // 2, so "b/" goes and a/c remains.
    const std::size_t Prev = S.rfind('/', P - 2);
    const std::size_t ItemStart = Prev == npos ? 0 : Prev + 1;
    if (ItemStart + 1 >= P) continue;
    S.erase(ItemStart, P - ItemStart);
  }
  return S;
}

AnsiString CanonizeURI(std::string_view Value) {
  std::vector<std::string_view> Items;
  std::size_t Start = 0;
  for (std::size_t i = 0; i <= Value.size(); ++i) {
    if (i == Value.size() || Value[i] == '&') {
      // A "&" at the very end adds no item, but an empty item between two "&" is kept.
      if (i < Value.size() || Start < Value.size()) Items.push_back(Value.substr(Start, i - Start));
      Start = i + 1;
    }
  }
  std::set<AnsiString> Kept;
  AnsiString Out;
  bool First = true;
  // Walking backwards makes the last value of a repeated name win, and also reverses the order:
  // a=1&b=2&A=3 becomes A=3&b=2. Names are compared trimmed and in lower case, yet the item is
  // copied unchanged.
  for (auto It = Items.rbegin(); It != Items.rend(); ++It) {
    const std::string_view Item = *It;
    if (!Kept.insert(rtl::LowerCase(rtl::Trim(Item.substr(0, Item.find('='))))).second) continue;
    if (!First) Out += '&';
    First = false;
    Out.append(Item);
  }
  return Out;
}

AnsiString GetURIValueString(std::string_view Item, std::string_view Value, char Separator, bool Replace,
                             std::string_view NewVal, bool CaseInsensitive, bool* bFound) {
  // This return comes before *bFound is written, so the caller's variable keeps its earlier value.
  if (Value.empty() && NewVal.empty()) return {};
  AnsiString Needle(1, Separator);
  Needle.append(Item);
  Needle += '=';
  bool Found = true;
  std::size_t NameStart;  // where separator (or, at the start, the name) begins
  std::size_t ValueStart;
  // The separator in front stops id from matching inside uid=5. An item at the very start has no
  // separator, hence the second test below.
  if (const std::size_t P = FindText(Value, Needle, CaseInsensitive); P != npos) {
    NameStart = P;
    ValueStart = P + Needle.size();
  } else {
    Found = Value.size() > Item.size() && StartsWithNoCase(Value, Item) && Value[Item.size()] == '=';
    NameStart = 0;
    ValueStart = Item.size() + 1;
  }
  if (bFound) *bFound = Found;
  std::size_t ValueEnd = Found ? Value.find(Separator, ValueStart) : npos;
  if (ValueEnd == npos) ValueEnd = Value.size();

  if (!Replace) return Found ? URLDecode(Value.substr(ValueStart, ValueEnd - ValueStart)) : AnsiString();

  AnsiString Out(Value);
  if (Found) {
    // An empty NewVal removes the item together with the separator before it: taking b out of
    // a=1&b=2&c=3 erases bytes 3 to 6 and leaves a=1&c=3.
    if (!NewVal.empty())
      Out.replace(ValueStart, ValueEnd - ValueStart, URLEncodePath(NewVal));
    else
      Out.erase(NameStart, ValueEnd - NameStart);
    return Out;
  }
  if (!Out.empty() && Out.back() != Separator) Out += Separator;
  Out.append(Item);
  Out += '=';
  Out += URLEncodePath(NewVal);
  return Out;
}

// S must bring its own colon, such as "Host:", because the value starts right after S and a bare
// name would also match longer field names.
AnsiString GetHTTPParam(std::string_view FData, std::string_view S) {
  std::size_t NameAt;  // first byte of S in FData
  if (FData.size() > S.size() && StartsWithNoCase(FData, S)) {
    NameAt = 0;
  } else {
    // The line feed in front ties the match to the start of a line, so "Via:" is not found inside
    // "X-Via:".
    AnsiString Needle(1, '\n');
    Needle.append(S);
    const std::size_t P = FindText(FData, Needle, true);
    if (P == npos) return {};
    NameAt = P + 1;
  }
  const std::size_t From = NameAt + S.size();
  // The value must be ended by a line feed, otherwise the result is empty. Trim removes the CR
  // before it; folded continuation lines are not read.
  const std::size_t LF = FData.find('\n', From);
  if (LF == npos) return {};
  return rtl::Trim(FData.substr(From, LF - From));
}

// ---- IMAP quoted strings --------------------------------------------------------

AnsiString IMAPEscapeSpeech(std::string_view S, bool EncloseInSpeech) {
  AnsiString Out;
  Out.reserve(S.size() + 2);
  if (EncloseInSpeech) Out += '"';
  for (char c : S) {
    // Both bytes need the escape: a bare quote would end the string, and a bare backslash would
    // swallow the byte after it. Line breaks pass through, so CreateToHeader folds afterwards.
    if (c == '\\' || c == '"') Out += '\\';
    Out += c;
  }
  if (EncloseInSpeech) Out += '"';
  return Out;
}

}  // namespace MimeUnit
