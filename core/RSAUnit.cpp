/*
 * Turns the text of an RSA private key, given directly or as a file, into the big numbers of a
 * TRSAKey. RSALoadPrivateKey cuts the Base64 body out with GetPEMBlock, decodes it and hands the
 * DER bytes to ReadKey, which steps through the nested items with ReadItem on top of
 * ASNItemBuffer. Positions are 1-based throughout, so 1 is the first byte. RSAFreeKey runs before
 * each load, so a failed load leaves the key empty.
 */
#include "core/RSAUnit.h"

#include "Components/Lib/Base64.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Terminal.h"

namespace RSAUnit {

namespace {

constexpr uint8_t AsnInteger = 0x02;
constexpr uint8_t AsnOctetString = 0x04;
constexpr uint8_t AsnObjectId = 0x06;
constexpr uint8_t AsnSequence = 0x30;
/// The object identifier 1.2.840.113549.1.1.1 (rsaEncryption), DER content.
constexpr std::string_view RSAEncryptionOID = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; }

/// 0-based position of Needle in Text from From on, ignoring ASCII case;
/// npos when absent.
size_t FindNoCase(std::string_view Text, std::string_view Needle, size_t From) {
  if (Needle.empty() || From > Text.size()) return std::string_view::npos;
  for (size_t i = From; i + Needle.size() <= Text.size(); ++i) {
    size_t k = 0;
    while (k < Needle.size() && Lower(Text[i + k]) == Lower(Needle[k])) ++k;
    if (k == Needle.size()) return i;
  }
  return std::string_view::npos;
}

/// The content of the DER item at I when it has the tag Wanted.
bool ReadItem(int& I, std::string_view Buffer, uint8_t Wanted, std::string& Content) {
  int At = I;
  uint8_t Type = 0;
  if (!ASNItemBuffer(At, Buffer, Type, Content) || Type != Wanted) {
    Content.clear();
    return false;
  }
  I = At;
  return true;
}

TBigNumber ToNumber(const std::string& Content) {
  return TBigNumber{std::vector<uint8_t>(Content.begin(), Content.end())};
}

/// Reads an RSAPrivateKey, or a PrivateKeyInfo of an RSA key around one
/// (Wrapped: already inside one PrivateKeyInfo).
void ReadKey(std::string_view Der, TRSAKey& RSA, bool Wrapped) {
  int I = 1;
  std::string Body;
  // Declared after the string it refers to, so it is destroyed first, while the string still
  // exists.
  const rtl::TSecureWipe WipeBody{Body};
  if (!ReadItem(I, Der, AsnSequence, Body)) return;
  int J = 1;
  std::string Item;
  const rtl::TSecureWipe WipeItem{Item};
  if (!ReadItem(J, Body, AsnInteger, Item)) return;  // version
  if (!Wrapped) {
    // Probes with K so that J stays behind the version. A SEQUENCE here means PrivateKeyInfo; in a
    // plain RSAPrivateKey the modulus INTEGER follows, the probe fails and the loop below reads on
    // from J.
    int K = J;
    std::string Algorithm;
    if (ReadItem(K, Body, AsnSequence, Algorithm)) {
      int L = 1;
      std::string OID, Inner;
      const rtl::TSecureWipe WipeInner{Inner};
      if (ReadItem(L, Algorithm, AsnObjectId, OID) && OID == RSAEncryptionOID &&
          ReadItem(K, Body, AsnOctetString, Inner))
        ReadKey(Inner, RSA, true);
      return;
    }
  }
  TBigNumber* Numbers[] = {&RSA.n, &RSA.e, &RSA.d, &RSA.p, &RSA.q, &RSA.dp, &RSA.dq, &RSA.qp};
  for (TBigNumber* Number : Numbers) {
    if (!ReadItem(J, Body, AsnInteger, Item)) break;
    *Number = ToNumber(Item);
    // A 2048-bit modulus has 257 content bytes with its leading zero: 257 / 8 = 32, and 32 * 64 =
    // 2048. The division drops the extra byte.
    if (Number == &RSA.n) RSA.Bits = static_cast<int32_t>(Item.size() / 8 * 64);
  }
}

}  // namespace

