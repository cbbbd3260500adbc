/*
 * Runs TLS sessions over sockets the caller has opened, using the function variables that SSLInit
 * has bound. A client calls InitSSLClient for a context, then SSLNew, SSLSetSocket and, where
 * wanted, SSLSetHostName, before SSLConnect; an accepting side uses SSLAccept on its session.
 * SSLRead and SSLWrite then share one loop, and SSLFree ends the session. UseSSLNonBlocking
 * decides whether the loop waits and retries or makes a single attempt. State shared between
 * sessions is the lock table and the temporary RSA keys, both released by DoneSSLUseUnit, while
 * the alert flag belongs to a thread.
 */
#include "core/SSLUseUnit.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/TimeOut.h"
#include "core/SocketsUnit.h"
#include "core/SSLUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SystemInfo.h"
#include "platform/rtl/ThreadOS.h"
#include "platform/rtl/Ticks.h"

using namespace SSLUnit;

namespace SSLUseUnit {

namespace {

// Library constants.
constexpr int SSL_ERROR_NONE = 0;
constexpr int SSL_ERROR_WANT_READ = 2;
constexpr int SSL_ERROR_WANT_WRITE = 3;
constexpr int SSL_FILETYPE_PEM = 1;
constexpr int SSL_VERIFY_PEER = 1;
constexpr int SSL_VERIFY_PEER_REQUIRE_CERT = 3;  // peer + fail if no peer certificate
// The SSL_CTRL numbers are commands for nxf_SSL_ctrl and nxf_SSL_CTX_ctrl. The library's headers
// wrap them in macros, which cannot be bound by name, so the values must match those headers.
constexpr int SSL_CTRL_SET_TMP_ECDH = 4;
constexpr int SSL_CTRL_SET_MSG_CALLBACK_ARG = 16;
constexpr int SSL_CTRL_SET_SESS_CACHE_MODE = 44;
constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int TLSEXT_NAMETYPE_host_name = 0;
constexpr int NID_X9_62_prime256v1 = 415;
constexpr int CRYPTO_LOCK = 1;
constexpr unsigned long RSAPublicExponent = 65537;
/// Highest value (exclusive) of the two random numbers of a bundle name.
constexpr uint32_t BundleNameRange = 16777215;
/// Names tried before a temporary bundle is given up.
constexpr int BundleNameTries = 16;

// ---- First-use set-up and locks ------------------------------------------------

std::mutex InitLock;
// Indexed by the lock number the library passes to Crypto_Locking_Function. The table must outlive
// the registered callback, so DoneOptions detaches the callback before clearing it.
std::vector<std::unique_ptr<rtl::TCriticalSection>> FCryptoLocks;
// The count the library reported, not the size of the table, which is one larger. Zero means
// SetOptions registered nothing, and DoneOptions then has nothing to undo.
int FCryptoLocksNum = 0;

void Crypto_Locking_Function(int mode, int n, const char*, int) {
  if (n < 0 || n >= static_cast<int>(FCryptoLocks.size())) return;
  // Only the lock bit is looked at, so read and write requests are both exclusive. Mode 5 (lock 1
  // + read 4) enters, mode 6 (unlock 2 + read 4) leaves.
  if (mode & CRYPTO_LOCK)
    FCryptoLocks[n]->Enter();
  else
    FCryptoLocks[n]->Leave();
}

unsigned long Crypto_ID_Function() { return rtl::OSCurrentThreadId(); }

// ---- Temporary RSA keys ----------------------------------------------------------

std::mutex TempKeyLock;
// These four keys are made on first demand by tmp_rsa_callback and guarded by TempKeyLock. This
// module owns them: the library only borrows the pointer, and DoneSSLUseUnit frees them.
nxt_RSA* RSAKey512 = nullptr;
nxt_RSA* RSAKey1024 = nullptr;
nxt_RSA* RSAKey2048 = nullptr;
nxt_RSA* RSAKey4096 = nullptr;

// Returns a new key the caller must free, or null when the generator is not bound or fails.
nxt_RSA* Make_Temp_Key(int keylength) {
  if (!nxf_RSA_generate_key) return nullptr;
  return nxf_RSA_generate_key(keylength, RSAPublicExponent, nullptr, nullptr);
}

// ---- Broken connections ------------------------------------------------------------

/// Keeps a write of the library to a connection the peer has closed from
/// ending the process: SIGPIPE is blocked for the calling thread while the
/// guard lives, and one raised meanwhile is taken off again.
class TBrokenPipeGuard {
 public:
  TBrokenPipeGuard() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    sigset_t Pending;
    sigpending(&Pending);
    // Remembers a SIGPIPE that was already waiting before the guard, so that the destructor does
    // not swallow a signal that is not its own.
    FWasPending = sigismember(&Pending, SIGPIPE) == 1;
    // The old mask is saved by the same call that blocks the signal. If blocking fails, FOld is
    // not usable, and FBlocked keeps the destructor from restoring it.
    FBlocked = pthread_sigmask(SIG_BLOCK, &FPipe, &FOld) == 0;
  }
  ~TBrokenPipeGuard() {
    if (!FBlocked) return;
    if (!FWasPending) {
      sigset_t Pending;
      sigpending(&Pending);
      if (sigismember(&Pending, SIGPIPE) == 1) {
        const timespec Zero{0, 0};
        // The zero timeout makes this a poll: it removes the pending signal or returns at once.
        // Only an interruption by another signal repeats it.
        while (sigtimedwait(&FPipe, nullptr, &Zero) < 0 && errno == EINTR) {
        }
      }
    }
    // The mask goes back only after the pending SIGPIPE is gone; unblocking first would deliver it
    // and could end the process.
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  // A copy would restore the saved mask a second time, possibly while another guard still relies
  // on the block.
  TBrokenPipeGuard(const TBrokenPipeGuard&) = delete;
  TBrokenPipeGuard& operator=(const TBrokenPipeGuard&) = delete;

 private:
  sigset_t FPipe;
  sigset_t FOld;
  bool FWasPending = false;
  bool FBlocked = false;
};

// ---- Socket helpers -----------------------------------------------------------------

int SessionSocket(nxt_SSL* ssl) { return nxf_SSL_get_fd ? nxf_SSL_get_fd(ssl) : -1; }

void SetSocketBlocking(int Socket, bool Blocking) {
  if (Socket < 0) return;
  const int Flags = fcntl(Socket, F_GETFL, 0);
  if (Flags < 0) return;
  // Only the O_NONBLOCK bit changes; the other status flags of the socket are carried over.
  const int Wanted = Blocking ? (Flags & ~O_NONBLOCK) : (Flags | O_NONBLOCK);
  if (Wanted != Flags) fcntl(Socket, F_SETFL, Wanted);
}

/// In non-blocking mode, after the library asked to wait: waits up to
/// `SSLSocketWait` ms for what it asked for (readable or writable). True
/// when the attempt is to be repeated.
bool WaitForRetry(nxt_SSL* ssl, int ErrorCode) {
  if (!UseSSLNonBlocking || (ErrorCode != SSL_ERROR_WANT_READ && ErrorCode != SSL_ERROR_WANT_WRITE))
    return false;
  const int Socket = SessionSocket(ssl);
  if (Socket < 0) return false;
  const int R = ErrorCode == SSL_ERROR_WANT_READ ? SocketsUnit::SocketWait(Socket, SSLSocketWait)
                                                 : SocketsUnit::SocketWriteWait(Socket, SSLSocketWait);
  // A wait that ends with nothing ready (0) also counts as a reason to try again. The caller's
  // overall time limit is what ends such a series; only a failed wait (negative) stops it here.
  return R >= 0;
}

// ---- Trace and alerts -------------------------------------------------------------------

struct TTrace {
  std::string Text;
};

void app_ssl_msg_callback(int write_p, int version, int content_type, const void* buf, size_t len,
                          nxt_SSL* ssl, void* arg) {
  // The library's C code calls this function, and an exception must not unwind through it, so a
  // failed allocation merely loses the trace line.
  try {
    auto* Trace = static_cast<TTrace*>(arg);
    if (!Trace || Trace->Text.size() >= MaxSSLTraceSize) return;
    const char* State = nxf_SSL_state_string_long ? nxf_SSL_state_string_long(ssl) : nullptr;
    const std::string_view Bytes(static_cast<const char*>(buf), buf ? len : 0);
    std::string Line = write_p ? ">>> " : "<<< ";
    Line += "(";
    Line += State ? State : "";
    Line += " ," + std::to_string(version) + "," + std::to_string(content_type) + ") ";
    // A long message is cut to its first SSLTraceRecordBytes bytes and followed by its full length
    // in brackets. A handshake message sent under TLS 1.2 starts with ">>> (", the state, then "
    // ,771,22) " and the hex digits.
    if (Bytes.size() >= SSLTraceRecordBytes)
      Line += Numbers::HexStr(Bytes.substr(0, SSLTraceRecordBytes)) + " (" +
              std::to_string(Bytes.size()) + ")";
    else
      Line += Numbers::HexStr(Bytes);
    Line += "\r\n";
    // Lines are added whole or not at all, so the text never exceeds MaxSSLTraceSize and never
    // ends in half a line. A shorter line may still fit after a longer one was dropped.
    if (Trace->Text.size() + Line.size() <= MaxSSLTraceSize) Trace->Text += Line;
  } catch (...) {
  }
}

// Kept per thread because the library calls back on the thread that reads or writes.
// ProtocolVersionAlert must therefore be asked on that same thread, before its next read or write
// clears the flag.
thread_local bool FProtocolVersionAlert = false;

void app_ssl_info_callback(const nxt_SSL*, int where, int ret) {
  // The low byte of ret is the alert's description and the next byte its level. A fatal
  // protocol_version alert arrives as 0x0246, and the mask leaves 0x46, which is 70.
  if ((where & SSLInfoAlert) && (ret & 0xFF) == SSLAlertProtocolVersion) FProtocolVersionAlert = true;
}

// ---- CA bundle ----------------------------------------------------------------------------

/// Creates a new file named by two random numbers and "$temp.cer" in the
/// temporary folder, never opening one that exists. Its OS path, or "" when
/// no name could be taken.
std::string CreateBundleFile(std::FILE*& F) {
  std::random_device Seed;
  std::mt19937 Gen(Seed());
  std::uniform_int_distribution<uint32_t> Number(0, BundleNameRange - 1);
  std::string Folder = rtl::TempFolder();
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  for (int i = 0; i < BundleNameTries; ++i) {
    // The two numbers are simply written one after the other: 12 and 345 give "12345$temp.cer".
    const std::string Path =
        Folder + std::to_string(Number(Gen)) + std::to_string(Number(Gen)) + "$temp.cer";
    // The "x" makes creation exclusive: fopen fails with EEXIST instead of opening a file, or
    // following a link, that is already there.
    F = std::fopen(Path.c_str(), "wbx");
    if (F) return Path;
    // Only a taken name is worth another try. Other errors, such as a missing folder or no
    // permission, would meet the next name as well.
    if (errno != EEXIST) break;
  }
  F = nullptr;
  return {};
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------

bool SSLInit() {
  // A set-up whose libraries were unloaded since is made again.
  const auto Ready = [] { return FInit && SSLUnit::hLIBSSL32 && SSLUnit::hLIBEAY32; };
  if (Ready()) return true;
  std::lock_guard<std::mutex> G(InitLock);
  // Asked again under the lock, since another thread may have finished the set-up while this one
  // waited.
  if (Ready()) return true;
  FInit = false;
  if (!SSLLoad() || !nxf_SSL_library_init) return false;
  nxf_SSL_library_init();
  SetOptions();
  // Set last, so that no thread takes the short way out above before the library is initialised
  // and its callbacks are in place.
  FInit = true;
  return true;
}

// Creates the locks and registers the callbacks for a library that asks for them. With OpenSSL 3
// the count variable is null, Num becomes 0 and nothing is done.
void SetOptions() {
  const int Num = nxf_CRYPTO_num_locks ? nxf_CRYPTO_num_locks() : 0;
  if (Num <= 0) return;
  FCryptoLocks.clear();
  // The loop includes Num itself: a count of 41 gives 42 locks, with indices 0 to 41. All of them
  // must exist before the callback is registered below, as the library may use it at once.
  for (int i = 0; i <= Num; ++i) FCryptoLocks.push_back(std::make_unique<rtl::TCriticalSection>());
  FCryptoLocksNum = Num;
  if (nxf_CRYPTO_set_locking_callback) nxf_CRYPTO_set_locking_callback(Crypto_Locking_Function);
  if (nxf_CRYPTO_set_id_callback) nxf_CRYPTO_set_id_callback(Crypto_ID_Function);
}

void DoneOptions() {
  if (FCryptoLocksNum <= 0) return;
  if (nxf_CRYPTO_set_locking_callback) {
    nxf_CRYPTO_set_locking_callback(nullptr);
    if (nxf_CRYPTO_set_id_callback) nxf_CRYPTO_set_id_callback(nullptr);
  }
  FCryptoLocks.clear();
  FCryptoLocksNum = 0;
}

void DoFixes(nxt_SSL_CTX* ctx) {
  if (!ctx || !nxf_SSL_CTX_ctrl) return;
  // Mode 0 turns the session cache off, so sessions of this context are not stored for later
  // resumption.
  nxf_SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, 0, nullptr);
  // Only a library that still asks for temporary keys needs them; on a newer
  // one a fixed curve would replace the groups it offers.
  if (!nxf_SSL_CTX_set_tmp_rsa_callback) return;
  nxf_SSL_CTX_set_tmp_rsa_callback(ctx, tmp_rsa_callback);
  if (nxf_EC_KEY_new_by_curve_name) {
    if (nxt_EC_KEY* Key = nxf_EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)) {
      nxf_SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_ECDH, 0, Key);
      // The context keeps its own copy of the curve.
      if (nxf_EC_KEY_free) nxf_EC_KEY_free(Key);
    }
  }
}

