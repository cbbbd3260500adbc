// GWHelperUnit: session transactions (queueing and the commit).

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLDAPUnit.h"
#include "groupware/GWPending.h"

namespace GWHelperUnit {

namespace {

/// Holds a session's critical section for a scope.
class TSessionLock {
 public:
  // Nested scopes in one thread are normal here: TransactionUnlock holds this lock while
  // TransactionCommit takes it again, so the critical section has to let its owner re-enter.
  explicit TSessionLock(TGWSessionObject& S) : CS(S.CS) { CS.Acquire(); }
  ~TSessionLock() { CS.Release(); }
  TSessionLock(const TSessionLock&) = delete;
  TSessionLock& operator=(const TSessionLock&) = delete;

 private:
  rtl::TCriticalSection& CS;
};

/// Holds the central database session for a scope.
class TDBSession {
 public:
  // The lock is taken and given back in matched pairs by scope, so an exception from a statement
  // cannot leave the database locked for the other threads.
  TDBSession() { CommandUnit::DBLock(true); }
  ~TDBSession() { CommandUnit::DBLock(false); }
  TDBSession(const TDBSession&) = delete;
  TDBSession& operator=(const TDBSession&) = delete;
};

// Free text is encoded before it goes into a queued line, because the line's fields are joined
// with ';' and a bare semicolon in a value would shift the fields after it.
AnsiString Enc(std::string_view S) { return MimeUnit::URLEncode(S, false); }

// Undoes the joining done by the Add... methods, still encoded. Empty fields are kept so that
// positions hold: "a;;b" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<AnsiString> SplitFields(const AnsiString& Line) {
  std::vector<AnsiString> R;
  size_t Start = 0;
  for (;;) {
    const size_t Semi = Line.find(';', Start);
    R.push_back(Line.substr(Start, Semi == AnsiString::npos ? AnsiString::npos : Semi - Start));
    if (Semi == AnsiString::npos) break;
    Start = Semi + 1;
  }
  return R;
}

// An index past the end reads as empty text instead of failing, so a short line acts as if its
// last fields were blank. The result refers into F, or to the static empty string, and must not
// outlive F.
const AnsiString& Field(const std::vector<AnsiString>& F, size_t I) {
  static const AnsiString Empty;
  return I < F.size() ? F[I] : Empty;
}

// Text that is no number gives 0, and the cast keeps only the low eight bits. The queued values
// started as uint8_t, so they come back unchanged.
uint8_t ByteField(const std::vector<AnsiString>& F, size_t I) {
  return static_cast<uint8_t>(rtl::StrToIntDef(Field(F, I), 0));
}

/// Whether a failed statement met a deadlock: the connection's error number
/// says so (MySQL 1213), or SQLite reports the database, a table or the
/// schema locked by another connection (after its busy time-out).
bool IsDeadlock(DBInterface::TDBQuery& Q, std::string_view Message) {
  if (Q.Connection && Q.Connection->ErrNo() == 1) return true;
  if (Q.Connection && Q.Connection->DBDriver == DBTypes::dbdSQLite)
    return Message.find(" is locked") != std::string_view::npos ||
           Message.find("SQLite is Busy") != std::string_view::npos;
  return false;
}

/// Whether a failed insert met a row id that is already taken: SQLite's
/// "UNIQUE constraint failed: <table>.<column>" on a column "..._ID", or
/// MySQL's duplicate key (1062) on a primary key (the id columns).
bool IsIDClash(DBInterface::TDBQuery& Q, std::string_view Message) {
  if (!Q.Connection) return false;
  if (Q.Connection->DBDriver == DBTypes::dbdSQLite) {
    static constexpr std::string_view Unique = "UNIQUE constraint failed: ";
    const size_t At = Message.find(Unique);
    if (At == std::string_view::npos) return false;
    // Traced for "UNIQUE constraint failed: Event.EVN_ID": the prefix is cut to leave
    // "Event.EVN_ID", nothing follows to trim, the part up to the dot goes, and "EVN_ID" ends in
    // "_ID". Where several columns are listed, the cut at the comma leaves only the first to be
    // judged.
    std::string_view Column = Message.substr(At + Unique.size());
    Column = Column.substr(0, Column.find_first_of(", \"'\r\n"));
    Column = Column.substr(Column.find('.') == std::string_view::npos ? 0 : Column.find('.') + 1);
    return Column.size() > 3 && rtl::SameText(Column.substr(Column.size() - 3), "_ID");
  }
  // The closing quote is part of the search because servers name the key either 'PRIMARY' or
  // 'table.PRIMARY'; both end the same way. A duplicate on another unique key is not an id clash.
  return Q.Connection->BackEndErrNo() == 1062 && Message.find("PRIMARY'") != std::string_view::npos;
}

/// Runs one statement of the batch on Q under the central database session;
/// on failure records the error and sets Deadlock or IDClash.
bool RunBatchStatement(DBInterface::TDBQuery& Q, std::string_view SQL, bool& Deadlock, bool& IDClash) {
  // Held for this one statement, so the caller's loop lets other threads in between two
  // statements. Deadlock and IDClash are written only on failure; the caller must clear them
  // first.
  TDBSession DBS;
  try {
    Q.SetSQL(SQL);
    Q.ExecSQL(false, false);
    return true;
  } catch (const std::exception& E) {
    Deadlock = IsDeadlock(Q, E.what());
    IDClash = IsIDClash(Q, E.what());
    CalendarDB::WriteError(E.what(), SQL);
  } catch (...) {
    CalendarDB::WriteError("unknown error", SQL);
  }
  return false;
}

}  // namespace

