// The libclamav engine shared by the stand-in engine libraries.

#include "filters/avengines/StandIn.h"

#include <clamav.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fstream>
#include <mutex>

namespace StandIn {
namespace {
std::mutex Lock;
cl_engine* Engine = nullptr;
// Kept apart from Ready so that a failed load is remembered too and not repeated until Unload
// clears both.
bool Tried = false;
bool Ready = false;
unsigned int SigCount = 0;
int64_t DBTime = 0;
}  // namespace

// dladdr names the loaded object that contains Symbol: "/opt/av/engine.so" gives "/opt/av/", a
// bare file name gives "./".
std::string OwnFolder(const void* Symbol) {
  Dl_info I{};
  if (!dladdr(Symbol, &I) || !I.dli_fname) return "./";
  std::string P = I.dli_fname;
  const size_t S = P.rfind('/');
  return S == std::string::npos ? std::string("./") : P.substr(0, S + 1);
}

bool Load(const std::string& Folder) {
  std::lock_guard<std::mutex> G(Lock);
  if (Tried) return Ready;
  Tried = true;
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return false;
  Engine = cl_engine_new();
  if (!Engine) return false;
  const std::string DB = Folder + "db";
  SigCount = 0;
  // libclamav needs the signatures compiled after loading and before the first scan. If either
  // step fails the engine is freed and set to null, which Scan reports as an error.
  if (cl_load(DB.c_str(), Engine, &SigCount, CL_DB_STDOPT) != CL_SUCCESS || cl_engine_compile(Engine) != CL_SUCCESS) {
    cl_engine_free(Engine);
    Engine = nullptr;
    return false;
  }
  if (DIR* D = opendir(DB.c_str())) {
    while (dirent* E = readdir(D)) {
      struct stat St {};
      // The regular-file test keeps ".", ".." and subfolders from setting the database time.
      if (stat((DB + "/" + E->d_name).c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_mtime > DBTime)
        DBTime = St.st_mtime;
    }
    closedir(D);
  }
  Ready = true;
  return true;
}

void Unload() {
  std::lock_guard<std::mutex> G(Lock);
  if (Engine) cl_engine_free(Engine);
  Engine = nullptr;
  Tried = Ready = false;
}

TVerdict Scan(const char* FileName) {
  TVerdict V;
  cl_engine* E;
  {
    // The lock covers just the copy of the pointer, so scans can run side by side.
    std::lock_guard<std::mutex> G(Lock);
    E = Engine;
  }
  if (!E) {
    V.Error = true;
    return V;
  }
  cl_scan_options O{};
  O.general = CL_SCAN_GENERAL_HEURISTICS;
  O.parse = ~0u;
  // These two flags make libclamav report encrypted archives and documents as detections, which
  // the name test below sorts out.
  O.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  const char* Name = nullptr;
  unsigned long Scanned = 0;
  const cl_error_t R = cl_scanfile(FileName, &Name, &Scanned, E, &O);
  if (R == CL_VIRUS) {
    std::string N = Name ? Name : "";
    // A name such as "Heuristics.Encrypted.Zip" sets Encrypted alone; other detections count as
    // infections.
    if (N.rfind("Heuristics.Encrypted", 0) == 0) {
      V.Encrypted = true;
    } else {
      V.Infected = true;
      V.Name = N;
    }
  } else if (R != CL_CLEAN) {
    // A result that is neither clean nor a detection must not look like a clean file.
    V.Error = true;
  }
  return V;
}

uint32_t Signatures() { return SigCount; }
int64_t DatabaseTime() { return DBTime; }

std::string TestSwitch(const std::string& Folder) {
  std::ifstream F(Folder + "standin-result");
  std::string W;
  if (F) F >> W;
  return W;
}

}  // namespace StandIn
