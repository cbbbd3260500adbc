/*
 * Keeps the table of phones registered over SIP and turns the contacts of a REGISTER into bindings
 * with a lifetime and a route back. FLocations owns the locations, while FList holds plain
 * pointers to them under every key, so both must change together. Add finds or makes a location
 * and hands it to Update, which lets ProcessContacts change the bindings, drops the location when
 * none is left and writes the answer's Contact headers. A thread started by the constructor
 * removes ended bindings through the same removal methods. Presence changes are first queued and
 * later delivered by FlushPresence.
 */
#include "voip/SIPLocation.h"

#include <algorithm>
#include <chrono>

#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "messaging/IMUnitSessions.h"
#include "platform/rtl/DateUtils.h"
#include "voip/SIPRules.h"
#include "voip/SIPUnitHeaders.h"
#include "voip/SIPUnitURI.h"

namespace SIPUnit {

namespace {

std::string Lower(std::string_view S) { return rtl::LowerCase(std::string(S)); }

std::string Trimmed(std::string_view S) { return rtl::Trim(std::string(S)); }

/// A lifetime in seconds: decimal digits only (blanks around allowed).
bool ReadSeconds(std::string_view Text, int64_t& Value) {
  // At most ten digits are taken, so the sum cannot overflow int64_t; a value too large for
  // int32_t is still possible and must be limited by the caller. Value may hold a partial number
  // after a failure ("12x" leaves 12), so it counts only when the result is true.
  const std::string S = Trimmed(Text);
  if (S.empty() || S.size() > 10) return false;
  Value = 0;
  for (const char C : S) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (C - '0');
  }
  return true;
}

/// A Contact element split into its address and the parameters after it:
/// "<uri>;p" gives the text inside the brackets and ";p"; a bare "uri;p"
/// gives the text before the first ";" and the rest.
void SplitContact(std::string_view Element, std::string& Address, std::string& Params) {
  // A display name before "<" is dropped from Address. With no closing ">" the element is treated
  // as a bare address. Params is an untrimmed tail of the element, and WithoutExpires relies on
  // that to find the cut by length.
  const std::size_t Open = Element.find('<');
  const std::size_t Close = Open == std::string_view::npos ? Open : Element.find('>', Open + 1);
  if (Open != std::string_view::npos && Close != std::string_view::npos) {
    Address = Trimmed(Element.substr(Open + 1, Close - Open - 1));
    Params = std::string(Element.substr(Close + 1));
    return;
  }
  const std::size_t Semi = Element.find(';');
  Address = Trimmed(Element.substr(0, Semi));
  Params = Semi == std::string_view::npos ? std::string() : std::string(Element.substr(Semi));
}

/// The element without its "expires" parameter (the address part untouched).
std::string WithoutExpires(std::string_view Element) {
  std::string Address, Params;
  SplitContact(Element, Address, Params);
  // Everything before Params is copied as it stands, so an "expires" inside the angle brackets
  // survives. For "<sip:a@b>;q=0.5;expires=60" the items are ";q=0.5" and ";expires=60"; the
  // second is left out and "<sip:a@b>;q=0.5" remains.
  const std::size_t Cut = Element.size() - Params.size();
  std::string Out(Element.substr(0, Cut));
  std::size_t Pos = 0;
  while (Pos < Params.size()) {
    std::size_t Next = Params.find(';', Pos + 1);
    if (Next == std::string::npos) Next = Params.size();
    const std::string Item = Params.substr(Pos, Next - Pos);
    std::string Name = Item.substr(0, Item.find('='));
    if (!Name.empty() && Name[0] == ';') Name.erase(0, 1);
    if (Lower(Trimmed(Name)) != "expires") Out += Item;
    Pos = Next;
  }
  return Trimmed(Out);
}

/// "host:port" of a sent-by part; IPv6 references keep their brackets.
void SplitHostPort(std::string_view SentBy, std::string& Host, std::string& Port) {
  const std::string S = Trimmed(SentBy);
  std::size_t Colon = std::string::npos;
  // Colons inside the brackets belong to the IPv6 address, so only one directly after "]" starts
  // the port. Without a port Colon stays npos, which makes Host the whole text and Port empty.
  if (!S.empty() && S[0] == '[') {
    const std::size_t Close = S.find(']');
    if (Close != std::string::npos && Close + 1 < S.size() && S[Close + 1] == ':') Colon = Close + 1;
  } else {
    Colon = S.find(':');
  }
  Host = S.substr(0, Colon);
  Port = Colon == std::string::npos ? std::string() : S.substr(Colon + 1);
}

/// The loose routes back to the phone (see `TSIPContact::RouteURI`).
std::string BuildRoutes(const TSIPInfo& Info) {
  // The first route uses the address the request really came from, which stands in for the topmost
  // Via; the loop therefore starts at index 1.
  std::string Route = Info.SIP + Info.RemoteAddress + ":" + std::to_string(Info.RemotePort) + ";lr;transport=" +
                      Info.Transport;
  std::vector<std::string> Vias;
  SIPGetHeaders(Info.Data, "Via: ", Vias);
  for (std::size_t I = 1; I < Vias.size(); ++I) {
    const std::string& Via = Vias[I];
    const std::size_t Blank = Via.find_first_of(" \t");
    // A Via value reads "SIP/2.0/TCP h1;rport=5070": protocol, blank, sent-by, parameters. This
    // one adds ",sip:h1:5070;lr;transport=TCP".
    const std::string Protocol = Via.substr(0, Blank);
    const std::string Rest = Blank == std::string::npos ? std::string() : Trimmed(Via.substr(Blank));
    const std::size_t Semi = Rest.find(';');
    const std::string Params = Semi == std::string::npos ? std::string() : Rest.substr(Semi);
    std::string Host, Port;
    SplitHostPort(std::string_view(Rest).substr(0, Semi), Host, Port);
    const std::string Received = SIPGetHeaderItem(Params, "received", ';');
    const std::string RPort = SIPGetHeaderItem(Params, "rport", ';');
    // What a receiving hop noted as the real source goes before what the sender wrote about
    // itself, since the sender may not know its address behind a NAT.
    if (!Received.empty()) Host = Received;
    if (!RPort.empty()) Port = RPort;
    std::string Transport = SIPGetHeaderItem(Params, "transport", ';');
    if (Transport.empty()) {
      // Without a transport parameter the part after the second "/" of the protocol is taken,
      // "TCP" in "SIP/2.0/TCP".
      const std::size_t S1 = Protocol.find('/');
      const std::size_t S2 = S1 == std::string::npos ? S1 : Protocol.find('/', S1 + 1);
      if (S2 != std::string::npos) Transport = Protocol.substr(S2 + 1);
    }
    if (Transport.empty()) Transport = "UDP";
    // The default port depends on the transport, so Transport has to be settled first.
    if (Port.empty()) Port = rtl::SameText(Transport, "TLS") ? "5061" : "5060";
    Route += ",sip:" + Host + ":" + Port + ";lr;transport=" + Transport;
  }
  return Route;
}

}  // namespace

