/*
 * Talks to LDAP servers through two shared libraries opened at run time. The constructor loads
 * them and fills a table of C functions by name; the methods forward through that table, turning
 * string views into zero-terminated texts. Connections made here pass through Bounded, which sets
 * their time-outs. Names and string values are copied and the library's memory freed at once,
 * while messages, raw values, controls and attribute cursors stay with the caller, who returns
 * them through the matching free methods. Optional functions may be null, and the methods that
 * need them check first.
 */
#include "accounts/LDAPOpenLDAPDriver.h"

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/SysUtils.h"

namespace LDAPUnit {

// Read by the constructor, so a changed name affects only drivers made afterwards. This library
// and the LBER one must come from the same release, because they share internal structures.
std::string OpenLDAPLibraryName = "libldap-2.5.so.0";
// Read each time a connection is made, so existing connections keep their limits. Zero or less
// sets no time-outs and leaves the library's own defaults in force.
int LDAPTimeoutSeconds = 30;
std::string OpenLBERLibraryName = "liblber-2.5.so.0";

namespace {

using PChar = const char*;
using PLDAP = void*;
using PMsg = void*;
using PBer = void*;

/// The 8-bit NTLM identity record (flags 1: 8-bit texts).
struct SEC_WINNT_AUTH_IDENTITY_A {
  // The order and width of the fields form the binary layout that the receiver reads, so they must
  // not be changed. The lengths count bytes without the closing zero.
  const unsigned char* User;
  uint32_t UserLength;
  const unsigned char* Domain;
  uint32_t DomainLength;
  const unsigned char* Password;
  uint32_t PasswordLength;
  uint32_t Flags;
};

/// A null-terminated array of the texts' pointers (the texts must outlive it).
std::vector<char*> AttrArray(const std::vector<std::string>& Attrs) {
  // The loop takes references, since pointers into copies would dangle. The const_cast only
  // satisfies the C signature. An empty list gives an array holding just the null, which LDAP
  // treats as a request for all user attributes.
  std::vector<char*> R;
  R.reserve(Attrs.size() + 1);
  for (const std::string& A : Attrs) R.push_back(const_cast<char*>(A.c_str()));
  R.push_back(nullptr);
  return R;
}

// Copies without freeing, because the callers differ in whether the text is theirs to release.
// Null becomes an empty string.
std::string TakeText(char* P) { return P ? std::string(P) : std::string(); }

// Tries the system loader's own search first, then the "ldap/" folder, then "ldap/" under
// BaseSearchPath; the first hit wins. With BaseSearchPath "/opt/srv" the last try is
// "/opt/srv/ldap/" plus the name, and the slash is added only when missing. Failure is a null
// result, which the constructor turns into an exception.
void* LoadOne(const std::string& Name) {
  if (void* H = rtl::LoadLibrary(Name)) return H;
  if (void* H = SystemUnit::LoadSmartLibrary("ldap/" + Name)) return H;
  if (!BaseSearchPath.empty()) {
    std::string Base = BaseSearchPath;
    if (Base.back() != '/') Base += '/';
    if (void* H = SystemUnit::LoadSmartLibrary(Base + "ldap/" + Name)) return H;
  }
  return nullptr;
}

}  // namespace

/// The bound entry points, in the order of the library's C API.
struct TWindowsOpenLDAPDriver::TEntryPoints {
  // Each signature must match the C function of the same name, because the constructor casts bare
  // addresses to these types and the compiler cannot check them.
  PLDAP (*ldap_init)(PChar, int);
  // This slot and ldap_sslinit may be null after construction; test them before calling.
  int (*ldap_initialize)(PLDAP*, PChar);
  PLDAP (*ldap_sslinit)(PChar, int, int);
  int (*ldap_set_option)(PLDAP, int, const void*);
  int (*ldap_get_option)(PLDAP, int, void*);
  int (*ldap_bind)(PLDAP, PChar, PChar, int);
  int (*ldap_bind_s)(PLDAP, PChar, PChar, int);
  int (*ldap_unbind)(PLDAP);
  int (*ldap_unbind_s)(PLDAP);
  int (*ldap_add)(PLDAP, PChar, TLDAPMod**);
  int (*ldap_add_s)(PLDAP, PChar, TLDAPMod**);
  int (*ldap_modify)(PLDAP, PChar, TLDAPMod**);
  int (*ldap_modify_s)(PLDAP, PChar, TLDAPMod**);
  int (*ldap_delete)(PLDAP, PChar);
  int (*ldap_delete_s)(PLDAP, PChar);
  // Returns a message id, or -1 on failure, whereas ldap_search_ext returns a result code and
  // delivers the id through its last argument.
  int (*ldap_search)(PLDAP, PChar, int, PChar, char**, int);
  int (*ldap_search_s)(PLDAP, PChar, int, PChar, char**, int, PMsg*);
  int (*ldap_rename_s)(PLDAP, PChar, PChar, PChar, int, TLDAPControl**, TLDAPControl**);
  int (*ldap_search_ext)(PLDAP, PChar, int, PChar, char**, int, TLDAPControl**, TLDAPControl**, TTimeVal*, int,
                         int*);
  int (*ldap_search_ext_s)(PLDAP, PChar, int, PChar, char**, int, TLDAPControl**, TLDAPControl**, TTimeVal*, int,
                           PMsg*);
  int (*ldap_count_entries)(PLDAP, PMsg);
  int (*ldap_count_references)(PLDAP, PMsg);
  PMsg (*ldap_first_entry)(PLDAP, PMsg);
  PMsg (*ldap_next_entry)(PLDAP, PMsg);
  char* (*ldap_first_attribute)(PLDAP, PMsg, PBer*);
  char* (*ldap_next_attribute)(PLDAP, PMsg, PBer);
  char* (*ldap_get_dn)(PLDAP, PMsg);
  char** (*ldap_get_values)(PLDAP, PMsg, PChar);
  // Keeps each value's length, so binary values with zero bytes survive, which the plain text form
  // above cannot offer.
  BerVal** (*ldap_get_values_len)(PLDAP, PMsg, PChar);
  int (*ldap_msgfree)(PMsg);
  void (*ldap_memfree)(void*);
  void (*ldap_value_free)(char**);
  void (*ldap_value_free_len)(BerVal**);
  void (*ber_free)(PBer, int);
  void (*ber_bvfree)(BerVal*);
  int (*ldap_result)(PLDAP, int, int, TTimeVal*, PMsg*);
  int (*ldap_result2error)(PLDAP, PMsg, int);
  char* (*ldap_err2string)(int);
  int (*ldap_parse_result)(PLDAP, PMsg, int*, char**, char**, char***, TLDAPControl***, int);
  // The four paging functions from here on may be null; IsPagingSupported tells whether all of
  // them were found.
  int (*ldap_create_page_control)(PLDAP, int, BerVal*, int, TLDAPControl**);
  int (*ldap_parse_page_control)(PLDAP, TLDAPControl**, int*, BerVal**);
  void (*ldap_control_free)(TLDAPControl*);
  void (*ldap_controls_free)(TLDAPControl**);
};

// make_unique value-initialises the table, so every slot is null until it is bound.
TWindowsOpenLDAPDriver::TWindowsOpenLDAPDriver() : F(std::make_unique<TEntryPoints>()) {
  // Needed on each failure path after the first load, because the destructor does not run for an
  // object whose constructor throws.
  auto Unload = [this] {
    rtl::FreeLibrary(FBERH);
    rtl::FreeLibrary(FAPIH);
    FBERH = FAPIH = nullptr;
  };
  FAPIH = LoadOne(OpenLDAPLibraryName);
  if (!FAPIH)
    throw rtl::Exception("Cannot load one of libraries: " + OpenLDAPLibraryName + "/ldap/" + OpenLDAPLibraryName);
  FBERH = LoadOne(OpenLBERLibraryName);
  if (!FBERH) {
    Unload();
    throw rtl::Exception("Cannot load one of libraries: " + OpenLBERLibraryName + "/ldap/" + OpenLBERLibraryName);
  }
  // Stores the address, or null, in a slot of whatever function type and tells whether it was
  // found. BerToo also allows the LBER library as a source.
  auto Bind = [this](auto& Slot, const char* Name, bool BerToo) {
    void* P = rtl::GetProcAddress(FAPIH, Name);
    if (!P && BerToo) P = rtl::GetProcAddress(FBERH, Name);
    Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(P);
    return P != nullptr;
  };
  TEntryPoints& E = *F;
  // All collects the outcome of the required functions. A Bind call whose result is dropped is for
  // an optional function: its absence leaves a null slot but does not stop construction.
  bool All = Bind(E.ldap_init, "ldap_init", false);
  Bind(E.ldap_initialize, "ldap_initialize", false);
  Bind(E.ldap_sslinit, "ldap_sslinit", false);
  All &= Bind(E.ldap_set_option, "ldap_set_option", false);
  All &= Bind(E.ldap_get_option, "ldap_get_option", false);
  All &= Bind(E.ldap_bind, "ldap_bind", false);
  All &= Bind(E.ldap_bind_s, "ldap_bind_s", false);
  All &= Bind(E.ldap_unbind, "ldap_unbind", false);
  All &= Bind(E.ldap_unbind_s, "ldap_unbind_s", false);
  All &= Bind(E.ldap_add, "ldap_add", false);
  All &= Bind(E.ldap_add_s, "ldap_add_s", false);
  All &= Bind(E.ldap_modify, "ldap_modify", false);
  All &= Bind(E.ldap_modify_s, "ldap_modify_s", false);
  All &= Bind(E.ldap_delete, "ldap_delete", false);
  All &= Bind(E.ldap_delete_s, "ldap_delete_s", false);
  All &= Bind(E.ldap_search, "ldap_search", false);
  All &= Bind(E.ldap_search_s, "ldap_search_s", false);
  All &= Bind(E.ldap_rename_s, "ldap_rename_s", false);
  All &= Bind(E.ldap_search_ext, "ldap_search_ext", false);
  All &= Bind(E.ldap_search_ext_s, "ldap_search_ext_s", false);
  All &= Bind(E.ldap_count_entries, "ldap_count_entries", false);
  All &= Bind(E.ldap_count_references, "ldap_count_references", false);
  All &= Bind(E.ldap_first_entry, "ldap_first_entry", false);
  All &= Bind(E.ldap_next_entry, "ldap_next_entry", false);
  All &= Bind(E.ldap_first_attribute, "ldap_first_attribute", false);
  All &= Bind(E.ldap_next_attribute, "ldap_next_attribute", false);
  All &= Bind(E.ldap_get_dn, "ldap_get_dn", false);
  All &= Bind(E.ldap_get_values, "ldap_get_values", false);
  All &= Bind(E.ldap_get_values_len, "ldap_get_values_len", false);
  All &= Bind(E.ldap_msgfree, "ldap_msgfree", false);
  All &= Bind(E.ldap_memfree, "ldap_memfree", false);
  All &= Bind(E.ldap_value_free, "ldap_value_free", false);
  All &= Bind(E.ldap_value_free_len, "ldap_value_free_len", false);
  // The ber_ functions are defined in the LBER library, and a lookup through the LDAP handle need
  // not reach them, hence the second source.
  All &= Bind(E.ber_free, "ber_free", true);
  All &= Bind(E.ber_bvfree, "ber_bvfree", true);
  All &= Bind(E.ldap_result, "ldap_result", false);
  All &= Bind(E.ldap_result2error, "ldap_result2error", false);
  All &= Bind(E.ldap_err2string, "ldap_err2string", false);
  All &= Bind(E.ldap_parse_result, "ldap_parse_result", false);
  Bind(E.ldap_create_page_control, "ldap_create_page_control", false);
  Bind(E.ldap_parse_page_control, "ldap_parse_page_control", false);
  Bind(E.ldap_control_free, "ldap_control_free", false);
  Bind(E.ldap_controls_free, "ldap_controls_free", false);
  // This symbol is a variable, not a function. The library's "on" value for switch options is its
  // address, so the pointer itself is kept and never read through.
  FLDAP_OPT_ON = rtl::GetProcAddress(FAPIH, "ber_pvt_opt_on");
  if (!FLDAP_OPT_ON) FLDAP_OPT_ON = rtl::GetProcAddress(FBERH, "ber_pvt_opt_on");
  // Checked only after all lookups, so one missing required function rejects the whole pair and no
  // half-usable driver exists.
  if (!All || !FLDAP_OPT_ON) {
    Unload();
    throw rtl::Exception("LDAP: failed to load all needed functions");
  }
}

// Once a driver has been made, both libraries stay loaded for the life of
// the process: libldap keeps process-wide state (its global options, the
// TLS context) that it never frees, and unloading it would leave that state
// behind and start from nothing at the next load.
TWindowsOpenLDAPDriver::~TWindowsOpenLDAPDriver() = default;

namespace {
// The library's own option numbers for the connect time-out and the time-out
// of synchronous operations (both a `struct timeval`).
constexpr int kOptNetworkTimeout = 0x5005;
constexpr int kOptTimeout = 0x5002;
}  // namespace

// A new connection never waits without an end: the connect and every
// synchronous operation are bounded by `LDAPTimeoutSeconds`.
TLDAPHandle TWindowsOpenLDAPDriver::Bounded(TLDAPHandle ld) {
  // A null handle passes straight through, so the init methods can wrap the library's call without
  // testing its result first.
  if (ld && LDAPTimeoutSeconds > 0) {
    // The seconds go into a timeval with no microseconds, so 30 becomes {30, 0}. Both options take
    // its address, not a number.
    const TTimeVal T{static_cast<long>(LDAPTimeoutSeconds), 0};
    F->ldap_set_option(ld, kOptNetworkTimeout, &T);
    F->ldap_set_option(ld, kOptTimeout, &T);
  }
  return ld;
}

// The library only prepares the handle here and connects at the first operation, so limits set
// after this call still cover the connect.
TLDAPHandle TWindowsOpenLDAPDriver::ldap_init(std::string_view Host, int32_t Port) {
  // The temporary string lives until the full expression ends, so its pointer is valid for the
  // whole library call. The other forwarding methods rely on the same rule.
  return Bounded(F->ldap_init(std::string(Host).c_str(), Port));
}

// ld is null on every path that does not create a handle, including the one where the library
// lacks the function. Time-outs are set only after success.
int32_t TWindowsOpenLDAPDriver::ldap_inititalize(TLDAPHandle& ld, std::string_view URL) {
  ld = nullptr;
  if (!F->ldap_initialize) return LDAP_NOT_SUPPORTED;
  const int R = F->ldap_initialize(&ld, std::string(URL).c_str());
  if (R == LDAP_SUCCESS) Bounded(ld);
  return R;
}

TLDAPHandle TWindowsOpenLDAPDriver::ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) {
  // Null means either that the function is missing or that the call failed; IsSSLSupported tells
  // the two apart.
  if (!F->ldap_sslinit) return nullptr;
  return Bounded(F->ldap_sslinit(std::string(Host).c_str(), Port, Secure));
}

