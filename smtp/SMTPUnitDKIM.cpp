/*
 * Signs outgoing messages with DKIM and reads and writes the per-domain key files this needs.
 * ProcessDomainKey finds the sender's local domain, loads its key, drops an earlier signature of
 * the same selector and domain, and has DomainKeys_SignMessage produce a signed file that replaces
 * the connection's message. Signing brings header and body into canonical form, hashes the body,
 * builds the signature field with an empty b= value, signs header plus field and writes the field
 * again with b= filled in. The two versions of the field must agree in everything but b=,
 * otherwise a verifier computes another hash.
 */
#include "smtp/SMTPUnitDKIM.h"

#include <algorithm>
#include <map>
#include <memory>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "core/RSAUnit.h"
#include "core/SSLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SecretFile.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Terminal.h"
#include "smtp/SMTPUnitRecord.h"

namespace DomainKeys {

namespace {

constexpr std::string_view CRLF = "\r\n";

// Works on ASCII letters only and ignores the locale, so header names and tags compare the same on
// every system.
char LowerASCII(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; }

std::string LowerCase(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = LowerASCII(C);
  return R;
}

bool SameTextASCII(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (LowerASCII(A[i]) != LowerASCII(B[i])) return false;
  return true;
}

bool IsWSP(char C) { return C == ' ' || C == '\t'; }

/// Every run of spaces reduced to one space.
std::string CollapseSpaces(std::string_view S) {
  // Only the space character counts here; FormatCanonLine turns tabs into spaces before it calls
  // this.
  std::string R;
  R.reserve(S.size());
  for (char C : S)
    if (C != ' ' || R.empty() || R.back() != ' ') R += C;
  return R;
}

/// S without its CR LF pairs.
std::string RemoveCRLF(std::string_view S) {
  std::string U;
  U.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    // Only the pair is removed. A lone CR or LF stays in the text, and so does the white space
    // that began a folded line.
    if (S[i] == '\r' && i + 1 < S.size() && S[i + 1] == '\n') {
      ++i;
      continue;
    }
    U += S[i];
  }
  return U;
}

/// FileName's extension with its dot ("" when it has none).
std::string FileExtension(std::string_view FileName) {
  const size_t Dot = FileName.rfind('.');
  const size_t Slash = FileName.rfind('/');
  // A dot before the last slash belongs to a directory: "/a.b/msg" has no extension.
  if (Dot == std::string_view::npos || (Slash != std::string_view::npos && Dot < Slash)) return {};
  return std::string(FileName.substr(Dot));
}

/// One line of a message text: its bytes without the line end.
struct TLine {
  std::string_view Text;
  size_t End;  // offset just past the line's LF (or the end of the text)
};

/// The lines of Text from offset From on: split at LF, one CR before the
/// LF dropped. A last piece without LF is a line when it is not empty.
class TLineReader {
 public:
  // The reader and the lines it returns are views into Text, so the text has to outlive them.
  TLineReader(std::string_view Text, size_t From) : FText(Text), FPos(From) {}
  bool Next(TLine& L) {
    if (FPos >= FText.size()) return false;
    const size_t LF = FText.find('\n', FPos);
    const size_t Stop = LF == std::string_view::npos ? FText.size() : LF;
    std::string_view T = FText.substr(FPos, Stop - FPos);
    // The CR belongs to the line end only when an LF follows, so "abc\r" at the end of the text
    // keeps its CR. For "abc\r\n" Text is "abc" and End is 5.
    if (!T.empty() && T.back() == '\r' && LF != std::string_view::npos) T.remove_suffix(1);
    L.Text = T;
    L.End = LF == std::string_view::npos ? FText.size() : LF + 1;
    FPos = L.End;
    return true;
  }
  size_t Pos() const { return FPos; }

