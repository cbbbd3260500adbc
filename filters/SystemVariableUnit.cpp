/*
 * Expands variables and functions written as %%name%% or %%name parameter%% in a template line,
 * with values from one SMTP connection, its message file and the server settings. The entry points
 * lead to ExpandToText, which works on the line in a fixed order of steps. A mask beside the text
 * marks each byte as template or value, and matching looks at template bytes only, so a value
 * already put in is not expanded in its turn. ProceedResponseStringFile applies this to a whole
 * message through a temporary file. Nested includes share a depth counter for the thread.
 */
#include "filters/SystemVariableUnit.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/MD5.h"
#include "filters/AntiSpamUnit.h"
#include "filters/AntiVirusUnit.h"
#include "filters/AVPluginUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

namespace SystemVariableUnit {
namespace {

using SMTPUnit::TSMTPConnection;

// ---- Text with the origin of every byte ------------------------------------

/// The text being expanded. Mask holds one byte per byte of S: 0 when it
/// was written in the template, 1 when a value brought it in.
struct TText {
  std::string S;
  // Has the same length as S at all times. Editing S alone would shift the marks against the
  // bytes, so edits in place go through Replace and Erase.
  std::string M;
};

constexpr char Template = 0;
constexpr char FromValue = 1;

TText FromTemplate(std::string_view S) { return {std::string(S), std::string(S.size(), Template)}; }

// The locale plays no part, and bytes above 127 pass unchanged, so UTF-8 text keeps its length and
// positions.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

/// Position of the first occurrence of Item (lower case) at or after Pos,
/// compared without regard to ASCII case, that lies wholly in template text.
std::size_t FindTemplate(const TText& T, std::string_view Item, std::size_t Pos) {
  if (Item.empty()) return std::string::npos;
  // Adding on the left avoids S.size() - Item.size(), which would wrap round for a text shorter
  // than Item.
  for (std::size_t I = Pos; I + Item.size() <= T.S.size(); ++I) {
    std::size_t K = 0;
    while (K < Item.size() && T.M[I + K] == Template && Lower(T.S[I + K]) == Item[K]) ++K;
    if (K == Item.size()) return I;
  }
  return std::string::npos;
}

std::size_t FindTemplateChar(const TText& T, char C, std::size_t Pos) {
  for (std::size_t I = Pos; I < T.S.size(); ++I)
    if (T.S[I] == C && T.M[I] == Template) return I;
  return std::string::npos;
}

void Replace(TText& T, std::size_t Pos, std::size_t Len, std::string_view Value) {
  T.S.replace(Pos, Len, Value);
  // The new bytes are marked as value, which keeps later steps from expanding them: a subject of
  // %%body%% stays those eight characters.
  T.M.replace(Pos, Len, std::string(Value.size(), FromValue));
}

void Erase(TText& T, std::size_t Pos, std::size_t Len) {
  T.S.erase(Pos, Len);
  T.M.erase(Pos, Len);
}

TText Sub(const TText& T, std::size_t Pos, std::size_t Len) { return {T.S.substr(Pos, Len), T.M.substr(Pos, Len)}; }

bool HasValueBytes(const TText& T) { return T.M.find(FromValue) != std::string::npos; }

/// T without the bytes up to 32 at both ends.
TText TrimText(const TText& T) {
  // Blanks go whatever their origin, unlike in Fields. A text of blanks alone ends with B equal to
  // E and gives an empty result.
  std::size_t B = 0, E = T.S.size();
  while (B < E && static_cast<unsigned char>(T.S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(T.S[E - 1]) <= 32) --E;
  return Sub(T, B, E - B);
}

bool TemplateBlank(const TText& T, std::size_t I) {
  // Does not check I; the callers test it against the size first.
  return T.M[I] == Template && static_cast<unsigned char>(T.S[I]) <= 32;
}

/// The blank-separated fields of a parameter (runs of template blanks are
/// one separator; empty fields dropped). A value is never split.
std::vector<TText> Fields(const TText& T) {
  // With %%strreplace %%subject%% a b%% and the subject "two words", the fields are "two words",
  // "a" and "b": the blank inside the subject carries the value mark and separates nothing.
  std::vector<TText> R;
  std::size_t I = 0;
  while (I < T.S.size()) {
    while (I < T.S.size() && TemplateBlank(T, I)) ++I;
    const std::size_t B = I;
    while (I < T.S.size() && !TemplateBlank(T, I)) ++I;
    if (I > B) R.push_back(Sub(T, B, I - B));
  }
  return R;
}

// A missing field reads as empty, so the functions need no count check of their own.
std::string Field(const std::vector<TText>& F, std::size_t I) { return I < F.size() ? F[I].S : std::string(); }

// Writes backslash escapes for quoted SQL text: it's becomes it\'s. The backslash itself is
// escaped too, otherwise one at the end of a value would cancel the closing quote.
std::string EscapeSQL(std::string_view V) {
  std::string R;
  R.reserve(V.size() + 8);
  for (const char c : V) {
    switch (c) {
      case '\0': R += "\\0"; break;
      case '\n': R += "\\n"; break;
      case '\r': R += "\\r"; break;
      case '\x1a': R += "\\Z"; break;
      case '\\':
      case '\'':
      case '"':
        R += '\\';
        R += c;
        break;
      default: R += c;
    }
  }
  return R;
}

// Doubles single quotes and leaves backslashes alone, which suits SQL dialects where a backslash
// is an ordinary character: it's becomes it''s.
std::string EscapeSQLQuote(std::string_view V) {
  std::string R;
  R.reserve(V.size() + 8);
  for (const char c : V) {
    R += c;
    if (c == '\'') R += '\'';
  }
  return R;
}

// Works in three steps: separators, colons, double quotes and control characters become
// underscores, then each "..", then a leading dot. For ../x the first two steps give .._x and
// ___x, and no dot is left for the third.
std::string EscapePathPart(std::string_view V) {
  std::string R(V);
  for (char& c : R)
    if (c == '/' || c == '\\' || c == ':' || c == '"' || static_cast<unsigned char>(c) < 32) c = '_';
  for (std::size_t Pos = R.find(".."); Pos != std::string::npos; Pos = R.find("..", Pos)) R.replace(Pos, 2, "__");
  // Nor can two values side by side ("." and ".") make a ".." of their own.
  if (!R.empty() && R[0] == '.') R[0] = '_';
  return R;
}

// Semicolons, commas and line ends can separate addresses or header lines, so a blank in their
// place keeps one value from turning into several.
std::string EscapeAddress(std::string_view V) {
  std::string R(V);
  for (char& c : R)
    if (c == ';' || c == ',' || c == '\r' || c == '\n') c = ' ';
  return R;
}

// Encoding is applied to what is inserted, not to the finished line, so the template's own text
// stays as written. Values without a case, veNone among them, return the text unchanged.
std::string Encode(std::string_view V, TValueEncoding E) {
  switch (E) {
    case vePathPart: return EscapePathPart(V);
    case veAddress: return EscapeAddress(V);
    case veURL: return MimeUnit::URLEncode(V);
    case veSQL: return EscapeSQL(V);
    case veSQLQuote: return EscapeSQLQuote(V);
    default: return std::string(V);
  }
}

// ---- One expansion --------------------------------------------------------

thread_local int IncludeDepth = 0;

// State shared by the steps of one ExpandToText call. C and FLine refer to the caller's objects,
// so it must not outlive that call. P may be null, which means there is no output file.
struct TExpansion {
  TSMTPConnection& C;
  bool SafeMode;
  TValueEncoding Encoding;
  rtl::TTextRec* P;
  bool& FLine;
  std::string Lower;  ///< the input in lower case: which simple variables it names
  std::map<std::string, std::string> Headers;  ///< raw header values read so far

  std::string File() const { return C.FileName.Str(); }
  /// The raw value of the first header Item ("Subject: ").
  const std::string& Raw(const std::string& Item) {
    auto It = Headers.find(Item);
    if (It == Headers.end()) {
      const std::string F = File();
      // An empty result is cached as well, for instance when there is no message file. References
      // handed out stay valid while more headers are added, since a std::map does not move its
      // elements.
      It = Headers.emplace(Item, F.empty() ? std::string() : MimeUnit::GetFileHeaderExtString(F, Item)).first;
    }
    return It->second;
  }
  std::string Decoded(const std::string& Item) { return MimeUnit::DecodeMIMELine(Raw(Item)); }
};

std::string DisplayName(std::string_view Header) {
  const std::size_t Lt = Header.find('<');
  // A header without "<", or starting with it, carries no display name. Text such as "Sales" in
  // double quotes before the "<" gives Sales without them.
  if (Lt == std::string_view::npos || Lt < 1) return {};
  std::string Name = rtl::Trim(Header.substr(0, Lt));
  if (!Name.empty() && Name.front() == '"') Name.erase(0, 1);
  if (!Name.empty() && Name.back() == '"') Name.pop_back();
  return Name;
}

std::string Domain(std::string_view Address, bool Check) {
  std::string D = MimeUnit::ExtractDomain(Address);
  if (Check) CheckDomainString(D);
  return D;
}

std::string HeaderBlock(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return {};
  std::string R, L;
  // The first empty line ends the header. CR is stripped and CRLF written back, so both styles of
  // line end give the same result; folded lines stay folded.
  while (std::getline(In, L)) {
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (L.empty()) break;
    R += L;
    R += "\r\n";
  }
  return R;
}

std::string Body(TExpansion& X, int Limit, std::string_view ContentType) {
  const std::string F = X.File();
  std::string R;
  int Lines = 0;
  if (!F.empty())
    MimeUnit::GetBodyString(F, R, Limit, Lines, ContentType, nullptr, 0, true, false, nullptr, false, true);
  return R;
}

std::string UniqueID() {
  // The time has a resolution of one second, so the random number is what tells apart two
  // identifiers made within the same second. Each thread has its own device and needs no lock.
  static thread_local std::random_device Device;
  const auto Random = static_cast<int32_t>(Device());
  return MD5Unit::StrMD5(rtl::FormatDateTime("yyyy\"/\"mm\"/\"dd hh\":\"nn\":\"ss", rtl::Now()) + std::to_string(Random),
                     true);
}

std::string Spam(double V) { return Numbers::RoundReal(V, 2); }

/// The value of the simple variable Name; false when it stays in the text.
bool SimpleValue(TExpansion& X, std::string_view Name, std::string& V) {
  TSMTPConnection& C = X.C;
  const std::string FirstRecipient = StructureUnit::GetMainAlias(C.Recipient);
  // Besides the first recipient, only the value asked for is computed, which matters because
  // several of them read the message file. BayesianProb is scaled by name: 9900 gives 0.99 as
  // spamprobability and 99 as spampercentage. Size is divided by 1024, so 1536 gives 1.5.
  if (Name == "installpath") V = CommandUnit::InstallPath;
  else if (Name == "from") V = X.Decoded("From: ");
  else if (Name == "to") V = X.Decoded("To: ");
  else if (Name == "sender") V = C.From.Str();
  else if (Name == "auth_email") V = C.Auth ? MimeUnit::ValidateEmail(C.LocalUserEmail.View(), true) : "";
  else if (Name == "auth_username") V = C.Auth ? C.LocalUser.MailBox.Str() : "";
  else if (Name == "secure_connection") V = C.SSL ? "1" : "0";
  else if (Name == "recipient") V = C.Recipient;
  else if (Name == "bcc_recipient") V = GetBCCRecipient(C);
  else if (Name == "current_recipient")
    V = MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(C.Recipient, C.CurrentRecipient), true);
  else if (Name == "from_email") V = MimeUnit::ValidateEmail(X.Decoded("From: "), true);
  else if (Name == "to_email")
    V = MimeUnit::NormalizeRecipientHeader(MimeUnit::ValidateEmail(X.Decoded("To: "), true), "; ");
  else if (Name == "sender_email") V = MimeUnit::ValidateEmail(C.From.View(), true);
  else if (Name == "recipient_email") V = MimeUnit::ValidateEmail(FirstRecipient, true);
  else if (Name == "message-id") V = MimeUnit::DecodeMIMELine(X.Raw("Message-Id: "), MimeUnit::dmNone);
  else if (Name == "messagefile") V = C.FileName.Str();
  else if (Name == "virusname") V = C.VirusName.Str();
  else if (Name == "subject") V = X.Decoded("Subject: ");
  else if (Name == "temp") V = C.Temp;
  else if (Name == "virusdbdate") {
    AVPluginUnit::TAVDBInfo Info{};
    // Without database information the answer is false, and ExpandSimple leaves %%virusdbdate%% in
    // the text.
    if (!AVPluginUnit::AVGetDBInfo(Info, true)) return false;
    V = Info.Date.Str();
  } else if (Name == "spamprobability") V = Spam(C.BayesianProb / 10000.0);
  else if (Name == "spampercentage") V = Spam(C.BayesianProb / 100.0);
  else if (Name == "spamhits" || Name == "spamscore") V = Spam(AntiSpamUnit::NormalizeSpamHits(C.SpamHits) / 100.0);
  else if (Name == "spamreason")
    V = AntiSpamUnit::GetSpamReason(C.GetGlobalSpamReason(), &C, C.GetGlobalSpamBypass(), -1);
  else if (Name == "from_alias") V = MimeUnit::ExtractAlias(X.Decoded("From: "));
  else if (Name == "extension" || Name == "extensionnosep") {
    std::string Alias =
        MimeUnit::ExtractAlias(MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(C.Recipient, C.CurrentRecipient), true));
    std::string Ext;
    V.clear();
    // With the separator "+" and the extension "news", extension gives +news and extensionnosep
    // gives news. Without an extension both are empty, so no lone separator appears.
    if (AccountUnit::GetAliasExtension(Alias, &Ext, true) && !Ext.empty())
      V = Name == "extension" ? std::string(1, StructureUnit::MailServer.MailboxSeparator) + Ext : Ext;
  } else if (Name == "sender_alias") V = MimeUnit::ExtractAlias(C.From.View());
  else if (Name == "from_domain") V = Domain(X.Decoded("From: "), true);
  else if (Name == "sender_domain") V = Domain(C.From.View(), true);
  else if (Name == "to_alias") V = MimeUnit::ExtractAlias(X.Decoded("To: "));
  else if (Name == "recipient_alias") V = MimeUnit::ExtractAlias(FirstRecipient);
  else if (Name == "to_domain") V = Domain(X.Decoded("To: "), false);
  else if (Name == "recipient_domain") {
    V = MimeUnit::ExtractDomain(FirstRecipient);
    // A recipient without a domain is given the server's domain number 0.
    if (V.empty()) V = DomainUnit::MailServerDomain(0);
    CheckDomainString(V);
  } else if (Name == "from_name") V = DisplayName(X.Decoded("From: "));
  else if (Name == "to_name") V = DisplayName(X.Decoded("To: "));
  else if (Name == "date") V = rtl::FormatDateTime("m/d/yyyy", rtl::Now());
  else if (Name == "time") V = rtl::FormatDateTime("h:nn:ss", rtl::Now());
  else if (Name == "size") V = Spam(C.Size / 1024.0);
  else if (Name == "ip") V = SMTPUnit::GetSMTPConnRemoteAddress(C);
  else if (Name == "port") V = SMTPUnit::GetSMTPConnRemotePort(C);
  else if (Name == "local_ip") V = SMTPUnit::GetSMTPConnLocalAddress(C);
  else if (Name == "local_port") V = SMTPUnit::GetSMTPConnLocalPort(C);
  else if (Name == "uniqueid") V = UniqueID();
  else if (Name == "header") V = X.File().empty() ? std::string() : HeaderBlock(X.File());
  else if (Name == "body") V = Body(X, BodyVariableLimit, {});
  else if (Name == "body_html") V = Body(X, BodyVariableLimit, "text/html");
  else if (Name == "attachmentnames") V = X.File().empty() ? std::string() : AntiVirusUnit::GetAttachmentNames(X.File());
  else return false;
  return true;
}

/// Replaces every template occurrence of "%%Name%%" when the input names it.
void ExpandSimple(TExpansion& X, TText& T, std::string_view Name) {
  const std::string Item = "%%" + std::string(Name) + "%%";
  // A cheap test on the original line: a name it does not contain needs no search of the expanded
  // text.
  if (X.Lower.find(Item) == std::string::npos) return;
  // An earlier step may have used up the name, in which case the value, which can mean reading the
  // message, is not computed.
  if (FindTemplate(T, Item, 0) == std::string::npos) return;
  std::string V;
  if (!SimpleValue(X, Name, V)) return;
  const std::string E = Encode(V, X.Encoding);
  // The value is computed and encoded once, so repeated names in a line get the same text,
  // uniqueid included.
  for (std::size_t Pos = FindTemplate(T, Item, 0); Pos != std::string::npos; Pos = FindTemplate(T, Item, Pos + E.size()))
    Replace(T, Pos, Item.size(), E);
}

void ExpandSimple(TExpansion& X, TText& T, std::initializer_list<std::string_view> Names) {
  for (const auto N : Names) ExpandSimple(X, T, N);
}

/// Finds the next item of the function Open: takes its parameter, its
/// closing "%" and the byte after it out of T and answers the parameter and
/// the position of Open; false when there is none or it is not closed.
bool GetProceedItem(TText& T, std::string_view Open, char Close, std::size_t& Pos, TText& Param) {
  // Example: in a%%copy x%%b the parameter is x, and T becomes a%%copy b with Pos at 1. Open is
  // left in place for the caller, which replaces or erases it.
  Pos = FindTemplate(T, Open, 0);
  if (Pos == std::string::npos) return false;
  // Only a template byte closes the item, so a percent sign inside a value cannot cut the
  // parameter short.
  const std::size_t End = FindTemplateChar(T, Close, Pos + Open.size());
  if (End == std::string::npos) return false;
  Param = Sub(T, Pos + Open.size(), End - Pos - Open.size());
  // The closing mark is two bytes long, hence End + 2; the minimum covers an item closed by a
  // single byte at the very end of the text.
  Erase(T, Pos + Open.size(), std::min(End + 2, T.S.size()) - (Pos + Open.size()));
  return true;
}

std::string ExpandToText(TSMTPConnection& C, std::string_view Line, bool& FLine, rtl::TTextRec* P, bool SafeMode,
                         TValueEncoding Encoding, TText* Tracked);

/// The value of the variable named by a field, or the field itself when it
/// names none. A field that a value brought in is always taken literally.
std::string GetVariableValue(TExpansion& X, const TText& Name) {
  // A percent sign is refused because the name is set between percent signs below and could
  // otherwise form an item of its own.
  if (Name.S.empty() || HasValueBytes(Name) || Name.S.find('%') != std::string::npos) return Name.S;
  const std::string Item = "%%" + Name.S + "%%";
  // The nested call gets its own FLine and no output file, so it hands back nothing but its
  // result.
  bool FLine = true;
  // An operand is inserted encoded once, when the function's result is.
  const std::string R = ExpandToText(X.C, Item, FLine, nullptr, X.SafeMode, X.Encoding == veURL ? veURL : veNone,
                                     nullptr);
  // An unchanged item means that nothing was expanded, so the field's own text is the value.
  return R == Item ? Name.S : R;
}

std::string DoStrReplace(TExpansion& X, const TText& Param) {
  // The fields are a variable name or text, the old text, the new text and a flag for StrReplace.
  // Without a third field the new text is empty.
  const auto F = Fields(Param);
  std::string Text = F.empty() ? std::string() : GetVariableValue(X, F[0]);
  const std::string Old = Field(F, 1);
  if (!Text.empty() && !Old.empty())
    StringUnit::StrReplace(Text, Old, Field(F, 2), Numbers::StrToNum(Field(F, 3)) != 0, true);
  return Text;
}

std::string DoCharEscape(TExpansion& X, const TText& Param) {
  const auto F = Fields(Param);
  std::string Text = F.empty() ? std::string() : GetVariableValue(X, F[0]);
  const std::string Esc = Field(F, 1), Chars = Field(F, 2);
  // An empty Esc must leave here, as its size is a divisor below.
  if (Text.empty() || Esc.empty() || Chars.empty()) return Text;
  // The limit grows with the input, so that a value already longer than EscapedTextLimit can still
  // be escaped.
  const std::size_t Limit = std::max(EscapedTextLimit, Text.size() * 4);
  for (const char Ch : Chars) {
    // The division below gives the number of escapes that still fit, and unlike N * Esc.size() it
    // cannot overflow. Since no step passes Limit, Limit - Text.size() does not wrap round.
    const auto N = static_cast<std::size_t>(std::count(Text.begin(), Text.end(), Ch));
    if (N == 0) continue;
    // An escape text that holds characters of the list is escaped again by
    // their steps, so the text can grow by a factor at each step: past the
    // limit the value is refused rather than built (or left unescaped).
    if (N > (Limit - Text.size()) / Esc.size()) {
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                         "System variable %%charescape: the escaped text would exceed " + std::to_string(Limit) +
                             " bytes; the value is left out",
                         StructureUnit::ltDebug);
      return {};
    }
    std::string R;
    R.reserve(Text.size() + N * Esc.size());
    std::size_t From = 0;
    // Each round copies the text before the character and adds the escape; From = At leaves the
    // character itself for the next piece. With a backslash as escape, a'b is built from a, the
    // backslash and 'b.
    for (std::size_t At = Text.find(Ch); At != std::string::npos; At = Text.find(Ch, At + 1)) {
      R.append(Text, From, At - From);
      R += Esc;
      From = At;
    }
    R.append(Text, From);
    Text = std::move(R);
  }
  return Text;
}

