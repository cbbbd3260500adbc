/*
 * Rewrites return paths for forwarding (SRS), turns them back for bounces, and makes and checks
 * signed bounce tags (BATV). Parse splits a path into its parts, and rewriting, reversal and
 * verification all build on it. A hash made by SRS_CreateHash when rewriting is computed again
 * when verifying, so both sides must feed it the same text. Nothing is kept between calls: the
 * caller hands in the secret key and, for checks, the time. SRS_CheckedBounceReturnPath joins
 * verification and reversal.
 */
#include "smtp/SPFSRSUnit.h"

#include <openssl/crypto.h>

#include <cctype>

#include "Components/Lib/MimeUnit.h"
#include "core/MD5.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace SPFSRSUnit {

namespace {

/// The parts of a return path at full length (the record's fields are cut
/// to their room; rewriting and reversal must not lose a byte).
struct TSRSParts {
  // With IsSRS true and SRS0 false the path is an SRS1 one.
  bool IsSRS = false;
  bool SRS0 = false;
  std::string LocalPart, LocalDomain, OriginalDomain, TimeStamp, Hash, SRS1OriginalDomain;
};

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  // Prefix must be given in lower case, as only S is folded.
  if (S.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(S[i])) != Prefix[i]) return false;
  return true;
}

bool IsSRSAddress(std::string_view A) {
  // The length test comes first because A[4], the separator, is read.
  return A.size() >= 5 && (StartsWithNoCase(A, "srs0") || StartsWithNoCase(A, "srs1")) &&
         (A[4] == '+' || A[4] == '-' || A[4] == '=');
}