// What InValue must point to depends on the option, and nothing here checks it. Switch options
// take the "on" address or null instead of a pointer to a flag.
int32_t TWindowsOpenLDAPDriver::ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) {
  return F->ldap_set_option(ld, Option, InValue);
}

int32_t TWindowsOpenLDAPDriver::ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) {
  return F->ldap_get_option(ld, Option, OutValue);
}

// Only sends the request: the return value is a message id or -1, not the outcome. The server's
// answer must be fetched with ldap_result.
int32_t TWindowsOpenLDAPDriver::ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred,
                                          int32_t Method) {
  return F->ldap_bind(ld, std::string(Who).c_str(), std::string(Cred).c_str(), Method);
}

// Waits for the server and returns the LDAP result code, so LDAP_SUCCESS here means the bind was
// accepted.
int32_t TWindowsOpenLDAPDriver::ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred,
                                            int32_t Method) {
  std::string C(Cred);
  const int32_t R = F->ldap_bind_s(ld, std::string(Who).c_str(), C.c_str(), Method);
  std::memset(C.data(), 0, C.size());
  return R;
}

// Ends the session and frees the handle, so ld and whatever depends on it must not be used
// afterwards. Call only one of the two unbind forms per handle.
int32_t TWindowsOpenLDAPDriver::ldap_unbind(TLDAPHandle ld) { return F->ldap_unbind(ld); }
int32_t TWindowsOpenLDAPDriver::ldap_unbind_s(TLDAPHandle ld) { return F->ldap_unbind_s(ld); }

