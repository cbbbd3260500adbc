#pragma once
// LDAPUnit: the server's LDAP client. One process-wide driver object
// (`TLDAPDriver`) talks to a client library; everything above it (the
// directory bind, account and contact mirroring) reaches the directory only
// through `ldap_initlibrary` and the unit-level routines below: connection
// set-up from a configured server text, binds, searches rendered as LDIF,
// an LDIF text applied as one add or modify request, deletes, renames, and
// the escaping of values placed in distinguished names and search filters.
//
// Text crosses every interface here as 8-bit strings holding UTF-8. The
// unit-level routines need a driver (`ldap_initlibrary`) and a connection:
// without them they answer `LDAP_PARAM_ERROR`, false or an empty text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace LDAPUnit {

// ---- Records of the client libraries (this machine's 64-bit layouts) ---------------

/// Length type of a `BerVal` (the library's `ber_len_t`).
using ber_len_t = unsigned long;

/// One counted byte string of the library.
struct BerVal {
  ber_len_t bv_len;
  char* bv_val;
};
static_assert(sizeof(BerVal) == 16);

/// One modification of an add or modify request. mod_type points to the
/// attribute name (8-bit, or wide for the Windows library); mod_vals to a
/// null-terminated array of value texts, or of `BerVal` pointers when
/// `LDAP_MOD_BVALUES` is set in mod_op.
struct TLDAPMod {
  int32_t mod_op;
  void* mod_type;
  void** mod_vals;
};
static_assert(sizeof(TLDAPMod) == 24);

/// A request or response control.
struct TLDAPControl {
  char* ldctl_oid;
  BerVal ldctl_value;
  char ldctl_iscritical;
};
static_assert(sizeof(TLDAPControl) == 32);

/// A time-out as the library takes it (the system's `struct timeval`).
struct TTimeVal {
  long tv_sec;
  long tv_usec;
};

/// Handles of the library, opaque here.
using TLDAPHandle = void*;     // connection
using TLDAPMessage = void*;    // result message or entry
using TBerElement = void*;     // attribute iterator

// ---- Constants of the LDAP C API that the upper layers pass ------------------------

inline constexpr int32_t LDAP_SUCCESS = 0;
inline constexpr int32_t LDAP_NO_SUCH_OBJECT = 32;
/// A bind refused before it is sent (an unauthenticated bind: a name with
/// an empty password).
inline constexpr int32_t LDAP_INAPPROPRIATE_AUTH = 48;
/// Answered by an operation whose entry point the library lacks, and by
/// `ldap_ldifaction` for an LDIF text beyond its limits.
inline constexpr int32_t LDAP_NOT_SUPPORTED = -12;
inline constexpr int32_t LDAP_PARAM_ERROR = -9;
inline constexpr int32_t LDAP_AUTH_SIMPLE = 0x80;
inline constexpr int32_t LDAP_AUTH_NTLM = 0x1086;
inline constexpr int32_t LDAP_OPT_REFERRALS = 8;
inline constexpr int32_t LDAP_OPT_PROTOCOL_VERSION = 17;
inline constexpr int32_t LDAP_VERSION3 = 3;
inline constexpr int32_t LDAP_SCOPE_BASE = 0, LDAP_SCOPE_ONELEVEL = 1, LDAP_SCOPE_SUBTREE = 2;
inline constexpr int32_t LDAP_MOD_ADD = 0, LDAP_MOD_REPLACE = 2, LDAP_MOD_BVALUES = 0x80;

// ---- The driver -------------------------------------------------------------------

/// The log procedure of the LDAP routines: one formatted line per call.
using TLDAPOnLog = void (*)(std::string_view Text);

/// The abstract driver: 42 operations that mirror the C API of an LDAP
/// client library one for one (the last an NTLM bind), four capability
/// queries and a referral switch, in this slot order. Integer results are
/// LDAP result codes (0 success) unless said otherwise; an optional
/// operation whose entry point the library lacks answers none (a null
/// handle) or `LDAP_NOT_SUPPORTED` without calling anything. Texts are
/// UTF-8. A driver never raises after construction and never logs.
class TLDAPDriver {
 public:
  virtual ~TLDAPDriver() = default;

