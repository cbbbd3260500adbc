/*
 * Gives the layouts and signatures through which wldap32.cpp calls libldap without its headers.
 * Handles, messages and iterators travel as opaque pointers, while berval, LDAPControl and LDAPMod
 * are filled and read field by field, so their member order and widths have to match the loaded
 * library. TAPI is filled once by the loader and then called through like a set of plain
 * functions. The compiler cannot compare these declarations with the real exports, so a wrong
 * signature would show up as corrupted arguments at run time.
 */
#pragma once
// The entry points of the OpenLDAP client library (libldap, with liblber
// loaded beside it) that the wide-character LDAP library of this folder is
// built over, with libldap's record layouts on this machine. The
// development headers are not needed: the C API is declared here as a
// table of entry points bound at run time, so that the same-named exports
// of the wide library (ldap_msgfree, ber_free, ...) never meet libldap's.

#include <sys/time.h>

namespace openldap {

// Left incomplete on purpose: code here can pass such a pointer on but cannot look inside or
// allocate one.
struct LDAP;
struct LDAPMessage;
struct BerElement;

using ber_len_t = unsigned long;
// A counted byte string. The length decides where the value ends, so it may hold zero bytes and
// need not end with one.
struct berval {
  ber_len_t bv_len;
  char* bv_val;
};

// The value is embedded, not pointed to; a null bv_val means the control carries no value, which
// differs from a value of length zero.
struct LDAPControl {
  char* ldctl_oid;
  berval ldctl_value;
  char ldctl_iscritical;
};

// One change to one attribute. The 0x80 bit of mod_op tells libldap which union member to read:
// set for modv_bvals, clear for modv_strvals.
struct LDAPMod {
  int mod_op;
  char* mod_type;
  union {
    char** modv_strvals;
    berval** modv_bvals;
  } mod_vals;
};

// A slot added here also needs its Bind line in LoadOpenLDAP; without one it stays null and Ready
// does not notice.
struct TAPI {
  int (*ldap_initialize)(LDAP** ld, const char* uri);
  int (*ldap_set_option)(LDAP* ld, int option, const void* invalue);
  int (*ldap_get_option)(LDAP* ld, int option, void* outvalue);
  int (*ldap_sasl_bind)(LDAP* ld, const char* dn, const char* mechanism, berval* cred, LDAPControl** sctrls,
                        LDAPControl** cctrls, int* msgidp);
  int (*ldap_sasl_bind_s)(LDAP* ld, const char* dn, const char* mechanism, berval* cred, LDAPControl** sctrls,
                          LDAPControl** cctrls, berval** servercredp);
  int (*ldap_unbind_ext)(LDAP* ld, LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_unbind_ext_s)(LDAP* ld, LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_add_ext)(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** sctrls, LDAPControl** cctrls,
                      int* msgidp);
  int (*ldap_add_ext_s)(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_modify_ext)(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** sctrls, LDAPControl** cctrls,
                         int* msgidp);
  int (*ldap_modify_ext_s)(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_delete_ext)(LDAP* ld, const char* dn, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp);
  int (*ldap_delete_ext_s)(LDAP* ld, const char* dn, LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_search_ext)(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                         LDAPControl** sctrls, LDAPControl** cctrls, timeval* timeout, int sizelimit, int* msgidp);
  int (*ldap_search_ext_s)(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                           LDAPControl** sctrls, LDAPControl** cctrls, timeval* timeout, int sizelimit,
                           LDAPMessage** res);
  int (*ldap_rename_s)(LDAP* ld, const char* dn, const char* newrdn, const char* newSuperior, int deleteoldrdn,
                       LDAPControl** sctrls, LDAPControl** cctrls);
  int (*ldap_count_entries)(LDAP* ld, LDAPMessage* chain);
  int (*ldap_count_references)(LDAP* ld, LDAPMessage* chain);
  LDAPMessage* (*ldap_first_entry)(LDAP* ld, LDAPMessage* chain);
  LDAPMessage* (*ldap_next_entry)(LDAP* ld, LDAPMessage* entry);
  char* (*ldap_first_attribute)(LDAP* ld, LDAPMessage* entry, BerElement** ber);
  char* (*ldap_next_attribute)(LDAP* ld, LDAPMessage* entry, BerElement* ber);
  char* (*ldap_get_dn)(LDAP* ld, LDAPMessage* entry);
  berval** (*ldap_get_values_len)(LDAP* ld, LDAPMessage* entry, const char* target);
  void (*ldap_value_free_len)(berval** vals);
  int (*ldap_msgfree)(LDAPMessage* lm);
  void (*ldap_memfree)(void* p);
  void (*ber_free)(BerElement* ber, int freebuf);
  void (*ber_bvfree)(berval* bv);
  int (*ldap_result)(LDAP* ld, int msgid, int all, timeval* timeout, LDAPMessage** result);
  int (*ldap_result2error)(LDAP* ld, LDAPMessage* r, int freeit);
  char* (*ldap_err2string)(int err);
  int (*ldap_parse_result)(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                           char*** referralsp, LDAPControl*** serverctrls, int freeit);
  int (*ldap_create_page_control)(LDAP* ld, ber_len_t pagesize, berval* cookie, int iscritical,
                                  LDAPControl** ctrlp);
  int (*ldap_parse_page_control)(LDAP* ld, LDAPControl** ctrls, int* count, berval** cookie);
  void (*ldap_control_free)(LDAPControl* ctrl);
  void (*ldap_controls_free)(LDAPControl** ctrls);
};

}  // namespace openldap
