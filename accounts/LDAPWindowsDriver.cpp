/*
 * Reaches the Windows LDAP client library at run time: the constructor loads the DLL and fills a
 * table of function pointers, and the driver's methods forward to that table. Text arguments are
 * turned from UTF-8 into wide copies that last for the call, and returned wide texts are copied to
 * UTF-8 before the library's memory is released. Messages, value lists with lengths, cookies and
 * controls go to the caller as the library's own pointers and are given back through the matching
 * free method. A few entry points may be missing; the Is...Supported methods tell whether the
 * features built on them can be used. The table is valid only while the DLL stays loaded, so
 * sessions and results must be finished with before the driver is destroyed.
 */
#include "accounts/LDAPWindowsDriver.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/SysUtils.h"

namespace LDAPUnit {

// Read each time a driver is constructed, so a change affects only drivers made afterwards.
std::string WindowsLDAPLibraryName = "wldap32.dll";

namespace {

using ULONG = uint32_t;
using PWCHAR = char16_t*;
using PCWCHAR = const char16_t*;
using PLDAP = void*;
using PMsg = void*;
using PBer = void*;

/// The wide NTLM identity record (flags 2: wide texts).
struct SEC_WINNT_AUTH_IDENTITY_W {
  const char16_t* User;
  // The three lengths count char16_t units without the terminator, not bytes.
  uint32_t UserLength;
  const char16_t* Domain;
  uint32_t DomainLength;
  const char16_t* Password;
  uint32_t PasswordLength;
  uint32_t Flags;
};

/// The library's time-out record (two 32-bit numbers on its platform; the
/// platform's long here).
struct l_timeval {
  // Pointers to TTimeVal are cast to this record, so its fields must keep the same order and size
  // as there; ldap_search_ext_s checks the total size at compile time.
  long tv_sec;
  long tv_usec;
};

/// A wide copy of a UTF-8 text, kept for one call.
class TWide {
 public:
  explicit TWide(std::string_view S) : Text(rtl::UTF8Decode(S)) {}
  // Valid only while this object lives. A temporary TWide written inside a call's argument list
  // lasts until the full expression ends, which covers the library call. An empty text gives a
  // pointer to a terminator, not null.
  PCWCHAR Ptr() const { return Text.c_str(); }
  // Counts char16_t units, as bind_ntlm needs: a character outside the basic plane counts as 2,
  // though it takes 4 bytes in UTF-8.
  size_t Length() const { return Text.size(); }
  ~TWide() { std::fill(Text.begin(), Text.end(), u'\0'); }  // credentials too

 private:
  std::u16string Text;
};

/// A null-terminated array of wide texts (an empty list: only the
/// terminator).
class TWideArray {
 public:
  explicit TWideArray(const std::vector<std::string>& Attrs) {
    for (const std::string& A : Attrs) Texts.push_back(rtl::UTF8Decode(A));
    // Pointers are taken only after the last text is stored. Growth of Texts moves the strings,
    // and a short string keeps its characters inside the object, so a pointer taken in the first
    // loop could be left dangling. For the same reason an instance must not be copied: the copy's
    // Ptrs would still point into the original.
    for (std::u16string& T : Texts) Ptrs.push_back(T.data());
    // The library finds the end of the list by this null. Two attributes give three pointers, and
    // an empty list gives one, so Ptr() is non-null in either case.
    Ptrs.push_back(nullptr);
  }
  PWCHAR* Ptr() { return Ptrs.data(); }

