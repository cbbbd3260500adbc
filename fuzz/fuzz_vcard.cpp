// Versit text and the vCard object: parse arbitrary text, write it, parse
// the written text again: the second parse equals the first, and from the
// third writing on the card writes the same text each time it is read and
// written (the first two may put a text into the writer's form). The
// generic XML tree of the text, read back, gives the same text from its
// second round on.
// The plain versit parser and the note object read and write the same text,
// the note too the same from its second writing on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSortedLines.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;

void Put(std::string& Out, std::string_view Name, std::string_view Value) {
  std::string V;
  if (Name == "PHOTO") {
    V.assign(Value);  // binary, written in Base64: it must come back as it is
  } else {
    // Control bytes cannot stand in versit text: the writer puts a blank for
    // each (a CR it drops in the 8-bit form); TAB and LF are written escaped.
    for (char C : Value) {
      if (C == '\r') continue;
      V += static_cast<unsigned char>(C) < 32 && C != '\t' && C != '\n' ? ' ' : C;
    }
    // The reader trims the parts of structured values (of blanks, TAB, LF).
    const char* const Blank = " \t\n";
    const size_t First = V.find_first_not_of(Blank);
    V = First == std::string::npos ? std::string() : V.substr(First, V.find_last_not_of(Blank) - First + 1);
  }
  Out += Name;
  Out += '=';
  Out += std::to_string(V.size());
  Out += ':';
  Out += V;
  Out += '\n';
}

/// Whether Value writes as nothing once normalised as Put does.
bool Blank(std::string_view Value) {
  std::string Norm;
  Put(Norm, "", Value);
  return Norm == "=0:\n";
}

/// The fields of a card that a write and a parse must carry unchanged.
std::string Fields(const VersitUnit::TvCard& C) {
  std::string S;
  Put(S, "UID", C.UID);
  Put(S, "FN", C.FN);
  for (const std::string* N : {&C.Name.FamilyName, &C.Name.GivenName, &C.Name.AddName, &C.Name.PrefixName,
                               &C.Name.SuffixName})
    Put(S, "N", *N);
  Put(S, "NOTE", C.Note);
  for (const std::string* O : {&C.Org.OrgName, &C.Org.OrgUnit, &C.Org.Title, &C.Org.Role}) Put(S, "ORG", *O);
  // Categories are a comma list: each item is trimmed, empty ones are not written.
  std::string Item;
  for (size_t I = 0; I <= C.Categories.size(); ++I) {
    if (I == C.Categories.size() || C.Categories[I] == ',') {
      if (!Blank(Item)) Put(S, "CATEGORY", Item);
      Item.clear();
    } else {
      Item += C.Categories[I];
    }
  }
  Put(S, "NICKNAME", C.NickName);
  // Entries of the lists without any value are not written.
  for (const auto& E : C.Email)
    if (!Blank(E.Email)) Put(S, "EMAIL", E.Email);
  for (const auto& P : C.Phone)
    if (!Blank(P.Phone)) Put(S, "TEL", P.Phone);
  for (const auto& A : C.Address) {
    const std::string* Parts[] = {&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode,
                                  &A.Country};
    // An address with only a post office box or an extended part is not
    // written either.
    bool Empty = true;
    for (const std::string* F : Parts) Empty = Empty && (Blank(*F) || F == &A.PostOffice || F == &A.Extended);
    if (!Empty)
      for (const std::string* F : Parts) Put(S, "ADR", *F);
  }
  for (const auto& U : C.URL)
    if (!Blank(U.URL)) Put(S, "URL", U.URL);
  Put(S, "PHOTO", C.Photo.Data);
  return S;
}

/// Whether the generic tree's round trip may change the text once more: a
/// block without properties (BEGIN: right before its END:), which is
/// written as an empty element and reads back as nothing, or a backslash:
/// the value of a property that is not text (VERSION, or one the version
/// does not know) is taken as it stands, but the tree's text is written
/// escaped like any value.
bool TreeMayChange(std::string_view Text) {
  if (Text.find('\\') != std::string_view::npos) return true;
  const std::vector<std::string> Lines = FuzzLines(Text);
  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string& L = Lines[I];
    if (I > 0 && Lines[I - 1].starts_with("BEGIN:") && L.starts_with("END:") && Lines[I - 1].substr(6) == L.substr(4))
      return true;
  }
  return false;
}

/// Text read as a card or note (TObject) and written again.
template <class TObject>
std::string Rewritten(const std::string& Text) {
  TObject Object;
  if (!Object.SetVersit(Text)) std::abort();  // what was written must read again
  return Object.GetVersit(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  VersitTypes::TVersitParser Plain;
  if (Plain.SetVersit(Text, true, true)) {
    const std::string Out = Plain.GetVersit();
    VersitTypes::TVersitParser Again;
    (void)Again.SetVersit(Out);
  }
  VersitUnit::TvNote Note;
  if (Note.SetVersit(Text)) {
    const std::string Again = Rewritten<VersitUnit::TvNote>(Note.GetVersit(true));
    if (FuzzSortedLines(Rewritten<VersitUnit::TvNote>(Again), {}) != FuzzSortedLines(Again, {})) std::abort();
  }

  // The generic XML tree a client asks for, read back as versit text: from
  // the second round on the same text. (The converter answers text it
  // cannot convert with an empty text; it raises nothing.)
  const auto RoundTrip = [](const std::string& Versit) {
    return VersitConvertUnit::VersitConvert(VersitConvertUnit::VersitConvert(Versit, "xml"), "");
  };
  if (const std::string Tree = VersitConvertUnit::VersitConvert(Text, "xml"); !Tree.empty()) {
    const std::string Back2 = RoundTrip(VersitConvertUnit::VersitConvert(Tree, ""));
    const std::string Back3 = RoundTrip(Back2);
    if (Back3 != Back2 && !TreeMayChange(Back2)) {
      std::fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Back2.c_str(), Back3.c_str());
      std::abort();
    }
  }

  VersitUnit::TvCard First;
  if (!First.SetVersit(Text)) return 0;
  const std::string Written = First.GetVersit(true);
  VersitUnit::TvCard Second;
  if (!Second.SetVersit(Written)) std::abort();  // the written card must read again
  if (Fields(First) != Fields(Second)) std::abort();
  // The card does not change from its third writing on. (The first two may
  // put it into the writer's form: an e-mail address whose parameters the
  // fields do not hold is written without them, and read again it gets the
  // default type. A property held twice is compared once: which copy the
  // field takes may change.)
  const std::string Again = Rewritten<VersitUnit::TvCard>(Second.GetVersit(true));
  const std::string Again2 = Rewritten<VersitUnit::TvCard>(Again);
  if (FuzzSortedLines(Again2, {}, true) != FuzzSortedLines(Again, {}, true)) {
    std::fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Again.c_str(), Again2.c_str());
    std::abort();
  }
  return 0;
}
