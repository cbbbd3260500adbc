// Access tickets of the groupware function layer (see GWAPIUnit.h).

#include <zlib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SecretFile.h"
#include "platform/rtl/SysUtils.h"

namespace GWAPIUnit {

// The configured secret for ticket keys; empty selects the server's secret file. Keys are computed
// again on reading, so changing this value makes the tickets issued before it fail the key check.
std::string TicketSecret;

namespace {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;
using MimeUnit::URLDecode;
using MimeUnit::URLEncode;

/// The `Tickets` row of a short ticket: escaped row id.
constexpr char SQLTicketParams[] = "Select TCK_ID, Tck_Params From Tickets Where TCK_ID = %s";

int64_t UnixNow() { return SystemUnit::DateTimeToUnixTime(rtl::Now()); }

/// The secret the keys are made with: the setting, else the server's own
/// secret file (made on first use); "" when there is none.
std::string KeySecret() {
  // The prefix names the source, so the same text as a setting and in the file still gives
  // different keys.
  if (!TicketSecret.empty()) return "setting\n" + TicketSecret;
  if (CommandUnit::InstallPath.empty()) return {};
  const std::string File = CommandUnit::InstallPath + std::string(TicketSecretFileName);
  static std::mutex Lock;
  static std::string CachedFile, Cached;
  std::lock_guard<std::mutex> G(Lock);
  // The file is read again when the path has changed or the last attempt gave nothing, so a
  // failure is not remembered. The mutex guards both static strings.
  if (CachedFile != File || Cached.empty()) {
    CachedFile = File;
    if (!rtl::ReadOrCreateSecretFile(File, Cached)) Cached.clear();
  }
  return Cached.empty() ? std::string() : "server\n" + Cached;
}

std::string Hex(std::string_view Raw) {
  static const char Digits[] = "0123456789abcdef";
  std::string R;
  R.reserve(Raw.size() * 2);
  for (unsigned char C : Raw) {
    R += Digits[C >> 4];
    R += Digits[C & 15];
  }
  return R;
}

// Collects the differences of all positions before deciding, so the run time does not tell how
// many leading characters of a key were right. Only a different length ends it early.
bool SameInConstantTime(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  unsigned char D = 0;
  for (size_t I = 0; I < A.size(); ++I) D |= static_cast<unsigned char>(A[I] ^ B[I]);
  return D == 0;
}

/// The pairs of URL-query text, values URL-decoded, in their order.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view Text) {
  std::vector<std::pair<std::string, std::string>> R;
  size_t P = 0;
  // The <= gives the empty rest after a closing "&" a pass of its own, which is skipped as an
  // empty item; P then becomes size + 1 and ends the loop. "a=1&&b" gives a with "1" and b with
  // "". Names are not decoded, only values.
  while (P <= Text.size()) {
    size_t E = Text.find('&', P);
    if (E == std::string_view::npos) E = Text.size();
    const std::string_view Item = Text.substr(P, E - P);
    if (!Item.empty()) {
      const size_t Eq = Item.find('=');
      if (Eq == std::string_view::npos)
        R.emplace_back(std::string(Item), std::string());
      else
        R.emplace_back(std::string(Item.substr(0, Eq)), URLDecode(Item.substr(Eq + 1), true));
    }
    P = E + 1;
  }
  return R;
}

// Ignores case in the name and takes the first match; a missing name and an empty value look the
// same.
std::string QueryValue(std::string_view Text, std::string_view Name) {
  for (auto& [N, V] : QueryPairs(Text))
    if (rtl::SameText(N, Name)) return V;
  return {};
}

std::string Compress(std::string_view Data) {
  // compressBound gives room for the worst case; compress2 then sets Size to the length used, and
  // the string is cut to it. The level must remain the default, because Decompress accepts only
  // the two header bytes that this level writes.
  uLongf Size = compressBound(static_cast<uLong>(Data.size()));
  std::string R(Size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(R.data()), &Size, reinterpret_cast<const Bytef*>(Data.data()),
                static_cast<uLong>(Data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  R.resize(Size);
  return R;
}

/// The zlib stream Data inflated; false unless it is exactly the form a
/// ticket is written in: the header of the default level, one deflate
/// stream whose last byte is padded with zero bits, then its Adler-32 and
/// nothing more, at most `kMaxTicketDecoded` bytes inflated. (Inflating
/// alone ignores the padding bits, so a ticket changed there would still
/// read.)
bool Decompress(std::string_view Data, std::string& Out) {
  Out.clear();
  // Two header bytes, at least one byte of deflate data and four bytes of checksum.
  if (Data.size() < 2 + 1 + 4 || static_cast<unsigned char>(Data[0]) != 0x78 ||
      static_cast<unsigned char>(Data[1]) != 0x9C)
    return false;
  // A negative window size selects raw deflate: zlib then checks neither header nor checksum, and
  // this function does both itself.
  z_stream Z{};
  if (inflateInit2(&Z, -MAX_WBITS) != Z_OK) return false;
  // One byte more than allowed, so that a text which is too long shows up as Produced above the
  // limit instead of just filling the buffer.
  std::string Buf(kMaxTicketDecoded + 1, '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data() + 2));
  Z.avail_in = static_cast<uInt>(Data.size() - 2);
  Z.next_out = reinterpret_cast<Bytef*>(Buf.data());
  Z.avail_out = static_cast<uInt>(Buf.size());
  // Block by block up to the end of the last one, where the bits left in
  // the last byte read are its padding.
  bool Ok = false;
  int Unused = 0;
  for (int Step = 0; Step < 4096; ++Step) {
    const uLong In = Z.total_in, Made = Z.total_out;
    if (inflate(&Z, Z_BLOCK) != Z_OK) break;
    // In data_type, 128 means that inflate stopped at a block boundary and 64 that this was the
    // last block. The low three bits then hold the number of unread bits in the last byte.
    if ((Z.data_type & 192) == 192) {
      Ok = true;
      Unused = Z.data_type & 7;
      break;
    }
    // Stops when a call makes no progress or the output is full, both without reaching the last
    // block, so Ok stays false.
    if ((Z.total_in == In && Z.total_out == Made) || Z.avail_out == 0) break;
  }
  const size_t LastRead = 2 + static_cast<size_t>(Z.total_in);
  // Finishes the stream after its last block. Exactly the four checksum bytes must then be left,
  // so extra bytes after a ticket are refused.
  if (Ok) Ok = inflate(&Z, Z_FINISH) == Z_STREAM_END;
  const uInt Left = Z.avail_in;
  const size_t Produced = Z.total_out;
  inflateEnd(&Z);
  if (!Ok || Left != 4 || Produced > kMaxTicketDecoded || LastRead < 3) return false;
  const size_t End = Data.size() - 4;
  const unsigned char LastByte = static_cast<unsigned char>(Data[LastRead - 1]);
  // Deflate fills bytes from the lowest bit, so the unread bits are the highest ones. With Unused
  // = 3 the shift is 5: a last byte of 0x05 gives 0 and passes, 0x25 gives 1 and is refused.
  if (Unused > 0 && (LastByte >> (8 - Unused)) != 0) return false;
  Buf.resize(Produced);
  const uLong Sum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(Buf.data()),
                            static_cast<uInt>(Buf.size()));
  // The checksum is stored with its highest byte first: shifts of 24, 16, 8 and 0.
  for (int I = 0; I < 4; ++I)
    if (static_cast<unsigned char>(Data[End + static_cast<size_t>(I)]) != ((Sum >> (24 - 8 * I)) & 0xFF))
      return false;
  Out = std::move(Buf);
  return true;
}

/// "r=" of a ticket: decimal digits only, fitting 32 bits.
bool ReadRightsValue(std::string_view S, uint32_t& V) {
  // Ten digits cannot overflow the 64-bit N, and the limit check afterwards decides: 4294967295
  // passes, 4294967296 does not. V is written only on success.
  if (S.empty() || S.size() > 10) return false;
  uint64_t N = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return false;
    N = N * 10 + static_cast<uint64_t>(C - '0');
  }
  if (N > UINT32_MAX) return false;
  V = static_cast<uint32_t>(N);
  return true;
}

/// False when the expiry cannot be read; Expired := it lies at or before Now.
bool CheckExpiry(std::string_view E, int64_t Now, bool& Expired) {
  Expired = false;
  // No expiry, or "0", means the ticket does not expire.
  if (E.empty() || E == "0") return true;
  // Eighteen digits fit into int64_t, so the loop cannot overflow.
  if (E.size() > 18) return false;
  int64_t N = 0;
  for (char C : E) {
    if (C < '0' || C > '9') return false;
    N = N * 10 + (C - '0');
  }
  Expired = N <= Now;
  return true;
}

/// Inserts the `Tickets` row; "t=" and the encoded id, "" when not stored.
std::string CreateDBTicket(TGWSessionObject& Session, std::string_view TicketParams) {
  const std::string Now = std::to_string(UnixNow());
  // The ticket text has "&" and "=" of its own, so it is encoded once more to stay one value of
  // this field list.
  const std::string Add = "Tck_Params=" + URLEncode(TicketParams) + "&Tck_Created=" + Now + "&Tck_Accessed=" + Now;
  std::string ID;
  const std::string SQL = CalendarCore::ProcessParams({}, ID, "Tickets", "TCK_ID", Add, true, {});
  if (SQL.empty() || ID.empty()) return {};
  if (!GWHelperUnit::TransactionDoQuery(Session, SQL, false)) return {};
  return "t=" + URLEncode(ID);
}

}  // namespace

// Swaps the three Base64 characters that have a meaning in URLs for others, or back again:
// "a+b/cQ==" becomes "a.b,cQ__". Other characters pass unchanged.
std::string SafeBase64(std::string_view B64, bool Encode) {
  std::string R(B64);
  for (char& C : R) {
    if (Encode) {
      if (C == '+') C = '.';
      else if (C == '=') C = '_';
      else if (C == '/') C = ',';
    } else {
      if (C == '.') C = '+';
      else if (C == '_') C = '=';
      else if (C == ',') C = '/';
    }
  }
  return R;
}

// The key covers the full parameter text, so changing any field, such as the rights or the expiry,
// calls for a new key. Without a secret the result is "", which CreateTicket and ReadTicket treat
// as failure.
std::string TicketKey(std::string_view Ticket, bool) {
  const std::string Secret = KeySecret();
  if (Secret.empty()) return {};
  return Hex(MD5Unit::HMAC_SHA256(Secret, "ticket\n" + std::string(Ticket)));
}

std::string CreateTicket(std::string_view GroupSessionID, std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = 0;
    if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index) || !S) return {};
    // An anonymous session cannot issue tickets, so a session opened from a ticket cannot pass on
    // further ones. The owner id is needed as the issuer.
    if (S->Anonymous || S->OwnerID.empty()) return {};
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    const uint32_t Asked =
        CalendarCore::RightsValue(static_cast<uint32_t>(rtl::StrToIntDef(QueryValue(Params, "rights"), 0)));
    // The issuer cannot give more than the group session has: asked for 6 where the session has 3,
    // the ticket gets 2.
    const uint32_t Rights = Asked & G.Rights.Value;
    // ReadTicket demands exactly these seven names in this order; a change here has to be made
    // there too, and it makes older tickets unreadable.
    const std::string TicketParams = "g=" + URLEncode(G.GroupID) + "&f=" + URLEncode(G.GroupFolder) +
                                     "&c=" + URLEncode(G.FolderType) + "&s=" + URLEncode(S->OwnerID) +
                                     "&r=" + std::to_string(Rights) + "&e=" +
                                     URLEncode(QueryValue(Params, "expire")) + "&i=" +
                                     URLEncode(QueryValue(Params, "id"));
    const std::string Key = TicketKey(TicketParams, false);
    if (Key.empty()) return {};
    std::string Text = TicketParams;
    if (QueryValue(Params, "short") == "1") {
      // The key was made from the full parameters above, not from the short text. The row only
      // shortens the ticket, and a changed row fails the key check.
      Text = CreateDBTicket(*S, TicketParams);
      if (Text.empty()) return {};
    }
    Text += "&k=" + URLEncode(Key);
    const std::string Packed = Compress(Text);
    if (Packed.empty()) return {};
    return SafeBase64(Base64::Base64Encode(Packed), true);
  } catch (...) {
    return {};
  }
}

