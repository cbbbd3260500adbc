#include "core/AuthSchemeUnit.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "core/MD5.h"
#include "platform/crypto/DES.h"
#include "platform/crypto/MD4.h"
#include "platform/rtl/SysUtils.h"

namespace AuthSchemeUnit {

namespace {

/// The NTLM work record: every intermediate value of one computation, in
/// one place so that it is cleared at the start and wiped at the end.
struct TNTLMWork {
  uint8_t Hashpw1[8];   // first LM plaintext block, encrypted in place
  uint8_t Hashpw2[8];   // second LM plaintext block, encrypted in place
  uint8_t Des1[8];      // DES keys
  uint8_t Des2[8];
  uint8_t Des3[8];
  uint8_t Hash1[8];     // challenge blocks, encrypted in place
  uint8_t Hash2[8];
  uint8_t Hash3[8];
  uint8_t LMHashpw[21]; // LM hash and five zero bytes
  uint8_t NTHashpw[21]; // NT hash and five zero bytes
  uint8_t Pwntlm[14];   // upper-cased password, cut to 14 bytes, zero-filled
};
static_assert(sizeof(TNTLMWork) == 120, "the work record holds its byte arrays back to back");

/// The LM plaintext: "KGS!@#$%".
constexpr uint8_t kLMMagic[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};

/// Overwrites N bytes in a way the compiler keeps.
void Wipe(void* P, std::size_t N) {
  volatile uint8_t* B = static_cast<volatile uint8_t*>(P);
  for (std::size_t i = 0; i < N; ++i) B[i] = 0;
}

/// Seven key bytes to eight DES key bytes of seven bits each (the parity
/// bit, the lowest, left zero).
void SetDesKey(const uint8_t* K, uint8_t (&D)[8]) {
  D[0] = K[0];
  D[1] = static_cast<uint8_t>(K[0] << 7 | K[1] >> 1);
  D[2] = static_cast<uint8_t>(K[1] << 6 | K[2] >> 2);
  D[3] = static_cast<uint8_t>(K[2] << 5 | K[3] >> 3);
  D[4] = static_cast<uint8_t>(K[3] << 4 | K[4] >> 4);
  D[5] = static_cast<uint8_t>(K[4] << 3 | K[5] >> 5);
  D[6] = static_cast<uint8_t>(K[5] << 2 | K[6] >> 6);
  D[7] = static_cast<uint8_t>(K[6] << 1);
}

/// Encrypts the 8 bytes of Block in place under Key: single DES, ECB, the
/// cipher keyed for the one block and reset.
void EncryptBlock(crypto::TDESCipher& Cipher, const uint8_t (&Key)[8], uint8_t (&Block)[8]) {
  Cipher.Init(Key);
  Cipher.EncodeBuffer(Block, Block, 8);
  Cipher.Done();
}

/// The three-key response: the 21-byte Hash cut into three 7-byte keys,
/// the challenge encrypted under each; 24 bytes.
std::string CalcResult(TNTLMWork& W, crypto::TDESCipher& Cipher, const uint8_t (&Hash)[21],
                       const uint8_t (&Challenge)[8]) {
  SetDesKey(Hash, W.Des1);
  SetDesKey(Hash + 7, W.Des2);
  SetDesKey(Hash + 14, W.Des3);
  std::memcpy(W.Hash1, Challenge, 8);
  std::memcpy(W.Hash2, Challenge, 8);
  std::memcpy(W.Hash3, Challenge, 8);
  EncryptBlock(Cipher, W.Des1, W.Hash1);
  EncryptBlock(Cipher, W.Des2, W.Hash2);
  EncryptBlock(Cipher, W.Des3, W.Hash3);
  std::string R;
  R.append(reinterpret_cast<const char*>(W.Hash1), 8);
  R.append(reinterpret_cast<const char*>(W.Hash2), 8);
  R.append(reinterpret_cast<const char*>(W.Hash3), 8);
  return R;
}

/// Equality of two texts whose time does not depend on where they differ.
bool SameBytes(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  uint8_t Diff = 0;
  for (std::size_t i = 0; i < A.size(); ++i) Diff |= static_cast<uint8_t>(A[i] ^ B[i]);
  return Diff == 0;
}

}  // namespace

bool NTLM_CreateResponseHash(std::string_view Response, std::string_view Challenge, std::string_view Pass) {
  TNTLMWork W;
  std::memset(&W, 0, sizeof W);
  crypto::TDESCipher Cipher;
  std::memcpy(W.Hashpw1, kLMMagic, 8);
  std::memcpy(W.Hashpw2, kLMMagic, 8);

  for (std::size_t i = 0; i < Pass.size() && i < sizeof W.Pwntlm; ++i) {
    const char C = Pass[i];
    W.Pwntlm[i] = static_cast<uint8_t>(C >= 'a' && C <= 'z' ? C - 'a' + 'A' : C);
  }
  SetDesKey(W.Pwntlm, W.Des1);
  SetDesKey(W.Pwntlm + 7, W.Des2);
  EncryptBlock(Cipher, W.Des1, W.Hashpw1);
  EncryptBlock(Cipher, W.Des2, W.Hashpw2);
  std::memcpy(W.LMHashpw, W.Hashpw1, 8);
  std::memcpy(W.LMHashpw + 8, W.Hashpw2, 8);

  uint8_t ServerChallenge[8] = {};
  if (!Challenge.empty()) std::memcpy(ServerChallenge, Challenge.data(), std::min<std::size_t>(Challenge.size(), 8));

  std::string Expected = CalcResult(W, Cipher, W.LMHashpw, ServerChallenge);
  if (Response.size() > 24) {
    crypto::TMD4Hash MD4;
    MD4.Init();
    for (char C : Pass) {
      const char Unit[2] = {C, 0};
      MD4.Calc(Unit, 2);
    }
    MD4.Done();
    std::memcpy(W.NTHashpw, MD4.Digest().data(), 16);
    MD4.Init();
    Expected += CalcResult(W, Cipher, W.NTHashpw, ServerChallenge);
  }
  const bool Result = SameBytes(Response, Expected);
  Wipe(&W, sizeof W);
  Wipe(Expected.data(), Expected.size());
  return Result;
}

AnsiString DigestMD5_GetItem(std::string_view Item, std::string_view Response) {
  return MimeUnit::GetHeaderItemItem(Item, Response, ',', true, true, '"');
}

AnsiString DigestMD5_GetValue(std::string_view Item, std::string_view Text) {
  size_t Pos = 0;
  bool First = true;
  while (Pos < Text.size()) {
    // One item: up to the next comma outside a quoted-string.
    size_t End = Pos;
    bool Quoted = false;
    for (; End < Text.size(); ++End) {
      const char C = Text[End];
      if (Quoted && C == '\\') {
        ++End;
      } else if (C == '"') {
        Quoted = !Quoted;
      } else if (C == ',' && !Quoted) {
        break;
      }
    }
    std::string_view Part = Text.substr(Pos, std::min(End, Text.size()) - Pos);
    Pos = End + 1;
    const size_t Eq = Part.find('=');
    if (Eq == std::string_view::npos) {
      First = false;
      continue;
    }
    std::string Name = rtl::Trim(Part.substr(0, Eq));
    if (First) {
      // "Digest username=...": the scheme word before the first item.
      const size_t Blank = Name.find_last_of(" \t");
      if (Blank != std::string::npos) Name = rtl::Trim(std::string_view(Name).substr(Blank + 1));
    }
    First = false;
    if (Name.size() != Item.size() || rtl::LowerCase(Name) != rtl::LowerCase(std::string(Item))) continue;
    const std::string Value = rtl::Trim(Part.substr(Eq + 1));
    if (Value.empty() || Value[0] != '"') return Value;
    std::string Result;
    for (size_t I = 1; I < Value.size(); ++I) {
      if (Value[I] == '\\' && I + 1 < Value.size()) {
        Result += Value[++I];
      } else if (Value[I] == '"') {
        break;
      } else {
        Result += Value[I];
      }
    }
    return Result;
  }
  return {};
}

AnsiString DigestMD5_Quote(std::string_view Value) {
  std::string Result = "\"";
  for (const char C : Value) {
    if (C == '\\' || C == '"') Result += '\\';
    Result += C;
  }
  return Result + "\"";
}

AnsiString DigestMD5_CreateResponseHashString(std::string_view ClientResponse, std::string_view ServerResponse,
                                              std::string_view Pass, bool MethodBlank) {
  const AnsiString Nonce = DigestMD5_GetValue("nonce", ClientResponse);
  if (Nonce != DigestMD5_GetValue("nonce", ServerResponse)) return {};
  const AnsiString CNonce = DigestMD5_GetValue("cnonce", ClientResponse);
  const AnsiString NC = DigestMD5_GetValue("nc", ClientResponse);
  const AnsiString UserName = DigestMD5_GetValue("username", ClientResponse);
  AnsiString DigestURI = DigestMD5_GetValue("digest-uri", ClientResponse);
  if (DigestURI.empty()) DigestURI = DigestMD5_GetValue("uri", ClientResponse);
  const AnsiString Realm = DigestMD5_GetValue("realm", ClientResponse);
  const AnsiString Qop = DigestMD5_GetValue("qop", ClientResponse);
  AnsiString Algorithm = DigestMD5_GetValue("algorithm", ServerResponse);
  if (Algorithm.empty()) Algorithm = "md5-sess";
  AnsiString Method = DigestMD5_GetValue("method", ServerResponse);
  if (Method.empty() && !MethodBlank) Method = "AUTHENTICATE";
  return MD5Unit::DigestMD5(Pass, UserName, Realm, Nonce, CNonce, NC, Qop, DigestURI, Algorithm, Method, "");
}

bool DigestMD5_CompareResponseHash(std::string_view ClientResponse, std::string_view ServerResponse,
                                   std::string_view Pass) {
  const AnsiString Response = DigestMD5_GetValue("response", ClientResponse);
  if (Response.empty()) return false;
  return SameBytes(Response, DigestMD5_CreateResponseHashString(ClientResponse, ServerResponse, Pass, false));
}

AnsiString DigestMD5_CreateResponseHash(std::string_view ServerResponse, std::string_view User,
                                        std::string_view Pass) {
  AnsiString T = AnsiString(ServerResponse) + ", username=" + DigestMD5_Quote(User);
  const AnsiString Hash = DigestMD5_CreateResponseHashString(T, T, Pass, false);
  const std::size_t Blank = T.find(' ');  // there is one: the items added above hold one
  T.insert(Blank + 1, "response=\"" + Hash + "\", ");
  return T;
}

}  // namespace AuthSchemeUnit