bool SIPSameSource(const TSIPContact& Contact, const TSIPInfo& Info) {
  return Contact.IP == Info.RemoteAddress && Contact.Port == static_cast<int32_t>(Info.RemotePort) &&
         rtl::SameText(Contact.Transport, Info.Transport);
}

void TSIPLocation::SetDeviceInfo(const TSIPDevice* Device) {
  if (!Device) return;
  CallerID = Device->_SIPURIFrom;
  Forwarding = Device->_CallForwarding;
}

TSIPLocationService::TSIPLocationService() {
  // The thread uses the members through this; it is started in the constructor body, when all of
  // them exist.
  FTimer = std::thread([this] { PurgeLoop(); });
}

TSIPLocationService::~TSIPLocationService() {
  {
    // FStop is set under the lock the loop waits with, so the wake-up cannot fall between its test
    // of FStop and its sleep. The join must finish before any member is destroyed.
    std::lock_guard<std::mutex> Guard(FTimerLock);
    FStop = true;
  }
  FTimerWake.notify_all();
  if (FTimer.joinable()) FTimer.join();
}

void TSIPLocationService::PurgeLoop() {
  std::unique_lock<std::mutex> Guard(FTimerLock);
  while (!FStop) {
    // The setting is read anew for each round, so a change takes effect after the current wait.
    // The lower limit of 1 keeps a zero or negative setting from making the loop spin.
    const int32_t Seconds = std::max<int32_t>(1, SIPLocationPurgeSeconds.load());
    if (FTimerWake.wait_for(Guard, std::chrono::seconds(Seconds), [this] { return FStop; })) break;
    // The timer lock is released during the purge, so the destructor can set FStop without waiting
    // for it and the purge takes its own locks without this one held.
    Guard.unlock();
    PurgeExpired(rtl::Now());
    Guard.lock();
  }
}

