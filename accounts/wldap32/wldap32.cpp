// wldap32: the wide-character LDAP client library that the server's
// Windows LDAP driver binds, built here over the OpenLDAP client library.
//
// Every entry point takes and gives UTF-16 texts (PWCHAR) and converts them
// to and from the UTF-8 texts of libldap; handles, result messages,
// attribute iterators and counted values (berval) are libldap's own and pass
// through unchanged. Client-side result codes are given in this library's
// numbering (0x51 server down ... 0x61 referral limit exceeded), server
// result codes unchanged. Only simple binds are offered: an NTLM bind (or
// any other method) answers "authentication method not supported".
//
// Memory this library hands out (wide texts, wide value arrays, wide
// controls) is released with its own ldap_memfreeW, ldap_value_freeW,
// ldap_control_freeW and ldap_controls_freeW.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>

#include "accounts/wldap32/openldap_api.h"

// C linkage keeps the exported names unmangled, so that a caller can look them up by their plain
// names.
#define WLDAP_API extern "C" __attribute__((visibility("default")))

using openldap::ber_len_t;
using openldap::berval;
using openldap::BerElement;
using openldap::LDAP;
using openldap::LDAPControl;
using openldap::LDAPMessage;
using openldap::LDAPMod;

namespace {

using ULONG = uint32_t;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;

// The caller reads and builds this record directly, so its layout is part of the library's
// interface. The value has the same type as in libldap's control, which lets the converters copy
// it without translation; the OID is the part that needs a new text.
struct LDAPControlW {
  PWCHAR ldctl_oid;
  berval ldctl_value;
  unsigned char ldctl_iscritical;
};

// The wide counterpart of LDAPMod. Attribute names are UTF-16 in both forms, but values are UTF-16
// texts only when the kModBValues bit of mod_op is clear; otherwise they are raw counted bytes.
struct LDAPModW {
  ULONG mod_op;
  PWCHAR mod_type;
  union {
    PWCHAR* modv_strvals;
    berval** modv_bvals;
  } mod_vals;
};

// Kept apart from the system's timeval and copied field by field where a call takes a time-out, so
// neither layout depends on the other.
struct l_timeval {
  long tv_sec;
  long tv_usec;
};

// Equal in value to kModBValues but unrelated: this one is compared with a bind method, the other
// is tested as a bit in mod_op.
constexpr ULONG kAuthSimple = 0x80;
constexpr ULONG kModBValues = 0x80;
constexpr int kOptReferrals = 8;
constexpr int kOptNetworkTimeout = 0x5005;  // libldap: connect time-out
constexpr int kOptTimeout = 0x5002;         // libldap: synchronous operations
constexpr long kTimeoutSeconds = 30;        // no operation waits without an end
constexpr ULONG kAuthMethodNotSupported = 0x07;
// These are already in the wide library's numbering and are returned without passing through
// Code(). For example 0x59 is what Code() makes of libldap's -9, because 0x50 + 9 = 0x59.
constexpr ULONG kParamError = 0x59;
constexpr ULONG kNoMemory = 0x5a;
constexpr ULONG kNotSupported = 0x5c;

/// libldap's entry points, bound when this library is loaded; Ready is
/// false when libldap or one of them is missing, and no connection is then
/// opened.
openldap::TAPI L{};
// Open() tests this before it creates a handle. The functions that take a handle or a libldap
// object rely on that and call through L without a test of their own.
bool Ready = false;

// Runs while the library is being loaded, before a caller can reach an export. L and Ready are
// constant-initialised, so no later initialiser resets what is stored here.
__attribute__((constructor)) void LoadOpenLDAP() {
  // RTLD_LOCAL keeps libldap's names out of the global scope, where they would meet the exports of
  // the same name below. The handle is never closed, since the pointers in L lead into that
  // library.
  void* H = ::dlopen("libldap-2.5.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!H) return;
  bool All = true;
  // Casts the address to the type of the slot it is given. Slot and name are paired by hand, so a
  // name put beside the wrong slot still compiles and binds. A single missing symbol turns All
  // false for good.
  auto Bind = [&](auto& Slot, const char* Name) {
    void* P = ::dlsym(H, Name);
    Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(P);
    All = All && P;
  };
  Bind(L.ldap_initialize, "ldap_initialize");
  Bind(L.ldap_set_option, "ldap_set_option");
  Bind(L.ldap_get_option, "ldap_get_option");
  Bind(L.ldap_sasl_bind, "ldap_sasl_bind");
  Bind(L.ldap_sasl_bind_s, "ldap_sasl_bind_s");
  Bind(L.ldap_unbind_ext, "ldap_unbind_ext");
  Bind(L.ldap_unbind_ext_s, "ldap_unbind_ext_s");
  Bind(L.ldap_add_ext, "ldap_add_ext");
  Bind(L.ldap_add_ext_s, "ldap_add_ext_s");
  Bind(L.ldap_modify_ext, "ldap_modify_ext");
  Bind(L.ldap_modify_ext_s, "ldap_modify_ext_s");
  Bind(L.ldap_delete_ext, "ldap_delete_ext");
  Bind(L.ldap_delete_ext_s, "ldap_delete_ext_s");
  Bind(L.ldap_search_ext, "ldap_search_ext");
  Bind(L.ldap_search_ext_s, "ldap_search_ext_s");
  Bind(L.ldap_rename_s, "ldap_rename_s");
  Bind(L.ldap_count_entries, "ldap_count_entries");
  Bind(L.ldap_count_references, "ldap_count_references");
  Bind(L.ldap_first_entry, "ldap_first_entry");
  Bind(L.ldap_next_entry, "ldap_next_entry");
  Bind(L.ldap_first_attribute, "ldap_first_attribute");
  Bind(L.ldap_next_attribute, "ldap_next_attribute");
  Bind(L.ldap_get_dn, "ldap_get_dn");
  Bind(L.ldap_get_values_len, "ldap_get_values_len");
  Bind(L.ldap_value_free_len, "ldap_value_free_len");
  Bind(L.ldap_msgfree, "ldap_msgfree");
  Bind(L.ldap_memfree, "ldap_memfree");
  // This symbol and ber_bvfree belong to liblber. Looking them up through libldap's handle works
  // because dlsym also searches the libraries that the handle depends on.
  Bind(L.ber_free, "ber_free");
  Bind(L.ber_bvfree, "ber_bvfree");
  Bind(L.ldap_result, "ldap_result");
  Bind(L.ldap_result2error, "ldap_result2error");
  Bind(L.ldap_err2string, "ldap_err2string");
  Bind(L.ldap_parse_result, "ldap_parse_result");
  Bind(L.ldap_create_page_control, "ldap_create_page_control");
  Bind(L.ldap_parse_page_control, "ldap_parse_page_control");
  Bind(L.ldap_control_free, "ldap_control_free");
  Bind(L.ldap_controls_free, "ldap_controls_free");
  // Set last, so a partly filled table leaves Ready false.
  Ready = All;
}

/// The characters 0x80-0x9F of Windows-1252 (a byte that starts no UTF-8
/// sequence is read in that code page).
constexpr char16_t kCP1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

/// libldap's client-side codes (-1 .. -17) in this library's numbering.
ULONG Code(int R) { return R < 0 && R >= -17 ? static_cast<ULONG>(0x50 - R) : static_cast<ULONG>(R); }
/// The reverse, for ldap_err2stringW.
int LibCode(ULONG R) { return R >= 0x51 && R <= 0x61 ? 0x50 - static_cast<int>(R) : static_cast<int>(R); }

// Decodes UTF-8 to UTF-16 and never fails: a byte that does not begin a well-formed sequence is
// taken alone as one Windows-1252 character, and decoding resumes at the next byte. So E2 82 AC
// becomes U+20AC, while a lone E9 before an ASCII letter becomes U+00E9.
std::u16string Widen(std::string_view S) {
  std::u16string R;
  // Enough for the whole result: sequences of one to three bytes give one unit and those of four
  // bytes give two.
  R.reserve(S.size());
  for (size_t I = 0; I < S.size();) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    uint32_t CP = 0;
    size_t N = 0;
    // The lead byte fixes the length N and supplies the top bits. C0, C1 and F5 to FF match no
    // branch, as they cannot start valid UTF-8, and leave N at 0, as do stray continuation bytes.
    if (C < 0x80) {
      CP = C;
      N = 1;
    } else if (C >= 0xC2 && C <= 0xDF) {
      CP = C & 0x1F;
      N = 2;
    } else if (C >= 0xE0 && C <= 0xEF) {
      CP = C & 0x0F;
      N = 3;
    } else if (C >= 0xF0 && C <= 0xF4) {
      CP = C & 0x07;
      N = 4;
    }
    // The length test comes before the loop, so a sequence cut off at the end of the text is never
    // read past it.
    bool OK = N > 0 && I + N <= S.size();
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 and then
    // to 0x20AC.
    for (size_t K = 1; OK && K < N; ++K) {
      const unsigned char D = static_cast<unsigned char>(S[I + K]);
      if ((D & 0xC0) != 0x80) OK = false;
      CP = (CP << 6) | (D & 0x3F);
    }
    // Refuses overlong forms, surrogates written as three bytes, and values above U+10FFFF.
    // Two-byte forms need no test here because the lead byte range already starts at C2.
    if (OK && ((N == 3 && (CP < 0x800 || (CP >= 0xD800 && CP <= 0xDFFF))) || (N == 4 && (CP < 0x10000 || CP > 0x10FFFF))))
      OK = false;
    if (!OK) {
      // The table covers 0x80 to 0x9F, where Windows-1252 differs from Latin-1. From 0xA0 upwards
      // the byte value is itself the code point.
      R += C >= 0x80 && C <= 0x9F ? kCP1252High[C - 0x80] : static_cast<char16_t>(C);
      ++I;
      continue;
    }
    // Splits the value into a surrogate pair. U+1F600 leaves 0xF600 after the subtraction, giving
    // 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
    if (CP >= 0x10000) {
      CP -= 0x10000;
      R += static_cast<char16_t>(0xD800 + (CP >> 10));
      R += static_cast<char16_t>(0xDC00 + (CP & 0x3FF));
    } else {
      R += static_cast<char16_t>(CP);
    }
    I += N;
  }
  return R;
}

// Encodes a zero-terminated UTF-16 text as UTF-8. Null gives an empty string, so callers for whom
// null has its own meaning must remember it separately, as TNarrow does.
std::string Narrow(const WCHAR* W) {
  std::string R;
  if (!W) return R;
  for (size_t I = 0; W[I]; ++I) {
    uint32_t CP = W[I];
    if (CP >= 0xD800 && CP <= 0xDBFF && W[I + 1] >= 0xDC00 && W[I + 1] <= 0xDFFF) {
      CP = 0x10000 + ((CP - 0xD800) << 10) + (W[I + 1] - 0xDC00);
      ++I;
    } else if (CP >= 0xD800 && CP <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
      CP = 0xFFFD;
    }
    if (CP < 0x80) {
      R += static_cast<char>(CP);
    } else if (CP < 0x800) {
      R += static_cast<char>(0xC0 | (CP >> 6));
      R += static_cast<char>(0x80 | (CP & 0x3F));
    } else if (CP < 0x10000) {
      R += static_cast<char>(0xE0 | (CP >> 12));
      R += static_cast<char>(0x80 | ((CP >> 6) & 0x3F));
      R += static_cast<char>(0x80 | (CP & 0x3F));
    } else {
      R += static_cast<char>(0xF0 | (CP >> 18));
      R += static_cast<char>(0x80 | ((CP >> 12) & 0x3F));
      R += static_cast<char>(0x80 | ((CP >> 6) & 0x3F));
      R += static_cast<char>(0x80 | (CP & 0x3F));
    }
  }
  return R;
}

/// A wide copy of a UTF-8 text, released with ldap_memfreeW; null for null.
PWCHAR NewWide(const char* S, size_t Len) {
  if (!S) return nullptr;
  const std::u16string W = Widen(std::string_view(S, Len));
  // Must come from malloc, because ldap_memfreeW, ldap_value_freeW and FreeWideControl release it
  // with free. The extra unit holds the terminator.
  auto* P = static_cast<PWCHAR>(std::malloc((W.size() + 1) * sizeof(WCHAR)));
  if (!P) return nullptr;
  std::memcpy(P, W.data(), W.size() * sizeof(WCHAR));
  P[W.size()] = 0;
  return P;
}
PWCHAR NewWide(const char* S) { return S ? NewWide(S, std::strlen(S)) : nullptr; }

/// A UTF-8 text kept alive for one call; Ptr() is null for a null input.
class TNarrow {
 public:
  // Used mostly as a temporary inside a call's argument list, where it lives until the call
  // returns. A pointer from Ptr() must not be stored beyond that statement.
  explicit TNarrow(const WCHAR* W) : Null(W == nullptr), Text(Narrow(W)) {}
  const char* Ptr() const { return Null ? nullptr : Text.c_str(); }

