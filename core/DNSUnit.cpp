/*
 * Turns host names, addresses and block-list entries into text or yes/no answers through a client
 * that lives for one call. The routines share the settings object each new client points to, and
 * GetHostIP falls back on a second one built on first use. DNSGetQuery decodes the raw response
 * and writes lines; ParseSRVLines turns its SRV lines back into records, from which
 * SelectSRVRecord picks one. CheckDNSBL walks the list in order and leaves the look-up in a zone
 * to CheckRBLServer. IsLocalHost rests on GetHostIP when it is given a name.
 */
#include "core/DNSUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "core/DNSQueryUnit.h"
#include "core/IPHelper.h"
#include "core/IPv6Unit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"

namespace DNSUnit {

using DNSQueryUnit::TDNSQueryCache;
using DNSQueryUnit::TDNSQueryProperties;

namespace {

/// Compile flag of the block-list match expressions (extended syntax).
constexpr int32_t MatchServerFlags = 256;

// For "a;b" the part before the first ';' is kept. Without a ';' find gives npos and substr
// returns the whole text, so a single server and an empty list need no case of their own.
std::string FirstSystemDNS() {
  const std::string All = IPHelper::GetSystemDNS();
  return All.substr(0, All.find(';'));
}

/// A client on the shared settings.
std::unique_ptr<TDNSQueryCache> NewClient() {
  // The global is read once, so the cache, the cache switch and Properties come from the same
  // settings object. When it is null, Properties stays null, which DNSGetQuery and GetHostIP test
  // to supply a server themselves.
  TDNSQueryProperties* P = DNSQueryUnit::GlobalDNSProperties;
  auto Q = std::make_unique<TDNSQueryCache>(P ? P->CacheObject : nullptr, P && P->UseCache);
  Q->Properties = P;
  return Q;
}

/// Settings used when the hosting program published none: the hosts file
/// and the first system DNS server, read once.
TDNSQueryProperties* FallbackProperties() {
  // Threads that meet here on the first call wait until one of them has filled the object. The
  // static keeps ownership and callers borrow the pointer. A later change of the system's DNS
  // server is not picked up.
  static std::once_flag Once;
  static std::unique_ptr<TDNSQueryProperties> P;
  std::call_once(Once, [] {
    P = std::make_unique<TDNSQueryProperties>();
    P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
    P->Retry = 1;
    P->Timeout = 3;
    P->Server[0] = FirstSystemDNS();
    P->ServerCount = P->Server[0].empty() ? 0 : 1;
  });
  return P.get();
}

// The value is already in network byte order, so it goes into s_addr unswapped.
std::string DottedIPv4(uint32_t NetworkOrder) {
  in_addr A{};
  A.s_addr = NetworkOrder;
  char Buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &A, Buf, sizeof Buf) ? std::string(Buf) : std::string();
}

/// Whether the entry lists the reversed address Reversed. Note receives the
/// entry's note, or for a TXT zone without one its first TXT text.
bool CheckRBLServer(const std::string& Reversed, std::string_view Entry, std::string_view MatchServer,
                    std::string& Note) {
  // The note is split off before the comma is looked for, so a comma inside a note is not taken
  // for the flag separator. "bl.example,1; spam source" gives the zone "bl.example", the flag "1"
  // and the note "spam source".
  const size_t Semi = Entry.find(';');
  Note = Semi == std::string_view::npos ? std::string() : rtl::Trim(Entry.substr(Semi + 1));
  const std::string_view ZoneFlag = Entry.substr(0, Semi);
  const size_t Comma = ZoneFlag.find(',');
  const std::string Zone = rtl::Trim(ZoneFlag.substr(0, Comma));
  const std::string Flag = Comma == std::string_view::npos ? std::string() : rtl::Trim(ZoneFlag.substr(Comma + 1));
  if (Zone.empty()) return false;
  const std::string Name = Reversed + "." + Zone;

  auto Q = NewClient();
  bool TXT = Flag == "1";
  bool Ok = TXT ? Q->TXTLookup(Name) : Q->ALookup(Name);
  // A failed TXT look-up is repeated for A records. TXT is cleared with it, because the code below
  // uses it to decide whether the answer is read as text or as an address.
  if (!Ok && TXT) {
    TXT = false;
    Ok = Q->ALookup(Name);
  }
  // An address that is not listed normally comes back as response code 3 (no such name), so an
  // answered query alone does not mean a listing.
  if (!Ok || Q->ResponseCode() != 0 || Q->ResponseANCount() == 0) return false;
  if (!MatchServer.empty()) {
    // The expression is held against the first answer: its text for TXT, its dotted address for A.
    const std::string First = TXT ? Q->GetHostname(0) : DottedIPv4(Q->GetAddress(0));
    if (!RegEx::regexsearch(MatchServer, First, MatchServerFlags)) return false;
  }
  if (TXT && Note.empty()) Note = rtl::Trim(Q->GetHostname(0));
  return true;
}

}  // namespace

