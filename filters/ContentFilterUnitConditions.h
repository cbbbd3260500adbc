#pragma once
// ContentFilterUnit, conditions: whether the conditions of one rule hold for
// a message in delivery. Conditions are joined left to right with AND and OR
// (no precedence), inverted one by one, and grouped with brackets; each is
// decided by its kind (headers and match operators, size, sender and
// recipients, DNS block lists, a database query, spam score and probability,
// a time window, the message's age, owner and folder, external filters and
// the body and attachment tests of the per-message record).
//
// The routines never raise: a condition whose test fails with an exception
// is logged and left out of the rule's result.

#include <cstdint>
#include <string>
#include <string_view>

#include "filters/ContentFilterUnitRules.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace SMTPUnit {
struct TSMTPConnection;
}

namespace ContentFilterUnit {

struct TContentFilterRecord;

/// Whether the conditions hold for the message of SMTPConnection; stores
/// Conditions in `CFR.Conditions` first (the record collects the body
/// conditions of the current rule from there). An empty list never holds.
/// Without brackets in the list, evaluation stops as soon as the answer is
/// known; with any bracket every condition is evaluated and the bracket text
/// decides. RuleTitle names the rule in the error log.
bool CheckContentFilterConditions(SMTPUnit::TSMTPConnection& SMTPConnection, TContentFilterConditions& Conditions,
                                  TContentFilterRecord& CFR, std::string_view RuleTitle = {});
/// Whether one condition of any kind holds (its `LogicalNot` not applied).
/// AccountIndex: a recipient of the record, or -1 for all of them. May raise
/// from a failing test; `CheckContentFilterConditions` catches it.
bool CheckContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection, const TContentFilterCondition& Condition,
                             TContentFilterRecord& CFR, int AccountIndex);
/// The header-kind test: HeaderType tested with ContainType against the
/// operand Value. FBodyValue is the tested text for the body and attachment
/// kinds (the record's walk supplies it). Flags: the match option bits.
/// IgnoreXML has no effect. For `htStripAttachment` / `htRenameAttachment` a
/// match removes / renames the attachments named FBodyValue in the message.
bool GetFilterResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                     StructureUnit::TContainType& ContainType, std::string_view Value, std::string_view FBodyValue,
                     uint8_t Flags, bool IgnoreXML, int AccountIndex);
/// One match operator: the operand Value (lower-cased without flag 1; a
/// pattern file name becomes a full path) against the tested text FValue.
/// FStrings: text rather than address matching for pattern files.
bool ProcessStringCondition(StructureUnit::TContainType ContainType, std::string& Value, std::string_view FValue,
                            bool FStrings, uint8_t Flags);
/// The operator over a list: with flag 8 every item must match (an empty
/// list holds), with flag 16 one suffices (an empty list fails); without
/// either, false.
bool ProcessListCondition(StructureUnit::TContainType ContainType, std::string& Value,
                          const AnsiStringsUnit::TAnsiStringList& FList, bool FStrings, uint8_t Flags);
/// Local or remote sender or recipients, with the account test (flag bits
/// 1 recipients, 2 remote, 4 account test, 8 the account must exist or be a
/// member of the ";"-list Value).
bool CheckSenderRecipient(SMTPUnit::TSMTPConnection& SMTPConnection, int32_t Flags, std::string_view Value);
/// State := whether the client's address is listed by the block lists Value
/// (one per line; the configuration file "rbl.dat" when empty), the list
/// server having to answer Contain when that is not empty. Without a client
/// address State is left as it is.
void CheckRBL(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Value, std::string_view Contain,
              bool& State);
/// Runs the SQL text Value (variables expanded, each inserted value written
/// as the content of a string literal) on the connection Conn through the
/// storage library, under the database lock. Query: whether a row came back;
/// otherwise the statement's success. False without a storage library or on
/// an error.
bool ProcessDBQuery(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Conn, std::string_view Value,
                    bool Query);
/// Whether now (local time) lies in the time window of the Base64 text
/// SCondition (days of the week, time of day, dates; each test when on).
bool CheckTimeCondition(const std::string& SCondition);

}  // namespace ContentFilterUnit