 private:
  std::vector<std::u16string> Texts;
  std::vector<PWCHAR> Ptrs;
};

// Gives an independent UTF-8 copy of a null-terminated wide text, so the caller may free the
// source straight afterwards. Null becomes an empty string, which lets the methods below pass a
// failed library result without checking it first.
std::string Narrow(PCWCHAR W) {
  if (!W) return {};
  size_t N = 0;
  while (W[N]) ++N;
  return rtl::UTF8Encode(std::u16string_view(W, N));
}

}  // namespace

/// The bound entry points, in the field order of the driver.
struct TWindowsDLLLDAPDriver::TEntryPoints {
  PLDAP (*ldap_initW)(PCWCHAR, ULONG);
  // Stays null when the DLL lacks it, as do the four page and control entries at the end of the
  // table. Methods using these five must test the slot before calling.
  PLDAP (*ldap_sslinitW)(PCWCHAR, ULONG, int);
  ULONG (*ldap_set_optionW)(PLDAP, int, const void*);
  ULONG (*ldap_get_optionW)(PLDAP, int, void*);
  ULONG (*ldap_bindW)(PLDAP, PCWCHAR, PCWCHAR, ULONG);
  ULONG (*ldap_bind_sW)(PLDAP, PCWCHAR, PCWCHAR, ULONG);
  ULONG (*ldap_unbind)(PLDAP);
  ULONG (*ldap_unbind_s)(PLDAP);
  ULONG (*ldap_addW)(PLDAP, PCWCHAR, TLDAPMod**);
  ULONG (*ldap_add_sW)(PLDAP, PCWCHAR, TLDAPMod**);
  ULONG (*ldap_modifyW)(PLDAP, PCWCHAR, TLDAPMod**);
  ULONG (*ldap_modify_sW)(PLDAP, PCWCHAR, TLDAPMod**);
  ULONG (*ldap_deleteW)(PLDAP, PCWCHAR);
  ULONG (*ldap_delete_sW)(PLDAP, PCWCHAR);
  ULONG (*ldap_searchW)(PLDAP, PCWCHAR, ULONG, PCWCHAR, PWCHAR*, ULONG);
  ULONG (*ldap_search_sW)(PLDAP, PCWCHAR, ULONG, PCWCHAR, PWCHAR*, ULONG, PMsg*);
  ULONG (*ldap_rename_ext_sW)(PLDAP, PCWCHAR, PCWCHAR, PCWCHAR, int, TLDAPControl**, TLDAPControl**);
  ULONG (*ldap_search_extW)(PLDAP, PCWCHAR, ULONG, PCWCHAR, PWCHAR*, ULONG, TLDAPControl**, TLDAPControl**, ULONG,
                            ULONG, ULONG*);
  ULONG (*ldap_search_ext_sW)(PLDAP, PCWCHAR, ULONG, PCWCHAR, PWCHAR*, ULONG, TLDAPControl**, TLDAPControl**,
                              l_timeval*, ULONG, PMsg*);
  ULONG (*ldap_count_entries)(PLDAP, PMsg);
  ULONG (*ldap_count_references)(PLDAP, PMsg);
  PMsg (*ldap_first_entry)(PLDAP, PMsg);
  PMsg (*ldap_next_entry)(PLDAP, PMsg);
  PWCHAR (*ldap_first_attributeW)(PLDAP, PMsg, PBer*);
  PWCHAR (*ldap_next_attributeW)(PLDAP, PMsg, PBer);
  PWCHAR (*ldap_get_dnW)(PLDAP, PMsg);
  PWCHAR* (*ldap_get_valuesW)(PLDAP, PMsg, PCWCHAR);
  BerVal** (*ldap_get_values_lenW)(PLDAP, PMsg, PCWCHAR);
  ULONG (*ldap_msgfree)(PMsg);
  void (*ldap_memfreeW)(PWCHAR);
  ULONG (*ldap_value_freeW)(PWCHAR*);
  ULONG (*ldap_value_free_len)(BerVal**);
  void (*ber_free)(PBer, int);
  void (*ber_bvfree)(BerVal*);
  ULONG (*ldap_result)(PLDAP, ULONG, ULONG, l_timeval*, PMsg*);
  ULONG (*ldap_result2error)(PLDAP, PMsg, ULONG);
  PWCHAR (*ldap_err2stringW)(ULONG);
  ULONG (*ldap_parse_resultW)(PLDAP, PMsg, ULONG*, PWCHAR*, PWCHAR*, PWCHAR**, TLDAPControl***, unsigned char);
  ULONG (*ldap_create_page_controlW)(PLDAP, ULONG, BerVal*, unsigned char, TLDAPControl**);
  ULONG (*ldap_parse_page_controlW)(PLDAP, TLDAPControl**, ULONG*, BerVal**);
  ULONG (*ldap_control_freeW)(TLDAPControl*);
  ULONG (*ldap_controls_freeW)(TLDAPControl**);
};

// Either yields a driver with every required entry point bound or throws; there is no half-usable
// state for callers to test.
TWindowsDLLLDAPDriver::TWindowsDLLLDAPDriver() : F(std::make_unique<TEntryPoints>()) {
  FAPIH = rtl::LoadLibrary(WindowsLDAPLibraryName);
  if (!FAPIH) throw rtl::Exception("Cannot load library: wldap32.dll");
  bool All = true;
  // Stores the address in the slot, null if the name is not found. A missing required name only
  // clears All, so the remaining names are still tried and the decision falls once at the end. The
  // cast takes its type from the field itself, so the compiler cannot notice a name paired with
  // the wrong signature: field, name and parameter list have to be kept in step by hand.
  auto Bind = [this, &All](auto& Slot, const char* Name, bool Required) {
    void* P = rtl::GetProcAddress(FAPIH, Name);
    // decltype(Slot) is a reference type; the reference is removed to obtain the plain function
    // pointer type to cast to.
    Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(P);
    if (Required && !P) All = false;
  };
  TEntryPoints& E = *F;
  Bind(E.ldap_initW, "ldap_initW", true);
  // Optional: without it the driver still loads, ldap_sslinit returns null and IsSSLSupported
  // reports false.
  Bind(E.ldap_sslinitW, "ldap_sslinitW", false);
  Bind(E.ldap_set_optionW, "ldap_set_optionW", true);
  Bind(E.ldap_get_optionW, "ldap_get_optionW", true);
  Bind(E.ldap_bindW, "ldap_bindW", true);
  Bind(E.ldap_bind_sW, "ldap_bind_sW", true);
  Bind(E.ldap_unbind, "ldap_unbind", true);
  Bind(E.ldap_unbind_s, "ldap_unbind_s", true);
  Bind(E.ldap_addW, "ldap_addW", true);
  Bind(E.ldap_add_sW, "ldap_add_sW", true);
  Bind(E.ldap_modifyW, "ldap_modifyW", true);
  Bind(E.ldap_modify_sW, "ldap_modify_sW", true);
  Bind(E.ldap_deleteW, "ldap_deleteW", true);
  Bind(E.ldap_delete_sW, "ldap_delete_sW", true);
  Bind(E.ldap_searchW, "ldap_searchW", true);
  Bind(E.ldap_search_sW, "ldap_search_sW", true);
  Bind(E.ldap_rename_ext_sW, "ldap_rename_ext_sW", true);
  Bind(E.ldap_search_extW, "ldap_search_extW", true);
  Bind(E.ldap_search_ext_sW, "ldap_search_ext_sW", true);
  Bind(E.ldap_count_entries, "ldap_count_entries", true);
  Bind(E.ldap_count_references, "ldap_count_references", true);
  Bind(E.ldap_first_entry, "ldap_first_entry", true);
  Bind(E.ldap_next_entry, "ldap_next_entry", true);
  Bind(E.ldap_first_attributeW, "ldap_first_attributeW", true);
  Bind(E.ldap_next_attributeW, "ldap_next_attributeW", true);
  Bind(E.ldap_get_dnW, "ldap_get_dnW", true);
  Bind(E.ldap_get_valuesW, "ldap_get_valuesW", true);
  Bind(E.ldap_get_values_lenW, "ldap_get_values_lenW", true);
  Bind(E.ldap_msgfree, "ldap_msgfree", true);
  Bind(E.ldap_memfreeW, "ldap_memfreeW", true);
  Bind(E.ldap_value_freeW, "ldap_value_freeW", true);
  Bind(E.ldap_value_free_len, "ldap_value_free_len", true);
  Bind(E.ber_free, "ber_free", true);
  Bind(E.ber_bvfree, "ber_bvfree", true);
  Bind(E.ldap_result, "ldap_result", true);
  Bind(E.ldap_result2error, "ldap_result2error", true);
  Bind(E.ldap_err2stringW, "ldap_err2stringW", true);
  Bind(E.ldap_parse_resultW, "ldap_parse_resultW", true);
  // The four paging functions are optional as a group; IsPagingSupported is true only when all of
  // them were found.
  Bind(E.ldap_create_page_controlW, "ldap_create_page_controlW", false);
  Bind(E.ldap_parse_page_controlW, "ldap_parse_page_controlW", false);
  Bind(E.ldap_control_freeW, "ldap_control_freeW", false);
  Bind(E.ldap_controls_freeW, "ldap_controls_freeW", false);
  if (!All) {
    // A destructor does not run for an object whose constructor throws, so the library has to be
    // released here. F, being a finished member, is freed by itself.
    rtl::FreeLibrary(FAPIH);
    FAPIH = nullptr;
    throw rtl::Exception("LDAP: failed to load all needed functions");
  }
}

// After this the addresses in F no longer lead to loaded code, so ldap_unbind and the free methods
// must have been called for outstanding handles and results beforehand.
TWindowsDLLLDAPDriver::~TWindowsDLLLDAPDriver() { rtl::FreeLibrary(FAPIH); }

// Does not return null: a failed load or a missing required function reaches the caller as the
// constructor's exception.
std::unique_ptr<TLDAPDriver> NewWindowsDLLLDAPDriver() { return std::make_unique<TWindowsDLLLDAPDriver>(); }

TLDAPHandle TWindowsDLLLDAPDriver::ldap_init(std::string_view Host, int32_t Port) {
  return F->ldap_initW(TWide(Host).Ptr(), static_cast<ULONG>(Port));
}

// Connecting by URI is not offered by this driver. The handle is cleared so that the caller does
// not go on with an old one, and IsLDAPInitalizeSupported lets callers find this out in advance.
int32_t TWindowsDLLLDAPDriver::ldap_inititalize(TLDAPHandle& ld, std::string_view) {
  ld = nullptr;
  return -1;
}

TLDAPHandle TWindowsDLLLDAPDriver::ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) {
  // Null is also what the library returns on failure, so a caller that must tell the two apart
  // asks IsSSLSupported first.
  if (!F->ldap_sslinitW) return nullptr;
  return F->ldap_sslinitW(TWide(Host).Ptr(), static_cast<ULONG>(Port), Secure);
}