// Mods is an array of pointers ended by a null and stays the caller's property. In this group the
// plain forms return a message id, or -1, and the _s forms wait and return a result code.
int32_t TWindowsOpenLDAPDriver::ldap_add(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return F->ldap_add(ld, std::string(DN).c_str(), Mods);
}
int32_t TWindowsOpenLDAPDriver::ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return F->ldap_add_s(ld, std::string(DN).c_str(), Mods);
}
int32_t TWindowsOpenLDAPDriver::ldap_modify(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return F->ldap_modify(ld, std::string(DN).c_str(), Mods);
}
int32_t TWindowsOpenLDAPDriver::ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return F->ldap_modify_s(ld, std::string(DN).c_str(), Mods);
}
int32_t TWindowsOpenLDAPDriver::ldap_delete(TLDAPHandle ld, std::string_view DN) {
  return F->ldap_delete(ld, std::string(DN).c_str());
}
int32_t TWindowsOpenLDAPDriver::ldap_delete_s(TLDAPHandle ld, std::string_view DN) {
  return F->ldap_delete_s(ld, std::string(DN).c_str());
}

int32_t TWindowsOpenLDAPDriver::ldap_search(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                            std::string_view Filter, const std::vector<std::string>& Attrs,
                                            int32_t AttrsOnly) {
  // A is a named local because the library reads the array during the call. Its pointers lead into
  // Attrs, which the caller keeps alive.
  std::vector<char*> A = AttrArray(Attrs);
  return F->ldap_search(ld, std::string(Base).c_str(), Scope, std::string(Filter).c_str(), A.data(), AttrsOnly);
}

