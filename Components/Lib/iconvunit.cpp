#include "Components/Lib/iconvunit.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/WidenInPlace.h"
#include "Components/Lib/MiscUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/DynLib.h"

namespace iconvunit {

AnsiString BaseSearchPath;
std::vector<AnsiString> LibraryNames{"libc.so.6"};

namespace {

// The converter's calling convention: a descriptor is an opaque pointer and
// (void*)-1 means failure; the conversion returns (size_t)-1 on failure.
using TIconvOpen = void* (*)(const char* tocode, const char* fromcode);
using TIconv = std::size_t (*)(void* cd, char** inbuf, std::size_t* inbytesleft, char** outbuf,
                               std::size_t* outbytesleft);
using TIconvClose = int (*)(void* cd);

void* const kInvalidDescriptor = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
constexpr std::size_t kConversionFailed = static_cast<std::size_t>(-1);

std::mutex LoadLock;
std::atomic<rtl::HMODULE> lh{nullptr};
std::atomic<TIconvOpen> libiconv_open{nullptr};
std::atomic<TIconv> libiconv{nullptr};
std::atomic<TIconvClose> libiconv_close{nullptr};
// Bound for completeness; never called.
std::atomic<void*> libiconvctl{nullptr};
std::atomic<void*> libiconvlist{nullptr};
std::atomic<void*> libiconv_set_relocation_prefix{nullptr};
std::atomic<void*> version_ptr{nullptr};

MiscUnit::TCSBoolean& CSInit() {
  static MiscUnit::TCSBoolean Holder;
  return Holder;
}
MiscUnit::TCSAnsiString& CSLog() {
  static MiscUnit::TCSAnsiString Holder;
  return Holder;
}

// Binds every entry point of H with the prefix; true when open, conversion
// and close were all found.
bool Bind(rtl::HMODULE H, std::string_view pref) {
  const std::string p(pref);
  libiconv_open = reinterpret_cast<TIconvOpen>(rtl::GetProcAddress(H, (p + "iconv_open").c_str()));
  libiconv_close =
      reinterpret_cast<TIconvClose>(rtl::GetProcAddress(H, (p + "iconv_close").c_str()));
  libiconv = reinterpret_cast<TIconv>(rtl::GetProcAddress(H, (p + "iconv").c_str()));
  libiconvctl = rtl::GetProcAddress(H, (p + "iconvctl").c_str());
  libiconvlist = rtl::GetProcAddress(H, (p + "iconvlist").c_str());
  libiconv_set_relocation_prefix =
      rtl::GetProcAddress(H, (p + "iconv_set_relocation_prefix").c_str());
  version_ptr = rtl::GetProcAddress(H, ("_" + p + "iconv_version").c_str());
  return libiconv_open.load() && libiconv.load() && libiconv_close.load();
}

bool HasIgnoreSuffix(std::string_view Name) {
  return Name.find("//ignore") != std::string_view::npos;
}

// Charset names as handed to the converter: bounded and without NUL bytes
// (a NUL would silently cut the name to another charset's).
bool UsableName(std::string_view Name) {
  return Name.size() <= kMaxCharsetNameLength && Name.find('\0') == std::string_view::npos;
}

std::string ForLog(std::string_view Name) {
  std::string S(Name.substr(0, kMaxLoggedNameLength));
  for (char& c : S)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return S;
}

// Runs the conversion on an open descriptor. Returns false when the
// conversion failed; Out then holds nothing useful.
bool Convert(void* cd, TIconv Conv, std::string_view Data, bool Ignore, std::string& Out) {
  // Five output bytes per input byte is enough for every conversion to
  // UTF-8; the buffer grows when a target needs more.
  Out.assign(Data.size() * 5 + 16, '\0');
  std::size_t Produced = 0;
  char* In = const_cast<char*>(Data.data());
  std::size_t InLeft = Data.size();
  bool Flushing = false;
  while (true) {
    char* OutPtr = Out.data() + Produced;
    std::size_t OutLeft = Out.size() - Produced;
    char* const InBefore = In;
    const std::size_t r = Flushing ? Conv(cd, nullptr, nullptr, &OutPtr, &OutLeft)
                                   : Conv(cd, &In, &InLeft, &OutPtr, &OutLeft);
    const int Err = errno;
    const std::size_t Step = static_cast<std::size_t>(OutPtr - (Out.data() + Produced));
    Produced += Step;
    if (r != kConversionFailed || (!Flushing && Ignore && Err == EILSEQ && InLeft == 0)) {
      // glibc reports EILSEQ after an "//ignore" conversion that skipped
      // characters; the output is complete all the same.
      if (Flushing) break;
      Flushing = true;
      continue;
    }
    if (Err == E2BIG) {
      Out.resize(Out.size() * 2);
      continue;
    }
    if (!Flushing && Ignore && Err == EILSEQ) {
      // Some versions stop at the first skipped character: go on from there,
      // and step over the byte when the converter made no progress.
      if (In == InBefore && Step == 0) {
        ++In;
        --InLeft;
      }
      continue;
    }
    return false;  // invalid or incomplete sequence, or a failing flush
  }
  Out.resize(Produced);
  return true;
}

/// The descriptors a thread opened last, kept open for its next calls
/// (opening one costs more than converting a short text); closed when the
/// thread ends. A descriptor is kept with the entry points that opened it,
/// so entry points bound anew open their own.
class TDescriptorCache {
 public:
  ~TDescriptorCache() {
    for (TEntry& E : FEntries)
      if (E.cd != kInvalidDescriptor) E.Close(E.cd);
  }
  /// An open descriptor from From to To; kInvalidDescriptor when the
  /// conversion cannot be opened (not kept: the next call tries again).
  void* Get(TIconvOpen Open, TIconvClose Close, const std::string& From, const std::string& To) {
    for (std::size_t i = 0; i < FCount; ++i) {
      TEntry& E = FEntries[i];
      if (E.Open == Open && E.From == From && E.To == To) return E.cd;
    }
    void* cd = Open(To.c_str(), From.c_str());
    if (cd == kInvalidDescriptor) return cd;
    TEntry& E = FEntries[FNext];
    if (E.cd != kInvalidDescriptor) E.Close(E.cd);
    E = {Open, Close, From, To, cd};
    FNext = (FNext + 1) % kSize;
    if (FCount < kSize) ++FCount;
    return cd;
  }

