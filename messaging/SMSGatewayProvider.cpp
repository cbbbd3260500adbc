/*
 * Turns one queued message part into one request to a provider's URL. `SendHTTPSMS` decodes the
 * PDU, folds the parts of a split message into a single request and collects the fields in
 * `TProviderValues`; `ExpandProviderTemplate` then runs `SetItem` once per item over the whole
 * URL. `SetItem` finds each placeholder with `PlaceholderAt` and lets `ItemText` apply its
 * modifiers. Status carries the outcome back: the provider's HTTP code, a code set here when no
 * request was made, or -1 when no answer came. The log gets the URL only after `MaskProviderURL`.
 */
#include "messaging/SMSGatewayProvider.h"

#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/iconvunit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/HTTPUnit.h"
#include "messaging/SMSClassUnitPDU.h"
#include "messaging/SMSGatewayThread.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace SMSGateway {

namespace {

// The Have flags tell a modifier that is absent from one given with empty text: "interprefix="
// still strips the "+", while "charset=" is ignored by `ItemText`.
struct TModifiers {
  bool IsUnicode = false, IsAscii = false, IsBinary = false;
  bool Hex = false, B64 = false, Entity = false, Unicode = false, Len = false;
  bool HaveCharset = false, HaveInterPrefix = false, HaveValue = false;
  std::string Charset, InterPrefix, Value;
};

/// The modifiers of a placeholder text ("%item;mod;mod=x%").
TModifiers ParseModifiers(std::string_view Key) {
  TModifiers M;
  const std::size_t Semi = Key.find(';');
  if (Semi == std::string_view::npos || Key.size() < 2) return M;
  // Drops the item name and the closing "%": "%data;hex;len%" has 14 characters and its ";" at 5,
  // so 7 characters from 6 remain, "hex;len".
  std::string_view Rest = Key.substr(Semi + 1, Key.size() - Semi - 2);
  while (true) {
    const std::size_t Next = Rest.find(';');
    const std::string_view Word = Rest.substr(0, Next);
    const std::size_t Eq = Word.find('=');
    const std::string_view Name = Word.substr(0, Eq);
    // Only the first "=" splits the word, so an argument may itself contain "=". It cannot contain
    // ";", which ends the word.
    const std::string_view Arg = Eq == std::string_view::npos ? std::string_view() : Word.substr(Eq + 1);
    // A flag is matched by the name before "=", so "hex=1" sets Hex just as "hex" does. Words that
    // match nothing are skipped.
    static constexpr struct {
      std::string_view Name;
      bool TModifiers::*Field;
    } Flags[] = {{"isunicode", &TModifiers::IsUnicode},
                 {"isascii", &TModifiers::IsAscii},
                 {"isbinary", &TModifiers::IsBinary},
                 {"hex", &TModifiers::Hex},
                 {"b64", &TModifiers::B64},
                 {"entity", &TModifiers::Entity},
                 {"unicode", &TModifiers::Unicode},
                 {"len", &TModifiers::Len}};
    for (const auto& F : Flags)
      if (Name == F.Name) M.*F.Field = true;
    // The modifiers with an argument need the "="; a bare "charset" has no effect. If one is
    // repeated, the last wins.
    if (Eq != std::string_view::npos) {
      if (Name == "charset") {
        M.HaveCharset = true;
        M.Charset = Arg;
      } else if (Name == "interprefix") {
        M.HaveInterPrefix = true;
        M.InterPrefix = Arg;
      } else if (Name == "value") {
        M.HaveValue = true;
        M.Value = Arg;
      }
    }
    if (Next == std::string_view::npos) break;
    Rest.remove_prefix(Next + 1);
  }
  return M;
}

std::string HexOf(std::string_view S) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string R;
  R.reserve(S.size() * 2);
  // The unsigned type keeps the shift within 0 to 15 for bytes above 127: 0xE9 gives "E9". A
  // signed char would index before the table.
  for (unsigned char c : S) R += Digits[c >> 4], R += Digits[c & 15];
  return R;
}

// High byte first, so U+00E9 becomes the bytes 00 E9. A character beyond U+FFFF stays a surrogate
// pair and takes four bytes.
std::string UTF16BE(std::string_view UTF8) {
  std::string R;
  for (char16_t u : rtl::UTF8Decode(UTF8)) R += static_cast<char>(u >> 8), R += static_cast<char>(u & 0xFF);
  return R;
}