// InValue goes to the library untouched, so what it must point to depends on the option;
// SetOptReferrals shows the case of a 32-bit number.
int32_t TWindowsDLLLDAPDriver::ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) {
  return static_cast<int32_t>(F->ldap_set_optionW(ld, Option, InValue));
}

int32_t TWindowsDLLLDAPDriver::ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) {
  return static_cast<int32_t>(F->ldap_get_optionW(ld, Option, OutValue));
}

// Starts the bind without waiting. The result is a message number for ldap_result, not an error
// code; the library's failure value 0xFFFFFFFF becomes -1 through the cast. The same holds for
// ldap_add, ldap_modify, ldap_delete and ldap_search.
int32_t TWindowsDLLLDAPDriver::ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred,
                                         int32_t Method) {
  return static_cast<int32_t>(
      F->ldap_bindW(ld, TWide(Who).Ptr(), TWide(Cred).Ptr(), static_cast<ULONG>(Method)));
}

// Waits for the answer and returns an LDAP error code, 0 being success, as the other methods
// ending in _s do.
int32_t TWindowsDLLLDAPDriver::ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred,
                                           int32_t Method) {
  return static_cast<int32_t>(
      F->ldap_bind_sW(ld, TWide(Who).Ptr(), TWide(Cred).Ptr(), static_cast<ULONG>(Method)));
}

