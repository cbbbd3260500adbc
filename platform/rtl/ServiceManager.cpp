/*
 * Installs, starts and controls services without a central daemon: a service is a set of files in
 * a database folder, and a local socket there leads to the process that runs it. The controlling
 * functions edit the record, spawn the program and send it binary requests through Exchange. In
 * the service's process StartServiceCtrlDispatcher binds the sockets and passes requests to
 * HandleRequest, which runs service mains on threads of their own. These register a handler and
 * report through SetServiceStatus; when the last active service has stopped, the dispatcher ends.
 * Failures leave their code in a per-thread LastError.
 */
#include "platform/rtl/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/rtl/Process.h"
#include "platform/rtl/Ticks.h"

extern char** environ;

namespace rtl {

namespace {

namespace fs = std::filesystem;

constexpr const char* DefaultDatabasePath = "/var/lib/zandrel/services/";
constexpr uint32_t KindStart = 1;
constexpr uint32_t KindControl = 2;
// The error code and seven status fields of 4 bytes, as EncodeReply writes them. Exchange waits
// for exactly this many bytes, so the two must change together.
constexpr size_t ReplySize = 4 * 8;
constexpr long StatusLogCap = 1 << 20;
// Longest single wait of the poll loops, so that they look at their deadlines and state again
// about four times a second.
constexpr int PollStepMs = 250;
// Longest wait for a started program's exec to be reported.
constexpr uint64_t SpawnReportTimeoutMs = 30000;

// Per thread, so that a failure in one thread does not replace the code another is about to read.
// Success does not reset it: the value means something after a failed call.
thread_local uint32_t LastError = 0;
std::mutex SettingsLock;
std::string DatabasePathSetting;
std::atomic<uint32_t> StartTimeoutMs{30000};
std::atomic<uint32_t> ControlTimeoutMs{30000};
// Serialises this process's record writes.
std::mutex RecordLock;

// Returns false so that a caller can record the code and fail in one statement; functions that
// return a handle write Fail(...), nullptr.
bool Fail(uint32_t Code) {
  LastError = Code;
  return false;
}

// FileBase appends the service name directly, so "/srv/db" without its slash would give
// "/srv/dbname". An empty text stays empty instead of becoming the root folder.
std::string WithSlash(std::string S) {
  if (!S.empty() && S.back() != '/') S += '/';
  return S;
}

// The name becomes part of a file name, so separators and the names "." and ".." are refused: they
// would lead out of the database folder. The cast to unsigned char lets bytes of 128 and above
// pass, as UTF-8 names need.
bool ValidServiceName(std::string_view Name) {
  if (Name.empty() || Name.size() > MaxServiceNameLength || Name == "." || Name == "..") return false;
  for (const char C : Name)
    if (static_cast<unsigned char>(C) < 32 || C == '/' || C == '\\' || C == 127) return false;
  return true;
}

// Lower-casing makes names that differ in case share the same files. Callers add the suffix:
// .service, .status, .statuslog, .pid or .ctl.
std::string FileBase(std::string_view Name) { return ServiceDatabasePath() + LowerCase(Name); }

// ---- Files ----

bool ReadWholeFile(const std::string& Path, std::string& Data) {
  Data.clear();
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Buf[4096];
  for (;;) {
    const long N = ReadFd(Fd, Buf, sizeof(Buf));
    if (N <= 0) break;
    Data.append(Buf, static_cast<size_t>(N));
    if (Data.size() > (1u << 22)) break;  // no record is that large
  }
  close(Fd);
  // An empty file counts as read, with empty text; LoadRecord takes true as the sign that the
  // record exists.
  return true;
}

// Serves files and sockets alike: a short write cuts the sent part off the view and goes on with
// the rest. Empty data succeeds without a call.
bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t N = write(Fd, Data.data(), Data.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Data.remove_prefix(static_cast<size_t>(N));
  }
  return true;
}

// Replaces Path through a temporary beside it; false with LastError set.
bool ReplaceFile(const std::string& Path, std::string_view Data) {
  // In the folder of Path, since rename cannot cross file systems. The pid keeps processes apart,
  // but threads writing the same Path would share the temporary, so callers hold a lock:
  // RecordLock for records, the dispatcher's Lock for status and pid files.
  const std::string Tmp = Path + ".tmp" + std::to_string(getpid());
  const int Fd = open(Tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) return Fail(ErrnoToServiceError(errno));
  const bool Ok = WriteAll(Fd, Data);
  // Kept before the close, which may change errno; further down, errno itself belongs to a failed
  // rename.
  const int Errno = errno;
  close(Fd);
  if (!Ok || rename(Tmp.c_str(), Path.c_str()) != 0) {
    const int E = Ok ? errno : Errno;
    unlink(Tmp.c_str());
    return Fail(ErrnoToServiceError(E));
  }
  return true;
}

// A file or folder this process may take programs to run from: owned by
// this user (or root) and writable by nobody else.
bool Trusted(const std::string& Path, bool MustExist) {
  // 022 are the write bits of group and others: a mode of 0644 passes, while 0664 leaves 020 and
  // fails. A missing path passes when MustExist is false; other stat failures do not.
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0) return !MustExist && errno == ENOENT;
  return (St.st_uid == geteuid() || St.st_uid == 0) && (St.st_mode & 022) == 0;
}

