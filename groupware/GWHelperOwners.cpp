// GWHelperUnit: owners, membership and rights.

#include <algorithm>
#include <exception>

#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DB.h"

namespace GWHelperUnit {

using StructureUnit::MailServer;

namespace {

AnsiString Esc(std::string_view S) { return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails); }
AnsiString Lower(std::string_view S) { return rtl::LowerCase(S); }

/// Runs a SELECT built from Fmt and one escaped argument; calls Row for each
/// row. Errors are swallowed (recorded by the database layer). Runs under
/// the central database session.
template <class TRow>
void ForEachRow(const AnsiString& Fmt, std::string_view Arg, TRow Row) {
  AnsiString SQL;
  try {
    SQL = rtl::Format(Fmt, {Esc(Arg)});
  } catch (...) {
    // Row is then never called, so the callers' results keep their starting values, just as for a
    // query without rows.
    return;
  }
  // Stays held while Row runs, so a callback should be short. An exception thrown by Row is caught
  // below too, and the query is still closed and the lock released.
  CommandUnit::DBLock(true);
  DBInterface::TDBQuery* Q = nullptr;
  try {
    Q = CalendarDB::DBGetQuery();
    if (Q) {
      Q->SetSQL(SQL);
      Q->Open();
      while (!Q->Eof()) {
        // Row returns true to go on and false to stop; the callers that need a single row return
        // false at once.
        if (!Row(*Q)) break;
        Q->Next();
      }
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
  } catch (...) {
  }
  if (Q) CalendarDB::DBCloseQuery(Q);
  CommandUnit::DBLock(false);
}

AnsiString FieldText(DBInterface::TDBQuery& Q, std::string_view Name) {
  return rtl::Trim(Q.FieldUTF8ByName(Name));
}

int32_t FieldInt(DBInterface::TDBQuery& Q, std::string_view Name) {
  // A blank or non-numeric column counts as 0.
  return rtl::StrToIntDef(FieldText(Q, Name), 0);
}

// Matches the address in lower case and takes the first row only. When no row is found, Params and
// OwnerID are left untouched, so the caller has to set them beforehand.
bool LookupOwner(std::string_view Email, TOwnerParams& Params, AnsiString& OwnerID) {
  ForEachRow(SQLOwnerID, Lower(Email), [&](DBInterface::TDBQuery& Q) {
    OwnerID = FieldText(Q, "OWN_ID");
    Params.TZID = FieldText(Q, "OwnTZID");
    Params.DateFormat = FieldText(Q, "OwnDateFormat");
    Params.WeekStart = FieldInt(Q, "OwnWeekStart");
    Params.DayStart = FieldInt(Q, "OwnDayStart");
    Params.DayEnd = FieldInt(Q, "OwnDayEnd");
    Params.AutoRevisionMode = FieldInt(Q, "OwnAutoRevisionMode");
    return false;
  });
  return !OwnerID.empty();
}

/// The rights value of a `FrtRight` column: a signed or unsigned 32-bit
/// decimal.
uint32_t RightValue(const AnsiString& Text) {
  // Reading into 64 bits and then cutting to 32 makes both spellings equal: "-2147483648" and
  // "2147483648" both give 0x80000000. Empty or non-numeric text, or a number beyond 64 bits,
  // gives 0, meaning no rights bits.
  int64_t V = 0;
  try {
    V = std::stoll(Text);
  } catch (...) {
    return 0;
  }
  return static_cast<uint32_t>(V);
}

}  // namespace

// ---- Owner ids ---------------------------------------------------------------------

AnsiString GetOwnerID(std::string_view Email, TOwnerParams& Params, bool TryPrimary) {
  // Reset before anything can fail, so a caller never sees settings left over from an earlier
  // owner.
  Params = TOwnerParams{};
  AnsiString OwnerID;
  if (Email.empty()) return {};
  if (LookupOwner(Email, Params, OwnerID)) return OwnerID;
  // The address may be a further alias of a local account whose owner row is kept under the main
  // one. The second lookup is skipped when the main address is the one already tried.
  if (TryPrimary) {
    const AnsiString Primary = GetPrimaryAccount(Email);
    if (!Primary.empty() && Primary != Lower(Email)) {
      // The first lookup may have found a row without an id and filled the settings from it; those
      // must not mix with the primary account's.
      Params = TOwnerParams{};
      LookupOwner(Primary, Params, OwnerID);
    }
  }
  return OwnerID;
}

AnsiString GetOwnerID(std::string_view Email, bool TryPrimary) {
  TOwnerParams P;
  return GetOwnerID(Email, P, TryPrimary);
}

AnsiString GetPrimaryAccount(std::string_view Email) {
  TUserSetting User{};
  AnsiString Domain;
  if (!AccountUnit::GetLocalAccount(Email, User, true, &Domain)) return {};
  const AnsiString Alias = Lower(StructureUnit::GetMainAlias(User.Alias.View()));
  if (Alias.empty()) return {};
  return Alias + "@" + Lower(Domain);
}

AnsiString GetGroupOwner(std::string_view GroupID) {
  AnsiString Owner;
  ForEachRow(SQLGroupOwner, GroupID, [&](DBInterface::TDBQuery& Q) {
    Owner = FieldText(Q, "GRPOWN_ID");
    return false;
  });
  return Owner;
}

// An empty group id gives true before the session is looked up. After that an unknown session
// gives false, a superuser session gives true, and others must match the stored owner.
bool IsGroupOwner(std::string_view SessionID, std::string_view GroupID) {
  if (GroupID.empty()) return true;
  TGWSessionObject* S = GetGWSessionObject(SessionID, false);
  if (!S) return false;
  if (S->Super) return true;
  const AnsiString Owner = GetGroupOwner(GroupID);
  // Without the test for empty, a group that was not found would match a session that has no owner
  // id.
  return !Owner.empty() && Owner == S->OwnerID;
}

// Tries the cheapest source first: the session's own address, then its cache, then the database.
// Session may be null, in which case only the database is asked.
AnsiString GetGroupOwnerIDEmail(TGWSessionObject* Session, std::string_view OwnerID) {
  if (OwnerID.empty()) return {};
  // The superuser's address is left out here, so for such a session the owner's address comes from
  // the cache or the database instead.
  if (Session && Session->OwnerID == OwnerID && Session->Email != MailServer.GWSuperuser.View())
    return Session->Email;
  if (Session) {
    AnsiString Cached = Session->OwnerEmailCache->GetEmail(OwnerID);
    if (!Cached.empty()) return Cached;
  }
  AnsiString Email;
  ForEachRow(SQLGroupOwnerEmail, OwnerID, [&](DBInterface::TDBQuery& Q) {
    Email = FieldText(Q, "OWN_Email");
    return false;
  });
  // Only a found address is remembered; an unknown owner is queried again each time.
  if (Session && !Email.empty()) Session->OwnerEmailCache->AddEmail(OwnerID, Email);
  return Email;
}

AnsiString GetGroupIDOwnerEmail(std::string_view GroupID, bool Email) {
  if (GroupID.empty()) return {};
  AnsiString Result;
  ForEachRow(SQLGroupIDOwnerEmail, GroupID, [&](DBInterface::TDBQuery& Q) {
    Result = FieldText(Q, Email ? "OWN_Email" : "OWN_ID");
    return false;
  });
  return Result;
}

// ---- Membership and rights ----------------------------------------------------------------

namespace {

/// 3 for the address itself, 2 for a user group holding it, 1 for "anyone",
/// 0 for no match.
int MemberPriority(const AnsiString& FrtEmail, const AnsiString& Email) {
  // Email must already be in lower case, as both callers ensure, because it is compared directly
  // with lower-cased entries.
  const AnsiString Entry = rtl::Trim(FrtEmail);
  if (Entry.empty()) return 0;
  // A group name is decided here for good; if the address is not a member, the entry is not tried
  // as an address.
  if (UserGroupsUnit::IsGroupName(Entry))
    return UserGroupsUnit::IsGroupMember(Email, Entry, true, nullptr) ? 2 : 0;
  const AnsiString Valid = Lower(MimeUnit::ValidateEmail(Entry));
  if (!Valid.empty() && Valid == Email) return 3;
  // Covers entries for which ValidateEmail returns nothing or a different text, by comparing the
  // entry as it was written.
  if (Lower(Entry) == Email) return 3;
  if (Entry == "anyone") return 1;
  return 0;
}

}  // namespace

bool IsGroupIDMember(std::string_view GroupID, std::string_view Email) {
  const AnsiString Addr = Lower(Email);
  bool Member = false;
  ForEachRow(SQLGroupUser, GroupID, [&](DBInterface::TDBQuery& Q) {
    if (MemberPriority(FieldText(Q, "FrtEmail"), Addr) > 0) Member = true;
    // One match of any priority is enough, so reading stops there.
    return !Member;
  });
  return Member;
}

// True means that Email is a member, not that any right is granted: a member without a matching
// row in the second query gets true with the rights as reset.
bool GetGroupRight(std::string_view /*GroupOwner*/, std::string_view GroupID, std::string_view Email,
                   TGroupRights& Rights, TGWSessionObject* Session) {
  CalendarCore::ResetRights(Rights);
  if (Email.empty()) return false;
  // The session's own address gets the nine lowest bits (0x1FF) and the owner flag without a
  // query. The comparison is exact, so an address in other letter case takes the longer way.
  if (Session && Session->Email == Email) {
    CalendarCore::ParseRights(Rights, CalendarCore::RightsBitSetMarker | 0x1FF, true);
    Rights.Owner = true;
    return true;
  }
  const AnsiString Addr = Lower(Email);
  if (!IsGroupIDMember(GroupID, Addr)) return false;
  int Best = 0;
  ForEachRow(SQLGroupUserRoot, GroupID, [&](DBInterface::TDBQuery& Q) {
    const int P = MemberPriority(FieldText(Q, "FrtEmail"), Addr);
    // A row counts only when it is more specific than the best so far, so the first of two equal
    // rows wins. With rows for "anyone", a user group and the address itself, priorities 1, 2 and
    // 3 follow each other and the address's own row is parsed last. Priority 3 cannot be beaten,
    // which ends the loop.
    if (P > Best) {
      Best = P;
      CalendarCore::ParseRights(Rights, RightValue(FieldText(Q, "FrtRight")), false);
    }
    return Best < 3;
  });
  return true;
}

// Looks only at the groups open in this session, so a global group that is not open here gives
// false.
bool IsGroupPublic(const TGWSessionObject& Session, std::string_view GroupID) {
  for (const TGroupSession& G : Session.GroupSessions)
    if (G.GroupType == gtGroup && G.GroupGlobal && G.GroupID == GroupID) return true;
  return false;
}

// ---- Owner e-mail cache ---------------------------------------------------------------------

AnsiString TOwnerEmailCache::GetEmail(std::string_view OwnerID) const {
  const int I = IndexOfName(AnsiString(OwnerID));
  return I < 0 ? AnsiString() : ValueFromIndex(I);
}

void TOwnerEmailCache::AddEmail(std::string_view OwnerID, std::string_view Email) {
  // The first address stored for an owner stays; a later call with another one changes nothing.
  if (OwnerID.empty() || IndexOfName(AnsiString(OwnerID)) >= 0) return;
  Add(AnsiString(OwnerID) + NameValueSeparator() + AnsiString(Email));
}

void TOwnerEmailCache::AddOwnerID(std::string_view OwnerID) { AddOwnerIDs({AnsiString(OwnerID)}); }

// Fetches the addresses of many owners with one query, so that later GetEmail calls need no query
// each.
void TOwnerEmailCache::AddOwnerIDs(const std::vector<AnsiString>& OwnerIDs) {
  AnsiStringsUnit::TAnsiStringList Missing;
  // Find needs a sorted list. It also keeps an id that occurs several times in OwnerIDs from being
  // listed twice.
  Missing.SetSorted(true);
  for (const AnsiString& ID : OwnerIDs) {
    if (ID.empty() || IndexOfName(ID) >= 0) continue;
    int At = 0;
    if (!Missing.Find(ID, At)) Missing.Add(ID);
  }
  // Without this an empty list would produce "IN ()", which is not valid in common SQL dialects.
  if (Missing.Count() == 0) return;
  const AnsiString Where =
      " Where OWN_ID IN (" + DBTypes::FormatDBList(Missing, CalendarDB::CalendarDBDetails, DBTypes::ftString) + ")";
  AnsiString SQL;
  try {
    SQL = rtl::Format(SQLOwnerList, {Where});
  } catch (...) {
    return;
  }
  AnsiString Result = CalendarDB::DBOpenQueryGetResult(SQL);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return;
  size_t Pos = 0;
  while (Pos < Result.size()) {
    size_t LF = Result.find('\n', Pos);
    // The last line may lack a line feed; treating the end of the text as one keeps it from being
    // lost.
    if (LF == AnsiString::npos) LF = Result.size();
    const AnsiString Line = rtl::Trim(Result.substr(Pos, LF - Pos));
    Pos = LF + 1;
    if (Line.empty()) continue;
    // Goes through AddEmail so that its checks for empty and known ids apply here too. Ids without
    // a row stay out of the cache.
    AddEmail(rtl::Trim(CalendarCore::GetFieldResult(Line, "OWN_ID", Fields)),
             rtl::Trim(CalendarCore::GetFieldResult(Line, "OWN_Email", Fields)));
  }
}

}  // namespace GWHelperUnit
