/*
 * Turns conference rooms into XML elements and back for the rooms file, and makes and checks the
 * room password hashes. Saving runs from TRooms through each TRoomObject to its participants and
 * room attributes, and loading takes the same path over the parsed tree, appending to Items. Every
 * element type pairs a two-way XMLConvert with a one-way export and import, so the attribute lists
 * on the two sides must stay in step. Writing is not free of side effects: a clear password found
 * in the attributes is replaced by its hash in memory too. Loaded rooms look up their service in
 * ServiceNodes, which has to be filled before an import.
 */
#include "messaging/IMUnitRooms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"
#include "messaging/IMRoomUnit.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"

namespace IMUnit {

using XMLUnit::TXMLObject;

namespace {

bool IsElement(const TXMLObject& XML, std::string_view Name) { return XML.XMLTagName == Name; }

/// Reads or writes a one-byte ordinal as a decimal attribute; on reading
/// only the low 8 bits of the number count.
template <class E>
void ConvertByteAttrib(TXMLObject* XML, std::string_view Name, E& Value, bool ToXML) {
  int32_t N = static_cast<int32_t>(Value);
  ConvertIntAttrib(XML, Name, N, ToXML);
  // Numbers outside a byte wrap instead of failing: 258 is read as 2, and -1 as 255.
  if (!ToXML) Value = static_cast<E>(static_cast<uint8_t>(N & 0xFF));
}

// ---- Password hashing ---------------------------------------------------------------

constexpr std::string_view HashPrefix = "$pbkdf2-sha256$";
// Used for new hashes only. Each stored hash carries its own count, so another value here leaves
// existing passwords valid as long as it stays within the limits SplitHash accepts.
constexpr int HashRounds = 29000;
constexpr std::size_t SaltBytes = 16;
constexpr std::size_t HashBytes = 32;

/// Base64 in the adapted form of the hash format: "." for "+", no padding.
std::string AdaptedBase64(std::string_view Bytes) {
  // The 16 salt bytes give 24 characters with two "=" at the end, so 22 remain; the 32 hash bytes
  // give 44 with one, so 43 remain.
  std::string R = Base64::Base64Encode(Bytes);
  while (!R.empty() && R.back() == '=') R.pop_back();
  for (char& C : R)
    if (C == '+') C = '.';
  return R;
}
// Decodes what AdaptedBase64 made. The alphabet is checked before decoding, so a standard "+" or
// "=" in the text is refused, as is a stray "$".
bool FromAdaptedBase64(std::string_view Text, std::string& Bytes) {
  std::string S(Text);
  for (char C : S)
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' || C == '/'))
      return false;
  // Undoes the adapted form before the ordinary decoder runs: a salt of 22 characters gets two "="
  // back to reach 24, a multiple of 4.
  for (char& C : S)
    if (C == '.') C = '+';
  while (S.size() % 4) S += '=';
  Bytes = Base64::Base64Decode(S);
  return true;
}

// Gives the raw 32 bytes, or an empty string when the library call fails. HashRoomPassword tests
// for empty; CheckRoomPassword sees the failure as a size that differs from the stored hash.
std::string Derive(std::string_view Password, std::string_view Salt, int Rounds) {
  unsigned char Out[HashBytes];
  if (PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                        reinterpret_cast<const unsigned char*>(Salt.data()), static_cast<int>(Salt.size()), Rounds,
                        EVP_sha256(), static_cast<int>(HashBytes), Out) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(Out), HashBytes);
}

/// The parts of a stored hash; false when Stored is not in the form.
bool SplitHash(std::string_view Stored, int& Rounds, std::string& Salt, std::string& Hash) {
  if (Stored.substr(0, HashPrefix.size()) != HashPrefix) return false;
  std::string_view Rest = Stored.substr(HashPrefix.size());
  const std::size_t A = Rest.find('$');
  // At most 7 digits, enough for the upper limit of 1000000 and few enough that the number cannot
  // overflow an int.
  if (A == std::string_view::npos || A == 0 || A > 7) return false;
  for (char C : Rest.substr(0, A))
    if (C < '0' || C > '9') return false;
  Rounds = Numbers::StrToNum(Rest.substr(0, A));
  // The count is taken from the stored text and decides how long a check runs, so it is bounded on
  // both sides before Derive uses it.
  if (Rounds < 1000 || Rounds > 1000000) return false;
  Rest.remove_prefix(A + 1);
  const std::size_t B = Rest.find('$');
  if (B == std::string_view::npos) return false;
  if (!FromAdaptedBase64(Rest.substr(0, B), Salt) || !FromAdaptedBase64(Rest.substr(B + 1), Hash)) return false;
  // The hash length must equal what Derive returns, or the comparison in CheckRoomPassword could
  // never succeed. The salt may be shorter than the 16 bytes written here, down to 8.
  return Salt.size() >= 8 && Hash.size() == HashBytes;
}

}  // namespace

