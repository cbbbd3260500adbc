#pragma once
// DKIM signing of outgoing mail (RFC 6376), in two modules:
//
// `DomainKeys` canonicalizes the chosen header fields and the body of a
// spooled message file, hashes the body, builds the DKIM-Signature header
// field, signs the canonical data with the domain's RSA private key and
// writes a new message file with the signature at the top of its header.
// Everything runs on the caller's thread on local strings.
//
// `DomainKeysUnit` reads a local domain's signing settings ("domainkey.dat"
// in the domain's folder under the configuration folder) and signs the
// message of a delivery record with them before it is sent out.
//
// The RSA private-key operation goes through the OpenSSL binding of the
// server core (`SSLUnit`); the digests are the library's own.
//
// Private keys never reach a log line; the copies this code makes of them
// are overwritten before they are released.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace AnsiStringsUnit {
class TStringBufferList;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace DomainKeys {

/// The hash of the signature: "rsa-sha1" or "rsa-sha256".
enum TDomainKeys_HashMethod : uint8_t { dkhmSHA1 = 0, dkhmSHA256 = 1 };
/// Canonicalization, used for header and body alike. "nofws" (of the older
/// DomainKeys) and "simple-http" are no DKIM canonicalizations: a signature
/// asked for with them is made with relaxed (see `DomainKeys_SignMessage`).
enum TCanonMethod : uint8_t { cmRelaxed = 0, cmSimple = 1, cmNoFws = 2, cmSimpleHTTP = 3 };

/// "rsa-sha1" / "rsa-sha256".
std::string_view HashMethodText(TDomainKeys_HashMethod Method);
/// "relaxed", "simple", "nofws", "simple-http"; "relaxed" for any other value.
std::string_view CanonMethodText(TCanonMethod Method);

/// The header fields signed when the caller names none, in this order. The
/// empty item after Content-Description names no field and signs nothing.
inline constexpr std::string_view DefaultSignedHeaders =
    "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:"
    "Content-Transfer-Encoding:Content-ID:Content-Description::In-Reply-To:References";

/// Name of the header field this module writes and reads.
inline constexpr std::string_view DKIMSignatureField = "DKIM-Signature";

/// Limits on what is read from a message: names listed for signing, and
/// the header block (bytes, fields) whose fields can be signed. A header
/// beyond these limits counts as ended there; what follows is body.
inline constexpr size_t MaxSignedHeaderNames = 128;
inline constexpr size_t MaxHeaderBlockBytes = 1 << 20;
inline constexpr size_t MaxHeaderFields = 4096;
/// Tags of one DKIM-Signature value read at most (RFC 6376 defines 15).
inline constexpr size_t MaxDKIMTags = 64;

/// S without its trailing CR and LF characters.
std::string TrimRightLocalLineDelimiter(std::string_view S);

/// Canonicalizes one header field (Header true: the whole field with its
/// continuation lines and line ends) or one body line (with its CR LF) by
/// Method and adds the result to List as one item:
/// - simple, simple-http: the text unchanged;
/// - relaxed: TABs become spaces; for a header field the line breaks are
///   removed, the name is lower-cased and the spaces in and after the name
///   and after the colon are removed; then every run of spaces becomes one,
///   trailing white space goes and CR LF is appended;
/// - nofws: TABs and spaces are removed; a header field loses its inner
///   line breaks; trailing white space goes and CR LF is appended.
void FormatCanonLine(TCanonMethod Method, AnsiStringsUnit::TStringBufferList& List, std::string_view Line,
                     bool Header);

/// The canonical form of the message text Message (header block, an empty
/// line, the body; lines ended by CR LF or LF):
/// - CHeader: for each name of the colon-separated list Headers (trimmed;
///   an empty item names nothing) that the message has, one occurrence of
///   that field canonicalized by HeaderMethod, the first listing taking the
///   last occurrence, the next listing the one before it, a listing beyond
///   the first occurrence nothing; then CR LF. Names are compared without
///   regard to letter case.
/// - CBody: every body line canonicalized by BodyMethod (with SMTPFormat a
///   leading "." of a dot-stuffed line removed first), the empty lines at
///   the end removed; cut to Len bytes unless Len is -1. Simple gives CR LF
///   for an empty body; relaxed gives an empty text for a body of empty
///   lines and ends any other body with CR LF.
/// - sHeaders (when given): ":" + name appended for every listed name the
///   message has, also for a listing that adds no field.
/// Reads at most the limits above of the header.
void CanonicalizeText(std::string_view Message, TCanonMethod HeaderMethod, TCanonMethod BodyMethod,
                      std::string& CHeader, std::string& CBody, int32_t Len, std::string_view Headers,
                      bool SMTPFormat, std::string* sHeaders);

/// `CanonicalizeText` of the file FName (read as bytes, no code-page
/// conversion). True when the file was read; false with CHeader and CBody
/// empty (sHeaders unchanged) when it cannot be opened or read.
bool DomainKeys_Canonicalize(std::string_view FName, TCanonMethod HeaderMethod, TCanonMethod BodyMethod,
                             std::string& CHeader, std::string& CBody, int32_t Len, std::string_view Headers,
                             bool SMTPFormat, std::string* sHeaders);

/// Base64 text of the raw SHA-1 or SHA-256 digest of Data.
std::string DomainKeys_HashAlg(std::string_view Data, TDomainKeys_HashMethod Method);

/// The EMSA-PKCS1-v1_5 block (RFC 8017, 9.2) for the raw digest H, without
/// its leading zero octet: 0x01, 0xFF octets, 0x00 and the DER DigestInfo of
/// the hash, emLen - 1 octets in all. Empty when emLen is too short for the
/// DigestInfo and eight 0xFF octets.
std::string EMSA_PKCS1_Encode(std::string_view H, int32_t emLen, TDomainKeys_HashMethod Method);

/// Base64 text of the RSASSA-PKCS1-v1_5 signature of Data under the RSA
/// private key PrivateKey (PEM text, or the bare Base64 body of the DER
/// key), always as many octets as the modulus. Empty when the key does not
/// load or holds no private exponent, when the modulus is too short for
/// the hash, or when the OpenSSL binding cannot be loaded.
std::string DomainKeys_SignRSA(std::string_view Data, std::string_view PrivateKey, TDomainKeys_HashMethod Method);

/// Signs the message file FName and writes the signed copy as FName
/// followed once more by its own extension ("x.tmp" -> "x.tmp.tmp"): the
/// new field "DKIM-Signature: " first in its header, `s=` Selector, `d=`
/// Domain, `c=` the method for header and body (cmNoFws and cmSimpleHTTP
/// sign as relaxed, with a log line), `a=` by HashMethod, `t=` now and `x=`
/// seven days later, `h=` the names of the signed fields (Headers, or
/// `DefaultSignedHeaders` when empty), `bh=` the body hash, and `l=` the
/// length of the signed body when Len is not -1. SMTPFormat: the file holds
/// dot-stuffed lines. DKIMVersion 0 writes the early form without `v=` and
/// `bh=`, signing header and body together.
/// Returns the new file's name. Returns an empty text, writes nothing and
/// logs why when PrivateKey is empty, the file cannot be read, the key
/// cannot be used or the new file cannot be written. FName is never
/// changed.
std::string DomainKeys_SignMessage(std::string_view FName, std::string_view Selector, std::string_view Domain,
                                   std::string_view PrivateKey, TDomainKeys_HashMethod HashMethod,
                                   TCanonMethod CanonMethod, int32_t Len, std::string_view Headers, bool SMTPFormat,
                                   int32_t DKIMVersion);

/// One tag of a DKIM tag list: its name and its value, both without the
/// white space around them.
using TDKIMTag = std::pair<std::string, std::string>;

/// Splits a DKIM tag list (RFC 6376, 3.2: "name=value" items separated by
/// ";", white space and folding around names, "=" and values, an optional
/// ";" at the end) into Tags, in their order. False (Tags emptied) for a
/// list that breaks the grammar: an item without "=", a name that is not
/// ALPHA followed by ALPHA, DIGIT or "_", a name given twice, or more than
/// `MaxDKIMTags` tags.
bool ParseDKIMTagList(std::string_view Value, std::vector<TDKIMTag>& Tags);

/// The value of tag Name in the tag list Value; empty when the list breaks
/// the grammar or lacks the tag.
std::string GetDKIMTag(std::string_view Value, std::string_view Name);

}  // namespace DomainKeys