// Called by the library during a handshake. The lock is held while a key is generated, so sessions
// that need the same slot at once wait for one key instead of each making their own.
nxt_RSA* tmp_rsa_callback(nxt_SSL*, int, int keylength) {
  try {
    std::lock_guard<std::mutex> G(TempKeyLock);
    nxt_RSA** Slot = keylength == 512    ? &RSAKey512
                     : keylength == 1024 ? &RSAKey1024
                     : keylength == 2048 ? &RSAKey2048
                                         : &RSAKey4096;
    if (!*Slot) *Slot = Make_Temp_Key(keylength);
    return *Slot;
  } catch (...) {
    return nullptr;
  }
}

// ---- Client contexts --------------------------------------------------------------------------

bool InitSSLClient(TSSLMethod Method, nxt_SSL_CTX*& ctx, std::string_view Cert, bool Verify,
                   std::string_view CAFile, std::string_view CAPath) {
  // Cleared first, so that a failed call leaves the caller with null. The finished context is
  // handed over only at the end, and the caller then owns it.
  ctx = nullptr;
  if (!SSLInit() || !nxf_SSL_CTX_new) return false;
  const nxt_SSL_METHOD* (*MethodProc)() = nullptr;
  switch (Method) {
    case smSSLv2_method:
    case smSSLv3_method:
      ErrorLogUnit::ErrorLog(Method == smSSLv2_method
                                 ? "TLS client: SSL 2.0 is not supported, use TLS"
                                 : "TLS client: SSL 3.0 is not supported, use TLS");
      return false;
    case smSSLv23_method: MethodProc = nxf_SSLv23_client_method; break;
    case smTLSv1_method: MethodProc = nxf_TLSv1_client_method; break;
    default: return false;
  }
  if (!MethodProc) return false;
  nxt_SSL_CTX* New = nxf_SSL_CTX_new(MethodProc());
  if (!New) return false;
  DoFixes(New);
  if (!Cert.empty()) {
    const std::string File = rtl::OSPath(Cert, false);
    // One PEM file supplies both the private key and the certificate chain. The check comes last
    // because it compares the key with the certificate just loaded; a failure in any of the three
    // frees the new context.
    if (nxf_SSL_CTX_use_RSAPrivateKey_file(New, File.c_str(), SSL_FILETYPE_PEM) < 1 ||
        nxf_SSL_CTX_use_certificate_chain_file(New, File.c_str()) < 1 ||
        nxf_SSL_CTX_check_private_key(New) < 1) {
      nxf_SSL_CTX_free(New);
      return false;
    }
  }
  // Peer checking is set up here only when a CA file or folder is named. Checking against the
  // system's trust store is a separate step, SSL_SetVerifyServer.
  if (Verify && (!CAFile.empty() || !CAPath.empty())) SSL_SetVerifyPeer(New, CAFile, CAPath);
  ctx = New;
  return true;
}

