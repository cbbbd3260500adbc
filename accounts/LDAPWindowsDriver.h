#pragma once
// The LDAP driver over the wide-character LDAP client library of the
// platform (wldap32), bound at run time by the entry points' names. Every
// text goes to the library as UTF-16 and comes back as UTF-8. It is the
// driver that `ldap_initlibrary` falls back to when the OpenLDAP libraries
// cannot be loaded, or tries first with `UseWindowsDll`, and the only one
// that offers an NTLM bind (the library answers whether it supports it).

#include <memory>
#include <string>

#include "accounts/LDAPUnit.h"

namespace LDAPUnit {

/// The library the driver loads by the normal library search: "wldap32.dll"
/// (looked for as "wldap32.so"). A hosting program or a test may name
/// another file, before the driver is made.
extern std::string WindowsLDAPLibraryName;

class TWindowsDLLLDAPDriver final : public TLDAPDriver {
 public:
  /// Loads the library and binds its 42 entry points. Raises
  /// `rtl::Exception` "Cannot load library: wldap32.dll" when it cannot be
  /// loaded, and "LDAP: failed to load all needed functions" (after
  /// unloading it) when a required entry point is missing. Optional:
  /// `ldap_sslinitW` and the four paging and control functions.
  TWindowsDLLLDAPDriver();
  /// Unloads the library.
  ~TWindowsDLLLDAPDriver() override;
  TWindowsDLLLDAPDriver(const TWindowsDLLLDAPDriver&) = delete;
  TWindowsDLLLDAPDriver& operator=(const TWindowsDLLLDAPDriver&) = delete;

  /// Slot 1: the URL form is not offered; -1.
  int32_t ldap_inititalize(TLDAPHandle& ld, std::string_view URL) override;
  TLDAPHandle ldap_init(std::string_view Host, int32_t Port) override;
  TLDAPHandle ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) override;
  int32_t ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) override;
  int32_t ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) override;
  int32_t ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override;
  int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override;
  int32_t ldap_unbind(TLDAPHandle ld) override;
  int32_t ldap_unbind_s(TLDAPHandle ld) override;
  /// Slots 9-12: the modification array must hold wide names and text
  /// values (`ldap_ldifaction` builds it so with `UseWindowsDll`).
  int32_t ldap_add(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override;
  int32_t ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override;
  int32_t ldap_modify(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override;
  int32_t ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override;
  int32_t ldap_delete(TLDAPHandle ld, std::string_view DN) override;
  int32_t ldap_delete_s(TLDAPHandle ld, std::string_view DN) override;
  int32_t ldap_search(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                      const std::vector<std::string>& Attrs, int32_t AttrsOnly) override;
  int32_t ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                        const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPMessage& Res) override;
  int32_t ldap_rename_s(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN, const char* NewParent,
                        int32_t DeleteOldRDN, TLDAPControl** ServerControls, TLDAPControl** ClientControls) override;
  /// Slot 18: the time-out's whole seconds are the time limit (0 without).
  int32_t ldap_search_ext(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                          const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPControl** ServerControls,
                          TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                          int32_t& MsgID) override;
  int32_t ldap_search_ext_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                            const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPControl** ServerControls,
                            TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                            TLDAPMessage& Res) override;
  int32_t ldap_count_entries(TLDAPHandle ld, TLDAPMessage Res) override;
  int32_t ldap_count_references(TLDAPHandle ld, TLDAPMessage Res) override;
  TLDAPMessage ldap_first_entry(TLDAPHandle ld, TLDAPMessage Res) override;
  TLDAPMessage ldap_next_entry(TLDAPHandle ld, TLDAPMessage Entry) override;
  std::string ldap_first_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement& Ber) override;
  std::string ldap_next_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement Ber) override;
  std::string ldap_get_dn(TLDAPHandle ld, TLDAPMessage Entry) override;
  std::vector<std::string> ldap_get_values(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) override;
  BerVal** ldap_get_values_len(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) override;
  int32_t ldap_msgfree(TLDAPMessage Res) override;
  int32_t ldap_value_free_len(BerVal** Values) override;
  void ber_free(TBerElement Ber, int32_t FreeBuf) override;
  void ber_bvfree(BerVal* Value) override;
  int32_t ldap_result(TLDAPHandle ld, int32_t MsgID, int32_t All, TTimeVal* TimeOut, TLDAPMessage& Res) override;
  int32_t ldap_result2error(TLDAPHandle ld, TLDAPMessage Res, int32_t FreeIt) override;
  std::string ldap_err2string(int32_t Err) override;
  int32_t ldap_parse_result_nodns_noerr_noref(TLDAPHandle ld, TLDAPMessage Res, int32_t* ErrCode,
                                              TLDAPControl*** ServerControls, uint8_t FreeIt) override;
  /// Slots 37-40: the controls are the library's (wide object identifier).
  int32_t ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie, uint8_t IsCritical,
                                   TLDAPControl** Control) override;
  int32_t ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls, uint32_t* TotalCount,
                                  BerVal** Cookie) override;
  int32_t ldap_control_free(TLDAPControl* Control) override;
  int32_t ldap_controls_free(TLDAPControl** Controls) override;
  /// Slot 41: a bind with method 0x1086 and the wide identity record; the
  /// library's result code ("not supported" where it has no NTLM).
  int32_t bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                    std::string_view Password) override;
  bool IsSSLSupported() override;
  /// False: the URL form is not offered.
  bool IsLDAPInitalizeSupported() override;
  bool IsPagingSupported() override;
  /// True.
  bool IsNTLMSupported() override;
  /// Option 8 with a pointer to a 32-bit 1 or 0.
  void SetOptReferrals(TLDAPHandle ld, bool On) override;

  struct TEntryPoints;

 private:
  void* FAPIH = nullptr;
  std::unique_ptr<TEntryPoints> F;
};

/// Makes the driver (`TWindowsDLLLDAPDriver.Create`); raises as its
/// constructor does.
std::unique_ptr<TLDAPDriver> NewWindowsDLLLDAPDriver();

}  // namespace LDAPUnit