 private:
  static constexpr std::size_t kSize = 4;
  struct TEntry {
    TIconvOpen Open = nullptr;
    TIconvClose Close = nullptr;
    std::string From, To;
    void* cd = kInvalidDescriptor;
  };
  TEntry FEntries[kSize];
  std::size_t FCount = 0, FNext = 0;
};

TDescriptorCache& Descriptors() {
  thread_local TDescriptorCache Cache;
  return Cache;
}

}  // namespace

bool iconv_init_library() {
  if (lh.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> Guard(LoadLock);
  if (lh.load(std::memory_order_acquire)) return true;
  for (const AnsiString& Name : LibraryNames) {
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
      if (Attempt == 0 && BaseSearchPath.empty()) continue;
      rtl::HMODULE H = rtl::LoadLibrary(Attempt == 0 ? BaseSearchPath + Name : Name);
      if (!H) continue;
      if (Bind(H, "lib") || Bind(H, "")) {
        lh.store(H, std::memory_order_release);
        return true;
      }
      rtl::FreeLibrary(H);
    }
  }
  libiconv_open = nullptr;
  libiconv = nullptr;
  libiconv_close = nullptr;
  ErrorLogUnit::ErrorLog("Cannot load one of libraries: libiconv.dll/libiconv2.dll/iconv.dll");
  return false;
}

void ProcAddr(std::string_view pref) {
  std::lock_guard<std::mutex> Guard(LoadLock);
  rtl::HMODULE H = lh.load(std::memory_order_acquire);
  if (H) Bind(H, pref);
}

namespace {

// Names that mail programs write in MIME charset parameters and that the
// converter knows under another name only.
const char* MimeAlias(std::string_view Charset) {
  static constexpr std::pair<std::string_view, const char*> Aliases[] = {
      {"unicode-1-1-utf-7", "utf-7"}, {"csunicode11utf7", "utf-7"}, {"x-unicode-2-0-utf-7", "utf-7"},
      {"unicode-2-0-utf-7", "utf-7"}, {"x-unicode-1-1-utf-7", "utf-7"},
      {"unicode-1-1-utf-8", "utf-8"}, {"x-unicode-2-0-utf-8", "utf-8"},
      {"iso-8859-6-i", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"},
      {"iso-8859-8-i", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"},
      {"x-sjis", "shift_jis"}, {"x-shift-jis", "shift_jis"}, {"x-euc-jp", "euc-jp"},
      {"x-euc-kr", "euc-kr"}, {"x-euc-tw", "euc-tw"}, {"x-mac-roman", "macintosh"},
      {"x-mac-ce", "mac-centraleurope"}, {"x-mac-cyrillic", "maccyrillic"},
      {"x-cp1250", "cp1250"}, {"x-cp1251", "cp1251"}, {"x-cp1252", "cp1252"}, {"x-cp1253", "cp1253"},
      {"x-cp1254", "cp1254"}, {"x-cp1255", "cp1255"}, {"x-cp1256", "cp1256"}, {"x-cp1257", "cp1257"},
      {"x-cp1258", "cp1258"}, {"cp-850", "cp850"}, {"x-ibm850", "cp850"}, {"cp-866", "cp866"},
      {"x-windows-874", "cp874"}, {"x-windows-949", "cp949"}, {"ks_c_5601", "euc-kr"},
      {"x-ms-cp932", "cp932"}, {"windows-31j", "cp932"}, {"x-gbk2312", "gbk"},
  };
  for (const auto& [Mime, Name] : Aliases)
    if (Charset == Mime) return Name;
  return nullptr;
}

}  // namespace

namespace {

/// Latin-1 bytes as UTF-8: runs of ASCII copied at once, every other byte
/// as its two-byte sequence.
/// The bytes of data above 127, counted eight at a time (each word's top
/// bits summed by one multiplication).
std::size_t CountHighBytes(std::string_view data) {
  std::size_t High = 0, i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t W;
    std::memcpy(&W, data.data() + i, 8);
    High += static_cast<std::size_t>((((W >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56);
  }
  for (; i < data.size(); ++i) High += static_cast<unsigned char>(data[i]) >> 7;
  return High;
}

AnsiString Latin1ToUTF8(std::string_view data) {
  const std::size_t High = CountHighBytes(data);
  if (High == 0) return AnsiString(data);
  AnsiString Out;
  Out.resize(data.size() + High);
  char* W = Out.data();
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      *W++ = c;
    } else {
      *W++ = static_cast<char>(0xC0 | (b >> 6));
      *W++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return Out;
}

/// Latin1ToUTF8 of data into data, in its own room when that holds the
/// longer text: written from the back, each byte's sequence lands at or
/// after the byte itself, and the text before the first byte above 127
/// stays where it is.
void Latin1ToUTF8InPlace(AnsiString& data) {
  const std::size_t High = CountHighBytes(data);
  if (High == 0) return;
  const std::size_t N = data.size();
  if (N + High > data.capacity()) {
    data = Latin1ToUTF8(data);
    return;
  }
  data.resize(N + High);
  StringUnit::WidenFromBack(
      data.data(), N, data.data(), N + High, [](unsigned char) -> std::size_t { return 2; },
      [](unsigned char b, char* At) {
        At[0] = static_cast<char>(0xC0 | (b >> 6));
        At[1] = static_cast<char>(0x80 | (b & 0x3F));
      });
}

/// S equals Lower (a name in lower case) with A-Z read as a-z: rtl::SameText
/// with such a name, without the call.
bool IsLowerName(std::string_view S, std::string_view Lower) {
  if (S.size() != Lower.size()) return false;
  for (std::size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != Lower[i]) return false;
  }
  return true;
}

/// Latin-1 to UTF-8, by the names as the caller gives them ("8859-1" is
/// checkcharset's "iso-8859-1"): the same mapping in every converter (each
/// byte is the code point of its value), done here without the call.
bool IsLatin1ToUTF8(std::string_view from_, std::string_view to_) {
  return IsLowerName(to_, "utf-8") && (IsLowerName(from_, "iso-8859-1") || IsLowerName(from_, "iso8859-1") ||
                                       IsLowerName(from_, "latin1") || IsLowerName(from_, "8859-1"));
}

}  // namespace

void checkcharset(AnsiString& charset) {
  for (char& c : charset)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (charset == "gb2312" || charset == "gb18030" || charset == "x-gbk")
    charset = "gbk";
  else if (charset == "unicode")
    charset = "ucs-2le";
  else if (charset == "ks_c_5601-1987")
    charset = "euc-kr";
  else if (charset == "8859-1")
    charset = "iso-8859-1";
  else if (charset == "big5")
    charset = "big5-hkscs";
  else if (const char* Name = MimeAlias(charset))
    charset = Name;
}

AnsiString iconv(std::string_view from_, std::string_view to_, std::string_view data) {
  try {
    if (!lh.load(std::memory_order_acquire) && !iconv_init_library()) {
      if (CSInit().TestSet()) ErrorLogUnit::ErrorLog("iconv could not be initialized");
      return AnsiString(data);
    }
    const TIconvOpen Open = libiconv_open.load();
    const TIconv Conv = libiconv.load();
    const TIconvClose Close = libiconv_close.load();
    if (!Open || !Conv || !Close) return AnsiString(data);  // rebound to names that do not exist
    if (IsLatin1ToUTF8(from_, to_)) return Latin1ToUTF8(data);
    AnsiString From(from_), To(to_);
    checkcharset(From);
    checkcharset(To);
    if (!UsableName(From) || !UsableName(To)) {
      if (CSLog().TestSet(From + "/" + To))
        ErrorLogUnit::ErrorLog("iconv could not init conversion from '%s' to '%s'",
                               {ForLog(From), ForLog(To)});
      return AnsiString(data);
    }
    void* cd = Descriptors().Get(Open, Close, From, To);
    if (cd == kInvalidDescriptor) {
      if (CSLog().TestSet(From + "/" + To))
        ErrorLogUnit::ErrorLog("iconv could not init conversion from '%s' to '%s'",
                               {ForLog(From), ForLog(To)});
      return AnsiString(data);
    }
    // Latin-1 to UTF-8 is the same mapping in every converter (each byte
    // is the code point of its value): done here, without the call.
    if (To == "utf-8" && (From == "iso-8859-1" || From == "iso8859-1" || From == "latin1"))
      return Latin1ToUTF8(data);
    // A descriptor kept from an earlier call starts from its initial state.
    Conv(cd, nullptr, nullptr, nullptr, nullptr);
    AnsiString Out;
    const bool Ok = Convert(cd, Conv, data, HasIgnoreSuffix(To), Out);
    return Ok ? Out : AnsiString(data);
  } catch (...) {
    // Only an allocation failure can get here; callers always get text.
    return AnsiString(data);
  }
}

void iconvInPlace(std::string_view from_, std::string_view to_, AnsiString& data) {
  // (Only with the library loaded already: otherwise iconv loads it, or
  // logs why it cannot.)
  if (lh.load(std::memory_order_acquire) && libiconv_open.load() && libiconv.load() && libiconv_close.load() &&
      IsLatin1ToUTF8(from_, to_)) {
    try {
      Latin1ToUTF8InPlace(data);
    } catch (...) {
      // Only an allocation failure can get here: data is left as it was.
    }
    return;
  }
  data = iconv(from_, to_, data);
}

void InitIconvUnit() {
  CSInit();
  CSLog();
}

void DoneIconvUnit() {
  BaseSearchPath.clear();
  CSInit().SetValue(false);
  CSLog().SetValue(AnsiString());
}

}  // namespace iconvunit