 private:
  std::string_view FText;
  size_t FPos;
};

/// One header field of a message text: its name (the text before the
/// colon, trailing white space removed), the field with every line ended
/// by CR LF, and its byte range in the text.
struct THeaderField {
  std::string Name;
  std::string Text;
  size_t Start = 0;
  size_t End = 0;
};

/// The fields of the header block at the start of Message; BodyStart
/// receives the offset of the first body line (the end of the text when
/// the message has no empty line). A line that starts with white space
/// continues the field before it; one before any field, and lines without
/// colon, start a field without name, which no listing selects.
std::vector<THeaderField> ReadHeaderFields(std::string_view Message, size_t& BodyStart) {
  std::vector<THeaderField> Fields;
  TLineReader R(Message, 0);
  TLine L;
  // Preset for a message without an empty line: the body then starts at the end and is empty.
  BodyStart = Message.size();
  size_t Start = 0;
  while (R.Next(L)) {
    if (L.Text.empty()) {
      BodyStart = L.End;
      break;
    }
    const bool Continues = IsWSP(L.Text.front()) && !Fields.empty();
    if (!Continues) {
      // Past either limit the header block ends at this line, and the rest of the text counts as
      // body. Start still holds the offset of the current line, since it moves on only after a
      // line has been added.
      if (Fields.size() >= MaxHeaderFields || L.End > MaxHeaderBlockBytes) {
        BodyStart = Start;
        break;
      }
      THeaderField F;
      const size_t Colon = L.Text.find(':');
      if (Colon != std::string_view::npos && !IsWSP(L.Text.front())) {
        std::string_view N = L.Text.substr(0, Colon);
        while (!N.empty() && IsWSP(N.back())) N.remove_suffix(1);
        F.Name = std::string(N);
      }
      F.Start = Start;
      Fields.push_back(std::move(F));
    }
    // Line ends are rewritten as CR LF, so a file with bare LF yields the same canonical fields.
    // Start and End still refer to the original text, which DropOwnSignatures needs for cutting.
    Fields.back().Text.append(L.Text).append(CRLF);
    Fields.back().End = L.End;
    Start = L.End;
  }
  return Fields;
}

std::string SecondsText(double When) { return std::to_string(SystemUnit::DateTimeToUnixTime(When)); }

/// The DER DigestInfo prefix (everything before the digest octets).
std::string_view DigestInfoPrefix(TDomainKeys_HashMethod Method) {
  static constexpr char SHA1Prefix[] = "\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14";
  static constexpr char SHA256Prefix[] =
      "\x30\x31\x30\x0D\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";
  // The length is given explicitly because the prefixes contain zero bytes, at which a plain C
  // string conversion would stop.
  return Method == dkhmSHA256 ? std::string_view(SHA256Prefix, sizeof SHA256Prefix - 1)
                              : std::string_view(SHA1Prefix, sizeof SHA1Prefix - 1);
}

std::string RawDigest(std::string_view Data, TDomainKeys_HashMethod Method) {
  return Method == dkhmSHA256 ? MD5Unit::SHA256Digest(Data, false) : MD5Unit::SHA1Digest(Data, false);
}

/// Data ^ d mod n over the OpenSSL binding, as exactly Size octets; empty
/// on any failure.
std::string ModExp(std::string_view Data, const RSAUnit::TRSAKey& Key, size_t Size) {
  using namespace SSLUnit;
  if (!InitSSLUnit()) return {};
  auto Num = [](const std::vector<uint8_t>& B) { return nxf_BN_bin2bn(B.data(), static_cast<int>(B.size()), nullptr); };
  nxt_BIGNUM* M = nxf_BN_bin2bn(reinterpret_cast<const unsigned char*>(Data.data()), static_cast<int>(Data.size()),
                                nullptr);
  nxt_BIGNUM* N = Num(Key.n.Bytes);
  nxt_BIGNUM* D = Num(Key.d.Bytes);
  nxt_BIGNUM* R = nxf_BN_new();
  nxt_BN_CTX* Ctx = nxf_BN_CTX_new();
  std::string Out;
  // The constant-time variant is used because the exponent is the private key. A failed allocation
  // shows as a null pointer and leaves Out empty, while the code below still frees whatever was
  // created.
  if (M && N && D && R && Ctx && nxf_BN_mod_exp_mont_consttime(R, M, D, N, Ctx, nullptr) == 1) {
    Out.assign(Size, '\0');
    // The result is padded with leading zero octets to the modulus length. A value that happens to
    // be small would otherwise give a signature that is too short.
    if (nxf_BN_bn2binpad(R, reinterpret_cast<unsigned char*>(Out.data()), static_cast<int>(Size)) !=
        static_cast<int>(Size))
      Out.clear();
  }
  // These numbers include the private exponent, so their memory is cleared before it is freed.
  for (nxt_BIGNUM* B : {M, N, D, R})
    if (B) nxf_BN_clear_free(B);
  if (Ctx) nxf_BN_CTX_free(Ctx);
  return Out;
}

void Log(const std::string& Line) { ErrorLogUnit::ErrorLog(Line); }

}  // namespace