bool ReadTicket(std::string_view Ticket, int64_t Now, TTicketInfo& Info, std::string* Why) {
  Info = TTicketInfo{};
  // Each failure clears Info, so fields read before the error do not reach the caller.
  auto Fail = [&](const char* Reason) {
    Info = TTicketInfo{};
    if (Why) *Why = Reason;
    return false;
  };
  try {
    if (Ticket.empty() || Ticket.size() > kMaxTicketText) return Fail("format");
    const std::string B64 = SafeBase64(Ticket, false);
    const std::string Packed = Base64::Base64Decode(B64);
    // Only the exact form a ticket is written in: the lenient decoder
    // would take other texts for the same bytes.
    if (Base64::Base64Encode(Packed) != B64) return Fail("format");
    std::string Text;
    if (!Decompress(Packed, Text)) return Fail("format");
    // Values are encoded and hold no plain "&", so the last "&k=" is where the key begins; K + 3
    // skips those three characters.
    const size_t K = Text.rfind("&k=");
    if (K == std::string::npos) return Fail("format");
    const std::string Key = URLDecode(std::string_view(Text).substr(K + 3), true);
    std::string Params = Text.substr(0, K);
    // A lone "t=" item marks the short form. Its row supplies the parameter text, and from there
    // both forms take the same path.
    if (Params.rfind("t=", 0) == 0 && Params.find('&') == std::string::npos) {
      Info.RowID = URLDecode(std::string_view(Params).substr(2), true);
      if (Info.RowID.empty()) return Fail("format");
      std::string R = CalendarDB::DBOpenQueryGetResult(
          rtl::Format(SQLTicketParams, {CalendarCore::FormatQuotedString(Info.RowID)}));
      CalendarCore::TResultFields Fields;
      if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false) || R.empty()) return Fail("unknown");
      Params = CalendarCore::GetFieldResult(R.substr(0, R.find('\n')), "Tck_Params", Fields);
    }
    const std::string Expected = TicketKey(Params, false);
    // Checked before the fields are read, so only text that carries a matching key is interpreted.
    if (Expected.empty() || !SameInConstantTime(Key, Expected)) return Fail("key");
    const std::string RowID = Info.RowID;
    std::vector<std::string> Names;
    for (auto& [N, V] : QueryPairs(Params)) {
      Names.push_back(N);
      if (N == "g") Info.GroupID = V;
      else if (N == "f") Info.Folder = V;
      else if (N == "c") Info.FolderType = V;
      else if (N == "s") Info.Issuer = V;
      else if (N == "e") Info.Expire = V;
      else if (N == "i") Info.ItemID = V;
      else if (N == "r") {
        if (!ReadRightsValue(V, Info.Rights)) return Fail("format");
      }
    }
    // Comparing the whole list refuses missing, repeated, unknown and reordered names at once.
    if (Names != std::vector<std::string>{"g", "f", "c", "s", "r", "e", "i"}) return Fail("format");
    if (Info.GroupID.empty() || Info.Issuer.empty()) return Fail("format");
    bool Expired = false;
    if (!CheckExpiry(Info.Expire, Now, Expired)) return Fail("format");
    if (Expired) return Fail("expired");
    Info.RowID = RowID;
    if (Why) Why->clear();
    return true;
  } catch (...) {
    return Fail("format");
  }
}