// ---- Store -----------------------------------------------------------------------

void TTransactionStore::Unlock(bool ForceCommit) {
  // Lock and Unlock count nesting: from 2 an unlock gives 1, a forced one gives 0 at once. At 0
  // the count stays put, so a surplus unlock cannot take it below zero.
  if (ForceCommit)
    Index = 0;
  else if (Index > 0)
    --Index;
}

// The text is copied, as the caller's view may be gone by the time of the commit. Statements later
// run in the order they were added.
void TTransactionStore::AddSQL(TGWSessionObject&, std::string_view SQL) { List.push_back({tstSQL, AnsiString(SQL)}); }

void TTransactionStore::AddNotification(TGWSessionObject& Session, uint8_t Type, std::string_view Account, uint8_t NA,
                                        uint8_t NT, std::string_view Params) {
  // The session flag is read when the message is queued; changing it before the commit has no
  // effect on entries already in the list.
  if (Session.Flags & sfNoNotifications) return;
  // The field order is Type;Account;NA;NT;Params, and TransactionCommit reads it back by position.
  // Params may itself hold semicolons, such as "X;Y", and still stays the single field 4 because
  // it is encoded.
  List.push_back({tstNotification, rtl::IntToStr(Type) + ";" + Enc(Account) + ";" + rtl::IntToStr(NA) + ";" +
                                       rtl::IntToStr(NT) + ";" + Enc(Params)});
}

void TTransactionStore::AddLDAP(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                                uint8_t Action) {
  if (Session.Flags & sfNoLDAP) return;
  // Read back in TransactionCommit as fields 0 to 2. The group is stored as its index in the
  // session, not as its id.
  List.push_back({tstLDAP, rtl::IntToStr(GroupIndex) + ";" + Enc(ContactID) + ";" + rtl::IntToStr(Action)});
}

void TTransactionStore::AddReminder(TGWSessionObject& Session, std::string_view GroupID, std::string_view ItemID,
                                    std::string_view Email, std::string_view OwnerID, std::string_view FolderName,
                                    bool DeleteOnly) {
  if (Session.Flags & sfNoReminders) return;
  // ItemID is stored as field 1, before Email and OwnerID, whereas UpdateReminder takes it after
  // them; the commit therefore reads the fields in the order 0, 2, 3, 1, 4, 5. Change both places
  // together.
  List.push_back({tstReminder, Enc(GroupID) + ";" + Enc(ItemID) + ";" + Enc(Email) + ";" + Enc(OwnerID) + ";" +
                                   Enc(FolderName) + ";" + (DeleteOnly ? "1" : "0")});
}

void TTransactionStore::AddQueueJob(uint8_t QueueType, std::string_view Param1, std::string_view Param2) {
  List.push_back({tstQueue, rtl::IntToStr(QueueType) + ";" + Enc(Param1) + ";" + Enc(Param2)});
}

void TTransactionStore::AddIMCard(std::string_view GroupSessionID, std::string_view ContactID) {
  List.push_back({tstIMCard, Enc(GroupSessionID) + ";" + Enc(ContactID)});
}

// ---- Lock, unlock, commit ----------------------------------------------------------------