  /// 0: a connection handle for host and port; null on failure.
  virtual TLDAPHandle ldap_init(std::string_view Host, int32_t Port) = 0;
  /// 1: a connection handle for an LDAP URL into ld.
  virtual int32_t ldap_inititalize(TLDAPHandle& ld, std::string_view URL) = 0;
  /// 2: an SSL connection handle; null on failure or when not offered.
  virtual TLDAPHandle ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) = 0;
  /// 3, 4: library options, values passed through unchanged.
  virtual int32_t ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) = 0;
  virtual int32_t ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) = 0;
  /// 5: message id; 6: result code.
  virtual int32_t ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) = 0;
  virtual int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) = 0;
  /// 7, 8: close the connection and free the handle.
  virtual int32_t ldap_unbind(TLDAPHandle ld) = 0;
  virtual int32_t ldap_unbind_s(TLDAPHandle ld) = 0;
  /// 9-12: Mods is a null-terminated array, passed unchanged; the plain
  /// forms answer a message id, the _s forms a result code.
  virtual int32_t ldap_add(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) = 0;
  virtual int32_t ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) = 0;
  virtual int32_t ldap_modify(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) = 0;
  virtual int32_t ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) = 0;
  /// 13, 14.
  virtual int32_t ldap_delete(TLDAPHandle ld, std::string_view DN) = 0;
  virtual int32_t ldap_delete_s(TLDAPHandle ld, std::string_view DN) = 0;
  /// 15: message id; 16: result code, the result into Res (free it with
  /// `ldap_msgfree`, also after a failure when it is not null). An empty
  /// Attrs asks for all attributes.
  virtual int32_t ldap_search(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                              const std::vector<std::string>& Attrs, int32_t AttrsOnly) = 0;
  virtual int32_t ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                                const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPMessage& Res) = 0;
  /// 17: NewParent may be null (stays below the same parent).
  virtual int32_t ldap_rename_s(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN, const char* NewParent,
                                int32_t DeleteOldRDN, TLDAPControl** ServerControls,
                                TLDAPControl** ClientControls) = 0;
  /// 18, 19: TimeOut may be null.
  virtual int32_t ldap_search_ext(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                                  const std::vector<std::string>& Attrs, int32_t AttrsOnly,
                                  TLDAPControl** ServerControls, TLDAPControl** ClientControls, TTimeVal* TimeOut,
                                  int32_t SizeLimit, int32_t& MsgID) = 0;
  virtual int32_t ldap_search_ext_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                                    const std::vector<std::string>& Attrs, int32_t AttrsOnly,
                                    TLDAPControl** ServerControls, TLDAPControl** ClientControls,
                                    TTimeVal* TimeOut, int32_t SizeLimit, TLDAPMessage& Res) = 0;
  /// 20, 21: counts.
  virtual int32_t ldap_count_entries(TLDAPHandle ld, TLDAPMessage Res) = 0;
  virtual int32_t ldap_count_references(TLDAPHandle ld, TLDAPMessage Res) = 0;
  /// 22, 23: entry handles, null at the end.
  virtual TLDAPMessage ldap_first_entry(TLDAPHandle ld, TLDAPMessage Res) = 0;
  virtual TLDAPMessage ldap_next_entry(TLDAPHandle ld, TLDAPMessage Entry) = 0;
  /// 24, 25: attribute names, empty at the end; free Ber with `ber_free`.
  virtual std::string ldap_first_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement& Ber) = 0;
  virtual std::string ldap_next_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement Ber) = 0;
  /// 26: the entry's DN.
  virtual std::string ldap_get_dn(TLDAPHandle ld, TLDAPMessage Entry) = 0;
  /// 27: text values (empty when none).
  virtual std::vector<std::string> ldap_get_values(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) = 0;
  /// 28: the library's null-terminated array of values (free it with
  /// `ldap_value_free_len`); null when absent.
  virtual BerVal** ldap_get_values_len(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) = 0;
  /// 29-32: freeing.
  virtual int32_t ldap_msgfree(TLDAPMessage Res) = 0;
  virtual int32_t ldap_value_free_len(BerVal** Values) = 0;
  virtual void ber_free(TBerElement Ber, int32_t FreeBuf) = 0;
  virtual void ber_bvfree(BerVal* Value) = 0;
  /// 33: the result type; 34: its result code.
  virtual int32_t ldap_result(TLDAPHandle ld, int32_t MsgID, int32_t All, TTimeVal* TimeOut,
                              TLDAPMessage& Res) = 0;
  virtual int32_t ldap_result2error(TLDAPHandle ld, TLDAPMessage Res, int32_t FreeIt) = 0;
  /// 35: the library's message of a result code.
  virtual std::string ldap_err2string(int32_t Err) = 0;
  /// 36: matched DN, error text and referrals are not requested.
  virtual int32_t ldap_parse_result_nodns_noerr_noref(TLDAPHandle ld, TLDAPMessage Res, int32_t* ErrCode,
                                                      TLDAPControl*** ServerControls, uint8_t FreeIt) = 0;
  /// 37-40: the simple paged results control (RFC 2696).
  virtual int32_t ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie, uint8_t IsCritical,
                                           TLDAPControl** Control) = 0;
  virtual int32_t ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls, uint32_t* TotalCount,
                                          BerVal** Cookie) = 0;
  virtual int32_t ldap_control_free(TLDAPControl* Control) = 0;
  virtual int32_t ldap_controls_free(TLDAPControl** Controls) = 0;
  /// 41: NTLM bind (only where `IsNTLMSupported`).
  virtual int32_t bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                            std::string_view Password) = 0;
  /// 42-45: capabilities.
  virtual bool IsSSLSupported() = 0;
  virtual bool IsLDAPInitalizeSupported() = 0;
  virtual bool IsPagingSupported() = 0;
  virtual bool IsNTLMSupported() = 0;
  /// 46: referral chasing (option 8) on or off.
  virtual void SetOptReferrals(TLDAPHandle ld, bool On) = 0;

  /// The log procedure the unit-level routines pass their lines to (none:
  /// nothing is logged).
  TLDAPOnLog OnLog() const { return FOnLog; }
  void SetOnLog(TLDAPOnLog Value) { FOnLog = Value; }

 private:
  TLDAPOnLog FOnLog = nullptr;
};