void SSL_SetVerifyPeer(nxt_SSL_CTX* ctx, std::string_view CAFile, std::string_view CAPath) {
  if (!ctx || !nxf_SSL_CTX_set_verify) return;
  // This list holds the CA names a server sends when it asks for a client certificate, and the
  // context takes ownership of it. It does not make those CAs trusted; the verify locations loaded
  // below do that.
  nxf_SSL_CTX_set_client_CA_list(ctx, SSL_LoadCAList(CAFile, CAPath));
  const std::string File = FileUnit::FileExistsUTF8(CAFile, false) ? rtl::OSPath(CAFile, false) : "";
  const std::string Path = CAPath.empty() ? "" : rtl::OSPath(CAPath, false);
  // The library wants null, not an empty string, for a location that is not used, and at least one
  // of the two must be given.
  if (!File.empty() || !Path.empty())
    nxf_SSL_CTX_load_verify_locations(ctx, File.empty() ? nullptr : File.c_str(),
                                      Path.empty() ? nullptr : Path.c_str());
  nxf_SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER_REQUIRE_CERT, nullptr);
}

nxt__STACK* SSL_LoadCAList(std::string_view CAFile, std::string_view CAPath) {
  if (!nxf_SSL_load_client_CA_file) return nullptr;
  // Without a usable folder the single CA file is read directly; the temporary bundle is needed
  // only to join several files for a library call that takes one file name.
  if (CAPath.empty() || !FileUnit::DirectoryExists(CAPath, false)) {
    const std::string File = rtl::OSPath(CAFile, false);
    return nxf_SSL_load_client_CA_file(File.c_str());
  }
  namespace fs = std::filesystem;
  std::vector<std::string> Names;
  std::error_code EC;
  // The error_code forms keep the walk from throwing. An error ends it, and the names collected so
  // far are still used.
  for (fs::directory_iterator It(rtl::OSPath(CAPath, false), EC), End; !EC && It != End;
       It.increment(EC)) {
    std::error_code TypeError;
    if (!It->is_directory(TypeError)) Names.push_back(It->path().string());
  }
  // Directory order is unspecified; sorting gives the same bundle for the same folder on each run.
  std::sort(Names.begin(), Names.end());
  std::string Text;
  // The line break after each file keeps the closing line of one certificate from running into the
  // opening line of the next when a file lacks a final newline.
  for (const std::string& Name : Names) Text += SystemUnit::LoadFileToString(Name, false, true) + "\r\n";
  Text += "\r\n";
  Text += SystemUnit::LoadFileToString(CAFile);

  std::FILE* F = nullptr;
  const std::string Bundle = CreateBundleFile(F);
  if (Bundle.empty()) {
    ErrorLogUnit::ErrorLog("TLS: cannot create a temporary CA bundle in " + rtl::TempFolder());
    return nullptr;
  }
  const bool Written = std::fwrite(Text.data(), 1, Text.size(), F) == Text.size();
  // The result of fclose counts too, because buffered data may fail to reach the disk only at this
  // point. An incomplete bundle is not loaded, but it is still removed below.
  const bool Closed = std::fclose(F) == 0;
  nxt__STACK* Result = Written && Closed ? nxf_SSL_load_client_CA_file(Bundle.c_str()) : nullptr;
  std::remove(Bundle.c_str());
  return Result;
}