namespace DomainKeysUnit {

/// Name of a domain's settings file in its folder under the configuration
/// folder.
inline constexpr std::string_view DomainKeyFileName = "domainkey.dat";
/// Longest key line read from a settings file.
inline constexpr size_t MaxDomainKeyLine = 64 * 1024;

/// The signing settings of one domain. The key text is overwritten when
/// the record is destroyed or loaded again.
struct TDomainKey {
  bool Active = false;
  std::string Selector;  // at most 255 characters
  std::string Domain;    // at most 255 characters; empty: the sender's domain
  DomainKeys::TCanonMethod Method = DomainKeys::cmRelaxed;
  std::string PrivateKey;

  TDomainKey() = default;
  TDomainKey(const TDomainKey&) = delete;
  TDomainKey& operator=(const TDomainKey&) = delete;
  ~TDomainKey();
  /// Overwrites the key text and resets every field.
  void Clear();
};

/// Fills DK (cleared first) from the settings file FName: five lines read
/// as bytes, `Active` (a number, 0 off), `Selector`, `Domain` (both cut to
/// 255 characters), `Method` (a number: 0 relaxed, 1 simple, 2 nofws, 3
/// simple-http; any other number reads as relaxed) and the key text. True
/// when all five lines were read; false when the file cannot be opened,
/// has fewer lines, or a line is longer than `MaxDomainKeyLine`.
bool LoadDomainKey(std::string_view FName, TDomainKey& DK);

/// Writes DK as a settings file FName readable and writable by the
/// server's user only (mode 0600), put in place whole. True on success.
bool SaveDomainKey(std::string_view FName, const TDomainKey& DK);

/// Signs the message of SMTPConnection for its sender's domain. The domain
/// is that of the first "From: " field when it is local, else that of the
/// first "Sender: " field when that one is local (alias domains count); a
/// domain of a cluster signs with the settings and name of the cluster's
/// master domain. With the domain's settings file loaded and active, any
/// DKIM-Signature field of this server's earlier signing (same `s=` and
/// `d=`) is dropped, foreign ones stay below the new one, and the message
/// is signed rsa-sha256 with the settings' method over the default header
/// list, dot-stuffed, version 1; `d=` is the settings' `Domain` when set.
/// True when `FileName` of the record now names the signed file (the
/// unsigned file is deleted). False, the record and its file unchanged,
/// when there is no sender field, no local domain, no loadable or active
/// settings, or the signing failed.
bool ProcessDomainKey(SMTPUnit::TSMTPConnection& SMTPConnection);

}  // namespace DomainKeysUnit