// Each call draws a new salt, so hashing the same password twice gives two different texts;
// compare with CheckRoomPassword, not by equality.
std::string HashRoomPassword(std::string_view Password) {
  if (Password.empty()) return {};
  unsigned char Salt[SaltBytes];
  if (RAND_bytes(Salt, sizeof Salt) != 1) return {};
  const std::string SaltText(reinterpret_cast<const char*>(Salt), sizeof Salt);
  const std::string Hash = Derive(Password, SaltText, HashRounds);
  if (Hash.empty()) return {};
  // The text is 87 characters long: 15 for the prefix, 5 for "29000", 22 for the salt, 43 for the
  // hash and 2 separators.
  return std::string(HashPrefix) + std::to_string(HashRounds) + "$" + AdaptedBase64(SaltText) + "$" +
         AdaptedBase64(Hash);
}

// Tells a hash from a clear password by a full parse, not by the prefix alone.
// XMLAndRoomAttribConvert relies on it so as not to hash a hash again at each save.
bool IsRoomPasswordHash(std::string_view Stored) {
  int Rounds;
  std::string Salt, Hash;
  return SplitHash(Stored, Rounds, Salt, Hash);
}

bool CheckRoomPassword(std::string_view Stored, std::string_view Password) {
  if (Stored.empty()) return Password.empty();
  int Rounds;
  std::string Salt, Hash;
  // CRYPTO_memcmp needs equal lengths, hence the size test in front of it; its time does not
  // depend on where the bytes differ.
  if (!SplitHash(Stored, Rounds, Salt, Hash))
    return Stored.size() == Password.size() && CRYPTO_memcmp(Stored.data(), Password.data(), Stored.size()) == 0;
  // The salt and round count come from the stored text, so hashes made with another count still
  // verify.
  const std::string Got = Derive(Password, Salt, Rounds);
  return Got.size() == Hash.size() && CRYPTO_memcmp(Got.data(), Hash.data(), Hash.size()) == 0;
}

// ---- Room attributes ---------------------------------------------------------------

bool XMLAndRoomAttribConvert(std::unique_ptr<TXMLObject>& XML, TRoomAttrib& Attr, bool ToXML) {
  if (ToXML) {
    XML = std::make_unique<TXMLObject>();
    XML->XMLTagName = "RoomAttrib";
  } else if (!XML || !IsElement(*XML, "RoomAttrib")) {
    return false;
  }
  TXMLObject* X = XML.get();
  ConvertBoolAttrib(X, "Persistent", Attr.Persistent, ToXML);
  ConvertBoolAttrib(X, "PasswordProtected", Attr.PasswordProtected, ToXML);
  // The hash is put back into Attr and not just into the element, so the room in memory holds it
  // after the first save and later saves write it unchanged. This is why Attr cannot be const on
  // export.
  if (ToXML) {
    // Never in the clear: a password of an older file is hashed now.
    if (!Attr.Pasword.empty() && !IsRoomPasswordHash(Attr.Pasword)) Attr.Pasword = HashRoomPassword(Attr.Pasword);
    X->AddAttribute("Pasword", Attr.Pasword);
  } else {
    ConvertAnsiStringAttrib(X, "Pasword", Attr.Pasword, false);
  }
  ConvertBoolAttrib(X, "Moderated", Attr.Moderated, ToXML);
  ConvertBoolAttrib(X, "MembersOnly", Attr.MembersOnly, ToXML);
  ConvertBoolAttrib(X, "Anonymous", Attr.Anonymous, ToXML);
  ConvertBoolAttrib(X, "SemiAnonymous", Attr.SemiAnonymous, ToXML);
  ConvertBoolAttrib(X, "NonAnonymous", Attr.NonAnonymous, ToXML);
  // The result does not tell success from failure; RoomAttribToXML ignores it and takes the
  // element.
  return false;
}

std::unique_ptr<TXMLObject> RoomAttribToXML(TRoomAttrib& Attr) {
  std::unique_ptr<TXMLObject> X;
  XMLAndRoomAttribConvert(X, Attr, true);
  return X;
}

