#pragma once
// The LDAP driver over the OpenLDAP client libraries (libldap and liblber),
// bound at run time by the entry points' names. OpenLDAP's 8-bit interface
// takes the UTF-8 texts of the upper layers unchanged. It cannot bind with
// NTLM.

#include <string>

#include "accounts/LDAPUnit.h"

namespace LDAPUnit {

/// The file names the driver loads: by the normal library search, then in
/// the program folder's "ldap/" subfolder, then in `BaseSearchPath`'s.
extern std::string OpenLDAPLibraryName;  // "libldap-2.5.so.0"
extern std::string OpenLBERLibraryName;  // "liblber-2.5.so.0"
/// Seconds a connect and each synchronous operation may take before the
/// library gives up (30; 0 lets them wait as long as the network does).
extern int LDAPTimeoutSeconds;

class TWindowsOpenLDAPDriver final : public TLDAPDriver {
 public:
  /// Loads both libraries and binds the entry points. Raises
  /// `rtl::Exception` "Cannot load one of libraries: <name>/ldap/<name>"
  /// when a library is found nowhere, and "LDAP: failed to load all needed
  /// functions" when a required entry point is missing; either way what it
  /// loaded is unloaded again first. Optional: `ldap_initialize`,
  /// `ldap_sslinit` and the four paging and control functions.
  TWindowsOpenLDAPDriver();
  /// Leaves both libraries loaded (for the life of the process).
  ~TWindowsOpenLDAPDriver() override;
  TWindowsOpenLDAPDriver(const TWindowsOpenLDAPDriver&) = delete;
  TWindowsOpenLDAPDriver& operator=(const TWindowsOpenLDAPDriver&) = delete;

  TLDAPHandle ldap_init(std::string_view Host, int32_t Port) override;
  int32_t ldap_inititalize(TLDAPHandle& ld, std::string_view URL) override;
  TLDAPHandle ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) override;
  int32_t ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) override;
  int32_t ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) override;
  int32_t ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override;
  int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override;
  int32_t ldap_unbind(TLDAPHandle ld) override;
  int32_t ldap_unbind_s(TLDAPHandle ld) override;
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
  int32_t ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie, uint8_t IsCritical,
                                   TLDAPControl** Control) override;
  int32_t ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls, uint32_t* TotalCount,
                                  BerVal** Cookie) override;
  int32_t ldap_control_free(TLDAPControl* Control) override;
  int32_t ldap_controls_free(TLDAPControl** Controls) override;
  int32_t bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                    std::string_view Password) override;
  bool IsSSLSupported() override;
  bool IsLDAPInitalizeSupported() override;
  bool IsPagingSupported() override;
  bool IsNTLMSupported() override;
  void SetOptReferrals(TLDAPHandle ld, bool On) override;

  struct TEntryPoints;

 private:
  TLDAPHandle Bounded(TLDAPHandle ld);
  void* FAPIH = nullptr;  // libldap
  void* FBERH = nullptr;  // liblber
  std::unique_ptr<TEntryPoints> F;
  void* FLDAP_OPT_ON = nullptr;  // the library's ber_pvt_opt_on
};

}  // namespace LDAPUnit