bool EnsureDatabaseFolder() {
  const std::string Path = ServiceDatabasePath();
  std::error_code EC;
  fs::create_directories(Path, EC);
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return Fail(ErrnoToServiceError(errno));
  // A folder made under a common umask has mode 0755, and 0755 & 077 leaves 055, so it is narrowed
  // to 0700. A folder of another user keeps its mode and has to pass the checks below as it is.
  if ((St.st_mode & 077) != 0 && St.st_uid == geteuid()) chmod(Path.c_str(), 0700);
  if (access(Path.c_str(), R_OK | W_OK | X_OK) != 0 || !Trusted(Path, true)) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

// ---- Record text ----

std::string EscapeValue(std::string_view V) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  for (const char C : V) {
    // A record keeps one value per line, so line ends must not appear raw, and the percent sign is
    // escaped to keep the form reversible: "5%" is stored as "5%25", a line feed as "%0A".
    if (C == '%' || C == '\r' || C == '\n' || C == '\0') {
      R += '%';
      R += Hex[static_cast<unsigned char>(C) >> 4];
      R += Hex[static_cast<unsigned char>(C) & 15];
    } else {
      R += C;
    }
  }
  return R;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Undoes EscapeValue. A percent sign without two hexadecimal digits behind it stays as it is, so
// "50% off" comes through unchanged.
std::string UnescapeValue(std::string_view V) {
  std::string R;
  for (size_t I = 0; I < V.size(); ++I) {
    if (V[I] == '%' && I + 2 < V.size()) {
      const int H = HexDigit(V[I + 1]);
      const int L = HexDigit(V[I + 2]);
      if (H >= 0 && L >= 0) {
        R += static_cast<char>(H * 16 + L);
        I += 2;
        continue;
      }
    }
    R += V[I];
  }
  return R;
}

// Stops at the first character that is not a digit, so "123\n" from a pid file gives 123 and an
// empty text gives 0. Larger values become 0xFFFFFFFF; testing inside the loop keeps N itself from
// overflowing.
uint32_t ToNumber(std::string_view V) {
  uint64_t N = 0;
  for (const char C : V) {
    if (C < '0' || C > '9') break;
    N = N * 10 + static_cast<uint64_t>(C - '0');
    if (N > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(N);
}

// Four hexadecimal digits per UTF-16 unit, so that the NULs between the names survive in a text
// file: "A" followed by a NUL becomes "00410000".
std::string DependenciesToText(std::u16string_view D) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  for (const char16_t C : D)
    for (int Shift = 12; Shift >= 0; Shift -= 4) R += Hex[(C >> Shift) & 15];
  return R;
}

std::u16string TextToDependencies(std::string_view T) {
  std::u16string R;
  // Takes whole groups of four digits. An incomplete last group is dropped, and a wrong digit ends
  // the list with the units read so far.
  for (size_t I = 0; I + 4 <= T.size(); I += 4) {
    uint32_t V = 0;
    for (size_t J = 0; J < 4; ++J) {
      const int D = HexDigit(T[I + J]);
      if (D < 0) return R;
      V = V * 16 + static_cast<uint32_t>(D);
    }
    R += static_cast<char16_t>(V);
  }
  return R;
}

using TExtra = std::vector<std::pair<std::string, std::string>>;

// Keys and value forms must match ParseServiceRecord. Extra is written back behind the known keys,
// so keys this code does not know survive a load and save.
std::string FormatRecord(const TServiceConfig& C, const TExtra& Extra) {
  std::string R;
  auto Add = [&](std::string_view K, std::string_view V) {
    R += K;
    R += '=';
    R += EscapeValue(V);
    R += '\n';
  };
  Add("ServiceName", C.ServiceName);
  Add("DisplayName", C.DisplayName);
  Add("Type", std::to_string(C.ServiceType));
  Add("Start", std::to_string(C.StartType));
  Add("ErrorControl", std::to_string(C.ErrorControl));
  Add("ImagePath", C.BinaryPathName);
  Add("Group", C.LoadOrderGroup);
  Add("Tag", std::to_string(C.TagId));
  Add("DependOnService", DependenciesToText(C.Dependencies));
  Add("ObjectName", C.ServiceStartName);
  Add("Description", C.Description);
  // A reset period of 60 with the actions 1 after 5000 and 0 after 0 is written as
  // "60;1/5000;0/0".
  std::string Actions = std::to_string(C.ResetPeriod);
  for (const auto& [Type, Delay] : C.FailureActions)
    Actions += ";" + std::to_string(Type) + "/" + std::to_string(Delay);
  Add("FailureActions", Actions);
  for (const auto& [K, V] : Extra) Add(K, V);
  return R;
}

// Exists without IsService is a record that holds values from SetServiceKeyValue but no service;
// CreateService may still turn it into one.
struct TRecord {
  bool Exists = false;      // the file is there
  bool IsService = false;   // it holds a service (a "Type" key)
  TServiceConfig Config;
  TExtra Extra;
};

TRecord LoadRecord(std::string_view Name) {
  TRecord R;
  std::string Text;
  if (!ReadWholeFile(FileBase(Name) + ".service", Text)) return R;
  R.Exists = true;
  ParseServiceRecord(Text, R.Config, R.Extra);
  // Accepts the key at the start of a line, as "Type=" may also be the end of a longer key. A
  // value cannot imitate it, because EscapeValue leaves no raw line feed in one.
  R.IsService = Text.find("\nType=") != std::string::npos || Text.rfind("Type=", 0) == 0;
  return R;
}

bool SaveRecord(std::string_view Name, const TRecord& R) {
  return ReplaceFile(FileBase(Name) + ".service", FormatRecord(R.Config, R.Extra));
}

// ---- Control sockets ----

bool SocketAddress(const std::string& Path, sockaddr_un& Addr) {
  std::memset(&Addr, 0, sizeof(Addr));
  Addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, 108 bytes on Linux, which limits folder, name and ".ctl"
  // together. The >= keeps room for the closing NUL that memset wrote, so 107 bytes still fit.
  if (Path.size() >= sizeof(Addr.sun_path)) return false;
  std::memcpy(Addr.sun_path, Path.data(), Path.size());
  return true;
}

// A connected socket to the service's control socket, or -1.
int ConnectControl(std::string_view Name) {
  sockaddr_un Addr;
  if (!SocketAddress(FileBase(Name) + ".ctl", Addr)) return -1;
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  // A socket file left behind by an ended process refuses the connection, so success here means
  // that a process listens, not just that the file exists.
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

uint64_t Now() { return GetTickCount64(); }

// Reads exactly Size bytes within TimeoutMs; false on time-out, end or error.
bool ReadExact(int Fd, char* Buf, size_t Size, uint32_t TimeoutMs, bool& TimedOut) {
  TimedOut = false;
  const uint64_t Deadline = Now() + TimeoutMs;
  size_t Got = 0;
  while (Got < Size) {
    const uint64_t T = Now();
    if (T >= Deadline) {
      TimedOut = true;
      return false;
    }
    // Waits in slices and works out the remaining time anew, so TimeoutMs covers the whole
    // message, however many pieces it arrives in.
    const int Rc = PollReadable(Fd, static_cast<int>(std::min<uint64_t>(Deadline - T, PollStepMs)));
    if (Rc == 0) continue;
    if (Rc < 0) return false;
    const long N = ReadFd(Fd, Buf + Got, Size - Got);
    if (N <= 0) return false;
    Got += static_cast<size_t>(N);
  }
  return true;
}

// Lowest byte first whatever the machine's own order: 258 becomes the bytes 02 01 00 00.
void PutU32(std::string& S, uint32_t V) {
  for (int I = 0; I < 4; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
}

uint32_t GetU32(const char* P) {
  uint32_t V = 0;
  // The cast keeps bytes of 128 and above from being sign-extended, which would set the bits above
  // them.
  for (int I = 3; I >= 0; --I) V = (V << 8) | static_cast<unsigned char>(P[I]);
  return V;
}

// The order must match the Fields table in Exchange. The status travels with an error too, so a
// refused caller still learns the service's state.
std::string EncodeReply(uint32_t Error, const SERVICE_STATUS& S) {
  std::string R;
  PutU32(R, Error);
  for (const uint32_t V : {S.dwServiceType, S.dwCurrentState, S.dwControlsAccepted, S.dwWin32ExitCode,
                           S.dwServiceSpecificExitCode, S.dwCheckPoint, S.dwWaitHint})
    PutU32(R, V);
  return R;
}

// Sends Request to the service's process and reads its reply. False with
// LastError: ERROR_SERVICE_NOT_ACTIVE when nobody listens, the reply's error,
// ERROR_SERVICE_REQUEST_TIMEOUT.
bool Exchange(std::string_view Name, const TControlRequest& Request, SERVICE_STATUS& Status) {
  const int Fd = ConnectControl(Name);
  if (Fd < 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  const std::string Bytes = EncodeControlRequest(Request);
  char Reply[ReplySize];
  bool TimedOut = false;
  const bool Ok = WriteAll(Fd, Bytes) && ReadExact(Fd, Reply, ReplySize, ControlTimeoutMs.load(), TimedOut);
  close(Fd);
  // A connection closed before a full reply counts as not active, which lets StartService go on to
  // a new process. A time-out is kept apart, since the process exists and may have acted on the
  // request.
  if (!Ok) return Fail(TimedOut ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
  const uint32_t Error = GetU32(Reply);
  uint32_t* Fields[] = {&Status.dwServiceType, &Status.dwCurrentState, &Status.dwControlsAccepted,
                        &Status.dwWin32ExitCode, &Status.dwServiceSpecificExitCode, &Status.dwCheckPoint,
                        &Status.dwWaitHint};
  for (size_t I = 0; I < 7; ++I) *Fields[I] = GetU32(Reply + 4 + 4 * I);
  if (Error != 0) return Fail(Error);
  return true;
}

// Whether Pid names a process that has not ended.
bool ProcessAlive(uint32_t Pid) {
  uint32_t Code = 0;
  return Pid != 0 && OSGetProcessExitCode(Pid, Code) == 0 && Code == STILL_ACTIVE;
}

// 0 when the file is missing or holds no number; ProcessAlive takes 0 as no process.
uint32_t ReadPidFile(std::string_view Name) {
  std::string Text;
  if (!ReadWholeFile(FileBase(Name) + ".pid", Text)) return 0;
  return ToNumber(Text);
}

// ---- Starting a program ----

std::vector<std::string> ServiceEnvironment(const std::string& Database) {
  std::vector<std::string> Env;
  // An inherited value is dropped before the new one is added, so that the program finds a single
  // entry. The "=" in the prefix spares variables whose names merely begin the same way.
  const std::string Prefix = std::string(ServiceControllerVariable) + "=";
  for (char** E = environ; E && *E; ++E)
    if (std::strncmp(*E, Prefix.c_str(), Prefix.size()) != 0) Env.emplace_back(*E);
  Env.push_back(Prefix + Database);
  return Env;
}

// Starts Program detached (own session, reparented away from us). 0 and Pid
// on success; else the Windows error of the failed start.
uint32_t SpawnDetached(const std::string& Program, uint32_t& Pid) {
  Pid = 0;
  // What needs memory is built before the fork: another thread may hold the allocator's lock at
  // that moment, and in the child nobody would release it.
  std::vector<std::string> EnvText = ServiceEnvironment(ServiceDatabasePath());
  std::vector<char*> Envp;
  // The pointers lead into EnvText, which must stay unchanged until the execve.
  for (auto& E : EnvText) Envp.push_back(E.data());
  Envp.push_back(nullptr);
  std::string Path = Program;
  // The whole text is taken as the file to run: execve neither splits off arguments nor searches
  // PATH.
  char* Argv[] = {Path.data(), nullptr};
  // Report carries the program's pid from the middle process; Exec the
  // errno of a failed execve from the program's own process. Two pipes, as
  // the two writers race.
  int Report[2];
  int Exec[2];
  // Close-on-exec on the Exec pipe is what reports success: a working execve closes the write end,
  // and the reader sees the end without any bytes.
  if (pipe2(Report, O_CLOEXEC) != 0) return ErrnoToServiceError(errno);
  if (pipe2(Exec, O_CLOEXEC) != 0) {
    const int E = errno;
    close(Report[0]);
    close(Report[1]);
    return ErrnoToServiceError(E);
  }
  // Forked twice: the middle process ends at once and is reaped below, so the program is adopted
  // by the system and leaves no zombie in this process.
  const pid_t Middle = fork();
  if (Middle < 0) {
    const int E = errno;
    for (const int Fd : {Report[0], Report[1], Exec[0], Exec[1]}) close(Fd);
    return ErrnoToServiceError(E);
  }
  if (Middle == 0) {
    // Only async-signal-safe calls from here on.
    close(Report[0]);
    close(Exec[0]);
    // A new session detaches from the caller's terminal. The program is a child of the session's
    // leader, so it does not gain a controlling terminal by opening one.
    setsid();
    const pid_t Child = fork();
    if (Child == 0) {
      close(Report[1]);
      const int Null = open("/dev/null", O_RDWR);
      // Standard error stays as inherited. Null can itself be 0, 1 or 2 when that descriptor was
      // closed, and closing it would then undo the redirection.
      if (Null >= 0) {
        dup2(Null, 0);
        dup2(Null, 1);
        if (Null > 2) close(Null);
      }
      // Marks the descriptors instead of closing them, because Exec[1] still has to carry the
      // errno of a failed execve.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(Path.c_str(), Argv, Envp.data());
      const int E = errno;
      const unsigned char Bytes[4] = {static_cast<unsigned char>(E), static_cast<unsigned char>(E >> 8),
                                      static_cast<unsigned char>(E >> 16), static_cast<unsigned char>(E >> 24)};
      (void)!write(Exec[1], Bytes, 4);
      // _exit skips exit handlers and stdio buffers, which are copies of the parent's and would
      // otherwise run or be written twice.
      _exit(127);
    }
    close(Exec[1]);
    // A failed second fork sends -1 here, which the reader answers with ERROR_GEN_FAILURE.
    const int32_t ChildPid = Child;
    const unsigned char Bytes[4] = {
        static_cast<unsigned char>(ChildPid), static_cast<unsigned char>(ChildPid >> 8),
        static_cast<unsigned char>(ChildPid >> 16), static_cast<unsigned char>(ChildPid >> 24)};
    (void)!write(Report[1], Bytes, 4);
    _exit(Child < 0 ? 1 : 0);
  }
  // While this process held write ends of its own, the reads below would not see the end of the
  // pipes.
  close(Report[1]);
  close(Exec[1]);
  int Status = 0;
  while (waitpid(Middle, &Status, 0) < 0 && errno == EINTR) {
  }
  // The middle process has ended: its report is in the pipe or never comes.
  char PidBuf[4];
  size_t PidGot = 0;
  while (PidGot < sizeof(PidBuf)) {
    const long N = ReadFd(Report[0], PidBuf + PidGot, sizeof(PidBuf) - PidGot);
    if (N <= 0) break;
    PidGot += static_cast<size_t>(N);
  }
  close(Report[0]);
  const int32_t ChildPid = PidGot == sizeof(PidBuf) ? static_cast<int32_t>(GetU32(PidBuf)) : 0;
  if (ChildPid <= 0) {
    close(Exec[0]);
    return ERROR_GEN_FAILURE;
  }
  // The Exec pipe ends when the program is executed or its start failed:
  // that comes at once, but a loaded machine may take a while to get there,
  // so this wait is not the (possibly short) start time-out of the service.
  char Buf[4];
  size_t Got = 0;
  // The larger of the two: a start time-out of 60000 waits up to 60 s, one of 1000 still up to 30
  // s.
  const uint64_t Deadline = Now() + std::max<uint64_t>(StartTimeoutMs.load(), SpawnReportTimeoutMs);
  while (Got < sizeof(Buf) && Now() < Deadline) {
    const int Rc = PollReadable(Exec[0], PollStepMs);
    if (Rc == 0) continue;
    const long N = Rc > 0 ? ReadFd(Exec[0], Buf + Got, sizeof(Buf) - Got) : 0;
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  close(Exec[0]);
  // Four bytes are the errno of a failed execve. Fewer, after the end of the pipe or the deadline,
  // count as started, and StartService then watches the pid.
  if (Got == sizeof(Buf)) return ErrnoToServiceError(static_cast<int>(GetU32(Buf)));
  Pid = static_cast<uint32_t>(ChildPid);
  return 0;
}

}  // namespace

// ---- Settings and errors ----

std::string ServiceDatabasePath() {
  {
    // The text is copied under the lock, as another thread may replace it.
    std::lock_guard<std::mutex> G(SettingsLock);
    if (!DatabasePathSetting.empty()) return DatabasePathSetting;
  }
  // The controller variable comes before the database variable, so that a service works in the
  // folder of the manager that spawned it.
  if (const char* V = std::getenv(ServiceControllerVariable); V && *V) return WithSlash(V);
  if (const char* V = std::getenv(ServiceDatabaseVariable); V && *V) return WithSlash(V);
  return DefaultDatabasePath;
}

// An empty Path removes the setting, and the environment decides again. File names are built anew
// on each use, so a change also moves the files of handles that are already open.
void SetServiceDatabasePath(std::string_view Path) {
  std::lock_guard<std::mutex> G(SettingsLock);
  DatabasePathSetting = Path.empty() ? std::string() : WithSlash(std::string(Path));
}

// The values are read when a wait begins, so a change does not reach waits under way. With a
// control time-out of 0, Exchange gives up before its first read of the reply.
void SetServiceTimeouts(uint32_t StartMs, uint32_t ControlMs) {
  StartTimeoutMs.store(StartMs);
  ControlTimeoutMs.store(ControlMs);
}

uint32_t GetLastServiceError() { return LastError; }
void SetLastServiceError(uint32_t Code) { LastError = Code; }

std::string ServiceErrorMessage(uint32_t Code) {
  switch (Code) {
    case NO_ERROR: return "The operation completed successfully";
    case ERROR_FILE_NOT_FOUND: return "The file was not found";
    case ERROR_ACCESS_DENIED: return "Access is denied";
    case ERROR_INVALID_HANDLE: return "The handle is not valid";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory";
    case ERROR_GEN_FAILURE: return "The system call failed";
    case ERROR_INVALID_PARAMETER: return "The parameter is not valid";
    case ERROR_INVALID_NAME: return "The name is not valid";
    case ERROR_FILENAME_EXCED_RANGE: return "The file name is too long";
    case ERROR_INVALID_SERVICE_CONTROL: return "The service does not accept this control";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not answer the request in time";
    case ERROR_SERVICE_ALREADY_RUNNING: return "The service is already running";
    case ERROR_SERVICE_DISABLED: return "The service is disabled";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The service is not installed";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept controls in its present state";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service is not running";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The program was not started by the service manager";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service ended with a service-specific error";
    case ERROR_PROCESS_ABORTED: return "The service's process ended unexpectedly";
    case ERROR_SERVICE_LOGON_FAILED: return "Services cannot run under another account on this system";
    case ERROR_SERVICE_EXISTS: return "The service is already installed";
    default: return "error " + std::to_string(Code);
  }
}

// Several errnos share a code, and those not listed become ERROR_GEN_FAILURE, so the original
// number cannot be recovered from the result.
uint32_t ErrnoToServiceError(int Errno) {
  switch (Errno) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ESRCH:
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

EOSError::EOSError(uint32_t Code)
    : ExceptionClass("System Error.  Code: " + std::to_string(Code) + ".\n" + ServiceErrorMessage(Code)),
      ErrorCode(Code) {}

// Uses the calling thread's LastError, so call it right after the failure, before another call can
// replace the code.
void RaiseLastServiceError() { throw EOSError(GetLastServiceError()); }

// ---- Text forms ----

std::string FormatStatusLine(const SERVICE_STATUS& S) {
  // ParseStatusLine expects the keys in this order, so the two must change together.
  return "state=" + std::to_string(S.dwCurrentState) + " checkpoint=" + std::to_string(S.dwCheckPoint) +
         " accepted=" + std::to_string(S.dwControlsAccepted) + " win32=" + std::to_string(S.dwWin32ExitCode) +
         " specific=" + std::to_string(S.dwServiceSpecificExitCode) + " waithint=" +
         std::to_string(S.dwWaitHint) + " type=" + std::to_string(S.dwServiceType);
}

bool ParseStatusLine(std::string_view Line, SERVICE_STATUS& S) {
  static constexpr std::string_view Keys[] = {"state=",    "checkpoint=", "accepted=", "win32=",
                                              "specific=", "waithint=",   "type="};
  uint32_t* Fields[] = {&S.dwCurrentState,  &S.dwCheckPoint,           &S.dwControlsAccepted,
                        &S.dwWin32ExitCode, &S.dwServiceSpecificExitCode, &S.dwWaitHint,
                        &S.dwServiceType};
  // Parsed into a local first, so that a line refused halfway leaves S untouched.
  SERVICE_STATUS Out;
  uint32_t* OutFields[] = {&Out.dwCurrentState,  &Out.dwCheckPoint,           &Out.dwControlsAccepted,
                           &Out.dwWin32ExitCode, &Out.dwServiceSpecificExitCode, &Out.dwWaitHint,
                           &Out.dwServiceType};
  size_t Pos = 0;
  for (size_t I = 0; I < 7; ++I) {
    while (Pos < Line.size() && Line[Pos] == ' ') ++Pos;
    if (Line.substr(Pos, Keys[I].size()) != Keys[I]) return false;
    Pos += Keys[I].size();
    const size_t Start = Pos;
    while (Pos < Line.size() && Line[Pos] >= '0' && Line[Pos] <= '9') ++Pos;
    // At least one digit and at most 10, the length of 4294967295. ToNumber limits ten-digit
    // values above that.
    if (Pos == Start || Pos - Start > 10) return false;
    *OutFields[I] = ToNumber(Line.substr(Start, Pos - Start));
  }
  while (Pos < Line.size() && (Line[Pos] == ' ' || Line[Pos] == '\r' || Line[Pos] == '\n')) ++Pos;
  // Trailing text or a state out of range refuses the whole line; QueryServiceStatusEx then keeps
  // its stopped default.
  if (Pos != Line.size() || Out.dwCurrentState < SERVICE_STOPPED || Out.dwCurrentState > SERVICE_PAUSED)
    return false;
  for (size_t I = 0; I < 7; ++I) *Fields[I] = *OutFields[I];
  return true;
}

// Three numbers, then a length and the bytes of each argument: a request with the one argument
// "ab" takes 12 + 4 + 2 = 18 bytes.
std::string EncodeControlRequest(const TControlRequest& R) {
  std::string S;
  PutU32(S, R.Kind);
  PutU32(S, R.Code);
  PutU32(S, static_cast<uint32_t>(R.Args.size()));
  for (const auto& A : R.Args) {
    PutU32(S, static_cast<uint32_t>(A.size()));
    S += A;
  }
  return S;
}

// 1 is a whole request with its size in Used, 0 asks for more bytes, -1 is data that more bytes
// cannot make valid. R is filled on 1 alone, so a partial buffer can be offered repeatedly.
int DecodeControlRequest(std::string_view B, TControlRequest& R, size_t& Used) {
  Used = 0;
  if (B.size() < 12) return 0;
  const uint32_t Kind = GetU32(B.data());
  const uint32_t Code = GetU32(B.data() + 4);
  const uint32_t Count = GetU32(B.data() + 8);
  // Tested on the header alone, so that a wrong kind or an excessive count is refused without
  // waiting for the arguments it announces.
  if ((Kind != KindStart && Kind != KindControl) || Count > MaxStartArguments ||
      (Kind == KindControl && Count != 0))
    return -1;
  size_t Pos = 12;
  std::vector<std::string> Args;
  for (uint32_t I = 0; I < Count; ++I) {
    if (B.size() - Pos < 4) return 0;
    const uint32_t Len = GetU32(B.data() + Pos);
    if (Len > MaxStartArgumentLength) return -1;
    Pos += 4;
    // Pos does not pass B.size(), so the subtraction cannot wrap, whatever length was sent.
    if (B.size() - Pos < Len) return 0;
    Args.emplace_back(B.substr(Pos, Len));
    Pos += Len;
  }
  R.Kind = Kind;
  R.Code = Code;
  R.Args = std::move(Args);
  Used = Pos;
  return 1;
}

// Changes the keys it finds and leaves the rest of C and Extra alone, which lets
// SetServiceKeyValue apply a single line to a loaded record. A repeated key takes its last value.
void ParseServiceRecord(std::string_view Text, TServiceConfig& C, TExtra& Extra) {
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    // Accepts files with CR LF line ends. This costs no data, as EscapeValue stores a value's own
    // CR as "%0D".
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    const size_t Eq = Line.find('=');
    // The split is at the first "=", so a value may hold more of them; a line without one or with
    // an empty key is skipped.
    if (Eq == std::string_view::npos || Eq == 0) continue;
    const std::string_view Key = Line.substr(0, Eq);
    const std::string Value = UnescapeValue(Line.substr(Eq + 1));
    if (Key == "ServiceName") C.ServiceName = Value;
    else if (Key == "DisplayName") C.DisplayName = Value;
    else if (Key == "Type") C.ServiceType = ToNumber(Value);
    else if (Key == "Start") C.StartType = ToNumber(Value);
    else if (Key == "ErrorControl") C.ErrorControl = ToNumber(Value);
    else if (Key == "ImagePath") C.BinaryPathName = Value;
    else if (Key == "Group") C.LoadOrderGroup = Value;
    else if (Key == "Tag") C.TagId = ToNumber(Value);
    else if (Key == "DependOnService") C.Dependencies = TextToDependencies(Value);
    else if (Key == "ObjectName") C.ServiceStartName = Value;
    else if (Key == "Description") C.Description = Value;
    else if (Key == "FailureActions") {
      C.FailureActions.clear();
      std::string_view V = Value;
      size_t Semi = V.find(';');
      // For "60;1/5000;0/0" the period is 60, then the loop cuts off "1/5000" and "0/0". After the
      // last item Semi is npos, which makes substr take the rest and ends the loop.
      C.ResetPeriod = ToNumber(V.substr(0, Semi));
      while (Semi != std::string_view::npos && C.FailureActions.size() < 16) {
        V.remove_prefix(Semi + 1);
        Semi = V.find(';');
        const std::string_view Item = V.substr(0, Semi);
        const size_t Slash = Item.find('/');
        // Semi already points behind this item, so the loop moves on to the next one.
        if (Slash == std::string_view::npos) continue;
        C.FailureActions.emplace_back(ToNumber(Item.substr(0, Slash)), ToNumber(Item.substr(Slash + 1)));
      }
    } else {
      bool Replaced = false;
      for (auto& KV : Extra)
        if (KV.first == Key) {
          KV.second = Value;
          Replaced = true;
        }
      // At most 64 unknown keys are kept; beyond that a new key is dropped, while the ones present
      // can still be replaced.
      if (!Replaced && Extra.size() < 64) Extra.emplace_back(std::string(Key), Value);
    }
  }
}

// ---- The controlling side ----

struct TServiceHandle {
  // Tells the two kinds of handle apart: OpenService and CreateService need it true, the functions
  // that work on a service need it false. Name is empty when it is true.
  bool Manager = false;
  std::string Name;
};

SC_HANDLE OpenSCManager(uint32_t DesiredAccess) {
  // The folder is made and checked when the right to create services is asked for; other callers
  // get a handle even when there is no database yet.
  if ((DesiredAccess & SC_MANAGER_CREATE_SERVICE) && !EnsureDatabaseFolder()) return nullptr;
  auto* H = new TServiceHandle;
  H->Manager = true;
  return H;
}

// The handle keeps the name and no record. Later calls load the record again, so they see changes
// made since, including a deletion.
SC_HANDLE OpenService(SC_HANDLE Mgr, std::string_view Name, uint32_t) {
  if (!Mgr || !Mgr->Manager) return Fail(ERROR_INVALID_HANDLE), nullptr;
  if (!ValidServiceName(Name)) return Fail(ERROR_INVALID_NAME), nullptr;
  if (!LoadRecord(Name).IsService) return Fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  auto* H = new TServiceHandle;
  H->Name = Name;
  return H;
}

SC_HANDLE CreateService(SC_HANDLE Mgr, std::string_view Name, std::string_view DisplayName, uint32_t,
                        uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl,
                        std::string_view BinaryPathName, std::string_view LoadOrderGroup, uint32_t* TagId,
                        std::u16string_view Dependencies, std::string_view ServiceStartName,
                        std::string_view) {
  if (!Mgr || !Mgr->Manager) return Fail(ERROR_INVALID_HANDLE), nullptr;
  if (!ValidServiceName(Name)) return Fail(ERROR_INVALID_NAME), nullptr;
  if (BinaryPathName.empty() || StartType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  // Held from load to save, so that two threads cannot both find the name free and overwrite each
  // other's record.
  std::lock_guard<std::mutex> G(RecordLock);
  TRecord R = LoadRecord(Name);
  if (R.IsService) return Fail(ERROR_SERVICE_EXISTS), nullptr;
  // A description set through SetServiceKeyValue before the service existed is carried over, and
  // R.Extra stays as loaded; the other settings start from their defaults.
  const std::string Keep = R.Config.Description;
  R.Config = TServiceConfig{};
  R.Config.Description = Keep;
  R.Config.ServiceName = Name;
  R.Config.DisplayName = DisplayName.empty() ? Name : DisplayName;
  R.Config.ServiceType = ServiceType;
  R.Config.StartType = StartType;
  R.Config.ErrorControl = ErrorControl;
  R.Config.BinaryPathName = BinaryPathName;
  R.Config.LoadOrderGroup = LoadOrderGroup;
  R.Config.Dependencies = Dependencies;
  R.Config.ServiceStartName = ServiceStartName;
  if (TagId) {
    // The new tag is the highest one in the same group plus one: after 1 and 4 comes 5, and a
    // group without tags starts at 1. No tag is given when the caller passes no TagId.
    uint32_t Max = 0;
    std::error_code EC;
    // With EC a folder that cannot be opened gives an empty loop instead of an exception.
    for (const auto& E : fs::directory_iterator(ServiceDatabasePath(), EC)) {
      if (E.path().extension() != ".service") continue;
      std::string Text;
      TServiceConfig Other;
      TExtra Ignored;
      if (ReadWholeFile(E.path().string(), Text)) ParseServiceRecord(Text, Other, Ignored);
      if (Other.LoadOrderGroup == LoadOrderGroup && Other.TagId > Max) Max = Other.TagId;
    }
    R.Config.TagId = Max + 1;
    *TagId = R.Config.TagId;
  }
  if (!SaveRecord(Name, R)) return nullptr;
  auto* H = new TServiceHandle;
  H->Name = Name;
  return H;
}

// Removes the record and leaves a running process alone: its socket and status files stay, so an
// open handle can still query and stop it.
bool DeleteService(SC_HANDLE S) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> G(RecordLock);
  if (unlink((FileBase(S->Name) + ".service").c_str()) != 0) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  return true;
}

bool CloseServiceHandle(SC_HANDLE H) {
  if (!H) return Fail(ERROR_INVALID_HANDLE);
  delete H;
  return true;
}

// Works from the files without asking the process, so it answers while the service is busy.
bool QueryServiceStatusEx(SC_HANDLE S, SERVICE_STATUS_PROCESS& Status) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  Status = SERVICE_STATUS_PROCESS{};
  const TRecord R = LoadRecord(S->Name);
  Status.dwServiceType = R.Config.ServiceType;
  Status.dwCurrentState = SERVICE_STOPPED;
  std::string Text;
  if (ReadWholeFile(FileBase(S->Name) + ".status", Text)) {
    SERVICE_STATUS Read;
    // The cast assigns the SERVICE_STATUS part alone; dwProcessId belongs to the larger type and
    // is filled in below.
    if (ParseStatusLine(Text, Read)) static_cast<SERVICE_STATUS&>(Status) = Read;
  }
  if (Status.dwCurrentState != SERVICE_STOPPED) {
    // The status file outlives a crash, so a state other than stopped is believed while the
    // process in the pid file is alive.
    const uint32_t Pid = ReadPidFile(S->Name);
    if (ProcessAlive(Pid)) {
      Status.dwProcessId = Pid;
    } else {
      // The process ended without saying so.
      Status.dwCurrentState = SERVICE_STOPPED;
      Status.dwControlsAccepted = 0;
      Status.dwCheckPoint = 0;
      Status.dwWaitHint = 0;
      Status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
  }
  return true;
}

bool QueryServiceStatus(SC_HANDLE S, SERVICE_STATUS& Status) {
  SERVICE_STATUS_PROCESS P;
  if (!QueryServiceStatusEx(S, P)) return false;
  Status = P;
  return true;
}

bool QueryServiceConfig(SC_HANDLE S, TServiceConfig& Config) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  const TRecord R = LoadRecord(S->Name);
  if (!R.IsService) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  Config = R.Config;
  return true;
}

bool ChangeServiceConfig(SC_HANDLE S, uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl,
                         const char* BinaryPathName, const char* LoadOrderGroup, uint32_t* TagId,
                         const char16_t* Dependencies, const char* ServiceStartName, const char*,
                         const char* DisplayName) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  // SERVICE_NO_CHANGE is larger than SERVICE_DISABLED and has to be let through before the range
  // test.
  if (StartType != SERVICE_NO_CHANGE && StartType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> G(RecordLock);
  TRecord R = LoadRecord(S->Name);
  if (!R.IsService) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  TServiceConfig& C = R.Config;
  if (ServiceType != SERVICE_NO_CHANGE) C.ServiceType = ServiceType;
  if (StartType != SERVICE_NO_CHANGE) C.StartType = StartType;
  if (ErrorControl != SERVICE_NO_CHANGE) C.ErrorControl = ErrorControl;
  // From here on a null pointer leaves the field as it is, while an empty text clears it.
  if (BinaryPathName) C.BinaryPathName = BinaryPathName;
  if (LoadOrderGroup) C.LoadOrderGroup = LoadOrderGroup;
  if (TagId) *TagId = C.TagId;
  if (Dependencies) {
    // The list ends with two NULs in a row; an empty text means none.
    size_t N = 0;
    // Both closing NULs are counted in: for "A", NUL, "B", NUL, NUL the loop stops at 3, and N
    // becomes 5.
    if (Dependencies[0] != 0) {
      while (!(Dependencies[N] == 0 && Dependencies[N + 1] == 0)) ++N;
      N += 2;
    }
    C.Dependencies.assign(Dependencies, N);
  }
  if (ServiceStartName) C.ServiceStartName = ServiceStartName;
  if (DisplayName) C.DisplayName = DisplayName;
  return SaveRecord(S->Name, R);
}

bool ChangeServiceConfig2(SC_HANDLE S, uint32_t InfoLevel, const void* Info) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  // InfoLevel alone decides which structure Info is cast to, so the caller must pass a matching
  // pair.
  if (!Info || (InfoLevel != SERVICE_CONFIG_DESCRIPTION && InfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS))
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> G(RecordLock);
  TRecord R = LoadRecord(S->Name);
  if (!R.IsService) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (InfoLevel == SERVICE_CONFIG_DESCRIPTION) {
    const auto* D = static_cast<const SERVICE_DESCRIPTION*>(Info);
    R.Config.Description = D->lpDescription ? D->lpDescription : "";
  } else {
    const auto* F = static_cast<const SERVICE_FAILURE_ACTIONS*>(Info);
    // The same limit of 16 as in ParseServiceRecord, so that a stored list comes back whole.
    if (F->cActions > 16 || (F->cActions > 0 && !F->lpsaActions)) return Fail(ERROR_INVALID_PARAMETER);
    R.Config.ResetPeriod = F->dwResetPeriod;
    R.Config.FailureActions.clear();
    for (uint32_t I = 0; I < F->cActions; ++I)
      R.Config.FailureActions.emplace_back(F->lpsaActions[I].Type, F->lpsaActions[I].Delay);
  }
  return SaveRecord(S->Name, R);
}

bool SetServiceKeyValue(std::string_view Name, std::string_view ValueName, std::string_view Value) {
  // A "=" or line end in the name would make the line parse as another key. Value needs no such
  // test, as EscapeValue encodes its line ends.
  if (!ValidServiceName(Name) || ValueName.empty() || ValueName.find_first_of("=\r\n") != std::string_view::npos)
    return Fail(ERROR_INVALID_NAME);
  if (!EnsureDatabaseFolder()) return false;
  std::lock_guard<std::mutex> G(RecordLock);
  TRecord R = LoadRecord(Name);
  if (!R.Exists) R.Config.ServiceName = Name;
  const std::string Line = std::string(ValueName) + "=" + EscapeValue(Value) + "\n";
  TExtra Extra;
  // Going through the parser makes a known name such as "DisplayName" change its field, while an
  // unknown one lands in R.Extra.
  ParseServiceRecord(Line, R.Config, R.Extra);
  std::string Text = FormatRecord(R.Config, R.Extra);
  // With a "Type" line LoadRecord would set IsService, and a later CreateService would answer
  // ERROR_SERVICE_EXISTS.
  if (!R.IsService) {
    // A key without a service: no "Type" line, so that it does not pass for one.
    std::string Kept;
    size_t Pos = 0;
    while (Pos < Text.size()) {
      // FormatRecord ends its lines with a line feed, so End is found on each turn.
      size_t End = Text.find('\n', Pos);
      const std::string_view L(Text.data() + Pos, End - Pos);
      if (L.rfind("Type=", 0) != 0) {
        Kept += L;
        Kept += '\n';
      }
      Pos = End + 1;
    }
    Text = Kept;
  }
  return ReplaceFile(FileBase(Name) + ".service", Text);
}

std::string GetServiceKeyValue(std::string_view Name, std::string_view ValueName) {
  if (!ValidServiceName(Name)) return {};
  const TRecord R = LoadRecord(Name);
  // Three known fields can be read by name, then Extra. Other known keys, such as "Type" or
  // "Group", are not in Extra and give an empty text, as a missing key does.
  if (ValueName == "Description") return R.Config.Description;
  if (ValueName == "DisplayName") return R.Config.DisplayName;
  if (ValueName == "ImagePath") return R.Config.BinaryPathName;
  for (const auto& [K, V] : R.Extra)
    if (K == ValueName) return V;
  return {};
}

bool StartService(SC_HANDLE S, const std::vector<std::string>& Args) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  // The limits are those of DecodeControlRequest; tested here, they give a clear error instead of
  // a connection dropped by the service.
  if (Args.size() > MaxStartArguments) return Fail(ERROR_INVALID_PARAMETER);
  for (const auto& A : Args)
    if (A.size() > MaxStartArgumentLength) return Fail(ERROR_INVALID_PARAMETER);
  const TRecord R = LoadRecord(S->Name);
  if (!R.IsService) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  // The record names a program to run: only from a folder and record that
  // nobody else can write.
  if (!Trusted(ServiceDatabasePath(), true) || !Trusted(FileBase(S->Name) + ".service", true))
    return Fail(ERROR_ACCESS_DENIED);
  if (R.Config.StartType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (!R.Config.ServiceStartName.empty() && !SameText(R.Config.ServiceStartName, "LocalSystem"))
    return Fail(ERROR_SERVICE_LOGON_FAILED);
  sockaddr_un Addr;
  // Tested before the spawn, as the program could not bind such a path either, and ConnectControl
  // would make it look like a service that is not active.
  if (!SocketAddress(FileBase(S->Name) + ".ctl", Addr)) return Fail(ERROR_FILENAME_EXCED_RANGE);
  TControlRequest Request;
  Request.Kind = KindStart;
  Request.Args = Args;
  SERVICE_STATUS Status;
  // A process that already serves it (a shared process) takes it directly.
  if (Exchange(S->Name, Request, Status)) return true;
  // The other errors, such as already running or a time-out, come from a process that exists, so a
  // second one must not be started.
  if (GetLastServiceError() != ERROR_SERVICE_NOT_ACTIVE) return false;

  uint32_t Pid = 0;
  const uint32_t SpawnError = SpawnDetached(R.Config.BinaryPathName, Pid);
  if (SpawnError != 0) return Fail(SpawnError);
  // Taken after the spawn, so that a slow exec does not use up the service's own start time.
  const uint64_t Deadline = Now() + StartTimeoutMs.load();
  for (;;) {
    const int Fd = ConnectControl(S->Name);
    if (Fd >= 0) {
      // The connection was a test that the dispatcher listens. ServeConnection sees it end without
      // a request and drops it.
      close(Fd);
      break;
    }
    if (!ProcessAlive(Pid)) return Fail(ERROR_PROCESS_ABORTED);
    if (Now() >= Deadline) {
      // Ended so that a start reported as failed does not come up later.
      OSTerminateProcess(Pid);
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Success means that the service's main function was launched. The service is still in
  // SERVICE_START_PENDING then, and callers follow its progress through the status.
  return Exchange(S->Name, Request, Status);
}

bool ControlService(SC_HANDLE S, uint32_t Control, SERVICE_STATUS& Status) {
  if (!S || S->Manager) return Fail(ERROR_INVALID_HANDLE);
  TControlRequest Request;
  Request.Kind = KindControl;
  Request.Code = Control;
  if (Exchange(S->Name, Request, Status)) return true;
  // Saved because QueryServiceStatus may set LastError itself.
  const uint32_t Error = GetLastServiceError();
  if (Error == ERROR_SERVICE_NOT_ACTIVE) QueryServiceStatus(S, Status);
  return Fail(Error);
}

// ---- The service process's side ----

// Named (not file-local), as the status handles of the header hold them.
namespace dispatch {

// One service of the table. Active, Handler, Last and Closed are shared between threads and need
// the dispatcher's Lock once it runs.
struct TDispatchEntry {
  std::string Name;
  LPSERVICE_MAIN_FUNCTION Proc = nullptr;
  // Stays -1 when another process already serves this name; the dispatcher then does not poll the
  // entry.
  int ListenFd = -1;
  ino_t CtlInode = 0;  // of the control socket file this process made
  bool Active = false;
  LPHANDLER_FUNCTION Handler = nullptr;
  // Latest reported status; replies are made from it without asking the service.
  SERVICE_STATUS Last;
  bool Closed = false;
};

// Held through shared pointers by the detached main threads and the status handles, so it can
// outlive StartServiceCtrlDispatcher.
struct TDispatcher {
  std::mutex Lock;
  std::condition_variable MainsDone;
  std::vector<std::shared_ptr<TDispatchEntry>> Entries;
  int WakeRead = -1, WakeWrite = -1;
  // Tells the two cases of ActiveCount 0 apart: before the first start the process waits for one,
  // afterwards it is ending and takes no more.
  bool StartedAny = false;
  int ActiveCount = 0;
  // Counts main functions that have not returned, unlike ActiveCount, which counts services not
  // yet stopped. A main may return while its service stays active, or still be running after the
  // stop report.
  int MainsRunning = 0;
};

}  // namespace dispatch

namespace {

using dispatch::TDispatchEntry;
using dispatch::TDispatcher;

// Guards CurrentDispatcher, which allows one dispatcher at a time per process. It is released
// before a dispatcher's own Lock is taken, so the two are not held together.
std::mutex DispatcherLock;
std::shared_ptr<TDispatcher> CurrentDispatcher;

// Needs D.Lock (the descriptor is closed under it when the dispatcher ends).
void Wake(TDispatcher& D) {
  if (D.WakeWrite < 0) return;
  // The byte just cuts the dispatcher's poll short. If the pipe is full, a wake-up is already
  // pending, and the failed write loses nothing.
  const char B = 1;
  (void)!write(D.WakeWrite, &B, 1);
}

void WriteStatusFiles(const TDispatchEntry& E, const SERVICE_STATUS& S, bool Log) {
  const std::string Base = FileBase(E.Name);
  const std::string Line = FormatStatusLine(S) + "\n";
  // The log line goes first, so that whoever sees the new state in the
  // status file finds it in the log too.
  if (Log) {
    const std::string LogName = Base + ".statuslog";
    struct stat St {};
    // Past 1 MiB the log starts over with the line written now.
    const bool TooBig = stat(LogName.c_str(), &St) == 0 && St.st_size > StatusLogCap;
    const int Fd = open(LogName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (TooBig ? O_TRUNC : 0), 0600);
    if (Fd >= 0) {
      WriteAll(Fd, Line);
      close(Fd);
    }
  }
  ReplaceFile(Base + ".status", Line);
}

// Removes the control socket file of E when it is still the one this
// process made (a new process of the service may have made its own since).
void ReleaseControlSocket(TDispatchEntry& E) {
  // 0 means that this process made no socket file or has released it, so repeated calls do
  // nothing.
  if (E.CtlInode == 0) return;
  const std::string Path = FileBase(E.Name) + ".ctl";
  struct stat St {};
  if (lstat(Path.c_str(), &St) == 0 && St.st_ino == E.CtlInode) unlink(Path.c_str());
  E.CtlInode = 0;
}

// Marks E stopped; needs D.Lock. When the last service of the process has
// stopped, the process is ending: its control sockets go at once, so that
// a start that comes now makes a new process instead of reaching this one.
void MarkStopped(TDispatcher& D, TDispatchEntry& E) {
  // A second stop report must not lower ActiveCount again.
  if (!E.Active) return;
  E.Active = false;
  --D.ActiveCount;
  unlink((FileBase(E.Name) + ".pid").c_str());
  if (D.StartedAny && D.ActiveCount == 0)
    for (auto& Other : D.Entries) ReleaseControlSocket(*Other);
  Wake(D);
}

// Keeps the dispatcher, the entry and the argument text alive for the detached thread, which may
// run longer than the call that made it.
struct TMainCall {
  std::shared_ptr<TDispatcher> D;
  std::shared_ptr<TDispatchEntry> E;
  std::vector<std::string> Argv;
};

void RunServiceMain(std::unique_ptr<TMainCall> Call) {
  std::vector<char*> Argv;
  for (auto& A : Call->Argv) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  // Called without the lock, since the main function calls RegisterServiceCtrlHandler and
  // SetServiceStatus, which take it. Returning does not stop a service that has a handler: it
  // stays active until it reports SERVICE_STOPPED.
  Call->E->Proc(static_cast<uint32_t>(Call->Argv.size()), Argv.data());
  std::lock_guard<std::mutex> G(Call->D->Lock);
  // A service that never registered its handler cannot report: it is over.
  if (Call->E->Handler == nullptr && Call->E->Active) {
    SERVICE_STATUS S;
    S.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    S.dwCurrentState = SERVICE_STOPPED;
    S.dwWin32ExitCode = ERROR_GEN_FAILURE;
    Call->E->Last = S;
    WriteStatusFiles(*Call->E, S, true);
    MarkStopped(*Call->D, *Call->E);
  }
  --Call->D->MainsRunning;
  Call->D->MainsDone.notify_all();
}

std::string HandleRequest(const std::shared_ptr<TDispatcher>& D, const std::shared_ptr<TDispatchEntry>& E,
                          const TControlRequest& R) {
  std::unique_lock<std::mutex> G(D->Lock);
  if (R.Kind == KindStart) {
    if (E->Active) return EncodeReply(ERROR_SERVICE_ALREADY_RUNNING, E->Last);
    // An ending process takes no new start; the manager starts a new one.
    if (D->StartedAny && D->ActiveCount == 0) return EncodeReply(ERROR_SERVICE_NOT_ACTIVE, E->Last);
    E->Active = true;
    // A handler left from an earlier run must not receive controls before the new main has
    // registered its own.
    E->Handler = nullptr;
    ++D->ActiveCount;
    D->StartedAny = true;
    E->Last = SERVICE_STATUS{};
    E->Last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    E->Last.dwCurrentState = SERVICE_START_PENDING;
    const std::string Base = FileBase(E->Name);
    // Written before the status: QueryServiceStatusEx looks for a live pid when the state is not
    // stopped, and in the other order a fresh start could pass for an aborted process.
    ReplaceFile(Base + ".pid", std::to_string(getpid()) + "\n");
    // The log covers one run, and the pending state written next is kept out of it.
    unlink((Base + ".statuslog").c_str());
    WriteStatusFiles(*E, E->Last, false);
    auto Call = std::make_unique<TMainCall>();
    Call->D = D;
    Call->E = E;
    Call->Argv.push_back(E->Name);
    for (const auto& A : R.Args) Call->Argv.push_back(A);
    ++D->MainsRunning;
    try {
      std::thread(RunServiceMain, std::move(Call)).detach();
    } catch (...) {
      // The thread was not made, so nobody else would take these counts back.
      --D->MainsRunning;
      MarkStopped(*D, *E);
      return EncodeReply(ERROR_NOT_ENOUGH_MEMORY, E->Last);
    }
    return EncodeReply(NO_ERROR, E->Last);
  }
  if (!E->Active) {
    SERVICE_STATUS S = E->Last;
    S.dwCurrentState = SERVICE_STOPPED;
    return EncodeReply(ERROR_SERVICE_NOT_ACTIVE, S);
  }
  const uint32_t Code = R.Code;
  const uint32_t State = E->Last.dwCurrentState;
  const uint32_t Accepted = E->Last.dwControlsAccepted;
  uint32_t Error = NO_ERROR;
  // Interrogate is answered even while starting or stopping. Codes 128 to 255 are the service's
  // own and need no accept bit; 0, codes between SERVICE_CONTROL_SHUTDOWN and 128, and those above
  // 255 are refused.
  if (Code != SERVICE_CONTROL_INTERROGATE) {
    if (State == SERVICE_START_PENDING || State == SERVICE_STOP_PENDING || E->Handler == nullptr)
      Error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if ((Code == SERVICE_CONTROL_STOP && !(Accepted & SERVICE_ACCEPT_STOP)) ||
             ((Code == SERVICE_CONTROL_PAUSE || Code == SERVICE_CONTROL_CONTINUE) &&
              !(Accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
             (Code == SERVICE_CONTROL_SHUTDOWN && !(Accepted & SERVICE_ACCEPT_SHUTDOWN)) ||
             (Code > SERVICE_CONTROL_SHUTDOWN && Code < 128) || Code > 255 || Code == 0)
      Error = ERROR_INVALID_SERVICE_CONTROL;
  } else if (E->Handler == nullptr) {
    return EncodeReply(NO_ERROR, E->Last);
  }
  if (Error != NO_ERROR) return EncodeReply(Error, E->Last);
  const LPHANDLER_FUNCTION Handler = E->Handler;
  // Handlers report through SetServiceStatus, which takes the same lock and would block for good
  // if it were still held.
  G.unlock();
  Handler(Code);
  G.lock();
  // Read after the handler has returned, so the reply shows a state it reported.
  return EncodeReply(NO_ERROR, E->Last);
}

void ServeConnection(const std::shared_ptr<TDispatcher>& D, const std::shared_ptr<TDispatchEntry>& E, int Fd) {
  std::string Buf;
  TControlRequest R;
  // The dispatcher serves one connection at a time, so a client that sends nothing holds up the
  // others for 5 s at most.
  const uint64_t Deadline = Now() + 5000;
  for (;;) {
    size_t Used = 0;
    // Tried again on the whole buffer after each chunk; the first turn finds it empty and goes on
    // to read.
    const int Rc = DecodeControlRequest(Buf, R, Used);
    if (Rc < 0) return;
    if (Rc > 0) break;
    const uint64_t T = Now();
    if (T >= Deadline) return;
    const int P = PollReadable(Fd, static_cast<int>(std::min<uint64_t>(Deadline - T, PollStepMs)));
    if (P < 0) return;
    if (P == 0) continue;
    char Chunk[4096];
    const long N = ReadFd(Fd, Chunk, sizeof(Chunk));
    if (N <= 0) return;
    Buf.append(Chunk, static_cast<size_t>(N));
  }
  // Runs on the dispatcher's thread, handler included: other requests to this process wait until
  // the handler returns.
  WriteAll(Fd, HandleRequest(D, E, R));
}

}  // namespace

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* Table) {
  // ServiceEnvironment sets this variable for a spawned program; without it there is no manager
  // that would send a start.
  const char* Controller = std::getenv(ServiceControllerVariable);
  if (!Controller || !*Controller) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (!Table || Table[0].ServiceName.empty() || !Table[0].ServiceProc) return Fail(ERROR_INVALID_PARAMETER);
  auto D = std::make_shared<TDispatcher>();
  {
    std::lock_guard<std::mutex> G(DispatcherLock);
    if (CurrentDispatcher) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    CurrentDispatcher = D;
  }
  // The way out for each return below, as CurrentDispatcher is set by now and would block a later
  // dispatcher. The pipe is closed under D->Lock, so that Wake does not write to a descriptor that
  // is gone.
  auto Finish = [&](uint32_t Error) {
    {
      // Late reports find their entry closed from here on.
      std::lock_guard<std::mutex> G(D->Lock);
      for (auto& E : D->Entries) {
        E->Closed = true;
        ReleaseControlSocket(*E);
      }
      CloseFd(D->WakeRead);
      CloseFd(D->WakeWrite);
    }
    for (auto& E : D->Entries) {
      if (E->ListenFd >= 0) close(E->ListenFd);
    }
    std::lock_guard<std::mutex> G(DispatcherLock);
    CurrentDispatcher.reset();
    return Error == NO_ERROR ? true : Fail(Error);
  };
  if (!CreatePipe(D->WakeRead, D->WakeWrite)) return Finish(ErrnoToServiceError(errno));
  // The drain loop has to stop when the pipe is empty, and Wake, which runs under the lock, must
  // not block when it is full.
  fcntl(D->WakeRead, F_SETFL, O_NONBLOCK);
  fcntl(D->WakeWrite, F_SETFL, O_NONBLOCK);
  for (const SERVICE_TABLE_ENTRY* T = Table; !T->ServiceName.empty() && T->ServiceProc; ++T) {
    if (!ValidServiceName(T->ServiceName)) return Finish(ERROR_INVALID_NAME);
    auto E = std::make_shared<TDispatchEntry>();
    E->Name = T->ServiceName;
    E->Proc = T->ServiceProc;
    D->Entries.push_back(E);
    const std::string Path = FileBase(E->Name) + ".ctl";
    sockaddr_un Addr;
    if (!SocketAddress(Path, Addr)) return Finish(ERROR_FILENAME_EXCED_RANGE);
    // A socket that answers belongs to a live process and must keep its file; one that does not is
    // a leftover, which bind would refuse with EADDRINUSE unless removed.
    const int Probe = ConnectControl(E->Name);
    if (Probe >= 0) {
      close(Probe);  // another process serves this one
      continue;
    }
    unlink(Path.c_str());
    const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return Finish(ErrnoToServiceError(errno));
    // Owner-only; until the chmod the owner-only folder keeps others out.
    const int B = bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr));
    if (B != 0 || chmod(Path.c_str(), 0600) != 0 || listen(Fd, 16) != 0) {
      const int Errno = errno;
      close(Fd);
      return Finish(ErrnoToServiceError(Errno));
    }
    E->ListenFd = Fd;
    struct stat St {};
    // Lets ReleaseControlSocket recognise this file later.
    if (lstat(Path.c_str(), &St) == 0) E->CtlInode = St.st_ino;
  }
  // Limits the wait for a first start request, so that a program whose manager has gone away ends
  // by itself.
  const uint64_t StartDeadline = Now() + StartTimeoutMs.load();
  uint32_t Error = NO_ERROR;
  for (;;) {
    {
      std::lock_guard<std::mutex> G(D->Lock);
      if (D->StartedAny && D->ActiveCount == 0) break;
      if (!D->StartedAny && Now() >= StartDeadline) {
        Error = ERROR_SERVICE_REQUEST_TIMEOUT;
        break;
      }
    }
    // Fds and Owners run in parallel: index 0 is the wake pipe without an owner, and the others
    // pair a listening socket with its entry.
    std::vector<pollfd> Fds;
    std::vector<std::shared_ptr<TDispatchEntry>> Owners;
    Fds.push_back({D->WakeRead, POLLIN, 0});
    Owners.push_back(nullptr);
    for (auto& E : D->Entries)
      if (E->ListenFd >= 0) {
        Fds.push_back({E->ListenFd, POLLIN, 0});
        Owners.push_back(E);
      }
    // After an interrupted poll the revents are still 0 as set above, so the rest of the turn does
    // nothing.
    if (poll(Fds.data(), Fds.size(), PollStepMs) < 0 && errno != EINTR) {
      Error = ErrnoToServiceError(errno);
      break;
    }
    if (Fds[0].revents & POLLIN) {
      char Drain[64];
      // The bytes carry no news of their own; the counts tested at the top of the loop do.
      while (read(D->WakeRead, Drain, sizeof(Drain)) > 0) {
      }
    }
    for (size_t I = 1; I < Fds.size(); ++I) {
      if (!(Fds[I].revents & POLLIN)) continue;
      const int C = accept4(Fds[I].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) continue;
      ServeConnection(D, Owners[I], C);
      close(C);
    }
  }
  // Let the entries that are still returning finish (they normally return
  // right after their last report).
  {
    std::unique_lock<std::mutex> G(D->Lock);
    // wait_for releases the lock, which the finishing mains need for their last steps. After 5 s
    // the dispatcher ends even if one of them hangs.
    D->MainsDone.wait_for(G, std::chrono::seconds(5), [&] { return D->MainsRunning == 0; });
  }
  return Finish(Error);
}

struct TServiceStatusHandle {
  std::shared_ptr<dispatch::TDispatcher> D;
  std::shared_ptr<dispatch::TDispatchEntry> E;
};

namespace {
// Handles live as long as the process: a late report through one finds its
// dispatcher closed instead of freed memory.
std::mutex HandlesLock;
// Pointers, so that growth of the vector does not move handles already given out.
std::vector<std::unique_ptr<TServiceStatusHandle>> StatusHandles;
}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view Name, LPHANDLER_FUNCTION Handler) {
  std::shared_ptr<TDispatcher> D;
  {
    std::lock_guard<std::mutex> G(DispatcherLock);
    // The copy keeps the dispatcher alive after the lock is released, even if it ends meanwhile.
    D = CurrentDispatcher;
  }
  if (!D || !Handler) return Fail(D ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  std::shared_ptr<TDispatchEntry> Found;
  {
    std::lock_guard<std::mutex> G(D->Lock);
    for (auto& E : D->Entries)
      if (SameText(E->Name, Name)) {
        Found = E;
        E->Handler = Handler;
        break;
      }
  }
  if (!Found) return Fail(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  std::lock_guard<std::mutex> G(HandlesLock);
  // Registering again replaces the handler but returns the entry's existing handle.
  for (auto& H : StatusHandles)
    if (H->E == Found) return H.get();
  StatusHandles.push_back(std::make_unique<TServiceStatusHandle>(TServiceStatusHandle{D, Found}));
  return StatusHandles.back().get();
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE H, const SERVICE_STATUS& Status) {
  if (!H || !H->D || !H->E) return Fail(ERROR_INVALID_HANDLE);
  if (Status.dwCurrentState < SERVICE_STOPPED || Status.dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> G(H->D->Lock);
  if (H->E->Closed) return Fail(ERROR_INVALID_HANDLE);
  H->E->Last = Status;
  // Written before MarkStopped, which removes the sockets and lets the process end: whoever finds
  // the service gone can already read its last state and exit code.
  WriteStatusFiles(*H->E, Status, true);
  if (Status.dwCurrentState == SERVICE_STOPPED) MarkStopped(*H->D, *H->E);
  return true;
}

}  // namespace rtl
