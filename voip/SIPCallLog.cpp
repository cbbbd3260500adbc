// The call logs: one line per finished call in the server-wide log and, for
// each party that is a local user, in that user's monthly log inside the
// mailbox folder ("~sip/calls/yyyymm.log").

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPCalls.h"

namespace SIPUnit {

namespace {

/// A field that must stay one word: blanks and control bytes are
/// written %XX, so a field can neither split the line nor start a new one.
std::string OneWord(std::string_view S) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (const unsigned char C : S) {
    if (C <= ' ' || C == 0x7F) {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

/// The duration End - Start as "hh:nn:ss"; hours go past 24 (and past 99).
std::string Duration(rtl::TDateTime Start, rtl::TDateTime End) {
  double Seconds = std::round((End - Start) * 86400.0);
  if (!(Seconds > 0)) Seconds = 0;
  const auto Total = static_cast<int64_t>(Seconds);
  char Buffer[40];
  std::snprintf(Buffer, sizeof Buffer, "%02lld:%02lld:%02lld", static_cast<long long>(Total / 3600),
                static_cast<long long>(Total / 60 % 60), static_cast<long long>(Total % 60));
  return Buffer;
}

std::string Code3(int32_t Code) {
  std::string S = std::to_string(Code);
  while (S.size() < 3) S.insert(0, "0");
  return S.substr(0, 3);
}

/// Writes the call's line with the given direction to a user's monthly log
/// when Address is a local user account.
void ProcessCallAddress(const TSIPCall& Call, std::string_view Address, TSIPCallType Type) {
  if (Address.empty()) return;
  auto User = std::make_unique<StructureUnit::TUserSetting>();
  if (!AccountUnit::GetLocalAccount(Address, *User, true)) return;
  if (User->Attribute != StructureUnit::aaUser) return;
  const std::string Folder = AccountUnit::GetUserMailboxPath(User->MailBoxPath.View());
  SIPAppendLogLine(SIPUserCallsFile(Folder), SIPCallLogLine(Call, Type));
}

}  // namespace

std::string SIPCallLogLine(const TSIPCall& Call, int32_t Type) {
  const int32_t T = Type < 0 ? static_cast<int32_t>(Call.Type_) : Type;
  const int32_t S = static_cast<int32_t>(Call.Status);
  std::string L;
  L += rtl::FormatDateTime("yyyy\"-\"mm\"-\"dd hh\":\"nn\":\"ss", Call.Start);
  L += ' ' + Duration(Call.Start, Call.End_);
  L += ' ' + OneWord(Call.From);
  L += ' ' + OneWord(Call.URI);
  L += ' ' + Code3(Call.StatusCode);
  L += ' ' + std::string(S >= 0 && S <= scsNone ? TSIPCallStatusString[S] : "");
  L += ' ' + std::string(T >= 0 && T <= sctDialOut ? TSIPCallTypeString[T] : "");
  L += ' ' + OneWord(Call.CallerIPPort);
  L += ' ' + OneWord(Call.CallID);
  L += ' ' + OneWord(Call.To_);
  // The trunk's contact: no trunk layer is linked here, so the field stays
  // empty (as for a call without trunk).
  L += ' ';
  L += ' ' + MimeUnit::URLEncode(Call.FromName);
  L += ' ' + MimeUnit::URLEncode(Call.ToName);
  L += "\r\n";
  return L;
}

bool SIPAppendLogLine(std::string_view FileName, std::string_view Line) {
  if (FileName.empty()) return false;
  const std::string Name(FileName);
  std::error_code EC;
  const std::filesystem::path Parent = std::filesystem::path(Name).parent_path();
  if (!Parent.empty()) std::filesystem::create_directories(Parent, EC);
  const int FD = ::open(Name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (FD < 0) return false;
  // One write: lines of concurrent writers never mix.
  ssize_t N;
  do {
    N = ::write(FD, Line.data(), Line.size());
  } while (N < 0 && errno == EINTR);
  ::close(FD);
  return N == static_cast<ssize_t>(Line.size());
}

std::string SIPServerCallsFile() {
  const std::string Name(StructureUnit::MailServer.SIPCallsFile.View());
  if (Name.empty()) return {};
  return CommandUnit::GetFilePath(FileUnit::FileNameTimeFormat(Name, rtl::Now(), '"'));
}

std::string SIPUserCallsFile(std::string_view MailboxFolder) {
  std::string Folder(MailboxFolder);
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder + "~sip/calls/" + rtl::FormatDateTime("yyyymm", rtl::Now()) + ".log";
}

void TSIPCallsObject::LogCall(TSIPCall& Call) {
  const auto& M = StructureUnit::MailServer;
  if (!M.SIPCalls && !M.SIPUserCalls) {
    Call.Logged = true;
    return;
  }
  // The lines are written after the table lock is released; the call is
  // marked logged then, so the purge cannot free it first.
  auto Snapshot = std::make_shared<TSIPCall>(Call);
  const bool Server = M.SIPCalls, Users = M.SIPUserCalls;
  auto Work = [this, Snapshot, Server, Users] {
    try {
      if (Server) SIPAppendLogLine(SIPServerCallsFile(), SIPCallLogLine(*Snapshot));
      if (Users) {
        ProcessCallAddress(*Snapshot, Snapshot->From, sctDialOut);
        ProcessCallAddress(*Snapshot, Snapshot->To_, sctDialIn);
      }
    } catch (...) {
    }
    rtl::TCriticalSectionScope G(CS);
    if (TSIPCall* C = FindCall(Snapshot->CallID)) C->Logged = true;
  };
  DeferWork(std::move(Work));
}

}  // namespace SIPUnit
