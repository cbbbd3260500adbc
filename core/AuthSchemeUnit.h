#pragma once
// AuthSchemeUnit: checks and builds the challenge-response values of two
// login schemes: the NTLM version 1 response (the LM and NT responses of
// the published NTLM scheme) and the Digest-MD5 response of SASL
// DIGEST-MD5 (RFC 2831) and HTTP Digest (RFC 2617). Account
// authentication and the SIP registrar check what a client sent; the HTTP
// client answers a server's Digest challenge. Single DES and MD4 come from
// the platform cipher and hash pack. No routine raises.
//
// Digest texts are comma-separated name=value items, values optionally in
// double quotes (digest-challenge, digest-response, HTTP Authorization
// values). A missing item reads as empty.

#include <string>
#include <string_view>

namespace AuthSchemeUnit {

using AnsiString = std::string;

/// True when Response, the client's LM response (24 bytes) or LM response
/// followed by NT response (48 bytes), equals the NTLM version 1 value
/// computed from the 8-byte server Challenge (a shorter one is
/// zero-filled, only the first 8 bytes are used) and the password Pass.
/// The LM hash takes the password upper-cased (ASCII letters) and cut to
/// 14 bytes; the NT hash is MD4 of the whole password with a zero byte
/// after each byte. A 24-byte Response is compared with the LM response
/// only; any other length, NTLMv2 responses and the NTLM2 variant never
/// match.
bool NTLM_CreateResponseHash(std::string_view Response, std::string_view Challenge, std::string_view Pass);

/// The value of item Item in the digest text Response (found as Item + "="
/// at the start of an item, any letter case). A value in double quotes runs
/// to its closing quote; the value comes back escaped: each backslash
/// doubled, each double quote preceded by a backslash. Empty when absent.
AnsiString DigestMD5_GetItem(std::string_view Item, std::string_view Response);

/// The value of item Item in the digest text Text as the peer meant it: a
/// quoted-string (RFC 2831, RFC 7616) loses its quotes and each backslash
/// that escapes the byte after it (username="a\"b" gives a"b); a token is
/// trimmed. The item is found as Item + "=" (blanks allowed before "=") at
/// the start of a comma-separated item, any letter case; the scheme word
/// before the first item ("Digest username=...") is skipped. Empty when
/// absent.
AnsiString DigestMD5_GetValue(std::string_view Item, std::string_view Text);

/// Value as a quoted-string: in double quotes, each backslash and double
/// quote preceded by a backslash.
AnsiString DigestMD5_Quote(std::string_view Value);

/// The expected "response" value (32 lower-case hex digits) for the
/// client's digest-response ClientResponse to the server's challenge
/// ServerResponse under the password Pass. The client text gives "cnonce",
/// "nc", "username", "digest-uri" (or the HTTP "uri"), "realm" and "qop";
/// the server text gives "algorithm" (default "md5-sess") and "method"
/// (default "AUTHENTICATE" unless MethodBlank is set, which leaves it
/// empty as the server's rspauth value needs). Every value enters as the
/// peer meant it (`DigestMD5_GetValue`: a user name "a\"b" is hashed as
/// a"b). An "auth-int" qop hashes an empty body. Empty when the two
/// "nonce" items differ (two missing nonces are equal).
AnsiString DigestMD5_CreateResponseHashString(std::string_view ClientResponse, std::string_view ServerResponse,
                                              std::string_view Pass, bool MethodBlank);

/// True when the client's "response" item is not empty and equals
/// `DigestMD5_CreateResponseHashString(ClientResponse, ServerResponse,
/// Pass, false)` exactly (lower-case hex on both sides).
bool DigestMD5_CompareResponseHash(std::string_view ClientResponse, std::string_view ServerResponse,
                                   std::string_view Pass);

/// The client side: T = ServerResponse + ", username=" + User as a
/// quoted-string (`DigestMD5_Quote`); the hash is `DigestMD5_CreateResponseHashString(T, T, Pass,
/// false)`, so cnonce, nc, qop, uri, realm and method are the items the
/// caller put into ServerResponse (after the challenge it received, e.g.
/// 'Digest realm="...", nonce="..."'). Returns T with 'response="<hash>", '
/// inserted after its first blank (after the scheme word).
AnsiString DigestMD5_CreateResponseHash(std::string_view ServerResponse, std::string_view User,
                                        std::string_view Pass);

}  // namespace AuthSchemeUnit