// ---- Driver selection ---------------------------------------------------------------

/// Which driver `ldap_initlibrary` tries first (initially false: OpenLDAP);
/// overwritten with the kind actually made when it had to fall back.
extern bool UseWindowsDll;
/// An extra installation folder searched for the OpenLDAP libraries (its
/// "ldap/" subfolder); empty: none. Nothing in this system assigns it.
extern std::string BaseSearchPath;

/// Makers of the two drivers; each raises `rtl::Exception` when its
/// libraries or required entry points are missing. Tests and hosting
/// programs may put their own in place before the first `ldap_initlibrary`.
using TLDAPDriverFactory = std::unique_ptr<TLDAPDriver> (*)();
extern TLDAPDriverFactory OpenLDAPDriverFactory;
extern TLDAPDriverFactory WindowsDLLDriverFactory;

/// Makes sure the process-wide driver exists, trying the preferred kind
/// first and the other after it (failures are swallowed and not logged),
/// and sets its log procedure to AOnLog when it was made by this call.
/// True when a driver exists. Safe to call from any thread; concurrent
/// first calls make one driver.
bool ldap_initlibrary(TLDAPOnLog AOnLog);
/// The process-wide driver; null until `ldap_initlibrary` succeeds.
TLDAPDriver* Driver();
/// Frees the driver (and so unloads its libraries), for a hosting program
/// at its end. No connection of it may still be in use.
void ldap_freelibrary();

// ---- Connections --------------------------------------------------------------------

/// Reads the scheme of a configured server text: Port 389 and no SSL, or
/// 636 with SSL for "ldaps://" (any letter case). The scheme and "://" are
/// removed; the host text returned may still carry ":port" (split it with
/// `SocketsUnit::GetAddressPortInfo`, Port as default). A text without
/// "://" is returned whole.
std::string ldap_protocol(std::string_view Server, uint16_t& Port, bool& SSL);
/// Opens a connection: `ldap_init` without SSL; with SSL `ldap_sslinit`,
/// else an "ldaps://host:port" URL through `ldap_inititalize`, else none.
/// Sets protocol version 3 and referral chasing off. Null on failure.
TLDAPHandle ldap_doinit(std::string_view Host, uint16_t Port, bool SSL);

/// Driver slots 6, 41, 45, 8, 29 (not logged: credentials stay out of logs).
/// A credential holding a NUL byte is refused with `LDAP_PARAM_ERROR` (the
/// library would send it cut there), and a bind of a name with an empty
/// password (an unauthenticated bind, which a directory may answer with
/// success) with `LDAP_INAPPROPRIATE_AUTH`, both before anything is sent.
/// A simple bind with neither name nor password is the anonymous bind.
int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method);
int32_t ldap_dobind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain, std::string_view Password);
bool ldap_is_ntlm_supported();
int32_t ldap_unbind_s(TLDAPHandle ld);
int32_t ldap_msgfree(TLDAPMessage Res);
/// "(code) message".
std::string ldap_err2string(int32_t Err);