void DNSGetQuery(std::string_view Host, int32_t QType, std::string& Result) {
  Result.clear();
  if (Host.empty()) return;
  auto Q = NewClient();
  if (!Q->Properties) Q->SetServer(FirstSystemDNS());
  const std::string Name(Host);
  const bool Ok = QType == DNSQueryUnit::DNS_TYPE_PTR ? Q->PTRLookup(Name, true) : Q->DNSLookup(Name, QType);
  if (!Ok || Q->ResponseCode() != 0) return;

  // Each answer is read again from the message, so that every line shows
  // that very record.
  using namespace DNSQueryUnit;
  // M is a view, so Q must stay alive and must not start another look-up until both loops are
  // done.
  const std::string_view M = Q->ResponseBuffer();
  size_t Pos = DNSHeaderSize;
  std::string Name_;
  // Questions have no fixed length and must be decoded to find where the answers begin. A bad
  // question sets Pos to DNSDecodeError, which also keeps the answer loop from running.
  for (int I = 0; I < Q->ResponseQDCount() && Pos != DNSDecodeError; ++I) {
    int32_t T = 0, C = 0;
    Pos = DecodeQuestion(M, Pos, Name_, T, C);
  }
  for (int I = 0; I < Q->ResponseANCount() && Pos != DNSDecodeError; ++I) {
    int32_t Type_ = 0, Class_ = 0;
    uint32_t TTL = 0;
    size_t DataPos = 0, DataLen = 0;
    // Next is where the following record starts, whatever the decoder for this type makes of the
    // data. A record with bad data therefore adds no line, yet the walk goes on behind it.
    const size_t Next = DecodeAnswer(M, Pos, Name_, Type_, Class_, TTL, DataPos, DataLen);
    if (Next == DNSDecodeError) break;
    // The view starts at the message start, because compressed names point back to earlier
    // offsets, and stops at the end of this record, so a decoder cannot read into the next one.
    // With DataPos 40 and DataLen 4 it covers the first 44 bytes.
    const std::string_view Data = M.substr(0, DataPos + DataLen);
    std::string Line;
    bool Has = false;
    switch (Type_) {
      case DNS_TYPE_A: {
        uint32_t A = 0;
        if (DataLen == 4 && DecodeAData(Data, DataPos, A) != DNSDecodeError) {
          Line = DottedIPv4(A);
          Has = true;
        }
        break;
      }
      case DNS_TYPE_AAAA: {
        IPv6Unit::TInAddr6 A{};
        if (DataLen == 16 && DecodeAAAAData(Data, DataPos, A) != DNSDecodeError) {
          Line = IPv6Unit::ConvertAddrIn6ToString(A);
          Has = true;
        }
        break;
      }
      case DNS_TYPE_CNAME:
      case DNS_TYPE_PTR:
        Has = DecodePTRData(Data, DataPos, Line) != DNSDecodeError;
        break;
      case DNS_TYPE_TXT:
        // TXT data is a run of length-prefixed strings without an end mark, so the decoder needs
        // DataLen to know where to stop.
        Has = DecodeTXTData(Data, DataPos, DataLen, Line) != DNSDecodeError;
        break;
      case DNS_TYPE_MX: {
        int32_t Pref = 0;
        std::string Exchange;
        if (DecodeMXData(Data, DataPos, Pref, Exchange) != DNSDecodeError) {
          Line = std::to_string(Pref) + " " + Exchange;
          Has = true;
        }
        break;
      }
      case DNS_TYPE_SRV: {
        int32_t Priority = 0, Weight = 0, Port = 0;
        std::string Target;
        if (DecodeSRVData(Data, DataPos, Priority, Weight, Port, Target) != DNSDecodeError) {
          // ParseSRVLines relies on this order and on the single blanks between the fields.
          Line = std::to_string(Priority) + " " + std::to_string(Weight) + " " + std::to_string(Port) + " " + Target;
          Has = true;
        }
        break;
      }
      case DNS_TYPE_NAPTR: {
        int32_t Order = 0, Pref = 0;
        std::string Flags, Service, RegExp, Replacement;
        if (DecodeNAPTRData(Data, DataPos, Order, Pref, Flags, Service, RegExp, Replacement) != DNSDecodeError) {
          // An empty field leaves two blanks in a row, as in "10 50 s SIP+D2U  host" with no
          // regexp.
          Line = std::to_string(Order) + " " + std::to_string(Pref) + " " + Flags + " " + Service + " " + RegExp +
                 " " + Replacement;
          Has = true;
        }
        break;
      }
      default:
        break;
    }
    // The line end is added after the escaping; otherwise it would itself come out as "\013\010".
    if (Has) Result += EscapeControlBytes(Line) + "\r\n";
    Pos = Next;
  }
}