int32_t TWindowsOpenLDAPDriver::ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                              std::string_view Filter, const std::vector<std::string>& Attrs,
                                              int32_t AttrsOnly, TLDAPMessage& Res) {
  std::vector<char*> A = AttrArray(Attrs);
  // Cleared first so that a call that fails early leaves null, which ldap_msgfree accepts. A
  // message can arrive along with an error code, so the caller should free Res whatever the
  // result.
  Res = nullptr;
  return F->ldap_search_s(ld, std::string(Base).c_str(), Scope, std::string(Filter).c_str(), A.data(), AttrsOnly,
                          &Res);
}

// NewParent is a plain pointer because null has its own meaning: stay under the present parent.
// Renaming "cn=a,ou=x" with NewRDN "cn=b" and a null parent gives "cn=b,ou=x". A non-zero
// DeleteOldRDN also removes the old naming value from the entry.
int32_t TWindowsOpenLDAPDriver::ldap_rename_s(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN,
                                              const char* NewParent, int32_t DeleteOldRDN,
                                              TLDAPControl** ServerControls, TLDAPControl** ClientControls) {
  return F->ldap_rename_s(ld, std::string(DN).c_str(), std::string(NewRDN).c_str(), NewParent, DeleteOldRDN,
                          ServerControls, ClientControls);
}