bool TransactionLock(TGWSessionObject& Session) {
  // Only raises the nesting count. Each call needs its own TransactionUnlock, since queued work
  // stays in the list until the count is back at 0.
  TSessionLock L(Session);
  Session.Transaction->Lock();
  return true;
}

bool TransactionActive(TGWSessionObject& Session) {
  TSessionLock L(Session);
  // The count is already 0 while the queue is being committed, so Committing is tested too.
  // GetGWSessionObject relies on this to hold back deferred actions during a commit.
  return Session.Transaction && (Session.Transaction->Index > 0 || Session.Transaction->Committing);
}

bool TransactionUnlock(TGWSessionObject& Session, bool ForceCommit) {
  TSessionLock L(Session);
  TTransactionStore& Store = *Session.Transaction;
  // With two locks open, the first unlock leaves 1 and returns true with nothing written; the
  // second reaches 0 and commits. ForceCommit skips the remaining levels, so outer callers then
  // find the transaction already closed.
  Store.Unlock(ForceCommit);
  if (Store.Index > 0) return true;
  bool Result = true;
  if (!Store.List.empty()) {
    try {
      Result = TransactionCommit(Store, Session, {});
    } catch (...) {
      Result = true;
    }
  }
  return Result;
}

// Runs the queued SQL as one database transaction and repeats the whole of it after a deadlock.
// The list is only read, so each attempt replays the same statements in the same order. Other
// entry kinds are left to TransactionCommit.
bool PerformSQLCommit(TTransactionStore& Store, TGWSessionObject&, std::string_view Connection, int* pAttempts) {
  int Attempts = 0;
  int Retries = 0;
  bool Result = false;
  for (;;) {
    ++Attempts;
    Result = true;
    bool Deadlock = false;
    // Cleared on each attempt, so that after the return it describes the last attempt only.
    Store.IDClash = false;
    DBInterface::TDBQuery* Q = Connection.empty() ? CalendarDB::DBGetQuery() : CalendarDB::CheckQuery(false, Connection);
    // There is nothing to close or roll back yet, so the loop is left directly and without a
    // retry.
    if (!Q) {
      Result = false;
      break;
    }
    // Where the back end can, the whole transaction goes in one round trip;
    // otherwise statement by statement.
    bool Batched = false;
    {
      TDBSession DBS;
      // These are views into the strings of Store.List, so the list must not change until the
      // batch has returned.
      std::vector<std::string_view> SQL;
      for (const TTransactionEntry& E : Store.List)
        if (E.Kind == tstSQL) SQL.push_back(E.Line);
      // Tells which step failed: below 0 is BEGIN, an index in range is that statement, anything
      // higher is COMMIT. With three statements, 1 means the second one and 3 means the COMMIT.
      std::ptrdiff_t Failed = -1;
      try {
        Batched = Q->ExecTransactionBatch(SQL, Failed);
      } catch (const std::exception& E) {
        // A batch that threw still counts as batched; otherwise the blocks below would open a
        // transaction and run the statements again.
        Batched = true;
        Result = false;
        Deadlock = IsDeadlock(*Q, E.what());
        const bool Statement = Failed >= 0 && Failed < static_cast<std::ptrdiff_t>(SQL.size());
        if (Statement) Store.IDClash = IsIDClash(*Q, E.what());
        CalendarDB::WriteError(E.what(), Statement ? SQL[static_cast<size_t>(Failed)]
                                         : Failed < 0 ? std::string_view("BEGIN")
                                                      : std::string_view("COMMIT"));
      }
    }
    if (!Batched) {
      TDBSession DBS;
      try {
        Q->BeginTransaction();
      } catch (const std::exception& E) {
        Result = false;
        Deadlock = IsDeadlock(*Q, E.what());
        CalendarDB::WriteError(E.what(), "BEGIN");
      }
    }
    if (Result && !Batched) {
      for (const TTransactionEntry& E : Store.List) {
        if (E.Kind != tstSQL) continue;
        if (!RunBatchStatement(*Q, E.Line, Deadlock, Store.IDClash)) {
          Result = false;
          // The first failure ends the run. The statements before it are undone by the rollback
          // below.
          break;
        }
      }
    }
    {
      TDBSession DBS;
      if (Result && !Batched) {
        try {
          Q->Commit();
        } catch (const std::exception& E) {
          Result = false;
          Deadlock = IsDeadlock(*Q, E.what());
          CalendarDB::WriteError(E.what(), "COMMIT");
        }
      }
      // Serves both routes, batch and single statements. InTransaction is asked because after a
      // failed BEGIN there may be nothing to roll back; an error here is only logged, as Result is
      // already false.
      if (!Result && Q->InTransaction) {
        try {
          Q->Rollback();
        } catch (const std::exception& E) {
          CalendarDB::WriteError(E.what(), "ROLLBACK");
        }
      }
    }
    // Closed before the pause, so the query is not held while sleeping; the next attempt fetches a
    // new one.
    CalendarDB::DBCloseQuery(Q);
    // Only a deadlock is worth repeating, as the same statements may pass next time. An id clash
    // would fail again, so it is left in Store.IDClash. A retry limit of n allows n + 1 attempts.
    if (Result || !Deadlock || Retries >= kCommitDeadlockRetries) break;
    ++Retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCommitRetryPauseMs));
  }
  if (pAttempts) *pAttempts = Attempts;
  return Result;
}

