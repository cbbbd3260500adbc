#pragma once
// SMTPUnit: external filter libraries and filter URLs, the decision code
// administrators plug into content-filter rules, static routes and
// executable accounts.
//
// A filter library is a shared object ("x.dll" in a setting is looked for as
// "x.so") exporting "LusenFilterProc" (one `TExternalFilter` argument) and/or
// "LusenFilterProc2" (the item buffers of `FiltersUnit::CallLusenProc2`),
// both with the C calling convention: on x86-64 the standard and the C
// conventions are one, so either setting binds the same entry. The library
// is loaded and unloaded around every single call.
//
// A filter URL is requested with the message's values put into it: only its
// path and query are expanded, every value URL-encoded, so the host always
// is the one the setting names; only a 2xx answer counts as a match.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/CommandUnit.h"
#include "platform/rtl/ShortString.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// The record handed to "LusenFilterProc", 768 bytes: three zero-terminated
/// texts of at most 255 characters each.
struct TExternalFilter {
  char szOriginalAddress[256];   ///< the envelope sender
  char szRecipientAddress[256];  ///< the recipient list
  char szFileName[256];          ///< full path of the message file
};
static_assert(sizeof(TExternalFilter) == 768);

/// Fills Filter from the record: sender, recipient list and message file,
/// each cut to 255 characters.
void FillExternalFilter(TSMTPConnection& SMTPConnection, TExternalFilter& Filter);

/// Loads the filter library DLLName, calls its filter procedure with the
/// message and unloads it. True when a procedure was called; FResult is its
/// verdict (a return value other than 0). A library that cannot be loaded
/// (logged) or exports neither procedure gives false. FCdecl picks the C
/// calling convention of "LusenFilterProc", which on this platform is the
/// only one.
bool ExecuteDLL(TSMTPConnection& SMTPConnection, rtl::TShortString<255>& DLLName, bool FCdecl, bool& FResult);

/// Requests URL with the message's variables expanded in its path and query
/// (values URL-encoded; SafeMode as the expansion takes it): one GET, one
/// attempt, the default time-out. True when the answer was a 2xx; a
/// time-out writes "Timeout during execution of url %s" to the log of
/// LogType.
bool ExecuteURL(TSMTPConnection& SMTPConnection, std::string URL, CommandUnit::TLogType LogType, bool SafeMode);

}  // namespace SMTPUnit
