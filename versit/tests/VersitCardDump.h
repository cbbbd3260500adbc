/*
 * Turns a card text into one long string that two runs can be compared by. Card drives it: it
 * reads the text, has Parser and Fields write out the raw items and the card's fields, then adds
 * the written forms, the result of reading them back, and the note object and plain parser on the
 * same text. Line, Esc, Num and Flags fix the format of each value, so a change in them changes
 * each stored dump. The order of the steps matters, because one TvCard is used throughout and is
 * altered as it goes.
 */
#pragma once
// A readable dump of everything a vCard object holds after a parse and of
// every text it writes (each version and form), for the golden tests: a
// change in any field, kept property, item or written byte shows as a
// difference in the dump.

#include <cstdio>
#include <string>
#include <string_view>

#include "versit/VersitCard.h"
#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"

namespace VersitCardDump {

/// Bytes outside printable ASCII (and the backslash) as \xHH.
inline std::string Esc(std::string_view S) {
  std::string R;
  R.reserve(S.size() + 8);
  // The bytes are taken as unsigned, so those from 128 up compare as large numbers and print as
  // two hex digits. CR and LF become \x0D\x0A, which keeps each value on one line, and a backslash
  // becomes \x5C, so text that already holds "\x0D" cannot be mistaken for an escaped byte.
  for (unsigned char C : S) {
    if (C >= 32 && C < 127 && C != '\\') {
      R += static_cast<char>(C);
    } else {
      char B[8];
      std::snprintf(B, sizeof B, "\\x%02X", C);
      R += B;
    }
  }
  return R;
}

inline std::string Num(double D) {
  char B[40];
  // Seventeen significant digits are enough to tell any two doubles apart, so even the smallest
  // change in a date shows in the dump.
  std::snprintf(B, sizeof B, "%.17g", D);
  return B;
}

// One digit for each slot of the array in index order: a set of four with the second one set gives
// 0100. A new type in the array lengthens the string.
template <std::size_t N>
std::string Flags(const std::array<bool, N>& T) {
  std::string R;
  for (bool B : T) R += B ? '1' : '0';
  return R;
}

inline void Line(std::string& Out, std::string_view Key, std::string_view Value) {
  Out += Key;
  Out += ": ";
  Out += Esc(Value);
  Out += '\n';
}

inline void Attributes(std::string& Out, std::string_view Key, const VersitTypes::TVersitAttributeList& L) {
  for (const VersitTypes::TVersitAttribute& A : L)
    Out += std::string(Key) + ": " + Esc(A.Name) + " = " + Esc(A.Value) + " | " + Esc(A.PropName) + " | " +
           A.PropMD5 + " | " + std::to_string(A.Encoding) + '\n';
}

inline void Parser(std::string& Out, const VersitTypes::TVersitParser& P) {
  Line(Out, "ObjectType", P.Data.ObjectType);
  Line(Out, "Version", P.Data.Version);
  Line(Out, "Format", std::to_string(P.Data.Format));
  Line(Out, "Method", P.Data.Method);
  Line(Out, "ProdID", P.Data.ProdID);
  Line(Out, "Other", P.Data.Other);
  Line(Out, "ParseError", P.ParseError);
  for (const VersitTypes::TVersitItem& I : P.Data.Items) {
    Out += "Item: " + Esc(I.Name) + " enc " + std::to_string(I.Encoding) + '\n';
    Line(Out, "  Value", I.Value);
    // The line is left out when there is no plain text, so its appearance is itself a difference
    // in the dump.
    if (!I.PlainText().empty()) Line(Out, "  Plain", I.PlainText());
    Attributes(Out, "  Param", I.Attributes);
  }
}

inline void Fields(std::string& Out, const VersitUnit::TvCard& C) {
  Line(Out, "UID", C.UID);
  Out += "Class " + std::to_string(C.Class_) + " Kind " + std::to_string(C.Kind) + " Sex " + std::to_string(C.Sex) + '\n';
  Line(Out, "Categories", C.Categories);
  Line(Out, "FN", C.FN);
  Line(Out, "Mailer", C.Mailer);
  Line(Out, "Geo", C.Geo);
  Line(Out, "Note", C.Note);
  Line(Out, "AltNote", C.AltNote);
  Line(Out, "FBURL", C.FBURL);
  Line(Out, "Key", C.Key);
  for (const auto& U : C.URL) Line(Out, "URL " + Flags(U.Types), U.URL);
  Line(Out, "Assistant", C.AssistantName);
  Line(Out, "Manager", C.ManagerName);
  Line(Out, "Spouse", C.SpouseName);
  Line(Out, "Nick", C.NickName);
  Line(Out, "Office", C.OfficeLocation);
  Line(Out, "Sort", C.SortString);
  Out += "Dates " + Num(C.Created) + " " + Num(C.Modified) + " " + Num(C.DTStamp) + " " + Num(C.BDay) + " " +
         Num(C.Anniversary) + " " + std::to_string(C.BDayNoYear) + std::to_string(C.AnniversaryNoYear) + '\n';
  // The five parts share one key, so their order in this list is what tells them apart in the
  // dump. Empty parts are written too and keep the places fixed.
  for (const std::string* N :
       {&C.Name.FamilyName, &C.Name.GivenName, &C.Name.AddName, &C.Name.PrefixName, &C.Name.SuffixName})
    Line(Out, "N", *N);
  for (const std::string* O : {&C.Org.Title, &C.Org.Role, &C.Org.OrgName, &C.Org.OrgUnit, &C.Org.OrgOtherUnit})
    Line(Out, "Org", *O);
  Line(Out, "Logo " + C.Org.Logo.Type_, C.Org.Logo.Data);
  Line(Out, "Photo " + C.Photo.Type_, C.Photo.Data);
  for (const auto& A : C.Address) {
    Out += "Address " + Flags(A.Types) + '\n';
    for (const std::string* F :
         {&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode, &A.Country, &A.Label_})
      Line(Out, "  Part", *F);
  }
  for (const auto& P : C.Phone) Line(Out, "Phone " + Flags(P.Types), P.Phone);
  for (const auto& E : C.Email) Line(Out, "Email " + Flags(E.Types) + " " + Esc(E.Name), E.Email);
  for (const auto& I : C.IM) Line(Out, "IM " + Flags(I.Types), I.IM);
  for (const auto& A : C.Attachments)
    Line(Out, "Attach " + std::to_string(A.ValueType) + " " + Esc(A.Name) + " " + Esc(A.Type_), A.Value);
  Line(Out, "VKind", C._VKind);
  Line(Out, "VMember", C._VMember);
  Attributes(Out, "X", C.X);
  Attributes(Out, "XAttr", C.X_Attributes);
}

/// Parse, fields, the written card (twice, and without recreating), the
/// written card read again, and the card written in 4.0, 3.0 and 2.1.
inline std::string Card(std::string_view Text) {
  std::string Out;
  VersitUnit::TvCard C;
  Out += "== parse " + std::to_string(C.SetVersit(Text)) + '\n';
  Parser(Out, C);
  Fields(Out, C);
  // The first written text is kept, as it is the one read back below. Writing it again right after
  // shows whether a write changes what the next one gives.
  const std::string W = C.GetVersit(true);
  Out += "== written\n" + Esc(W) + '\n';
  Out += "== written again\n" + Esc(C.GetVersit(true)) + '\n';
  Out += "== written kept\n" + Esc(C.GetVersit(false)) + '\n';
  // The parser state is dumped a second time here to show what the writing left in the items,
  // compared with the state just after the read.
  Parser(Out, C);
  VersitUnit::TvCard Back;
  Out += "== read back " + std::to_string(Back.SetVersit(W)) + '\n';
  Fields(Out, Back);
  // Comes after the read-back because it changes the version of C itself. Format goes along with
  // it: 2.1 is the 7-bit form, the other two are 8-bit.
  for (const char* V : {"4.0", "3.0", "2.1"}) {
    C.Data.Version = V;
    C.Data.Format = std::string_view(V) == "2.1" ? VersitTypes::vf7bit : VersitTypes::vf8bit;
    Out += std::string("== as ") + V + '\n' + Esc(C.GetVersit(true)) + '\n';
  }
  // (One call per statement: the order of the parse and the writing is fixed.)
  VersitUnit::TvNote Note;
  const bool NoteRead = Note.SetVersit(Text);
  Out += "== note " + std::to_string(NoteRead) + '\n';
  Out += Esc(Note.GetVersit(true)) + '\n';
  // Both options of SetVersit are switched together, first off and then on; the mixed settings are
  // not dumped.
  for (int Mode = 0; Mode < 2; ++Mode) {
    VersitTypes::TVersitParser P;
    Out += "== plain " + std::to_string(Mode) + " " + std::to_string(P.SetVersit(Text, Mode, Mode)) + '\n';
    Parser(Out, P);
    Out += Esc(P.GetVersit()) + '\n';
  }
  return Out;
}

}  // namespace VersitCardDump
