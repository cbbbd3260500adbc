/*
 * Takes a request to send a text, given as a URL query, and queues it as one PDU per part. SMSHTTP
 * leads the way through authentication, gateway check, outgoing rules, number check, splitting and
 * queueing. The rules come before the number check because they can replace both number and
 * gateway. A request for an unknown or disabled gateway skips the rules but is still built, so
 * that its sender can be told, and is not queued. The user data header must be complete before
 * splitting, apart from the concatenation element, because its length reduces the room in each
 * part.
 */
#include "messaging/SMSGatewayRequest.h"

#include <algorithm>
#include <memory>
#include <random>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/ContentFilterUnit.h"
#include "messaging/SMSClassUnitPDU.h"
#include "messaging/SMSGatewayUsers.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMSGateway {

using namespace SMSClassUnit;
using StructureUnit::MailServer;

namespace {

// Does not throw on bad input: blank or non-numeric text gives 0, and digits before other
// characters count, so "12abc" is 12. 3000000000 is clamped to INT32_MAX, while a value too long
// even for long long gives 0.
int32_t IntValue(const std::string& S) {
  const std::string T = rtl::Trim(S);
  if (T.empty()) return 0;
  try {
    const long long V = std::stoll(T);
    return V > INT32_MAX ? INT32_MAX : V < INT32_MIN ? INT32_MIN : static_cast<int32_t>(V);
  } catch (...) {
    return 0;
  }
}

/// Length of Text in the units of a coding.
size_t UnitCount(std::string_view Text, int Coding) {
  if (Coding == SMSCoding8Bit) return Text.size();
  if (Coding == SMSCodingUCS2) return rtl::UTF8Decode(Text).size();
  const int N = GSM0338_SeptetCount(Text);
  return N < 0 ? Text.size() : static_cast<size_t>(N);
}

/// The first Count code points of a UTF-8 text (octets for raw data).
std::string_view LeadingCodePoints(std::string_view Text, size_t Count, bool Octets) {
  if (Octets) return Text.substr(0, std::min(Text.size(), Count));
  size_t I = 0;
  for (size_t N = 0; I < Text.size() && N < Count; ++N) {
    // Takes the lead octet, then the continuation octets after it, so a character is not cut in
    // half. The result is a view into Text and lives no longer than it.
    ++I;
    while (I < Text.size() && (static_cast<unsigned char>(Text[I]) & 0xC0) == 0x80) ++I;
  }
  return Text.substr(0, I);
}

/// A new concatenation reference (0-126) per request.
int NewReference() {
  // The generator is shared by all requests and changes with each draw, so threads must take
  // turns.
  static std::mutex CS;
  static std::mt19937 Gen{std::random_device{}()};
  std::lock_guard<std::mutex> G(CS);
  return std::uniform_int_distribution<int>(0, 126)(Gen);
}

/// The request's query with every value of "pass" (any letter case) hidden.
std::string MaskedQuery(std::string_view URL) {
  std::string R;
  size_t Pos = 0;
  // The "<=" gives a query ending in "&" one last empty pair, which keeps that "&" in the log. The
  // mask has a fixed length, so it does not show how long the value was.
  while (Pos <= URL.size()) {
    size_t E = URL.find('&', Pos);
    if (E == std::string_view::npos) E = URL.size();
    const std::string_view Pair = URL.substr(Pos, E - Pos);
    if (Pos > 0) R += '&';
    if (Pair.size() >= 5 && rtl::SameText(Pair.substr(0, 5), "pass="))
      R += std::string(Pair.substr(0, 5)) + "*****";
    else
      R += Pair;
    Pos = E + 1;
  }
  return R;
}

/// The address of a "To: " header value.
std::string HeaderAddress(std::string_view Value) {
  std::string Email, Name;
  MimeUnit::ParseEmailComponents(Value, Email, Name);
  return Email;
}

/// Runs the outgoing rules, the archive copy and the queue report of a
/// request. False when the rules stop the message. Number and ID take what
/// a matching rule wrote into the "To: " header.
bool ProcessOutgoingRules(TSMSStruct& Data, std::string_view Text, std::string& Number, std::string& ID) {
  const std::string RuleFile = CommandUnit::ConfigPath + "smsout.dat";
  // Archive and reports need a mail address to work with, so a plain user name gets neither.
  const bool IsAddress = Data.AuthID.find('@') != std::string::npos;
  const bool Rules = FileUnit::FileExistsUTF8(RuleFile, true);
  const bool Archive = MailServer.Config.EventLog.AutoArchive &&
                       (MailServer.Config.EventLog.AutoArchiveMode == StructureUnit::ammAll ||
                        MailServer.Config.EventLog.AutoArchiveMode == StructureUnit::ammAllRoot) &&
                       IsAddress;
  const bool Reports = MailServer.DeliveryReports && IsAddress;
  // Leaves before a message file is created that nothing would use.
  if (!Rules && !Archive && !Reports) return true;

  std::unique_ptr<SMTPUnit::TSMTPConnection> C = SMTPUnit::NewSMTPConnection();
  // Number and gateway are joined as "123@gw1" so that a rule can test and change both through one
  // header.
  SMSGSMToEmail(*C, Data.AuthID, ID.empty() ? Number : Number + "@" + ID, Text, Data.MsgID, {});
  bool Pass = true;
  if (Rules) {
    bool OK = false, Any = false;
    const uint8_t Action = ContentFilterUnit::CustomContentFilter(*C, RuleFile, &OK, nullptr, &Any);
    if (Action == 1 || Action == 2) {
      Pass = false;
    } else if (Any) {
      // Read back from the message file, which holds the header as the rules left it.
      const std::string To =
          HeaderAddress(MimeUnit::GetFileHeaderExtString(C->FileName.View(), "To: ", MimeUnit::fhsNormal));
      const size_t At = To.find('@');
      const std::string NewNumber = To.substr(0, At);
      const std::string NewID = At == std::string::npos ? std::string() : To.substr(At + 1);
      // A rule may change one half alone: a value without "@" replaces only the number, and one
      // with nothing before "@" only the gateway.
      if (!NewNumber.empty()) Number = NewNumber;
      if (At != std::string::npos && NewID != ID) {
        // A rule that routes the message elsewhere must name a usable gateway.
        const int G = SMSGetGateway(NewID);
        // SMSHTTP checked only the requested gateway, so a new one is checked again. Testing for
        // -1 first keeps it from being used as an index.
        if (G == -1 || SMSGateways[G].Disabled) {
          SMSLog("Invalid gateway id " + NewID + " set by an outgoing rule", nullptr, 0);
          Pass = false;
        } else {
          ID = NewID;
        }
      }
    }
  }
  // Runs after the rules, so a stopped message is neither archived nor reported as queued.
  if (Pass) {
    if (Archive) {
      std::string File = C->FileName.Str();
      SMTPUnit::HandleAutoArchive(C.get(), File, SMTPUnit::aatSent, nullptr, Data.AuthID, 0);
    }
    if (Reports) SMSDeliveryReport(C.get(), Data, drsQueue);
  }
  FileUnit::DeleteFileUTF8(C->FileName.View(), true);
  SMTPUnit::ResetData(*C, true, true);
  return Pass;
}

}  // namespace

