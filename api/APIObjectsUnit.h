#pragma once
// APIObjectsUnit: the objects our API library (api.so) hands out and the
// dispatch of every call of its first export to them.
//
// A call names an object by its handle text and a method; "0" with an
// empty method creates an object of the class named by parameter 1:
//   "ZandrelServer.APIObject"      the server: "GetProperty" of
//                                  "C_GW_SuperUser" / "C_GW_SuperPass"
//                                  (the groupware super-user), and
//                                  "GetDomainList" (names joined by ";")
//   "ZandrelServer.AccountObject"  one account at a time: "Open" (answers
//                                  "true"/"false"), "GetProperty"
//                                  ("U_FullMailboxPath", "u_type"),
//                                  "EmailAddress", and the enumeration of a
//                                  domain's accounts "findinit"/"findnext"
//                                  (answer "True"/"False") / "finddone"; an
//                                  "Open" between two "findnext" calls does
//                                  not move the enumeration
//   "ZandrelServer.Groupware"      "FunctionCall": parameter 1 names a
//                                  function of the groupware interface
//                                  (`GWAPIUnit`; any letter case) whose
//                                  arguments are texts, numbers and
//                                  Booleans; parameters 2-5 are its
//                                  arguments in order (numbers as decimal
//                                  text, "" = 0; Booleans "1" or "true";
//                                  arguments past parameter 5 and pointer
//                                  arguments empty). Booleans answer
//                                  "1"/"0", id lists one id per line;
//                                  "GetLastError" of a database step (4)
//                                  or a failed commit (10) adds ":" and
//                                  the store's own message (never the
//                                  statement it refused)
// Method and property names are compared case-insensitively. Any handle
// with an empty method releases its object. Handles are decimal texts from
// "1" up, never reused within a process; an unknown class answers "0".
// Unknown handles, methods and functions answer nothing.
//
// The server behind the objects is started (`APIHostUnit::StartServer`)
// when the first object is created and closed down when the last one is
// released. Callers serialise their calls (the exports hold one lock).

#include <cstddef>
#include <string>
#include <string_view>

namespace APIObjectsUnit {

/// Classes of the three objects.
inline constexpr char kAPIObjectClass[] = "ZandrelServer.APIObject";
inline constexpr char kGroupwareClass[] = "ZandrelServer.Groupware";
inline constexpr char kAccountObjectClass[] = "ZandrelServer.AccountObject";

/// One call. Params holds parameters 1-5. Returns the answer; Null := true
/// when the call answers nothing (releases, "finddone", unknown handles,
/// methods and functions), then the text is empty. LibraryFile is the
/// library's own path (for the server root). Never raises: an error inside
/// a call answers nothing.
std::string ObjectCall(std::string_view Obj, std::string_view Method, const std::string_view (&Params)[5],
                       std::string_view LibraryFile, bool& Null);

/// Number of live objects (0 when the server is not started).
size_t ObjectCount();

}  // namespace APIObjectsUnit