// Reads the same attributes as the reading half of XMLAndRoomAttribConvert, for a const element.
// An attribute added to one must be added to the other, since room import goes through here.
bool XMLToRoomAttrib(const TXMLObject& XML, TRoomAttrib& Attr) {
  if (!IsElement(XML, "RoomAttrib")) return false;
  // The converters read through a non-const pointer; nothing is changed.
  TXMLObject* X = const_cast<TXMLObject*>(&XML);
  ConvertBoolAttrib(X, "Persistent", Attr.Persistent, false);
  ConvertBoolAttrib(X, "PasswordProtected", Attr.PasswordProtected, false);
  ConvertAnsiStringAttrib(X, "Pasword", Attr.Pasword, false);
  ConvertBoolAttrib(X, "Moderated", Attr.Moderated, false);
  ConvertBoolAttrib(X, "MembersOnly", Attr.MembersOnly, false);
  ConvertBoolAttrib(X, "Anonymous", Attr.Anonymous, false);
  ConvertBoolAttrib(X, "SemiAnonymous", Attr.SemiAnonymous, false);
  ConvertBoolAttrib(X, "NonAnonymous", Attr.NonAnonymous, false);
  return true;
}

// ---- Participants -------------------------------------------------------------------

bool TParticipant::XMLConvert(std::unique_ptr<TXMLObject>& XML, bool ToXML) {
  if (!ToXML) return XML && ImportFromXML(*XML);
  XML = std::make_unique<TXMLObject>();
  XML->XMLTagName = "Participant";
  TXMLObject* X = XML.get();
  ConvertStringAttrib(X, "JID", JID, true);
  ConvertStringAttrib(X, "Nick", Nick, true);
  ConvertStringAttrib(X, "Status", Status, true);
  ConvertBoolAttrib(X, "NotPresent", NotPresent, true);
  ConvertByteAttrib(X, "Role", Role, true);
  ConvertByteAttrib(X, "Affiliation", Affiliation, true);
  return true;
}

std::unique_ptr<TXMLObject> TParticipant::ExportToXML() {
  std::unique_ptr<TXMLObject> X;
  XMLConvert(X, true);
  return X;
}

bool TParticipant::ImportFromXML(const TXMLObject& XML) {
  if (!IsElement(XML, "Participant")) return false;
  TXMLObject* X = const_cast<TXMLObject*>(&XML);
  ConvertStringAttrib(X, "JID", JID, false);
  ConvertStringAttrib(X, "Nick", Nick, false);
  ConvertStringAttrib(X, "Status", Status, false);
  ConvertByteAttrib(X, "Role", Role, false);
  ConvertByteAttrib(X, "Affiliation", Affiliation, false);
  // Set whatever the file says: the "NotPresent" attribute is written by XMLConvert but not
  // consulted here, so a loaded participant starts as absent.
  NotPresent = true;
  return true;
}

// ---- Rooms -------------------------------------------------------------------------

bool TRoomObject::XMLConvert(std::unique_ptr<TXMLObject>& XML, bool ToXML) {
  if (!ToXML) return XML && ImportFromXML(*XML);
  // Cleared before the test below, so that a room that is not persistent leaves null and not an
  // element the caller passed in.
  XML.reset();
  if (!Data.Attrib.Persistent) return false;
  XML = std::make_unique<TXMLObject>();
  XML->XMLTagName = "RoomObject";
  TXMLObject* X = XML.get();
  ConvertStringAttrib(X, "JID", Data.JID, true);
  ConvertStringAttrib(X, "Name", Data.Name, true);
  ConvertStringAttrib(X, "Desc", Data.Desc, true);
  ConvertStringAttrib(X, "ServiceNodeName", Data.ServiceNode.Name, true);
  ConvertStringAttrib(X, "ServiceNodeFType", Data.ServiceNode.FType, true);
  ConvertStringAttrib(X, "History", Data.History, true);
  ConvertBoolAttrib(X, "SendJoin", Data.SendJoin, true);
  ConvertAnsiStringAttrib(X, "Subject", Data.Subject, true);
  ConvertAnsiStringAttrib(X, "X", Data.X, true);
  // Written even when the room has no participant collection; read back, such a room then has an
  // empty collection instead of none.
  TXMLObject* P = X->AddChild("Participants");
  if (Data.Participants)
    for (TParticipant& Part : *Data.Participants) P->AddChild(Part.ExportToXML());
  // May change Data.Attrib by hashing a clear password, so exporting a room modifies it.
  X->AddChild(RoomAttribToXML(Data.Attrib));
  return true;
}

