#pragma once
// SPFSRSUnit: return paths of the Sender Rewriting Scheme (SRS) and
// BATV-tagged return paths.
//
// A foreign sender's return path is rewritten into an address of a local
// domain when its message is forwarded to a remote host, so that the
// receiver's SPF check passes and a bounce still finds the sender:
//   SRS0 (first hop): "SRS0+" H "=" TT "=" sender domain "=" local part
//                     "@" rewriting domain
//   SRS1 (next hop):  "SRS1+" first forwarder's domain "=" H "=" TT "="
//                     sender domain "=" local part "@" rewriting domain
// H is 16 hex digits of MD5 over the key, the stamp, the sender and the
// rewriting domain; TT is the day number modulo 1024 in two base-32
// characters (RFC 4648 alphabet).
//
// Recognising and reversing (`SRS_IsReturnPath`, `SRS_BounceReturnPath`,
// `BATV_IsReturnPath`) are plain text operations that check nothing: they
// serve address matching. A decision to deliver a bounce to the address a
// return path stands for goes through the checked forms
// (`SRS_VerifyReturnPath`, `SRS_CheckedBounceReturnPath`,
// `BATV_VerifyReturnPath`), which compare the hash in constant time and
// refuse a stamp older than `SRSMaxAgeDays`.
//
// All routines are pure: they read only their arguments (and the clock, for
// the current day) and never raise.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/ShortString.h"

namespace SPFSRSUnit {

using TDateTime = double;

/// The parts of a parsed return path.
struct TSRS_Record {
  bool SRS0 = false;                        ///< an SRS0 address (false for SRS1)
  rtl::TShortString<63> SRS0_localpart{};     ///< local part of the sender's address
  rtl::TShortString<127> SRS0_localdomain{};  ///< domain of the rewritten address
  rtl::TShortString<127> SRS0_originaldomain{};  ///< domain of the sender's address
  rtl::TShortString<15> SRS0_timestamp{};     ///< the two-character time stamp
  rtl::TShortString<63> SRS0_hash{};          ///< the hash
  rtl::TShortString<127> SRS1_originaldomain{};  ///< SRS1: the first forwarder's domain
};

/// The base-32 alphabet of RFC 4648.
inline constexpr std::string_view Base32Table = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
/// Characters of the hash in a written address.
inline constexpr std::size_t SRSHashLength = 16;
/// Oldest time stamp (in days) that a checked reversal accepts; a stamp of
/// tomorrow is accepted too (clocks of two hosts may differ).
inline constexpr int SRSMaxAgeDays = 21;

/// True for "SRS0" or "SRS1" (any letter case) followed by "+", "-" or "=",
/// at least five characters, after reducing Path to its bare address.
bool SRS_IsReturnPath(std::string_view Path);
/// SRS := zero, then the parts of Path (see the header comment); the local
/// part and domain are filled for any address. True when Path is an SRS
/// address. Fields longer than their room are cut.
bool SRS_ParseReturnPath(std::string_view Path, TSRS_Record& SRS);
/// The day number of DT (Unix time / 86,400) modulo 1024: 0 to 1023.
int SRS_TimeStamp(TDateTime DT);
/// The two-character text of Stamp (0 to 1023); empty for any other value.
std::string SRS_EncodeTimeStamp(int Stamp);
/// The 16 lower-case hex digits of MD5(SecretKey + upper-cased TimeStamp +
/// HostName + LocalDomain + SecretKey).
std::string SRS_CreateHash(std::string_view SecretKey, std::string_view TimeStamp, std::string_view HostName,
                           std::string_view LocalDomain);
/// The return path rewritten for forwarding through LocalDomain: a plain
/// address becomes SRS0 (stamped now), an SRS0 address SRS1, an SRS1
/// address only changes its domain. Normalised with angle brackets.
std::string SRS_UpdateReturnPath(std::string_view SecretKey, std::string_view Path, std::string_view LocalDomain);
/// The address an SRS return path stands for (SRS0: the sender; SRS1: the
/// SRS0 address at the first forwarder); with Final an SRS result is
/// reversed once more. Checks nothing. Normalised with angle brackets.
std::string SRS_BounceReturnPath(std::string_view Path, bool Final);
/// True when Path is an SRS0 address that this server made with SecretKey
/// (hash compared in constant time) and whose stamp is at most
/// `SRSMaxAgeDays` old on the day of Now; or an SRS1 address with a stamp
/// in that window (its hash belongs to the first forwarder, which checks it
/// when the bounce reaches it). False for anything else, an empty key
/// included.
bool SRS_VerifyReturnPath(std::string_view SecretKey, std::string_view Path, TDateTime Now);
/// `SRS_BounceReturnPath(Path, Final)` into Address when
/// `SRS_VerifyReturnPath` accepts Path (and, with Final, the SRS0 address an
/// SRS1 address resolves to is checked again); otherwise false and Address
/// empty.
bool SRS_CheckedBounceReturnPath(std::string_view SecretKey, std::string_view Path, bool Final, TDateTime Now,
                                 std::string& Address);

/// True for a BATV-tagged path ("prvs=", a tag of 10 or 9 characters, "=",
/// the address; at least 17 characters, compared in lower case); Email :=
/// the address behind the tag (normalised with brackets), else empty.
/// Checks nothing.
bool BATV_IsReturnPath(std::string_view Path, std::string& Email);
/// The tag of a BATV address of the form "prvs=KDDDSSSSSS=address": K a key
/// digit, DDD the expiry day (day number modulo 1000), SSSSSS the first six
/// hex digits of HMAC-SHA1(SecretKey, "KDDD" + address in lower case).
std::string BATV_CreateTag(std::string_view SecretKey, char KeyDigit, int ExpiryDay, std::string_view Address);
/// True when Path is a BATV address whose tag has that form, names an
/// expiry day that has not passed on the day of Now and lies at most
/// `SRSMaxAgeDays` ahead (days counted modulo 1000), and whose hash
/// matches under SecretKey (constant time); Email := the address, else
/// empty. Nine-character tags and an empty key are refused.
bool BATV_VerifyReturnPath(std::string_view SecretKey, std::string_view Path, TDateTime Now, std::string& Email);

}  // namespace SPFSRSUnit