 private:
  bool Null;
  std::string Text;
};

/// A null-terminated array of UTF-8 texts made from a wide one.
class TNarrowArray {
 public:
  explicit TNarrowArray(PWCHAR* W) : Null(W == nullptr) {
    // The texts are completed before a pointer is taken. Growing the vector moves the strings, and
    // a short string keeps its characters inside itself, so earlier pointers would dangle.
    for (PWCHAR* P = W; P && *P; ++P) Texts.push_back(Narrow(*P));
    for (std::string& T : Texts) Ptrs.push_back(T.data());
    Ptrs.push_back(nullptr);
  }
  // Null and empty stay distinct: a null attribute list asks a search for all user attributes,
  // while an empty one is passed as an array holding just the terminator.
  char** Ptr() { return Null ? nullptr : Ptrs.data(); }

 private:
  bool Null;
  std::vector<std::string> Texts;
  std::vector<char*> Ptrs;
};

/// libldap controls made from wide ones, for one call.
class TNarrowControls {
 public:
  // Builds OIDs, then records, then pointers, each in its own loop, since a later stage points
  // into the vector of the earlier one and that vector must have stopped growing.
  explicit TNarrowControls(LDAPControlW** W) : Null(W == nullptr) {
    for (LDAPControlW** P = W; P && *P; ++P) Oids.push_back(Narrow((*P)->ldctl_oid));
    size_t I = 0;
    for (LDAPControlW** P = W; P && *P; ++P, ++I) {
      LDAPControl C{};
      C.ldctl_oid = Oids[I].data();
      // Copies length and pointer but not the bytes, so the caller's control has to stay alive
      // during the call.
      C.ldctl_value = (*P)->ldctl_value;
      C.ldctl_iscritical = static_cast<char>((*P)->ldctl_iscritical);
      Controls.push_back(C);
    }
    for (LDAPControl& C : Controls) Ptrs.push_back(&C);
    Ptrs.push_back(nullptr);
  }
  LDAPControl** Ptr() { return Null ? nullptr : Ptrs.data(); }

