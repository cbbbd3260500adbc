/*
 * Holds the process-wide tables of the IM code and the routines around them: sessions grouped per
 * bare JID, the choice of one session for a delivery, folder paths, stanza ids and the conversion
 * of record fields to and from XML attributes. The TSessions methods take no lock themselves, so
 * callers hold tlStandard during the call and while they use the list Find returns. GetJIDResource
 * takes that lock itself and returns a shared pointer that stays valid after it is released.
 */
#include "messaging/IMUnitState.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/SocketsUnitServer.h"
#include "messaging/IMUnitLinks.h"
#include "messaging/IMUnitRooms.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"

namespace IMUnit {

TSessions Sessions;
TRooms Rooms;
std::vector<TServiceNode> ServiceNodes;
std::vector<std::shared_ptr<TServerNode>> ServerNodes;
uint32_t RandomKeyID = 0;
std::unique_ptr<MiscUnit::TCSAnsiStringList> CSIMSend;
SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache = nullptr;

// Defined here because both types own a TSocketEvent through a unique_ptr, and the header only
// forward-declares it; destroying it needs the complete type.
TIMSessionObject::TIMSessionObject() = default;
TIMSessionObject::~TIMSessionObject() = default;
TServerNode::TServerNode() = default;
TServerNode::~TServerNode() = default;

void InitIMUnit() {
  CommandUnit::InitCommandUnit();
  // A repeated call keeps the existing table, as replacing it would free locks that may be in use.
  if (!CSIMSend) CSIMSend = std::make_unique<MiscUnit::TCSAnsiStringList>();
}

void DoneIMUnit() {
  CSIMSend.reset();
  ServiceNodes.clear();
  StopServerLinks();  // the link threads end first; then the table is empty
}

// ---- TSessions ----------------------------------------------------------------------

void TSessions::AddSession(TIMSessionPtr Session) {
  if (!Session) return;
  Hash[XMPPConstUnit::JIDKey(Session->Data.JID)].push_back(std::move(Session));
}

bool TSessions::RemoveSession(const TIMSessionObject* Session) {
  for (auto It = Hash.begin(); It != Hash.end(); ++It) {
    TIMSessionList& L = It->second;
    // Matching by address, not by JID, finds the session even when its Data.JID changed after it
    // was added.
    const auto S = std::find_if(L.begin(), L.end(), [&](const TIMSessionPtr& P) { return P.get() == Session; });
    if (S == L.end()) continue;
    L.erase(S);
    // Dropping an empty list keeps Count equal to the number of bare JIDs with sessions. It is
    // invalid afterwards, so the loop must be left at once.
    if (L.empty()) Hash.erase(It);
    return true;
  }
  return false;
}

const TIMSessionList* TSessions::Find(std::string_view JID) const {
  const auto It = Hash.find(XMPPConstUnit::JIDKey(JID));
  return It == Hash.end() ? nullptr : &It->second;
}

int32_t TSessions::GetJIDCount(std::string_view JID) const {
  const TIMSessionList* L = Find(JID);
  if (!L) return 0;
  int32_t N = 0;
  // Counts the siblings of a full JID: with ann@x/pc and ann@x/phone connected, asking for
  // ann@x/pc gives 1.
  for (const TIMSessionPtr& S : *L) N += !XMPPConstUnit::SameJID(S->Data.JID, JID);
  return N;
}

// ---- Addresses, folders, ids --------------------------------------------------------

std::string GetJIDPath(std::string_view MailboxPath) {
  return AccountUnit::GetUserMailboxPath(MailboxPath) + "~im/";
}

std::string GetSharedRosterPath(std::string_view FTo) {
  const std::string Domain = MimeUnit::ExtractDomain(XMPPConstUnit::GetJIDString(FTo));
  // The domain names a folder of the configuration: it must stay one.
  if (Domain.empty() || Domain == "." || Domain == ".." || Domain.find_first_of("/\\") != std::string::npos ||
      Domain.find('\0') != std::string::npos)
    return {};
  return CommandUnit::ConfigPath + Domain + "/";
}

TIMSessionPtr GetJIDResource(std::string_view JID) {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_GetJIDResource");
  const TIMSessionList* L = Sessions.Find(JID);
  if (!L || L->empty()) return nullptr;
  if (JID.find('/') == std::string_view::npos) {
    // Two passes let the session added first win among equals: priorities 5, 10, 10 select the
    // second. If all lie below -1000, none equals Best and the front session is returned.
    int32_t Best = -1000;
    for (const TIMSessionPtr& S : *L) Best = std::max(Best, S->Data.Presence.Priority);
    for (const TIMSessionPtr& S : *L)
      if (S->Data.Presence.Priority == Best) return S;
    return L->front();
  }
  for (const TIMSessionPtr& S : *L)
    if (XMPPConstUnit::SameJID(S->Data.JID, JID)) return S;
  return L->back();
}

std::string GetFromJID(const TIMConnection& Connection) {
  return Connection.Server ? Connection.FFrom : Connection.JID;
}

std::string GetIMNextID() {
  static std::mutex Lock;
  static std::mt19937 Gen{std::random_device{}()};
  std::uniform_int_distribution<int> Letter(0, 24);  // "a" to "y"
  std::string R = "zds_";
  // The generator is shared between threads and changes with each draw, so drawing needs the lock.
  std::lock_guard<std::mutex> G(Lock);
  for (int i = 0; i < 8; ++i) R += static_cast<char>('a' + Letter(Gen));
  return R;
}

// ---- Attributes ---------------------------------------------------------------------

std::string CutShort(std::string_view Value) {
  if (Value.size() <= 255) return std::string(Value);
  // Value[N] is the first byte left out; while it is a continuation byte, the cut moves back. With
  // 254 ASCII letters before a two-byte character, N drops from 255 to 254 and that character is
  // left out whole.
  std::size_t N = 255;
  // UTF-8 text is cut before a character, not inside one.
  if (XMPPConstUnit::IsUTF8(Value))
    while (N > 0 && (static_cast<unsigned char>(Value[N]) & 0xC0) == 0x80) --N;
  return std::string(Value.substr(0, N));
}

bool ConvertIntAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, int32_t& Value, bool ToXML) {
  if (!XML) return false;
  if (ToXML)
    XML->AddAttribute(TagName, std::to_string(Value));
  else
    Value = Numbers::StrToNum(XML->Attribute(TagName));
  return false;
}

bool ConvertBoolAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, bool& Value, bool ToXML) {
  if (!XML) return false;
  if (ToXML)
    XML->AddAttribute(TagName, Value ? "1" : "0");
  else
    Value = Numbers::StrToNum(XML->Attribute(TagName)) != 0;
  return false;
}

bool ConvertAnsiStringAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, std::string& Value, bool ToXML) {
  if (!XML) return false;
  if (ToXML)
    XML->AddAttribute(TagName, XMLSafeText(Value));
  else
    Value = XML->Attribute(TagName);
  return false;
}

bool ConvertStringAttrib(XMLUnit::TXMLObject* XML, std::string_view TagName, std::string& Value, bool ToXML) {
  if (!XML) return false;
  if (ToXML)
    XML->AddAttribute(TagName, XMLSafeText(CutShort(Value)));
  else
    Value = CutShort(XML->Attribute(TagName));
  return false;
}

}  // namespace IMUnit