int32_t TWindowsOpenLDAPDriver::ldap_search_ext(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                                std::string_view Filter, const std::vector<std::string>& Attrs,
                                                int32_t AttrsOnly, TLDAPControl** ServerControls,
                                                TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                                                int32_t& MsgID) {
  std::vector<char*> A = AttrArray(Attrs);
  // Starts at 0 so MsgID has a defined value even if the request is never sent. The id is
  // meaningful only when the returned code is LDAP_SUCCESS.
  int Id = 0;
  const int32_t R = F->ldap_search_ext(ld, std::string(Base).c_str(), Scope, std::string(Filter).c_str(), A.data(),
                                       AttrsOnly, ServerControls, ClientControls, TimeOut, SizeLimit, &Id);
  MsgID = Id;
  return R;
}

int32_t TWindowsOpenLDAPDriver::ldap_search_ext_s(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                                  std::string_view Filter, const std::vector<std::string>& Attrs,
                                                  int32_t AttrsOnly, TLDAPControl** ServerControls,
                                                  TLDAPControl** ClientControls, TTimeVal* TimeOut,
                                                  int32_t SizeLimit, TLDAPMessage& Res) {
  std::vector<char*> A = AttrArray(Attrs);
  // When a size limit is hit, the code reports an error while Res can still hold the entries
  // received so far, so check both.
  Res = nullptr;
  return F->ldap_search_ext_s(ld, std::string(Base).c_str(), Scope, std::string(Filter).c_str(), A.data(),
                              AttrsOnly, ServerControls, ClientControls, TimeOut, SizeLimit, &Res);
}