 private:
  bool Null;
  std::vector<std::string> Oids;
  std::vector<LDAPControl> Controls;
  std::vector<LDAPControl*> Ptrs;
};

// Also copes with a control that was only partly built, because NewWideControl starts from zeroed
// memory and free accepts null.
void FreeWideControl(LDAPControlW* C) {
  if (!C) return;
  std::free(C->ldctl_oid);
  std::free(C->ldctl_value.bv_val);
  std::free(C);
}

/// A wide copy of a libldap control (released with ldap_control_freeW).
LDAPControlW* NewWideControl(const LDAPControl* C) {
  auto* W = static_cast<LDAPControlW*>(std::calloc(1, sizeof(LDAPControlW)));
  if (!W) return nullptr;
  W->ldctl_oid = NewWide(C->ldctl_oid);
  W->ldctl_iscritical = static_cast<unsigned char>(C->ldctl_iscritical);
  const ber_len_t N = C->ldctl_value.bv_val ? C->ldctl_value.bv_len : 0;
  if (C->ldctl_value.bv_val) {
    // One byte more than needed, so a present but empty value still gets a block of its own and
    // remains distinguishable from an absent one, whose bv_val stays null.
    W->ldctl_value.bv_val = static_cast<char*>(std::malloc(N + 1));
    if (!W->ldctl_value.bv_val) {
      FreeWideControl(W);
      return nullptr;
    }
    std::memcpy(W->ldctl_value.bv_val, C->ldctl_value.bv_val, N);
    W->ldctl_value.bv_len = N;
  }
  return W;
}

/// A wide copy of a null-terminated libldap control array; null for null.
LDAPControlW** NewWideControls(LDAPControl** C) {
  if (!C) return nullptr;
  size_t N = 0;
  while (C[N]) ++N;
  // The zeroed extra slot is the terminator on which the loops over control arrays stop.
  auto* W = static_cast<LDAPControlW**>(std::calloc(N + 1, sizeof(LDAPControlW*)));
  for (size_t I = 0; W && I < N; ++I) W[I] = NewWideControl(C[I]);
  return W;
}

/// libldap modifications made from wide ones (names and text values to
/// UTF-8; counted values passed as they are), for one call.
class TNarrowMods {
 public:
  // Works in stages like TNarrowControls. The first loop copies names and texts into Ones, and
  // pointers are taken in the second, once Ones no longer grows and its strings stay where they
  // are.
  explicit TNarrowMods(LDAPModW** W) {
    for (LDAPModW** P = W; P && *P; ++P) {
      TOne O;
      O.Op = static_cast<int>((*P)->mod_op);
      O.Type = Narrow((*P)->mod_type);
      if ((*P)->mod_op & kModBValues) {
        O.BValues = (*P)->mod_vals.modv_bvals;
      } else if ((*P)->mod_vals.modv_strvals) {
        // Keeps a null value list apart from an empty one. In a delete, a null list removes the
        // whole attribute, so it must reach libldap as null.
        O.HasValues = true;
        for (PWCHAR* V = (*P)->mod_vals.modv_strvals; *V; ++V) O.Values.push_back(Narrow(*V));
      }
      Ones.push_back(std::move(O));
    }
    for (TOne& O : Ones) {
      LDAPMod M{};
      M.mod_op = O.Op;
      M.mod_type = O.Type.data();
      if (O.Op & static_cast<int>(kModBValues)) {
        M.mod_vals.modv_bvals = O.BValues;
      } else if (O.HasValues) {
        for (std::string& V : O.Values) O.Ptrs.push_back(V.data());
        // The terminator goes in before data() is taken, as this push_back may move the array.
        O.Ptrs.push_back(nullptr);
        M.mod_vals.modv_strvals = O.Ptrs.data();
      }
      Mods.push_back(M);
    }
    for (LDAPMod& M : Mods) Ptrs.push_back(&M);
    Ptrs.push_back(nullptr);
  }
  // Never null: a null list of modifications becomes an array that holds nothing but the
  // terminator.
  LDAPMod** Ptr() { return Ptrs.data(); }