std::string DeleteCopyHeader(TExpansion& X, const TText& Param, bool Copy) {
  // For the subject "Hello world" and the parameter "subject 0 5", copy gives "Hello" and delete
  // gives " world". A negative start returns the whole value in both cases.
  const auto F = Fields(Param);
  std::string Name = Field(F, 0);
  if (!Name.empty() && Name.back() != ':') Name += ':';
  const int32_t S = Numbers::StrToNum(Field(F, 1)), N = Numbers::StrToNum(Field(F, 2));
  std::string V = X.Decoded(Name + " ");
  if (V.empty() || S < 0) return V;
  // A start past the end is pulled back to it, because substr and erase throw for a larger one.
  // Both cut a length that reaches too far by themselves.
  const std::size_t Start = std::min<std::size_t>(static_cast<std::size_t>(S), V.size());
  const std::size_t Len = N < 0 ? 0 : static_cast<std::size_t>(N);
  return Copy ? V.substr(Start, Len) : V.erase(Start, Len);
}

std::string HeaderFunction(TExpansion& X, const TText& Param) {
  // Raw takes the name with a colon and a blank behind it, so both are added here when the
  // template left them out.
  std::string Name = rtl::Trim(Param.S);
  if (Name.empty()) return {};
  if (Name.back() != ':') Name += ':';
  return MimeUnit::DecodeMIMELine(X.Raw(Name + " "), MimeUnit::dmNone);
}

