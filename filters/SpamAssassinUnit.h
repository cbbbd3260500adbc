#pragma once
// SpamAssassinUnit: the antispam rule engine's module state. The engine that
// reads and evaluates rules of the SpamAssassin rule language is not part of
// these programs; the module starts, holds its tables and the list of rules
// that cannot be trusted on shortened mail, and closes down.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace SpamAssassinUnit {

/// Rules whose result is wrong when the engine was given a shortened text.
inline constexpr std::array<std::string_view, 2> BROKEN_RULES_WHEN_SHORTENED_MAIL = {"HTML_TAG_BALANCE_BODY",
                                                                                    "HTML_TAG_BALANCE_HEAD"};
/// Kinds of rule condition.
inline constexpr std::array<std::string_view, 7> CSACondition = {"Full", "Header", "Body", "URI",
                                                                 "RawBody", "Meta", "MimeHeader"};
/// Test methods.
inline constexpr std::array<std::string_view, 4> CSAMethod = {"None", "RegEx", "Exists", "Eval"};
/// Configuration directives skipped when rules are read.
inline constexpr std::array<std::string_view, 14> IgnoredConditions = {
    "clear_spamtrap_template", "spamtrap", "clear_unsafe_report_template", "unsafe_report", "test", "lang",
    "required_score", "clear_originating_ip_headers", "originating_ip_headers", "dns_local_ports_avoid", "reuse",
    "redirector_pattern", "required_hits", "spf_level"};
inline constexpr std::array<std::string_view, 1> UnsupportedFeatures = {
    "Mail::SpamAssassin::Conf::feature_yesno_takes_args"};
/// Plugins whose rules are not supported.
inline constexpr std::array<std::string_view, 17> UnsupportedPlugins = {
    "Mail::SpamAssassin::Plugin::AntiVirus",     "Mail::SpamAssassin::Plugin::Shortcircuit",
    "Mail::SpamAssassin::Plugin::URIEval",       "Mail::SpamAssassin::Plugin::Pyzor",
    "Mail::SpamAssassin::Plugin::Hashcash",      "Mail::SpamAssassin::Plugin::AWL",
    "Mail::SpamAssassin::Plugin::HTTPSMismatch", "Mail::SpamAssassin::Plugin::TextCat",
    "Mail::SpamAssassin::Plugin::VBounce",       "Mail::SpamAssassin::Plugin::AccessDB",
    "Mail::SpamAssassin::Plugin::WhiteListSubject", "Mail::SpamAssassin::Plugin::FreeMail",
    "Mail::SpamAssassin::Plugin::AskDNS",        "Mail::SpamAssassin::Plugin::ReplaceTags",
    "Mail::SpamAssassin::Plugin::WLBLEval",      "Mail::SpamAssassin::Plugin::URIDetail",
    "Mail::SpamAssassin::Plugin::OpenPGP"};

/// Prefixes of the result headers ("" after close-down).
extern std::string SA_XSpamHeader;     ///< "X-Spam-"
extern std::string SA_XSpamHeaderAll;  ///< "X-Spam"

/// The rules whose result cannot be trusted on shortened mail.
class TBrokenRules : public rtl::TObject {
 public:
  /// The names of `BROKEN_RULES_WHEN_SHORTENED_MAIL` as keys.
  TBrokenRules();
  ~TBrokenRules() override;
  TBrokenRules(const TBrokenRules&) = delete;
  TBrokenRules& operator=(const TBrokenRules&) = delete;
  /// Name is one of them (letter case not counted).
  bool IsRuleBrokenWhenShortenedMail(std::string_view Name);

  std::unique_ptr<ObjectCollection::THashObjectCollection> ShortenedBrokenList;
};

/// One loaded rule (none are loaded in these programs).
struct TSAFilter {
  std::string Name;
};
/// The engine's settings (empty in these programs).
struct TSASettings {};

extern std::unique_ptr<rtl::TCriticalSection> CS;
extern std::unique_ptr<TBrokenRules> BrokenRules;
extern double SAStart;
extern std::vector<TSAFilter> SAFilters;
extern TSASettings SASettings;

/// Start-up: `CS`, `BrokenRules`, `SAStart` := now.
void InitSpamAssassinUnit();
/// Close-down: frees them and clears the rules, settings and header prefixes.
void DoneSpamAssassinUnit();

}  // namespace SpamAssassinUnit
