#include "csvimport/PellomarUnit.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "csvimport/CSVBase.h"
#include "migration/GeneralMigrationUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace PellomarUnit {

using GeneralMigrationUnit::GWFunction;
using ObjectCollection::THashObjectCollection;
using ObjectCollection::TObjectCollection;

namespace {

/// Pause before an early exit, so that a console window shows the line.
constexpr auto kExitPause = std::chrono::milliseconds(200);

void WriteLn(std::string_view S) {
  std::fwrite(S.data(), 1, S.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

/// Ends the process at once (no close-down routines), output flushed.
[[noreturn]] void EndNow(int Code) {
  std::fflush(nullptr);
  std::this_thread::sleep_for(kExitPause);
  ::_exit(Code);
}

/// Owns the owners' lists and, through them, the contacts.
struct TOwnerLists {
  THashObjectCollection Owners;
  ~TOwnerLists() {
    for (rtl::TObject* L = Owners.FindFirst(); L; L = Owners.FindNext()) static_cast<TObjectCollection*>(L)->ClearAndFree();
    Owners.ClearAndFree();
  }
};

}  // namespace

TContactRecord CheckContactRecord(const AnsiStringsUnit::TAnsiStringList& Fields) {
  auto Blank = [&](int I) { return I >= Fields.Count() || rtl::Trim(Fields.Strings(I)).empty(); };
  bool NoContact = true;
  for (int I = 1; I < kContactFieldCount; ++I) NoContact = NoContact && Blank(I);
  if (Blank(0)) return NoContact ? crEmpty : crNoOwner;
  return NoContact ? crNoContact : crContact;
}

AnsiString CSVTextToUTF8(std::string_view Bytes) {
  auto Starts = [&](std::string_view Mark) { return Bytes.substr(0, Mark.size()) == Mark; };
  if (Starts("\xFF\xFE") || Starts("\xFE\xFF")) {
    const bool BigEndian = Bytes[0] == '\xFE';
    return rtl::UTF8Encode(StringUnit::AnsiStringToWideString(Bytes.substr(2), BigEndian));
  }
  if (Starts(SystemUnit::UTF8BOM)) {
    // Marked as UTF-8: a stray byte that is not is read on its own.
    AnsiString Text(Bytes.substr(SystemUnit::UTF8BOM.size()));
    StringUnit::UTF8BadAnsiProc(Text);
    return Text;
  }
  AnsiString Text(Bytes);
  StringUnit::UTF8OrAnsiProc(Text);
  return Text;
}

AnsiString EscapeVCardValue(std::string_view Value) {
  AnsiString Result;
  Result.reserve(Value.size());
  for (size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    if (C == '\\') {
      Result += "\\\\";
    } else if (C == ';') {
      Result += "\\;";
    } else if (C == '\r' || C == '\n') {
      if (C == '\r' && I + 1 < Value.size() && Value[I + 1] == '\n') ++I;
      Result += "\\n";
    } else {
      Result += C;
    }
  }
  return Result;
}

AnsiString EscapeVCardComponent(std::string_view Value) {
  AnsiString Result = EscapeVCardValue(Value);
  StringUnit::StrReplace(Result, ",", "\\,", true, true);
  return Result;
}

AnsiString ContactVCard(const TContactInfo& Contact) {
  return rtl::Format(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:%s\r\nN:%s;%s;;\r\nEMAIL;TYPE=INTERNET,PREF:%s\r\nEND:VCARD",
      {EscapeVCardValue(Contact.ContactDislayname), EscapeVCardComponent(Contact.ContactSurname),
       EscapeVCardComponent(Contact.ContactName), EscapeVCardValue(Contact.ContactEmail)});
}

bool InsertContact(std::string_view FID, const TContactInfo& Contact) {
  if (!GWFunction("AddVCard", FID, ContactVCard(Contact)).empty()) return true;
  WriteLn("Could not import contact " + Contact.ContactEmail + " for user " + Contact.OwnerEmail);
  GeneralMigrationUnit::ReportCause("Contact " + Contact.ContactEmail + " of " + Contact.OwnerEmail +
                                    " was not stored: " + GeneralMigrationUnit::GWErrorText(FID));
  return false;
}

bool MigrateUserContacts(std::string_view Owner, TObjectCollection& Contacts) {
  const AnsiString Name(Owner);
  AnsiString SID, GID;
  bool Result = GeneralMigrationUnit::GWLoginAs(Name, SID, GID, true) && !GID.empty();
  if (!Result) {
    WriteLn("Could not login " + Name + " into GW");
  } else {
    AnsiString Folder, FID;
    GeneralMigrationUnit::GetDefaultFolderOfType(GID, GeneralMigrationUnit::ContactClassContact, Folder);
    if (!Folder.empty()) FID = GWFunction("OpenFolder", GID, Folder);
    if (FID.empty()) {
      WriteLn("Could not open default Contacts folder for user " + Name);
      GeneralMigrationUnit::ReportCause(Folder.empty() ? "No default contacts folder for " + Name
                                                       : "Folder " + Folder + " of " + Name +
                                                             " cannot be opened: " + GeneralMigrationUnit::GWErrorText(GID));
      Result = false;
    } else {
      for (int I = 0; I < Contacts.Count(); ++I)
        if (!InsertContact(FID, *static_cast<TContactInfo*>(Contacts.Objects(I)))) Result = false;
    }
  }
  if (!SID.empty()) GWFunction("LogoutUser", SID);
  return Result;
}

bool MigrateFromCSV(std::string_view FileName) {
  AnsiString Bytes, Cause;
  switch (GeneralMigrationUnit::LoadInputFile(FileName, Bytes, Cause)) {
    case GeneralMigrationUnit::ifsMissing:
      WriteLn("Definition file does not exist!");
      return false;
    case GeneralMigrationUnit::ifsUnreadable:
      WriteLn("Definition file " + AnsiString(FileName) + " cannot be read: " + Cause);
      return false;
    case GeneralMigrationUnit::ifsRead:
      break;
  }
  AnsiString Text = CSVTextToUTF8(Bytes);
  // The reader's text ends at a zero byte: every row after one would be
  // left out without a word, so such a file is refused as a whole.
  if (const size_t Zero = Text.find('\0'); Zero != AnsiString::npos) {
    const auto Line = 1 + std::count(Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(Zero), '\n');
    WriteLn(rtl::Format("Definition file %s cannot be read: line %d holds a zero byte",
                        {AnsiString(FileName), static_cast<int64_t>(Line)}));
    return false;
  }
  bool Result = true;
  TOwnerLists Lists;
  {
    CSVBase::TCSVBase Reader;
    Reader.SetDelimiter(';');
    Reader.DataBaseOpenText(FileName, std::move(Text));
    for (; !Reader.Eof(); Reader.Next()) {
      const AnsiStringsUnit::TAnsiStringList& F = Reader.RecordData();
      // A header of fewer than the five contact fields gives no contacts. A
      // last line without a line break keeps only the fields it has: the
      // missing ones read empty, as on a short line that ends in a break.
      if (Reader.FieldNames().Count() < kContactFieldCount) continue;
      // A quote that nothing closes would make every later line part of one
      // contact, and the text after a CR alone would be left out: either
      // way values of the file would be lost without a word, so the file is
      // refused as a whole, by the record's line.
      if (Reader.UnclosedQuote() || Reader.CutAtCR()) {
        WriteLn(rtl::Format(Reader.UnclosedQuote()
                                ? "Definition file %s cannot be read: line %d opens a quote that is never closed"
                                : "Definition file %s cannot be read: line %d holds a CR without a line feed",
                            {AnsiString(FileName), Reader.RecordLine()}));
        return false;
      }
      auto Field = [&](int I) { return I < F.Count() ? F.Strings(I) : AnsiString(); };
      switch (CheckContactRecord(F)) {
        case crEmpty:
          continue;  // an empty line holds no contact
        case crNoContact:
          WriteLn(rtl::Format("Line %d names the owner %s but no contact e-mail address and no name: not imported",
                              {Reader.RecordLine(), F.Strings(0)}));
          continue;
        case crNoOwner:
          // A contact nobody can receive is not stored: the run fails.
          WriteLn(rtl::Format("Line %d names no owner address: contact not imported", {Reader.RecordLine()}));
          Result = false;
          continue;
        case crContact:
          break;
      }
      auto Contact = std::make_unique<TContactInfo>();
      Contact->OwnerEmail = Field(0);
      Contact->ContactEmail = Field(1);
      Contact->ContactName = Field(2);
      Contact->ContactSurname = Field(3);
      Contact->ContactDislayname = Field(4);
      auto* List = static_cast<TObjectCollection*>(Lists.Owners.Get(Contact->OwnerEmail));
      if (!List) {
        auto NewList = std::make_unique<TObjectCollection>();
        Lists.Owners.Add(Contact->OwnerEmail, NewList.get());
        List = NewList.release();
      }
      List->Add(Contact.get());
      Contact.release();
    }
  }
  if (Lists.Owners.Count() == 0) {
    WriteLn("No contacts found");
    return false;
  }
  for (rtl::TObject* L = Lists.Owners.FindFirst(); L; L = Lists.Owners.FindNext()) {
    auto* Contacts = static_cast<TObjectCollection*>(L);
    const AnsiString Owner = Lists.Owners.FindKey();
    if (!MigrateUserContacts(Owner, *Contacts)) {
      WriteLn("Error in migrating contacts for " + Owner);
      Result = false;
    }
    Contacts->ClearAndFree();
  }
  return Result;
}

int PellomarMain(int Argc, const char* const* Argv) {
  GeneralMigrationUnit::KeepHeapBetweenContacts();
  if (Argc < 2) {
    WriteLn("Pass filename as parameter");
    EndNow(2);
  }
  try {
    if (!GeneralMigrationUnit::APIInit()) {
      WriteLn("Zandrel API not detected");
      EndNow(2);
    }
    if (!MigrateFromCSV(Argv[1])) {
      WriteLn("Migration Error");
      GeneralMigrationUnit::APIDone();
      EndNow(1);
    }
    GeneralMigrationUnit::APIDone();
  } catch (const rtl::Exception& E) {
    std::fprintf(stderr, "Exception %s: %s\n", E.ClassName(), E.Message().c_str());
    std::fflush(nullptr);
    return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "Exception: %s\n", E.what());
    std::fflush(nullptr);
    return 1;
  } catch (...) {
    std::fputs("Exception: unknown error\n", stderr);
    std::fflush(nullptr);
    return 1;
  }
  std::fflush(nullptr);
  GeneralMigrationUnit::DoneGeneralMigrationUnit();
  return 0;
}

}  // namespace PellomarUnit