// Ends the session and releases the handle, so ld must not be used again after either form.
int32_t TWindowsDLLLDAPDriver::ldap_unbind(TLDAPHandle ld) { return static_cast<int32_t>(F->ldap_unbind(ld)); }
int32_t TWindowsDLLLDAPDriver::ldap_unbind_s(TLDAPHandle ld) { return static_cast<int32_t>(F->ldap_unbind_s(ld)); }

// Only DN is converted. Mods reaches the wide entry point as it is, so texts inside it must
// already be in the form that function reads; this applies to the four add and modify methods.
int32_t TWindowsDLLLDAPDriver::ldap_add(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return static_cast<int32_t>(F->ldap_addW(ld, TWide(DN).Ptr(), Mods));
}
int32_t TWindowsDLLLDAPDriver::ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return static_cast<int32_t>(F->ldap_add_sW(ld, TWide(DN).Ptr(), Mods));
}
int32_t TWindowsDLLLDAPDriver::ldap_modify(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return static_cast<int32_t>(F->ldap_modifyW(ld, TWide(DN).Ptr(), Mods));
}
int32_t TWindowsDLLLDAPDriver::ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  return static_cast<int32_t>(F->ldap_modify_sW(ld, TWide(DN).Ptr(), Mods));
}
int32_t TWindowsDLLLDAPDriver::ldap_delete(TLDAPHandle ld, std::string_view DN) {
  return static_cast<int32_t>(F->ldap_deleteW(ld, TWide(DN).Ptr()));
}
int32_t TWindowsDLLLDAPDriver::ldap_delete_s(TLDAPHandle ld, std::string_view DN) {
  return static_cast<int32_t>(F->ldap_delete_sW(ld, TWide(DN).Ptr()));
}

