#pragma once
// IMUnitRooms: conference rooms and their participants, and their XML form,
// the rooms file "rooms.xml":
//
//   <Rooms>
//     <RoomObject JID Name Desc ServiceNodeName ServiceNodeFType History
//                 SendJoin Subject X>
//       <Participants><Participant JID Nick Status NotPresent Role
//                                  Affiliation/>...</Participants>
//       <RoomAttrib Persistent PasswordProtected Pasword Moderated
//                   MembersOnly Anonymous SemiAnonymous NonAnonymous/>
//     </RoomObject>...
//   </Rooms>
//
// Empty attribute values are not written; Booleans are "1"/"0"; every
// value is XML-escaped. The room password is never written in the clear:
// "Pasword" holds a salted PBKDF2 hash of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/IMUnitState.h"

namespace XMLUnit {
class TXMLObject;
}

namespace IMUnit {

/// A participant's role (one byte).
enum TPRole : uint8_t { prNone = 0, prVisitor = 1, prParticipant = 2, prModerator = 3 };
/// A participant's affiliation (one byte).
enum TPAff : uint8_t { paNone = 0, paOutcast = 1, paMember = 2, paAdmin = 3, paOwner = 4 };

/// A room's configuration.
struct TRoomAttrib {
  bool Persistent = false;
  bool PasswordProtected = false;
  /// The room password's hash (`HashRoomPassword`), or empty. A rooms file
  /// of an older form may hand over a password in the clear: it is hashed
  /// when the rooms are next written.
  std::string Pasword;
  bool Moderated = false;
  bool MembersOnly = false;
  bool Anonymous = false;
  bool SemiAnonymous = false;
  bool NonAnonymous = false;
};

/// One participant of a room.
class TParticipant {
 public:
  std::string JID, Nick, Status;
  bool NotPresent = false;
  TPRole Role = prNone;
  TPAff Affiliation = paNone;

  /// With ToXML: XML := a new "Participant" element (returned through XML,
  /// owned by the caller). Without: reads XML (which must be a
  /// "Participant"); `NotPresent` is not read. True on success.
  bool XMLConvert(std::unique_ptr<XMLUnit::TXMLObject>& XML, bool ToXML);
  std::unique_ptr<XMLUnit::TXMLObject> ExportToXML();
  /// False unless XML is a "Participant" element. `NotPresent` becomes
  /// true.
  bool ImportFromXML(const XMLUnit::TXMLObject& XML);
};

/// A room.
struct TRoomData {
  std::string JID;   ///< bare JID of the room
  std::string Name;
  std::string Desc;
  /// Participants; none (no collection) for a room read without a
  /// "Participants" element.
  std::optional<std::vector<TParticipant>> Participants;
  TServiceNode ServiceNode;  ///< copy of the hosting conference service
  TRoomAttrib Attrib;
  std::string History;
  bool SendJoin = false;
  std::string Subject;
  std::string X;
};

class TRoomObject {
 public:
  TRoomData Data;

  /// With ToXML: XML := the "RoomObject" element, or null for a room that is
  /// not persistent (true only when an element was made). Without: reads the
  /// element (false unless it is a "RoomObject").
  bool XMLConvert(std::unique_ptr<XMLUnit::TXMLObject>& XML, bool ToXML);
  /// Null for a room that is not persistent.
  std::unique_ptr<XMLUnit::TXMLObject> ExportToXML();
  /// Reads a "RoomObject": the attributes; a "Participants" child (each
  /// "Participant" child kept, others skipped); the service node found by
  /// `IMRoomUnit::GetRoomNode(name, type, "")`, copied when found; a
  /// "RoomAttrib" child. False unless XML is a "RoomObject".
  bool ImportFromXML(const XMLUnit::TXMLObject& XML);
};

/// All rooms; owns them.
class TRooms {
 public:
  std::vector<std::unique_ptr<TRoomObject>> Items;

  /// With ToXML: XML := a "Rooms" element with the persistent rooms.
  /// Without: replaces nothing, appends a room per "RoomObject" child that
  /// imports. False for an element that is not "Rooms".
  bool XMLConvert(std::unique_ptr<XMLUnit::TXMLObject>& XML, bool ToXML);
  std::unique_ptr<XMLUnit::TXMLObject> ExportToXML();
  /// Saves the "Rooms" element indented, without declaration; the save's
  /// result (false when nothing could be built or written).
  bool ExportToFile(std::string_view FName);
  /// Reads a rooms file (libexpat) and appends its rooms; false for a file
  /// that is missing or is not well-formed XML with a "Rooms" root.
  bool ImportFromFile(std::string_view FName);
  /// The room of a bare JID (JIDs compared folded); null when none.
  TRoomObject* Find(std::string_view JID) const;
  std::size_t Count() const { return Items.size(); }
  void Clear() { Items.clear(); }
};

/// The "RoomAttrib" element (ToXML, XML set) or its reading into Attr.
/// Always false.
bool XMLAndRoomAttribConvert(std::unique_ptr<XMLUnit::TXMLObject>& XML, TRoomAttrib& Attr, bool ToXML);
std::unique_ptr<XMLUnit::TXMLObject> RoomAttribToXML(TRoomAttrib& Attr);
/// False unless XML is a "RoomAttrib" element.
bool XMLToRoomAttrib(const XMLUnit::TXMLObject& XML, TRoomAttrib& Attr);

// ---- Room passwords ---------------------------------------------------------------

/// "$pbkdf2-sha256$<rounds>$<salt>$<hash>" (salt and hash in the adapted
/// Base64 of that form: "." for "+", no padding); 16 random salt bytes.
/// Empty for an empty password.
std::string HashRoomPassword(std::string_view Password);
/// Whether Stored is in the form `HashRoomPassword` makes.
bool IsRoomPasswordHash(std::string_view Stored);
/// Whether Password matches the stored hash (compared in constant time). An
/// empty Stored matches only an empty password; a Stored that is not a hash
/// (an older file's clear text) is compared as text.
bool CheckRoomPassword(std::string_view Stored, std::string_view Password);

}  // namespace IMUnit
