// The card the CSV import builds for a row, on arbitrary field values: the
// values are read as the import reads its file (CSVTextToUTF8), made into
// the row's vCard and read by the vCard object, alone and after the
// contacts store kept it, and every value comes back in its field (a line
// break as CR LF; the parts of the name perhaps without the blanks and
// control bytes around them, which the card reader may trim) - no value of
// a row can add a property, a name part or another address, nor be lost.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnit.h"
#include "csvimport/PellomarUnit.h"
#include "fuzz/FuzzStore.h"
#include "groupware/GWAPIUnit.h"
#include "versit/VersitCard.h"

namespace {

constexpr size_t kMaxInput = 4096;

/// A value as the card gives it back: CR LF, CR and LF each one line break
/// of the object's form, CR LF.
std::string Lines(std::string_view V) {
  std::string Out;
  for (size_t I = 0; I < V.size(); ++I) {
    if (V[I] == '\r' || V[I] == '\n') {
      if (V[I] == '\r' && I + 1 < V.size() && V[I + 1] == '\n') ++I;
      Out += "\r\n";
    } else {
      Out += V[I];
    }
  }
  return Out;
}

/// Without the blanks and control bytes around it (what the card reader
/// may trim off a part of a name, and the store off an address), and with a
/// blank for each control byte inside but TAB and the line breaks (as the
/// card writer puts them).
std::string Trimmed(std::string_view V) {
  std::string L = Lines(V);
  for (char& C : L)
    if (static_cast<unsigned char>(C) < 32 && C != '\t' && C != '\r' && C != '\n') C = ' ';
  size_t From = 0, To = L.size();
  while (From < To && static_cast<unsigned char>(L[From]) <= 32) ++From;
  while (To > From && static_cast<unsigned char>(L[To - 1]) <= 32) --To;
  return L.substr(From, To - From);
}

void Differs(const char* What, const std::string& Want, const std::string& Got) {
  std::fprintf(stderr, "%s: want [%s] got [%s]\n", What, Want.c_str(), Got.c_str());
  std::abort();
}

/// Every value of the row in its field of the card Text (Stored: as the
/// store wrote it back).
void Check(const std::string& Text, const PellomarUnit::TContactInfo& Contact, bool Stored) {
  VersitUnit::TvCard Read;
  if (!Read.SetVersit(Text)) Differs(Stored ? "stored card" : "card", "a card", Text);
  // (The store makes a display name of the name or the address for a
  // contact without one.)
  if (Stored ? !Trimmed(Contact.ContactDislayname).empty() && Trimmed(Read.FN) != Trimmed(Contact.ContactDislayname)
             : Read.FN != Lines(Contact.ContactDislayname))
    Differs("FN", Lines(Contact.ContactDislayname), Read.FN);
  // (And a name of the display name for a contact without a name.)
  if (!Stored || !Trimmed(Contact.ContactSurname).empty() || !Trimmed(Contact.ContactName).empty()) {
    if (Trimmed(Read.Name.FamilyName) != Trimmed(Contact.ContactSurname))
      Differs("family name", Trimmed(Contact.ContactSurname), Read.Name.FamilyName);
    if (Trimmed(Read.Name.GivenName) != Trimmed(Contact.ContactName))
      Differs("given name", Trimmed(Contact.ContactName), Read.Name.GivenName);
    if (!Read.Name.AddName.empty() || !Read.Name.PrefixName.empty() || !Read.Name.SuffixName.empty())
      Differs("other name parts", "", Read.Name.AddName + Read.Name.PrefixName + Read.Name.SuffixName);
  }
  // A row without an address gives an empty EMAIL line, which the reader
  // (or the store, for one of blanks only) may leave out.
  const std::string Email = Lines(Contact.ContactEmail);
  if (Read.Email.size() != 1 && !(Trimmed(Email).empty() && Read.Email.empty()))
    Differs("e-mail count", "1", std::to_string(Read.Email.size()));
  // (The store trims an address of the blanks and control bytes around it.)
  if (!Read.Email.empty() && Trimmed(Read.Email[0].Email) != Trimmed(Email)) Differs("e-mail", Email, Read.Email[0].Email);
  if (!Read.Address.empty() || !Read.Phone.empty()) Differs("further properties", "", Text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  // The fields of a row, parted by the byte 0x1F (what the CSV reader hands
  // over holds no delimiter of its own).
  const std::string Text = PellomarUnit::CSVTextToUTF8(std::string_view(reinterpret_cast<const char*>(Data), Size));
  // A file with a zero byte is refused before any row is read. A UTF-16
  // file can hold the noncharacters U+FFFE and U+FFFF, which the card
  // reader does not take for UTF-8 (it reads such a value in the code page).
  if (Text.find('\0') != std::string::npos || !StringUnit::IsValidUTF8(Text)) return 0;
  std::string Fields[4];
  size_t N = 0;
  for (char C : Text) {
    if (C == '\x1F') {
      if (++N == 4) return 0;
    } else {
      Fields[N] += C;
    }
  }
  PellomarUnit::TContactInfo Contact;
  Contact.ContactEmail = Fields[0];
  Contact.ContactName = Fields[1];
  Contact.ContactSurname = Fields[2];
  Contact.ContactDislayname = Fields[3];

  const std::string Card = PellomarUnit::ContactVCard(Contact);
  Check(Card, Contact, false);
  // The road's end: the card stored in a contacts folder and read back.
  fuzzstore::TStore& St = fuzzstore::Store();
  fuzzstore::EmptyContacts(St);
  const std::string ID = GWAPIUnit::AddvCard(St.FolderSession, Card, "", "");
  if (ID.empty()) Differs("stored", "an id", Card);
  Check(GWAPIUnit::GetvCard(St.FolderSession, ID, ""), Contact, true);
  return 0;
}
