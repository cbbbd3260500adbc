#include "filters/AntiSpamUnit.h"

#include "Components/Lib/Numbers.h"
#include "core/StructureUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace AntiSpamUnit {
namespace {

struct TLetter {
  uint32_t Bit;
  char Letter;
};

constexpr TLetter BodyLetters[] = {{0x0001, 'P'}, {0x0002, 'E'}, {0x0004, 'N'}, {0x0010, 'B'},
                                   {0x0020, 'R'}, {0x0040, 'S'}, {0x0080, 'F'}, {0x0100, 'K'}};
constexpr TLetter CharsetLetters[] = {{0x0200, 'F'}, {0x0400, 'M'}};
constexpr TLetter BypassLetters[] = {{0x0001, 'L'}, {0x0002, 'W'}, {0x0004, 'T'}, {0x0040, 'Q'},
                                     {0x0008, 'O'}, {0x0010, 'S'}, {0x0020, 'B'}, {0x0080, 'M'},
                                     {0x2000, 'J'}, {0x0100, 'G'}, {0x0200, 'K'}, {0x4000, 'U'},
                                     {0x8000, 'H'}, {0x0400, 'R'}, {0x0800, 'Z'}, {0x1000, 'X'}};

/// The letters of the bits of Value set in the table, in its order.
template <std::size_t N>
std::string GetValueList(uint32_t Value, const TLetter (&Table)[N]) {
  std::string R;
  for (const auto& L : Table)
    if (Value & L.Bit) R += L.Letter;
  return R;
}

std::string LiveLetter(uint32_t SpamBody) {
  if (SpamBody & 0x0800) return "Y";
  return (SpamBody & 0x1000) ? "H" : "N";
}

std::string Score(int32_t V) { return Numbers::RoundReal(V / 100.0, 2); }

/// What the reason table holds after the names.
enum TDetail : uint8_t { dNone, dSAScore, dBayes, dOther, dBody, dCharset, dLive, dFilter, dRules, dBypass };

struct TReason {
  uint16_t Bit;  ///< 0: the "Other" entry
  const char* Name;
  TDetail Detail;
};

constexpr TReason Reasons[] = {
    {0x0001, "SpamAssassin", dSAScore}, {0x0002, "Bayes", dBayes},      {0, "Other", dOther},
    {0x0004, "Body", dBody},            {0x0008, "Charset", dCharset},  {0x4000, "Live", dLive},
    {0x0010, "StaticFilter", dNone},    {0x0020, "ContentFilter", dFilter}, {0x0040, "AntiSpam", dNone},
    {0x0080, "Rules", dRules},          {0x0100, "AntiVirus", dNone},   {0x8000, "Dedupe", dNone},
    {0x0400, "Hash", dNone},            {0x0800, "Quarantine", dNone},  {0x1000, "Sender", dNone},
    {0x0200, "Bypass", dBypass},        {0x2000, "Blacklist", dNone},
};

/// GetVal: the detail of one entry ("=" and the value), empty without a
/// record.
std::string GetVal(const TReason& R, SMTPUnit::TSMTPConnection* C, uint16_t SpamBypass, int RecipientIndex) {
  if (!C || R.Detail == dNone) return {};
  const auto SpamBody = static_cast<uint32_t>(C->SpamBody);
  switch (R.Detail) {
    case dSAScore: return "=" + Score(C->SAScore);
    case dBayes: return "=" + Numbers::RoundReal(C->BayesianProb / 100.0, 2) + "%";
    case dOther: return "=" + Score(C->OtherScore);
    case dBody: return "=" + GetValueList(SpamBody, BodyLetters);
    case dCharset: return "=" + GetValueList(SpamBody, CharsetLetters);
    case dLive: return "=" + LiveLetter(SpamBody);
    case dBypass: return "=" + GetValueList(SpamBypass, BypassLetters);
    case dFilter: {
      const std::string F = C->MatchingFilter.Str();
      return F.empty() ? std::string() : "=" + F;
    }
    case dRules: {
      std::string Rule;
      if (RecipientIndex < 0) C->GetGlobalMatchingRule(Rule);
      else C->GetRecipientMatchingRule(RecipientIndex, Rule);
      return Rule.empty() ? std::string() : "=" + Rule;
    }
    default: return {};
  }
}

}  // namespace

int32_t NormalizeSpamHits(int32_t SH) {
  const int32_t Max = StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore;
  if (SH > Max) return Max;
  return SH < 0 ? 0 : SH;
}

std::string GetSpamReason(uint16_t SpamReason, SMTPUnit::TSMTPConnection* SMTPConnection, uint16_t SpamBypass,
                          int RecipientIndex) {
  std::string R;
  for (const auto& E : Reasons) {
    const bool Set = E.Bit ? (SpamReason & E.Bit) != 0 : (SMTPConnection && SMTPConnection->OtherScore != 0);
    if (!Set) continue;
    R += E.Name;
    R += GetVal(E, SMTPConnection, SpamBypass, RecipientIndex);
    R += E.Bit ? ',' : ':';
  }
  if (!R.empty()) R.pop_back();
  if (R.size() > 255) R.resize(255);
  return R;
}

}  // namespace AntiSpamUnit
