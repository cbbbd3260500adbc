/*
 * Turns directory work into calls on one shared LDAP driver and converts between LDIF text and the
 * library's request and result records. The usual order is ldap_initlibrary, ldap_doinit, a bind,
 * the operations, ldap_msgfree for each search result, ldap_unbind_s and finally ldap_freelibrary.
 * A write runs from ldap_ldifaction through ParseLDIFAttribs and ReadLDIFRecords into owned
 * TLDAPAttrib values, which BuildRequest then exposes to the driver as raw pointers. A search goes
 * the other way: ldap_msg2ldif walks the result's entries and renders them as text, which is also
 * what the search logs show after masking. The driver pointer, its log procedure and UseWindowsDll
 * are the state these routines share.
 */
#include "accounts/LDAPUnit.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/LDAPOpenLDAPDriver.h"
#include "accounts/LDAPWindowsDriver.h"
#include "platform/rtl/CodePage.h"

namespace LDAPUnit {

// Besides the order of attempts, this decides whether BuildRequest hands out wide or 8-bit names
// and values, so after initialisation it must keep matching the driver that was made.
bool UseWindowsDll = false;
std::string BaseSearchPath;

namespace {

std::unique_ptr<TLDAPDriver> MakeOpenLDAPDriver() { return std::make_unique<TWindowsOpenLDAPDriver>(); }

// Serialises making and freeing the driver; ordinary calls read DriverPointer and don't take it.
std::mutex DriverLock;
std::unique_ptr<TLDAPDriver> DriverObject;   // guarded by DriverLock
// Published copy of DriverObject.get(). The release store pairs with the acquire load in Driver(),
// so a thread that sees the pointer also sees the finished driver and its log procedure.
std::atomic<TLDAPDriver*> DriverPointer{nullptr};

/// Attributes whose values never reach a log line.
bool IsPasswordAttribute(std::string_view Name) {
  const std::string N = rtl::AnsiLowerCase(Name);
  return N == "unicodepwd" || N == "userpassword";
}

// Changes only A to Z ('A' is 65, plus 32 gives 97 for 'a'), whatever the locale. Bytes of
// multi-byte UTF-8 characters lie outside that range and pass through untouched.
std::string LowerASCII(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return R;
}

// Strips spaces and control bytes at both ends. The cast to unsigned char matters where char is
// signed: without it, UTF-8 bytes from 0x80 up would be negative and be trimmed as if they were
// blanks.
std::string TrimSpaces(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return std::string(S.substr(B, E - B));
}

std::string TrimRight(std::string_view S) {
  size_t E = S.size();
  while (E > 0 && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return std::string(S.substr(0, E));
}

/// True when the value must be Base64-encoded to stay one LDIF value.
bool NeedsBase64(std::string_view V) {
  // An empty value is written plainly as "name: "; this test must come first because front() and
  // back() need at least one character.
  if (V.empty()) return false;
  // A trailing space or control byte would be lost by the reader's trim.
  if (V.front() == ' ' || V.front() == ':' || V.front() == '<' || static_cast<unsigned char>(V.back()) <= ' ')
    return true;
  // A CR or LF inside the value would end the line early and let the rest be read as further
  // attributes. For example, the value " x" fails the test above and ldap_ldifline writes it as
  // "name:: IHg=".
  for (char C : V)
    if (C == '\0' || C == '\n' || C == '\r') return true;
  return false;
}

/// The log copy of an LDIF text: values of password attributes masked.
std::string MaskLDIFForLog(std::string_view LDIF) {
  // Works line by line, so it relies on a value taking one unfolded line, which is how
  // ldap_msg2ldif writes them. "unicodePwd:: ..." becomes "unicodePwd: ********"; other lines are
  // copied with their line ends.
  std::string R;
  size_t Pos = 0;
  while (Pos < LDIF.size()) {
    size_t End = LDIF.find('\n', Pos);
    // End points past the LF so the line keeps it; a last line without LF runs to the end of the
    // text.
    End = End == std::string_view::npos ? LDIF.size() : End + 1;
    const std::string_view Line = LDIF.substr(Pos, End - Pos);
    const size_t Colon = Line.find(':');
    if (Colon != std::string_view::npos && IsPasswordAttribute(Line.substr(0, Colon)))
      R.append(Line.substr(0, Colon)).append(": ********\r\n");
    else
      R.append(Line);
    Pos = End;
  }
  return R;
}

void Log(std::string_view Text) {
  TLDAPDriver* D = Driver();
  if (D && D->OnLog()) D->OnLog()(Text);
}

// Callers ask this before building a log text, because rendering a search result as LDIF walks all
// its entries and would be wasted with no log procedure set.
bool Logging() {
  TLDAPDriver* D = Driver();
  return D && D->OnLog();
}

/// A DN component without the blanks around it; an escaped trailing blank
/// is part of the value and stays.
std::string TrimComponent(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && S[B] == ' ') ++B;
  while (E > B && S[E - 1] == ' ' && !(E - 1 > B && S[E - 2] == '\\')) --E;
  return std::string(S.substr(B, E - B));
}

/// Splits a DN at the commas that are not escaped.
std::vector<std::string> SplitDN(std::string_view DN) {
  // Escapes are copied with their backslash, not resolved, because CreateDomainComponents joins
  // the parts into DNs again. "ou=a\,b,dc=c" gives "ou=a\,b" and "dc=c"; an empty DN gives one
  // empty component.
  std::vector<std::string> R;
  std::string Cur;
  for (size_t I = 0; I < DN.size(); ++I) {
    const char C = DN[I];
    if (C == '\\' && I + 1 < DN.size()) {
      Cur += C;
      Cur += DN[++I];
    } else if (C == ',') {
      R.push_back(TrimComponent(Cur));
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  R.push_back(TrimComponent(Cur));
  return R;
}

// Returns -1 for a character that is no hexadecimal digit, which ldap_unescapednitem uses to tell
// "\2C" from "\,".
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

/// Adds the entries of the missing domain components above DN.
void CreateDomainComponents(TLDAPHandle ld, std::string_view DN) {
  const std::vector<std::string> Items = SplitDN(DN);
  // First stays at the item count when there is no dc component, so the loop below then does
  // nothing.
  size_t First = Items.size();
  for (size_t I = 0; I < Items.size(); ++I) {
    const size_t Eq = Items[I].find('=');
    if (Eq != std::string::npos && LowerASCII(TrimSpaces(Items[I].substr(0, Eq))) == "dc") {
      First = I;
      break;
    }
  }
  std::string LevelDN;
  // Runs from the rightmost component leftwards because a parent has to exist before its child.
  // For "cn=x,dc=a,dc=b", First is 1 and the entries tried are "dc=b" and then "dc=a,dc=b".
  for (size_t I = Items.size(); I-- > First;) {
    LevelDN = LevelDN.empty() ? Items[I] : Items[I] + "," + LevelDN;
    const size_t Eq = Items[I].find('=');
    // The DN holds the escaped form, while the dc attribute needs the plain value; ldap_ldifline
    // then encodes it again if it would not fit on one LDIF line.
    const std::string Value = ldap_unescapednitem(Eq == std::string::npos ? "" : Items[I].substr(Eq + 1));
    const std::string LDIF = "objectClass: dcObject\r\nobjectClass: organization\r\n" + ldap_ldifline("dc", Value) +
                             "description: root\r\no: Organization";
    // The result is ignored on purpose of the loop: a level that is already there answers with an
    // error, and the next one must still be tried. Passing false for CreateDCIfMissing keeps this
    // call from coming back here.
    ldap_ldifaction(ld, LevelDN, LDIF, true, false);
  }
}

/// Fills the pointer arrays of each modification and the request array.
/// With ByteValues a text modification goes as counted values too, so that
/// a value holding NUL is sent whole.
std::vector<TLDAPMod> BuildRequest(TLDAPAttribs& Attribs, bool Wide) {
  // The returned records point into the strings and vectors of Attribs, so Attribs must outlive
  // the request and not be changed until it has been sent.
  std::vector<TLDAPMod> Mods;
  Mods.reserve(Attribs.size());
  for (TLDAPAttrib& A : Attribs) {
    // Emptying the pointer arrays first lets the same Attribs be built again without old pointers
    // staying in front of the new ones.
    A.mod_vals.clear();
    A.mod_valsW.clear();
    A.mod_berval.clear();
    A.mod_bvals.clear();
    // Counted values for binary attributes, and for values that a text
    // value would cut short (NUL) or, through the wide library, change
    // (bytes that are not UTF-8): the bytes reach the directory unchanged.
    bool Binary = (A.mod_op & LDAP_MOD_BVALUES) != 0 || IsBinaryAttribute(A.mod_type);
    for (const std::string& V : A.mod_strvals)
      if (V.find('\0') != std::string::npos || (Wide && rtl::UTF8Encode(rtl::UTF8Decode(V)) != V)) Binary = true;
    TLDAPMod M{};
    // The flag and the array type must agree, since the library uses the flag to decide how to
    // read mod_vals. A replace (2) with counted values becomes 0x82; a flag already set stays set.
    M.mod_op = A.mod_op | (Binary ? LDAP_MOD_BVALUES : 0);
    M.mod_type = Wide ? static_cast<void*>(A.mod_typeW.data()) : static_cast<void*>(A.mod_type.data());
    if (Binary) {
      // The records are all stored before any address is taken: growing mod_berval moves its
      // elements, which would leave earlier pointers in mod_bvals dangling. The count comes from
      // size(), so a three-byte value with NUL in the middle goes out as three bytes.
      for (std::string& V : A.mod_strvals) A.mod_berval.push_back(BerVal{V.size(), V.data()});
      for (BerVal& B : A.mod_berval) A.mod_bvals.push_back(&B);
      A.mod_bvals.push_back(nullptr);
      M.mod_vals = reinterpret_cast<void**>(A.mod_bvals.data());
    } else if (Wide) {
      // Relies on mod_strvalsW holding the same values in the same order as mod_strvals, which
      // ldap_createattribs keeps by appending to both.
      for (std::u16string& V : A.mod_strvalsW) A.mod_valsW.push_back(V.data());
      A.mod_valsW.push_back(nullptr);
      M.mod_vals = reinterpret_cast<void**>(A.mod_valsW.data());
    } else {
      for (std::string& V : A.mod_strvals) A.mod_vals.push_back(V.data());
      A.mod_vals.push_back(nullptr);
      M.mod_vals = reinterpret_cast<void**>(A.mod_vals.data());
    }
    Mods.push_back(M);
  }
  return Mods;
}

}  // namespace

// Replaceable makers used by ldap_initlibrary. A null pointer, a null result and a thrown
// std::exception all count as "this kind is unavailable" and lead to the other one.
TLDAPDriverFactory OpenLDAPDriverFactory = MakeOpenLDAPDriver;
TLDAPDriverFactory WindowsDLLDriverFactory = NewWindowsDLLLDAPDriver;

// ---- Driver selection ---------------------------------------------------------------

bool ldap_initlibrary(TLDAPOnLog AOnLog) {
  // Fast path without the lock. DriverObject is tested again under the lock because another thread
  // may have made the driver in between; in both cases AOnLog is not applied.
  if (DriverPointer.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> G(DriverLock);
  if (DriverObject) return true;
  auto Try = [](TLDAPDriverFactory Factory) -> std::unique_ptr<TLDAPDriver> {
    try {
      return Factory ? Factory() : nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  std::unique_ptr<TLDAPDriver> D;
  if (!UseWindowsDll) {
    D = Try(OpenLDAPDriverFactory);
    // The flag follows the driver that was really made, so BuildRequest picks the matching text
    // width after a fallback. When both makers fail it keeps its value and a later call tries
    // again.
    if (!D && (D = Try(WindowsDLLDriverFactory))) UseWindowsDll = true;
  } else {
    D = Try(WindowsDLLDriverFactory);
    if (!D && (D = Try(OpenLDAPDriverFactory))) UseWindowsDll = false;
  }
  if (!D) return false;
  // The log procedure is set before the pointer is published, so other threads can't see the
  // driver without it.
  D->SetOnLog(AOnLog);
  DriverObject = std::move(D);
  DriverPointer.store(DriverObject.get(), std::memory_order_release);
  return true;
}

TLDAPDriver* Driver() { return DriverPointer.load(std::memory_order_acquire); }

void ldap_freelibrary() {
  std::lock_guard<std::mutex> G(DriverLock);
  // The pointer is withdrawn before the driver is destroyed, so later calls of Driver() get null.
  // A pointer fetched earlier is not protected, hence the rule that no connection may still be in
  // use.
  DriverPointer.store(nullptr, std::memory_order_release);
  DriverObject.reset();
}

// ---- Connections --------------------------------------------------------------------

std::string ldap_protocol(std::string_view Server, uint16_t& Port, bool& SSL) {
  Port = 389;
  SSL = false;
  const size_t P = Server.find("://");
  if (P == std::string_view::npos) return std::string(Server);
  SSL = LowerASCII(Server.substr(0, P)) == "ldaps";
  if (SSL) Port = 636;
  return std::string(Server.substr(P + 3));
}

TLDAPHandle ldap_doinit(std::string_view Host, uint16_t Port, bool SSL) {
  TLDAPDriver* D = Driver();
  if (!D) return nullptr;
  TLDAPHandle ld = nullptr;
  // An SSL request with neither SSL entry point available leaves ld null and fails; it does not
  // fall back to an unencrypted connection.
  if (!SSL) {
    ld = D->ldap_init(Host, Port);
  } else if (D->IsSSLSupported()) {
    ld = D->ldap_sslinit(Host, Port, 1);
  } else if (D->IsLDAPInitalizeSupported()) {
    // An IPv6 address goes into the URL in brackets.
    const std::string H = Host.find(':') != std::string_view::npos && Host.front() != '['
                              ? "[" + std::string(Host) + "]"
                              : std::string(Host);
    if (D->ldap_inititalize(ld, "ldaps://" + H + ":" + std::to_string(Port)) != LDAP_SUCCESS) ld = nullptr;
  }
  if (!ld) return nullptr;
  // The library reads the option through a pointer, so the version needs a variable with an
  // address. Both options are set here so that they already hold when the caller binds.
  const int32_t Version = LDAP_VERSION3;
  D->ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &Version);
  D->SetOptReferrals(ld, false);
  return ld;
}

namespace {

/// LDAP_SUCCESS when the credentials may be sent: no NUL byte inside them
/// and no name without a password.
int32_t CheckCredentials(std::string_view Who, std::string_view Cred) {
  // NUL is tested before the empty password, so a name containing NUL gives LDAP_PARAM_ERROR even
  // without a password. An empty name and an empty password together pass, which leaves the
  // anonymous bind possible.
  if (Who.find('\0') != std::string_view::npos || Cred.find('\0') != std::string_view::npos)
    return LDAP_PARAM_ERROR;
  if (!Who.empty() && Cred.empty()) return LDAP_INAPPROPRIATE_AUTH;
  return LDAP_SUCCESS;
}

}  // namespace

int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  if (const int32_t R = CheckCredentials(Who, Cred); R != LDAP_SUCCESS) return R;
  return D->ldap_bind_s(ld, Who, Cred, Method);
}

int32_t ldap_dobind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain, std::string_view Password) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  // CheckCredentials covers only the user and the password, so the domain gets its own NUL test.
  if (Domain.find('\0') != std::string_view::npos) return LDAP_PARAM_ERROR;
  if (const int32_t R = CheckCredentials(User, Password); R != LDAP_SUCCESS) return R;
  return D->bind_ntlm(ld, User, Domain, Password);
}

bool ldap_is_ntlm_supported() {
  TLDAPDriver* D = Driver();
  return D && D->IsNTLMSupported();
}

int32_t ldap_unbind_s(TLDAPHandle ld) {
  TLDAPDriver* D = Driver();
  return D && ld ? D->ldap_unbind_s(ld) : LDAP_PARAM_ERROR;
}

int32_t ldap_msgfree(TLDAPMessage Res) {
  TLDAPDriver* D = Driver();
  // Freeing null counts as success, so a caller can free the result after any search; the search
  // routines set Res to null before anything can fail.
  return D && Res ? D->ldap_msgfree(Res) : LDAP_SUCCESS;
}

std::string ldap_err2string(int32_t Err) {
  TLDAPDriver* D = Driver();
  // The code is always shown, and without a driver the message part is simply empty: code 32 gives
  // "(32) ".
  return "(" + std::to_string(Err) + ") " + (D ? D->ldap_err2string(Err) : std::string());
}

// ---- Searches and LDIF ---------------------------------------------------------------

std::string LDAP_SCOPE_string(int32_t Scope) {
  static const char* const Names[] = {"LDAP_SCOPE_BASE", "LDAP_SCOPE_ONELEVEL", "LDAP_SCOPE_SUBTREE"};
  if (Scope >= 0 && Scope <= 2) return Names[Scope];
  return std::to_string(Scope);
}

int32_t ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                      const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPMessage& Res) {
  Res = nullptr;
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  const int32_t R = D->ldap_search_s(ld, Base, Scope, Filter, Attrs, AttrsOnly, Res);
  // Rendering only reads the result: Res is still the caller's to free afterwards, whatever R
  // says. It is rendered whenever it is not null, so a result returned along with an error code is
  // logged too.
  if (Logging())
    Log("ldap_dosearch_s: " + ldap_err2string(R) + ", base='" + std::string(Base) +
        "', scope=" + LDAP_SCOPE_string(Scope) + ", filter='" + std::string(Filter) + "'\r\nldif='" +
        (Res ? MaskLDIFForLog(ldap_msg2ldif(ld, Res, 0, nullptr)) : std::string()) + "'");
  return R;
}

int32_t ldap_dosearch(TLDAPHandle ld, std::string_view Base, std::string_view Filter, TLDAPMessage& Res) {
  Res = nullptr;
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  // The empty attribute list asks for all attributes, and 0 asks for values as well as names.
  const int32_t R = D->ldap_search_s(ld, Base, LDAP_SCOPE_SUBTREE, Filter, {}, 0, Res);
  if (Logging())
    Log("ldap_dosearch: " + ldap_err2string(R) + ", DN='" + std::string(Base) + "', filter='" + std::string(Filter) +
        "'\r\nldif='" + (Res ? MaskLDIFForLog(ldap_msg2ldif(ld, Res, 0, nullptr)) : std::string()) + "'");
  return R;
}

std::string ldap_ldifline(std::string_view Name, std::string_view Value) {
  std::string R(Name);
  if (NeedsBase64(Value))
    R.append(":: ").append(Base64::Base64Encode(Value));
  else
    R.append(": ").append(Value);
  return R + "\r\n";
}

std::string ldap_msg2ldif(TLDAPHandle ld, TLDAPMessage Res, int32_t Max, TLDAPMessage First) {
  TLDAPDriver* D = Driver();
  std::string Result;
  if (!D || !ld || (!First && !Res)) return Result;
  // First lets a caller render a single entry or go on from the middle of a result; Res is then
  // not looked at.
  TLDAPMessage Entry = First ? First : D->ldap_first_entry(ld, Res);
  int32_t Count = 0;
  while (Entry) {
    Result += ldap_ldifline("dn", D->ldap_get_dn(ld, Entry));
    TBerElement Ber = nullptr;
    for (std::string Name = D->ldap_first_attribute(ld, Entry, Ber); !Name.empty();
         Name = D->ldap_next_attribute(ld, Entry, Ber)) {
      // Counted values for every attribute, so that a text value holding
      // NUL is kept whole.
      BerVal** Values = D->ldap_get_values_len(ld, Entry, Name);
      const bool Binary = IsBinaryAttribute(Name);
      for (BerVal** V = Values; V && *V; ++V) {
        // The length is used only with a non-null pointer, so a value without data becomes an
        // empty text and is still written as a line.
        const std::string_view Bytes((*V)->bv_val ? (*V)->bv_val : "", (*V)->bv_val ? (*V)->bv_len : 0);
        // Binary attributes get a single colon before their Base64 text. ParseLDIFAttribs decodes
        // that form by attribute name, so text written here reads back as the same bytes; the two
        // sides must change together.
        if (Binary)
          Result.append(Name).append(": ").append(Base64::Base64Encode(Bytes)).append("\r\n");
        else
          Result += ldap_ldifline(Name, Bytes);
      }
      if (Values) D->ldap_value_free_len(Values);
    }
    Result += "\r\n";
    // The iterator belongs to this entry and is freed before moving on, also when Max is about to
    // end the loop.
    if (Ber) D->ber_free(Ber, 0);
    ++Count;
    // Tested after the entry is written, so Max 1 gives exactly one entry, and 0 or a negative
    // number means no limit.
    if (Max > 0 && Count >= Max) break;
    Entry = D->ldap_next_entry(ld, Entry);
  }
  return Result;
}

int32_t ldap_delete_s(TLDAPHandle ld, std::string_view DN) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  const int32_t R = D->ldap_delete_s(ld, DN);
  if (Logging()) Log("ldap_delete_s: " + ldap_err2string(R) + ", DN='" + std::string(DN) + "'");
  return R;
}

