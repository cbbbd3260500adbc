/*
 * Runs SQL through the Firebird client's C interface and turns fetched rows into variants held by
 * field objects. ExecSQL starts a transaction if needed, prepares the text, lays out the column
 * buffers and reads the first row through Fetch, which Next and MoveBy use for the rest. The
 * descriptor in FOut points into FData and FInd, so these must not be resized while a cursor is
 * open. A database lists its queries in FQueries, which lets Disconnect end their transactions
 * before it detaches.
 */
#include "db/fbdb.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/Numbers.h"
#include "platform/rtl/DateUtils.h"

namespace fbdb {

using namespace fbclient;

namespace {

/// 1858-11-17, day 0 of the client's dates, as a date-time.
constexpr double kClientEpoch = -15018.0;
// 24 * 60 * 60 seconds of 10000 units each.
constexpr double kTimeUnitsPerDay = 864000000.0;

// Reads the client's little-endian integers: the bytes 0x2C 0x01 give 300. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended over the higher ones.
int32_t InfoInt(const char* P, int Len) {
  int32_t V = 0;
  for (int I = 0; I < Len; ++I) V |= static_cast<int32_t>(static_cast<unsigned char>(P[I])) << (8 * I);
  return V;
}

// Places the decimal point by text: -5 with scale -2 is padded to "005", split to "0.05" and
// returned as "-0.05". Negating as unsigned also covers the lowest int64_t, which has no positive
// counterpart.
AnsiString ScaledText(int64_t V, int Scale) {
  if (Scale >= 0) return std::to_string(V);
  const bool Neg = V < 0;
  std::string Digits = std::to_string(Neg ? -static_cast<uint64_t>(V) : static_cast<uint64_t>(V));
  const size_t S = static_cast<size_t>(-Scale);
  if (Digits.size() <= S) Digits.insert(0, S - Digits.size() + 1, '0');
  Digits.insert(Digits.size() - S, ".");
  return (Neg ? "-" : "") + Digits;
}

}  // namespace

// Each fb_interpret call writes one message and moves P on through the status vector, returning 0
// at its end; the messages are joined by line breaks. Without any text, the code in Status[1]
// stands in for it.
void RaiseStatus(const ISC_STATUS* Status) {
  std::string Text;
  const ISC_STATUS* P = Status;
  char Buf[1024];
  while (fb_interpret && fb_interpret(Buf, sizeof Buf, &P) > 0) {
    if (!Text.empty()) Text += "\n";
    Text += Buf;
  }
  if (Text.empty()) Text = "Firebird error " + std::to_string(Status[1]);
  throw EFireBirdError(Text, Status[1]);
}

// ---- TFireBirdDatabase -------------------------------------------------------------

TFireBirdDatabase::~TFireBirdDatabase() {
  try {
    Disconnect();
  } catch (...) {
  }
  for (TFireBirdQuery* Q : FQueries) Q->FDatabase = nullptr;
}

void TFireBirdDatabase::Connect() {
  if (FHandle) return;
  if (!FBClient_init_library()) throw EFireBirdError("Cannot load library: " + FBClientLibraryName);
  std::string Path = DBName;
  std::replace(Path.begin(), Path.end(), '\\', '/');
  std::string DPB(1, isc_dpb_version1);
  // An entry is the item byte, one length byte and the value, so "ab" as user name gives 28, 2,
  // 'a', 'b'. The single length byte is why values are cut at 255 bytes.
  auto Add = [&DPB](char Item, const std::string& V) {
    DPB += Item;
    DPB += static_cast<char>(std::min<size_t>(V.size(), 255));
    DPB.append(V, 0, std::min<size_t>(V.size(), 255));
  };
  if (!User.empty()) Add(isc_dpb_user_name, User);
  if (!Password.empty()) Add(isc_dpb_password, Password);
  Add(isc_dpb_lc_ctype, "UTF8");
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  isc_db_handle H = 0;
  if (isc_attach_database(Status, static_cast<short>(Path.size()), Path.data(), &H, static_cast<short>(DPB.size()),
                          DPB.data()))
    RaiseStatus(Status);
  FHandle = H;
}

void TFireBirdDatabase::Disconnect() {
  if (!FHandle) return;
  // Rollback also drops each query's statement, so no query keeps a handle that belongs to the
  // closed attachment.
  for (TFireBirdQuery* Q : FQueries) {
    try {
      Q->Rollback();
    } catch (...) {
      Q->FTrans = 0;  // the detach below ends it on the server
    }
  }
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  if (isc_detach_database(Status, &FHandle)) RaiseStatus(Status);
  FHandle = 0;
}

// ---- TFireBirdField --------------------------------------------------------------------

TFireBirdField::TFireBirdField(std::string FieldName, rtl::TFieldType DataType, int FieldNo)
    : TField(nullptr, std::move(FieldName), DataType, 0, FieldNo) {}

// Text is tested first, so even an empty string goes through StrToNum; null gives 0. The result is
// narrowed to 32 bits, so wider columns need GetAsLargeInt.
int32_t TFireBirdField::GetAsInteger() const {
  if (FVariant.VarType() == rtl::varString) return Numbers::StrToNum(FVariant.AsString());
  if (GetIsNull()) return 0;
  return static_cast<int32_t>(FVariant.AsInt64());
}

int64_t TFireBirdField::GetAsLargeInt() const {
  if (FVariant.VarType() == rtl::varString) return Numbers::StrToInt64(FVariant.AsString());
  if (GetIsNull()) return 0;
  return FVariant.AsInt64();
}

rtl::TDateTime TFireBirdField::GetAsDateTime() const {
  if (GetIsNull()) return 0;
  if (FVariant.VarType() == rtl::varDate) return FVariant.AsDouble();
  throw rtl::EConvertError("'" + FVariant.AsString() + "' is not a valid date and time");
}

// ---- TFireBirdQuery ------------------------------------------------------------------------

TFireBirdQuery::~TFireBirdQuery() {
  try {
    // Rollback returns early when no transaction runs, hence the separate call to free the
    // statement. SetDatabase comes last because it takes the query out of the database's list.
    FreeStatement();
    Rollback();
  } catch (...) {
  }
  SetDatabase(nullptr);
}

// Keeps FQueries in step with FDatabase; Disconnect and the database's destructor reach the bound
// queries through that list alone.
void TFireBirdQuery::SetDatabase(TFireBirdDatabase* Database) {
  if (FDatabase == Database) return;
  if (FDatabase) {
    auto& L = FDatabase->FQueries;
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
  }
  FDatabase = Database;
  if (FDatabase) FDatabase->FQueries.push_back(this);
}

void TFireBirdQuery::Check(const ISC_STATUS* Status) const {
  if (Status[0] == 1 && Status[1]) RaiseStatus(Status);
}

AnsiString TFireBirdQuery::StatementText() const {
  AnsiString T = SQL.Text();
  while (!T.empty() && (T.back() == '\n' || T.back() == '\r')) T.pop_back();
  return T;
}

void TFireBirdQuery::StartTransaction() {
  if (FTrans) return;
  if (!FDatabase || !FDatabase->Connected()) throw EFireBirdError("The database is not connected");
  // The version byte must come first. The transaction sees what others commit while it runs, reads
  // the latest committed version of a row being changed elsewhere, and waits on a conflicting
  // write.
  static const char TPB[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                             isc_tpb_wait};
  ISC_TEB Teb{FDatabase->Handle(), static_cast<int64_t>(sizeof TPB), TPB};
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  isc_tr_handle T = 0;
  if (isc_start_multiple(Status, &T, 1, &Teb)) RaiseStatus(Status);
  FTrans = T;
}

void TFireBirdQuery::Commit() {
  if (!FTrans) return;
  FreeStatement();
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  // FTrans is cleared only on success: after a failed commit the transaction still counts as
  // running and can be rolled back.
  if (isc_commit_transaction(Status, &FTrans)) RaiseStatus(Status);
  FTrans = 0;
}

void TFireBirdQuery::Rollback() {
  if (!FTrans) return;
  FreeStatement();
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  if (isc_rollback_transaction(Status, &FTrans)) {
    // Cleared even on failure, unlike in Commit, so a later Rollback does not try the same handle
    // again.
    FTrans = 0;
    RaiseStatus(Status);
  }
  FTrans = 0;
}

// Ignores the client's answer and forgets the handle in any case. FEof becomes true, so Next does
// nothing until ExecSQL runs again.
void TFireBirdQuery::FreeStatement() {
  if (FStmt) {
    ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
    isc_dsql_free_statement(Status, &FStmt, DSQL_drop);
  }
  FStmt = 0;
  FCursorOpen = false;
  FEof = true;
}

void TFireBirdQuery::ExecSQL() {
  StartTransaction();
  FreeStatement();
  Fields.Clear();
  FRowsAffected = 0;
  FRowNo = 0;
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  if (isc_dsql_allocate_statement(Status, FDatabase->Handle(), &FStmt)) RaiseStatus(Status);
  const AnsiString Text = StatementText();
  // The length is passed as an unsigned short, where 65536 would wrap to 0.
  if (Text.size() > 0xFFFF) throw EFireBirdError("The statement is longer than 65535 bytes");
  FOut.assign(XSQLDA_LENGTH(1), 0);
  auto* Out = reinterpret_cast<XSQLDA*>(FOut.data());
  Out->version = SQLDA_VERSION1;
  Out->sqln = 1;
  if (isc_dsql_prepare(Status, &FTrans, &FStmt, static_cast<unsigned short>(Text.size()), Text.data(),
                       SQL_DIALECT_V6, Out))
    RaiseStatus(Status);
  // The first descriptor has room for one column; prepare reports the real count in sqld. For 3
  // columns the buffer grows to 184 + 2 * 160 = 504 bytes and the statement is described again,
  // with Out taken anew because assign may move the storage.
  if (Out->sqld > Out->sqln) {
    const int N = Out->sqld;
    FOut.assign(XSQLDA_LENGTH(N), 0);
    Out = reinterpret_cast<XSQLDA*>(FOut.data());
    Out->version = SQLDA_VERSION1;
    Out->sqln = static_cast<int16_t>(N);
    if (isc_dsql_describe(Status, &FStmt, SQLDA_VERSION1, Out)) RaiseStatus(Status);
  }
  const char TypeItem[] = {isc_info_sql_stmt_type};
  char Info[16] = {0};
  if (isc_dsql_sql_info(Status, &FStmt, sizeof TypeItem, TypeItem, sizeof Info, Info)) RaiseStatus(Status);
  int StmtType = 0;
  // The reply is the item byte, a two-byte length and the value: 21, 4 0, 1 0 0 0 is a select. Any
  // other reply leaves the type 0, which is treated as no result set.
  if (Info[0] == isc_info_sql_stmt_type) StmtType = InfoInt(Info + 3, InfoInt(Info + 1, 2));
  const bool IsSelect = (StmtType == isc_info_sql_stmt_select || StmtType == isc_info_sql_stmt_select_for_upd) &&
                        Out->sqld > 0;
  const int Cols = IsSelect ? Out->sqld : 0;
  // Both are sized before the loop because the descriptor receives pointers into them; growing
  // them later would leave those pointers dangling.
  FData.assign(static_cast<size_t>(Cols), {});
  FInd.assign(static_cast<size_t>(Cols), 0);
  for (int I = 0; I < Cols; ++I) {
    XSQLVAR& V = Out->sqlvar[I];
    const int T = V.sqltype & ~1;
    // A VARYING value is preceded by its two-byte length, so a sqllen of 80 gets 80 + 2 + 8 = 90
    // bytes, 8 of them spare.
    FData[I].assign(static_cast<size_t>(V.sqllen) + (T == SQL_VARYING ? 2 : 0) + 8, 0);
    V.sqldata = FData[I].data();
    V.sqlind = &FInd[I];
    rtl::TFieldType FT = rtl::ftString;
    switch (T) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64:
        // Whole-number storage with a negative scale is a decimal column, so it is shown as a
        // float.
        FT = V.sqlscale < 0 ? rtl::ftFloat : rtl::ftLargeint;
        break;
      case SQL_FLOAT:
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        FT = rtl::ftFloat;
        break;
      case SQL_TIMESTAMP: FT = rtl::ftDateTime; break;
      case SQL_TYPE_DATE: FT = rtl::ftDate; break;
      case SQL_TYPE_TIME: FT = rtl::ftTime; break;
      case SQL_BOOLEAN: FT = rtl::ftBoolean; break;
      case SQL_BLOB: FT = rtl::ftBlob; break;
      default: break;
    }
    // The alias wins over the column name. The names are counted, not zero-terminated, so the
    // length is kept within the 32-byte array.
    const std::string Name(V.aliasname_length > 0 ? V.aliasname : V.sqlname,
                           static_cast<size_t>(std::clamp<int>(V.aliasname_length > 0 ? V.aliasname_length
                                                                                     : V.sqlname_length,
                                                               0, 32)));
    Fields.Add(std::make_unique<TFireBirdField>(Name, FT, I + 1));
  }
  if (isc_dsql_execute(Status, &FTrans, &FStmt, SQLDA_VERSION1, nullptr)) RaiseStatus(Status);
  if (IsSelect) {
    // Must precede Fetch, which reports the end when no cursor is open.
    FCursorOpen = true;
    Fetch();
    return;
  }
  const char CountItem[] = {isc_info_sql_records};
  char Buf[64] = {0};
  if (!isc_dsql_sql_info(Status, &FStmt, sizeof CountItem, CountItem, sizeof Buf, Buf) &&
      Buf[0] == isc_info_sql_records) {
    // Past the outer three-byte header come entries of item, two-byte length and value. An update
    // entry of 15, 4 0, 3 0 0 0 adds 3 and moves P by 7; select counts are passed over.
    const char* P = Buf + 3;
    const char* End = Buf + sizeof Buf;
    while (P < End && *P != isc_info_end) {
      const char Item = *P;
      const int Len = InfoInt(P + 1, 2);
      if (P + 3 + Len > End) break;
      const int32_t N = InfoInt(P + 3, Len);
      if (Item == isc_info_req_insert_count || Item == isc_info_req_update_count || Item == isc_info_req_delete_count)
        FRowsAffected += N;
      P += 3 + Len;
    }
  }
}