void TSIPLocationService::QueuePresence(std::string_view Email, bool SIP) {
  // Only notes the change; the call into the messaging code is left to FlushPresence.
  std::lock_guard<std::mutex> Guard(FPresenceQueueLock);
  FPresenceQueue.emplace_back(std::string(Email), SIP);
}

void TSIPLocationService::FlushPresence() {
  // Held over the whole delivery, so two threads flushing at once cannot deliver a later batch
  // before an earlier one. The queue's own lock is held just for the swap, so QueuePresence need
  // not wait for the messaging calls.
  std::lock_guard<std::mutex> Deliver(FPresenceDeliver);
  std::vector<std::pair<std::string, bool>> Changes;
  {
    std::lock_guard<std::mutex> Guard(FPresenceQueueLock);
    Changes.swap(FPresenceQueue);
  }
  for (const auto& [Email, SIP] : Changes) {
    try {
      IMUnit::SetActiveJIDSIPPresence(Email, SIP);
    } catch (...) {
    }
  }
}

TSIPLocation* TSIPLocationService::FindKey(const std::string& Key) {
  // The comparison is exact, so Key must already be in lower case.
  const auto It = FList.find(Key);
  return It == FList.end() ? nullptr : It->second;
}

TSIPLocation* TSIPLocationService::Find(std::string_view Email, uint32_t SessionHandle, std::string_view CallID) {
  rtl::TCriticalSectionScope Guard(CS);
  try {
    TSIPLocation* Location = nullptr;
    // A handle other than 0 decides alone and Email is then ignored.
    if (SessionHandle != 0) {
      for (const auto& L : FLocations)
        if (L->SessionHandle == SessionHandle) {
          Location = L.get();
          break;
        }
    } else {
      const std::string Key = Lower(Email);
      Location = FindKey(Key);
      // The address as given is tried first. Only when it is unknown and its domain is local is
      // the part before the last "@" joined to the primary domain and looked up again.
      const std::size_t At = Key.rfind('@');
      if (!Location && At != std::string::npos) {
        const std::string Domain = Key.substr(At + 1);
        if (DomainUnit::IsLocalDomain(Domain)) {
          const std::string Primary = DomainUnit::GetPrimaryDomain(Domain);
          if (!Primary.empty()) Location = FindKey(Lower(Key.substr(0, At) + "@" + Primary));
        }
      }
    }
    if (Location && !CallID.empty()) {
      const bool Bound = std::any_of(Location->Contacts.begin(), Location->Contacts.end(),
                                     [&](const TSIPContact& C) { return C.CallID == CallID; });
      if (!Bound) Location = nullptr;
    }
    return Location;
  } catch (...) {
    return nullptr;
  }
}

int32_t TSIPLocationService::FindURI(const TSIPInfo&, const TSIPLocation* Location, std::string_view URI) {
  if (!Location) return -1;
  for (std::size_t I = 0; I < Location->Contacts.size(); ++I)
    if (Location->Contacts[I].URI == URI) return static_cast<int32_t>(I);
  return -1;
}

TSIPLocation* TSIPLocationService::FindIPPortURI(std::string_view IP, int32_t Port, TSIPLocation* Loc,
                                                 int32_t* lIndex) {
  // Set before anything else, so the caller reads -1 after a miss as well as after an exception.
  if (lIndex) *lIndex = -1;
  rtl::TCriticalSectionScope Guard(CS);
  try {
    auto Look = [&](TSIPLocation* L) {
      // The transport is not compared here, unlike in SIPSameSource.
      for (std::size_t I = 0; I < L->Contacts.size(); ++I)
        if (L->Contacts[I].IP == IP && L->Contacts[I].Port == Port) {
          if (lIndex) *lIndex = static_cast<int32_t>(I);
          return true;
        }
      return false;
    };
    if (Loc) return Look(Loc) ? Loc : nullptr;
    for (const auto& L : FLocations)
      if (Look(L.get())) return L.get();
  } catch (...) {
  }
  return nullptr;
}

