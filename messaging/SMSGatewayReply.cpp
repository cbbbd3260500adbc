// SMSGateway: the sender-reply pairs, which let a reply from a phone find
// the user who last wrote to it.
#include <algorithm>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/StructureUnit.h"
#include "messaging/SMSGatewayQueue.h"
#include "messaging/SMSGatewayRequest.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace SMSGateway {

using StructureUnit::MailServer;

namespace {

// One line of a pair file, stored as "Sender;Time;Number;Name".
struct TReplyPair {
  std::string Sender;
  int32_t Time = 0;  ///< packed file date-time
  std::string Number;
  std::string Name;
};

// Lines that are blank, have fewer than three separators or carry a time that is no number are
// skipped, so one damaged line does not lose the others. Reading stops at SMSMaxReplyPairs.
std::vector<TReplyPair> ReadPairs(const std::string& FileName) {
  std::vector<TReplyPair> Pairs;
  const std::string Text = SystemUnit::LoadFileToString(FileName, false, true);
  size_t Pos = 0;
  while (Pos < Text.size() && static_cast<int>(Pairs.size()) < SMSMaxReplyPairs) {
    size_t E = Text.find('\n', Pos);
    if (E == std::string::npos) E = Text.size();
    const std::string Line = rtl::Trim(std::string_view(Text).substr(Pos, E - Pos));
    Pos = E + 1;
    if (Line.empty()) continue;
    std::vector<std::string> F;
    size_t P = 0;
    // Only the first three ";" separate fields. What follows is the encoded name, less one closing
    // ";".
    for (int I = 0; I < 3; ++I) {
      const size_t S = Line.find(';', P);
      if (S == std::string::npos) break;
      F.push_back(Line.substr(P, S - P));
      P = S + 1;
    }
    if (F.size() < 3) continue;
    std::string Name = Line.substr(P);
    if (!Name.empty() && Name.back() == ';') Name.pop_back();
    TReplyPair R;
    R.Sender = F[0];
    try {
      R.Time = static_cast<int32_t>(std::stol(F[1]));
    } catch (...) {
      continue;
    }
    R.Number = F[2];
    R.Name = MimeUnit::URLDecode(Name, true);
    Pairs.push_back(std::move(R));
  }
  return Pairs;
}

// Replaces the whole file. Only Name is encoded here, so Sender and Number must have gone through
// PairField before they get into a pair.
bool WritePairs(const std::string& FileName, const std::vector<TReplyPair>& Pairs) {
  std::string S;
  for (const TReplyPair& R : Pairs)
    S += R.Sender + ";" + std::to_string(R.Time) + ";" + R.Number + ";" + MimeUnit::URLEncode(R.Name) + "\r\n";
  return SystemUnit::SaveStringToFile(S, FileName, true, false, true, true);
}

// A stamp that cannot be converted becomes 0, far in the past, so the pair expires under any
// ordinary setting.
double PairTime(const TReplyPair& R) {
  double D = 0;
  return rtl::FileDateToDateTime(R.Time, D) ? D : 0;
}

/// "@" and "%" as one character, ASCII case folded.
std::string AccountKey(std::string_view S) {
  std::string R = rtl::LowerCase(S);
  std::replace(R.begin(), R.end(), '%', '@');
  return R;
}

/// No line break or ";" inside a stored field.
std::string PairField(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C == '\r' || C == '\n' || C == ';') C = ' ';
  return R;
}

}  // namespace

// Brings different spellings of a number to one key. With a length of 6, "+12 345-678" becomes
// "0012345678" and then "345678", the same as for "012345678". A length of zero or less gives an
// empty key, so all numbers of a gateway then share one pair file.
std::string SMSNormaliseNumber(std::string_view Number) {
  std::string R;
  for (char C : Number)
    if (C == '+' || (C >= '0' && C <= '9')) R += C;
  if (!R.empty() && R[0] == '+') R.replace(0, 1, "00");
  const int Len = MailServer.SMSLocalNumberLen;
  if (Len <= 0) return {};
  if (static_cast<int>(R.size()) >= Len) R = R.substr(R.size() - Len);
  return R;
}