std::unique_ptr<TXMLObject> TRoomObject::ExportToXML() {
  std::unique_ptr<TXMLObject> X;
  XMLConvert(X, true);
  return X;
}

bool TRoomObject::ImportFromXML(const TXMLObject& XML) {
  if (!IsElement(XML, "RoomObject")) return false;
  TXMLObject* X = const_cast<TXMLObject*>(&XML);
  std::string NodeName, NodeType;
  ConvertStringAttrib(X, "JID", Data.JID, false);
  ConvertStringAttrib(X, "Name", Data.Name, false);
  ConvertStringAttrib(X, "Desc", Data.Desc, false);
  ConvertStringAttrib(X, "ServiceNodeName", NodeName, false);
  ConvertStringAttrib(X, "ServiceNodeFType", NodeType, false);
  ConvertStringAttrib(X, "History", Data.History, false);
  ConvertBoolAttrib(X, "SendJoin", Data.SendJoin, false);
  ConvertAnsiStringAttrib(X, "Subject", Data.Subject, false);
  ConvertAnsiStringAttrib(X, "X", Data.X, false);
  if (const TXMLObject* P = XML.Child("Participants")) {
    // Starts an empty collection, dropping participants this object already held. Without a
    // "Participants" child the old ones stay.
    Data.Participants.emplace();
    for (const auto& C : P->Children) {
      TParticipant Part;
      if (C && Part.ImportFromXML(*C)) Data.Participants->push_back(std::move(Part));
    }
  }
  // The stored type is looked up as a category first; a room of an
  // ordinary conference service (category "conference", type "public")
  // finds its service by name and type.
  int Node = IMRoomUnit::GetRoomNode(NodeName, NodeType, "");
  // Names are compared folded but types exactly, and the loop stops at the first match.
  if (Node < 0 && !NodeName.empty()) {
    const std::string Name = XMPPConstUnit::FoldJIDCase(NodeName);
    for (std::size_t i = 0; i < ServiceNodes.size() && Node < 0; ++i)
      if (XMPPConstUnit::FoldJIDCase(ServiceNodes[i].Name) == Name && ServiceNodes[i].FType == NodeType)
        Node = static_cast<int>(i);
  }
  // When no service matches, ServiceNode keeps what it had and the room is still imported.
  if (Node >= 0) Data.ServiceNode = ServiceNodes[static_cast<std::size_t>(Node)];
  if (const TXMLObject* A = XML.Child("RoomAttrib")) XMLToRoomAttrib(*A, Data.Attrib);
  return true;
}

bool TRooms::XMLConvert(std::unique_ptr<TXMLObject>& XML, bool ToXML) {
  if (!ToXML) {
    if (!XML || !IsElement(*XML, "Rooms")) return false;
    for (const auto& C : XML->Children) {
      // The room is built apart and joins Items only if it imports, so a child of another kind
      // leaves nothing behind. No check is made for a JID already in Items; with duplicates, Find
      // returns the earlier room.
      auto R = std::make_unique<TRoomObject>();
      if (C && R->ImportFromXML(*C)) Items.push_back(std::move(R));
    }
    return true;
  }
  XML = std::make_unique<TXMLObject>();
  XML->XMLTagName = "Rooms";
  for (auto& R : Items)
    if (R) XML->AddChild(R->ExportToXML());
  return true;
}

std::unique_ptr<TXMLObject> TRooms::ExportToXML() {
  std::unique_ptr<TXMLObject> X;
  XMLConvert(X, true);
  return X;
}

bool TRooms::ExportToFile(std::string_view FName) {
  const std::unique_ptr<TXMLObject> X = ExportToXML();
  if (!X) return false;
  return X->SaveToFile(FName, true, false, false, false);
}

bool TRooms::ImportFromFile(std::string_view FName) {
  TXMLObject Doc;
  if (!LoadXMLFile(FName, Doc) || Doc.Children.empty()) return false;
  // The first child of the document is its root element; XMLConvert refuses it unless it is
  // "Rooms".
  return XMLConvert(Doc.Children.front(), false);
}

TRoomObject* TRooms::Find(std::string_view JID) const {
  const std::string Key = XMPPConstUnit::JIDKey(JID);
  // A linear search that folds every room's JID anew. The pointer returned belongs to Items and
  // ends with the room's entry there.
  for (const auto& R : Items)
    if (R && XMPPConstUnit::JIDKey(R->Data.JID) == Key) return R.get();
  return nullptr;
}

}  // namespace IMUnit