int32_t TWindowsDLLLDAPDriver::ldap_search(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                           std::string_view Filter, const std::vector<std::string>& Attrs,
                                           int32_t AttrsOnly) {
  // A named object, since the library reads both the pointer array and the texts behind it during
  // the call.
  TWideArray A(Attrs);
  return static_cast<int32_t>(F->ldap_searchW(ld, TWide(Base).Ptr(), static_cast<ULONG>(Scope),
                                              TWide(Filter).Ptr(), A.Ptr(), static_cast<ULONG>(AttrsOnly)));
}

int32_t TWindowsDLLLDAPDriver::ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                             std::string_view Filter, const std::vector<std::string>& Attrs,
                                             int32_t AttrsOnly, TLDAPMessage& Res) {
  TWideArray A(Attrs);
  // Cleared first, so that the caller holds null, which ldap_msgfree accepts, if the library
  // stores nothing. A stored message belongs to the caller, even when the search reports an error.
  Res = nullptr;
  return static_cast<int32_t>(F->ldap_search_sW(ld, TWide(Base).Ptr(), static_cast<ULONG>(Scope),
                                                TWide(Filter).Ptr(), A.Ptr(), static_cast<ULONG>(AttrsOnly), &Res));
}

int32_t TWindowsDLLLDAPDriver::ldap_rename_s(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN,
                                             const char* NewParent, int32_t DeleteOldRDN,
                                             TLDAPControl** ServerControls, TLDAPControl** ClientControls) {
  // A string_view must not be built from a null char pointer, hence the choice here. Parent is a
  // named object so that its text outlives the conditional expression in the call below.
  const TWide Parent(NewParent ? std::string_view(NewParent) : std::string_view());
  return static_cast<int32_t>(F->ldap_rename_ext_sW(ld, TWide(DN).Ptr(), TWide(NewRDN).Ptr(),
                                                    NewParent ? Parent.Ptr() : nullptr, DeleteOldRDN,
                                                    ServerControls, ClientControls));
}