int32_t TWindowsOpenLDAPDriver::ldap_count_entries(TLDAPHandle ld, TLDAPMessage Res) {
  return F->ldap_count_entries(ld, Res);
}
int32_t TWindowsOpenLDAPDriver::ldap_count_references(TLDAPHandle ld, TLDAPMessage Res) {
  return F->ldap_count_references(ld, Res);
}
// The entry returned is part of Res, not a copy: do not free it separately, and do not use it once
// Res is freed. Null means there are no entries.
TLDAPMessage TWindowsOpenLDAPDriver::ldap_first_entry(TLDAPHandle ld, TLDAPMessage Res) {
  return F->ldap_first_entry(ld, Res);
}
TLDAPMessage TWindowsOpenLDAPDriver::ldap_next_entry(TLDAPHandle ld, TLDAPMessage Entry) {
  return F->ldap_next_entry(ld, Entry);
}

// Starts a walk over the attribute names, with Ber as its cursor. Call ldap_next_attribute until
// it returns an empty string, then release Ber with ber_free and a FreeBuf of 0.
std::string TWindowsOpenLDAPDriver::ldap_first_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement& Ber) {
  Ber = nullptr;
  char* P = F->ldap_first_attribute(ld, Entry, &Ber);
  std::string R = TakeText(P);
  // The name was allocated by the library, so it goes back through ldap_memfree after the copy.
  if (P) F->ldap_memfree(P);
  return R;
}

std::string TWindowsOpenLDAPDriver::ldap_next_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement Ber) {
  // With no cursor there is nothing to continue, so the answer is the same empty string that marks
  // the end of a walk.
  if (!Ber) return {};
  char* P = F->ldap_next_attribute(ld, Entry, Ber);
  std::string R = TakeText(P);
  if (P) F->ldap_memfree(P);
  return R;
}