// Converts H header octets, length octet included, into the units the text is counted in. For H =
// 6 this is 3 in UCS-2, 6 in 8-bit and 6 + 1 + 0 = 7 in 7-bit, where 48 bits are rounded up to
// whole septets.
int AdjustHeaderLen(int H, int Coding) {
  if (H <= 0) return 0;
  if (Coding == SMSCodingUCS2) return (H + 1) / 2;
  if (Coding == SMSCoding8Bit) return H;
  return H + 1 + (H - 1) / 7;
}

// Returns one header element, or nothing when the number yields no address, so the caller can
// append the result unchecked. The second octet counts what follows it: four address octets give
// 6, for an element of 8 octets.
std::string SMSReplyAddressElement(std::string_view Number) {
  std::string Address;
  int AddrLen = 0, AddrType = 0;
  TGSMSMSClass::GetNumberAddress(Number, Address, AddrLen, AddrType);
  std::string Octets;
  if (AddrLen == 0 || !HexToOctets(Address, Octets)) return {};
  std::string E;
  E += static_cast<char>(0x22);
  E += static_cast<char>(Octets.size() + 2);
  E += static_cast<char>(AddrLen);
  E += static_cast<char>(AddrType);
  E += Octets;
  return E;
}

// UDH comes without its length octet. False means the header leaves too little room or the text
// needs too many parts. MaxMsgs of 0 sets no limit of its own, and a positive one cuts the text
// instead of failing.
bool CreateDataArray(std::string_view Text, bool Binary, int32_t DCS, std::string_view UDH, int32_t MaxMsgs,
                     TSMSDataArray& Result) {
  Result = TSMSDataArray{};
  int Coding, Max;
  if (Binary) {
    Coding = SMSCoding8Bit;
    // Raw octets go as 8-bit data whatever coding the DCS named: read as
    // text they would not survive the codec.
    Result.DCS = (DCS & ~SMSCodingMask) | SMSCoding8Bit;
    Max = 140;
  } else if (!Is_UTF8_7bit_To_GSM0338(Text, "$@_")) {
    Coding = SMSCodingUCS2;
    Result.DCS = DCS ? DCS : SMSCodingUCS2;
    // The reserved coding is written as the default alphabet, which has no
    // form for this text.
    if ((DCS & SMSCodingMask) == SMSCodingReserved) Result.DCS = (DCS & ~SMSCodingMask) | SMSCodingUCS2;
    Max = 70;
  } else {
    Coding = SMSCoding7Bit;
    Result.DCS = DCS;
    Max = 160;
  }
  // A DCS that asks for a wider coding than the text needs decides the
  // split: parts cut for 7-bit would not fit a message in UCS-2 or 8-bit.
  if (!Binary && DCS != 0) {
    // A plain text sent with a UCS-2 DCS is therefore cut at 70 units, not 160.
    const int Asked = DCS & SMSCodingMask;
    if (Asked == SMSCoding8Bit && Coding != SMSCoding8Bit) {
      Coding = SMSCoding8Bit;
      Max = 140;
    } else if (Asked == SMSCodingUCS2 && Coding == SMSCoding7Bit) {
      Coding = SMSCodingUCS2;
      Max = 70;
    }
  }
  int H = static_cast<int>(UDH.size());
  // Adds the length octet that precedes a header; without a header there is none.
  if (H > 0) ++H;
  int Room = Max - AdjustHeaderLen(H, Coding);
  // 160 septets without a header still fit one message, while 161 need parts. With MaxMsgs of 1
  // the text is cut to one part, so no room is set aside for concatenation.
  if (UnitCount(Text, Coding) > static_cast<size_t>(std::max(Room, 0)) && MaxMsgs != 1) {
    // Six octets are the five-octet concatenation element and, without another header, the length
    // octet. This leaves 153 septets, 134 octets or 67 UCS-2 units for each part.
    Room = Max - AdjustHeaderLen(H + 6, Coding);
    Result.Concatenated = true;
  }
  if (Room < 2) return false;
  std::string_view Cut = Text;
  int MaxParts = SMSMaxRequestParts;
  if (MaxMsgs > 0) {
    // Only the first MaxMsgs parts are sent: the text beyond them is not split.
    const size_t Keep = static_cast<size_t>(std::min(MaxMsgs, SMSMaxRequestParts)) * static_cast<size_t>(Room);
    Cut = LeadingCodePoints(Text, Keep, Binary);
    // Code points that take more than one unit can make more parts than wanted. The split is given
    // space for them, and the surplus is dropped below.
    MaxParts = 2 * SMSMaxRequestParts + 2;
  }
  if (!SplitSMSText(Cut, Coding, Room, Result.Parts, MaxParts)) return false;
  if (MaxMsgs > 0 && Result.Parts.size() > static_cast<size_t>(MaxMsgs)) Result.Parts.resize(MaxMsgs);
  if (Result.Parts.size() > static_cast<size_t>(SMSMaxRequestParts)) {
    Result.Parts.clear();
    return false;
  }
  // The parts actually made decide; the value set above was only an estimate from the length.
  Result.Concatenated = Result.Parts.size() > 1;
  return true;
}