// ---- Searches and LDIF ---------------------------------------------------------------

/// Driver slot 16 with the same arguments; logs the call and the result as
/// LDIF (password values masked in the log). Free Res with `ldap_msgfree`.
int32_t ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                      const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPMessage& Res);
/// A subtree search for all attributes; logs as `ldap_search_s` does.
int32_t ldap_dosearch(TLDAPHandle ld, std::string_view Base, std::string_view Filter, TLDAPMessage& Res);
/// The entries of a search result as LDIF: from First (null: the result's
/// first entry), at most Max entries (0 or less: all). Each entry is "dn: "
/// DN, then one line per value, then an empty line; lines end with CR LF.
/// Values of binary attributes are written "name: " + Base64; a value that
/// is not a safe LDIF string (holding NUL, CR or LF, beginning with a
/// space, ":" or "<", or ending with a space or control byte) "name:: " +
/// Base64; the DN
/// likewise. Other values (UTF-8 included) are written as they are.
std::string ldap_msg2ldif(TLDAPHandle ld, TLDAPMessage Res, int32_t Max, TLDAPMessage First);
/// One LDIF line with CR LF for a text value, Base64 ("::") when the value
/// is not a safe LDIF string (see `ldap_msg2ldif`). Builders of LDIF from
/// account or contact data use it so that a value cannot add lines.
std::string ldap_ldifline(std::string_view Name, std::string_view Value);

/// Driver slots 14, 10, 12, logged with the DN.
int32_t ldap_delete_s(TLDAPHandle ld, std::string_view DN);
int32_t ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods);
int32_t ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods);
/// Renames the entry to NewRDN below the same parent, deleting the old RDN
/// value. True on result code 0. Logged.
bool ldap_dorename(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN);

/// One modification being assembled; owns its names and values. The
/// pointer arrays are built by `ldap_ldifaction` when it sends the request.
struct TLDAPAttrib {
  int32_t mod_op = 0;
  std::string mod_type;
  std::u16string mod_typeW;
  std::vector<char*> mod_vals;
  std::vector<char16_t*> mod_valsW;
  std::vector<std::string> mod_strvals;
  std::vector<std::u16string> mod_strvalsW;
  std::vector<BerVal> mod_berval;
  std::vector<BerVal*> mod_bvals;
};
using TLDAPAttribs = std::vector<TLDAPAttrib>;

/// Appends Value to modification Index (-1: a new one appended), sets its
/// operation to Op and its name to Name. Returns the index used.
int32_t ldap_createattribs(TLDAPAttribs& Attribs, int32_t Op, std::string_view Name, std::string_view Value,
                           int32_t Index);
/// Empties Attribs. Always true.
bool ldap_attribsfree(TLDAPAttribs& Attribs);

/// Most lines and most bytes of an LDIF text `ldap_ldifaction` reads; a
/// longer text is refused with `LDAP_PARAM_ERROR` before anything is sent.
inline constexpr size_t kMaxLDIFLines = 100000;
inline constexpr size_t kMaxLDIFBytes = 64u * 1024 * 1024;

/// One attribute line of an LDIF text as `ReadLDIFRecords` read it.
struct TLDIFAttr {
  /// The attribute description as written: the text before the first ":"
  /// (options such as ";lang-de" included).
  std::string Name;
  /// A text value as written after its FILL (line breaks of folded lines
  /// removed, nothing trimmed at its end); a Base64 value decoded; a URL
  /// value the bytes read from it.
  std::string Value;
  /// 1 for "name:", 2 for "name::" (Base64), 3 for "name:::" (Base64 of a
  /// value sent as binary, the dialect of `ldap_ldifaction`).
  uint8_t Colons = 1;
  /// The value was given as "name:< URL".
  bool FromURL = false;
  /// Line of the text where the attribute begins (1-based).
  size_t Line = 0;
};
/// The attribute lines of one LDIF record, in order ("dn" included).
using TLDIFRecord = std::vector<TLDIFAttr>;