/// The include file name of a parameter, or false when a value would add a
/// folder, a drive or a step up to it (or nesting is too deep).
bool IncludeName(const TText& Param, std::string& Name) {
  const TText T = TrimText(Param);
  Name = T.S;
  if (Name.empty() || IncludeDepth >= MaxIncludeDepth) return false;
  for (std::size_t I = 0; I < T.S.size(); ++I) {
    // Only value bytes are checked; the template itself may name a folder or drive.
    if (T.M[I] != FromValue) continue;
    const char c = T.S[I];
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    // The neighbouring dot counts whatever its origin, so a value "." beside a template "." is
    // refused too.
    if (c == '.' && ((I > 0 && T.S[I - 1] == '.') || (I + 1 < T.S.size() && T.S[I + 1] == '.'))) return false;
  }
  return true;
}

/// "%%include ": the expanded lines of the file, or the name as written when
/// it cannot be read.
std::string Include(TExpansion& X, const TText& Param) {
  std::string Name;
  if (!IncludeName(Param, Name)) return TrimText(Param).S;
  std::ifstream In(Name, std::ios::binary);
  if (!In) return Name;
  // The file counts as open while its lines are expanded, since they may include further files.
  // IncludeName refuses at MaxIncludeDepth, which also stops a file that includes itself.
  ++IncludeDepth;
  std::string R;
  try {
    std::string L;
    while (std::getline(In, L)) {
      if (!L.empty() && L.back() == '\r') L.pop_back();
      // Lines are expanded without encoding, as ExpandFunction encodes the whole result.
      std::string E = HandleResponseString(X.C, L, false, false);
      // A leading dot is doubled, the SMTP rule for message data: "." becomes "..", which a
      // receiver reads as a dot and not as the end of the data.
      if (!E.empty() && E.front() == '.') E.insert(0, 1, '.');
      R += E;
      R += "\r\n";
    }
  } catch (...) {
    // The counter lives as long as the thread, so leaving it raised after an exception would make
    // later includes fail.
    --IncludeDepth;
    throw;
  }
  --IncludeDepth;
  return R;
}

