#pragma once
// ContentFilterUnitRecord: the per-message record of content filtering and
// the body and attachment conditions. Every body and attachment condition
// that can apply to a message is collected into the record as a key; the
// message file is then walked once, MIME part by MIME part, each part's
// text and attachment names are folded into every key's result, and each
// condition is afterwards answered by a lookup. The same walk builds the
// message's Bayesian word list when a rule asks for spam processing and
// counts its HTML, text, Base64 and image parts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "filters/BayesianUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace ContentFilterUnit {

struct TContentFilterCondition;
struct TContentFilterItem;

/// Key end mark; an operand's own bytes 254 and 255 are escaped in a key.
inline constexpr char kKeyEnd = static_cast<char>(255);

/// The per-message state of content filtering (one per message and run;
/// value-initialise it). Owns its word list.
struct TContentFilterRecord {
  /// Set by the caller: collect no conditions (the caller adds the keys).
  bool Bypass = false;
  /// The record has been filled for this message.
  bool Read = false;
  /// Collect the conditions of every active rule of the rule set being run
  /// (`RuleSet`, else the shared rule set) instead of the current rule's.
  bool Global = false;
  /// The current rule's conditions (set by the condition evaluator; not
  /// owned).
  const std::vector<TContentFilterCondition>* Conditions = nullptr;
  /// The rule set being run, for `Global` (not owned); none: the shared one.
  const std::vector<TContentFilterItem>* RuleSet = nullptr;
  bool IsAttachment = false;  ///< some key tests attachment names
  bool IsBody = false;        ///< some key tests body text
  bool SpamProcess = false;   ///< some key asks for the word list
  bool AnyBody = false;       ///< the walk added words to the word list
  /// The Bayesian word list of the message (with `SpamProcess`).
  std::unique_ptr<BayesianUnit::TWordList> WordList;
  /// With `SpamProcess`: every attachment name, decoded and lower-cased,
  /// each followed by CR LF.
  std::string Attachments;
  /// The collected keys (`AddContentFilterRecordItem`), one after another.
  std::string Filters;
  int32_t HasHTMLPart = 0;       ///< unnamed "text/html" parts
  int32_t HasTextPart = 0;       ///< unnamed "text/plain" or untyped parts
  int32_t Base64PartsCount = 0;  ///< Base64 parts other than "application/ics"
  int32_t Base64MaxLen = 0;      ///< longest Base64 line
  bool HasImage = false;         ///< some part is "image/*"
};

/// Whether ContainType is one of the negative operators (is not, does not
/// contain / start / end, not in list, no match, not in file).
bool IsNegativeContainType(StructureUnit::TContainType ContainType);

/// Item := the key of a body or attachment condition: result byte, ";",
/// header type, ";", operator, ";", flag byte, ";", the operand (bytes 254
/// and 255 escaped) and byte 255. Empty for header types other than body,
/// attachment, body-and-attachment, has-attachment, strip, rename and spam
/// processing. The result byte starts false with flag 16, else true with
/// flag 8, else true for a negative operator and false otherwise.
void AddContentFilterRecordItem(StructureUnit::THeaderType HeaderType, StructureUnit::TContainType ContainType,
                                std::string_view Value, std::string& Item, int32_t StringAttrib);

/// Fills CFR once: unless `Bypass`, collects the keys (the whole rule set
/// with `Global`, else the current rule's `Conditions`, in which case
/// `Read` is cleared again so that the next rule collects its own), then
/// walks the message file when there is a key or `SpamProcess`. A message
/// file that cannot be opened leaves every key at its initial result.
void GetContentFilterRecordInfo(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType HeaderType,
                                StructureUnit::TContainType ContainType, TContentFilterRecord& CFR);

/// The answer of one body or attachment condition: the result of its key
/// after the walk; without a key, true for a negative operator and false
/// otherwise (also for spam processing, which only asks for the word list).
/// A record that collects nothing else (not `Bypass`, not `Global`, no
/// `Conditions`) collects this condition alone.
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                         StructureUnit::TContainType& ContainType, uint8_t Flags, std::string_view Value,
                         TContentFilterRecord& CFR);
/// The same without attribute bits.
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                         StructureUnit::TContainType& ContainType, std::string_view Value, TContentFilterRecord& CFR);

/// Frees the word list and clears `Attachments` and `Filters`.
void FreeContentFilterRecord(TContentFilterRecord& CFR);

}  // namespace ContentFilterUnit