// Turns a valid ticket into a new anonymous session with one folder and returns its group session
// id. The group's owner is looked up now, not taken from the ticket, so a group without an owner
// can no longer be opened.
std::string OpenTicket(std::string_view Ticket) {
  try {
    TTicketInfo Info;
    if (!ReadTicket(Ticket, UnixNow(), Info)) return {};
    const std::string Owner = GWHelperUnit::GetGroupOwner(Info.GroupID);
    if (Owner.empty()) return {};
    TGWSessionObject* S = GWHelperUnit::CreateGWSessionObject(false);
    if (!S) return {};
    S->Anonymous = true;
    S->Sharing = true;
    CalendarCore::TGroupRights Rights;
    CalendarCore::ParseRights(Rights, Info.Rights, false);
    GWHelperUnit::AddBlankGroup(*S, Info.GroupID, Owner, Rights);
    TGroupSession& G = S->GroupSessions.back();
    G.GroupType = GWHelperUnit::gtFolder;
    G.GroupFolder = Info.Folder;
    G.FolderType = Info.FolderType;
    // Kept for later decisions made on behalf of the issuer, such as whether automatic revisions
    // are on.
    G.TicketIssuer = Info.Issuer;
    G.TicketID = Info.ItemID;
    return G.GroupSessionID;
  } catch (...) {
    return {};
  }
}

}  // namespace GWAPIUnit