// True only when every part was queued. BypassAuth lifts just the general demand for a login: a
// request that names a user is authenticated all the same.
bool SMSHTTP(std::string_view URL, bool BypassAuth, bool TrustedCaller) {
  bool Result = false;
  if (!SMSGInitialized) return false;
  // Checked before the query is logged or parsed, so an oversized request costs little and does
  // not fill the log.
  if (URL.size() > SMSMaxRequestBytes) {
    SMSLog("HTTP request of " + std::to_string(URL.size()) + " bytes refused", nullptr, 0);
    return false;
  }
  SMSLog("HTTP " + MaskedQuery(URL), nullptr, 0);
  const auto Value = [&](std::string_view Key) { return MimeUnit::GetURIValueString(Key, URL, '&', false, {}, true); };
  std::string ID = Value("id");
  std::string User = Value("user");
  const std::string Pass = Value("pass");
  std::string Sender = Value("sender");
  std::string MsgID = Value("msgid");
  if (MsgID.empty()) MsgID = SMTPUnit::GetMessageID();
  // Only the service's own components may say that they checked the user.
  const bool Authenticated = TrustedCaller && IntValue(Value("authenticated")) != 0;

  std::unique_ptr<TSMSUserInfo> SMSUser;
  bool Authenticate = (MailServer.SMSRequireAuth && !BypassAuth) || Authenticated || !User.empty();
  if (Authenticate) {
    // With no user given, the sender is the account to check. In return, an empty sender is filled
    // from the account below.
    if (User.empty()) User = Sender;
    SMSLog("Checking authentication for " + User, nullptr, 0);
    if (!SMSCheckAuthentication(User, Pass, ID, SMSUser, Authenticated)) {
      SMSLog(User + " not authenticated or cannot send sms", nullptr, 0);
      return false;
    }
    SMSLog(User + " authenticated", nullptr, 0);
    if (Sender.empty()) Sender = SMSUser->FUser;
  }

  // Remembered instead of returning at once, because the report to the sender needs the finished
  // message data.
  bool Rejected = false;
  if (!ID.empty()) {
    const int G = SMSGetGateway(ID);
    if (G == -1) {
      SMSLog("Invalid gateway id " + ID, nullptr, 0);
      Rejected = true;
    } else if (SMSGateways[G].Disabled) {
      SMSLog("Disabled gateway id " + ID, nullptr, 0);
      Rejected = true;
    }
  }

  // Negative values become 0, which means no limit.
  const int32_t MaxMsgs = std::max(IntValue(Value("maxmsgs")), 0);
  const bool Binary = IntValue(Value("binary")) != 0;
  const int32_t DCS = IntValue(Value("dcs")) & 0xFF;
  const int32_t PID = IntValue(Value("pid")) & 0xFF;
  std::string Text = Value("data");
  if (Text.empty()) Text = Value("body");
  if (Binary) Text = Base64::Base64Decode(Text);
  std::string UDH = Base64::Base64Decode(Value("udh"));
  const int Reference = NewReference();
  std::string Number = Value("number");
  if (Number.empty()) return false;
  const std::string Name = Value("name");
  const std::string Reply = Value("reply");
  // Appended before the split, so that its octets are taken off the room of each part.
  if (!Reply.empty()) UDH += SMSReplyAddressElement(Reply);

  TSMSStruct Data;
  Data.MsgID = MsgID;
  Data.AuthID = Authenticate && SMSUser ? SMSUser->FUser : User;
  Data.Number = Number;

  if (!Rejected) {
    // Number and ID are passed by reference and may come back changed, so the code below must use
    // them and not the values first read.
    if (!ProcessOutgoingRules(Data, Text, Number, ID)) return false;
    Result = true;
  }
  // Placed after the rules because they may have set the number.
  if (TGSMSMSClass::FormatNumber(Number).empty()) {
    SMSLog("Invalid number " + Number, nullptr, 0);
    return false;
  }

  TSMSDataArray Parts;
  if (!CreateDataArray(Text, Binary, DCS, UDH, MaxMsgs, Parts)) {
    SMSLog("Message to " + Number + " cannot be split into at most " + std::to_string(SMSMaxRequestParts) +
               " parts",
           nullptr, 0);
    return false;
  }
  // All parts carry the same UID, and each also holds the joined text and its place in the
  // sequence.
  const std::string UID = SMTPUnit::GetMsgID();
  std::string MultiData;
  if (Parts.Parts.size() > 1)
    for (const std::string& P : Parts.Parts) MultiData += P;

  int Queued = 0;
  for (size_t I = 0; I < Parts.Parts.size(); ++I) {
    TGSMSMSClass M;
    M.MessageType = smstSubmit;
    M.Number = TGSMSMSClass::FormatNumber(Number);
    M.DCS = Parts.DCS;
    M.PID = PID;
    M.Data = Parts.Parts[I];
    M.UDH = UDH;
    Data.SeqNum = 0;
    Data.MultiData.clear();
    if (Parts.Parts.size() > 1) {
      // Holds reference, part count and position from 1, so with reference 7 the first of two
      // parts ends in 00 03 07 02 01. The reference must be the same in all parts for the phone to
      // join them. The brace list keeps the leading zero octet, which a C string literal would end
      // at.
      M.UDH += std::string{'\x00', '\x03', static_cast<char>(Reference), static_cast<char>(Parts.Parts.size()),
                           static_cast<char>(I + 1)};
      Data.MultiData = MultiData;
      Data.SeqNum = static_cast<int32_t>(I + 1);
    }
    Data.Type_ = tsmsPDU;
    Data.Data = M.GetPDU();
    Data.Number = Number;
    Data.Sender = Sender;
    Data.Time = rtl::Now();
    Data.Warning = 0;
    Data.Name = Name;
    Data.UID = UID;
    if (Rejected) {
      // One report for the whole request, not one per part. The PDU must be built by now, since
      // ServerError reads the text back from it.
      if (I == 0) {
        SMSDeliveryReport(nullptr, Data, drsError);
        if (!Sender.empty()) ServerError(Data, true, ID);
      }
      continue;
    }
    if (!SMSAddToQueue(Data, ID, false)) {
      Result = false;
      // Stops at the first failure. Parts queued before it are not taken back here, and they still
      // count for the user below.
      break;
    }
    ++Queued;
  }
  // Counts parts, not requests: a text split into three adds three to the user's account.
  if (!Rejected && Authenticate && SMSUser && Queued > 0) SMSAuthSent(*SMSUser, Queued);
  return Result && !Rejected;
}

// Rebuilds a mail from the queued PDU as the basis for the notice, so for a split text it shows
// only the part in Data. Fatal selects the final failure notice, otherwise the retry notice is
// sent. The temporary file is removed only after sending.
void ServerError(TSMSStruct& Data, bool Fatal, std::string_view ID) {
  TGSMSMSClass M;
  M.SetPDU(Data.Data);
  std::unique_ptr<SMTPUnit::TSMTPConnection> C = SMTPUnit::NewSMTPConnection();
  SMSGSMToEmail(*C, Data.Sender, Data.Number, M.Data, Data.MsgID, {});
  SMTPUnit::DSNSend(*C, Fatal ? SMTPUnit::dsntFatal : SMTPUnit::dsntSMSRetry, C->Recipient, ID);
  FileUnit::DeleteFileUTF8(C->FileName.View(), true);
  SMTPUnit::ResetData(*C, true, true);
}

}  // namespace SMSGateway