int32_t TWindowsDLLLDAPDriver::ldap_search_ext(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                               std::string_view Filter, const std::vector<std::string>& Attrs,
                                               int32_t AttrsOnly, TLDAPControl** ServerControls,
                                               TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                                               int32_t& MsgID) {
  TWideArray A(Attrs);
  ULONG Id = 0;
  // This entry point takes whole seconds, so tv_usec is dropped: 2 s and 900000 us gives 2. A null
  // record or a non-positive tv_sec gives 0; without that test a negative number would turn into a
  // huge unsigned limit.
  const ULONG TimeLimit = TimeOut && TimeOut->tv_sec > 0 ? static_cast<ULONG>(TimeOut->tv_sec) : 0;
  const ULONG R = F->ldap_search_extW(ld, TWide(Base).Ptr(), static_cast<ULONG>(Scope), TWide(Filter).Ptr(),
                                      A.Ptr(), static_cast<ULONG>(AttrsOnly), ServerControls, ClientControls,
                                      TimeLimit, static_cast<ULONG>(SizeLimit), &Id);
  // Unlike ldap_search, the message number comes back separately and the return value is an error
  // code. MsgID is 0 if the library did not set Id, so test the return value before using it.
  MsgID = static_cast<int32_t>(Id);
  return static_cast<int32_t>(R);
}

int32_t TWindowsDLLLDAPDriver::ldap_search_ext_s(TLDAPHandle ld, std::string_view Base, int32_t Scope,
                                                 std::string_view Filter, const std::vector<std::string>& Attrs,
                                                 int32_t AttrsOnly, TLDAPControl** ServerControls,
                                                 TLDAPControl** ClientControls, TTimeVal* TimeOut,
                                                 int32_t SizeLimit, TLDAPMessage& Res) {
  // Guards the cast of TimeOut below, and that in ldap_result, against records of different size.
  // It does not check the order of the fields.
  static_assert(sizeof(l_timeval) == sizeof(TTimeVal));
  TWideArray A(Attrs);
  Res = nullptr;
  return static_cast<int32_t>(F->ldap_search_ext_sW(
      ld, TWide(Base).Ptr(), static_cast<ULONG>(Scope), TWide(Filter).Ptr(), A.Ptr(),
      static_cast<ULONG>(AttrsOnly), ServerControls, ClientControls, reinterpret_cast<l_timeval*>(TimeOut),
      static_cast<ULONG>(SizeLimit), &Res));
}

int32_t TWindowsDLLLDAPDriver::ldap_count_entries(TLDAPHandle ld, TLDAPMessage Res) {
  return static_cast<int32_t>(F->ldap_count_entries(ld, Res));
}
int32_t TWindowsDLLLDAPDriver::ldap_count_references(TLDAPHandle ld, TLDAPMessage Res) {
  return static_cast<int32_t>(F->ldap_count_references(ld, Res));
}
TLDAPMessage TWindowsDLLLDAPDriver::ldap_first_entry(TLDAPHandle ld, TLDAPMessage Res) {
  return F->ldap_first_entry(ld, Res);
}
TLDAPMessage TWindowsDLLLDAPDriver::ldap_next_entry(TLDAPHandle ld, TLDAPMessage Entry) {
  return F->ldap_next_entry(ld, Entry);
}

// Starts the walk over an entry's attributes. Ber receives the library's position, which the
// caller passes to ldap_next_attribute and finally to ber_free. An empty name means there is no
// attribute, or that the call failed.
std::string TWindowsDLLLDAPDriver::ldap_first_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement& Ber) {
  Ber = nullptr;
  PWCHAR P = F->ldap_first_attributeW(ld, Entry, &Ber);
  // The copy must come before ldap_memfreeW, which releases the text P points to.
  std::string R = Narrow(P);
  if (P) F->ldap_memfreeW(P);
  return R;
}

std::string TWindowsDLLLDAPDriver::ldap_next_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement Ber) {
  // Without a position there is nothing to continue, so the walk ends with the same empty name
  // that marks its normal end.
  if (!Ber) return {};
  PWCHAR P = F->ldap_next_attributeW(ld, Entry, Ber);
  std::string R = Narrow(P);
  if (P) F->ldap_memfreeW(P);
  return R;
}

std::string TWindowsDLLLDAPDriver::ldap_get_dn(TLDAPHandle ld, TLDAPMessage Entry) {
  PWCHAR P = F->ldap_get_dnW(ld, Entry);
  std::string R = Narrow(P);
  if (P) F->ldap_memfreeW(P);
  return R;
}