 private:
  struct TOne {
    int Op = 0;
    std::string Type;
    bool HasValues = false;
    std::vector<std::string> Values;
    std::vector<char*> Ptrs;
    berval** BValues = nullptr;
  };
  std::vector<TOne> Ones;
  std::vector<LDAPMod> Mods;
  std::vector<LDAPMod*> Ptrs;
};

// Creates the handle for ldap_initW and ldap_sslinitW. Null means that libldap is not usable or
// that it refused the URL; an unreachable server is not noticed yet, since libldap connects with
// the first operation.
LDAP* Open(const WCHAR* HostName, ULONG Port, bool Secure) {
  if (!Ready) return nullptr;
  std::string Host = Narrow(HostName);
  // A host list ("a b"): the first host is used.
  const size_t Blank = Host.find(' ');
  if (Blank != std::string::npos) Host.erase(Blank);
  // Reached for a null or empty name, and also for one that starts with a blank, because the cut
  // above then leaves nothing.
  if (Host.empty()) Host = "localhost";
  if (Host.find(':') != std::string::npos && Host.front() != '[') Host = "[" + Host + "]";
  const std::string URL = std::string(Secure ? "ldaps://" : "ldap://") + Host + ":" + std::to_string(Port);
  LDAP* ld = nullptr;
  if (L.ldap_initialize(&ld, URL.c_str()) != 0) return nullptr;
  const struct timeval T{kTimeoutSeconds, 0};
  L.ldap_set_option(ld, kOptNetworkTimeout, &T);
  // libldap also falls back on this value when ldap_result is called without a time-out.
  L.ldap_set_option(ld, kOptTimeout, &T);
  return ld;
}

}  // namespace