/// What Key stands for; false when a condition fails (the placeholder goes).
bool ItemText(std::string_view Key, std::string_view Value, int Encode, int Coding, std::string& Out) {
  const TModifiers M = ParseModifiers(Key);
  // All conditions given must hold, so "isunicode;isascii" never passes. The reserved coding
  // counts as ASCII.
  if ((M.IsUnicode && Coding != SMSClassUnit::SMSCodingUCS2) ||
      (M.IsAscii && Coding != SMSClassUnit::SMSCoding7Bit && Coding != SMSClassUnit::SMSCodingReserved) ||
      (M.IsBinary && Coding != SMSClassUnit::SMSCoding8Bit)) {
    Out.clear();
    return false;
  }
  std::string V(Value);
  if (M.HaveCharset && !M.Charset.empty()) {
    std::string To = M.Charset;
    // The suffix makes iconv drop characters the target charset lacks instead of failing on them.
    // A template that names its own "//" option keeps it.
    if (To.find("//") == std::string::npos) To += "//ignore";
    V = iconvunit::iconv("UTF-8", To, V);
  }
  // With "interprefix=00" the number "+4179" becomes "004179". Numbers without "+" stay as they
  // are.
  if (M.HaveInterPrefix && !V.empty() && V[0] == '+') V = M.InterPrefix + V.substr(1);
  // The order of these tests decides, not the order in the template: entity beats b64, b64 beats
  // hex, and each beats the item's default.
  int Enc = Encode;
  if (M.Hex) Enc = peHex;
  if (M.B64) Enc = peBase64;
  if (M.Entity) Enc = peEntity;
  // With hex or b64, "unicode" only changes the bytes that get encoded, to UTF-16BE; alone it
  // selects the `peUnicode` encoding. Entity text is plain ASCII and later takes the default
  // branch of the switch.
  if (M.Unicode || Enc == peEntity) {
    if (Enc == peEntity)
      V = UTF8Entity(V);
    else if (Enc == peHex || Enc == peBase64)
      V = UTF16BE(V);
    else
      Enc = peUnicode;
  }
  // The length counts the bytes after charset and UTF-16 conversion and goes in before hex or
  // Base64, so it is encoded with them: five header bytes in hex start with "05".
  if (M.Len && !V.empty()) V.insert(V.begin(), static_cast<char>(V.size() & 0xFF));
  switch (Enc) {
    case peBase64:
      // Base64 can contain "+", "/" and "=", which have a meaning of their own in a URL, so the
      // result is URL-encoded as well.
      Out = MimeUnit::URLEncode(Base64::Base64Encode(V));
      break;
    case peHex:
      Out = MimeUnit::URLEncode(HexOf(V));
      break;
    case peUnicode:
      Out = MimeUnit::URLEncodeUnicode(V);
      break;
    default:
      Out = MimeUnit::URLEncode(V);
      break;
  }
  // Added without URL encoding, so a template can insert URL syntax such as "&type=1" here.
  if (M.HaveValue) Out += M.Value;
  return true;
}

/// Length of the placeholder of Item at URL[Pos] ("%item;...%" or
/// "%item%"), 0 when none starts there.
std::size_t PlaceholderAt(std::string_view URL, std::size_t Pos, std::string_view Item) {
  // The first test must stay first: once it finds "%", Pos + 1 is at most the size, which the
  // second compare needs in order not to throw.
  if (URL.compare(Pos, 1, "%") != 0 || URL.compare(Pos + 1, Item.size(), Item) != 0) return 0;
  const std::size_t After = Pos + 1 + Item.size();
  if (After >= URL.size()) return 0;
  // The item must be followed directly by "%" or ";", so looking for "sender" does not hit
  // "%sender_phonealias%".
  if (URL[After] == '%') return Item.size() + 2;
  if (URL[After] != ';') return 0;
  // For "%data;hex%" at 0 the closing "%" is at 9 and the length is 10. Without a closing "%" the
  // text stays in the URL literally.
  const std::size_t Close = URL.find('%', After + 1);
  return Close == std::string_view::npos ? 0 : Close - Pos + 1;
}

}  // namespace