bool TSIPLocationService::Add(TSIPInfo& Info, std::string_view CallID, std::string_view Email,
                              std::string_view Aliases, std::string_view Domain, const TSIPDevice* Device,
                              bool IsProxy) {
  TChangeScope Guard(*this);
  try {
    TSIPLocation* Location = Find(Email, 0, {});
    if (!Location) {
      auto Made = std::make_unique<TSIPLocation>();
      Location = Made.get();
      // Counting up before use makes the first handle 1, which leaves 0 free to mean "no handle"
      // in Find.
      Location->SessionHandle = ++SIPSessionID;
      Location->ID = Location->SessionHandle;
      Location->Start = rtl::Now();
      // Device data, main address and keys are set only when the location is made; a later
      // REGISTER for an existing location changes just its bindings.
      Location->SetDeviceInfo(Device);
      QueuePresence(Email, true);
      Location->Email = std::string(StructureUnit::GetMainAlias(Aliases)) + "@" + std::string(Domain);
      std::string EmailAliases, PhoneAliases;
      AccountUnit::GetAliasComponents(Aliases, EmailAliases, PhoneAliases);
      Location->Phone = PhoneAliases.substr(0, SIPContactMax);
      auto Enter = [&](const std::string& Address) {
        const std::string Key = Lower(Address);
        if (std::find(Location->Aliases.begin(), Location->Aliases.end(), Key) != Location->Aliases.end()) return;
        // A key another location already holds stays with it.
        if (FList.emplace(Key, Location).second) {
          Location->Aliases.push_back(Key);
          Location->Emails += Address + ";";
        }
      };
      std::size_t Pos = 0;
      while (Pos <= Aliases.size()) {
        std::size_t Semi = Aliases.find(';', Pos);
        if (Semi == std::string_view::npos) Semi = Aliases.size();
        const std::string Alias = Trimmed(Aliases.substr(Pos, Semi - Pos));
        Pos = Semi + 1;
        if (Alias.empty()) continue;
        // An alias with "#" is entered in two forms, since "#" must be escaped in a SIP address:
        // "12#" gives the keys "12%23@domain" and "12#@domain".
        if (Alias.find('#') != std::string::npos) {
          std::string Encoded;
          for (const char C : Alias) Encoded += C == '#' ? std::string("%23") : std::string(1, C);
          Enter(Encoded + "@" + std::string(Domain));
        }
        Enter(Alias + "@" + std::string(Domain));
      }
      // Ownership passes to the list here. The object itself does not move, so Location and the
      // pointers in FList stay valid.
      FLocations.push_back(std::move(Made));
      const uint32_t Count = ++LocationCount;
      ++LocationTotal;
      uint32_t Max = LocationMax.load();
      // Raises the peak without a lock: a failed exchange reloads Max, and the loop ends once the
      // stored peak is at least Count.
      while (Count > Max && !LocationMax.compare_exchange_weak(Max, Count)) {
      }
    }
    // When the request leaves no binding, for instance because it names no contact, Update removes
    // a location just made above.
    Update(Info, CallID, Email, Location, IsProxy);
  } catch (...) {
  }
  return true;
}