// ---- Connections and options --------------------------------------------------------------

WLDAP_API LDAP* ldap_initW(const WCHAR* HostName, ULONG PortNumber) { return Open(HostName, PortNumber, false); }

#ifndef WLDAP32_WITHOUT_SSLINIT  // a variant without it, for the driver's tests
WLDAP_API LDAP* ldap_sslinitW(const WCHAR* HostName, ULONG PortNumber, int secure) {
  return Open(HostName, PortNumber, secure != 0);
}
#endif

WLDAP_API ULONG ldap_set_optionW(LDAP* ld, int option, const void* invalue) {
  if (!ld) return kParamError;
  // This library takes the referral switch as a pointer to a number;
  // libldap as a null (off) or non-null (on) pointer.
  if (option == kOptReferrals) {
    // libldap looks at whether the pointer is null, not at the number behind it, so this object
    // merely supplies a non-null address. A null invalue from the caller counts as off.
    static const int On = 1;
    const bool Set = invalue && *static_cast<const ULONG*>(invalue) != 0;
    return Code(L.ldap_set_option(ld, option, Set ? &On : nullptr));
  }
  // Other options go through with the caller's number and value untouched; the result is
  // renumbered, so libldap's -1 is returned as 0x51.
  return Code(L.ldap_set_option(ld, option, invalue));
}

WLDAP_API ULONG ldap_get_optionW(LDAP* ld, int option, void* outvalue) {
  if (!ld) return kParamError;
  return Code(L.ldap_get_option(ld, option, outvalue));
}

// ---- Binds ------------------------------------------------------------------------------

WLDAP_API ULONG ldap_bindW(LDAP* ld, const WCHAR* dn, const WCHAR* cred, ULONG method) {
  // The asynchronous calls return a message number, not a result code, so failure is reported as
  // -1, which the caller sees as 0xFFFFFFFF.
  if (!ld || method != kAuthSimple) return static_cast<ULONG>(-1);
  std::string C = Narrow(cred);
  berval B{C.size(), C.data()};
  int Id = -1;
  // A null mechanism selects a simple bind. The returned number identifies the request; whether
  // the server accepted it is learned later through ldap_result.
  const int R = L.ldap_sasl_bind(ld, TNarrow(dn).Ptr(), nullptr, &B, nullptr, nullptr, &Id);
  std::memset(C.data(), 0, C.size());
  return R == 0 ? static_cast<ULONG>(Id) : static_cast<ULONG>(-1);
}

WLDAP_API ULONG ldap_bind_sW(LDAP* ld, const WCHAR* dn, const WCHAR* cred, ULONG method) {
  if (!ld) return kParamError;
  if (method != kAuthSimple) return kAuthMethodNotSupported;
  std::string C = Narrow(cred);
  berval B{C.size(), C.data()};
  // Waits for the server's answer, so the code returned below is the outcome of the bind itself.
  const int R = L.ldap_sasl_bind_s(ld, TNarrow(dn).Ptr(), nullptr, &B, nullptr, nullptr, nullptr);
  std::memset(C.data(), 0, C.size());
  return Code(R);
}

// Destroys the handle as well as ending the session, so ld must not be used afterwards.
WLDAP_API ULONG ldap_unbind(LDAP* ld) { return ld ? Code(L.ldap_unbind_ext(ld, nullptr, nullptr)) : kParamError; }
WLDAP_API ULONG ldap_unbind_s(LDAP* ld) { return ld ? Code(L.ldap_unbind_ext_s(ld, nullptr, nullptr)) : kParamError; }

// ---- Add, modify, delete, rename -------------------------------------------------------------

WLDAP_API ULONG ldap_addW(LDAP* ld, const WCHAR* dn, LDAPModW** attrs) {
  TNarrowMods M(attrs);
  int Id = -1;
  // A null handle short-circuits the call and yields -1. The converted list is a named object here
  // and outlives the request being encoded.
  return ld && L.ldap_add_ext(ld, TNarrow(dn).Ptr(), M.Ptr(), nullptr, nullptr, &Id) == 0 ? static_cast<ULONG>(Id)
                                                                                         : static_cast<ULONG>(-1);
}

WLDAP_API ULONG ldap_add_sW(LDAP* ld, const WCHAR* dn, LDAPModW** attrs) {
  if (!ld) return kParamError;
  TNarrowMods M(attrs);
  return Code(L.ldap_add_ext_s(ld, TNarrow(dn).Ptr(), M.Ptr(), nullptr, nullptr));
}

WLDAP_API ULONG ldap_modifyW(LDAP* ld, const WCHAR* dn, LDAPModW** mods) {
  TNarrowMods M(mods);
  int Id = -1;
  return ld && L.ldap_modify_ext(ld, TNarrow(dn).Ptr(), M.Ptr(), nullptr, nullptr, &Id) == 0
             ? static_cast<ULONG>(Id)
             : static_cast<ULONG>(-1);
}