// An ID that SMSSafeFileID refuses gives an empty name, which SMSProcessSenderReply treats as
// having no pairs.
std::string SMSSenderReplyFile(std::string_view ID, std::string_view Number) {
  if (!SMSSafeFileID(ID)) return {};
  return SMSPath.Str() + std::string(SMSReplyFolder) + MimeUnit::URLEncode(ID) + "#" +
         MimeUnit::URLEncode(SMSNormaliseNumber(Number)) + std::string(SMSQueueExt);
}

// Works in two ways: with a Sender it records who wrote to the number and returns nothing, without
// one it looks up who should get the reply. Both drop expired pairs first.
std::string SMSProcessSenderReply(std::string_view ID, std::string& Number, std::string& Name,
                                  std::string_view Sender, bool* bCollision) {
  if (bCollision) *bCollision = false;
  const std::string FileName = SMSSenderReplyFile(ID, Number);
  if (FileName.empty() || SMSPath.Empty()) return {};
  const bool Exists = FileUnit::FileExistsUTF8(FileName, true);
  std::vector<TReplyPair> Pairs = Exists ? ReadPairs(FileName) : std::vector<TReplyPair>{};
  const double Now = rtl::Now();
  // The setting is in seconds and date-times count days, so 43200 becomes 0.5.
  const double Expiry = MailServer.SMSSenderReplyExpiration / 86400.0;
  std::erase_if(Pairs, [&](const TReplyPair& R) { return PairTime(R) + Expiry < Now; });
  if (Pairs.empty() && Exists) FileUnit::DeleteFileUTF8(FileName, true);
  const int32_t Stamp = rtl::DateTimeToFileDate(Now);

  if (!Sender.empty()) {
    const std::string S = PairField(Sender);
    // A sender has one pair per file, so writing again refreshes its time, number and name.
    auto It = std::find_if(Pairs.begin(), Pairs.end(), [&](const TReplyPair& R) { return rtl::SameText(R.Sender, S); });
    if (It == Pairs.end()) It = Pairs.insert(Pairs.end(), TReplyPair{S, 0, {}, {}});
    It->Time = Stamp;
    It->Number = PairField(Number);
    It->Name = Name;
    WritePairs(FileName, Pairs);
    return {};
  }

  if (Pairs.empty()) return {};
  int Chosen = -1;
  if (Pairs.size() == 1) {
    Chosen = 0;
  } else if (Pairs.size() == 2) {
    // Two senders still count as one account when one key begins with the other, as "ann" does for
    // "ann%site". The newer pair wins, and the first one on equal times.
    const std::string A = AccountKey(Pairs[0].Sender), B = AccountKey(Pairs[1].Sender);
    if (A.starts_with(B) || B.starts_with(A)) Chosen = PairTime(Pairs[1]) > PairTime(Pairs[0]) ? 1 : 0;
  }
  if (Chosen >= 0) {
    TReplyPair& R = Pairs[Chosen];
    if (!R.Number.empty()) Number = R.Number;
    if (!R.Name.empty()) Name = R.Name;
    // A reply renews the pair, so a conversation that goes on does not expire.
    R.Time = Stamp;
    WritePairs(FileName, Pairs);
    return R.Sender;
  }
  // Several possible users remain, so nobody is chosen, and Number and Name stay as the caller
  // passed them.
  if (bCollision) *bCollision = true;
  WritePairs(FileName, Pairs);
  if (MailServer.SMSSenderReplyConflict && !MailServer.SMSSenderReplyConflictText.Empty()) {
    const std::string Query = "number=" + MimeUnit::URLEncode(Number) + "&name=" + MimeUnit::URLEncode(Name) +
                              "&id=" + MimeUnit::URLEncode(ID) + "&data=" +
                              MimeUnit::URLEncode(MailServer.SMSSenderReplyConflictText.View()) + "&";
    // Sends the configured notice to the phone. The query names no user, so authentication has to
    // be bypassed.
    SMSHTTP(Query, true);
  }
  return {};
}

}  // namespace SMSGateway
