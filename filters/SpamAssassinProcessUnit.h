#pragma once
// SpamAssassinProcessUnit: the rule engine's evaluation state and tables:
// the eval tests the engine implements, the US postal codes, the valid
// top-level domains and the registry domains of two and three labels below
// which names are registered (generated from a dated source by
// scripts/gen_ruleengine_tables.py). The engine that evaluates rules, and
// the Razor client, are not part of these programs.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/SyncObjs.h"

namespace SpamAssassinProcessUnit {

/// The eval tests the engine implements, in its order.
inline constexpr std::array<std::string_view, 59> AllEvalRules = {
    "check_bayes", "check_for_shifted_date", "check_message_size", "check_message_text_size",
    "check_message_html_size", "check_boundary_name", "check_for_mime_html", "html_test",
    "check_for_mime_html_only", "html_image_only", "html_image_ratio", "check_for_missing_to_header",
    "check_for_mime", "sorted_recipients", "check_base64_length", "check_ratware_envelope_from",
    "check_unresolved_template", "tvd_vertical_words", "helo_ip_mismatch", "check_outlook_message_id",
    "html_tag_exists", "check_for_to_in_subject", "subject_is_all_caps", "check_illegal_chars",
    "check_for_faraway_charset_in_headers", "check_from_in_whitelist", "check_from_in_blacklist",
    "check_to_in_blacklist", "check_to_in_whitelist", "check_to_in_more_spam", "check_to_in_all_spam",
    "check_rbl", "check_rbl_envfrom", "check_rbl_txt", "check_rbl_sub", "check_spamcop_uri_rbl",
    "check_uridnsbl", "check_for_spf_pass", "check_for_spf_fail", "check_for_spf_softfail",
    "check_text_alphanum_ratio", "check_for_spf_neutral", "check_for_spf_none", "check_for_spf_helo_pass",
    "check_for_spf_helo_fail", "check_for_spf_helo_softfail", "check_for_spf_helo_neutral",
    "check_for_spf_helo_none", "check_dkim_signed", "check_dkim_verified", "check_dkim_signsome",
    "check_dkim_signall", "check_dkim_testing", "check_dkim_valid", "check_razor2", "check_razor2_range",
    "check_dcc", "html_tag_balance", "check_mime_multipart_ratio"};

/// The US states, the District of Columbia and territories, lower case,
/// alphabetical.
inline constexpr std::array<std::string_view, 54> USStates = {
    "ak", "al", "ar", "az", "ca", "co", "ct", "dc", "de", "fl", "ga", "gu", "hi", "ia", "id", "il", "in", "ks",
    "ky", "la", "ma", "md", "me", "mi", "mn", "mo", "ms", "mt", "nc", "nd", "ne", "nh", "nj", "nm", "nv", "ny",
    "oh", "ok", "or", "pa", "pr", "ri", "sc", "sd", "tn", "tx", "ut", "va", "vi", "vt", "wa", "wi", "wv", "wy"};

#include "filters/SpamAssassinProcessTables.inc"

/// The Razor client's session.
struct TRazor2Session {
  int Socket = -1;
  std::vector<std::string> Catalogue;
  double CatalogueTimeStamp = 0;
  double TimeStamp = 0;
  int32_t Index = 0;
};

extern std::unique_ptr<rtl::TCriticalSection> gCS;
/// Made by the rule engine when it runs (none here).
extern std::unique_ptr<ObjectCollection::THashObjectCollection> gTwoLevelDomainsHash;
extern std::unique_ptr<ObjectCollection::THashObjectCollection> gThreeLevelDomainsHash;
extern std::unique_ptr<ObjectCollection::THashObjectCollection> gUSStatesHash;
extern std::unique_ptr<ObjectCollection::THashObjectCollection> gValidTLDsHash;
extern TRazor2Session Razor2_Session;

/// Start-up: `gCS`.
void InitSpamAssassinProcessUnit();
/// Close-down: frees `gCS` and whichever collections exist; the Razor
/// session is reset.
void DoneSpamAssassinProcessUnit();

}  // namespace SpamAssassinProcessUnit