// An empty result is ambiguous: it marks a failure, but the root entry of a server also has an
// empty name.
std::string TWindowsOpenLDAPDriver::ldap_get_dn(TLDAPHandle ld, TLDAPMessage Entry) {
  char* P = F->ldap_get_dn(ld, Entry);
  std::string R = TakeText(P);
  if (P) F->ldap_memfree(P);
  return R;
}

std::vector<std::string> TWindowsOpenLDAPDriver::ldap_get_values(TLDAPHandle ld, TLDAPMessage Entry,
                                                                 std::string_view Attr) {
  std::vector<std::string> R;
  char** V = F->ldap_get_values(ld, Entry, std::string(Attr).c_str());
  if (!V) return R;
  // The array ends with a null pointer. Each value is read as a C text and stops at its first zero
  // byte, so use ldap_get_values_len for binary attributes. An absent attribute gives an empty
  // vector.
  for (char** P = V; *P; ++P) R.emplace_back(*P);
  F->ldap_value_free(V);
  return R;
}

// Hands out the library's own array, or null when the attribute is absent; the caller releases it
// with ldap_value_free_len.
BerVal** TWindowsOpenLDAPDriver::ldap_get_values_len(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) {
  return F->ldap_get_values_len(ld, Entry, std::string(Attr).c_str());
}

// Frees the whole result, including the entries reached through it. Null is accepted and gives 0.
int32_t TWindowsOpenLDAPDriver::ldap_msgfree(TLDAPMessage Res) { return Res ? F->ldap_msgfree(Res) : 0; }

// The C function returns nothing, so the code is LDAP_SUCCESS even for null.
int32_t TWindowsOpenLDAPDriver::ldap_value_free_len(BerVal** Values) {
  if (Values) F->ldap_value_free_len(Values);
  return LDAP_SUCCESS;
}

void TWindowsOpenLDAPDriver::ber_free(TBerElement Ber, int32_t FreeBuf) {
  if (Ber) F->ber_free(Ber, FreeBuf);
}

void TWindowsOpenLDAPDriver::ber_bvfree(BerVal* Value) {
  if (Value) F->ber_bvfree(Value);
}

// Returns the type of the message received, 0 when the time-out passes and -1 on failure, so it
// must not be compared with LDAP result codes. Res is null unless a message arrived.
int32_t TWindowsOpenLDAPDriver::ldap_result(TLDAPHandle ld, int32_t MsgID, int32_t All, TTimeVal* TimeOut,
                                            TLDAPMessage& Res) {
  Res = nullptr;
  return F->ldap_result(ld, MsgID, All, TimeOut, &Res);
}

// With a non-zero FreeIt the library also frees Res, which must then be neither used nor freed
// again.
int32_t TWindowsOpenLDAPDriver::ldap_result2error(TLDAPHandle ld, TLDAPMessage Res, int32_t FreeIt) {
  return F->ldap_result2error(ld, Res, FreeIt);
}

// This text belongs to the library's own tables, so unlike the attribute names it is copied and
// not freed.
std::string TWindowsOpenLDAPDriver::ldap_err2string(int32_t Err) { return TakeText(F->ldap_err2string(Err)); }

int32_t TWindowsOpenLDAPDriver::ldap_parse_result_nodns_noerr_noref(TLDAPHandle ld, TLDAPMessage Res,
                                                                    int32_t* ErrCode,
                                                                    TLDAPControl*** ServerControls,
                                                                    uint8_t FreeIt) {
  int Code = 0;
  // The three null arguments decline the matched name, the error text and the referrals. R says
  // whether the message could be parsed, while Code holds the server's outcome, so callers need
  // both. With a non-zero FreeIt, Res is gone afterwards.
  const int32_t R = F->ldap_parse_result(ld, Res, &Code, nullptr, nullptr, nullptr, ServerControls, FreeIt);
  if (ErrCode) *ErrCode = Code;
  return R;
}