bool TransactionCommit(TTransactionStore& Store, TGWSessionObject& Session, std::string_view Connection) {
  if (Store.List.empty()) return true;
  TSessionLock L(Session);
  // Puts back the earlier value instead of false, so a commit started inside another does not
  // clear the outer mark. Being a destructor, it also works when a step throws.
  struct TCommitting {
    bool& Flag;
    const bool Was;
    explicit TCommitting(bool& F) : Flag(F), Was(F) { Flag = true; }
    ~TCommitting() { Flag = Was; }
  } Mark(Store.Committing);
  try {
    // The SQL goes first, so that the actions below meet the data as the commit left it.
    const bool Result = PerformSQLCommit(Store, Session, Connection);
    for (const TTransactionEntry& E : Store.List) {
      if (E.Kind == tstSQL) continue;
      const std::vector<AnsiString> F = SplitFields(E.Line);
      switch (E.Kind) {
        case tstNotification:
          NotificationMessagesUnit::SendNotificationMessage(ByteField(F, 0), MimeUnit::URLDecode(Field(F, 1)),
                                                            ByteField(F, 2), ByteField(F, 3),
                                                            MimeUnit::URLDecode(Field(F, 4)));
          break;
        case tstLDAP:
          GWLDAPUnit::SyncLDAPContact(Session, rtl::StrToIntDef(Field(F, 0), 0), MimeUnit::URLDecode(Field(F, 1)),
                                      ByteField(F, 2));
          break;
        case tstReminder:
          UpdateReminder(MimeUnit::URLDecode(Field(F, 0)), MimeUnit::URLDecode(Field(F, 2)),
                         MimeUnit::URLDecode(Field(F, 3)), MimeUnit::URLDecode(Field(F, 1)),
                         MimeUnit::URLDecode(Field(F, 4)), Field(F, 5) == "1");
          break;
        case tstQueue:
          // A job is queued only after a successful commit, as after a rollback the rows it refers
          // to may not exist. The same test guards the IM cards.
          if (Result)
            AddGroupwareJob(static_cast<TGWQueueType>(ByteField(F, 0)), MimeUnit::URLDecode(Field(F, 1)),
                            MimeUnit::URLDecode(Field(F, 2)), Session.SessionID);
          break;
        case tstIMCard:
          if (Result) GWAPIUnit::SetvCardToIM(Session, MimeUnit::URLDecode(Field(F, 0)), MimeUnit::URLDecode(Field(F, 1)));
          break;
        default: break;
      }
    }
    // Cleared after a failed commit as well, so the next unlock does not send the same entries
    // again.
    Store.List.clear();
    return Result;
  } catch (...) {
    return false;
  }
}

// ---- Queue or run at once ------------------------------------------------------------------

bool TransactionDoQuery(TGWSessionObject& Session, std::string_view QueryStr, bool ForceCommit) {
  {
    // The inner block ends the session lock before the direct call below, so a query outside a
    // transaction does not block the session.
    TSessionLock L(Session);
    if (Session.Transaction->Index > 0) {
      try {
        Session.Transaction->AddSQL(Session, QueryStr);
        // Ends the transaction at whatever depth it is and returns the commit's result. Without
        // ForceCommit, true means only that the statement was queued.
        if (ForceCommit) return TransactionUnlock(Session, true);
      } catch (...) {
      }
      return true;
    }
  }
  return CalendarDB::DBDoQuery(QueryStr);
}