/// Field N (counted from 1) of S split at "="; empty when there is none.
std::string Field(std::string_view S, int N) {
  // Field 3 of "SRS0=h=tt=dom=user" is "tt", and field 6 is empty.
  std::size_t Start = 0;
  for (int i = 1; i < N; ++i) {
    const std::size_t Eq = S.find('=', Start);
    if (Eq == std::string_view::npos) return {};
    Start = Eq + 1;
  }
  const std::size_t End = S.find('=', Start);
  return std::string(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

/// The text from field N (counted from 1) to the end.
std::string FieldsFrom(std::string_view S, int N) {
  // Keeps later "=" signs, so a sender whose local part holds one comes back unharmed.
  std::size_t Start = 0;
  for (int i = 1; i < N; ++i) {
    const std::size_t Eq = S.find('=', Start);
    if (Eq == std::string_view::npos) return {};
    Start = Eq + 1;
  }
  return std::string(S.substr(Start));
}

void SplitAddress(std::string_view A, std::string& Local, std::string& Domain) {
  const std::size_t At = A.find('@');
  if (At == std::string_view::npos) {
    Local = std::string(A);
    Domain.clear();
    return;
  }
  Local = std::string(A.substr(0, At));
  Domain = std::string(A.substr(At + 1));
}

TSRSParts Parse(std::string_view Path) {
  TSRSParts P;
  std::string A = MimeUnit::ValidateEmail(Path, true);
  SplitAddress(A, P.LocalPart, P.LocalDomain);
  // For a plain address the two halves are already filled in, and callers tell the cases apart by
  // IsSRS.
  if (!IsSRSAddress(A)) return P;
  P.IsSRS = true;
  A[4] = '=';
  P.SRS0 = StartsWithNoCase(A, "srs0");
  if (!P.SRS0) {
    P.SRS1OriginalDomain = Field(A, 2);
    // "SRS1=first=h=tt=orig=user@fwd" becomes "SRS0=h=tt=orig=user@fwd" once "first" is taken out,
    // so the field numbers below serve both forms. Missing fields come out empty; IsSRS stays
    // true, so callers that need them must test.
    A = "SRS0=" + FieldsFrom(A, 3);
  }
  P.Hash = Field(A, 2);
  P.TimeStamp = Field(A, 3);
  P.OriginalDomain = Field(A, 4);
  SplitAddress(FieldsFrom(A, 5), P.LocalPart, P.LocalDomain);
  return P;
}

int64_t DayNumber(TDateTime DT) {
  const int64_t Secs = rtl::DateTimeToUnix(DT);
  // Rounds down before 1970 too: second -1 belongs to day -1, where plain division would give 0.
  return Secs >= 0 ? Secs / 86400 : -((-Secs + 86399) / 86400);
}

/// The stamp value of a two-character text (either letter case); -1 when
/// it is not one.
int DecodeTimeStamp(std::string_view TT) {
  if (TT.size() != 2) return -1;
  int V = 0;
  for (char c : TT) {
    const std::size_t I = Base32Table.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (I == std::string_view::npos) return -1;
    // Two digits of base 32: table positions 17 and 0 give 17 * 32 + 0 = 544.
    V = V * 32 + static_cast<int>(I);
  }
  return V;
}

bool SameInConstantTime(std::string_view A, std::string_view B) {
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guessed hash was right.
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

std::string HexOf(std::string_view Raw) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string H;
  for (unsigned char c : Raw) {
    H += Digits[c >> 4];
    H += Digits[c & 15];
  }
  return H;
}

/// HMAC-SHA1 (RFC 2104) of Text under Key, 20 raw bytes.
std::string HMAC_SHA1(std::string_view Key, std::string_view Text) {
  constexpr std::size_t Block = 64;
  // A key over 64 bytes is replaced by its digest, and either kind is then padded with zeros to
  // exactly one block, the length the loop below relies on.
  std::string K = Key.size() > Block ? MD5Unit::SHA1Digest(Key, false) : std::string(Key);
  K.resize(Block, '\0');
  std::string I(Block, '\0'), O(Block, '\0');
  for (std::size_t i = 0; i < Block; ++i) {
    I[i] = static_cast<char>(K[i] ^ 0x36);
    O[i] = static_cast<char>(K[i] ^ 0x5c);
  }
  return MD5Unit::SHA1Digest(O + MD5Unit::SHA1Digest(I + std::string(Text), false), false);
}

bool IsDigits(std::string_view S) {
  for (char c : S)
    if (c < '0' || c > '9') return false;
  // Empty text does not count as digits.
  return !S.empty();
}

}  // namespace

bool SRS_IsReturnPath(std::string_view Path) { return IsSRSAddress(MimeUnit::ValidateEmail(Path, true)); }

bool SRS_ParseReturnPath(std::string_view Path, TSRS_Record& SRS) {
  SRS = TSRS_Record{};
  const TSRSParts P = Parse(Path);
  SRS.SRS0_localpart = P.LocalPart;
  SRS.SRS0_localdomain = P.LocalDomain;
  if (!P.IsSRS) return false;
  SRS.SRS0 = P.SRS0;
  SRS.SRS1_originaldomain = P.SRS1OriginalDomain;
  SRS.SRS0_hash = P.Hash;
  SRS.SRS0_timestamp = P.TimeStamp;
  SRS.SRS0_originaldomain = P.OriginalDomain;
  return true;
}

int SRS_TimeStamp(TDateTime DT) {
  // Two base-32 characters hold 1024 values, so the stamp repeats after 1024 days: day 20000 gives
  // 544.
  const int64_t Day = DayNumber(DT) % 1024;
  return static_cast<int>(Day < 0 ? Day + 1024 : Day);
}

std::string SRS_EncodeTimeStamp(int Stamp) {
  if (Stamp < 0 || Stamp > 1023) return {};
  return {Base32Table[static_cast<std::size_t>(Stamp / 32)], Base32Table[static_cast<std::size_t>(Stamp % 32)]};
}

std::string SRS_CreateHash(std::string_view SecretKey, std::string_view TimeStamp, std::string_view HostName,
                           std::string_view LocalDomain) {
  std::string Text(SecretKey);
  // The stamp is put into upper case so that a change of its letter case on the way does not spoil
  // the hash. LocalDomain takes the whole rewritten address from both callers here, which binds
  // the local part too.
  Text += rtl::UpperCase(TimeStamp);
  Text += HostName;
  Text += LocalDomain;
  Text += SecretKey;
  return MD5Unit::StrMD5(Text, true).substr(0, SRSHashLength);
}

std::string SRS_UpdateReturnPath(std::string_view SecretKey, std::string_view Path, std::string_view LocalDomain) {
  const TSRSParts P = Parse(Path);
  std::string R;
  if (!P.IsSRS) {
    // The null return path (and any text that is no address) stays as it
    // is: a bounce must not get a sender that bounces can return to.
    if (P.LocalPart.empty() || P.LocalDomain.empty()) return MimeUnit::ValidateEmail(Path);
    const std::string TT = SRS_EncodeTimeStamp(SRS_TimeStamp(rtl::NowUTC()));
    const std::string Rewritten = P.LocalPart + "@" + std::string(LocalDomain);
    R = "SRS0+" + SRS_CreateHash(SecretKey, TT, P.LocalDomain, Rewritten) + "=" + TT + "=" + P.LocalDomain + "=" +
        Rewritten;
  } else if (P.SRS0) {
    // The path was rewritten by another forwarder before. Its domain moves to the front, and its
    // hash and stamp are carried along unchanged so that it can still check them.
    R = "SRS1+" + P.LocalDomain + "=" + P.Hash + "=" + P.TimeStamp + "=" + P.OriginalDomain + "=" + P.LocalPart +
        "@" + std::string(LocalDomain);
  } else {
    const std::string A = MimeUnit::ValidateEmail(Path, true);
    // A path that is SRS1 already keeps its local part; only the domain changes, so further hops
    // do not lengthen it.
    R = A.substr(0, A.find('@')) + "@" + std::string(LocalDomain);
  }
  return MimeUnit::ValidateEmail(R);
}

std::string SRS_BounceReturnPath(std::string_view Path, bool Final) {
  const TSRSParts P = Parse(Path);
  if (!P.IsSRS) return MimeUnit::ValidateEmail(Path);
  std::string R;
  // SRS0 goes back to the original sender, SRS1 to the SRS0 address at the forwarder named in it.
  if (P.SRS0)
    R = P.LocalPart + "@" + P.OriginalDomain;
  else
    R = "SRS0+" + P.Hash + "=" + P.TimeStamp + "=" + P.OriginalDomain + "=" + P.LocalPart + "@" +
        P.SRS1OriginalDomain;
  // The inner call passes false, so at most one further step is undone.
  if (Final && SRS_IsReturnPath(R)) R = SRS_BounceReturnPath(R, false);
  return MimeUnit::ValidateEmail(R);
}

bool SRS_VerifyReturnPath(std::string_view SecretKey, std::string_view Path, TDateTime Now) {
  if (SecretKey.empty()) return false;
  const TSRSParts P = Parse(Path);
  if (!P.IsSRS || P.LocalPart.empty() || P.OriginalDomain.empty()) return false;
  const int Stamp = DecodeTimeStamp(P.TimeStamp);
  if (Stamp < 0) return false;
  // Days since the stamp, across the wrap: today 5 and stamp 1020 give -1015, then 9. The 1023 let
  // through below is a stamp one day ahead.
  const int Age = ((SRS_TimeStamp(Now) - Stamp) % 1024 + 1024) % 1024;
  if (Age > SRSMaxAgeDays && Age != 1023) return false;
  if (!P.SRS0) return !P.SRS1OriginalDomain.empty();
  // The address is joined just as SRS_UpdateReturnPath joined it; any other form would give a
  // different hash.
  const std::string Expected =
      SRS_CreateHash(SecretKey, P.TimeStamp, P.OriginalDomain, P.LocalPart + "@" + P.LocalDomain);
  return SameInConstantTime(rtl::LowerCase(P.Hash), Expected);
}

bool SRS_CheckedBounceReturnPath(std::string_view SecretKey, std::string_view Path, bool Final, TDateTime Now,
                                 std::string& Address) {
  Address.clear();
  if (!SRS_VerifyReturnPath(SecretKey, Path, Now)) return false;
  // Asks for one step only, even with Final, because the address it yields must pass verification
  // itself before it is turned back in the next step.
  std::string R = SRS_BounceReturnPath(Path, false);
  if (Final && SRS_IsReturnPath(R)) {
    if (!SRS_VerifyReturnPath(SecretKey, R, Now)) return false;
    R = SRS_BounceReturnPath(R, false);
  }
  Address = R;
  return true;
}

bool BATV_IsReturnPath(std::string_view Path, std::string& Email) {
  Email.clear();
  const std::string A = rtl::LowerCase(MimeUnit::ValidateEmail(Path, true));
  // 17 is "prvs=" (5), a tag of 10, "=" and at least one character of address; it also makes
  // reading A[14] and A[15] valid.
  if (A.size() < 17 || A.compare(0, 4, "prvs") != 0 || A[4] != '=') return false;
  if (A[15] == '=')
    Email = MimeUnit::ValidateEmail(std::string_view(A).substr(16));
  else if (A[14] == '=')
    Email = MimeUnit::ValidateEmail(std::string_view(A).substr(15));
  else
    return false;
  return true;
}

std::string BATV_CreateTag(std::string_view SecretKey, char KeyDigit, int ExpiryDay, std::string_view Address) {
  // Only three digits of the day fit: day 20007 becomes "007".
  const int DDD = ((ExpiryDay % 1000) + 1000) % 1000;
  std::string Head(1, KeyDigit);
  Head += static_cast<char>('0' + DDD / 100);
  Head += static_cast<char>('0' + DDD / 10 % 10);
  Head += static_cast<char>('0' + DDD % 10);
  const std::string Mac = HMAC_SHA1(SecretKey, Head + rtl::LowerCase(MimeUnit::ValidateEmail(Address, true)));
  // One key digit, three day digits and three bytes as six hex digits make the 10 characters
  // BATV_VerifyReturnPath cuts out.
  return Head + HexOf(Mac.substr(0, 3));
}

bool BATV_VerifyReturnPath(std::string_view SecretKey, std::string_view Path, TDateTime Now, std::string& Email) {
  std::string Behind;
  Email.clear();
  if (SecretKey.empty() || !BATV_IsReturnPath(Path, Behind)) return false;
  const std::string A = rtl::LowerCase(MimeUnit::ValidateEmail(Path, true));
  if (A[15] != '=') return false;
  const std::string_view Tag = std::string_view(A).substr(5, 10);
  // Checked before std::stoi, which raises on text without digits.
  if (!IsDigits(Tag.substr(0, 4))) return false;
  const int DDD = std::stoi(std::string(Tag.substr(1, 3)));
  // Days left until expiry, across the wrap at 1000: tag day 3 seen on day 19998 gives 3 - 998 =
  // -995, then 5. A tag that ran out yesterday gives 999.
  const int Ahead = static_cast<int>(((DDD - DayNumber(Now) % 1000) % 1000 + 1000) % 1000);
  if (Ahead > SRSMaxAgeDays) return false;
  // Three digits are enough to rebuild the tag, as BATV_CreateTag reduces the day to them anyway.
  const std::string Expected = BATV_CreateTag(SecretKey, Tag[0], DDD, Behind);
  if (!SameInConstantTime(Tag, Expected)) return false;
  Email = Behind;
  return true;
}

}  // namespace SPFSRSUnit