bool SSL_SetVerifyServer(nxt_SSL_CTX* ctx) {
  if (!ctx || !nxf_SSL_CTX_set_default_verify_paths || !nxf_SSL_CTX_set_verify) return false;
  // Checking is switched on below even when the store cannot be added. The result false then tells
  // the caller that the system's certificates are missing from the context.
  const bool Added = nxf_SSL_CTX_set_default_verify_paths(ctx) == 1;
  nxf_SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return Added;
}

// ---- Sessions -------------------------------------------------------------------------------------

nxt_SSL* SSLNew(nxt_SSL_CTX* ctx) {
  if (!ctx || !nxf_SSL_new) return nullptr;
  try {
    return nxf_SSL_new(ctx);
  } catch (...) {
    return nullptr;
  }
}

// Must come before the handshake, which finds the descriptor through the session. The library does
// not take over the socket, so freeing the session leaves it open.
bool SSLSetSocket(nxt_SSL* ssl, int Socket) {
  if (!ssl || !nxf_SSL_set_fd) return false;
  return nxf_SSL_set_fd(ssl, Socket) == 1;
}

// Sets the name for two purposes: the server name sent in the client's greeting, and the name the
// certificate must match. True only when both were accepted; call it before SSLConnect.
bool SSLSetHostName(nxt_SSL* ssl, std::string_view HostName) {
  if (!ssl || HostName.empty() || !nxf_SSL_ctrl || !nxf_SSL_set1_host) return false;
  const std::string Name(HostName);
  // A C string ends at the first zero byte, so a name containing one would be sent and checked in
  // shortened form.
  if (Name.find('\0') != std::string::npos) return false;
  const bool Indicated =
      nxf_SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(Name.c_str())) == 1;
  // The library copies the name in both calls, so the local string may end here. The certificate
  // name is set first in the expression, so it is in place even when the server name was refused.
  return nxf_SSL_set1_host(ssl, Name.c_str()) == 1 && Indicated;
}