/// The argument vector of an exec parameter: template text is split at
/// blanks, with double quotes grouping (and dropped); a byte a value
/// brought in is always a literal byte of the argument it stands in.
std::vector<std::string> ExecArguments(const TText& Param, bool& ProgramFromValue) {
  // The template prog "a b"c %%subject%% gives prog, a bc and the whole subject as one argument,
  // with its own blanks and quotes. Two quotes with nothing between them give an empty argument.
  std::vector<std::string> Argv;
  ProgramFromValue = false;
  std::size_t I = 0;
  const std::size_t N = Param.S.size();
  for (;;) {
    while (I < N && Param.M[I] == Template && static_cast<unsigned char>(Param.S[I]) <= 32) ++I;
    if (I >= N) break;
    std::string Arg;
    bool Quoted = false, Value = false;
    for (; I < N; ++I) {
      const char c = Param.S[I];
      // The origin is tested first, so a quote or blank brought in by a value is not read as
      // syntax.
      if (Param.M[I] == FromValue) {
        Arg += c;
        Value = true;
      } else if (c == '"') {
        Quoted = !Quoted;
      } else if (!Quoted && static_cast<unsigned char>(c) <= 32) {
        break;
      } else {
        Arg += c;
      }
    }
    // Argv is empty just for the first argument, the program. One value byte in it is enough to
    // set the flag, and GetExecuteModal then starts nothing.
    if (Argv.empty() && Value) ProgramFromValue = true;
    Argv.push_back(std::move(Arg));
  }
  return Argv;
}