WLDAP_API ULONG ldap_modify_sW(LDAP* ld, const WCHAR* dn, LDAPModW** mods) {
  if (!ld) return kParamError;
  TNarrowMods M(mods);
  return Code(L.ldap_modify_ext_s(ld, TNarrow(dn).Ptr(), M.Ptr(), nullptr, nullptr));
}

WLDAP_API ULONG ldap_deleteW(LDAP* ld, const WCHAR* dn) {
  int Id = -1;
  return ld && L.ldap_delete_ext(ld, TNarrow(dn).Ptr(), nullptr, nullptr, &Id) == 0 ? static_cast<ULONG>(Id)
                                                                                 : static_cast<ULONG>(-1);
}

WLDAP_API ULONG ldap_delete_sW(LDAP* ld, const WCHAR* dn) {
  return ld ? Code(L.ldap_delete_ext_s(ld, TNarrow(dn).Ptr(), nullptr, nullptr)) : kParamError;
}

WLDAP_API ULONG ldap_rename_ext_sW(LDAP* ld, const WCHAR* DistinguishedName, const WCHAR* NewRDN,
                                   const WCHAR* NewParent, int DeleteOldRdn, LDAPControlW** ServerControls,
                                   LDAPControlW** ClientControls) {
  if (!ld) return kParamError;
  TNarrowControls S(ServerControls), C(ClientControls);
  // A null NewParent stays null, which leaves the entry under its present parent and changes just
  // its own name.
  return Code(L.ldap_rename_s(ld, TNarrow(DistinguishedName).Ptr(), TNarrow(NewRDN).Ptr(), TNarrow(NewParent).Ptr(),
                            DeleteOldRdn, S.Ptr(), C.Ptr()));
}

// ---- Searches ------------------------------------------------------------------------------

WLDAP_API ULONG ldap_searchW(LDAP* ld, const WCHAR* base, ULONG scope, const WCHAR* filter, PWCHAR* attrs,
                             ULONG attrsonly) {
  TNarrowArray A(attrs);
  int Id = -1;
  return ld && L.ldap_search_ext(ld, TNarrow(base).Ptr(), static_cast<int>(scope), TNarrow(filter).Ptr(), A.Ptr(),
                               static_cast<int>(attrsonly), nullptr, nullptr, nullptr, 0, &Id) == 0
             ? static_cast<ULONG>(Id)
             : static_cast<ULONG>(-1);
}

WLDAP_API ULONG ldap_search_sW(LDAP* ld, const WCHAR* base, ULONG scope, const WCHAR* filter, PWCHAR* attrs,
                               ULONG attrsonly, LDAPMessage** res) {
  // Cleared before the handle is checked, so the caller finds null and not an old pointer after an
  // early return.
  if (res) *res = nullptr;
  if (!ld) return kParamError;
  TNarrowArray A(attrs);
  // libldap can deliver a partial result together with an error, for instance when a size limit is
  // exceeded, so the caller has to release res after a failure too.
  return Code(L.ldap_search_ext_s(ld, TNarrow(base).Ptr(), static_cast<int>(scope), TNarrow(filter).Ptr(), A.Ptr(),
                                static_cast<int>(attrsonly), nullptr, nullptr, nullptr, 0, res));
}

WLDAP_API ULONG ldap_search_extW(LDAP* ld, const WCHAR* base, ULONG scope, const WCHAR* filter, PWCHAR* attrs,
                                 ULONG attrsonly, LDAPControlW** ServerControls, LDAPControlW** ClientControls,
                                 ULONG TimeLimit, ULONG SizeLimit, ULONG* MessageNumber) {
  if (!ld) return kParamError;
  TNarrowArray A(attrs);
  TNarrowControls S(ServerControls), C(ClientControls);
  struct timeval T{static_cast<long>(TimeLimit), 0};
  int Id = -1;
  const int R = L.ldap_search_ext(ld, TNarrow(base).Ptr(), static_cast<int>(scope), TNarrow(filter).Ptr(), A.Ptr(),
                                static_cast<int>(attrsonly), S.Ptr(), C.Ptr(), TimeLimit ? &T : nullptr,
                                static_cast<int>(SizeLimit), &Id);
  // Written on failure as well, when it holds 0xFFFFFFFF and so cannot be mistaken for an earlier
  // request's number.
  if (MessageNumber) *MessageNumber = static_cast<ULONG>(Id);
  return Code(R);
}

WLDAP_API ULONG ldap_search_ext_sW(LDAP* ld, const WCHAR* base, ULONG scope, const WCHAR* filter, PWCHAR* attrs,
                                   ULONG attrsonly, LDAPControlW** ServerControls, LDAPControlW** ClientControls,
                                   l_timeval* timeout, ULONG SizeLimit, LDAPMessage** res) {
  if (res) *res = nullptr;
  if (!ld) return kParamError;
  TNarrowArray A(attrs);
  TNarrowControls S(ServerControls), C(ClientControls);
  struct timeval T{};
  // Without a time-out from the caller a null is passed on, and the limit that Open() put on the
  // handle applies.
  if (timeout) T = {timeout->tv_sec, timeout->tv_usec};
  return Code(L.ldap_search_ext_s(ld, TNarrow(base).Ptr(), static_cast<int>(scope), TNarrow(filter).Ptr(), A.Ptr(),
                                static_cast<int>(attrsonly), S.Ptr(), C.Ptr(), timeout ? &T : nullptr,
                                static_cast<int>(SizeLimit), res));
}

