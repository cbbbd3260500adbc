#pragma once
// The vCard object: `TvCard` turns vCard text of versions 2.1, 3.0 and 4.0
// into typed fields (name parts, addresses, telephones, e-mail and instant
// messaging addresses, web addresses, photo and logo, organisation, dates,
// group kind and members) and builds vCard text from them. Properties it
// does not model are kept by its base `TXVersitParser` (every X- property,
// the vCard 4.0 properties of its related list, X- parameters) and written
// back. This header also holds the vCard type-name tables of the versit
// module.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"

namespace VersitTypes {

// ---- Type names of list entries ----------------------------------------------

enum TVersitAddress : uint8_t { vcNone, vcDOM, vcINTL, vcPOSTAL, vcPARCEL, vcHOME, vcWORK, vcPREF };
enum TVersitURL : uint8_t { vuNone, vuHOME, vuWORK };
enum TVersitPhone : uint8_t {
  vpNone, vpPREF, vpWORK, vpHOME, vpVOICE, vpFAX, vpMSG, vpCELL, vpPAGER, vpBBS, vpMODEM,
  vpCAR, vpISDN, vpVIDEO, vpPCS, vpXRADIO, vpXHEARING, vpXTELEX, vpXCALLBACK, vpXASSISTANT
};
enum TVersitEmail : uint8_t {
  veINTERNET, veAOL, veAppleLink, veATTMail, veCIS, veeWorld, veIBMMail, veMCIMail,
  vePOWERSHARE, vePRODIGY, veTLX, veX400, vePREF
};
enum TVersitIM : uint8_t { vimPERSONAL, vimBUSINESS, vimHOME, vimWORK, vimMOBILE, vimPREF };
enum TVersitKind : uint8_t { vkIndividual = 0, vkGroup = 1, vkOrg = 2 };

/// The type name written and recognised (without regard to case) for each
/// member; an empty entry is never written.
extern const char* const VAddressType[8];
extern const char* const VURLType[3];
extern const char* const VPhoneType[20];
extern const char* const VEmailType[13];
extern const char* const VIMType[6];
extern const char* const VKindType[3];

// ---- Records of the vCard object ---------------------------------------------

struct TvCardAddress {
  std::array<bool, 8> Types{};  ///< indexed by TVersitAddress
  AnsiString PostOffice, Extended, Street, Locality, Region, PostalCode, Country;
  AnsiString Label_;
  bool operator==(const TvCardAddress&) const = default;
};

struct TvCardPhone {
  std::array<bool, 20> Types{};  ///< indexed by TVersitPhone
  AnsiString Phone;
  bool operator==(const TvCardPhone&) const = default;
};

struct TvCardURL {
  std::array<bool, 3> Types{};  ///< indexed by TVersitURL
  AnsiString URL;
  bool operator==(const TvCardURL&) const = default;
};

struct TvCardEmail {
  std::array<bool, 13> Types{};  ///< indexed by TVersitEmail
  bool Primary = false;          ///< carried for the groupware; not read or written here
  AnsiString Email;
  AnsiString Name;
  bool operator==(const TvCardEmail&) const = default;
};

struct TvCardIM {
  std::array<bool, 6> Types{};  ///< indexed by TVersitIM
  AnsiString IM;
  bool operator==(const TvCardIM&) const = default;
};

struct TvCardPicture {
  AnsiString Data;   ///< the image bytes
  AnsiString Type_;  ///< such as "image/jpeg"
  bool operator==(const TvCardPicture&) const = default;
};

struct TvCardOrg {
  AnsiString Title, Role;
  TvCardPicture Logo;
  AnsiString OrgName, OrgUnit, OrgOtherUnit;
};

}  // namespace VersitTypes

namespace VersitUnit {

/// The properties of vCard 4.0 that the object does not model but keeps.
inline constexpr const char* kVCardRelatedProperties = "RELATED;SOURCE;NAME;DDAY;BIRTH;DEATH;LANG;CALURI;TZ";

/// Rewrites the items of a vCard written in the 8-bit form so that every
/// line is in the syntax of Version (3.0 or 4.0; other versions are left as
/// they are), whatever syntax a kept property came in: bare parameters
/// become TYPE values; quoted-printable and base64 text is decoded and the
/// character set dropped (text is UTF-8); text values are escaped again the
/// way the version escapes; binary values are data: URIs in 4.0; media type
/// words follow the version (TYPE=PNG in 3.0, the data: URI's type or
/// MEDIATYPE in 4.0); dates, GEO and TZ take the version's form; LABEL goes
/// onto its address as the LABEL parameter in 4.0; and a property the
/// version does not have is written as the extension property "X-" + its
/// name (ANNIVERSARY as X-ANNIVERSARY in 3.0, MAILER as X-MAILER in 4.0),
/// and so are the names no version has that the card object writes (OFFICE,
/// DTSTAMP); a card reads these extension properties back into its fields.
void VCardItemsToVersion(VersitTypes::TVersitItems& Items, std::string_view Version);

/// Text as a parameter value of vCard Version (a name in CN=): in 4.0 with
/// the caret escapes of RFC 6868 (^n, ^', ^^); below 4.0 as it stands,
/// without quotes and backslashes, which no parameter value of 2.1 or 3.0
/// can hold. Quoted when it holds ":", ";" or ",".
AnsiString VCardParamText(std::string_view Text, std::string_view Version);

/// The media type a type word names for the property Bare (PHOTO, LOGO,
/// SOUND, KEY): JPEG of a photo is image/jpeg, OGG of a sound audio/ogg,
/// PGP of a key application/pgp-keys; a word holding '/' is a media type
/// already (answered in lower case); empty when the word names none.
AnsiString VCardMediaType(std::string_view Bare, std::string_view Word);

/// The text of a contact as UTF-8: a UTF-16 text (little- or big-endian,
/// with a byte-order mark, or without one when its first characters are
/// ASCII, as a card's are: a NUL byte in every second place) is converted;
/// a UTF-8 byte-order mark is removed; any other text is answered as it is.
AnsiString VersitTextToUTF8(std::string_view Text);
/// The same without a copy: a view into Text, or into Converted when the
/// text had to be converted (valid while both live unchanged).
std::string_view VersitTextToUTF8(std::string_view Text, AnsiString& Converted);

/// A contact. Read: `SetVersit` with the text, then the fields. Write: fill
/// the fields (and `Data.Version` or `Data.Format` for a given form), then
/// `GetVersit(true)`.
class TvCard : public TXVersitParser {
 public:
  /// Related list from kVCardRelatedProperties, DefaultFormatVersion "3.0"
  /// (a parsed version below 3.0 is written back in the 7-bit form); the
  /// object starts as ClearVersit(false) leaves it.
  TvCard();

