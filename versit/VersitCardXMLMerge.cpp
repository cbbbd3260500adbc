// A contact or a note sent back by a SIF client, merged with what the client
// was never given: `KeepUnseenContactFields`, `KeepUnseenNoteFields`.
//
// A SIF client holds only what the SIF form carries (one mobile, three
// e-mail addresses without their kinds, one web page, no extension
// properties, ...) and sends the whole contact back on every change. Its
// contact replaces the stored one field by field where the client could see
// the field; what it could not see is taken from the stored contact.

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitUnit.h"
#include "versit/VersitXMLKept.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvCard;

namespace {

// What tells one entry of a list from another, whatever else the form kept
// of it: the number, the address, the web page, the IM address, the postal
// address's main parts, the attachment.
bool SameKey(const TvCardPhone& A, const TvCardPhone& B) { return A.Phone == B.Phone; }
bool SameKey(const TvCardEmail& A, const TvCardEmail& B) { return rtl::SameText(A.Email, B.Email); }
bool SameKey(const TvCardURL& A, const TvCardURL& B) { return A.URL == B.URL; }
bool SameKey(const TvCardIM& A, const TvCardIM& B) { return A.IM == B.IM; }
bool SameKey(const TvCardAddress& A, const TvCardAddress& B) {
  return A.Street == B.Street && A.Locality == B.Locality && A.Region == B.Region &&
         A.PostalCode == B.PostalCode && A.Country == B.Country;
}
bool SameKey(const TvAttachment& A, const TvAttachment& B) { return A.Name == B.Name && A.Value == B.Value; }

/// A list: unchanged as the client was given it, the stored list stays.
/// Otherwise the client's list, where each entry it sent back as it was
/// given is the stored entry it was written from (with what the form did
/// not carry of it), and after it the stored entries the client was never
/// given.
template <class T>
void MergeList(std::vector<T>& New, const std::vector<T>& Stored, const std::vector<T>& Seen) {
  if (New == Seen) {
    New = Stored;
    return;
  }
  // The stored entry each given entry was written from (by its key, each
  // stored entry once).
  std::vector<int> SourceOf(Seen.size(), -1);
  std::vector<bool> Given(Stored.size(), false);
  for (std::size_t S = 0; S < Seen.size(); ++S)
    for (std::size_t I = 0; I < Stored.size(); ++I)
      if (!Given[I] && SameKey(Stored[I], Seen[S])) {
        Given[I] = true;
        SourceOf[S] = static_cast<int>(I);
        break;
      }
  std::vector<bool> Used(Seen.size(), false);
  for (T& N : New)
    for (std::size_t S = 0; S < Seen.size(); ++S)
      if (!Used[S] && SourceOf[S] >= 0 && N == Seen[S]) {
        Used[S] = true;
        N = Stored[static_cast<std::size_t>(SourceOf[S])];
        break;
      }
  for (std::size_t I = 0; I < Stored.size(); ++I) {
    if (Given[I]) continue;
    bool Present = false;
    for (const T& N : New) Present = Present || SameKey(N, Stored[I]);
    if (!Present) New.push_back(Stored[I]);
  }
}

/// A field: as the client was given it, it is the stored one.
template <class T>
void MergeField(T& New, const T& Stored, const T& Seen) {
  if (New == Seen) New = Stored;
}

/// Kept properties and parameters: a stored one the client was not given
/// is added, unless the client's card has it (each entry of the three
/// counted once: a property may be kept twice with one value).
void MergeKept(TVersitAttributeList& New, const TVersitAttributeList& Stored, const TVersitAttributeList& Seen) {
  std::vector<bool> SeenTaken(Seen.size(), false), NewTaken(New.size(), false);
  const std::size_t Sent = New.size();
  auto Take = [](const TVersitAttributeList& List, std::size_t Count, std::vector<bool>& Taken,
                 const TVersitAttribute& E) {
    for (std::size_t I = 0; I < Count; ++I)
      if (!Taken[I] && SameKeptEntry(List[I], E)) {
        Taken[I] = true;
        return true;
      }
    return false;
  };
  for (const TVersitAttribute& E : Stored) {
    if (Take(Seen, Seen.size(), SeenTaken, E) || Take(New, Sent, NewTaken, E)) continue;
    New.push_back(E);
  }
}

}  // namespace