// Fit for text values only, since each one is cut at its first zero character; binary values need
// ldap_get_values_len, whose records carry a length. An absent attribute and a failed call both
// give an empty list.
std::vector<std::string> TWindowsDLLLDAPDriver::ldap_get_values(TLDAPHandle ld, TLDAPMessage Entry,
                                                                std::string_view Attr) {
  std::vector<std::string> R;
  PWCHAR* V = F->ldap_get_valuesW(ld, Entry, TWide(Attr).Ptr());
  if (!V) return R;
  for (PWCHAR* P = V; *P; ++P) R.push_back(Narrow(*P));
  // Frees the array together with its texts, so the single values must not be freed in the loop.
  F->ldap_value_freeW(V);
  return R;
}

// The array stays the library's allocation and passes to the caller, who returns it through
// ldap_value_free_len. Null means no values or a failure.
BerVal** TWindowsDLLLDAPDriver::ldap_get_values_len(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) {
  return F->ldap_get_values_lenW(ld, Entry, TWide(Attr).Ptr());
}

int32_t TWindowsDLLLDAPDriver::ldap_msgfree(TLDAPMessage Res) {
  // Null counts as already released and gives 0, so callers can clean up after a failed search
  // without a test of their own.
  return Res ? static_cast<int32_t>(F->ldap_msgfree(Res)) : 0;
}

int32_t TWindowsDLLLDAPDriver::ldap_value_free_len(BerVal** Values) {
  return Values ? static_cast<int32_t>(F->ldap_value_free_len(Values)) : 0;
}

void TWindowsDLLLDAPDriver::ber_free(TBerElement Ber, int32_t FreeBuf) {
  if (Ber) F->ber_free(Ber, FreeBuf);
}

void TWindowsDLLLDAPDriver::ber_bvfree(BerVal* Value) {
  if (Value) F->ber_bvfree(Value);
}

// Collects the answer to an operation started earlier, using its message number. The return value
// is the type of the message, 0 on a time-out, or -1 on failure; Res then stays null unless the
// library set it. A null TimeOut waits without limit.
int32_t TWindowsDLLLDAPDriver::ldap_result(TLDAPHandle ld, int32_t MsgID, int32_t All, TTimeVal* TimeOut,
                                           TLDAPMessage& Res) {
  Res = nullptr;
  return static_cast<int32_t>(F->ldap_result(ld, static_cast<ULONG>(MsgID), static_cast<ULONG>(All),
                                             reinterpret_cast<l_timeval*>(TimeOut), &Res));
}

// With a nonzero FreeIt the library releases Res during the call, so it must not go to
// ldap_msgfree afterwards.
int32_t TWindowsDLLLDAPDriver::ldap_result2error(TLDAPHandle ld, TLDAPMessage Res, int32_t FreeIt) {
  return static_cast<int32_t>(F->ldap_result2error(ld, Res, static_cast<ULONG>(FreeIt)));
}

std::string TWindowsDLLLDAPDriver::ldap_err2string(int32_t Err) {
  // Not freed, unlike the names and DNs above: the library keeps ownership of its error texts.
  return Narrow(F->ldap_err2stringW(static_cast<ULONG>(Err)));
}

int32_t TWindowsDLLLDAPDriver::ldap_parse_result_nodns_noerr_noref(TLDAPHandle ld, TLDAPMessage Res,
                                                                   int32_t* ErrCode,
                                                                   TLDAPControl*** ServerControls,
                                                                   uint8_t FreeIt) {
  ULONG Code = 0;
  // The three nulls tell the library not to hand out the matched DN, error text and referrals, so
  // there is nothing of those to free. Controls returned through ServerControls are the caller's,
  // to be released with ldap_controls_free. R tells whether parsing worked, while Code is the
  // outcome the server reported; a caller needs both.
  const ULONG R = F->ldap_parse_resultW(ld, Res, &Code, nullptr, nullptr, nullptr, ServerControls, FreeIt);
  if (ErrCode) *ErrCode = static_cast<int32_t>(Code);
  return static_cast<int32_t>(R);
}

