// NTLM version 1 and Digest-MD5 responses, made and checked: the MS-NLMP
// NTLMv1 example (section 4.2.2), the SASL DIGEST-MD5 examples of RFC 2831
// and the HTTP Digest example of RFC 2617.

#include "core/AuthSchemeUnit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/MD5.h"

namespace {

using namespace AuthSchemeUnit;

std::string Bytes(const std::string& Hex) {
  std::string B;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) B += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
  return B;
}

// MS-NLMP 4.2.2: password "Password", server challenge 01 23 45 67 89 ab cd ef.
const std::string kChallenge = Bytes("0123456789abcdef");
const std::string kLMResponse = Bytes("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
const std::string kNTResponse = Bytes("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

TEST(AuthSchemeUnit, NTLMVersion1Responses) {
  std::string ChangedNT = kLMResponse + kNTResponse;
  ChangedNT[30] ^= 1;
  std::string ChangedLM = kLMResponse + kNTResponse;
  ChangedLM[3] ^= 0x40;
  // A response to the empty password: its LM hash is the constant
  // aad3b435b51404ee twice (the plaintext under an all-zero key).
  const std::string EmptyLM = Bytes("bada4716c630d691180e163fbdd87cde5f3231384d879388");
  const std::string EmptyNT = Bytes("3a2eb2b1b13b01b8491ab00c070dd7e1da0b98040b02c03f");
  // More than 14 bytes: the LM hash takes the first 14, upper-cased; the NT hash all of it.
  const std::string LongLM = Bytes("7c51841540300d5647c88f1e8d0e85e27af851e79361b4ab");
  const std::string LongNT = Bytes("fe10706a9ccfcfd805beb19afa85d190efb25e8ed456f541");
  struct {
    const char* Name;
    std::string Response, Challenge, Pass;
    bool Ok;
  } const Cases[] = {
      {"LM and NT responses", kLMResponse + kNTResponse, kChallenge, "Password", true},
      {"LM response alone", kLMResponse, kChallenge, "Password", true},
      {"LM ignores letter case", kLMResponse, kChallenge, "pASSWORD", true},
      {"NT keeps letter case", kLMResponse + kNTResponse, kChallenge, "pASSWORD", false},
      {"NT half changed", ChangedNT, kChallenge, "Password", false},
      {"LM half changed", ChangedLM, kChallenge, "Password", false},
      {"wrong password", kLMResponse + kNTResponse, kChallenge, "Passw0rd", false},
      {"other challenge", kLMResponse + kNTResponse, Bytes("0123456789abcdee"), "Password", false},
      {"NT response alone", kNTResponse, kChallenge, "Password", false},
      {"short response", kLMResponse.substr(0, 23), kChallenge, "Password", false},
      {"one byte more", kLMResponse + kNTResponse + "x", kChallenge, "Password", false},
      {"NTLMv2-sized response", kLMResponse + kNTResponse + std::string(40, '\0'), kChallenge, "Password", false},
      {"empty response", "", kChallenge, "Password", false},
      {"empty password", EmptyLM + EmptyNT, kChallenge, "", true},
      {"long password", LongLM + LongNT, kChallenge, "Thisisalongpassword1", true},
      {"long password, LM of 14 bytes", LongLM, kChallenge, "thisisalongpasXYZ", true},
      {"long password, NT of all", LongLM + LongNT, kChallenge, "Thisisalongpassword2", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(NTLM_CreateResponseHash(C.Response, C.Challenge, C.Pass), C.Ok) << C.Name;
  // A missing or short challenge is zero-filled to 8 bytes; only 8 bytes count.
  const std::string ZeroLM = Bytes("b77a510e66b0412d72a526377e2f36d7c31d8bab95540c24");
  EXPECT_TRUE(NTLM_CreateResponseHash(ZeroLM, std::string_view(), "Password"));
  EXPECT_TRUE(NTLM_CreateResponseHash(ZeroLM, std::string(3, '\0'), "Password"));
  EXPECT_TRUE(NTLM_CreateResponseHash(kLMResponse, kChallenge + "extra", "Password"));
  EXPECT_FALSE(NTLM_CreateResponseHash(std::string_view(), std::string_view(), std::string_view()));
}

TEST(AuthSchemeUnit, DigestItems) {
  const std::string Text =
      "Digest realm=\"a, b\", Nonce = x, cnonce=\"OA6MHXh6VqTrRk\",nonce=\"OA6MG9tEQGm2hh\",digest-uri=\"imap/h\","
      "qop=auth , user=\"q\\\"x\\\\y\"";
  struct {
    const char *Item, *Value;
  } const Cases[] = {
      {"realm", "a, b"},                   // quoted: up to the closing quote
      {"REALM", "a, b"},                   // any letter case
      {"nonce", "OA6MG9tEQGm2hh"},         // not the end of "cnonce"
      {"cnonce", "OA6MHXh6VqTrRk"},
      {"uri", ""},                         // not the end of "digest-uri"
      {"digest-uri", "imap/h"},
      {"qop", "auth"},                     // unquoted: trimmed
      {"user", "q\\\\\\\"x\\\\\\\\y"},     // escaped: backslashes doubled, quotes escaped
      {"response", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(DigestMD5_GetItem(C.Item, Text), C.Value) << C.Item;
}

// RFC 2831, section 4: the IMAP and ACAP exchanges.
struct TSASLExample {
  const char *Name, *Challenge, *Response, *RspAuth;
};
const TSASLExample kSASLExamples[] = {
    {"IMAP", "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8",
     "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
     "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
     "response=d388dad90d4bbd760a152321f2143af7,qop=auth",
     "ea40f60335c427b5527b84dbabcdfffd"},
    {"ACAP", "realm=\"elwood.innosoft.com\",nonce=\"OA9BSXrbuRhWay\",qop=\"auth\",algorithm=md5-sess,charset=utf-8",
     "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA9BSXrbuRhWay\",nc=00000001,"
     "cnonce=\"OA9BSuZWMSpW8m\",digest-uri=\"acap/elwood.innosoft.com\","
     "response=6084c6db3fede7352c551284490fd0fc,qop=auth",
     "2f0b3d7c3c2e486600ef710726aa2eae"},
};

TEST(AuthSchemeUnit, SASLDigestResponsesChecked) {
  for (const auto& E : kSASLExamples) {
    SCOPED_TRACE(E.Name);
    EXPECT_TRUE(DigestMD5_CompareResponseHash(E.Response, E.Challenge, "secret"));
    EXPECT_FALSE(DigestMD5_CompareResponseHash(E.Response, E.Challenge, "Secret"));
    // The server's rspauth value: the same computation with an empty method.
    EXPECT_EQ(DigestMD5_CreateResponseHashString(E.Response, E.Challenge, "secret", true), E.RspAuth);
  }
  const TSASLExample& E = kSASLExamples[0];
  std::string OtherNonce = E.Challenge;
  OtherNonce.replace(OtherNonce.find("OA6MG9"), 6, "OA6MG8");
  EXPECT_EQ(DigestMD5_CreateResponseHashString(E.Response, OtherNonce, "secret", false), "");
  EXPECT_FALSE(DigestMD5_CompareResponseHash(E.Response, OtherNonce, "secret"));
  std::string NoResponse = E.Response;
  NoResponse.erase(NoResponse.find(",response="), 42);
  EXPECT_FALSE(DigestMD5_CompareResponseHash(NoResponse, E.Challenge, "secret"));
  std::string UpperResponse = E.Response;
  UpperResponse.replace(UpperResponse.find("d388dad9"), 8, "D388DAD9");
  EXPECT_FALSE(DigestMD5_CompareResponseHash(UpperResponse, E.Challenge, "secret"));  // lower-case hex only
}

TEST(AuthSchemeUnit, DigestVariantsFromTheServerText) {
  const std::string Client = kSASLExamples[0].Response;
  auto Expect = [&](const char* Algorithm, const char* Method) {
    return MD5Unit::DigestMD5("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
                              "00000001", "auth", "imap/elwood.innosoft.com", Algorithm, Method, "");
  };
  const std::string Bare = "nonce=\"OA6MG9tEQGm2hh\"";
  EXPECT_EQ(DigestMD5_CreateResponseHashString(Client, Bare, "secret", false), Expect("md5-sess", "AUTHENTICATE"));
  EXPECT_EQ(DigestMD5_CreateResponseHashString(Client, Bare + ",algorithm=MD5", "secret", false),
            Expect("MD5", "AUTHENTICATE"));
  EXPECT_EQ(DigestMD5_CreateResponseHashString(Client, Bare + ",method=REGISTER", "secret", false),
            Expect("md5-sess", "REGISTER"));
  // No nonce on either side: the two empty nonces are equal.
  EXPECT_EQ(DigestMD5_CreateResponseHashString("username=u,realm=r", "algorithm=MD5", "p", false),
            MD5Unit::DigestMD5("p", "u", "r", "", "", "", "", "", "MD5", "AUTHENTICATE", ""));
  // A user name holding a backslash and a quote (a quoted-string with its
  // escapes) enters as the client meant it: a\b"c.
  const std::string Escaped = "username=\"a\\\\b\\\"c\",nonce=n,nc=1,cnonce=c,qop=auth,digest-uri=\"x/y\"";
  EXPECT_EQ(DigestMD5_CreateResponseHashString(Escaped, "nonce=n", "p", false),
            MD5Unit::DigestMD5("p", "a\\b\"c", "", "n", "c", "1", "auth", "x/y", "md5-sess", "AUTHENTICATE", ""));
  // A client's answer for such a name passes the check (the name is quoted
  // on the way out and read back the same).
  const std::string Made = DigestMD5_CreateResponseHash("Digest nonce=\"n\", qop=auth, nc=1, cnonce=\"c\"",
                                                        "a\\b\"c", "p");
  EXPECT_NE(Made.find("username=\"a\\\\b\\\"c\""), std::string::npos) << Made;
  EXPECT_TRUE(DigestMD5_CompareResponseHash(Made, "nonce=n", "p"));
  struct {
    const char *Item, *Text, *Value;
  } const Values[] = {
      {"username", "Digest username=\"a\\\"b\", realm=r", "a\"b"},
      {"realm", "Digest username=\"a,b\", realm = \"x\\\\y\"", "x\\y"},
      {"nonce", "cnonce=\"c\", nonce=n ", "n"},
      {"uri", "digest-uri=\"d\"", ""},
      {"qop", "qop=\"auth,auth-int\", x=1", "auth,auth-int"},
  };
  for (const auto& V : Values) EXPECT_EQ(DigestMD5_GetValue(V.Item, V.Text), V.Value) << V.Text;
}

// RFC 2617, section 3.5.
const char* const kHTTPChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
const char* const kHTTPAuthorization =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(AuthSchemeUnit, HTTPDigestCheckedAndMade) {
  const std::string Server = std::string(kHTTPChallenge) + ", algorithm=MD5, method=GET";
  EXPECT_TRUE(DigestMD5_CompareResponseHash(kHTTPAuthorization, Server, "Circle Of Life"));
  EXPECT_FALSE(DigestMD5_CompareResponseHash(kHTTPAuthorization, std::string(kHTTPChallenge) + ", method=GET",
                                             "Circle Of Life"));  // md5-sess by default
  EXPECT_FALSE(DigestMD5_CompareResponseHash(kHTTPAuthorization, Server, "Circle of Life"));

  // The client side: the caller's items after the challenge it received.
  const std::string Given =
      "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
      "qop=auth, nc=00000001, cnonce=\"0a4f113b\", algorithm=MD5, method=GET";
  const std::string Made = DigestMD5_CreateResponseHash(Given, "Mufasa", "Circle Of Life");
  EXPECT_EQ(Made, "Digest response=\"6629fae49393a05397450978507c4ef1\", " + Given.substr(7) +
                      ", username=\"Mufasa\"");
  EXPECT_TRUE(DigestMD5_CompareResponseHash(Made, Made, "Circle Of Life"));

  // SASL client: the RFC 2831 response from its challenge and the client's items.
  const std::string SASL = DigestMD5_CreateResponseHash(
      "Digest realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=auth,nc=00000001,"
      "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\"",
      "chris", "secret");
  EXPECT_EQ(DigestMD5_GetItem("response", SASL), "d388dad90d4bbd760a152321f2143af7");
}

}  // namespace
