/*
 * Puts a message before outside code, either a shared library or a web address, and keeps nothing
 * loaded or stored between calls. ExecuteDLL has FillExternalFilter flatten the record into fixed
 * text fields, calls one exported procedure, and reports separately whether it was called and what
 * it decided. ExecuteURL expands message values behind the host part, downloads the address and
 * judges by the status code alone.
 */
#include "smtp/SMTPUnitFilters.h"

#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "core/CommandUnit.h"
#include "core/HTTPUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/FiltersUnit.h"
#include "platform/rtl/DynLib.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

void CopyField(char (&Field)[256], std::string_view Value) {
  // At most 255 bytes are copied so that the closing zero fits: a value of 300 bytes fills
  // Field[0] to Field[254] and the zero goes to Field[255].
  const std::size_t N = std::min<std::size_t>(Value.size(), 255);
  std::memcpy(Field, Value.data(), N);
  Field[N] = '\0';
}

/// The library handle, released on every way out.
struct TLibrary {
  rtl::HMODULE Handle = nullptr;
  ~TLibrary() { rtl::FreeLibrary(Handle); }
};

}  // namespace

void FillExternalFilter(TSMTPConnection& SMTPConnection, TExternalFilter& Filter) {
  std::memset(&Filter, 0, sizeof Filter);
  CopyField(Filter.szOriginalAddress, SMTPConnection.From.View());
  CopyField(Filter.szRecipientAddress, SMTPConnection.Recipient);
  CopyField(Filter.szFileName, SMTPConnection.FileName.View());
}

bool ExecuteDLL(TSMTPConnection& SMTPConnection, rtl::TShortString<255>& DLLName, bool FCdecl, bool& FResult) {
  // Both conventions are the C one on this platform.
  (void)FCdecl;
  // Set before the first return, so a caller that gets false also finds a negative verdict.
  FResult = false;
  if (DLLName.Empty()) return false;
  TLibrary Lib;
  Lib.Handle = rtl::LoadLibrary(DLLName.View());
  if (!Lib.Handle) {
    CommandUnit::SystemFunctionError("LoadLibrary", DLLName.View(), false, 0);
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM",
                       "Filter library " + DLLName.Str() + " cannot be loaded: " + rtl::LastLibraryError(),
                       StructureUnit::ltDebug);
    return false;
  }
  void* Proc = rtl::GetProcAddress(Lib.Handle, "LusenFilterProc");
  void* Proc2 = rtl::GetProcAddress(Lib.Handle, "LusenFilterProc2");
  if (!Proc && !Proc2) return false;
  TExternalFilter Filter;
  FillExternalFilter(SMTPConnection, Filter);
  try {
    // A library exporting both procedures is called through the second one only.
    if (Proc2) {
      rtl::TShortString<255> Reply{};
      FResult = FiltersUnit::CallLusenProc2(Proc2, Filter, &SMTPConnection, Reply) != 0;
    } else {
      using TProc = int32_t (*)(TExternalFilter*);
      FResult = reinterpret_cast<TProc>(Proc)(&Filter) != 0;
    }
  } catch (...) {
    // A failing filter leaves the verdict as far as it had got.
  }
  return true;
}

bool ExecuteURL(TSMTPConnection& SMTPConnection, std::string URL, CommandUnit::TLogType LogType, bool SafeMode) {
  // Scheme and host stay as the setting writes them; only the path and the
  // query take values of the message.
  const std::size_t Scheme = URL.find("://");
  const std::size_t HostStart = Scheme == std::string::npos ? 0 : Scheme + 3;
  const std::size_t HostEnd = std::min(URL.find_first_of("/?#", HostStart), URL.size());
  const std::string Rest =
      SystemVariableUnit::HandleResponseString(SMTPConnection, std::string_view(URL).substr(HostEnd), SafeMode, true);
  const std::string Full = URL.substr(0, HostEnd) + Rest;
  HTTPUnit::TDownloadURLInfo Info;
  int Error = 0;
  const std::string File =
      HTTPUnit::DownloadURLFile(Full, false, {}, {}, 0, {}, &Info, false, &Error, true, 0);
  // The body of the answer is not used, so the downloaded file goes at once, whatever the status.
  if (!File.empty()) FileUnit::DeleteFileUTF8(File, true);
  if (!File.empty() && Info.ResponseCode >= 200 && Info.ResponseCode <= 299) return true;
  if (Error == 1)
    CommandUnit::DoLog(LogType, "SYSTEM", "Timeout during execution of url %s", {Full}, StructureUnit::ltSummary);
  return false;
}

}  // namespace SMTPUnit