/// Reads an LDIF text (RFC 2849) into its records. Lines end at LF (a CR
/// before it is dropped); a line that begins with a blank continues the
/// line before it without that blank (so does one that begins with a TAB,
/// as this system's directory texts may); a line that begins with "#" is a
/// comment, folded lines included; empty lines end a record; a first line
/// "version:" is the version of the text, no attribute; lines without ":"
/// (such as the "-" of change records) are skipped. After the colon (or the
/// colons, or the "<") any number of blanks is FILL. A URL value is read
/// only when URLFolder is not empty, only from a "file:" URL, and only when
/// the file, with every link in its path resolved, lies inside URLFolder;
/// otherwise, or when the file cannot be read or is larger than
/// `kMaxLDIFBytes`, the text is refused. Returns false, with Error saying
/// what was wrong and on which line ("LDIF line 4: ..."), when a value is
/// refused or the text exceeds `kMaxLDIFLines` or `kMaxLDIFBytes`;
/// Records then holds what was read before.
bool ReadLDIFRecords(std::string_view Text, std::string_view URLFolder, std::vector<TLDIFRecord>& Records,
                     std::string& Error);

/// Reads the LDIF dialect of `ldap_ldifaction` into modifications with the
/// operation Op (0 add, 2 replace), the lines read by `ReadLDIFRecords`
/// (records of the text taken together): text values lose their trailing
/// white space, "name:: " values are Base64 text, "name::: " Base64 binary
/// values (Op plus 128), values of binary attributes written after one
/// colon are Base64-decoded; "dn" lines skipped; adjacent lines of one name
/// merged. Log receives the attribute list for the log line (password
/// values masked, binary values by their size). False, with the reason in
/// Error when given, when `ReadLDIFRecords` refuses the text (a URL value
/// is read only from a file inside URLFolder).
bool ParseLDIFAttribs(std::string_view LDIF, int32_t Op, TLDAPAttribs& Attribs, std::string& Log,
                      std::string* Error = nullptr, std::string_view URLFolder = {});

/// Applies an LDIF text (above) to DN as one add (Add) or modify (replace)
/// request; a text `ParseLDIFAttribs` refuses (a URL value among them) is
/// not sent: the result is `LDAP_PARAM_ERROR` and the log line says why. An add that fails with 32 (no such object) is sent once more
/// after creating the missing domain-component entries above DN when
/// CreateDCIfMissing is set. Logs "attributes: " with the attribute list.
/// A modify also replaces each attribute named in Cleared that the text
/// does not give with no values, which removes it from the entry (a
/// directory keeps no empty text value: an empty one is refused as invalid
/// syntax); an attribute the entry does not have is no error then.
/// Cleared is not used by an add. Returns the last result code.
int32_t ldap_ldifaction(TLDAPHandle ld, std::string_view DN, std::string_view LDIF, bool Add,
                        bool CreateDCIfMissing, const std::vector<std::string>& Cleared = {});

/// True for the attributes whose values are binary: "objectguid",
/// "thumbnailphoto", "objectsid", "ms-ds-creatorsid", "operatingsystem",
/// "logonhours", "jpegphoto" (any letter case).
bool IsBinaryAttribute(std::string_view Name);
/// "LDAP_SCOPE_BASE", "LDAP_SCOPE_ONELEVEL", "LDAP_SCOPE_SUBTREE" for 0-2;
/// any other scope as its number.
std::string LDAP_SCOPE_string(int32_t Scope);

// ---- DN components and filter values --------------------------------------------------

/// A value escaped for one component of a DN (RFC 4514): "\" "," "=" "+"
/// '"' ";" "<" ">" get a backslash, as do a leading "#" or space and a
/// trailing space; NUL becomes "\00".
std::string ldap_escapednitem(std::string_view Value);
/// Undoes DN escaping: "\" and two hexadecimal digits give that byte, "\"
/// and any other character gives that character.
std::string ldap_unescapednitem(std::string_view Value);
/// The unescaped value of the first component of DN whose attribute type
/// is Name (any letter case); the value ends at the next "," or "+" that
/// is not escaped. Empty when DN has no such component.
std::string ldap_getdnitem(std::string_view DN, std::string_view Name);
/// A value escaped for a search filter (RFC 4515): "*" "(" ")" "\" and NUL
/// become "\2a" "\28" "\29" "\5c" "\00", so that the value matches only
/// itself.
std::string ldap_escapefilteritem(std::string_view Value);

}  // namespace LDAPUnit