std::string UTF8Entity(std::string_view Val) {
  const std::u16string U = rtl::UTF8Decode(Val);
  std::string R;
  for (std::size_t i = 0; i < U.size(); ++i) {
    uint32_t C = U[i];
    if (C >= 0xD800 && C <= 0xDBFF && i + 1 < U.size() && U[i + 1] >= 0xDC00 && U[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as "&#128512;". Two separate entities would not be valid characters.
      C = 0x10000 + ((C - 0xD800) << 10) + (U[i + 1] - 0xDC00);
      ++i;
    }
    if (C > 127)
      R += "&#" + std::to_string(C) + ";";
    else
      R += static_cast<char>(C);
  }
  return R;
}

bool ReplaceItem(std::string& URL, std::string_view Key, std::string_view Value, int Encode, int Coding) {
  // An empty Key would be found at every position without From moving on, and the loop would not
  // end.
  if (Key.empty()) return true;
  std::string Text;
  // The result can be ignored: a failed condition leaves Text empty, which removes the
  // placeholder.
  ItemText(Key, Value, Encode, Coding, Text);
  std::string R;
  std::size_t From = 0;
  for (std::size_t P = URL.find(Key); P != std::string::npos; P = URL.find(Key, From)) {
    R.append(URL, From, P - From);
    R += Text;
    From = P + Key.size();
    if (R.size() > SMSMaxProviderURL) return false;
  }
  R.append(URL, From, std::string::npos);
  if (R.size() > SMSMaxProviderURL) return false;
  URL = std::move(R);
  return true;
}

bool SetItem(std::string& URL, std::string_view Item, std::string_view Value, int Encode, int Coding) {
  std::string R;
  std::size_t I = 0;
  while (I < URL.size()) {
    // Scans the old URL while building R, so text inserted in this call is not scanned again by
    // it.
    const std::size_t Len = PlaceholderAt(URL, I, Item);
    if (Len == 0) {
      R += URL[I++];
      continue;
    }
    std::string Text;
    ItemText(std::string_view(URL).substr(I, Len), Value, Encode, Coding, Text);
    R += Text;
    I += Len;
    if (R.size() > SMSMaxProviderURL) return false;
  }
  // The test in the loop runs only after a replacement; this one also covers the literal text
  // behind the last placeholder.
  if (R.size() > SMSMaxProviderURL) return false;
  URL = std::move(R);
  return true;
}

bool ExpandProviderTemplate(std::string_view Template, const TProviderValues& V, std::string& URL) {
  // URL is rewritten item by item, so after a false result it holds a partly expanded template and
  // must not be requested.
  URL = std::string(Template);
  int Coding = V.DCS & SMSClassUnit::SMSCodingMask;
  const bool Binary = Coding == SMSClassUnit::SMSCoding8Bit;
  // "condition" and "value" have no value of their own and yield only their "value=" text:
  // "%condition;isunicode;value=&type=u%" becomes "&type=u" for a UCS2 message and vanishes for
  // others.
  return SetItem(URL, "condition", "", peURL, Coding) && SetItem(URL, "number", V.Number, peURL, Coding) &&
         SetItem(URL, "data", V.Data, Binary ? peBase64 : peURL, Coding) &&
         SetItem(URL, "udh", V.UDH, peBase64, Coding) && SetItem(URL, "binary", Binary ? "1" : "0", peURL, Coding) &&
         SetItem(URL, "pid", std::to_string(V.PID), peURL, Coding) &&
         SetItem(URL, "dcs", std::to_string(V.DCS), peURL, Coding) && SetItem(URL, "sender", V.Sender, peURL, Coding) &&
         SetItem(URL, "sender_phonealias", V.SenderPhoneAlias, peURL, Coding) &&
         SetItem(URL, "msgid", V.MsgID, peURL, Coding) &&
         SetItem(URL, "parts", std::to_string(V.Parts), peURL, Coding) && SetItem(URL, "value", "", peURL, Coding);
}

std::string MaskProviderURL(std::string_view URL) {
  std::string U(URL);
  // User information of the authority.
  const std::size_t Scheme = U.find("://");
  if (Scheme != std::string::npos) {
    const std::size_t Start = Scheme + 3;
    const std::size_t End = U.find_first_of("/?#", Start);
    const std::size_t At = U.rfind('@', End == std::string::npos ? std::string::npos : End);
    if (At != std::string::npos && At >= Start) U.replace(Start, At - Start, "***");
  }
  const std::size_t Q = U.find('?');
  if (Q == std::string::npos) return U;
  static constexpr std::string_view Secret[] = {"pass", "pwd", "password", "secret", "token", "key"};
  std::string R = U.substr(0, Q + 1);
  std::string_view Rest = std::string_view(U).substr(Q + 1);
  std::string Fragment;
  const std::size_t Hash = Rest.find('#');
  if (Hash != std::string_view::npos) Fragment = std::string(Rest.substr(Hash)), Rest = Rest.substr(0, Hash);
  bool First = true;
  while (true) {
    const std::size_t Amp = Rest.find('&');
    const std::string_view Pair = Rest.substr(0, Amp);
    if (!First) R += '&';
    First = false;
    const std::size_t Eq = Pair.find('=');
    // Decoded and lower-cased for the comparison only, so "API%5FKey" is recognised too; the log
    // keeps the name as written.
    const std::string Name = rtl::LowerCase(MimeUnit::URLDecode(Pair.substr(0, Eq)));
    bool Hide = false;
    for (std::string_view S : Secret)
      if (Name.size() >= S.size() && Name.compare(Name.size() - S.size(), S.size(), S) == 0) Hide = true;
    if (Hide && Eq != std::string_view::npos)
      R += std::string(Pair.substr(0, Eq)) + "=***";
    else
      R += Pair;
    if (Amp == std::string_view::npos) break;
    Rest.remove_prefix(Amp + 1);
  }
  // A fragment never goes to the server; it is not shown either.
  if (!Fragment.empty()) R += "#***";
  return R;
}

std::string ProviderAnswerForLog(std::string_view Body) {
  std::string S;
  for (char c : Body) {
    if (c == '\r') continue;
    S += c == '\n' ? ',' : c;
  }
  // The cut comes before the trim and the quotes, so the logged text can be a little longer or
  // shorter than the limit.
  if (S.size() > SMSMaxLoggedAnswer) S = S.substr(0, SMSMaxLoggedAnswer) + "...";
  S = rtl::Trim(S);
  return S.empty() ? S : " \"" + S + "\"";
}

bool TSMSGateway::SendHTTPSMS(const TSMSStruct& Data, int& Status) {
  Status = -1;
  SMSClassUnit::TGSMSMSClass Msg;
  if (!Msg.SetPDU(Data.Data)) {
    SMSLog("Http Request not made: the queued PDU cannot be read " + Data.Data, &Settings, 0);
    Status = 400;  // the same PDU will never read: final
    return false;
  }
  TProviderValues V;
  V.Number = Msg.Number;
  V.Data = Msg.Data;
  V.PID = Msg.PID;
  V.DCS = Msg.DCS;
  V.Sender = Data.Sender;
  V.MsgID = Data.MsgID;
  // Only the parts the request split itself (SeqNum from 1) go as one
  // request: their concatenation element is the last one of the header. An
  // element of a single part came with the request's own header (a client
  // that split the message itself) and goes to the provider as it is.
  const std::size_t U = Msg.UDH.size();
  // Looks at the last five header bytes: 00, 03, reference, total, part number. With 00 03 2A 03
  // 01 the total is 3, and only the part with SeqNum 1 makes a request.
  if (Data.SeqNum > 0 && U >= 5 && Msg.UDH[U - 5] == '\x00' && Msg.UDH[U - 4] == '\x03' &&
      static_cast<uint8_t>(Msg.UDH[U - 2]) > 1) {
    if (Data.SeqNum != 1) {
      Status = 200;
      return true;  // the first part carried the whole text
    }
    V.Parts = static_cast<uint8_t>(Msg.UDH[U - 2]);
    // Erases from there to the end, so other header elements stay while the provider gets the
    // whole text and the part count.
    Msg.UDH.erase(U - 5);
    V.Data = Data.MultiData;
  }
  V.UDH = Msg.UDH;
  if (Settings.COMURL.find("%sender_phonealias") != std::string::npos) {
    StructureUnit::TUserSetting User{};
    if (!Data.Sender.empty() && AccountUnit::GetLocalAccount(Data.Sender, User, true)) {
      std::string EmailAlias, PhoneAlias;
      AccountUnit::GetAliasComponents(User.Alias.View(), EmailAlias, PhoneAlias);
      // Only the first of several aliases separated by ";" is used; without a ";" the whole text
      // is.
      V.SenderPhoneAlias = PhoneAlias.substr(0, PhoneAlias.find(';'));
    }
  }
  std::string URL;
  if (!ExpandProviderTemplate(Settings.COMURL, V, URL)) {
    SMSLog("Http Request not made: the request would be longer than " + std::to_string(SMSMaxProviderURL) + " bytes",
           &Settings, 0);
    Status = 414;
    return false;
  }
  // One attempt only: a provider that dropped the connection may have
  // taken the message, and a second request would send it twice.
  HTTPUnit::TDownloadURLInfo Info;
  Info.ClientCert = Settings.ClientCert;
  int Error = 0;
  const std::string Body =
      HTTPUnit::DownloadURLFile(URL, false, "", "", 0, "", &Info, true, &Error, true, ProviderTimeoutMs);
  // Without a response code Status stays -1, which tells the caller that no HTTP answer arrived.
  if (Info.ResponseCode > 0) Status = Info.ResponseCode;
  SMSLog("Http Request " + MaskProviderURL(URL) + " " + std::to_string(Status) + ProviderAnswerForLog(Body), &Settings,
         0);
  return Info.OK && Error == 0;
}

}  // namespace SMSGateway