// Entries are tried in text order and the first one that lists the address decides, so a
// white-list entry helps only when it stands above the block-list entry it is to override.
bool CheckDNSBL(std::string_view IP, std::string& Server, std::string_view RBLFileContents,
                std::string_view ServerToCheck, std::string_view MatchServer) {
  if (IP.empty()) return true;
  const std::string Reversed = SocketsUnit::ReverseIP(IP);
  std::string Note;
  if (!ServerToCheck.empty()) return !CheckRBLServer(Reversed, ServerToCheck, MatchServer, Note);
  size_t Start = 0;
  // When the last line has no LF, End is the text size and Start becomes size + 1, which ends the
  // loop. A final LF gives one more empty entry, which is skipped.
  while (Start <= RBLFileContents.size()) {
    size_t End = RBLFileContents.find('\n', Start);
    if (End == std::string_view::npos) End = RBLFileContents.size();
    std::string Entry = rtl::Trim(StringUnit::CommentString(RBLFileContents.substr(Start, End - Start), 0));
    Start = End + 1;
    if (Entry.empty()) continue;
    bool White = false;
    // The class is a single character before a ':', so "1:zone" is white, "2:zone" is block, and a
    // plain "zone" is block as well.
    if (Entry.size() >= 2 && Entry[1] == ':') {
      White = Entry[0] == '1';
      Entry = rtl::Trim(std::string_view(Entry).substr(2));
    }
    if (!CheckRBLServer(Reversed, Entry, MatchServer, Note)) continue;
    if (White) return true;
    // CheckRBLServer sets Note anew on each call, so it belongs to this entry and not to an
    // earlier one.
    Server = Note.empty() ? Entry : Note;
    return false;
  }
  return true;
}

bool GetPTR(std::string_view IP, std::string& PTR) {
  PTR.clear();
  if (IP.empty()) return false;
  if (IP == "127.0.0.1" || SocketsUnit::MatchIP(IP, "192.168.*.*") || SocketsUnit::MatchIP(IP, "10.*.*.*") ||
      SocketsUnit::MatchIP(IP, "172.16-31.*.*")) {
    PTR = IP;
    return true;
  }
  auto Q = NewClient();
  if (!Q->PTRLookup(std::string(IP), true)) return true;
  // Code 2 is a server failure and says nothing about the name, so it is treated like no answer.
  // Code 3, no such name, gives false.
  if (Q->ResponseCode() != 0 && Q->ResponseCode() != 2) return false;
  // Other records, such as a CNAME of a delegated reverse zone, can stand among the answers, hence
  // the type test. The tag serves as index for GetHostname and must not be negative.
  for (int I = 0; I < Q->ResponseANCount(); ++I)
    if (Q->GetAnswerType(I) == DNSQueryUnit::DNS_TYPE_PTR && Q->GetAnswerTag(I) >= 0)
      PTR = EscapeControlBytes(Q->GetHostname(Q->GetAnswerTag(I)));
  return true;
}

std::string EscapeControlBytes(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (const char C : Text) {
    // Where char is signed, bytes from 128 up would be negative and pass the test below 32; the
    // cast keeps UTF-8 text unescaped. Byte 127 gives the digits 1, 2 and 7.
    const auto B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127) {
      Result += '\\';
      Result += static_cast<char>('0' + B / 100);
      Result += static_cast<char>('0' + B / 10 % 10);
      Result += static_cast<char>('0' + B % 10);
    } else {
      Result += C;
    }
  }
  return Result;
}

