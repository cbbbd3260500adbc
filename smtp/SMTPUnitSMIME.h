#pragma once
// SMIMEUnit: wraps a message file into an S/MIME enveloped-data message
// (application/pkcs7-mime) for one or more recipients' X.509 certificates,
// through the OpenSSL binding of the server core (`SSLUnit`).

#include <string>
#include <string_view>
#include <vector>

namespace SMIMEUnit {

/// The content cipher: triple DES in CBC mode, the one every S/MIME reader
/// knows, or AES-256 in CBC mode.
enum TSMIMECipher : unsigned char { smc3DES = 0, smcAES256 = 1 };

/// Encrypts the message file inFileName for every certificate of pubKeys
/// (paths of PEM files; a file that holds no certificate is left out) and
/// writes outFileName: Headers (header lines with their line ends, or
/// empty), then the S/MIME entity (its MIME header fields, an empty line,
/// the Base64 body), every line ended by CR LF. The content is encrypted
/// as MIME text (line ends made CR LF). The output is written under a
/// temporary name and put in place only whole.
/// True when outFileName was written. False, with no file made under
/// outFileName, when no certificate could be read, the input cannot be
/// read, the binding cannot be loaded, encryption fails or the output
/// cannot be written. inFileName is never changed.
bool SMIME_EncryptMessage(std::string_view inFileName, std::string_view outFileName,
                          const std::vector<std::string>& pubKeys, std::string_view Headers,
                          TSMIMECipher Cipher = smc3DES);

}  // namespace SMIMEUnit