int DoSSLAcceptConnect(nxt_SSL* ssl, TSSLAction SSLAction, std::string* pTrace, uint32_t LimitMs) {
  if (!ssl || !nxf_SSL_connect || !nxf_SSL_accept) {
    if (pTrace) *pTrace = "0\r\n";
    return 0;
  }
  TBrokenPipeGuard PipeGuard;
  TTrace Trace;
  if (pTrace) {
    nxf_SSL_set_msg_callback(ssl, app_ssl_msg_callback);
    // The library keeps this pointer to a local variable, which is why both trace settings are
    // taken back before the function returns.
    nxf_SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, &Trace);
  }
  // The handshake always runs on a non-blocking socket, so that its limit
  // holds also against a peer that sends a byte now and then; in blocking
  // mode the socket is as it was again afterwards.
  const int Socket = SessionSocket(ssl);
  const int Flags = Socket >= 0 ? fcntl(Socket, F_GETFL, 0) : -1;
  SetSocketBlocking(Socket, false);
  int Result = 0;
  int ErrorCode = 0;
  // A LimitMs of 0 selects SSLHandshakeTimeOut. The deadline is fixed once for the whole
  // handshake, so progress in between does not extend it.
  const uint64_t Deadline = rtl::GetTickCount64() + (LimitMs ? LimitMs : SSLHandshakeTimeOut.load());
  while (true) {
    const int R = SSLAction == saConnect ? nxf_SSL_connect(ssl) : nxf_SSL_accept(ssl);
    if (R > 0) {
      Result = R;
      ErrorCode = 0;
      break;
    }
    ErrorCode = nxf_SSL_get_error(ssl, R);
    if (ErrorCode == SSL_ERROR_NONE) {
      Result = 1;
      break;
    }
    if ((ErrorCode != SSL_ERROR_WANT_READ && ErrorCode != SSL_ERROR_WANT_WRITE) || Socket < 0) break;
    const uint64_t Now = rtl::GetTickCount64();
    if (Now >= Deadline) break;
    // Waits in slices no longer than the time left: with 30 ms to go and an SSLSocketWait of 100,
    // the wait is 30 ms.
    const int Wait = static_cast<int>(std::min<uint64_t>(Deadline - Now, SSLSocketWait));
    const int Ready = ErrorCode == SSL_ERROR_WANT_READ ? SocketsUnit::SocketWait(Socket, Wait)
                                                       : SocketsUnit::SocketWriteWait(Socket, Wait);
    if (Ready < 0) break;
  }
  // Blocking is restored only if the module works in blocking mode and the socket really was
  // blocking on entry; a socket that arrived non-blocking stays so.
  if (!UseSSLNonBlocking && Flags >= 0 && !(Flags & O_NONBLOCK)) SetSocketBlocking(Socket, true);
  if (pTrace) {
    *pTrace = std::to_string(ErrorCode) + "\r\n" + Trace.Text;
    nxf_SSL_set_msg_callback(ssl, nullptr);
    nxf_SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
  }
  return Result;
}