/// "%%exec": what the program writes to its standard output.
std::string GetExecuteModal(const TText& Param) {
  bool ProgramFromValue = false;
  const std::vector<std::string> Argv = ExecArguments(Param, ProgramFromValue);
  if (Argv.empty() || ProgramFromValue) {
    CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                       ProgramFromValue ? "System variable %%exec: the program name may not come from the message"
                                        : "System variable %%exec: no program",
                       StructureUnit::ltDebug);
    return {};
  }
  std::string Output;
  uint32_t Code = 0;
  // The exit code is not looked at; whatever Output holds afterwards is the value.
  SystemUnit::ExecuteArgvOutput(Argv, Code, Output, ExecTimeoutMs, ExecMaxOutput);
  return Output;
}

/// Runs the function Open over every one of its items in T.
template <typename F>
void ExpandFunction(TExpansion& X, TText& T, std::string_view Open, F&& Value) {
  // Each round searches again from the beginning. This ends because Replace turns the found Open
  // into value bytes, which cannot match again.
  std::size_t Pos = 0;
  TText Param;
  while (GetProceedItem(T, Open, '%', Pos, Param)) Replace(T, Pos, Open.size(), Encode(Value(Param), X.Encoding));
}

/// "%%include_base64 ": with an output file the text so far and the file's
/// Base64 form are written there, and the caller writes nothing more.
void IncludeBase64(TExpansion& X, TText& T) {
  constexpr std::string_view Open = "%%include_base64 ";
  std::size_t Pos = 0;
  TText Param;
  if (!X.P) {
    GetProceedItem(T, Open, '%', Pos, Param);
    return;
  }
  while (GetProceedItem(T, Open, '%', Pos, Param)) {
    // The text is written here, so FLine tells the caller not to write the line itself.
    X.FLine = false;
    Erase(T, Pos, Open.size());
    rtl::Write(*X.P, T.S);
    rtl::Flush(*X.P);
    T = TText{};
    std::string Name, Encoded;
    // A refused name, or a file that cannot be encoded, adds nothing to what has been written.
    if (IncludeName(Param, Name) && Base64::Base64EncodeFile(nullptr, Name, &Encoded, true)) rtl::Write(*X.P, Encoded);
  }
}