std::string_view HashMethodText(TDomainKeys_HashMethod Method) {
  return Method == dkhmSHA256 ? "rsa-sha256" : "rsa-sha1";
}

// These names go into the c= tag, so they have to match the method actually applied by
// FormatCanonLine.
std::string_view CanonMethodText(TCanonMethod Method) {
  switch (Method) {
    case cmSimple: return "simple";
    case cmNoFws: return "nofws";
    case cmSimpleHTTP: return "simple-http";
    default: return "relaxed";
  }
}

std::string TrimRightLocalLineDelimiter(std::string_view S) {
  while (!S.empty() && (S.back() == '\r' || S.back() == '\n')) S.remove_suffix(1);
  return std::string(S);
}

void FormatCanonLine(TCanonMethod Method, AnsiStringsUnit::TStringBufferList& List, std::string_view Line,
                     bool Header) {
  // The simple forms keep the line byte for byte, including its line end.
  if (Method == cmSimple || Method == cmSimpleHTTP) {
    List.Add(std::string(Line));
    return;
  }
  std::string S(Line);
  std::replace(S.begin(), S.end(), '\t', ' ');
  if (Method == cmNoFws) {
    S.erase(std::remove(S.begin(), S.end(), ' '), S.end());
    // An LF before the last character means the field is folded; its line breaks are removed to
    // make one line. The blanks at the folds are gone already: "Subject: a\r\n b\r\n" becomes
    // "Subject:ab" plus CR LF.
    const size_t LF = S.find('\n');
    if (Header && LF != std::string::npos && LF + 1 != S.size()) S = RemoveCRLF(S);
    List.Add(StringUnit::TrimRightWS(S) + std::string(CRLF));
    return;
  }
  if (Header) {
    // Unfolding comes before the search for the colon, so the name and value rules see the field
    // as one line. For example "Subject : A  B\t\r\n" ends up as "subject:A B" plus CR LF.
    const std::string U = RemoveCRLF(S);
    const size_t Colon = U.find(':');
    if (Colon == std::string::npos) {
      S = U;
    } else {
      std::string Name;
      for (size_t i = 0; i < Colon; ++i)
        if (U[i] != ' ') Name += LowerASCII(U[i]);
      size_t V = Colon + 1;
      while (V < U.size() && U[V] == ' ') ++V;
      S = Name + ":" + U.substr(V);
    }
  }
  List.Add(StringUnit::TrimRightWS(CollapseSpaces(S)) + std::string(CRLF));
}