  /// The inherited clearing; unless DataOnly every field is emptied, except
  /// Categories, _VKind and _VMember.
  void ClearVersit(bool DataOnly) override;
  /// Parses a vCard (raw values kept for the structured properties) and
  /// fills the fields; the result is the parse's (false without a BEGIN
  /// line or when a limit of the parser was broken).
  bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false) override;
  /// With Recreate the items are emptied first; then the items built from
  /// the fields are appended, the kept properties added, every line put
  /// into the syntax of the card's version (VCardItemsToVersion, 8-bit
  /// form) and the card written (CR LF line ends). Without Recreate the card
  /// holds afterwards the items it held before, so every call writes the
  /// same card.
  AnsiString GetVersit(bool Recreate = false) override;
  /// Appends the items built from the fields (sets ObjectType, an empty
  /// Version to "4.0" in the 8-bit and "2.1" in the 7-bit form, ProdID).
  virtual void GetItems();
  /// _VKind/_VMember: "KIND"/"MEMBER" for version 4.0 and later, else
  /// "X-KIND"/"X-MEMBER".
  void SetVersionKeys();

  AnsiString UID;
  VersitTypes::TVersitClass Class_ = VersitTypes::vcPublic;
  VersitTypes::TVersitKind Kind = VersitTypes::vkIndividual;
  uint32_t Sex = 0;       ///< 0 none, else the SEX number
  AnsiString Categories;  ///< separated by ','
  AnsiString FN, Mailer, Geo, Note;
  AnsiString AltNote;  ///< HTML form of the note
  AnsiString FBURL;
  AnsiString Key;  ///< bytes of a public key or certificate
  std::vector<VersitTypes::TvCardURL> URL;
  AnsiString AssistantName, ManagerName, SpouseName, NickName, OfficeLocation, SortString;
  double Created = 0, Modified = 0, DTStamp = 0;
  VersitTypes::TvCardName Name;
  double BDay = 0, Anniversary = 0;  ///< dates; 0 not set
  /// The date is a day of the year without a year (--MMDD; see VSetCardDate).
  bool BDayNoYear = false, AnniversaryNoYear = false;
  VersitTypes::TvCardOrg Org;
  VersitTypes::TvCardPicture Photo;
  std::vector<VersitTypes::TvCardAddress> Address;
  std::vector<VersitTypes::TvCardPhone> Phone;
  std::vector<VersitTypes::TvCardEmail> Email;
  std::vector<VersitTypes::TvCardIM> IM;
  std::vector<VersitTypes::TvAttachment> Attachments;
  AnsiString _VKind;    ///< property name of the kind in this version
  AnsiString _VMember;  ///< property name of group members in this version

 protected:
  /// The single fields (NOTE, FN, TITLE, OFFICE for X-OFFICE too, ...):
  /// each is read from the last item of its names.
  std::string_view SingleField(std::string_view Bare) const override;

 private:
  /// Item: the last PHOTO or LOGO (PropName), the last KEY; null for none.
  void ReadPicture(VersitTypes::TVersitItem* Item, std::string_view PropName, VersitTypes::TvCardPicture& Picture);
  void ReadKey(VersitTypes::TVersitItem* Item);
  /// Text properties that came Base64-encoded: non-UTF-8 bytes read in the
  /// system code page.
  void ReadBase64Texts();
  void KeepReference(const VersitTypes::TVersitItem& Item);
  /// Lists: the items of each name of the lists, in their order (indexed
  /// as the names in the source file).
  void ReadLists(std::vector<VersitTypes::TVersitItem*>* Lists);
  void DropModelledKept();
  void WritePicture(std::string_view PropName, VersitTypes::TvCardPicture& Picture);
  template <std::size_t N>
  void WriteTypes(VersitTypes::TVersitItem& Item, const std::array<bool, N>& Types,
                  const char* const* Table);
};

}  // namespace VersitUnit