// ---- Results and entries -------------------------------------------------------------------

WLDAP_API ULONG ldap_count_entries(LDAP* ld, LDAPMessage* res) {
  // An error, -1 in libldap, reaches the caller as 0xFFFFFFFF and must not be used as a loop
  // bound.
  return static_cast<ULONG>(L.ldap_count_entries(ld, res));
}
WLDAP_API ULONG ldap_count_references(LDAP* ld, LDAPMessage* res) {
  return static_cast<ULONG>(L.ldap_count_references(ld, res));
}

WLDAP_API LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res) {
  // The entry belongs to the result chain: it is not released by itself and becomes invalid when
  // ldap_msgfree releases that chain.
  return ld && res ? L.ldap_first_entry(ld, res) : nullptr;
}
WLDAP_API LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  return ld && entry ? L.ldap_next_entry(ld, entry) : nullptr;
}

WLDAP_API PWCHAR ldap_first_attributeW(LDAP* ld, LDAPMessage* entry, BerElement** ptr) {
  if (ptr) *ptr = nullptr;
  char* A = L.ldap_first_attribute(ld, entry, ptr);
  // The wide copy is made before libldap's text is released. Null means there are no attributes,
  // or that no memory was left for the copy.
  PWCHAR W = NewWide(A);
  if (A) L.ldap_memfree(A);
  return W;
}

WLDAP_API PWCHAR ldap_next_attributeW(LDAP* ld, LDAPMessage* entry, BerElement* ptr) {
  // The iterator set by ldap_first_attributeW holds the position. The caller keeps it until the
  // walk is over and then releases it with ber_free.
  if (!ptr) return nullptr;
  char* A = L.ldap_next_attribute(ld, entry, ptr);
  PWCHAR W = NewWide(A);
  if (A) L.ldap_memfree(A);
  return W;
}

WLDAP_API PWCHAR ldap_get_dnW(LDAP* ld, LDAPMessage* entry) {
  char* D = L.ldap_get_dn(ld, entry);
  PWCHAR W = NewWide(D);
  if (D) L.ldap_memfree(D);
  return W;
}

WLDAP_API PWCHAR* ldap_get_valuesW(LDAP* ld, LDAPMessage* entry, const WCHAR* attr) {
  berval** V = L.ldap_get_values_len(ld, entry, TNarrow(attr).Ptr());
  if (!V) return nullptr;
  size_t N = 0;
  while (V[N]) ++N;
  // One slot more than there are values, zeroed, so the array ends in the null that
  // ldap_value_freeW looks for.
  auto* R = static_cast<PWCHAR*>(std::calloc(N + 1, sizeof(PWCHAR)));
  // The length comes from the record because values are not bound to end in a zero. A value
  // without data becomes an empty text, since a null in its place would end the array early.
  for (size_t I = 0; R && I < N; ++I) R[I] = NewWide(V[I]->bv_val ? V[I]->bv_val : "", V[I]->bv_val ? V[I]->bv_len : 0);
  L.ldap_value_free_len(V);
  return R;
}

WLDAP_API berval** ldap_get_values_lenW(LDAP* ld, LDAPMessage* entry, const WCHAR* attr) {
  // For binary values: the bytes come back unconverted in libldap's own array, which goes to
  // ldap_value_free_len and not to ldap_value_freeW.
  return L.ldap_get_values_len(ld, entry, TNarrow(attr).Ptr());
}

WLDAP_API ULONG ldap_msgfree(LDAPMessage* res) { return res ? static_cast<ULONG>(L.ldap_msgfree(res)) : 0; }

WLDAP_API void ldap_memfreeW(PWCHAR Block) { std::free(Block); }

WLDAP_API ULONG ldap_value_freeW(PWCHAR* vals) {
  // Stops at the first null, so the array must still be terminated as ldap_get_valuesW left it.
  for (PWCHAR* P = vals; P && *P; ++P) std::free(*P);
  std::free(vals);
  return 0;
}

WLDAP_API ULONG ldap_value_free_len(berval** vals) {
  if (vals) L.ldap_value_free_len(vals);
  return 0;
}

WLDAP_API void ber_free(BerElement* pBerElement, int fbuf) {
  if (pBerElement) L.ber_free(pBerElement, fbuf);
}

WLDAP_API void ber_bvfree(berval* bv) {
  if (bv) L.ber_bvfree(bv);
}

WLDAP_API ULONG ldap_result(LDAP* ld, ULONG msgid, ULONG all, l_timeval* timeout, LDAPMessage** res) {
  if (res) *res = nullptr;
  struct timeval T{};
  if (timeout) T = {timeout->tv_sec, timeout->tv_usec};
  // The number returned is a message type, not a result code, and is therefore not renumbered: 0
  // means that the time ran out, and 0xFFFFFFFF an error.
  return static_cast<ULONG>(L.ldap_result(ld, static_cast<int>(msgid), static_cast<int>(all),
                                          timeout ? &T : nullptr, res));
}