int32_t TWindowsDLLLDAPDriver::ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie,
                                                        uint8_t IsCritical, TLDAPControl** Control) {
  // The slot is null when the DLL has no such function, and calling through it would crash. The
  // caller gets an ordinary error code instead, as in the three methods that follow.
  if (!F->ldap_create_page_controlW) return LDAP_NOT_SUPPORTED;
  // For the first page the cookie is empty; for later ones it is what ldap_parse_page_control
  // returned. The new control is the caller's, to be released with ldap_control_free.
  return static_cast<int32_t>(F->ldap_create_page_controlW(ld, PageSize, Cookie, IsCritical, Control));
}

int32_t TWindowsDLLLDAPDriver::ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls,
                                                       uint32_t* TotalCount, BerVal** Cookie) {
  if (!F->ldap_parse_page_controlW) return LDAP_NOT_SUPPORTED;
  ULONG Count = 0;
  // The cookie is allocated by the library and goes back through ber_bvfree once the next page has
  // been requested. An empty one means the server has no more pages.
  const ULONG R = F->ldap_parse_page_controlW(ld, ServerControls, &Count, Cookie);
  if (TotalCount) *TotalCount = Count;
  return static_cast<int32_t>(R);
}

// Releases one control, such as that from ldap_create_page_control; an array from
// ldap_parse_result_nodns_noerr_noref needs ldap_controls_free.
int32_t TWindowsDLLLDAPDriver::ldap_control_free(TLDAPControl* Control) {
  if (!F->ldap_control_freeW) return LDAP_NOT_SUPPORTED;
  return static_cast<int32_t>(F->ldap_control_freeW(Control));
}

int32_t TWindowsDLLLDAPDriver::ldap_controls_free(TLDAPControl** Controls) {
  if (!F->ldap_controls_freeW) return LDAP_NOT_SUPPORTED;
  return static_cast<int32_t>(F->ldap_controls_freeW(Controls));
}

int32_t TWindowsDLLLDAPDriver::bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                                         std::string_view Password) {
  // Named objects, because Identity keeps bare pointers into them over several statements;
  // temporaries would be gone before the bind.
  const TWide U(User), D(Domain), P(Password);
  SEC_WINNT_AUTH_IDENTITY_W Identity{};
  Identity.User = U.Ptr();
  // For the user "anna" this is 4, not the 8 bytes the text occupies.
  Identity.UserLength = static_cast<uint32_t>(U.Length());
  Identity.Domain = D.Ptr();
  Identity.DomainLength = static_cast<uint32_t>(D.Length());
  Identity.Password = P.Ptr();
  Identity.PasswordLength = static_cast<uint32_t>(P.Length());
  Identity.Flags = 2;
  return static_cast<int32_t>(
      F->ldap_bind_sW(ld, nullptr, reinterpret_cast<PCWCHAR>(&Identity), static_cast<ULONG>(LDAP_AUTH_NTLM)));
}

bool TWindowsDLLLDAPDriver::IsSSLSupported() { return F->ldap_sslinitW != nullptr; }
bool TWindowsDLLLDAPDriver::IsLDAPInitalizeSupported() { return false; }
// Asks for the free functions as well, since the controls made and received while paging could not
// be released without them.
bool TWindowsDLLLDAPDriver::IsPagingSupported() {
  return F->ldap_create_page_controlW && F->ldap_parse_page_controlW && F->ldap_control_freeW &&
         F->ldap_controls_freeW;
}
// bind_ntlm relies only on ldap_bind_sW, which is required, so a constructed driver has what it
// needs.
bool TWindowsDLLLDAPDriver::IsNTLMSupported() { return true; }

void TWindowsDLLLDAPDriver::SetOptReferrals(TLDAPHandle ld, bool On) {
  const uint32_t Value = On ? 1 : 0;
  // The library expects the address of a 32-bit number here, not the number itself. The result is
  // not passed on; a caller who needs it can use ldap_set_option.
  F->ldap_set_optionW(ld, LDAP_OPT_REFERRALS, &Value);
}

}  // namespace LDAPUnit
