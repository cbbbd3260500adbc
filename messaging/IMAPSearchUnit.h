#pragma once
// IMAPSearchUnit: the keywords of the IMAP SEARCH command (RFC 3501, 6.4.4)
// by the kind of argument they take. The search itself belongs to the IMAP
// service; the tables are kept here for it.

#include <array>
#include <string_view>

namespace IMAPSearchUnit {

/// Flags without argument.
inline constexpr std::array<std::string_view, 14> ConstFlagList = {
    "ALL",  "DRAFT", "ANSWERED", "UNDRAFT", "UNSEEN",     "NEW",        "OLD",
    "DELETED", "FLAGGED", "RECENT", "SEEN", "UNANSWERED", "UNDELETED", "UNFLAGGED"};
/// Keys with a text argument.
inline constexpr std::array<std::string_view, 7> StringParamList = {"BCC", "CC", "FROM", "SUBJECT", "TEXT", "TO", "BODY"};
/// Keys with a date argument.
inline constexpr std::array<std::string_view, 6> DateParamList = {"BEFORE", "ON", "SINCE", "SENTBEFORE", "SENTON", "SENTSINCE"};
/// Keys with a keyword argument.
inline constexpr std::array<std::string_view, 2> KeywordParamList = {"KEYWORD", "UNKEYWORD"};
/// Keys with a number argument.
inline constexpr std::array<std::string_view, 2> NumberParamList = {"LARGER", "SMALLER"};

}  // namespace IMAPSearchUnit
