#pragma once
// Shared by the two directions of the contact mapping (GWVersitContacts.cpp,
// GWVersitContactsOut.cpp): the phone kinds, and the card's own properties
// that the contact's columns cannot hold.
//
// A property the columns cannot hold at all (a second number of one phone
// kind, a fourth e-mail address, GEO, SOUND, a LABEL without ADR, ...) is
// kept whole as an "extra": one attribute row of type `AttributeProperty`
// holding the property line, written back as it stands. A property whose
// value sits in a column but whose group, parameters or part of its value
// do not (an Apple item group, an e-mail TYPE, a post-office box, the time
// of a birthday, a third ORG unit) is kept whole as a "shadow" together
// with the text of its column value (the key): on the way out it takes the
// place of the property built from the columns while that value is
// unchanged, and is dropped once the value was changed elsewhere.

#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitCard.h"

namespace GWAttachments {
class TFileJournal;
}
namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWVersitUnit {

using AnsiString = std::string;

/// The phone kind code of a phone by its flags (first matching rule).
const char* ContactPhoneKind(const VersitTypes::TvCardPhone& P);
/// The kind of location row of an address by its flags (home, else work,
/// else postal, else other).
const char* ContactAddressKind(const VersitTypes::TvCardAddress& A);
/// The flags of a stored phone kind code.
void SetContactPhoneFlags(std::string_view Code, VersitTypes::TvCardPhone& P);
/// Adds to the card's phones the flags of the TEL type words that other
/// address books write for the phone kinds ("home2", "work2", "homefax",
/// "workfax", "main", "assistant", "assistantphone"; compared without
/// regard to case).
void ReadPhoneTypeWords(VersitUnit::TvCard& Card);

/// One kept property: the property line (unfolded, UTF-8, its group and
/// parameters as read) and, for a shadow, the key of its column value.
struct TKeptProperty {
  bool Shadow = false;
  AnsiString Key;
  AnsiString Line;
};

/// Where the importer put the card's list entries (indexes into the card's
/// lists; -1 where the entry reached no column).
struct TContactSlots {
  std::vector<int> EmailColumn;  ///< per e-mail: 1..3, or -1
  std::vector<int> IMColumn;     ///< per IM address: 1..3, or -1
  std::vector<bool> PhoneStored; ///< per phone: its kind's column holds it
  std::vector<bool> URLStored;   ///< per URL: a web page column holds it
  std::vector<char> AddressType; ///< per address: the location type letter
};

/// The properties of the parsed Card that its columns cannot hold (see
/// above). Card holds the fields as the importer stores them.
std::vector<TKeptProperty> CollectKeptProperties(VersitUnit::TvCard& Card, const TContactSlots& Slots);

/// Whether a kept X- property of the parsed Card comes back from its own
/// line rather than from an X- row: a value of parts (a ';' between them
/// that no backslash escapes, as in X-ANDROID-CUSTOM), which the row would
/// hold unescaped and give back as one text.
bool XPropertyKeptAsLine(const VersitUnit::TvCard& Card, const VersitTypes::TVersitItem& Item);

/// The property line of a parsed item, unfolded and in UTF-8: its name with
/// group and its parameters as read, the value in 8-bit escaping (binary
/// values base64 with ENCODING=b).
AnsiString KeptLine(const VersitTypes::TVersitItem& Item);
/// A kept property line as an item to write as it stands (value and
/// parameters vePlain); false when the line holds no value.
bool ParseKeptLine(std::string_view Line, VersitTypes::TVersitItem& Item);
/// A key as stored and compared (line ends take no part).
AnsiString KeyText(std::string_view Key);
/// Whether a value as written holds a ',' that a backslash escapes (a ','
/// inside one entry of a list).
bool HoldsEscapedComma(std::string_view Raw);

/// The `AtrParam` of a kept property's attribute row: its position on the
/// card (row ids do not keep the order in which rows were written), ";",
/// "extra" or "shadow:" and the key. Reading answers the position.
AnsiString KeptPropertyParam(const TKeptProperty& P, size_t Position);
size_t ReadKeptPropertyParam(std::string_view Param, TKeptProperty& P);

/// The parts of addresses that the rows have no column for (the post
/// office box and the extended address), given back to the card's
/// addresses from their kept lines, for the forms written from the fields
/// alone (synchronisation XML) and the card a caller merges into. Each
/// address line fills the first address of its key (of its own kind first)
/// whose parts are empty.
void AddressPartsFromKept(VersitUnit::TvCard& Card, const std::vector<TKeptProperty>& Kept);

/// The kept properties of the stored contact ContactID (its attribute
/// rows), in the order of its card.
std::vector<TKeptProperty> StoredKeptProperties(std::string_view GroupSessionID, std::string_view ContactID);

/// The list entries of a card: numbers, e-mail and IM addresses, web pages,
/// addresses.
struct TCardEntries {
  explicit TCardEntries(const VersitUnit::TvCard& Card)
      : Phone(Card.Phone), Email(Card.Email), IM(Card.IM), URL(Card.URL), Address(Card.Address) {}
  std::vector<VersitTypes::TvCardPhone> Phone;
  std::vector<VersitTypes::TvCardEmail> Email;
  std::vector<VersitTypes::TvCardIM> IM;
  std::vector<VersitTypes::TvCardURL> URL;
  std::vector<VersitTypes::TvCardAddress> Address;
};

/// Kept without the shadows of the list entries that Card holds and Before
/// does not hold as they are: the old line of an entry a client changed in
/// a part its key leaves out (a number moved to another kind) would take
/// the changed entry's place.
std::vector<TKeptProperty> KeptBesideChangedEntries(const std::vector<TKeptProperty>& Kept, const TCardEntries& Before,
                                                    const VersitUnit::TvCard& Card);

/// Puts kept properties onto a card built from the rows for the time one
/// text is written: extras are appended; each shadow whose key still
/// matches a field takes that field's place (the field is set aside and
/// given back when this object ends). Shadows that match no field are
/// dropped. Extras and shadows keep the order of Kept (the card's).
class TKeptPropertyWriter {
 public:
  TKeptPropertyWriter(VersitUnit::TvCard& Card, const std::vector<TKeptProperty>& Kept);
  ~TKeptPropertyWriter();
  TKeptPropertyWriter(const TKeptPropertyWriter&) = delete;
  TKeptPropertyWriter& operator=(const TKeptPropertyWriter&) = delete;

 private:
  VersitUnit::TvCard& Card;
  VersitUnit::TvCard Saved;  // fields set aside for the writing
  size_t KeptBefore = 0;
  std::vector<VersitTypes::TVersitItem> Extras;  // stay on the card after the writing
};

/// The end of an import's transaction: the session's transaction is
/// unlocked; when that fails, Answer is cleared, the error is 10 and the
/// journal's files are rolled back, otherwise they are committed.
void FinishImport(GWHelperUnit::TGWSessionObject& O, GWAttachments::TFileJournal& Journal, AnsiString& Answer);
/// The ";EXRESULT" answer of an import: a result table of the stored item's
/// id (column IDColumn) and whether an existing item was changed.
AnsiString ImportResultTable(std::string_view IDColumn, std::string_view ID, bool Modified);

/// The MIME type of image data by its first bytes (JPEG, PNG, GIF, BMP,
/// WebP, TIFF); empty when not recognised.
AnsiString ImageMimeType(std::string_view Data);

}  // namespace GWVersitUnit
