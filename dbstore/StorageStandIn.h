#pragma once
// StorageStandIn: our own storage library "db.so", the least that answers
// what the server asks of it, from one SQLite file under the server root.
//
// The file is the configuration folder handed to `DBLoadConfig` followed by
// "storage.db"; it is made with its tables on first use. Until the folder is
// set every entry point answers "not available" (false, 0 or -1).
//
// Tables (ours): `Domains` (one row per domain: `D_Domain` lower case, the
// `TDomainConfig` record scrambled with `CryptData` as in domain.cfg, in
// hexadecimal, and the time of the last `DBTouchDomain`), `Users` (one row
// per account: `U_Domain`, `U_Position` (0-based, the order of the domain's
// accounts), `U_Mailbox` (the main alias, lower case), `U_Type` (the
// record's `Attribute`) and the `TUserSetting` record stored as the account
// file stores it, scrambled, except that the password of a user account is
// always enciphered with `CryptPass`), `Logs` (one row per `DBDoLog` line)
// and `Challenges` (the challenge-response entries: `C_Owner` the lower-case
// address that owns the entry, `C_Sender`, `C_State`, `C_Time`; the
// connection text of `DBChallengeUpdateUser` names no other database here).
// Indexes are those of the storage schema that fit these columns. Mailing
// lists kept in the database are tables of the list administrator's in the
// same file, read by the list's query (`DBEmailFile`, `DBRemoveEmailList`).
//
// `DBProcessQuery` runs the text of a content-filter database condition or
// action on the database its connection text names (SQLite or MariaDB), not
// on the storage file.
//
// Every value reaches SQL as a quoted literal ("'" doubled); a text holding
// a NUL byte is refused. All entry points are serialised by one lock and
// never let an exception out.

#include <string>

namespace StorageStandIn {

/// The SQLite file in use ("" until `DBLoadConfig`).
std::string StorageFileName();

}  // namespace StorageStandIn