int SSLAccept(nxt_SSL* ssl, std::string* pTrace) { return DoSSLAcceptConnect(ssl, saAccept, pTrace); }

int SSLConnect(nxt_SSL* ssl, std::string* pTrace, uint32_t LimitMs) {
  return DoSSLAcceptConnect(ssl, saConnect, pTrace, LimitMs);
}

// Returns the byte count of one successful library call, which may be less than Count, or 0 when
// the connection ended, failed or ran out of time.
int DoSSLReadWrite(nxt_SSL* ssl, void* Buffer, int Count, TRWAction Action) {
  FProtocolVersionAlert = false;
  if (!ssl || !Buffer || Count <= 0 || !nxf_SSL_read || !nxf_SSL_write) return 0;
  TBrokenPipeGuard PipeGuard;
  nxf_SSL_set_info_callback(ssl, app_ssl_info_callback);
  if (UseSSLNonBlocking) SetSocketBlocking(SessionSocket(ssl), false);
  int Result = 0;
  TimeOut::TTimeOut Limit;
  TimeOut::InitTimeOut(SSLTimeOut, Limit);
  while (true) {
    int R = 0;
    try {
      // After a wait the call is repeated with the same buffer and length, as the library requires
      // for a write it could not finish.
      R = Action == rwaRead ? nxf_SSL_read(ssl, Buffer, Count) : nxf_SSL_write(ssl, Buffer, Count);
    } catch (...) {
      break;
    }
    if (R > 0) {
      Result = R;
      break;
    }
    const int ErrorCode = nxf_SSL_get_error(ssl, R);
    if (ErrorCode == SSL_ERROR_NONE) {
      Result = 1;
      break;
    }
    // In blocking mode WaitForRetry is false, so the loop makes a single pass. Otherwise it goes
    // on until SSLTimeOut is used up.
    if (!WaitForRetry(ssl, ErrorCode) || TimeOut::ProceedTimeOut(Limit)) break;
  }
  nxf_SSL_set_info_callback(ssl, nullptr);
  return Result;
}