std::string ExpandToText(TSMTPConnection& C, std::string_view Line, bool& FLine, rtl::TTextRec* P, bool SafeMode,
                         TValueEncoding Encoding, TText* Tracked) {
  FLine = true;
  const bool Vars = Line.find("%%") != std::string_view::npos;
  const bool Sets = Line.find("$$") != std::string_view::npos;
  // A line with neither mark is returned at once. Tracked has to be filled here too, because
  // HandleAccountResponseString reads it and not the return value.
  if (!Vars && !Sets) {
    if (Tracked) *Tracked = FromTemplate(Line);
    return std::string(Line);
  }
  TExpansion X{C, SafeMode, Encoding, P, FLine, rtl::LowerCase(Line), {}};
  TText T = FromTemplate(Line);
  // The order of steps counts. A parameter ends at the first template percent sign, so a variable
  // inside it must be expanded before the function runs: in %%exec prog %%sender%%%% the sender is
  // put in first, and exec then finds its true end.
  if (Vars) {
    // Safe mode leaves out installpath here and include, include_base64 and exec below.
    if (!SafeMode) ExpandSimple(X, T, "installpath");
    ExpandSimple(X, T, {"from", "to", "sender", "auth_email", "auth_username", "secure_connection"});
    ExpandFunction(X, T, "%%forward_recipients ", [&](const TText& A) { return FormatForwardRecipient(C, A.S); });
    ExpandFunction(X, T, "%%forward_local_recipients ",
                   [&](const TText& A) { return FormatForwardLocalRecipient(C, A.S); });
    ExpandFunction(X, T, "%%forward_domain_recipients ",
                   [&](const TText& A) { return FormatForwardDomainRecipient(C, A.S); });
    ExpandSimple(X, T,
                 {"recipient", "bcc_recipient", "current_recipient", "from_email", "to_email", "sender_email",
                  "recipient_email", "message-id", "messagefile", "virusname", "subject", "temp", "virusdbdate",
                  "spamprobability", "spampercentage", "spamhits", "spamscore", "spamreason", "from_alias",
                  "extension", "extensionnosep", "sender_alias", "from_domain", "sender_domain", "to_alias",
                  "recipient_alias", "to_domain", "recipient_domain", "from_name", "to_name", "date"});
    // The opening has no blank at its end, so %%rfc822_date%% works without a parameter. A
    // parameter is an offset in seconds: 3600 / 86400 is a twenty-fourth of a day, one hour ahead.
    ExpandFunction(X, T, "%%rfc822_date", [&](const TText& A) {
      return MimeUnit::GetRFC822DateTime(rtl::Now() + Numbers::StrToNum(rtl::Trim(A.S)) / 86400.0);
    });
    ExpandSimple(X, T,
                 {"time", "size", "ip", "port", "local_ip", "local_port", "uniqueid", "header", "body", "body_html"});
    // The parameter takes the place of BodyVariableLimit: %%body_html 10%% passes 10 to Body.
    ExpandFunction(X, T, "%%body_html ", [&](const TText& A) {
      return Body(X, Numbers::StrToNum(rtl::Trim(A.S)), "text/html");
    });
    ExpandFunction(X, T, "%%body ", [&](const TText& A) { return Body(X, Numbers::StrToNum(rtl::Trim(A.S)), {}); });
    ExpandFunction(X, T, "%%header ", [&](const TText& A) { return HeaderFunction(X, A); });
    ExpandSimple(X, T, "attachmentnames");
    ExpandFunction(X, T, "%%delete ", [&](const TText& A) { return DeleteCopyHeader(X, A, false); });
    ExpandFunction(X, T, "%%copy ", [&](const TText& A) { return DeleteCopyHeader(X, A, true); });
    ExpandFunction(X, T, "%%formatdatetime ",
                   [&](const TText& A) { return StringUnit::AnsiFormatDateTime(A.S, rtl::Now()); });
    ExpandFunction(X, T, "%%strreplace ", [&](const TText& A) { return DoStrReplace(X, A); });
    ExpandFunction(X, T, "%%charescape ", [&](const TText& A) { return DoCharEscape(X, A); });
    if (!SafeMode) {
      ExpandFunction(X, T, "%%include ", [&](const TText& A) { return Include(X, A); });
      IncludeBase64(X, T);
      ExpandFunction(X, T, "%%exec", [&](const TText& A) { return GetExecuteModal(A); });
    }
    // A backslash after the two signs makes them literal: %%\subject%% comes out as %%subject%%.
    // This runs after the variables, and the signs put in are marked as value, so
    // HandleAccountResponseString does not take them up either.
    const std::string Percent = Encode("%%", Encoding);
    for (std::size_t Pos = FindTemplate(T, "%%\\", 0); Pos != std::string::npos;
         Pos = FindTemplate(T, "%%\\", Pos + Percent.size()))
      Replace(T, Pos, 3, Percent);
  }
  if (Sets) {
    std::size_t Pos = 0;
    TText Param;
    // In a$$set x$$b the item loses its parameter and closing mark, then its opening mark, which
    // leaves ab. FLine false tells the caller not to write the line. For later items just the
    // opening mark is removed.
    if (GetProceedItem(T, "$$set", '$', Pos, Param)) {
      FLine = false;
      Erase(T, Pos, 5);
      for (Pos = FindTemplate(T, "$$set", 0); Pos != std::string::npos; Pos = FindTemplate(T, "$$set", Pos))
        Erase(T, Pos, 5);
    }
  }
  if (Tracked) *Tracked = T;
  return std::move(T.S);
}

}  // namespace

