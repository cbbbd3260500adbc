/*
 * Encrypts a message file for a set of certificates and writes the given headers followed by the
 * S/MIME entity. SMIME_EncryptMessage loads the certificates into a stack, encrypts the input,
 * renders the result in memory, and only then touches the output file. The library objects are
 * freed by hand at each step, apart from the certificates, which TCertStack releases on every
 * return.
 */
#include "smtp/SMTPUnitSMIME.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/SSLUnit.h"

namespace SMIMEUnit {

namespace {

using namespace SSLUnit;

constexpr int BIO_CTRL_INFO = 3;  // BIO_get_mem_data

/// Frees the certificates of a stack and the stack itself.
struct TCertStack {
  nxt__STACK* Stack = nullptr;
  std::vector<nxt_X509*> Certs;
  ~TCertStack() {
    // Frees the pointer array only; the certificates it points to are released through Certs,
    // which holds the same pointers.
    if (Stack) nxf_sk_free(Stack);
    for (nxt_X509* X : Certs) nxf_X509_free(X);
  }
};

/// Every LF not led by CR gets one.
std::string ToCRLF(std::string_view S) {
  std::string R;
  R.reserve(S.size() + S.size() / 64 + 2);
  for (size_t i = 0; i < S.size(); ++i) {
    // "a\nb" becomes "a\r\nb", while an existing CR LF is left alone. The i == 0 test keeps the
    // lookback inside the text.
    if (S[i] == '\n' && (i == 0 || S[i - 1] != '\r')) R += '\r';
    R += S[i];
  }
  return R;
}

}  // namespace

bool SMIME_EncryptMessage(std::string_view inFileName, std::string_view outFileName,
                          const std::vector<std::string>& pubKeys, std::string_view Headers, TSMIMECipher Cipher) {
  if (outFileName.empty() || !InitSSLUnit()) return false;
  TCertStack Certs;
  Certs.Stack = nxf_sk_new_null();
  if (!Certs.Stack) return false;
  for (const std::string& Name : pubKeys) {
    nxt_BIO* In = nxf_BIO_new_file(Name.c_str(), "r");
    // An unreadable certificate is skipped, and encryption goes on for the others.
    if (!In) continue;
    nxt_X509* X = nxf_PEM_read_bio_X509_AUX(In, nullptr, nullptr, nullptr);
    nxf_BIO_free(In);
    if (!X) continue;
    Certs.Certs.push_back(X);
    nxf_sk_push(Certs.Stack, X);
  }
  if (Certs.Certs.empty()) {
    ErrorLogUnit::ErrorLog("S/MIME: no readable certificate, " + std::string(inFileName) + " not encrypted");
    return false;
  }
  const std::string InName(inFileName);
  nxt_BIO* In = nxf_BIO_new_file(InName.c_str(), "r");
  if (!In) return false;
  nxt_PKCS7* P7 = nxf_PKCS7_encrypt(Certs.Stack, In, Cipher == smcAES256 ? nxf_EVP_aes_256_cbc() : nxf_EVP_des_ede3_cbc(), 0);
  nxf_BIO_reset(In);
  nxf_BIO_free(In);
  if (!P7) {
    ErrorLogUnit::ErrorLog("S/MIME: encryption of " + InName + " failed");
    return false;
  }
  std::string Entity;
  nxt_BIO* Mem = nxf_BIO_new(nxf_BIO_s_mem());
  if (Mem && nxf_SMIME_write_PKCS7(Mem, P7, nullptr, 0) == 1) {
    char* Data = nullptr;
    const long Size = nxf_BIO_ctrl(Mem, BIO_CTRL_INFO, 0, &Data);
    // Data points into the buffer owned by Mem, so the bytes must be copied before Mem is freed.
    if (Data && Size > 0) Entity.assign(Data, static_cast<size_t>(Size));
  }
  if (Mem) nxf_BIO_free(Mem);
  nxf_PKCS7_free(P7);
  if (Entity.empty()) return false;
  // Put in place only whole: a failed write leaves no file under the name.
  const std::string OutName(outFileName);
  // Headers are written as given, and the entity begins with its own MIME header lines. Headers
  // must therefore end with a line break but not with a blank line, which would push those lines
  // into the body.
  if (!SystemUnit::SaveStringToFile(std::string(Headers) + ToCRLF(Entity), OutName, false, false, false, true)) {
    FileUnit::DeleteFileUTF8(OutName + ".tmpmvx", false);
    ErrorLogUnit::ErrorLog("S/MIME: could not write " + OutName);
    return false;
  }
  return true;
}

}  // namespace SMIMEUnit