int SSLRead(nxt_SSL* ssl, void* Buffer, int Count) { return DoSSLReadWrite(ssl, Buffer, Count, rwaRead); }

int SSLWrite(nxt_SSL* ssl, const void* Buffer, int Count) {
  // The library only reads from the buffer of a write.
  return DoSSLReadWrite(ssl, const_cast<void*>(Buffer), Count, rwaWrite);
}

bool SSLWaitForData(nxt_SSL* ssl, int TimeOut) {
  if (!ssl || !nxf_SSL_pending) return false;
  // Data already decrypted sits inside the library where waiting on the socket cannot see it, so
  // it is asked for first.
  if (nxf_SSL_pending(ssl) >= 1) return true;
  const int Socket = SessionSocket(ssl);
  if (Socket < 0) return false;
  // A negative TimeOut counts as 0, a mere look. True here means that bytes have arrived at the
  // socket; they need not yet form a complete record, so a read may still have to wait.
  return SocketsUnit::SocketWait(Socket, std::max(TimeOut, 0)) > 0;
}

void SSLFree(nxt_SSL* ssl) {
  if (!ssl || !nxf_SSL_free) return;
  TBrokenPipeGuard PipeGuard;
  // Back to blocking, so that the closing notice below is not given up because the send buffer is
  // full for a moment.
  if (UseSSLNonBlocking) SetSocketBlocking(SessionSocket(ssl), true);
  // Called once, which sends the notice without waiting for the peer's answer. The socket must
  // still be open here, and closing it is left to the caller.
  nxf_SSL_shutdown(ssl);
  nxf_SSL_free(ssl);
}

bool ProtocolVersionAlert() { return FProtocolVersionAlert; }

// Has to run before the libraries are unloaded: afterwards nxf_RSA_free is null, and the key
// pointers would be forgotten without being freed.
void DoneSSLUseUnit() {
  DoneOptions();
  std::lock_guard<std::mutex> G(TempKeyLock);
  for (nxt_RSA** Key : {&RSAKey512, &RSAKey1024, &RSAKey2048, &RSAKey4096}) {
    if (*Key && nxf_RSA_free) nxf_RSA_free(*Key);
    *Key = nullptr;
  }
}

}  // namespace SSLUseUnit