int32_t ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  const int32_t R = D->ldap_add_s(ld, DN, Mods);
  if (Logging()) Log("ldap_add_s: " + ldap_err2string(R) + ", DN='" + std::string(DN) + "'");
  return R;
}

int32_t ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return LDAP_PARAM_ERROR;
  const int32_t R = D->ldap_modify_s(ld, DN, Mods);
  if (Logging()) Log("ldap_modify_s: " + ldap_err2string(R) + ", DN='" + std::string(DN) + "'");
  return R;
}

bool ldap_dorename(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN) {
  TLDAPDriver* D = Driver();
  if (!D || !ld) return false;
  // Null for the new parent keeps the entry where it is, and 1 removes the old RDN value from it.
  const int32_t R = D->ldap_rename_s(ld, DN, NewRDN, nullptr, 1, nullptr, nullptr);
  if (Logging())
    Log("ldap_dorename: " + ldap_err2string(R) + ", OrigDN='" + std::string(DN) + "', NewDN='" +
        std::string(NewRDN) + "' ");
  return R == LDAP_SUCCESS;
}

int32_t ldap_createattribs(TLDAPAttribs& Attribs, int32_t Op, std::string_view Name, std::string_view Value,
                           int32_t Index) {
  // An index outside the list, not just -1, appends a new modification. The index is returned
  // rather than a reference because a later append may move the elements.
  if (Index < 0 || static_cast<size_t>(Index) >= Attribs.size()) {
    Attribs.emplace_back();
    Index = static_cast<int32_t>(Attribs.size() - 1);
  }
  TLDAPAttrib& A = Attribs[static_cast<size_t>(Index)];
  A.mod_op = Op;
  A.mod_type = std::string(Name);
  // Names and values are kept in both widths, since which one is sent is settled only in
  // BuildRequest.
  A.mod_typeW = rtl::UTF8Decode(Name);
  A.mod_strvals.emplace_back(Value);
  A.mod_strvalsW.push_back(rtl::UTF8Decode(Value));
  return Index;
}