void KeepUnseenContactFields(TvCard& New, const TvCard& Stored, const TvCard& Seen) {
  MergeField(New.UID, Stored.UID, Seen.UID);
  MergeField(New.Class_, Stored.Class_, Seen.Class_);
  MergeField(New.Sex, Stored.Sex, Seen.Sex);
  MergeField(New.Categories, Stored.Categories, Seen.Categories);
  MergeField(New.FN, Stored.FN, Seen.FN);
  MergeField(New.Mailer, Stored.Mailer, Seen.Mailer);
  MergeField(New.Geo, Stored.Geo, Seen.Geo);
  // The note and its HTML form go together: a changed note has no HTML form
  // of the old one.
  if (New.Note == Seen.Note && New.AltNote == Seen.AltNote) {
    New.Note = Stored.Note;
    New.AltNote = Stored.AltNote;
  }
  MergeField(New.FBURL, Stored.FBURL, Seen.FBURL);
  MergeField(New.Key, Stored.Key, Seen.Key);
  MergeField(New.AssistantName, Stored.AssistantName, Seen.AssistantName);
  MergeField(New.ManagerName, Stored.ManagerName, Seen.ManagerName);
  MergeField(New.SpouseName, Stored.SpouseName, Seen.SpouseName);
  MergeField(New.NickName, Stored.NickName, Seen.NickName);
  MergeField(New.OfficeLocation, Stored.OfficeLocation, Seen.OfficeLocation);
  MergeField(New.SortString, Stored.SortString, Seen.SortString);
  MergeField(New.Name.FamilyName, Stored.Name.FamilyName, Seen.Name.FamilyName);
  MergeField(New.Name.GivenName, Stored.Name.GivenName, Seen.Name.GivenName);
  MergeField(New.Name.AddName, Stored.Name.AddName, Seen.Name.AddName);
  MergeField(New.Name.PrefixName, Stored.Name.PrefixName, Seen.Name.PrefixName);
  MergeField(New.Name.SuffixName, Stored.Name.SuffixName, Seen.Name.SuffixName);
  // A date and whether it has a year go together.
  if (New.BDay == Seen.BDay && New.BDayNoYear == Seen.BDayNoYear) {
    New.BDay = Stored.BDay;
    New.BDayNoYear = Stored.BDayNoYear;
  }
  if (New.Anniversary == Seen.Anniversary && New.AnniversaryNoYear == Seen.AnniversaryNoYear) {
    New.Anniversary = Stored.Anniversary;
    New.AnniversaryNoYear = Stored.AnniversaryNoYear;
  }
  MergeField(New.Org.Title, Stored.Org.Title, Seen.Org.Title);
  MergeField(New.Org.Role, Stored.Org.Role, Seen.Org.Role);
  MergeField(New.Org.OrgName, Stored.Org.OrgName, Seen.Org.OrgName);
  MergeField(New.Org.OrgUnit, Stored.Org.OrgUnit, Seen.Org.OrgUnit);
  MergeField(New.Org.OrgOtherUnit, Stored.Org.OrgOtherUnit, Seen.Org.OrgOtherUnit);
  MergeField(New.Org.Logo, Stored.Org.Logo, Seen.Org.Logo);
  MergeField(New.Photo, Stored.Photo, Seen.Photo);
  MergeList(New.URL, Stored.URL, Seen.URL);
  MergeList(New.Address, Stored.Address, Seen.Address);
  MergeList(New.Phone, Stored.Phone, Seen.Phone);
  MergeList(New.Email, Stored.Email, Seen.Email);
  MergeList(New.IM, Stored.IM, Seen.IM);
  MergeList(New.Attachments, Stored.Attachments, Seen.Attachments);
  MergeKept(New.X, Stored.X, Seen.X);
  MergeKept(New.X_Attributes, Stored.X_Attributes, Seen.X_Attributes);
}

void KeepUnseenNoteFields(VersitUnit::TvNote& New, const VersitUnit::TvNote& Stored, const VersitUnit::TvNote& Seen) {
  MergeField(New.UID, Stored.UID, Seen.UID);
  MergeField(New.Class_, Stored.Class_, Seen.Class_);
  MergeField(New.Categories, Stored.Categories, Seen.Categories);
  MergeField(New.Summary, Stored.Summary, Seen.Summary);
  MergeField(New.Body, Stored.Body, Seen.Body);
  // The description and its HTML form go together.
  if (New.Description == Seen.Description && New.AltDesc == Seen.AltDesc) {
    New.Description = Stored.Description;
    New.AltDesc = Stored.AltDesc;
  }
  MergeField(New.URL, Stored.URL, Seen.URL);
  MergeList(New.Attachments, Stored.Attachments, Seen.Attachments);
  MergeKept(New.X, Stored.X, Seen.X);
  MergeKept(New.X_Attributes, Stored.X_Attributes, Seen.X_Attributes);
}

}  // namespace VersitConvertUnit