void CanonicalizeText(std::string_view Message, TCanonMethod HeaderMethod, TCanonMethod BodyMethod,
                      std::string& CHeader, std::string& CBody, int32_t Len, std::string_view Headers,
                      bool SMTPFormat, std::string* sHeaders) {
  CHeader.clear();
  CBody.clear();
  size_t BodyStart = 0;
  const std::vector<THeaderField> Fields = ReadHeaderFields(Message, BodyStart);

  // Header fields: the k-th listing of a name takes its k-th occurrence
  // counted from the bottom.
  AnsiStringsUnit::TStringBufferList List;
  std::map<std::string, size_t> Listed;
  size_t Names = 0;
  // The bound is <= so that the last name, which has no colon after it, is still read; Pos then
  // becomes size + 1 and ends the loop. Empty names from doubled or trailing colons are passed
  // over.
  for (size_t Pos = 0; Pos <= Headers.size() && Names < MaxSignedHeaderNames;) {
    size_t Colon = Headers.find(':', Pos);
    if (Colon == std::string_view::npos) Colon = Headers.size();
    const std::string Name = rtl::Trim(Headers.substr(Pos, Colon - Pos));
    Pos = Colon + 1;
    if (Name.empty()) continue;
    ++Names;
    std::vector<const THeaderField*> Occurrences;
    for (const THeaderField& F : Fields)
      if (!F.Name.empty() && SameTextASCII(F.Name, Name)) Occurrences.push_back(&F);
    // A name the message does not contain is left out of sHeaders as well, so h= lists only fields
    // that occur at least once.
    if (Occurrences.empty()) continue;
    if (sHeaders) sHeaders->append(":").append(Name);
    const size_t K = ++Listed[LowerCase(Name)];
    // With three Received fields, listing the name twice takes the third and then the second. A
    // listing beyond the last occurrence adds no text but stays in sHeaders, as DKIM allows.
    if (K <= Occurrences.size()) FormatCanonLine(HeaderMethod, List, Occurrences[Occurrences.size() - K]->Text, true);
  }
  // This empty line closes the header part. DomainKeys_SignMessage relies on it when it cuts two
  // bytes off CHeader for the DKIM form.
  List.Add(std::string(CRLF));
  CHeader = List.GetTextStr();
  List.Clear();

  // Body lines, the empty ones at the end dropped (one stays when every
  // line is empty).
  TLineReader R(Message, BodyStart);
  TLine L;
  int FirstTrailingEmpty = -1;
  while (R.Next(L)) {
    std::string_view T = L.Text;
    // In SMTP form a leading dot was doubled for transport, so one is removed and the hash covers
    // the text the recipient sees. A line holding just "." becomes empty and, at the end, is
    // dropped with the other empty lines.
    if (SMTPFormat && !T.empty() && T.front() == '.') T.remove_prefix(1);
    FormatCanonLine(BodyMethod, List, std::string(T) + std::string(CRLF), false);
    // Emptiness is judged on the canonical line, so under relaxed a line of blanks counts as empty
    // too.
    const bool Empty = List.Get(List.GetCount() - 1) == CRLF;
    if (!Empty)
      FirstTrailingEmpty = -1;
    else if (FirstTrailingEmpty < 0)
      FirstTrailingEmpty = List.GetCount() - 1;
  }
  if (FirstTrailingEmpty >= 0) {
    // For the lines "a", "", "" the first trailing empty index is 1, so one line is kept. If every
    // line is empty the index is 0 and a single one remains for the rules below.
    const int Keep = FirstTrailingEmpty == 0 ? 1 : FirstTrailingEmpty;
    while (List.GetCount() > Keep) List.Delete(List.GetCount() - 1);
  }
  CBody = List.GetTextStr();
  if (BodyMethod == cmSimple || BodyMethod == cmSimpleHTTP) {
    // An empty body counts as one CR LF under simple and as nothing under relaxed, as DKIM defines
    // it.
    if (CBody.empty()) CBody = CRLF;
  } else if (BodyMethod == cmRelaxed) {
    if (CBody == CRLF)
      CBody.clear();
    else if (!CBody.empty() && !CBody.ends_with(CRLF))
      CBody += CRLF;
  }
  // The limit applies to the finished canonical body, as a verifier counts.
  if (Len >= 0 && static_cast<size_t>(Len) < CBody.size()) CBody.resize(static_cast<size_t>(Len));
}

bool DomainKeys_Canonicalize(std::string_view FName, TCanonMethod HeaderMethod, TCanonMethod BodyMethod,
                             std::string& CHeader, std::string& CBody, int32_t Len, std::string_view Headers,
                             bool SMTPFormat, std::string* sHeaders) {
  CHeader.clear();
  CBody.clear();
  // Starts as true, so a load that does not report success counts as failed.
  bool Error = true;
  const std::string Message = SystemUnit::LoadFileToString(FName, false, false, false, &Error);
  if (Error) return false;
  CanonicalizeText(Message, HeaderMethod, BodyMethod, CHeader, CBody, Len, Headers, SMTPFormat, sHeaders);
  return true;
}

std::string DomainKeys_HashAlg(std::string_view Data, TDomainKeys_HashMethod Method) {
  return Base64::Base64Encode(RawDigest(Data, Method));
}

