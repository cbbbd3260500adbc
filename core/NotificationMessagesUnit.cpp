#include "core/CommandUnitFiles.h"
#include "core/NotificationMessagesUnit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/CorePending.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/UdpSocket.h"

namespace NotificationMessagesUnit {

namespace {

/// One socket per peer, in the order of the configuration; built once.
std::vector<std::unique_ptr<rtl::TUdpSocket>> NotificationSockets;
/// Set once the table has been built (it may hold no socket at all).
std::atomic<bool> SocketsBuilt{false};
/// Serialises all senders and guards the table against close-down.
std::mutex SendLock;

constexpr std::string_view LockSite = "NotificationMessagesUnit_86";

/// Address or host, and port, of a "host:port", "[v6-address]:port" or bare
/// host entry; the port is 0 when missing or not a number of 1-65535.
void SplitPeer(std::string_view Entry, std::string& Target, uint16_t& Port) {
  std::string Rest = rtl::Trim(Entry);
  Target.clear();
  Port = 0;
  const auto Open = Rest.find('['), Close = Rest.find(']');
  if (Open != std::string::npos && Close != std::string::npos && Open < Close) {
    Target = rtl::Trim(std::string_view(Rest).substr(Open + 1, Close - Open - 1));
    Rest.erase(0, Close + 1);
  } else {
    const auto Colon = Rest.find(':');
    Target = rtl::Trim(std::string_view(Rest).substr(0, Colon));
    Rest.erase(0, Colon == std::string::npos ? Rest.size() : Colon);
  }
  const auto Colon = Rest.find(':');
  if (Colon == std::string::npos) return;
  const int64_t Value = rtl::StrToIntDef(rtl::Trim(std::string_view(Rest).substr(Colon + 1)), 0);
  if (Value > 0 && Value <= 65535) Port = static_cast<uint16_t>(Value);
}

/// The peer entries of the present configuration.
std::vector<std::string> PeerEntries() {
  const StructureUnit::TMailServer& MS = StructureUnit::MailServer;
  StringUnit::TAnsiStringArray Entries;
  StringUnit::CreateStringArray(MS.NotificationHost.View(), ';', Entries, true);
  if (MS.SyncPushServer) {
    std::string Hosts = CommandUnit::FMasterHost + ";" + CommandUnit::FSlaveHosts;
    if (CommandUnit::FMasterHost.empty() && CommandUnit::FSlaveHosts.empty()) Hosts = CommandUnit::GetLocalServer();
    StringUnit::TAnsiStringArray Cluster;
    StringUnit::CreateStringArray(Hosts, ';', Cluster, true);
    const uint16_t SyncPort = MS.SyncPushPort;
    for (const std::string& Host : Cluster) Entries.push_back(Host + ":" + rtl::IntToStr(SyncPort));
  }
  return {Entries.begin(), Entries.end()};
}

template <size_t N>
std::string_view Text(const std::array<std::string_view, N>& Texts, uint8_t Value) {
  return Value < N ? Texts[Value] : std::string_view();
}

}  // namespace

int CreateNotificationSockets() {
  std::lock_guard<std::mutex> Guard(SendLock);
  if (!SocketsBuilt.load()) {
    try {
      for (const std::string& Entry : PeerEntries()) {
        std::string Target;
        uint16_t Port = 0;
        SplitPeer(Entry, Target, Port);
        auto Socket = std::make_unique<rtl::TUdpSocket>();
        Socket->Open(Target, Port);  // a peer that cannot be opened loses its lines
        NotificationSockets.push_back(std::move(Socket));
      }
    } catch (...) {
      // Out of memory while building: keep what was made.
    }
    SocketsBuilt = true;
  }
  return static_cast<int>(NotificationSockets.size());
}

bool SendNotificationMessage(uint8_t ST, std::string_view Account, uint8_t NA, uint8_t NT,
                             std::string_view Params) {
  try {
    const StructureUnit::TMailServer& MS = StructureUnit::MailServer;
    if ((MS.NotificationHost.View().empty() && !MS.SyncPushServer) || Account.empty()) return false;
    if (!SocketsBuilt.load()) {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, LockSite);
      CreateNotificationSockets();
    }
    std::string Line = ServicesFuncUnit::GetServiceName(static_cast<ServicesFuncUnit::TServiceType>(ST), true, true);
    Line += ';';
    Line += Account;
    Line += ';';
    Line += Text(SNotificationAction, NA);
    Line += ';';
    Line += Text(SNotificationType, NT);
    Line += ';';
    Line += Params;
    Line += "\r\n";
    std::lock_guard<std::mutex> Guard(SendLock);
    if (NotificationSockets.empty()) return false;
    bool Result = true;
    for (const auto& Socket : NotificationSockets)
      if (Socket->Send(Line) < 1) Result = false;
    return Result;
  } catch (...) {
    return false;
  }
}

void DoneNotificationMessagesUnit() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, LockSite);
  std::lock_guard<std::mutex> Guard(SendLock);
  NotificationSockets.clear();
  SocketsBuilt = false;
}

}  // namespace NotificationMessagesUnit