bool TransactionAddGroupwareJob(TGWSessionObject& Session, uint8_t QueueType, std::string_view Param1,
                                std::string_view Param2) {
  {
    TSessionLock L(Session);
    // Inside a transaction the job waits in the list and is added only if the SQL commits; outside
    // one it is added at once with the same parameters.
    if (Session.Transaction->Index > 0) {
      try {
        Session.Transaction->AddQueueJob(QueueType, Param1, Param2);
      } catch (...) {
      }
      return true;
    }
  }
  return AddGroupwareJob(static_cast<TGWQueueType>(QueueType), Param1, Param2, Session.SessionID);
}

bool TransactionSetvCardToIM(TGWSessionObject& Session, std::string_view GroupSessionID, std::string_view ContactID) {
  {
    TSessionLock L(Session);
    if (Session.Transaction->Index > 0) {
      try {
        Session.Transaction->AddIMCard(GroupSessionID, ContactID);
      } catch (...) {
      }
      return true;
    }
  }
  // The direct call's outcome is not passed on; this function returns true on either route.
  GWAPIUnit::SetvCardToIM(Session, GroupSessionID, ContactID);
  return true;
}

bool TransactionSendNotificationMessage(TGWSessionObject& Session, uint8_t Type, std::string_view Account,
                                        std::string_view Params, uint8_t NA, uint8_t NT) {
  {
    TSessionLock L(Session);
    if (Session.Transaction->Index > 0) {
      try {
        // Params moves to the end here: this function takes it before NA and NT, while
        // AddNotification and SendNotificationMessage take it last.
        Session.Transaction->AddNotification(Session, Type, Account, NA, NT, Params);
      } catch (...) {
      }
      return true;
    }
  }
  return NotificationMessagesUnit::SendNotificationMessage(Type, Account, NA, NT, Params);
}

bool TransactionSendNotificationMessageList(TGWSessionObject& Session, uint8_t Type, std::string_view Account,
                                            uint8_t NA, uint8_t NT, std::string_view PartialParams,
                                            const std::vector<AnsiString>& ItemIDs) {
  // Opens a level of its own so that the messages are queued and go out together. If the caller
  // already has a transaction, the unlock below only returns to the caller's level and they wait
  // for that commit.
  TransactionLock(Session);
  bool Result = true;
  for (const AnsiString& ID : ItemIDs) {
    // The item id becomes the first parameter: id "A1" with partial parameters "F;2" gives
    // "A1;F;2".
    const AnsiString Params = ID + ";" + AnsiString(PartialParams);
    if (!TransactionSendNotificationMessage(Session, Type, Account, Params, NA, NT)) Result = false;
  }
  TransactionUnlock(Session, false);
  return Result;
}

bool TransactionSyncLDAPContact(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                                uint8_t Action) {
  {
    TSessionLock L(Session);
    if (Session.Transaction->Index > 0) {
      try {
        Session.Transaction->AddLDAP(Session, GroupIndex, ContactID, Action);
      } catch (...) {
      }
      return true;
    }
  }
  // Outside a transaction the contact is synchronised at once, and the caller gets the real result
  // instead of the fixed true of the queued route.
  return GWLDAPUnit::SyncLDAPContact(Session, GroupIndex, ContactID, Action);
}

bool TransactionUpdateReminder(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ItemID,
                               std::string_view FolderName, bool DeleteOnly) {
  // The index comes from the caller and is checked before it is used; a negative or too large one
  // gives false.
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return false;
  const TGroupSession& G = Session.GroupSessions[GroupIndex];
  // A group with reminders switched off counts as done, not as an error.
  if (G.GroupRemindersDisabled) return true;
  {
    TSessionLock L(Session);
    if (Session.Transaction->Index > 0) {
      try {
        // The group's id, address and owner are copied into the entry now, so the commit does not
        // depend on the group still being open in the session.
        Session.Transaction->AddReminder(Session, G.GroupID, ItemID, G.ReminderEmail, G.GroupOwner, FolderName,
                                         DeleteOnly);
      } catch (...) {
      }
      return true;
    }
  }
  return UpdateReminder(G.GroupID, G.ReminderEmail, G.GroupOwner, ItemID, FolderName, DeleteOnly);
}

}  // namespace GWHelperUnit