std::string EMSA_PKCS1_Encode(std::string_view H, int32_t emLen, TDomainKeys_HashMethod Method) {
  const std::string T = std::string(DigestInfoPrefix(Method)) + std::string(H);
  // PKCS #1 asks for at least eight FF octets; with the three fixed octets that makes 11 beyond T.
  // A modulus that is too short gives an empty result, which the caller treats as an unusable key.
  if (emLen < 0 || static_cast<size_t>(emLen) < T.size() + 11) return {};
  std::string EM;
  EM.reserve(static_cast<size_t>(emLen));
  // The leading zero octet of the padding is left out, as it does not change the number passed to
  // ModExp. With emLen 256 and SHA-256, T has 19 + 32 = 51 octets, so 202 FF octets follow and EM
  // is 255 long.
  EM += '\x01';
  EM.append(static_cast<size_t>(emLen) - T.size() - 3, '\xFF');
  EM += '\x00';
  EM += T;
  return EM;
}

std::string DomainKeys_SignRSA(std::string_view Data, std::string_view PrivateKey, TDomainKeys_HashMethod Method) {
  RSAUnit::TRSAKey Key;
  std::string Result;
  if (RSAUnit::RSALoadPrivateKey(PrivateKey, Key, true, true) && !Key.d.Empty()) {
    // Leading zero bytes are not part of the modulus length: 257 stored bytes with one zero in
    // front give 256, the length the signature must have.
    size_t Size = Key.n.Bytes.size();
    for (uint8_t B : Key.n.Bytes) {
      if (B != 0) break;
      --Size;
    }
    const std::string EM = EMSA_PKCS1_Encode(RawDigest(Data, Method), static_cast<int32_t>(Size), Method);
    if (!EM.empty()) {
      std::string Signature = ModExp(EM, Key, Size);
      if (!Signature.empty()) Result = Base64::Base64Encode(Signature);
    }
  }
  // Reached on every path, including a failed load, so key material does not stay behind in Key.
  RSAUnit::RSAFreeKey(Key);
  return Result;
}

std::string DomainKeys_SignMessage(std::string_view FName, std::string_view Selector, std::string_view Domain,
                                   std::string_view PrivateKey, TDomainKeys_HashMethod HashMethod,
                                   TCanonMethod CanonMethod, int32_t Len, std::string_view Headers, bool SMTPFormat,
                                   int32_t DKIMVersion) {
  const std::string Where = " (" + std::string(FName) + ", d=" + std::string(Domain) + ", s=" +
                            std::string(Selector) + ")";
  if (PrivateKey.empty()) {
    Log("DKIM: no private key, message left unsigned" + Where);
    return {};
  }
  // The method is replaced before its name is taken for the c= tag, so the tag and the canonical
  // form agree.
  if (CanonMethod == cmNoFws || CanonMethod == cmSimpleHTTP) {
    Log("DKIM: canonicalization " + std::string(CanonMethodText(CanonMethod)) +
        " is not one of DKIM, signing with relaxed" + Where);
    CanonMethod = cmRelaxed;
  }
  const std::string Algorithm(HashMethodText(HashMethod));
  const std::string Method(CanonMethodText(CanonMethod));
  std::string CHeader, CBody, Signed;
  if (!DomainKeys_Canonicalize(FName, CanonMethod, CanonMethod, CHeader, CBody, Len,
                               Headers.empty() ? DefaultSignedHeaders : Headers, SMTPFormat, &Signed)) {
    Log("DKIM: message file cannot be read, message left unsigned" + Where);
    return {};
  }
  if (Signed.empty()) {
    Log("DKIM: message has none of the header fields to sign, message left unsigned" + Where);
    return {};
  }
  std::string Tags;
  // The tag carries the length really hashed, not the limit asked for: a body of 500 bytes with
  // Len 1000 gives l=500.
  if (Len >= 0) Tags = "l=" + std::to_string(CBody.size()) + "; ";
  // The collected names look like ":From:To"; the first colon is cut off.
  Tags += "h=" + Signed.substr(1) + ";";

  // The clock is read once and turned into text here, because Value runs twice, and a different
  // time in the second run would invalidate the signature.
  const double Now = rtl::Now();
  const std::string T = SecondsText(Now);
  const std::string X = SecondsText(Now + 7);
  const std::string Sel(Selector), Dom(Domain);
  // The b= tag stands last, so filling it in leaves all text before it unchanged. Version 0 has no
  // bh=, since there the body itself is part of the signed data.
  auto Value = [&](std::string_view B) {
    if (DKIMVersion == 0)
      return "a=" + Algorithm + "; t=" + T + "; x=" + X + "; s=" + Sel + "; d=" + Dom + "; c=" + Method + "/" +
             Method + "; q=dns; " + Tags + "\r\n   b=" + std::string(B);
    return "a=" + Algorithm + "; t=" + T + "; x=" + X + "; s=" + Sel + "; d=" + Dom + "; c=" + Method + "/" +
           Method + "; v=1; bh=" + DomainKeys_HashAlg(CBody, HashMethod) + "; " + Tags + "\r\n   b=" +
           std::string(B);
  };
  const std::string Unsigned = Value("");
  AnsiStringsUnit::TStringBufferList List;
  // The field is built with the same name, separator and line break that AddMIMEHeader receives
  // below; under simple canonicalization even one extra blank would break the signature.
  FormatCanonLine(CanonMethod, List, std::string(DKIMSignatureField) + ": " + Unsigned + "\r\n", true);
  const std::string S = TrimRightLocalLineDelimiter(List.GetTextStr());
  // The signature field comes last and without its line end, as DKIM requires. For DKIM the
  // closing empty line of CHeader is cut off and the body counts only through bh=; version 0 signs
  // header, body, a CR LF and the field together.
  const std::string Data = DKIMVersion == 0 ? CHeader + CBody + std::string(CRLF) + S
                                            : CHeader.substr(0, CHeader.size() - 2) + S;
  const std::string Signature = DomainKeys_SignRSA(Data, PrivateKey, HashMethod);
  if (Signature.empty()) {
    Log("DKIM: private key cannot be used, message left unsigned" + Where);
    return {};
  }
  // The result is the name of the signed file, which ProcessDomainKey takes over as the message;
  // it is empty when nothing was signed.
  return MimeUnit::AddMIMEHeader(FName, std::string(DKIMSignatureField) + ": ", Value(Signature), {}, true);
}

