#pragma once
// VersitUnit: the typed versit objects. `TXVersitParser` is their base: it
// keeps, across a parse and a rebuild from fields, every X- property, every
// property on its list of related names and every X- parameter, and puts
// them back when the object is written. `TvNote` is the vNote 1.1 object of
// the notes folder. `VersitProdID` is the PRODID the objects write.

#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"

namespace VersitUnit {

using AnsiString = std::string;
using VersitTypes::TVersitAttributeList;

/// Written as PRODID by the typed objects; empty (no PRODID line) unless the
/// hosting program sets it.
extern AnsiString VersitProdID;

/// The property of the server's online meetings, modelled by the calendar
/// object and therefore never kept as an X- property.
inline constexpr const char* kMeetingPropertyName = "X-ZANDREL-MEETING";

/// Name of the kept-parameter entry that keeps a property's group; no
/// parameter read from text can have it (a ':' ends the parameters).
inline constexpr std::string_view kGroupEntryName = ":GROUP";

/// Base of the typed versit objects: keeps what the fields do not model.
class TXVersitParser : public VersitTypes::TVersitParser {
 public:
  /// The inherited constructor, then ClearVersit(false).
  TXVersitParser();
  /// The inherited clearing; unless DataOnly, X and X_Attributes are emptied
  /// (X_Related stays).
  void ClearVersit(bool DataOnly) override;
  /// The inherited parse, then the kept properties and parameters are
  /// collected; the result is the parse's.
  bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false) override;
  /// Puts the kept properties and parameters back, then the inherited writing.
  AnsiString GetVersit(bool Recreate = false) override;
  /// Index in X of the first kept property named exactly Name (case
  /// counts); -1 when none.
  int FindX(std::string_view Name) const;

  /// Kept properties: Name (as stored, group prefix included), Value.
  TVersitAttributeList X;
  /// Names of further properties to keep (exact comparison).
  std::vector<AnsiString> X_Related;
  /// Kept parameters: Name, Value, PropName (the property's name, group
  /// prefix included), PropMD5. An entry named kGroupEntryName keeps the
  /// group of a property the fields model: the item of its bare name and
  /// digest is written in PropName's group again when it has none.
  TVersitAttributeList X_Attributes;
  /// Whole properties the caller keeps for the object (name with group,
  /// parameters, value and encoding as they are to be written); appended
  /// after the kept properties when the object is written. Emptied by a
  /// parse and by ClearVersit(false).
  VersitTypes::TVersitItems KeptItems;

 protected:
  /// Appends X and X_Attributes to the items (the putting back).
  void PutBackKept();
  /// The field a property Bare (the name without its group, in any case)
  /// is read into when the object reads that field from the last item of
  /// its names alone (one name for the field's names: OFFICE for X-OFFICE
  /// too); empty for any other property. A kept line of such a field goes
  /// before the object's own item when put back, so that the own one is
  /// read back again and the two do not change places from one copy to the
  /// next. Empty for every name by default.
  virtual std::string_view SingleField(std::string_view Bare) const;

  /// Held by a typed object's GetVersit: without Recreate the items and the
  /// nested text the object holds are given back when the writing is done,
  /// so the items built from the fields for one writing do not stay and a
  /// second writing does not write them twice.
  class TWritingScope {
   public:
    TWritingScope(TXVersitParser& P, bool Recreate);
    ~TWritingScope();
    TWritingScope(const TWritingScope&) = delete;
    TWritingScope& operator=(const TWritingScope&) = delete;

   private:
    TXVersitParser* FParser;
    VersitTypes::TVersitItems FItems;
    AnsiString FOther;
  };
};

/// A vNote 1.1 note.
class TvNote : public TXVersitParser {
 public:
  /// DefaultFormatVersion "1.1", then ClearVersit(false).
  TvNote();
  /// The inherited clearing; unless DataOnly the text fields, Class_ and the
  /// dates are emptied (URL and Attachments stay).
  void ClearVersit(bool DataOnly) override;
  /// The inherited parse, then the fields from the last item of each name.
  bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false) override;
  /// ClearVersit(true) only when Recreate, then GetItems, then the
  /// inherited writing.
  AnsiString GetVersit(bool Recreate = false) override;
  /// Fields to items (ObjectType, Version, ProdID and the properties).
  virtual void GetItems();

  AnsiString UID;
  VersitTypes::TVersitClass Class_ = VersitTypes::vcPublic;
  AnsiString Categories;  ///< separated by ','
  AnsiString Summary;
  AnsiString Description;
  AnsiString AltDesc;  ///< HTML form of the description
  AnsiString Body;
  AnsiString URL;
  AnsiString Temp;
  double Created = 0;
  double Modified = 0;
  double DTStamp = 0;
  std::vector<VersitTypes::TvAttachment> Attachments;
};

}  // namespace VersitUnit
