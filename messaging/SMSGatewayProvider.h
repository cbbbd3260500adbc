#pragma once
// SMSGateway, HTTP provider requests: a gateway of type `smsgtHTTP` hands
// each message to a provider's web interface with one GET of its URL
// template (`COMURL`), whose placeholders are replaced by the message's
// fields.
//
// Placeholder: "%" + item + "%", or "%" + item + ";" + modifiers + "%",
// the modifiers ";"-separated words, some with "=" and a value. Items
// (case-sensitive, replaced in this order): condition, number, data, udh,
// binary, pid, dcs, sender, sender_phonealias, msgid, parts, value.
// Modifiers: isunicode / isascii / isbinary (the placeholder stays only for
// a message of that coding), charset=<name>, interprefix=<text>, hex, b64,
// entity, unicode, len, value=<text>.
//
// The expansion never looks again at text it has put in, so a value can
// never form a placeholder of its own, and the URL is bounded by
// `SMSMaxProviderURL`.

#include <cstdint>
#include <string>
#include <string_view>

namespace SMSGateway {

/// Longest request URL an expansion may produce.
inline constexpr std::size_t SMSMaxProviderURL = 262144;
/// Longest provider answer shown in the log (then "...").
inline constexpr std::size_t SMSMaxLoggedAnswer = 255;

/// Encodings of a placeholder's value.
enum TProviderEncoding : int { peURL = 0, peBase64 = 1, peHex = 2, peUnicode = 3, peEntity = 4 };

/// Replaces the placeholder text Key (with its "%" signs) everywhere in URL
/// by Value after the placeholder's modifiers (Encode: the item's default,
/// `peURL` or `peBase64`); Coding is the message's (DCS and 0x0C) for the
/// conditions. A failing condition removes every occurrence of Key. False
/// (URL unchanged) when the result would pass `SMSMaxProviderURL`.
bool ReplaceItem(std::string& URL, std::string_view Key, std::string_view Value, int Encode, int Coding);
/// Replaces every placeholder of Item in URL (`ReplaceItem` for each form
/// found). False when the URL would grow past `SMSMaxProviderURL`.
bool SetItem(std::string& URL, std::string_view Item, std::string_view Value, int Encode, int Coding);
/// Every character above 127 of the UTF-8 text Val as "&#" + decimal code
/// point + ";" (bytes that are not UTF-8 count as U+FFFD).
std::string UTF8Entity(std::string_view Val);

/// The values of one provider request.
struct TProviderValues {
  std::string Number, Data, UDH, Sender, SenderPhoneAlias, MsgID;
  int32_t PID = 0, DCS = 0, Parts = 1;
};
/// The template with every item replaced in order. False when the URL
/// would pass `SMSMaxProviderURL`.
bool ExpandProviderTemplate(std::string_view Template, const TProviderValues& Values, std::string& URL);

/// The URL as the log shows it: the user information before "@" of the
/// authority, and the value of every query key that carries a secret
/// (pass, pwd, password, secret, token, key, also as the end of a longer
/// name such as apikey or access_token; any letter case), as "***".
std::string MaskProviderURL(std::string_view URL);
/// An answer body for the log: CR removed, LF as ",", cut to
/// `SMSMaxLoggedAnswer` + "...", trimmed; when not empty, a blank and the
/// text in double quotes.
std::string ProviderAnswerForLog(std::string_view Body);

}  // namespace SMSGateway