bool TSIPLocationService::Update(TSIPInfo& Info, std::string_view CallID, std::string_view Email,
                                 TSIPLocation* Location, bool IsProxy) {
  TChangeScope Guard(*this);
  try {
    // A location passed in stands for checked credentials. This must be noted before Location is
    // filled by the search below.
    const bool Trusted = Location != nullptr;
    if (!Location) {
      Location = Find(Email, 0, CallID);
      if (!Location) return false;
      const bool OwnSource =
          std::any_of(Location->Contacts.begin(), Location->Contacts.end(),
                      [&](const TSIPContact& C) { return C.CallID == CallID && SIPSameSource(C, Info); });
      if (!OwnSource) return false;
    }
    ProcessContacts(Info, CallID, Location, Trusted, IsProxy);
    // Kept in a variable because RemoveService frees the location, after which Location must not
    // be read.
    const bool Gone = Location->Contacts.empty();
    if (Gone) RemoveService(Location);
    // The received Contact headers may go only now, as ProcessContacts reads them from Info.Data.
    // The new ones carry the granted lifetime in place of the requested one.
    SIPRemoveHeader(Info.Data, "Contact: ", false, false);
    if (!Gone) {
      for (const TSIPContact& C : Location->Contacts)
        if (C.CallID == CallID)
          SIPAddHeader(Info.Data, "Contact: ", WithoutExpires(C.Contact) + ";expires=" + std::to_string(C.ExpiresVal),
                       false);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void TSIPLocationService::ProcessContacts(TSIPInfo& Info, std::string_view CallID, TSIPLocation* Location,
                                          bool Trusted, bool IsProxy) {
  const std::string HeaderText = SIPGetHeader(Info.Data, "Expires: ", true, false);
  int64_t HeaderValue = 0;
  const bool HeaderGiven = ReadSeconds(HeaderText, HeaderValue);
  // For a proxy the value is never 0, so the "*" branch below is skipped and the loop handles "*"
  // instead, limited to bindings of this Call-ID.
  const int64_t Test = IsProxy ? 60 : (HeaderGiven ? HeaderValue : 0);
  std::vector<std::string> Elements;
  SIPGetHeaders(Info.Data, "Contact: ", Elements);
  // A binding the request may change: any with credentials checked; without,
  // only one made from the request's own source.
  auto Mine = [&](const TSIPContact& C) { return Trusted || SIPSameSource(C, Info); };

  if (Test == 0 && !Elements.empty() && Trimmed(Elements.front()) == "*") {
    // "*" with Expires 0: with credentials every binding of the address
    // goes; without, the bindings of this Call-ID from this source.
    if (HeaderGiven && HeaderValue == 0) {
      // Runs downwards because RemoveContact moves the last binding into the freed index; that
      // binding has then already been looked at.
      for (int32_t I = static_cast<int32_t>(Location->Contacts.size()) - 1; I >= 0; --I) {
        const TSIPContact& C = Location->Contacts[static_cast<std::size_t>(I)];
        if (Trusted || (C.CallID == CallID && Mine(C))) RemoveContact(Location, I);
      }
    }
    // A leading "*" ends the work here, even when no Expires header was given and nothing was
    // removed.
    return;
  }

  const std::string Routes = BuildRoutes(Info);
  const int32_t Forced = StructureUnit::MailServer.SIPContactExpires;
  for (const std::string& Element : Elements) {
    std::string Address, Params;
    SplitContact(Element, Address, Params);
    if (Address.empty()) continue;
    int64_t ParamValue = 0;
    const std::string ParamText = SIPGetHeaderItem(Params, "expires", ';');
    const bool ParamGiven = ReadSeconds(ParamText, ParamValue);
    const bool Remove = (ParamGiven && ParamValue == 0) || (HeaderGiven && HeaderValue == 0);
    if (Address == "*") {
      if (Remove)
        for (int32_t I = static_cast<int32_t>(Location->Contacts.size()) - 1; I >= 0; --I) {
          const TSIPContact& C = Location->Contacts[static_cast<std::size_t>(I)];
          if (C.CallID == CallID && Mine(C)) RemoveContact(Location, I);
        }
      continue;
    }
    int32_t Index = FindURI(Info, Location, Address);
    if (Index >= 0 && !Mine(Location->Contacts[static_cast<std::size_t>(Index)])) continue;
    if (Remove) {
      if (Index >= 0) RemoveContact(Location, Index);
      continue;
    }
    // A value that does not fit its field refuses the binding.
    if (Element.size() > SIPContactMax || Address.size() > SIPContactFieldMax ||
        Routes.size() > SIPContactFieldMax || CallID.size() > SIPContactFieldMax ||
        Info.RemoteAddress.size() > SIPContactFieldMax)
      continue;
    if (Index < 0) {
      Location->Contacts.emplace_back();
      if (Location->Contacts.size() > 1) {
        // The new binding goes to the front and the former first one to the end; the others keep
        // their index.
        std::swap(Location->Contacts.front(), Location->Contacts.back());
        Location->Contacts.front() = TSIPContact();
      }
      Index = 0;
    }
    TSIPContact& C = Location->Contacts[static_cast<std::size_t>(Index)];
    C.Contact = Element;
    C.URI = Address;
    C.CallID = std::string(CallID);
    C.IP = Info.RemoteAddress;
    C.Port = Info.RemotePort;
    C.RouteURI = Routes;
    C.Transport = Info.Transport;
    if (Trusted) C.Authenticated = true;
    int64_t Seconds = SIPRegisterDefaultExpires;
    // A server-wide lifetime other than 0 overrides the request and skips the limits. Otherwise
    // the contact's own parameter goes before the header, and the header before the default.
    if (Forced != 0) {
      Seconds = Forced;
    } else {
      if (ParamGiven)
        Seconds = ParamValue;
      else if (HeaderGiven)
        Seconds = HeaderValue;
      // The upper limit is raised to the lower one if set below it, since std::clamp needs them in
      // order. With limits 60 and 86400 a request for 30 seconds gets 60, and one for 9999999999
      // gets 86400, which also makes the cast below fit.
      Seconds = std::clamp<int64_t>(Seconds, SIPRegisterMinExpires.load(),
                                    std::max(SIPRegisterMinExpires.load(), SIPRegisterMaxExpires.load()));
    }
    C.ExpiresVal = static_cast<int32_t>(Seconds);
    // TDateTime counts days, hence the division. A grant of 60 seconds ends 60 + 240 = 300 seconds
    // from now.
    C.Expires = rtl::Now() + static_cast<double>(Seconds + SIPRegisterGraceSeconds) / 86400.0;
  }
}

void TSIPLocationService::RemoveService(TSIPLocation* Location) {
  TChangeScope Guard(*this);
  // The address and the keys are read from the location, so both steps must come before the erase
  // from FLocations, which frees it.
  QueuePresence(Location->Email, false);
  for (const std::string& Key : Location->Aliases) {
    const auto It = FList.find(Key);
    // A key is erased only while it points to this location, so an entry held by another one
    // stays.
    if (It != FList.end() && It->second == Location) FList.erase(It);
  }
  for (auto It = FLocations.begin(); It != FLocations.end(); ++It)
    if (It->get() == Location) {
      FLocations.erase(It);
      --LocationCount;
      break;
    }
}

void TSIPLocationService::RemoveContact(TSIPLocation* Location, int32_t Index) {
  rtl::TCriticalSectionScope Guard(CS);
  auto& Contacts = Location->Contacts;
  if (Index < 0 || static_cast<std::size_t>(Index) >= Contacts.size()) return;
  // Filling the gap with the last binding avoids shifting the rest: removing index 0 of three puts
  // the third at index 0. Indexes and references taken earlier may then mean another binding. An
  // index out of range is ignored.
  if (static_cast<std::size_t>(Index) + 1 != Contacts.size()) Contacts[static_cast<std::size_t>(Index)] = Contacts.back();
  Contacts.pop_back();
}

int32_t TSIPLocationService::PurgeExpired(rtl::TDateTime Now) {
  TChangeScope Guard(*this);
  int32_t Removed = 0;
  try {
    // Empty locations are collected first, because RemoveService erases from FLocations and would
    // invalidate the iterator of the loop over it.
    std::vector<TSIPLocation*> Emptied;
    for (const auto& L : FLocations) {
      for (int32_t I = static_cast<int32_t>(L->Contacts.size()) - 1; I >= 0; --I)
        if (L->Contacts[static_cast<std::size_t>(I)].Expires < Now) {
          RemoveContact(L.get(), I);
          ++Removed;
        }
      if (L->Contacts.empty()) Emptied.push_back(L.get());
    }
    for (TSIPLocation* L : Emptied) RemoveService(L);
  } catch (...) {
  }
  return Removed;
}

}  // namespace SIPUnit