bool ParseDKIMTagList(std::string_view Value, std::vector<TDKIMTag>& Tags) {
  Tags.clear();
  auto Trim = [](std::string_view S) {
    auto Space = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
    while (!S.empty() && Space(S.front())) S.remove_prefix(1);
    while (!S.empty() && Space(S.back())) S.remove_suffix(1);
    return S;
  };
  size_t Pos = 0;
  while (Pos <= Value.size()) {
    size_t Semi = Value.find(';', Pos);
    const bool Last = Semi == std::string_view::npos;
    if (Last) Semi = Value.size();
    const std::string_view Item = Trim(Value.substr(Pos, Semi - Pos));
    Pos = Semi + 1;
    // "a=1;" is accepted, while "a=1;;b=2" and an empty text are refused. The tag list is emptied
    // on each refusal, so callers never see a partial one.
    if (Item.empty()) {
      if (Last && !Tags.empty()) break;  // the optional ";" at the end
      Tags.clear();
      return false;
    }
    const size_t Eq = Item.find('=');
    // An item without "=" gets an empty name and so fails the test below, before Eq is used to cut
    // out the value.
    const std::string_view Name = Eq == std::string_view::npos ? std::string_view{} : Trim(Item.substr(0, Eq));
    bool Good = !Name.empty() && Tags.size() < MaxDKIMTags &&
                ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z'));
    for (char C : Name)
      Good = Good && ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_');
    // A repeated name makes the whole list invalid, so a lookup does not depend on which of two
    // values comes first. Names are compared with letter case.
    for (const TDKIMTag& T : Tags) Good = Good && T.first != Name;
    if (!Good) {
      Tags.clear();
      return false;
    }
    Tags.emplace_back(std::string(Name), std::string(Trim(Item.substr(Eq + 1))));
    if (Last) break;
  }
  return true;
}