WLDAP_API ULONG ldap_result2error(LDAP* ld, LDAPMessage* res, ULONG freeit) {
  // With a non-zero freeit libldap releases res here, and the caller must not pass it to
  // ldap_msgfree again.
  return Code(L.ldap_result2error(ld, res, static_cast<int>(freeit)));
}

WLDAP_API PWCHAR ldap_err2stringW(ULONG err) {
  // One wide copy per code, kept while the library is loaded (the caller
  // does not free it).
  static std::mutex Lock;
  // A map fits because adding an entry does not move the others, so a pointer handed out earlier
  // remains valid after the lock is released.
  static std::map<ULONG, std::u16string> Texts;
  std::lock_guard<std::mutex> G(Lock);
  auto It = Texts.find(err);
  if (It == Texts.end()) {
    // The code goes back to libldap's numbering first: 0x55 becomes 0x50 - 0x55 = -5. Without
    // libldap the text is empty, and it is stored like the others.
    const char* S = Ready ? L.ldap_err2string(LibCode(err)) : "";
    It = Texts.emplace(err, Widen(S ? S : "")).first;
  }
  return const_cast<PWCHAR>(It->second.c_str());
}

WLDAP_API ULONG ldap_parse_resultW(LDAP* ld, LDAPMessage* res, ULONG* ReturnCode, PWCHAR* MatchedDNs,
                                   PWCHAR* ErrorMessage, PWCHAR** Referrals, LDAPControlW*** ServerControls,
                                   unsigned char Freeit) {
  int Err = 0;
  char *Matched = nullptr, *Message = nullptr;
  char** Refs = nullptr;
  LDAPControl** Controls = nullptr;
  // Asks libldap just for the parts the caller wants, passing null for the rest. A non-zero Freeit
  // makes it release res as well.
  const int R = L.ldap_parse_result(ld, res, &Err, MatchedDNs ? &Matched : nullptr, ErrorMessage ? &Message : nullptr,
                                    Referrals ? &Refs : nullptr, ServerControls ? &Controls : nullptr, Freeit);
  // Two codes leave this function: ReturnCode is what the server said about the operation, and the
  // return value tells whether the message could be parsed.
  if (ReturnCode) *ReturnCode = Code(Err);
  if (MatchedDNs) *MatchedDNs = NewWide(Matched);
  if (ErrorMessage) *ErrorMessage = NewWide(Message);
  if (Referrals) {
    *Referrals = nullptr;
    if (Refs) {
      size_t N = 0;
      while (Refs[N]) ++N;
      *Referrals = static_cast<PWCHAR*>(std::calloc(N + 1, sizeof(PWCHAR)));
      for (size_t I = 0; *Referrals && I < N; ++I) (*Referrals)[I] = NewWide(Refs[I]);
    }
  }
  if (ServerControls) *ServerControls = NewWideControls(Controls);
  // Releases libldap's originals, which is possible now that the wide copies stand on their own.
  // The caller owns those copies and frees the texts, referrals and controls with this library's
  // functions.
  if (Matched) L.ldap_memfree(Matched);
  if (Message) L.ldap_memfree(Message);
  for (char** P = Refs; P && *P; ++P) L.ldap_memfree(*P);
  if (Refs) L.ldap_memfree(Refs);
  if (Controls) L.ldap_controls_free(Controls);
  return Code(R);
}

// ---- The simple paged results control --------------------------------------------------------

WLDAP_API ULONG ldap_create_page_controlW(LDAP* ld, ULONG PageSize, berval* Cookie, unsigned char IsCritical,
                                          LDAPControlW** Control) {
  if (!Control) return kParamError;
  *Control = nullptr;
  LDAPControl* C = nullptr;
  // The cookie is null for the first page and afterwards the one that ldap_parse_page_controlW
  // returned for the page before.
  const int R = L.ldap_create_page_control(ld, PageSize, Cookie, IsCritical, &C);
  if (R != 0) return Code(R);
  *Control = NewWideControl(C);
  // The wide control has its own copy of the encoded value, so libldap's can go at once.
  L.ldap_control_free(C);
  return *Control ? 0 : kNoMemory;
}

WLDAP_API ULONG ldap_parse_page_controlW(LDAP* ld, LDAPControlW** ServerControls, ULONG* TotalCount,
                                         berval** Cookie) {
  if (!ServerControls) return kNotSupported;
  TNarrowControls S(ServerControls);
  int Count = 0;
  // Expects the controls that ldap_parse_resultW gave for the page just read. The cookie is
  // libldap's own record, released with ber_bvfree; an empty one marks the last page.
  const int R = L.ldap_parse_page_control(ld, S.Ptr(), &Count, Cookie);
  // The server's estimate of the whole result, where 0 may simply mean that it does not know.
  if (TotalCount) *TotalCount = static_cast<ULONG>(Count);
  return Code(R);
}

WLDAP_API ULONG ldap_control_freeW(LDAPControlW* Control) {
  FreeWideControl(Control);
  return 0;
}

WLDAP_API ULONG ldap_controls_freeW(LDAPControlW** Controls) {
  // Frees the controls first and the array after them, so it is meant for arrays this library
  // allocated, not for one the caller assembled in its own storage.
  for (LDAPControlW** P = Controls; P && *P; ++P) FreeWideControl(*P);
  std::free(Controls);
  return 0;
}
