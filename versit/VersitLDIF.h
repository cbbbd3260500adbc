#pragma once
// VersitLDIF: contacts exchanged with LDAP directories and Active Directory
// as LDIF records (RFC 2849 lines of an attribute name, a colon and a
// value). `LDIFTovCard` turns one record into vCard text through a
// pluggable converter (`TLDIFTovCard`; `TLDIFTovCardDefault` holds the
// built-in attribute map), `LDIFToMultiplevCard` does so for a text of
// several records, and `vCardToLDIF` writes a contact as LDIF attribute
// lines. Nothing here reports failure: unreadable input gives less output.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "versit/VersitTypes.h"

namespace VersitUnit {
class TvCard;
}

namespace VersitConvertUnit {

using AnsiString = std::string;

/// A converter of LDIF records: it is handed every attribute of a record in
/// turn, then asked for the contact.
class TLDIFTovCard : public rtl::TObject {
 public:
  /// Takes one attribute of the current record: Item->Name is the
  /// lower-case attribute name, Item->Value the decoded value, and
  /// Item->Encoding is veBase64 when the value arrived Base64-encoded ("::")
  /// or was read from a URL (the value then holds the bytes).
  virtual void ProcessLDIFItem(VersitTypes::TVersitItem* Item) = 0;
  /// Finishes the record and returns its vCard text (empty when no record
  /// was begun). With avCard the vCard object passes to the caller too (it
  /// stays empty when no record was begun).
  virtual AnsiString GetvCard(std::unique_ptr<VersitUnit::TvCard>* avCard = nullptr) = 0;
};

/// The built-in attribute map (inetOrgPerson and Active Directory names).
/// An attribute outside the map becomes a property of the vCard with the
/// upper-case attribute name ("BEGIN", "END" and "VERSION", which would
/// change the card's structure, as "X-LDIF-BEGIN" and so on); a value that
/// is not text (control bytes, or bytes that are not UTF-8) is kept there
/// Base64-encoded.
class TLDIFTovCardDefault : public TLDIFTovCard {
 public:
  /// With RememberKnownADFields every attribute, mapped or not, is also kept
  /// as such a property.
  explicit TLDIFTovCardDefault(bool RememberKnownADFields = false);
  ~TLDIFTovCardDefault() override;

  void ProcessLDIFItem(VersitTypes::TVersitItem* Item) override;
  AnsiString GetvCard(std::unique_ptr<VersitUnit::TvCard>* avCard = nullptr) override;

  /// Drops the contact being built; the next attribute begins a new record.
  void ResetParser();
  /// Appends an address of the given types from a "$"-separated value
  /// (street, locality, region, postal code, country; parts trimmed).
  void SetAddress(std::string_view Addr, std::initializer_list<uint8_t> Types);
  /// Fills the parts of the work address assembled from separate attributes
  /// (appended on first use); a part already set stays.
  void AppendToSplittedWorkAddr(std::string_view Street, std::string_view Locality, std::string_view Region,
                                std::string_view PostalCode, std::string_view Country);
  /// Appends a telephone with the given types; nothing for an empty value.
  void AddPhone(std::string_view Val, std::initializer_list<uint8_t> Types);
  /// Appends an e-mail address; nothing for an empty value.
  void AddEmail(std::string_view Val, uint8_t Type_, bool Primary);

  bool FParsing = false;
  /// Index in the vCard's address list of the assembled work address; -1
  /// when there is none yet.
  int SplitAddrIdx = -1;
  std::unique_ptr<VersitUnit::TvCard> vCard;
  bool FRememberKnownADFields = false;

 private:
  /// Keeps the attribute as a raw property of the vCard.
  void AddRaw(const VersitTypes::TVersitItem& Item);
  /// Sets a field that holds one value from the attribute Item: a value it
  /// already held from another attribute (a directory's names are often
  /// multi-valued: cn: Barbara Jensen, cn: Babs Jensen) is kept as a raw
  /// property of that attribute's name rather than lost.
  void SetSingle(AnsiString& Field, const VersitTypes::TVersitItem& Item, AnsiString Value);
  /// The attribute each field set by SetSingle came from.
  std::vector<std::pair<const AnsiString*, AnsiString>> FSetBy;
};

/// A versit parser whose items are LDIF lines: an item is written as its
/// name, ":" and a blank and its value, or, when the value cannot stand as
/// an LDIF string (a line break, NUL, a leading blank, ":" or "<", a
/// trailing blank or control byte), as its name, "::", a blank and the
/// value Base64-encoded on one line.
class TLDIFObject : public VersitTypes::TVersitParser {
 public:
  AnsiString GetVersitItem(VersitTypes::TVersitItem& Item) override;

 protected:
  void AppendVersitItem(AnsiString& Out, VersitTypes::TVersitItem& Item) override { Out += GetVersitItem(Item); }
};

/// Raised by `LDIFTovCard` and `LDIFToMultiplevCard` for a text they refuse:
/// a value to be read from a URL that may not be read, or a text beyond
/// the limits of `LDAPUnit::ReadLDIFRecords`. The message says which line.
class ELDIFError : public rtl::ExceptionClass<ELDIFError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "ELDIFError";
};

/// The vCard text of one LDIF record, its lines read as RFC 2849 has them
/// (`LDAPUnit::ReadLDIFRecords`: folded lines joined, comments and the
/// version line left out, any number of blanks after the colon as FILL,
/// "::" values Base64-decoded; no escapes), attribute options dropped from
/// the names ("cn;lang-de" is a cn), text values losing their trailing white
/// space only, e-mail aliases of other address types than SMTP in
/// "othermailbox" and "proxyaddresses" left out. A "name:< URL" value is
/// read only from a file inside URLFolder; otherwise the text is refused
/// with `ELDIFError`. Without aConverter a `TLDIFTovCardDefault` made with
/// RememberKnownADFields is used. With rvCard the vCard object passes to
/// the caller. Empty when the record holds no attribute.
AnsiString LDIFTovCard(std::string_view Str, TLDIFTovCard* aConverter = nullptr,
                       std::unique_ptr<VersitUnit::TvCard>* rvCard = nullptr, bool RememberKnownADFields = false,
                       std::string_view URLFolder = {});
/// The vCard texts of all records of Str, concatenated in order. Records
/// are separated by an empty line (CR LF or LF line ends); lines are read
/// as `LDIFTovCard` reads them (URL values, refusal). One converter
/// (aConverter, or a default one without remembered fields) serves all.
AnsiString LDIFToMultiplevCard(std::string_view Str, TLDIFTovCard* aConverter = nullptr,
                               std::string_view URLFolder = {});
/// The LDIF attribute lines of the contact (no "dn" line; CR LF after every
/// line): info, cn, displayName, givenName, sn, o, ou, title, labeledURI,
/// postal addresses, telephones and e-mail addresses. Empty values are left
/// out; a telephone or e-mail already written is not written again.
AnsiString vCardToLDIF(VersitUnit::TvCard& vCard);

}  // namespace VersitConvertUnit
