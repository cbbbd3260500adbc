/*
 * Turns the services file into the shared `ServiceNodes` table and makes conference rooms from it.
 * `LoadIMServices` gathers the lines of a block in one `TBlock`; `AddData` turns the finished
 * block into a table entry, then creates its room and loads its module. Room creation looks the
 * service up in that same table, so an entry has to be stored before its room is asked for. The
 * table and `IMUnit::Rooms` are shared state under `tlStandard`; `GetRoomNode` and `CreateNewRoom`
 * take no lock of their own, so the caller has to hold it.
 */
#include "messaging/IMRoomUnit.h"

#include <exception>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "messaging/IMUnit.h"
#include "platform/rtl/SysUtils.h"
#if __has_include("messaging/IMModules.h")
#include "messaging/IMModules.h"
#endif

namespace IMRoomUnit {

using IMUnit::CutShort;
using IMUnit::ServiceNodes;
using IMUnit::TServiceNode;

namespace {

/// The service block being read.
struct TBlock {
  std::string Service, FType, Category, Description, Module, Params, Access, Browse, FormData, HistoryString;
  std::string NameSpaces;  // each value followed by ";"
  std::vector<IMUnit::THistoryEntry> History;

  void Clear() { *this = TBlock{}; }
};

// The trailing ";" is dropped for `NSString` and put back for the split, so that the last value
// also ends at a separator: "a;b;" is kept as "a;b" and split into "a" and "b". Empty pieces, as
// in "a;;b", are skipped.
void NameSpaces(const TBlock& B, TServiceNode& Node) {
  std::string NS = B.NameSpaces;
  if (!NS.empty() && NS.back() == ';') NS.pop_back();
  Node.NSString = CutShort(NS);
  std::size_t Start = 0;
  const std::string All = NS + ";";
  for (std::size_t P = All.find(';'); P != std::string::npos; Start = P + 1, P = All.find(';', Start))
    if (P > Start) Node.NS.push_back(CutShort(std::string_view(All).substr(Start, P - Start)));
}

void AddData(TBlock& B, bool NoInit) {
  // An empty `Service` means that no block is open, so several empty lines in a row add nothing.
  if (B.Service.empty()) return;
  if (ServiceNodes.size() >= IMServicesMaxNodes) {
    B.Clear();
    return;
  }
  TServiceNode Node;
  Node.Name = B.Service;
  Node.FType = B.FType;
  Node.Browse = B.Browse;
  Node.Category = B.Category;
  Node.FormData = B.FormData;
  Node.Description = B.Description;
  Node.Module = B.Module;
  Node.Params = B.Params;
  Node.History = B.History;
  Node.HistoryString = B.HistoryString;
  Node.Access = B.Access;
  NameSpaces(B, Node);
  if (!Node.Access.empty()) {
    const std::string Path = CommandUnit::GetFilePath(Node.Access, {});
    IMUnit::ReloadPrivacy(Node.Privacy, SystemUnit::LoadFileToString(Path));
  }
  // A service declared as "lobby@chat" is stored with the name "chat" and the alias "lobby";
  // without "@" the whole text is the name and the alias stays empty.
  const bool Address = B.Service.find('@') != std::string::npos;
  if (Address) {
    std::string Alias, Domain;
    CommandUnit::ExtractAliasDomain(B.Service, Alias, Domain, true);
    Node.Name = CutShort(Domain);
    Node.Alias = CutShort(Alias);
  }
  // Stored before the room is created, because `CreateNewRoom` finds its service through
  // `GetRoomNode`. `Added` refers into the vector and is good only until the table next grows or
  // is cleared.
  ServiceNodes.push_back(std::move(Node));
  const TServiceNode& Added = ServiceNodes.back();
  if (!NoInit && Address && Added.FType == "public") CreateNewRoom(B.Service, B.Description);
  if (!NoInit && !B.Module.empty()) {
    // A module whose block names neither a category nor a namespace has nothing to be addressed by
    // and is loaded as a filter. The load result is not used: the service stays listed when its
    // module fails to start.
    const bool AddFilter = B.Category.empty() && B.NameSpaces.empty();
    IMModules::LoadModule(B.Service, B.Module, B.Params, B.Description, AddFilter);
  }
  B.Clear();
}

/// One "key=value" line of a block.
void ReadKey(TBlock& B, std::string_view Line) {
  // Only the first "=" splits the line, so "params=a=b" gives the value "a=b".
  const std::size_t Eq = Line.find('=');
  if (Eq == std::string_view::npos) return;
  const std::string Key = rtl::LowerCase(rtl::Trim(Line.substr(0, Eq)));
  const std::string Value = CutShort(rtl::Trim(Line.substr(Eq + 1)));
  if (Value.empty()) return;
  if (Key == "type") {
    B.FType = rtl::LowerCase(Value);
    // The order of lines counts: this replaces an earlier "browse" value, while a "browse" line
    // further down replaces this one.
    if (B.FType == "private") B.Browse = "private";
  } else if (Key == "access") {
    B.Access = Value;
  } else if (Key == "browse") {
    B.Browse = rtl::LowerCase(Value);
  } else if (Key == "formdata") {
    B.FormData = Value;
  } else if (Key == "history") {
    B.HistoryString = Value;
    // Up to three parts split at ";": "lobby;logs;1" gives "lobby", "logs" and true. With "lobby"
    // alone, `Start` moves past the end, the loop stops, and the other parts stay empty and false.
    // An entry without a first part is not kept. Repeated "history" lines add entries, but
    // `HistoryString` holds just the last line.
    std::string Parts[3];
    std::size_t Start = 0;
    for (int i = 0; i < 3 && Start <= Value.size(); ++i) {
      const std::size_t P = Value.find(';', Start);
      Parts[i] = Value.substr(Start, P == std::string::npos ? std::string::npos : P - Start);
      Start = P == std::string::npos ? Value.size() + 1 : P + 1;
    }
    if (!Parts[0].empty()) B.History.push_back({Parts[0], Parts[1], Parts[2] == "1"});
  } else if (Key == "category") {
    B.Category = rtl::LowerCase(Value);
  } else if (Key == "module") {
    B.Module = Value;
  } else if (Key == "params") {
    B.Params = Value;
  } else if (Key == "ns") {
    B.NameSpaces += Value + ";";
  } else if (Key == "name") {
    B.Description = Value;
  }
}

}  // namespace

void LoadIMServices(std::string_view FileName, bool NoInit) {
  TBlock B;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMRoomUnit_223");
  // Cleared before the file is read, so a failed read leaves no old services behind. Indexes and
  // references into the table from before this call are no longer valid.
  ServiceNodes.clear();
  try {
    const std::string Path = FileName.empty() ? CommandUnit::ConfigPath + "imservices.dat" : std::string(FileName);
    bool Failed = false;
    std::string Text = SystemUnit::LoadFileToString(Path, false, false, true, &Failed);  // a BOM taken off
    if (Failed) return;
    if (Text.size() > IMServicesMaxBytes) Text.resize(IMServicesMaxBytes);
    std::size_t Start = 0;
    while (Start < Text.size()) {
      std::size_t End = Text.find('\n', Start);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = rtl::Trim(std::string_view(Text).substr(Start, End - Start));
      Start = End + 1;
      // Tested before comments are removed, so a line holding just a comment does not end the
      // block.
      if (Line.empty()) {
        AddData(B, NoInit);
        continue;
      }
      const std::string Item = rtl::Trim(StringUnit::CommentString(Line, 0));
      if (!Item.empty() && Item.front() == '[') {
        std::string H = Item;
        // With "]" turned into "[", one search finds the end of the name: "[lobby]" becomes
        // "[lobby[", the second bracket is at 6, and the five characters from 1 are "lobby".
        // Without a closing bracket the rest of the line is the name.
        for (char& C : H)
          if (C == ']') C = '[';
        const std::size_t Second = H.find('[', 1);
        B.Service = CutShort(Second == std::string::npos ? H.substr(1) : H.substr(1, Second - 1));
        continue;
      }
      ReadKey(B, Item);
    }
    // The last block may end with the text instead of an empty line.
    AddData(B, NoInit);
  } catch (const std::exception&) {
    // What was read until then stands.
  }
}

int GetRoomNode(std::string_view Node, std::string_view Category, std::string_view Alias) {
  int Result = -1;
  if (Node.empty() || ServiceNodes.empty()) return -1;
  try {
    const std::string N = XMPPConstUnit::FoldJIDCase(Node);
    const std::string A = XMPPConstUnit::FoldJIDCase(Alias);
    for (std::size_t i = 0; i < ServiceNodes.size(); ++i) {
      const TServiceNode& S = ServiceNodes[i];
      if (XMPPConstUnit::FoldJIDCase(S.Name) != N) continue;
      // Compared exactly, unlike name and alias. `ReadKey` stores categories in lower case, so
      // callers must pass lower case too.
      if (!Category.empty() && S.Category != Category) continue;
      if (!Alias.empty() && !S.Alias.empty() && XMPPConstUnit::FoldJIDCase(S.Alias) != A) continue;
      Result = static_cast<int>(i);
      break;
    }
  } catch (const std::exception&) {
  }
  return Result;
}

IMUnit::TRoomObject* CreateNewRoom(std::string_view JID, std::string_view Name) {
  const std::string Bare = XMPPConstUnit::GetJIDString(JID);
  std::string RoomName, Domain;
  CommandUnit::ExtractAliasDomain(Bare, RoomName, Domain, true);
  const int Index = GetRoomNode(Domain, "conference", RoomName);
  if (Index < 0) return nullptr;
  const TServiceNode& Node = ServiceNodes[static_cast<std::size_t>(Index)];
  // `GetRoomNode` skips the alias test when the room name is empty, so a JID without a room name
  // could still match a service bound to one room; it is turned away here.
  if (!Node.Alias.empty() && XMPPConstUnit::FoldJIDCase(Node.Alias) != XMPPConstUnit::FoldJIDCase(RoomName))
    return nullptr;
  // A services file read again declares its rooms again: a room is made
  // once.
  if (IMUnit::TRoomObject* Old = IMUnit::Rooms.Find(Bare)) return Old;
  auto Room = std::make_unique<IMUnit::TRoomObject>();
  IMUnit::TRoomData& D = Room->Data;
  D.JID = CutShort(Bare);
  D.Name = CutShort(Name.empty() ? std::string_view(Bare) : Name);
  D.ServiceNode = Node;
  const std::string Local = MimeUnit::ExtractAlias(JID);
  // There is no break, so the last matching entry wins: a "*" entry placed after one for "lobby"
  // overrides it.
  for (const IMUnit::THistoryEntry& H : Node.History)
    if (H.Room == "*" || rtl::SameText(H.Room, Local)) {
      D.History = H.Path;
      D.SendJoin = H.SendJoin;
    }
  D.Attrib.Persistent = Node.FType == "public";
  D.Participants.emplace();
  // Taken before the move. The room object itself stays where it is when the vector grows, so the
  // pointer holds as long as `Rooms` owns the room.
  IMUnit::TRoomObject* R = Room.get();
  IMUnit::Rooms.Items.push_back(std::move(Room));
  ExportAllRooms(true);
  return R;
}

bool ExportAllRooms(bool DoNotLock) {
  if (!DoNotLock) CommandUnit::ThreadLock(CommandUnit::tlStandard, "IMRoomUnit_1859");
  bool R = false;
  // A standard exception from the save ends here as false, so the unlock below is still reached.
  try {
    R = IMUnit::Rooms.ExportToFile(CommandUnit::ConfigPath + "rooms.xml");
  } catch (const std::exception&) {
  }
  if (!DoNotLock) CommandUnit::ThreadUnlock(CommandUnit::tlStandard);
  return R;
}

std::string GetEmailServiceJID() {
  using StructureUnit::MailServer;
  if (!MailServer.IMEmailTransport.Empty()) return MailServer.IMEmailTransport.Str();
  std::string Result;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMRoomUnit_1915");
    // Loaded with NoInit, so asking for the address creates no rooms and starts no modules.
    if (ServiceNodes.empty()) LoadIMServices("", true);
    for (const TServiceNode& S : ServiceNodes)
      if (S.FType == "email") {
        Result = S.Name;
        break;
      }
  }
  if (!Result.empty()) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMRoomUnit_1933");
    MailServer.IMEmailTransport = std::string_view(Result).substr(0, 127);
  }
  return Result;
}

std::string IMMessageToLogString(std::string_view Msg) {
  const std::string Plain = Msg.find('<') == std::string_view::npos ? XMLUnit::DecodeXMLString(Msg)
                                                                     : MimeUnit::ConvertHTMLToText(Msg, "");
  std::string R;
  R.reserve(Plain.size());
  // The added space keeps a continuation line from starting like a new archive line, which begins
  // with "[": "a", line feed, "[b" is written with " [b" on its second line.
  for (char C : Plain) {
    R += C;
    if (C == '\n') R += ' ';
  }
  return R;
}

void DoneIMRoomUnit() {}

}  // namespace IMRoomUnit