// ---- Entry points -----------------------------------------------------------

std::string HandleResponseStringExt(TSMTPConnection& SMTPConnection, std::string_view Line, bool& FLine,
                                    rtl::TTextRec* P, bool SafeMode, bool URLEncode) {
  return ExpandToText(SMTPConnection, Line, FLine, P, SafeMode, URLEncode ? veURL : veNone, nullptr);
}

std::string HandleResponseString(TSMTPConnection& SMTPConnection, std::string_view Line, bool SafeMode,
                                 bool URLEncode) {
  // With no output file there is nothing to hold back, so FLine is dropped and the text is
  // returned in either case.
  bool FLine = true;
  return HandleResponseStringExt(SMTPConnection, Line, FLine, nullptr, SafeMode, URLEncode);
}

std::string HandleResponseStringEncoded(TSMTPConnection& SMTPConnection, std::string_view Line, bool SafeMode,
                                        TValueEncoding Encoding) {
  bool FLine = true;
  return ExpandToText(SMTPConnection, Line, FLine, nullptr, SafeMode, Encoding, nullptr);
}

std::string HandleAccountResponseString(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& User,
                                        std::string_view Line) {
  bool FLine = true;
  TText T;
  // The result is taken from T, whose mask keeps the loop below from expanding an account variable
  // that a value brought in.
  ExpandToText(SMTPConnection, Line, FLine, nullptr, false, veNone, &T);
  const std::string Lower = rtl::LowerCase(Line);
  std::string EmailAlias, PhoneAlias;
  AccountUnit::GetAliasComponents(User.Alias.View(), EmailAlias, PhoneAlias);
  const std::pair<const char*, std::string> Vars[] = {
      {"%%mailboxpath%%", User.MailBoxPath.Str()},
      {"%%mailbox%%", User.MailBox.Str()},
      {"%%alias%%", StructureUnit::GetMainAlias(User.Alias.View())},
      {"%%phonealias%%", PhoneAlias},
  };
  for (const auto& [Item, Value] : Vars) {
    // Account values go in without encoding, and the search goes on behind each of them.
    if (Lower.find(Item) == std::string::npos) continue;
    for (std::size_t Pos = FindTemplate(T, Item, 0); Pos != std::string::npos;
         Pos = FindTemplate(T, Item, Pos + Value.size()))
      Replace(T, Pos, std::string_view(Item).size(), Value);
  }
  return T.S;
}