std::vector<TSRVRecord> ParseSRVLines(std::string_view Lines) {
  std::vector<TSRVRecord> Result;
  size_t Start = 0;
  while (Start < Lines.size()) {
    size_t End = Lines.find('\n', Start);
    if (End == std::string_view::npos) End = Lines.size();
    // Cutting at LF leaves the CR of the line end, which Trim removes so that it does not become
    // part of the target.
    const std::string Line = rtl::Trim(Lines.substr(Start, End - Start));
    Start = End + 1;
    std::vector<std::string> Fields;
    // Runs of blanks yield no empty fields. "10 5 5060 sip.example." becomes priority 10, weight
    // 5, port 5060 and target "sip.example".
    for (size_t From = 0; From < Line.size() && Fields.size() < 5;) {
      size_t Blank = Line.find(' ', From);
      if (Blank == std::string::npos) Blank = Line.size();
      if (Blank > From) Fields.push_back(Line.substr(From, Blank - From));
      From = Blank + 1;
    }
    if (Fields.size() < 4) continue;
    TSRVRecord R;
    // strtol gives 0 for text that is no number, so such a line is kept with a 0 in that field.
    R.Priority = static_cast<int32_t>(std::strtol(Fields[0].c_str(), nullptr, 10));
    R.Weight = static_cast<int32_t>(std::strtol(Fields[1].c_str(), nullptr, 10));
    R.Port = static_cast<int32_t>(std::strtol(Fields[2].c_str(), nullptr, 10));
    R.Target = Fields[3];
    if (!R.Target.empty() && R.Target.back() == '.') R.Target.pop_back();
    Result.push_back(std::move(R));
  }
  return Result;
}

int SelectSRVRecord(std::span<const TSRVRecord> Records, uint64_t Random) {
  if (Records.empty()) return -1;
  int32_t Lowest = Records[0].Priority;
  for (const TSRVRecord& R : Records) Lowest = std::min(Lowest, R.Priority);
  // Of the lowest priority: weight 0 first, then the others in answer order.
  std::vector<size_t> Order;
  // Pass 0 collects the records of weight 0 or less, pass 1 the others, both in answer order.
  for (int Pass = 0; Pass < 2; ++Pass)
    for (size_t I = 0; I < Records.size(); ++I)
      if (Records[I].Priority == Lowest && ((Records[I].Weight <= 0) == (Pass == 0))) Order.push_back(I);
  if (Order.size() == 1 && Records[Order[0]].Target.empty()) return -1;
  uint64_t Total = 0;
  for (size_t I : Order) Total += static_cast<uint64_t>(std::max(0, Records[I].Weight));
  // With the weights 0, 1 and 3 the total is 4 and Pick runs from 0 to 4: 0 takes the first
  // record, 1 the second, and 2 to 4 the third.
  const uint64_t Pick = Random % (Total + 1);
  uint64_t Sum = 0;
  for (size_t I : Order) {
    Sum += static_cast<uint64_t>(std::max(0, Records[I].Weight));
    if (Sum >= Pick && !Records[I].Target.empty()) return static_cast<int>(I);
  }
  // Reached when no record from the picked one onward has a target; the first one that has a name
  // is taken instead.
  for (size_t I : Order)
    if (!Records[I].Target.empty()) return static_cast<int>(I);
  return -1;
}

std::string GetHostIP(std::string_view Host) {
  if (Host.empty()) return {};
  auto Q = NewClient();
  if (!Q->Properties) Q->Properties = FallbackProperties();
  if (!Q->ALookup(std::string(Host)) || Q->ResponseCode() != 0 || Q->ARecordCount() == 0) return {};
  return DottedIPv4(Q->GetAddress(0));
}

bool IsLocalHost(std::string_view Host) {
  if (Host.empty()) return false;
  const std::string Address = SocketsUnit::IsHostName(Host) ? GetHostIP(Host) : std::string(Host);
  if (Address.empty()) return false;
  // The ';' on both sides keeps an address ending in ".1" from matching one ending in ".12". This
  // needs a ';' behind the last address of the list too, since one is added here only at the
  // front.
  return (";" + IPHelper::GetLocalIPs()).find(";" + Address + ";") != std::string::npos;
}

}  // namespace DNSUnit