// Builds the control for one page of a search. The first page has no cookie; each later one passes
// the cookie that ldap_parse_page_control took from the previous answer, until that cookie is
// empty. The caller frees the control with ldap_control_free.
int32_t TWindowsOpenLDAPDriver::ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie,
                                                         uint8_t IsCritical, TLDAPControl** Control) {
  if (!F->ldap_create_page_control) return LDAP_NOT_SUPPORTED;
  return F->ldap_create_page_control(ld, static_cast<int>(PageSize), Cookie, IsCritical, Control);
}

int32_t TWindowsOpenLDAPDriver::ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls,
                                                        uint32_t* TotalCount, BerVal** Cookie) {
  if (!F->ldap_parse_page_control) return LDAP_NOT_SUPPORTED;
  // The library writes a signed int, so a local receives it before conversion. The count is the
  // server's estimate and may be 0 when it does not know the total.
  int Count = 0;
  const int32_t R = F->ldap_parse_page_control(ld, ServerControls, &Count, Cookie);
  if (TotalCount) *TotalCount = static_cast<uint32_t>(Count);
  return R;
}

int32_t TWindowsOpenLDAPDriver::ldap_control_free(TLDAPControl* Control) {
  // Support is tested before the argument, so even a null Control gives LDAP_NOT_SUPPORTED when
  // the function is absent.
  if (!F->ldap_control_free) return LDAP_NOT_SUPPORTED;
  if (Control) F->ldap_control_free(Control);
  return LDAP_SUCCESS;
}

int32_t TWindowsOpenLDAPDriver::ldap_controls_free(TLDAPControl** Controls) {
  if (!F->ldap_controls_free) return LDAP_NOT_SUPPORTED;
  if (Controls) F->ldap_controls_free(Controls);
  return LDAP_SUCCESS;
}

int32_t TWindowsOpenLDAPDriver::bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                                          std::string_view Password) {
  // Identity stores only pointers into these strings, so they must stay in scope until the bind
  // returns. The lengths are byte counts: user "anna" gives 4.
  const std::string U(User), D(Domain), P(Password);
  SEC_WINNT_AUTH_IDENTITY_A Identity{};
  Identity.User = reinterpret_cast<const unsigned char*>(U.c_str());
  Identity.UserLength = static_cast<uint32_t>(U.size());
  Identity.Domain = reinterpret_cast<const unsigned char*>(D.c_str());
  Identity.DomainLength = static_cast<uint32_t>(D.size());
  Identity.Password = reinterpret_cast<const unsigned char*>(P.c_str());
  Identity.PasswordLength = static_cast<uint32_t>(P.size());
  Identity.Flags = 1;
  // The address of the record travels in the parameter that otherwise carries the password text;
  // the method code tells the receiver how to read it.
  return F->ldap_bind_s(ld, nullptr, reinterpret_cast<PChar>(&Identity), LDAP_AUTH_NTLM);
}

bool TWindowsOpenLDAPDriver::IsSSLSupported() { return F->ldap_sslinit != nullptr; }
bool TWindowsOpenLDAPDriver::IsLDAPInitalizeSupported() { return F->ldap_initialize != nullptr; }
// All four are required, because a paged search has to create its control, read the server's reply
// and free both kinds of control.
bool TWindowsOpenLDAPDriver::IsPagingSupported() {
  return F->ldap_create_page_control && F->ldap_parse_page_control && F->ldap_control_free && F->ldap_controls_free;
}
// A fixed answer, not derived from the loaded functions as the queries above are.
bool TWindowsOpenLDAPDriver::IsNTLMSupported() { return false; }

void TWindowsOpenLDAPDriver::SetOptReferrals(TLDAPHandle ld, bool On) {
  // "Off" is a null pointer and "on" the address found by the constructor. When on, the library
  // itself follows referrals to other servers.
  F->ldap_set_option(ld, LDAP_OPT_REFERRALS, On ? FLDAP_OPT_ON : nullptr);
}

}  // namespace LDAPUnit