bool ProceedResponseStringFile(TSMTPConnection& SMTPConnection, std::string_view KeepOriginal) {
  // The message is expanded line by line into a temporary file, which takes its place only after
  // all of it has been written. A failure before that leaves the message as it was.
  const std::string Message = SMTPConnection.FileName.Str();
  const std::string Temp = CommandUnit::GetMailserverTempFileName(".tmp", false);
  if (Message.empty() || Temp.empty()) return false;
  rtl::TTextRec In, Out;
  FileUnit::AssignTextUTF8(In, Message, true);
  FileUnit::AssignTextUTF8(Out, Temp, true);
  // The error code is cleared before each step whose result counts, so an older error is not taken
  // for a new one.
  rtl::InOutRes = 0;
  rtl::Reset(In);
  if (rtl::InOutRes != 0) {
    rtl::InOutRes = 0;
    return false;
  }
  rtl::Rewrite(Out);
  if (rtl::InOutRes != 0) {
    rtl::InOutRes = 0;
    // The message is already open at this point, so this early way out has to close it as well.
    rtl::CloseFile(In);
    rtl::InOutRes = 0;
    FileUnit::DeleteFileUTF8(Temp, true);
    return false;
  }
  bool Ok = true;
  try {
    std::string Line;
    while (Ok && !rtl::Eof(In)) {
      rtl::Readln(In, Line);
      // A failed read ends the loop after this round, and Ok keeps the round's text out of the
      // file.
      if (rtl::InOutRes != 0) Ok = false;
      bool FLine = true;
      // Out goes along because include_base64 writes to it directly; FLine then comes back false
      // and the line is not written twice.
      const std::string E = HandleResponseStringExt(SMTPConnection, Line, FLine, &Out, false, false);
      if (Ok && FLine) rtl::Writeln(Out, E);
      if (rtl::InOutRes != 0) Ok = false;
    }
  } catch (...) {
    // The exception ends here, so that both files are still closed and the temporary one is
    // deleted below.
    CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe", "Internal error in processing system variables",
                       StructureUnit::ltDebug);
    Ok = false;
  }
  rtl::InOutRes = 0;
  rtl::CloseFile(In);
  rtl::InOutRes = 0;
  // Buffered text may reach the disk only on closing, so an error on closing Out counts, while one
  // on closing In does not.
  rtl::CloseFile(Out);
  if (rtl::InOutRes != 0) Ok = false;
  rtl::InOutRes = 0;
  if (Ok && !KeepOriginal.empty()) {
    // The message is moved to KeepOriginal before the new text takes its name, so both versions
    // exist during the exchange.
    if (!FileUnit::MoveFileQuick(Message, KeepOriginal, true)) Ok = false;
    else if (!FileUnit::MoveFileQuick(Temp, Message, true)) {
      // The message goes back where it was.
      FileUnit::MoveFileQuick(KeepOriginal, Message, true);
      Ok = false;
    }
  } else if (Ok) {
    Ok = FileUnit::MoveFileQuick(Temp, Message, true);
  }
  // After success the temporary file has been moved to the message's name, so only a failure
  // leaves one to delete.
  if (!Ok) FileUnit::DeleteFileUTF8(Temp, true);
  return Ok;
}

}  // namespace SystemVariableUnit