bool GetPEMBlock(std::string_view PEM, std::string_view Begin_, std::string_view End_,
                 std::string& Result, int StartPos) {
  Result.clear();
  const size_t From = StartPos > 1 ? static_cast<size_t>(StartPos - 1) : 0;
  const size_t B = FindNoCase(PEM, Begin_, From);
  if (B == std::string_view::npos) return false;
  const size_t LF = PEM.find('\n', B + Begin_.size());
  if (LF == std::string_view::npos) return false;
  const size_t E = FindNoCase(PEM, End_, LF);
  if (E == std::string_view::npos) return false;
  const size_t LastLF = PEM.rfind('\n', E);
  // LF itself is a line feed at or before E, so LastLF is never below LF and the length cannot
  // wrap.
  Result = rtl::Trim(PEM.substr(LF, LastLF - LF));
  return true;
}

bool ASNItemBuffer(int& I, std::string_view Buffer, uint8_t& ASNType, std::string& Result) {
  Result.clear();
  if (I < 1) return false;
  size_t At = static_cast<size_t>(I - 1);
  if (At + 2 > Buffer.size()) return false;
  const uint8_t Tag = static_cast<uint8_t>(Buffer[At++]);
  if ((Tag & 0x1F) == 0x1F) return false;
  size_t Length = static_cast<uint8_t>(Buffer[At++]);
  // Long form: the low seven bits count the length bytes that follow. 82 01 0A gives Count = 2 and
  // Length = 0x010A = 266.
  if (Length & 0x80) {
    const size_t Count = Length & 0x7F;
    if (Count == 0 || Count > 4 || At + Count > Buffer.size()) return false;
    Length = 0;
    for (size_t k = 0; k < Count; ++k) Length = (Length << 8) | static_cast<uint8_t>(Buffer[At++]);
  }
  // At is at most Buffer.size() here, so the subtraction cannot wrap.
  if (Length > Buffer.size() - At) return false;
  ASNType = Tag;
  Result.assign(Buffer.substr(At, Length));
  I = static_cast<int>(At + Length + 1);
  return true;
}

bool RSAFreeKey(TRSAKey& RSA) {
  // Zeroed before the assignment below, since releasing a vector does not clear its memory.
  for (TBigNumber* Number : {&RSA.n, &RSA.e, &RSA.d, &RSA.p, &RSA.q, &RSA.dp, &RSA.dq, &RSA.qp})
    rtl::SecureZero(Number->Bytes.data(), Number->Bytes.size());
  RSA = TRSAKey{};
  return true;
}

bool RSALoadPrivateKey(std::string_view FName, TRSAKey& RSA, bool Str, bool IgnoreMissingPEM) {
  RSAFreeKey(RSA);
  std::string Text = Str ? std::string(FName) : SystemUnit::LoadFileToString(FName);
  const rtl::TSecureWipe WipeText{Text};
  if (Text.empty() || Text.size() > MaxRSAKeyText) return false;
  std::string Body;
  const rtl::TSecureWipe WipeBody{Body};
  if (!GetPEMBlock(Text, "BEGIN RSA PRIVATE KEY", "END RSA PRIVATE KEY", Body) &&
      !GetPEMBlock(Text, "BEGIN PRIVATE KEY", "END PRIVATE KEY", Body)) {
    // Bare Base64 without PEM lines is accepted only on request.
    if (!IgnoreMissingPEM) return false;
    Body = Text;
  }
  // A traditional block with an encryption header holds no readable key.
  if (FindNoCase(Body, "Proc-Type:", 0) != std::string_view::npos ||
      FindNoCase(Body, "ENCRYPTED", 0) != std::string_view::npos)
    return false;
  std::string Der = Base64::Base64Decode(Body);
  const rtl::TSecureWipe WipeDer{Der};
  ReadKey(Der, RSA, false);
  return !RSA.n.Empty();
}

}  // namespace RSAUnit