AnsiString TFireBirdQuery::ReadBlob(ISC_QUAD* Id) {
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  isc_blob_handle B = 0;
  if (isc_open_blob2(Status, FDatabase->Handle(), &FTrans, &B, Id, 0, nullptr)) RaiseStatus(Status);
  AnsiString R;
  char Buf[8192];
  while (true) {
    unsigned short Got = 0;
    const ISC_STATUS S = isc_get_segment(Status, &B, &Got, sizeof Buf, Buf);
    // isc_segment means the segment was larger than Buf: the bytes received are valid and the next
    // call continues it. A real error closes the blob with a separate status array, so the first
    // error is the one raised.
    if (S != 0 && S != isc_segment) {
      if (S == isc_segstr_eof) break;
      ISC_STATUS Ignore[ISC_STATUS_LENGTH] = {0};
      isc_close_blob(Ignore, &B);
      RaiseStatus(Status);
    }
    R.append(Buf, Got);
  }
  isc_close_blob(Status, &B);
  return R;
}

void TFireBirdQuery::Fetch() {
  if (!FCursorOpen) {
    FEof = true;
    return;
  }
  ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
  auto* Out = reinterpret_cast<XSQLDA*>(FOut.data());
  const ISC_STATUS R = isc_dsql_fetch(Status, &FStmt, SQLDA_VERSION1, Out);
  // 100 is the client's end of the result. The fields become null, while FRowNo keeps the number
  // of the last row read.
  if (R == 100) {
    FEof = true;
    for (int I = 0; I < Fields.Count(); ++I) Fields.Fields(I)->SetAsVariant(rtl::Variant::Null());
    return;
  }
  if (R) RaiseStatus(Status);
  FEof = false;
  ++FRowNo;
  for (int I = 0; I < Fields.Count(); ++I) {
    XSQLVAR& V = Out->sqlvar[I];
    rtl::TField* F = Fields.Fields(I);
    // The indicator counts only for nullable columns, marked by the low bit of sqltype; a negative
    // one means null.
    if ((V.sqltype & 1) && FInd[I] < 0) {
      F->SetAsVariant(rtl::Variant::Null());
      continue;
    }
    const char* D = V.sqldata;
    rtl::Variant Val;
    switch (V.sqltype & ~1) {
      // Takes the full declared length, so the blanks that pad a CHAR value stay in the text.
      case SQL_TEXT: Val = rtl::Variant(AnsiString(D, static_cast<size_t>(V.sqllen))); break;
      case SQL_VARYING: {
        uint16_t L = 0;
        std::memcpy(&L, D, 2);
        Val = rtl::Variant(AnsiString(D + 2, std::min<size_t>(L, static_cast<size_t>(V.sqllen))));
        break;
      }
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        int64_t X = 0;
        const int T = V.sqltype & ~1;
        if (T == SQL_SHORT) {
          int16_t S = 0;
          std::memcpy(&S, D, 2);
          X = S;
        } else if (T == SQL_LONG) {
          int32_t L = 0;
          std::memcpy(&L, D, 4);
          X = L;
        } else {
          std::memcpy(&X, D, 8);
        }
        if (V.sqlscale < 0) {
          // 12345 with scale -2 becomes "123.45" and then the double nearest to it.
          const AnsiString Text = ScaledText(X, V.sqlscale);
          Val = rtl::Variant(std::stod(Text));
        } else {
          Val = rtl::Variant(X);
        }
        break;
      }
      case SQL_FLOAT: {
        float X = 0;
        std::memcpy(&X, D, 4);
        Val = rtl::Variant(static_cast<double>(X));
        break;
      }
      case SQL_DOUBLE:
      case SQL_D_FLOAT: {
        double X = 0;
        std::memcpy(&X, D, 8);
        Val = rtl::Variant(X);
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP TS{};
        std::memcpy(&TS, D, sizeof TS);
        // Day 15019 with 432000000 time units gives -15018 + 15019 + 0.5 = 1.5, noon on
        // 1899-12-31.
        Val = rtl::Variant::FromDateTime(kClientEpoch + TS.timestamp_date + TS.timestamp_time / kTimeUnitsPerDay);
        break;
      }
      case SQL_TYPE_DATE: {
        int32_t Days = 0;
        std::memcpy(&Days, D, 4);
        Val = rtl::Variant::FromDateTime(kClientEpoch + Days);
        break;
      }
      case SQL_TYPE_TIME: {
        uint32_t T = 0;
        std::memcpy(&T, D, 4);
        Val = rtl::Variant::FromDateTime(T / kTimeUnitsPerDay);
        break;
      }
      case SQL_BOOLEAN: Val = rtl::Variant(*D != 0); break;
      case SQL_BLOB: {
        ISC_QUAD Q{};
        std::memcpy(&Q, D, sizeof Q);
        // The row holds only the blob's id; its content is read now, while the transaction that
        // the id needs is running.
        Val = rtl::Variant(ReadBlob(&Q));
        break;
      }
      // ExecSQL gives such a column a string field, so the failure shows only here, at the first
      // value that is not null.
      default: throw EFireBirdError("Column " + F->FieldName() + " has a type this layer does not read");
    }
    F->SetAsVariant(Val);
  }
}

void TFireBirdQuery::Close() {
  if (FStmt && FCursorOpen) {
    ISC_STATUS Status[ISC_STATUS_LENGTH] = {0};
    isc_dsql_free_statement(Status, &FStmt, DSQL_close);
  }
  FCursorOpen = false;
  FEof = true;
  // Commit also drops the statement. Fields are left alone and keep the last values read.
  Commit();
}

void TFireBirdQuery::Next() {
  if (!FEof) Fetch();
}

void TFireBirdQuery::MoveBy(int Distance) {
  if (Distance >= 0) {
    for (int I = 0; I < Distance && !FEof; ++I) Fetch();
    return;
  }
  // Computed before ExecSQL resets FRowNo. From row 5, a distance of -2 gives 3: ExecSQL reads row
  // 1 and the loop fetches two more; -10 gives row 1.
  const int Target = std::max(1, FRowNo + Distance);
  ExecSQL();
  for (int I = 1; I < Target && !FEof; ++I) Fetch();
}

}  // namespace fbdb