// An empty answer can mean a missing tag, an empty value or a malformed list; a caller that has to
// tell them apart needs ParseDKIMTagList.
std::string GetDKIMTag(std::string_view Value, std::string_view Name) {
  std::vector<TDKIMTag> Tags;
  if (!ParseDKIMTagList(Value, Tags)) return {};
  for (const TDKIMTag& T : Tags)
    if (T.first == Name) return T.second;
  return {};
}

}  // namespace DomainKeys

namespace DomainKeysUnit {

using namespace DomainKeys;

namespace {

// Found before the Log of DomainKeys, which the using directive makes visible only as if at global
// scope, so calls in this namespace are not ambiguous.
void Log(const std::string& Line) { ErrorLogUnit::ErrorLog(Line); }

/// The header block of FileName without the DKIM-Signature fields whose
/// `s=` and `d=` are Selector and Domain (letter case aside). True with
/// NewHeader and HeaderLen (the bytes of the old block) when there was one
/// to drop.
bool DropOwnSignatures(std::string_view FileName, std::string_view Selector, std::string_view Domain,
                       std::string& NewHeader, size_t& HeaderLen) {
  std::string Header;
  if (!MimeUnit::GetFileHeader(FileName, Header)) return false;
  size_t BodyStart = 0;
  const std::vector<THeaderField> Fields = ReadHeaderFields(Header, BodyStart);
  NewHeader.clear();
  size_t Copied = 0;
  bool Dropped = false;
  for (const THeaderField& F : Fields) {
    if (!SameTextASCII(F.Name, DKIMSignatureField)) continue;
    // A field with a name contains a colon, so find succeeds here and the tag list starts right
    // after it.
    const std::string_view Tags = std::string_view(F.Text).substr(F.Text.find(':') + 1);
    if (!SameTextASCII(GetDKIMTag(Tags, "s"), Selector) || !SameTextASCII(GetDKIMTag(Tags, "d"), Domain))
      continue;
    // Copies the stretch between the previous cut and this field. With a signature at bytes 50 to
    // 120, bytes 0 to 50 are taken and Copied moves to 120; the last append adds the rest
    // unchanged.
    NewHeader.append(Header, Copied, F.Start - Copied);
    Copied = F.End;
    Dropped = true;
  }
  NewHeader.append(Header, Copied, std::string::npos);
  HeaderLen = Header.size();
  return Dropped;
}

/// The sender's local domain: From's when local, else Sender's when local.
std::string SigningDomain(std::string_view FileName) {
  // From is asked first; Sender counts only when From is missing or names a domain that is not
  // local.
  for (std::string_view Field : {"From: ", "Sender: "}) {
    const std::string Value = MimeUnit::GetFileMIMEHeader(FileName, Field);
    if (Value.empty()) continue;
    std::string Email, Name;
    MimeUnit::ParseEmailComponents(Value, Email, Name, true);
    const std::string Domain = MimeUnit::ExtractDomain(Email);
    if (!Domain.empty() && DomainUnit::IsLocalDomain(Domain)) return Domain;
  }
  return {};
}

}  // namespace

TDomainKey::~TDomainKey() { Clear(); }

void TDomainKey::Clear() {
  // Overwritten before clear, which only resets the length and would leave the key's bytes in
  // memory.
  rtl::SecureZero(PrivateKey.data(), PrivateKey.size());
  PrivateKey.clear();
  Active = false;
  Selector.clear();
  Domain.clear();
  Method = cmRelaxed;
}

bool LoadDomainKey(std::string_view FName, TDomainKey& DK) {
  DK.Clear();
  bool Error = true;
  std::string Text = SystemUnit::LoadFileToString(FName, false, false, false, &Error);
  const rtl::TSecureWipe Wipe{Text};
  // The file holds five lines: active flag, selector, domain, canonicalization number and private
  // key. DK was cleared at the start and is filled only after all five have been read, so a
  // failure leaves it empty and inactive.
  if (Error || Text.size() > 5 * MaxDomainKeyLine) return false;
  std::string_view Lines[5];
  TLineReader R(Text, 0);
  TLine L;
  for (std::string_view& Line : Lines) {
    if (!R.Next(L) || L.Text.size() > MaxDomainKeyLine) return false;
    // Lines are views into Text, so their contents are copied into DK before Text goes out of
    // scope.
    Line = L.Text;
  }
  DK.Active = Numbers::StrToNum(Lines[0]) != 0;
  DK.Selector = std::string(Lines[1].substr(0, 255));
  DK.Domain = std::string(Lines[2].substr(0, 255));
  const int32_t Method = Numbers::StrToNum(Lines[3]);
  // The number is the enum's value as SaveDomainKey writes it, so reordering TCanonMethod would
  // change the meaning of existing key files. Numbers outside 0 to 3 fall back to relaxed.
  DK.Method = Method >= 0 && Method <= 3 ? static_cast<TCanonMethod>(Method) : cmRelaxed;
  DK.PrivateKey.assign(Lines[4]);
  return true;
}

bool SaveDomainKey(std::string_view FName, const TDomainKey& DK) {
  // The line order has to match LoadDomainKey. Text holds a copy of the key and is overwritten
  // once the file is written, whether or not that worked.
  std::string Text = std::string(DK.Active ? "1" : "0") + "\r\n" + DK.Selector + "\r\n" + DK.Domain + "\r\n" +
                     std::to_string(static_cast<int>(DK.Method)) + "\r\n" + DK.PrivateKey + "\r\n";
  const bool Ok = rtl::WritePrivateFile(FName, Text);
  rtl::SecureZero(Text.data(), Text.size());
  return Ok;
}

bool ProcessDomainKey(SMTPUnit::TSMTPConnection& SMTPConnection) {
  const std::string FileName(SMTPConnection.FileName.View());
  std::string Domain = SigningDomain(FileName);
  if (Domain.empty()) return false;
  int32_t ClusterId = 0, Master = 0;
  // A domain in a cluster uses the key file of the cluster's master domain. If no master name is
  // found, its own name stays in use.
  if (DomainUnit::DomainIsInCluster(Domain, ClusterId) &&
      DomainUnit::GetMasterDomainOfIthDomainCLuster(ClusterId, Master)) {
    const std::string MasterName = DomainUnit::MailServerDomain(Master);
    if (!MasterName.empty()) Domain = MasterName;
  }
  TDomainKey DK;
  if (!LoadDomainKey(CommandUnit::ConfigPath + Domain + "/" + std::string(DomainKeyFileName), DK) || !DK.Active)
    return false;
  // The domain stored with the key takes precedence; the name of the key's directory serves when
  // that line is empty.
  const std::string SignDomain = DK.Domain.empty() ? Domain : DK.Domain;

  // A signature of our own from an earlier pass goes; foreign ones stay.
  std::string Source = FileName, Work;
  std::string NewHeader;
  size_t HeaderLen = 0;
  if (DropOwnSignatures(FileName, DK.Selector, SignDomain, NewHeader, HeaderLen)) {
    // Doubling the extension gives a working name beside the original: "m.tmp" becomes
    // "m.tmp.tmp". Without an extension the two names would be equal, and the message is left
    // unsigned rather than rewritten in place.
    Work = FileName + FileExtension(FileName);
    if (Work == FileName || !MimeUnit::ChangeFileHeader(FileName, Work, HeaderLen, NewHeader)) {
      Log("DKIM: could not remove the earlier signature (" + FileName + "), message left unsigned");
      if (Work != FileName) FileUnit::DeleteFileUTF8(Work, false);
      return false;
    }
    Source = Work;
  }
  const std::string Signed = DomainKeys_SignMessage(Source, DK.Selector, SignDomain, DK.PrivateKey, dkhmSHA256,
                                                    DK.Method, -1, {}, true, 1);
  // A name longer than 255 characters is treated as a failure and the signed file removed. The
  // connection then still points to the original message, which has not been touched.
  if (Signed.empty() || Signed.size() > 255) {
    if (!Signed.empty()) FileUnit::DeleteFileUTF8(Signed, false);
    if (!Work.empty()) FileUnit::DeleteFileUTF8(Work, false);
    return false;
  }
  if (!Work.empty()) FileUnit::DeleteFileUTF8(Work, false);
  // The original is deleted only now that the signed file exists, and the connection is switched
  // to the new name right after, since the old one no longer leads to a message.
  FileUnit::DeleteFileUTF8(FileName, false);
  SMTPConnection.FileName = Signed;
  return true;
}

}  // namespace DomainKeysUnit