bool ldap_attribsfree(TLDAPAttribs& Attribs) {
  Attribs.clear();
  return true;
}

namespace {

/// Longest URL text quoted in an error.
constexpr size_t kMaxQuotedURL = 200;

std::string QuoteURL(std::string_view URL) {
  // Caps the quoted text so that a huge value can't blow up the error: of 250 bytes the first 200
  // are shown, followed by "...".
  return "'" + std::string(URL.substr(0, kMaxQuotedURL)) + (URL.size() > kMaxQuotedURL ? "...'" : "'");
}

/// The local path of a "file:" URL ("file:///p", "file://localhost/p",
/// "file:/p"), percent-decoded; empty for any other URL.
std::string FileURLPath(std::string_view URL) {
  if (URL.size() < 5 || LowerASCII(URL.substr(0, 5)) != "file:") return {};
  std::string_view Rest = URL.substr(5);
  if (Rest.substr(0, 2) == "//") {
    Rest.remove_prefix(2);
    const size_t Slash = Rest.find('/');
    if (Slash == std::string_view::npos) return {};
    const std::string Host = LowerASCII(Rest.substr(0, Slash));
    if (!Host.empty() && Host != "localhost") return {};
    Rest.remove_prefix(Slash);
  }
  if (Rest.empty() || Rest.front() != '/') return {};
  return MimeUnit::URLDecode(Rest, true);
}

/// The bytes of a URL value, read only from a file inside Folder.
bool ReadURLValue(std::string_view URL, std::string_view Folder, size_t LineNo, std::string_view Name,
                  std::string& Value, std::string& Error) {
  const std::string Where = "LDIF line " + std::to_string(LineNo) + ": the value of " +
                            std::string(Name.substr(0, kMaxQuotedURL)) + " is to be read from " + QuoteURL(URL);
  if (Folder.empty()) {
    Error = Where + ", and values are not read from URLs here";
    return false;
  }
  const std::string Path = FileURLPath(URL);
  // Tested after percent-decoding, so "%00" is caught too; a NUL would cut the path short when it
  // reaches the system.
  if (Path.empty() || Path.find('\0') != std::string::npos) {
    Error = Where + ", which is not a file URL";
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code EC;
  // Both paths are made canonical, which resolves links and ".." parts. Comparing them as written
  // would let a link inside Folder lead outside it.
  const fs::path Base = fs::canonical(fs::path(std::string(Folder)), EC);
  if (EC) {
    Error = Where + ", and the folder values may be read from cannot be found";
    return false;
  }
  const fs::path File = fs::canonical(fs::path(Path), EC);
  if (EC || !fs::is_regular_file(File, EC)) {
    Error = Where + ", which cannot be read";
    return false;
  }
  const fs::path Rel = File.lexically_relative(Base);
  // The comparison goes by path components, not by text. With the folder "/srv/ldif", the file
  // "/srv/ldif/a.jpg" gives "a.jpg", while "/srv/ldif2/a.jpg" gives "../ldif2/a.jpg" and is
  // refused even though it starts with the same letters.
  if (Rel.empty() || *Rel.begin() == "..") {
    Error = Where + ", which lies outside the folder values may be read from";
    return false;
  }
  // The size is checked before reading, so a file over the limit is not loaded into memory.
  const auto Size = fs::file_size(File, EC);
  if (EC || Size > kMaxLDIFBytes) {
    Error = Where + (EC ? ", which cannot be read" : ", which is larger than an LDIF text may be");
    return false;
  }
  std::ifstream In(File, std::ios::binary);
  Value.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  // A failed open sets the fail state without end-of-file, which is the case caught here; an empty
  // file gives an empty value and succeeds.
  if (!In.good() && !In.eof()) {
    Error = Where + ", which cannot be read";
    return false;
  }
  return true;
}

}  // namespace

bool ReadLDIFRecords(std::string_view Text, std::string_view URLFolder, std::vector<TLDIFRecord>& Records,
                     std::string& Error) {
  Records.clear();
  Error.clear();
  if (Text.size() > kMaxLDIFBytes) {
    Error = "LDIF text of more than " + std::to_string(kMaxLDIFBytes) + " bytes";
    return false;
  }
  // The lines, a CR before the LF dropped.
  std::vector<std::string_view> Lines;
  for (size_t Pos = 0; Pos < Text.size();) {
    const size_t End = Text.find('\n', Pos);
    std::string_view L = Text.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    Lines.push_back(L);
    if (Lines.size() > kMaxLDIFLines) {
      Error = "LDIF text of more than " + std::to_string(kMaxLDIFLines) + " lines";
      return false;
    }
    if (End == std::string_view::npos) break;
    Pos = End + 1;
  }
  auto IsFold = [](std::string_view L) { return !L.empty() && (L[0] == ' ' || L[0] == '\t'); };
  bool InRecord = false, FirstLine = true;
  for (size_t I = 0; I < Lines.size(); ++I) {
    // Taken before folded lines are joined, so errors name the line on which the attribute begins.
    const size_t LineNo = I + 1;
    std::string Line(Lines[I]);
    while (I + 1 < Lines.size() && IsFold(Lines[I + 1])) Line.append(Lines[++I].substr(1));
    if (Line.empty()) {
      InRecord = false;
      continue;
    }
    // Tested after joining, so the continuation lines of a comment disappear with it.
    if (Line[0] == '#') continue;
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    TLDIFAttr A;
    A.Name = Line.substr(0, Colon);
    A.Line = LineNo;
    size_t V = Colon + 1;
    if (V < Line.size() && Line[V] == '<') {
      A.FromURL = true;
      ++V;
    } else {
      // Colons starts at 1 for the colon already found and stops at 3. "a: x" stays at 1, "a:: x"
      // gives 2 and "a::: x" gives 3.
      while (V < Line.size() && Line[V] == ':' && A.Colons < 3) {
        ++A.Colons;
        ++V;
      }
    }
    while (V < Line.size() && Line[V] == ' ') ++V;
    std::string Raw = Line.substr(V);
    const bool Version = FirstLine && LowerASCII(A.Name) == "version" && !A.FromURL;
    // Only lines that get this far count, so comments and empty lines may come before "version:".
    // A later attribute of that name is kept as an ordinary one.
    FirstLine = false;
    if (Version) continue;
    if (A.FromURL) {
      // A refused URL value stops the whole reading, so a caller can't send a record that lacks
      // it.
      if (!ReadURLValue(TrimSpaces(Raw), URLFolder, LineNo, A.Name, A.Value, Error)) return false;
    } else if (A.Colons > 1) {
      A.Value = Base64::Base64Decode(Raw);
    } else {
      A.Value = std::move(Raw);
    }
    // The record is made only when an attribute arrives, so several empty lines in a row, or a
    // version line by itself, give no empty records.
    if (!InRecord) Records.emplace_back();
    InRecord = true;
    Records.back().push_back(std::move(A));
  }
  return true;
}

bool ParseLDIFAttribs(std::string_view LDIF, int32_t Op, TLDAPAttribs& Attribs, std::string& LogList,
                      std::string* Error, std::string_view URLFolder) {
  std::vector<TLDIFRecord> Records;
  std::string Why;
  if (!ReadLDIFRecords(LDIF, URLFolder, Records, Why)) {
    if (Error) *Error = Why;
    return false;
  }
  // Starts at -1, so the first line opens a new modification even when Attribs already has some.
  int32_t Last = -1;
  std::string LastName;
  for (TLDIFRecord& R : Records) {
    for (TLDIFAttr& A : R) {
      std::string& Value = A.Value;
      const bool BinaryName = IsBinaryAttribute(A.Name);
      // Only plain values are trimmed; decoded and URL values keep their exact bytes. "cn: Bob"
      // with trailing blanks gives "Bob", while "cn:: Qm9iICA=" keeps both blanks after the name.
      if (A.Colons == 1 && !A.FromURL) {
        Value = TrimRight(Value);
        if (BinaryName) Value = Base64::Base64Decode(Value);
      }
      if (A.Name.empty() || A.Name == "dn") continue;
      const bool BinaryValue = A.Colons == 3;
      // For a replace, 2 plus 128 gives 130, the value ldap_createattribs stores as mod_op.
      const int32_t LineOp = Op + (BinaryValue ? LDAP_MOD_BVALUES : 0);
      // Only neighbouring lines are merged: mail, mail, cn, mail makes three modifications, the
      // first with two values.
      Last = ldap_createattribs(Attribs, LineOp, A.Name, Value, Last >= 0 && A.Name == LastName ? Last : -1);
      LastName = A.Name;
      if (!LogList.empty()) LogList += ",";
      LogList += A.Name + ": ";
      if (IsPasswordAttribute(A.Name))
        LogList += "********";
      else if (BinaryValue || BinaryName || A.FromURL)
        LogList += "(" + std::to_string(Value.size()) + " bytes)";
      else
        LogList += Value;
    }
  }
  return true;
}

int32_t ldap_ldifaction(TLDAPHandle ld, std::string_view DN, std::string_view LDIF, bool Add,
                        bool CreateDCIfMissing, const std::vector<std::string>& Cleared) {
  const int32_t Op = Add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
  TLDAPAttribs Attribs;
  std::string LogList;
  std::string Error;
  if (!ParseLDIFAttribs(LDIF, Op, Attribs, LogList, &Error)) {
    if (Logging()) Log("attributes: (" + Error + ", not sent)");
    return LDAP_PARAM_ERROR;
  }
  // An add creates the entry from nothing, so there is nothing to remove and Cleared is skipped.
  if (!Add) {
    for (const std::string& Name : Cleared) {
      if (Name.empty()) continue;
      // Names are compared without regard to case, and a value given in the text wins over
      // clearing. A name listed twice in Cleared is also caught here, as its first pass has
      // already added it.
      const bool Given = std::any_of(Attribs.begin(), Attribs.end(), [&](const TLDAPAttrib& A) {
        return LowerASCII(A.mod_type) == LowerASCII(Name);
      });
      if (Given) continue;
      // A replace without values: the attribute goes.
      TLDAPAttrib& A = Attribs.emplace_back();
      A.mod_op = LDAP_MOD_REPLACE;
      A.mod_type = Name;
      A.mod_typeW = rtl::UTF8Decode(Name);
      if (!LogList.empty()) LogList += ",";
      LogList += Name + ": (removed)";
    }
  }
  // From here on neither Attribs nor Mods may grow, because Request points into Mods and Mods into
  // Attribs.
  std::vector<TLDAPMod> Mods = BuildRequest(Attribs, UseWindowsDll);
  std::vector<TLDAPMod*> Request;
  for (TLDAPMod& M : Mods) Request.push_back(&M);
  Request.push_back(nullptr);
  int32_t R;
  if (Add) {
    R = ldap_add_s(ld, DN, Request.data());
    if (R == LDAP_NO_SUCH_OBJECT && CreateDCIfMissing) {
      CreateDomainComponents(ld, DN);
      // The same request can be sent again as it stands: the nested ldap_ldifaction calls build
      // their own lists and leave this one alone. The second result replaces the first.
      R = ldap_add_s(ld, DN, Request.data());
    }
  } else {
    R = ldap_modify_s(ld, DN, Request.data());
  }
  if (Logging()) Log("attributes: " + LogList);
  ldap_attribsfree(Attribs);
  return R;
}

// This list steers three places that have to agree: Base64 output in ldap_msg2ldif, decoding in
// ParseLDIFAttribs and counted values in BuildRequest. A name added here changes all of them.
bool IsBinaryAttribute(std::string_view Name) {
  static const char* const Names[] = {"objectguid",       "thumbnailphoto",  "objectsid", "ms-ds-creatorsid",
                                      "operatingsystem", "logonhours", "jpegphoto"};
  const std::string N = LowerASCII(Name);
  for (const char* B : Names)
    if (N == B) return true;
  return false;
}

// ---- DN components and filter values --------------------------------------------------

std::string ldap_escapednitem(std::string_view Value) {
  std::string R;
  R.reserve(Value.size() + 8);
  for (size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    switch (C) {
      case '\0':
        R += "\\00";
        // Continues the loop, skipping the append below, because the NUL is replaced and not
        // merely prefixed. The other cases break out and append the character itself after its
        // backslash.
        continue;
      case '\\': case ',': case '=': case '+': case '"': case ';': case '<': case '>':
        R += '\\';
        break;
      case '#':
        if (I == 0) R += '\\';
        break;
      case ' ':
        // A value that is a single space is both first and last but gets just one backslash. "#1"
        // becomes "\#1", while the "#" in "a#1" stays as it is.
        if (I == 0 || I + 1 == Value.size()) R += '\\';
        break;
      default:
        break;
    }
    R += C;
  }
  return R;
}

std::string ldap_unescapednitem(std::string_view Value) {
  std::string R;
  R.reserve(Value.size());
  for (size_t I = 0; I < Value.size(); ++I) {
    // A backslash at the very end has nothing to escape and is kept as a character.
    if (Value[I] != '\\' || I + 1 >= Value.size()) {
      R += Value[I];
      continue;
    }
    const int H = HexValue(Value[I + 1]);
    const int L = I + 2 < Value.size() ? HexValue(Value[I + 2]) : -1;
    // Two digits are tried first: "a\2Cb" gives 2 * 16 + 12 = 44, a comma, so "a,b". When the
    // second is no digit, as in "\ag", only the backslash is dropped.
    if (H >= 0 && L >= 0) {
      R += static_cast<char>(H * 16 + L);
      I += 2;
    } else {
      R += Value[++I];
    }
  }
  return R;
}

std::string ldap_getdnitem(std::string_view DN, std::string_view Name) {
  // Blanks around the wanted name and around the types in the DN are ignored, so "CN=x, OU=y"
  // still finds "ou".
  const std::string Want = LowerASCII(TrimSpaces(Name));
  size_t I = 0;
  while (I <= DN.size()) {
    // One attribute type and value, up to an unescaped "," or "+".
    const size_t Start = I;
    // Only the first "=" separates type and value, so a later one stays in the value. In
    // "CN=Smith\, J,OU=Staff" the backslash makes the scan step over the first comma, and the
    // component ends at the second.
    size_t Eq = std::string_view::npos;
    while (I < DN.size() && DN[I] != ',' && DN[I] != '+') {
      if (DN[I] == '\\' && I + 1 < DN.size())
        ++I;
      else if (DN[I] == '=' && Eq == std::string_view::npos)
        Eq = I;
      ++I;
    }
    if (Eq != std::string_view::npos && LowerASCII(TrimSpaces(DN.substr(Start, Eq - Start))) == Want)
      return ldap_unescapednitem(DN.substr(Eq + 1, I - Eq - 1));
    ++I;
  }
  return {};
}

std::string ldap_escapefilteritem(std::string_view Value) {
  static const char Hex[] = "0123456789abcdef";
  std::string R;
  R.reserve(Value.size() + 8);
  for (char C : Value) {
    // The backslash has to be in this set, or a value containing "\2a" would be read by the filter
    // as an escaped star. "(a*)" becomes "\28a\2a\29".
    if (C == '*' || C == '(' || C == ')' || C == '\\' || C == '\0') {
      R += '\\';
      R += Hex[(static_cast<unsigned char>(C) >> 4) & 15];
      R += Hex[static_cast<unsigned char>(C) & 15];
    } else {
      R += C;
    }
  }
  return R;
}

}  // namespace LDAPUnit
