/*
 * Fixes, byte for byte, the account, domain, access-time, schedule and settings records, and
 * declares the routines that scramble them and take values out of them. A stored image goes
 * through `CryptData` into one of the packed structs, code then reads the fields by name, and
 * saving runs the same way back. The structs nest: `TSchedule`, `TMailConfig` and
 * `TAntiSpamConfig` are blocks inside `TMailServer`, so resizing an inner one moves everything
 * behind it and the asserts stop the build. Shared state is `MailServer`, the scrambling table and
 * `tTimeOut`. The table has to be in place before a file is read, and a loaded settings record
 * replaces the built-in values.
 */
#pragma once
// StructureUnit: the server's stored records and the small routines that go
// with them.
//
// The records are packed, little-endian byte images of the files the server
// keeps: `TUserSetting` (2,848 bytes, one per account in a domain's account
// file), `TDomainConfig` (2,467 bytes, domain.cfg), `TUserAccessFileData`
// (160 bytes), `TSchedule` (284 bytes) and the global configuration record
// `TMailServer` (55,261 bytes, settings.cfg) with its single instance
// `MailServer`. Every field sits at a fixed offset, checked at compile time.
// Short strings are `rtl::TShortString<N>` (length byte + N bytes); Booleans
// and enumerations are one byte; fields named `_Fill...`, `Dummy...`,
// `_Reserved...` and `_Tail...` are reserved and kept byte for byte as read.
// A Boolean is stored as a byte (0 = false, 1 = true) and read as "not 0".
// Scalar fields are unaligned: read and assign them by value, and never bind
// a reference or a pointer to one (copy it into a local first).
//
// Files hold the records scrambled by `CryptData`, one call per record with
// table position 0 at the record's first byte.
//
// Paths in `TMailServer` keep the bytes of the stored form: the built-in
// relative paths ("temp\", "mail\", "logs\", "archive\", "spam\antispam.db",
// "calendar\groupware.db") end or are separated with a backslash, as in every
// settings file the server writes, and are relative to the server root (the
// install folder, `CommandUnit::InstallPath`). They are turned into paths of
// this platform at use, with `/` as the delimiter
// (`CommandUnit::GetServerRootPath`).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/DBTypes.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/ShortString.h"

namespace StructureUnit {

using AnsiString = std::string;
using ShortString = rtl::TShortString<255>;
/// A stored one-byte Boolean: 0 = false, anything else = true.
using Boolean = std::uint8_t;
/// A stored four-byte Boolean: 0 = false, anything else = true.
using LongBool = std::int32_t;

// ---- Enumerations (one byte each; a stored value outside the members is kept) ----

/// Logging level of a setting, and the kind of one log call.
enum TLoggingType : uint8_t { ltNo = 0, ltDebug = 1, ltSummary = 2, ltDebugSummary = 3, ltExtended = 4 };
/// Time stamp format of service log lines.
enum TServiceLogTimeFormat : uint8_t {
  // The value is a stored byte (`TMailServer::ServiceLogTimeFormat`, offset 28057), so renumbering
  // a member would change the meaning of existing settings files. A zeroed byte reads as
  // `sltfTime`.
  sltfTime = 0,
  sltfScientific = 1,
  sltfRFC822 = 2,
  sltfTimeDetailed = 3
};

/// Kind of account; selects the layout of `TUserSetting` from offset 516 on.
enum TAliasAttribute : uint8_t {
  // Values count up from 0, so `aaUser` is 0, `aaMailingList` 1, `aaListServer` 6, `aaGroup` 7 and
  // `aaResource` 8. The number is stored in the first byte of an account record; a new kind can
  // only go at the end, since inserting one would turn the stored records of later kinds into
  // something else. A zero-filled record reads as a user.
  aaUser,
  aaMailingList,
  aaExecutable,
  aaNotification,
  aaStaticRoute,
  aaCatalog,
  aaListServer,
  aaGroup,
  aaResource
};
// Stored in `TUserSetting::AccountDisabled` as one value from 0 to 3, not as a set of bits, so an
// account has one state at a time. The comparison must be with the member wanted: "not 0" lumps
// the two disabled states together with `usTarpit`.
enum TUserState : uint8_t { usNone, usDisabledPickup, usDisabledReceive, usTarpit };
// Stored in `TUserSetting::AuthMode` (offset 664) with values 0 to 8 by position. The member added
// last has to stay last, and a new one goes behind it, or stored accounts would switch to another
// way of checking the password.
enum TAuthMode : uint8_t {
  amStandard,
  amNT,
  amAD,
  amAny,
  amStandardWideStringMD5,
  amStandardCaseInsensitive,
  amMigration,
  amADTemporary,
  amDLL
};
// The combined kind sits in the middle: 0 is POP3, 1 is both and 2 is IMAP. These are not bits to
// be tested with a mask; a test for "may use IMAP" has to accept the two values 1 and 2.
enum TAccountType : uint8_t { atPOP3, atIMAPPOP3, atIMAP };
// Used in two layouts of the account record: `SpamFolder` (offset 766) for users and `GSpamFolder`
// (offset 2477) for lists. The zero value is the default choice, so a cleared byte is neither "no
// folder" nor "folder".
enum TSpamFoldermode : uint8_t { sfmDefault, sfmNoFolder, sfmFolder };
// Here a zeroed byte means disabled and the default choice is 1, unlike `TSpamFoldermode`, where 0
// is the default. Clearing a record therefore has a different effect on `ReportMode` than on
// `SpamFolder`, its neighbour one byte earlier.
enum TReportMode : uint8_t { rmDisabled, rmDefault, rmNew, rmAll };
// Stored in `TUserProperties::Respond`. Zero stands for no answer, so "not 0" is enough to ask
// whether a responder is set, while the three kinds behind it need their own comparison.
enum TResponder : uint8_t { rNone, rAll, rOnce, rPeriod };
// The same four ideas appear in `TExternalFilterType` in another order: an executable is 0 here
// and 2 there, `StdCall` is 1 here and 0 there, `Cdecl` is 2 here and 1 there. Only the URL kind
// has the same number, 3. Convert between the two by name, not with a cast.
enum TExecutableType : uint8_t { etExecutable, etStdCall, etCdecl, etURL };
// Stored in the first byte of the resource layout, offset 516. In the user layout the same byte is
// the length of `MailBox`, so a value found there is a resource type only once `Attribute` has
// been found to be `aaResource`.
enum TResourceType : uint8_t { rtRoom, rtEquipment, rtCar };
// Stored in `TUserSetting::SendAllLists` (offset 1288), whose name reads like a Boolean but which
// selects one of six sources. Zero is the list file, so testing the field for "not 0" asks whether
// the members come from somewhere else than that file.
enum TAllList : uint8_t { alListFile, alDomain, alAll, alDomainAdmins, alAdmins, alODBC };
// Serves two fields of the list layout, `SetValue` (offset 1936) and `SetSender` (offset 2322).
// There are two different "on" states, 1 and 2, so a test for the value 1 alone misses `mhsBoth`.
enum TMailHeaderSet : uint8_t { mhsOff, mhsOn, mhsBoth };
// Stored in `TUserSetting::ValueMode`, directly behind `SetSender`. Zero is the From header, so a
// cleared record selects From and has no "unset" state of its own.
enum TMailHeaderValue : uint8_t { mhvFrom, mhvReplyTo };
// Shared by three layouts that overlay each other: `ListSender` at 2458, `SMSSender` at 1302 and
// `CatalogSender` at 772. Changing a number here changes the stored meaning for lists,
// notifications and catalogs at once.
enum TListSender : uint8_t { lsEmpty, lsSender, lsOwner };
/// Kind of a notification filter.
enum TFilterType : uint8_t { ftAll, ftNone, ftFilter };
// The 35 members take the values 0 (`htFrom`) to 34 (`htRBL`) by position, and the number is
// stored in `TNotificationFilter::HeaderType`. New members can only follow `htRBL`; anything
// inserted earlier would make stored filters look at another part of the message.
enum THeaderType : uint8_t {
  htFrom,
  htTo,
  htSubject,
  htCc,
  htBcc,
  htDate,
  htBody,
  htReplyTo,
  htAttachment,
  htRecipient,
  htSender,
  htCustom,
  htAny,
  htBodyA,
  htHasAttachment,
  htIP,
  htHostName,
  htStripAttachment,
  htRenameAttachment,
  htPTRRecord,
  htIsSpam,
  htSpamProcess,
  htHasCharset,
  htSMTPAuth,
  htAVChecked,
  // This member has the value 25 and nine more follow it, so it is neither the last value nor a
  // count. A loop or table over the header types has to run to `htRBL`, 34.
  htAll,
  htSizeLower,
  htSizeGreater,
  htLocalIP,
  htIPSender,
  htPriority,
  htScore,
  htSenderRecipient,
  htTimeCondition,
  htRBL
};
// The comparison stored with a notification filter, values 0 to 13 by position. Many members are
// followed by their opposite, for example `ctIs` 0 and `ctIsNot` 1 or `ctRegEx` 10 and `ctNoRegEx`
// 11, but the start and end tests break that pattern.
enum TContainType : uint8_t {
  ctIs,
  ctIsNot,
  ctStart,
  ctEnd,
  ctContain,
  ctNoContain,
  // `ctNoStart` is 6 and `ctNoEnd` is 7, while `ctStart` is 2 and `ctEnd` is 3. The opposite of a
  // test can therefore not be had by flipping the lowest bit: 2 XOR 1 gives 3, which is `ctEnd`
  // and not "does not start with". Use the names.
  ctNoStart,
  ctNoEnd,
  ctContainList,
  ctNoContainList,
  ctRegEx,
  ctNoRegEx,
  ctContainFile,
  ctNoContainFile
};
// Stored in the first byte of the route layout, offset 516. A zeroed record has the activity
// `sraForwardAddress`, not "do nothing"; there is no neutral member, so a route record needs this
// byte set on purpose.
enum TStaticRouteActivity : uint8_t {
  sraForwardAddress,
  sraForwardDomain,
  sraForwardHost,
  sraDelete,
  sraDeliverToThisDomain
};
// Stored in `TUserSetting::ExternalFilter` (offset 1029). It says which filters count for a route;
// how the external one is called is a separate byte, `ExternalFilterType`, much further on at
// offset 1543.
enum TRouteFilter : uint8_t { rfFilter, rfExternal, rfAll };
// The order differs from `TExecutableType`: here 0 is `StdCall`, 1 is `Cdecl`, 2 is an executable
// and 3 a URL. A byte copied from `ExecType` with the value 0 (an executable) would become a
// `StdCall` function here.
enum TExternalFilterType : uint8_t { eftStdCall, eftCdecl, eftExecutable, eftURL };

// Stored in `TDomainConfig::DomainType` (offset 64). The value 0 is a standard domain, so an empty
// record is treated as an ordinary one; the other four kinds have to be compared by name.
enum TDomainType : uint8_t { dtStandard, dtETRNQue, dtAlias, dtBackup, dtDistributed };
// Stored in `TDomainAdministrator::UnknownUsersForward`, whose name suggests a Boolean. Reading it
// as one would treat `uutDelete`, 2, the same as `uutForward`, 1. A zeroed record rejects unknown
// users.
enum TUnknownUsersType : uint8_t { uutReject, uutForward, uutDelete };
// Stored in `TDomainAdministrator::VerifyType`. The zero value is a default and not a method of
// its own, so a reader has to map it to one of the real methods before acting on it.
enum TDomainVerifyType : uint8_t { dvtDefault, dvtRCPT, dvtVRFY, dvtVosper };

/// Kind of a schedule item. `stMonthlyEvery` and `stMonthlyOnce` read the
/// first four bytes of `TItemSchedule::WeekDays` as a 32-bit little-endian
/// mask of month days (bit d = day d, 1 to 31; bit 0 unused).
enum TScheduleType : uint8_t {
  // Zero is "every", while "disabled" is 2. Filling an item with zeros therefore leaves it with
  // the kind `stEvery` and does not switch it off; that takes an explicit `stDisabled` or a
  // `Count` that leaves the item out.
  stEvery = 0,
  stOnce = 1,
  stDisabled = 2,
  // Worked example of the day mask: day 1 is bit 1 and gives `WeekDays[0]` = 2. Day 15 is bit 15,
  // which lies in byte 15 / 8 = 1 at bit 7, so `WeekDays[1]` = 128. Day 31 gives `WeekDays[3]` =
  // 128. Read as weekday Booleans, the mask for day 15 would mean Monday, so the kind has to be
  // looked at first.
  stMonthlyEvery = 3,
  stMonthlyOnce = 4
};

// The order is the reverse of `TScheduleType`: disabled is 0 and every is 2 here, against every 0
// and disabled 2 there. Only "once" is 1 in both. A cast from one to the other would turn a
// disabled update into a repeated one.
enum TAVScheduleType : uint8_t { astDisabled = 0, astOnce = 1, astEvery = 2 };
enum TAntiVirusActionType : uint8_t {
  // `avtNone` (0) and `avtNoAction` (4) are two separate stored values. A test for "not 0" is also
  // true for 4, so code that wants to know whether something is done to the message has to look at
  // both.
  avtNone = 0,
  avtReject = 1,
  avtRemove = 2,
  avtDelete = 3,
  avtNoAction = 4
};
// Stored in `TEventLogConfig::AutoArchiveMode`; whether archiving is on at all is the separate
// Boolean `AutoArchive`, the next byte. A zeroed mode byte is `ammAll`, so the mode on its own
// cannot express "off".
enum TArchiveMailMode : uint8_t {
  ammAll = 0,
  ammInbox = 1,
  ammAllRoot = 2,
  ammInboxRoot = 3,
  ammDeleted = 4
};
// Stored in `TMailServer::BounceBackMode`. The zero value is "all" and "none" is 1, so this byte
// must not be read as an on/off flag: "not 0" is true for `bbmNone`.
enum TBounceBackMode : uint8_t { bbmAll = 0, bbmNone = 1, bbmLocal = 2 };
// Stored in `TEventLogConfig::DBSetting` (offset 3633). It is a different setting from `TDBType`,
// which comes from the database header and is stored in `TMailServer::DBType` at offset 23394.
enum TDBSetting : uint8_t { dbCache = 0, dbStandard = 1, dbDB = 2 };
using TDBType = DBTypes::TDBType;
// Zero is `dctDirect`, while `dctNone` is 1, so a cleared byte does not select "none". The stored
// field, `DummyDirectoryCacheType`, carries the prefix of reserved fields and is kept as read.
enum TDirectoryCacheType : uint8_t { dctDirect = 0, dctNone = 1, dctWave = 2 };
// Stored in `TSystemConfig::DomainListing` (offset 1460), a single byte. It is what makes
// `SMTPSSL`, directly behind it, begin at the odd offset 1461.
enum TDomainListType : uint8_t { dltDomain = 0, dltDescDomain = 1, dltDomainDesc = 2 };
// The enumerators are unscoped, so their names share the namespace with those of the other
// enumerations here and each name has to be unique. The last two members start with `slm` instead
// of `glm`; they belong to the same set and continue its numbering with 2 and 3.
enum TGLMode : uint8_t { glmIP = 0, glmSender = 1, slmSenderIP = 2, slmIPHost = 3 };
// Stored in `TAntiSpamConfig::SpamGLOwnerMode`, the byte right behind `SpamGLMode`. The two are
// independent choices: one says what is compared, the other whose entry it is, a recipient's or a
// domain's.
enum TGLOwnerMode : uint8_t { gloRecipient = 0, gloDomain = 1 };
// Stored in `TMigrationConfig::MessageProcessType`. The zero value is the standard processing,
// which is what a zero-filled migration block selects.
enum TMessageProcessType : uint8_t { mptStd = 0, mptExtended = 1, mptUsername = 2 };
// Zero means both services, 1 only POP3 and 2 only IMAP. The numbers look like bits but do not
// combine: "both" is 0 and not 3, so `value & 1` would miss POP3 in the most inclusive setting.
enum TMigrateService : uint8_t { msvBoth = 0, msvPOP3 = 1, msvIMAP = 2 };
// Stored in `TAntiSpamConfig::SpamOutgoingRules`. Zero applies the standard rules to outgoing
// mail, so a cleared byte keeps the check on; skipping it takes the explicit value 1.
enum TOutgoingSpamRules : uint8_t { osrStandard = 0, osrIgnore = 1, osrReject = 2 };
// Stored in `TMailServer::Platform_`. It is data of the settings file; a zeroed byte reads as
// `pWindows`, so it does not tell by itself on which platform the code is running.
enum TPlatform : uint8_t { pWindows = 0, pLinux = 1 };
// Stored in `TMailServer::Migration_SSLMODE`. Zero is detection and not "no encryption"; switching
// encryption off takes the value 2, so this byte cannot be used as a Boolean.
enum TRemoteSSL : uint8_t { rsDetect = 0, rsDirect = 1, rsDisable = 2 };
// Stored in the five `SS_` fields of `TMailServer`, one byte each at offsets 31625 to 31629. Zero
// is the automatic start and 2 is disabled, so a zero-filled record starts services rather than
// holding them back.
enum TServiceStartup : uint8_t { ssAutomatic = 0, ssManual = 1, ssDisabled = 2 };

// ---- Records --------------------------------------------------------------------

#pragma pack(push, 1)

/// One ETRN entry of the delivery settings (128 bytes); its content has no
/// meaning here and is kept as read.
struct TETRNItem {
  // Sixteen of these lie in `TDeliveryConfig::_ETRN`, together 16 * 128 = 2,048 bytes. The type
  // only holds the space so that the fields behind the array stay where they are stored.
  uint8_t Data[128];
};
static_assert(sizeof(TETRNItem) == 128);

/// One item of a schedule (40 bytes).
struct TItemSchedule {
  // Used in two ways. For the daily kinds each byte is a flag, index 0 Sunday to index 6 Saturday.
  // For the monthly kinds bytes 0 to 3 are one 32-bit number, to be put together from the bytes
  // with index 0 lowest; bytes 4 to 6 then carry no day.
  Boolean WeekDays[7];  ///< index 0 = Sunday; monthly kinds: bytes 0-3 are a day mask
  // Decides how the seven bytes in front of it are read, so check it before them. As the eighth
  // byte it also brings `OnceAt` to offset 8.
  TScheduleType ScheduleType;
  double OnceAt;      ///< time of day of a single run
  // A signed 32-bit number of seconds. One hour is 3,600 and one day 86,400, so intervals of up to
  // roughly 68 years fit. Zero or a negative value is no usable interval, and dividing by it needs
  // a check.
  int32_t Every;      ///< interval in seconds
  // When this is set, the two times in `Between` do not limit the item. When it is 0 they do, and
  // a zeroed `Between` then describes a window with no length.
  Boolean WholeDay;   ///< no time window
  uint8_t _Fill[3];   ///< reserved
  // Two doubles, 16 bytes from offset 24 to the end of the item: index 0 is the start of the
  // window and index 1 its end. Inside a settings record they are usually unaligned; copy them
  // into locals before passing them on.
  double Between[2];  ///< time window of the day: from, to
};
// The parts add up to 7 + 1 + 8 + 4 + 1 + 3 + 16 = 40 bytes. The three reserved bytes in the
// middle are part of the stored form; without them `Between` would begin at 21.
static_assert(sizeof(TItemSchedule) == 40);
static_assert(offsetof(TItemSchedule, ScheduleType) == 7);
static_assert(offsetof(TItemSchedule, OnceAt) == 8);
static_assert(offsetof(TItemSchedule, Every) == 16);
static_assert(offsetof(TItemSchedule, WholeDay) == 20);
static_assert(offsetof(TItemSchedule, Between) == 24);

/// A schedule of up to 7 items (284 bytes), evaluated by the schedule check of the server routines.
struct TSchedule {
  // The number of items in use. `Item` has the indexes 0 to 6, so the valid range is 0 to 7,
  // although the 16-bit field can hold more; limit it to 7 before looping over the items. With 0
  // the schedule is empty.
  uint16_t Count;
  Boolean ForceDial;
  Boolean Dummy;
  // Item i begins at 4 + 40 * i within the schedule, so the last one, item 6, covers bytes 244 to
  // 283. Items behind `Count` still occupy their place in the file; the block has a fixed size
  // however few are used.
  TItemSchedule Item[7];
};
// Schedules are embedded by value in `TMailServer` in seven places, for example the dial-up,
// backup and remote server schedules. One more item would add 40 bytes in each of them and move
// every setting behind, so the size has to stay 4 + 7 * 40 = 284.
static_assert(sizeof(TSchedule) == 284);
static_assert(offsetof(TSchedule, Count) == 0);
static_assert(offsetof(TSchedule, ForceDial) == 2);
static_assert(offsetof(TSchedule, Dummy) == 3);
static_assert(offsetof(TSchedule, Item) == 4);

// Twelve bytes in the middle of the user layout, at record offset 1284. It is reached as
// `User.Properties`, and two of its names exist a second time directly in `TUserSetting` with
// another type, so the path in front of the name matters.
struct TUserProperties {
  Boolean Admin;
  Boolean MaxBox;
  // Puts `MaxBoxSize` at offset 4 of this block, which is 1284 + 4 = 1288 in the account record.
  // The two bytes are written back as they were read.
  uint8_t _Fill6[2];
  int32_t MaxBoxSize;
  Boolean RespondOnlyIfToMe;
  TResponder Respond;
  // One byte, at record offset 1294. The list layout has a field of the same name,
  // `TUserSetting::ServicesAccess`, which is a four-byte number at offset 2478; for a user account
  // only this one applies.
  uint8_t ServicesAccess;
  // A Boolean. The address text with the same name is `TUserSetting::RemoteAddress`, 128 bytes at
  // record offset 2592. Writing `User.RemoteAddress` and `User.Properties.RemoteAddress` therefore
  // reaches two different things.
  Boolean RemoteAddress;
};
static_assert(sizeof(TUserProperties) == 12);

// Two texts of 128 bytes each, embedded in the user layout at 1808 (`MailIn`) and 1936
// (`MailOut`). Each holds at most 127 bytes of text.
struct TUserCopies {
  rtl::TShortString<127> MailIn;
  rtl::TShortString<127> MailOut;
};
static_assert(sizeof(TUserCopies) == 256);

// One condition of a notification account: the part of the message to look at, the kind of
// comparison and the text to compare with. `FilterType` comes first because the rest counts only
// for `ftFilter`; for `ftAll` and `ftNone` the other fields can hold old values.
struct TNotificationFilter {
  TFilterType FilterType;
  Boolean Send;
  THeaderType HeaderType;
  TContainType ContainType;
  // Four one-byte fields in front and a length byte plus 255 characters here give the 260 bytes of
  // the filter. A longer pattern does not fit in the record.
  rtl::TShortString<255> Contain;
};
static_assert(sizeof(TNotificationFilter) == 260);

/// An account record (2,848 bytes): 516 common bytes, then one of the
/// layouts below chosen by `Attribute` (`aaUser`: user; `aaExecutable`:
/// executable; `aaResource`: resource; `aaMailingList`, `aaListServer`,
/// `aaGroup`: list; `aaNotification`; `aaStaticRoute`: route; `aaCatalog`).
/// The layouts overlay each other; bytes behind the chosen layout's last
/// field are kept as read.
struct TUserSetting {
  // Read this byte before touching anything from offset 516 on. The layouts share the same memory,
  // so a field of the wrong layout gives bytes of some other field without any error.
  TAliasAttribute Attribute;
  uint8_t _Fill1;
  uint16_t BW;
  // Takes 251 bytes, offsets 4 to 254. The odd size is the reason why `TrueDomainIndex` starts at
  // 255, where a four-byte number is not aligned.
  rtl::TShortString<250> Name;
  // Covers bytes 255 to 258. A pointer or reference to this number would be unaligned, which is
  // undefined behaviour and can trap on some processors; take a copy first.
  int32_t TrueDomainIndex;
  uint8_t OtherAccess;
  // The last common field, bytes 260 to 515. Text of up to 255 bytes has to hold the complete
  // value. `GetMainAlias` cuts the first name out of such a list at the first semicolon.
  rtl::TShortString<255> Alias;
  // The members of the unnamed structs are used as if they were direct members of `TUserSetting`.
  // A field name can therefore occur only once over all layouts, which is why similar fields have
  // different names, such as `SpamFolder` and `GSpamFolder`. Each layout fills the same 2,332
  // bytes, 2,848 less the 516 common ones.
  union {
    // The largest layout and the only one without a tail: its last field, `DummyValue`, starts at
    // 2720 and ends with the record at 2848. It has no unused room, so a new user field could only
    // take over a reserved one.
    struct {  // User layout
      rtl::TShortString<127> MailBox;
      // In spite of its name this holds a `TUserState` with four values. Assigning `true` would
      // store 1, `usDisabledPickup`, and clearing it with 0 restores `usNone`.
      TUserState AccountDisabled;
      Boolean AccountValid;
      // A 16-bit count, so at most 65,535. A larger number assigned to it is cut to its low 16
      // bits: 65,536 would be stored as 0.
      uint16_t InboxCountLimit;
      // Starts at 648, a multiple of 8 within the record. That does not make it aligned in memory,
      // since the packed record itself can begin at any address.
      double AccountValidTill;
      Boolean XEnvelopeTo;
      // The highest byte of the account id; the other three lie at offsets 2321 to 2323.
      // `Get_U_ID` joins them: with the bytes 1, 2, 3 and 4 it gives 0x01020304, or 16,909,060.
      // The id exists for the user layout only; in a list record this byte is part of the text
      // `OwnerAddress`.
      uint8_t U_ID_1;
      Boolean ValidityReport;
      uint8_t _Fill3;
      int32_t ValidityReportDays_InactiveFor;
      // Selects how the password is checked. The text that goes with the mode is stored apart from
      // it in `AuthModeValue`, at offset 900, so code that changes one should look at the other as
      // well.
      TAuthMode AuthMode;
      TAccountType AccountType;
      // Limited to 91 bytes of text, shorter than the other mailbox fields, which take 127. The
      // field spans bytes 666 to 757; a value copied from `MailBox` or `MailBoxPath` may not fit.
      rtl::TShortString<91> IMAPMailbox;
      uint16_t UserFlags;
      // Four bytes, unsigned, at offset 760, so values up to 4,294,967,295 fit. Passing it on as a
      // signed 32-bit number turns anything from 2,147,483,648 upwards negative.
      uint32_t MaxMessageSize;
      Boolean SpamAdmin;
      uint8_t ExcludeFlags;
      TSpamFoldermode SpamFolder;
      TReportMode ReportMode;
      Boolean DummyA;
      Boolean ETRN;
      Boolean DeleteExpire;
      // `NULL` is a macro of the standard headers, so the preprocessor would replace a member with
      // exactly that name and the struct would not compile. The underscore avoids this and has no
      // effect on the stored byte, offset 771.
      Boolean NULL_;  ///< named NULL in the stored layout
      // Bytes 772 to 899, a length byte and up to 127 characters. In other layouts the same place
      // holds something unrelated, such as `Parameters` of an executable account or `CopyToOwner`
      // of a list, so this is a password only when `Attribute` is `aaUser`.
      rtl::TShortString<127> Password;
      // Bytes 900 to 1016. The reserved byte behind it completes 118 bytes, so that
      // `NumberLimitHi` starts at 1018.
      rtl::TShortString<116> AuthModeValue;
      uint8_t _Fill5;
      // One of two 16-bit words that are stored apart: this one at 1018 and `NumberLimitLo` at
      // 1024, with `DummyE`, `DomainAdminType` and `CopiesFlags` between them. They cannot be read
      // as one four-byte field, and a change to the limit has to write both.
      uint16_t NumberLimitHi;
      uint16_t DummyE;
      uint8_t DomainAdminType;
      uint8_t CopiesFlags;
      uint16_t NumberLimitLo;
      uint16_t MBLimit;
      // Starts at 1028 and is a second mailbox text besides `MailBox` at 516. Each has its own
      // length byte, so setting one leaves the other unchanged.
      rtl::TShortString<127> MailBoxPath;
      rtl::TShortString<127> AlternateEmail;
      TUserProperties Properties;
      rtl::TShortString<255> ForwardTo;
      rtl::TShortString<127> RespondWithValidity;
      rtl::TShortString<63> ReplyFrom;
      rtl::TShortString<63> DummyD;
      // Two addresses in one nested block, reached as `User.Copies.MailIn` and
      // `User.Copies.MailOut`. `CopiesFlags`, which belongs to the same group by name, is outside
      // it at offset 1023.
      TUserCopies Copies;
      rtl::TShortString<255> ValidReport;
      Boolean DeleteOlder;
      // Together with `U_ID_3` and `U_ID_4` this takes the three bytes between `DeleteOlder` and
      // `DeleteOlderDays`. Behind `ForwardOlder` the matching three bytes are reserved. Clearing
      // such "padding" here would destroy three quarters of the account id.
      uint8_t U_ID_2;
      uint8_t U_ID_3;
      uint8_t U_ID_4;
      // The number of days sits apart from its switch `DeleteOlder`, four bytes earlier. The pair
      // `ForwardOlder` and `ForwardOlderDays` is built the same way, with `ForwardOlderTo` as the
      // target.
      int32_t DeleteOlderDays;
      Boolean ForwardOlder;
      uint8_t _Fill8[3];
      int32_t ForwardOlderDays;
      rtl::TShortString<255> ForwardOlderTo;
      // The address text. The Boolean of the same name is in `Properties`, so the flag and the
      // address can be stored independently, and the text may be filled while the flag is 0.
      rtl::TShortString<127> RemoteAddress;
      rtl::TShortString<127> DummyValue;
    };
    // Four texts of 256 bytes and one type byte, 1,025 bytes, used when `Attribute` is
    // `aaExecutable`. The tail adds 1,307 bytes and brings the layout to the common 2,332.
    struct {  // Executable layout
      rtl::TShortString<255> Application;
      rtl::TShortString<255> Parameters;
      rtl::TShortString<255> ExecForwardCopy;
      // Says how `Application` is started or called. Compare it with members of `TExecutableType`;
      // the similar `ExternalFilterType` of a route numbers the kinds differently.
      TExecutableType ExecType;
      rtl::TShortString<255> ExecPass;
      uint8_t _TailExecutable[1307];  ///< bytes behind this layout, kept as read
    };
    // Used when `Attribute` is `aaResource`. The three single bytes in front place the texts at
    // the odd offsets 519 and 775, which does no harm, since a short string is read byte by byte.
    struct {  // Resource layout
      TResourceType ResourceType;
      Boolean ResourceUnavailable;
      Boolean ResourceAllowConflicts;
      rtl::TShortString<255> ResourceManagers;
      rtl::TShortString<255> ResourceOrganizersFile;
      Boolean ResourceNotificationToManager;
      // The fields in front take 3 + 256 + 256 + 1 = 516 bytes, and 2,332 - 516 = 1,816 remain. If
      // a field is added to this layout, the array has to shrink by the same number of bytes.
      uint8_t _TailResource[1816];  ///< bytes behind this layout, kept as read
    };
    // Shared by three account kinds: mailing lists, list servers and groups. Finding one of them
    // is not enough to know that all fields are in use; code that treats the kinds differently has
    // to look at `Attribute` again.
    struct {  // List layout
      rtl::TShortString<255> OwnerAddress;
      Boolean CopyToOwner;
      uint8_t DigestConfirmed;
      rtl::TShortString<255> MailingListFile;
      // A Boolean inside the layout and not the account kind: whether the record is a list server
      // account is told by `Attribute` being `aaListServer`.
      Boolean ListServer;
      Boolean SendToSender;
      rtl::TShortString<255> SubListFile;
      // Chooses where the members come from. Only with `alListFile`, 0, is the list file itself
      // the source, so changing `MailingListFile` alone has no effect on the other choices.
      TAllList SendAllLists;
      rtl::TShortString<255> HeaderFile;
      rtl::TShortString<255> FooterFile;
      Boolean Moderated;
      rtl::TShortString<127> ModeratedPassword;
      Boolean DenyEXPNList;
      Boolean MaxList;
      // Stored at 1932, right behind its Boolean neighbour `MaxList` at 1931. `MaxMembers`,
      // further down at 2471, is a limit of its own.
      int32_t MaxListSize;
      // `SetValue` and `HeaderValue` form one group, and `SetSender` and `ValueMode`, which belong
      // to the same topic, follow only after the 256 bytes of `HelpFile`. In the user layout the
      // bytes of `SetSender` and `ValueMode` are the last two bytes of the account id.
      TMailHeaderSet SetValue;
      rtl::TShortString<127> HeaderValue;
      rtl::TShortString<255> HelpFile;
      Boolean MembersOnly;
      TMailHeaderSet SetSender;
      TMailHeaderValue ValueMode;
      rtl::TShortString<127> AddToSubject;
      // Five separate Boolean bytes, offsets 2452 to 2456, and not bits of one flag byte. Each is
      // switched on its own.
      Boolean JoinR;
      Boolean LeaveR;
      Boolean ListsR;
      Boolean WhichR;
      Boolean ReviewR;
      Boolean ListSubject;
      TListSender ListSender;
      Boolean SeparateTo;
      Boolean ServerModerated;
      uint8_t ListNotify;
      Boolean RemoveDeadAddresses;
      uint8_t DefaultRights;
      uint32_t ListBatch;
      uint8_t Personalized;
      uint8_t GroupwareFlags;
      // A single character, not a number and not a text: there is no length byte and no
      // terminating zero, so it must not be passed where a string is expected.
      char GroupwareRightsDefault;
      // Starts at 2471 because of the single bytes in front of it. As 2471 leaves 3 when divided
      // by 4, the number is unaligned even in a record that starts at an aligned address.
      int32_t MaxMembers;
      Boolean EditSentDate;
      Boolean CheckMailbox;
      TSpamFoldermode GSpamFolder;
      // Four bytes at 2478, also unaligned. Users store their service access in the single byte
      // `Properties.ServicesAccess`, so the two have different ranges and cannot be copied into
      // each other without a check.
      int32_t ServicesAccess;
      rtl::TShortString<127> HABFoldername;
      // `HABFoldername` ends at 2482 + 128 = 2610, which leaves 2848 - 2610 = 238 bytes. They can
      // hold remains of a former user record and must be written back unchanged.
      uint8_t _TailList[238];  ///< bytes behind this layout, kept as read
    };
    // Used when `Attribute` is `aaNotification`. It describes which messages are reported
    // (`Filter`), which parts of them are sent (the `Send` flags) and where the notice goes.
    struct {  // Notification layout
      rtl::TShortString<255> MailAddress;
      Boolean SMSIntoSubject;
      uint8_t _Fill10[3];
      // The three reserved bytes in front bring this number to 776. It is signed, so a negative
      // stored value is possible and has to be expected when it is used as a length.
      int32_t Size;
      // Five Boolean bytes in a row, 780 to 784, one for each part of a message that can go into
      // the notice. With all of them 0 none of these parts is chosen.
      Boolean SendTo;
      Boolean SendFrom;
      Boolean SendSubject;
      Boolean SendBody;
      Boolean SendDateTime;
      // The 260 bytes start at the odd offset 785, and the next field therefore at 1045. Its
      // one-byte fields and its text need no alignment, so this block can be read in place.
      TNotificationFilter Filter;
      rtl::TShortString<255> SMSForwardCopy;
      Boolean SkipAttach;
      TListSender SMSSender;
      // One byte, so the count cannot exceed 255; a larger number would wrap, 256 becoming 0.
      uint8_t SMSCount;
      rtl::TShortString<255> SMSFilterFile;
      // The first of four texts that follow each other without a gap: subject 1560, body 1816,
      // file 2072 and sender 2328. The body also has only 255 bytes of text; longer content needs
      // `SMSFile`, which names a file.
      rtl::TShortString<255> SMSSubject;
      rtl::TShortString<255> SMSBody;
      rtl::TShortString<255> SMSFile;
      rtl::TShortString<255> SMSFrom;
      Boolean IMNotify;
      uint8_t _TailNotification[263];  ///< bytes behind this layout, kept as read
    };
    // Used when `Attribute` is `aaStaticRoute`. The fields take 4 * 256 bytes of text and four
    // single bytes, 1,028 in all, and the tail fills the remaining 1,304.
    struct {  // Route layout
      TStaticRouteActivity Activity;
      // The argument of `Activity`. The three forwarding activities need a target and find it
      // here, while for `sraDelete` the text has no part in the action, so old content can remain
      // in it.
      rtl::TShortString<255> ActivityValue;
      rtl::TShortString<255> FilterFile;
      // Together with `ExternalFilterFile` and `ExternalFilterType` this describes the filter from
      // outside. The type byte is separated from the file name by `ExternalDomain` and `SaveTo`,
      // so it is easily overlooked when a filter is changed.
      TRouteFilter ExternalFilter;
      rtl::TShortString<255> ExternalFilterFile;
      Boolean ExternalDomain;
      rtl::TShortString<255> SaveTo;
      TExternalFilterType ExternalFilterType;
      uint8_t _TailRoute[1304];  ///< bytes behind this layout, kept as read
    };
    // Used when `Attribute` is `aaCatalog`, and the smallest of the layouts: 389 bytes in use and
    // 1,943 kept as read.
    struct {  // Catalog layout
      rtl::TShortString<255> CatalogFile;
      TListSender CatalogSender;
      Boolean CatalogGet;
      Boolean CatalogDir;
      Boolean CatalogSubject;
      // Bytes 776 to 903. It is not the account password of the user layout, which starts four
      // bytes earlier at 772; reading a catalog through `Password` would take `CatalogSender` as
      // the length byte.
      rtl::TShortString<127> CatalogPassword;
      Boolean CatalogSendTo;
      uint8_t _TailCatalog[1943];  ///< bytes behind this layout, kept as read
    };
  };
};
// 2,848 is 178 * 16, a whole number of rounds through the 16-byte scrambling table. The table
// position is therefore back at 0 at the start of each further record, even when several are
// scrambled in one call. A size that is not a multiple of 16 would lose this.
static_assert(sizeof(TUserSetting) == 2848);
static_assert(offsetof(TUserSetting, Attribute) == 0);
static_assert(offsetof(TUserSetting, _Fill1) == 1);
static_assert(offsetof(TUserSetting, BW) == 2);
static_assert(offsetof(TUserSetting, Name) == 4);
// 255 follows from the text in front: `Name` starts at 4 and takes 1 + 250 bytes. Without the
// packing the compiler would move this field to 256 and every stored account would be read one
// byte off from here on.
static_assert(offsetof(TUserSetting, TrueDomainIndex) == 255);
static_assert(offsetof(TUserSetting, OtherAccess) == 259);
static_assert(offsetof(TUserSetting, Alias) == 260);
// The start of the first layout, 260 + 256 = 516. The first fields of the other five layouts
// further down are checked against the same number, which proves that they all overlay at the same
// place.
static_assert(offsetof(TUserSetting, MailBox) == 516);
static_assert(offsetof(TUserSetting, AccountDisabled) == 644);
static_assert(offsetof(TUserSetting, AccountValid) == 645);
static_assert(offsetof(TUserSetting, InboxCountLimit) == 646);
static_assert(offsetof(TUserSetting, AccountValidTill) == 648);
static_assert(offsetof(TUserSetting, XEnvelopeTo) == 656);
static_assert(offsetof(TUserSetting, U_ID_1) == 657);
static_assert(offsetof(TUserSetting, ValidityReport) == 658);
static_assert(offsetof(TUserSetting, _Fill3) == 659);
static_assert(offsetof(TUserSetting, ValidityReportDays_InactiveFor) == 660);
static_assert(offsetof(TUserSetting, AuthMode) == 664);
static_assert(offsetof(TUserSetting, AccountType) == 665);
static_assert(offsetof(TUserSetting, IMAPMailbox) == 666);
static_assert(offsetof(TUserSetting, UserFlags) == 758);
static_assert(offsetof(TUserSetting, MaxMessageSize) == 760);
static_assert(offsetof(TUserSetting, SpamAdmin) == 764);
static_assert(offsetof(TUserSetting, ExcludeFlags) == 765);
static_assert(offsetof(TUserSetting, SpamFolder) == 766);
static_assert(offsetof(TUserSetting, ReportMode) == 767);
static_assert(offsetof(TUserSetting, DummyA) == 768);
static_assert(offsetof(TUserSetting, ETRN) == 769);
static_assert(offsetof(TUserSetting, DeleteExpire) == 770);
static_assert(offsetof(TUserSetting, NULL_) == 771);
static_assert(offsetof(TUserSetting, Password) == 772);
static_assert(offsetof(TUserSetting, AuthModeValue) == 900);
static_assert(offsetof(TUserSetting, _Fill5) == 1017);
static_assert(offsetof(TUserSetting, NumberLimitHi) == 1018);
static_assert(offsetof(TUserSetting, DummyE) == 1020);
static_assert(offsetof(TUserSetting, DomainAdminType) == 1022);
static_assert(offsetof(TUserSetting, CopiesFlags) == 1023);
static_assert(offsetof(TUserSetting, NumberLimitLo) == 1024);
static_assert(offsetof(TUserSetting, MBLimit) == 1026);
static_assert(offsetof(TUserSetting, MailBoxPath) == 1028);
static_assert(offsetof(TUserSetting, AlternateEmail) == 1156);
static_assert(offsetof(TUserSetting, Properties) == 1284);
// The nested fields are checked against offsets counted from the start of the account record: 1284
// for the block plus the position inside it, here 0. A reordering inside `TUserProperties` that
// keeps its size of 12 is caught only by these lines.
static_assert(offsetof(TUserSetting, Properties.Admin) == 1284);
static_assert(offsetof(TUserSetting, Properties.MaxBox) == 1285);
static_assert(offsetof(TUserSetting, Properties._Fill6) == 1286);
static_assert(offsetof(TUserSetting, Properties.MaxBoxSize) == 1288);
static_assert(offsetof(TUserSetting, Properties.RespondOnlyIfToMe) == 1292);
static_assert(offsetof(TUserSetting, Properties.Respond) == 1293);
static_assert(offsetof(TUserSetting, Properties.ServicesAccess) == 1294);
static_assert(offsetof(TUserSetting, Properties.RemoteAddress) == 1295);
static_assert(offsetof(TUserSetting, ForwardTo) == 1296);
static_assert(offsetof(TUserSetting, RespondWithValidity) == 1552);
static_assert(offsetof(TUserSetting, ReplyFrom) == 1680);
static_assert(offsetof(TUserSetting, DummyD) == 1744);
static_assert(offsetof(TUserSetting, Copies) == 1808);
static_assert(offsetof(TUserSetting, Copies.MailIn) == 1808);
static_assert(offsetof(TUserSetting, Copies.MailOut) == 1936);
static_assert(offsetof(TUserSetting, ValidReport) == 2064);
static_assert(offsetof(TUserSetting, DeleteOlder) == 2320);
// These three asserts and the one for `U_ID_1` at 657 guard the account id. Moving one of the
// bytes would give accounts other ids, which is harder to notice than a damaged text.
static_assert(offsetof(TUserSetting, U_ID_2) == 2321);
static_assert(offsetof(TUserSetting, U_ID_3) == 2322);
static_assert(offsetof(TUserSetting, U_ID_4) == 2323);
static_assert(offsetof(TUserSetting, DeleteOlderDays) == 2324);
static_assert(offsetof(TUserSetting, ForwardOlder) == 2328);
static_assert(offsetof(TUserSetting, _Fill8) == 2329);
static_assert(offsetof(TUserSetting, ForwardOlderDays) == 2332);
static_assert(offsetof(TUserSetting, ForwardOlderTo) == 2336);
// The text, not the Boolean of the same name: that one is checked as `Properties.RemoteAddress` at
// 1295.
static_assert(offsetof(TUserSetting, RemoteAddress) == 2592);
static_assert(offsetof(TUserSetting, DummyValue) == 2720);
// The start of the executable layout. From here on the expected offsets jump back to 516, since
// each layout is counted from the beginning of the union again.
static_assert(offsetof(TUserSetting, Application) == 516);
static_assert(offsetof(TUserSetting, Parameters) == 772);
static_assert(offsetof(TUserSetting, ExecForwardCopy) == 1028);
static_assert(offsetof(TUserSetting, ExecType) == 1284);
static_assert(offsetof(TUserSetting, ExecPass) == 1285);
// The start of the resource layout. Its fields follow without gaps: 516, 517 and 518 are single
// bytes, and 519 + 256 gives 775 for the second text.
static_assert(offsetof(TUserSetting, ResourceType) == 516);
static_assert(offsetof(TUserSetting, ResourceUnavailable) == 517);
static_assert(offsetof(TUserSetting, ResourceAllowConflicts) == 518);
static_assert(offsetof(TUserSetting, ResourceManagers) == 519);
static_assert(offsetof(TUserSetting, ResourceOrganizersFile) == 775);
static_assert(offsetof(TUserSetting, ResourceNotificationToManager) == 1031);
// The start of the list layout, the one with the most mixed sizes. A wrong field width shows in
// the next assert below it, so the first one that fails points to the field just in front.
static_assert(offsetof(TUserSetting, OwnerAddress) == 516);
static_assert(offsetof(TUserSetting, CopyToOwner) == 772);
static_assert(offsetof(TUserSetting, DigestConfirmed) == 773);
static_assert(offsetof(TUserSetting, MailingListFile) == 774);
static_assert(offsetof(TUserSetting, ListServer) == 1030);
static_assert(offsetof(TUserSetting, SendToSender) == 1031);
static_assert(offsetof(TUserSetting, SubListFile) == 1032);
static_assert(offsetof(TUserSetting, SendAllLists) == 1288);
static_assert(offsetof(TUserSetting, HeaderFile) == 1289);
static_assert(offsetof(TUserSetting, FooterFile) == 1545);
static_assert(offsetof(TUserSetting, Moderated) == 1801);
static_assert(offsetof(TUserSetting, ModeratedPassword) == 1802);
static_assert(offsetof(TUserSetting, DenyEXPNList) == 1930);
static_assert(offsetof(TUserSetting, MaxList) == 1931);
static_assert(offsetof(TUserSetting, MaxListSize) == 1932);
static_assert(offsetof(TUserSetting, SetValue) == 1936);
static_assert(offsetof(TUserSetting, HeaderValue) == 1937);
static_assert(offsetof(TUserSetting, HelpFile) == 2065);
static_assert(offsetof(TUserSetting, MembersOnly) == 2321);
static_assert(offsetof(TUserSetting, SetSender) == 2322);
static_assert(offsetof(TUserSetting, ValueMode) == 2323);
static_assert(offsetof(TUserSetting, AddToSubject) == 2324);
static_assert(offsetof(TUserSetting, JoinR) == 2452);
static_assert(offsetof(TUserSetting, LeaveR) == 2453);
static_assert(offsetof(TUserSetting, ListsR) == 2454);
static_assert(offsetof(TUserSetting, WhichR) == 2455);
static_assert(offsetof(TUserSetting, ReviewR) == 2456);
static_assert(offsetof(TUserSetting, ListSubject) == 2457);
static_assert(offsetof(TUserSetting, ListSender) == 2458);
static_assert(offsetof(TUserSetting, SeparateTo) == 2459);
static_assert(offsetof(TUserSetting, ServerModerated) == 2460);
static_assert(offsetof(TUserSetting, ListNotify) == 2461);
static_assert(offsetof(TUserSetting, RemoveDeadAddresses) == 2462);
static_assert(offsetof(TUserSetting, DefaultRights) == 2463);
static_assert(offsetof(TUserSetting, ListBatch) == 2464);
static_assert(offsetof(TUserSetting, Personalized) == 2468);
static_assert(offsetof(TUserSetting, GroupwareFlags) == 2469);
static_assert(offsetof(TUserSetting, GroupwareRightsDefault) == 2470);
// 2470 + 1 = 2471: the one-byte `GroupwareRightsDefault` in front leaves this number unaligned.
// Should somebody widen that character, this is the assert that fails first.
static_assert(offsetof(TUserSetting, MaxMembers) == 2471);
static_assert(offsetof(TUserSetting, EditSentDate) == 2475);
static_assert(offsetof(TUserSetting, CheckMailbox) == 2476);
static_assert(offsetof(TUserSetting, GSpamFolder) == 2477);
static_assert(offsetof(TUserSetting, ServicesAccess) == 2478);
static_assert(offsetof(TUserSetting, HABFoldername) == 2482);
// The start of the notification layout. The nested filter is checked field by field further down,
// 785 for its first byte to 789 for its text.
static_assert(offsetof(TUserSetting, MailAddress) == 516);
static_assert(offsetof(TUserSetting, SMSIntoSubject) == 772);
static_assert(offsetof(TUserSetting, _Fill10) == 773);
static_assert(offsetof(TUserSetting, Size) == 776);
static_assert(offsetof(TUserSetting, SendTo) == 780);
static_assert(offsetof(TUserSetting, SendFrom) == 781);
static_assert(offsetof(TUserSetting, SendSubject) == 782);
static_assert(offsetof(TUserSetting, SendBody) == 783);
static_assert(offsetof(TUserSetting, SendDateTime) == 784);
static_assert(offsetof(TUserSetting, Filter) == 785);
static_assert(offsetof(TUserSetting, Filter.FilterType) == 785);
static_assert(offsetof(TUserSetting, Filter.Send) == 786);
static_assert(offsetof(TUserSetting, Filter.HeaderType) == 787);
static_assert(offsetof(TUserSetting, Filter.ContainType) == 788);
static_assert(offsetof(TUserSetting, Filter.Contain) == 789);
static_assert(offsetof(TUserSetting, SMSForwardCopy) == 1045);
static_assert(offsetof(TUserSetting, SkipAttach) == 1301);
static_assert(offsetof(TUserSetting, SMSSender) == 1302);
static_assert(offsetof(TUserSetting, SMSCount) == 1303);
static_assert(offsetof(TUserSetting, SMSFilterFile) == 1304);
static_assert(offsetof(TUserSetting, SMSSubject) == 1560);
static_assert(offsetof(TUserSetting, SMSBody) == 1816);
static_assert(offsetof(TUserSetting, SMSFile) == 2072);
static_assert(offsetof(TUserSetting, SMSFrom) == 2328);
static_assert(offsetof(TUserSetting, IMNotify) == 2584);
// The start of the route layout. `Activity` is a single byte, so each of its texts begins at an
// odd offset or behind another single byte: 517, 773, 1030 and 1287.
static_assert(offsetof(TUserSetting, Activity) == 516);
static_assert(offsetof(TUserSetting, ActivityValue) == 517);
static_assert(offsetof(TUserSetting, FilterFile) == 773);
static_assert(offsetof(TUserSetting, ExternalFilter) == 1029);
static_assert(offsetof(TUserSetting, ExternalFilterFile) == 1030);
static_assert(offsetof(TUserSetting, ExternalDomain) == 1286);
static_assert(offsetof(TUserSetting, SaveTo) == 1287);
static_assert(offsetof(TUserSetting, ExternalFilterType) == 1543);
// The start of the catalog layout. Its last field is at 904 and one byte long, so the tail runs
// from 905 to the end of the record, 2848 - 905 = 1,943 bytes.
static_assert(offsetof(TUserSetting, CatalogFile) == 516);
static_assert(offsetof(TUserSetting, CatalogSender) == 772);
static_assert(offsetof(TUserSetting, CatalogGet) == 773);
static_assert(offsetof(TUserSetting, CatalogDir) == 774);
static_assert(offsetof(TUserSetting, CatalogSubject) == 775);
static_assert(offsetof(TUserSetting, CatalogPassword) == 776);
static_assert(offsetof(TUserSetting, CatalogSendTo) == 904);

// The administrative half of a domain record, embedded at offset 128 of `TDomainConfig`: 770
// bytes, up to 897. It holds the contact addresses, the treatment of unknown users and the limits
// given to users of the domain.
struct TDomainAdministrator {
  rtl::TShortString<255> PostMaster;
  rtl::TShortString<255> AdminEmail;
  // Picks one of three treatments. The text `UnknownUsersForwardTo` is the target for
  // `uutForward`; with the other two values it can still hold an old address, so test this byte
  // before using the text.
  TUnknownUsersType UnknownUsersForward;
  // Limited to 233 bytes, less than the two address texts above it with 255. A value that fits
  // `AdminEmail` does not always fit here.
  rtl::TShortString<233> UnknownUsersForwardTo;
  TDomainVerifyType VerifyType;
  Boolean IM;
  Boolean GW;
  Boolean CR;
  Boolean AS_;
  Boolean DisableAllUsers;
  // The first of four 32-bit numbers at 881, 885, 889 and 893 in the domain record, none of them
  // aligned. Copy each by value.
  uint32_t UserMailbox;
  uint32_t UserMB;
  uint32_t UserNumber;
  uint32_t UserMsg;
  Boolean InfoToAdmin;
};
static_assert(sizeof(TDomainAdministrator) == 770);

/// A domain record (2,467 bytes, domain.cfg). `Domainto_Long` is a
/// zero-terminated text filling at most its 1,024 bytes.
struct TDomainConfig {
  // Takes 57 bytes, so `DiskQuota` starts at 57. The text is limited to 56 bytes, not characters:
  // in UTF-8 a letter outside ASCII uses two or more of them.
  rtl::TShortString<56> Description;
  uint32_t DiskQuota;
  uint8_t OtherAccess;
  // 16 bits, so at most 65,535 can be stored for a domain. A larger number would be cut without a
  // message.
  uint16_t AccountNumber;
  TDomainType DomainType;
  // Only 62 bytes of text. The same record ends with `Domainto_Long`, which has room for 1,024, so
  // a long value fits only there. The two are different forms as well: this one has a length byte,
  // the other ends with a zero.
  rtl::TShortString<62> DomainTo_old;
  TDomainAdministrator Administrator;
  Boolean Expires;
  // Starts at 899, directly behind the Boolean `Expires`. The date counts only when that flag is
  // set, and the same holds for `NotifyBeforeExpires` and its flag `NotifyExpire`.
  double ExpiresOn;
  Boolean NotifyExpire;
  int32_t NotifyBeforeExpires;
  Boolean DeleteExpires;
  rtl::TShortString<127> HostName;
  rtl::TShortString<127> FolderPath;
  uint32_t VolumeLimit;
  uint32_t NumberLimit;
  uint16_t Flags;
  rtl::TShortString<255> VosperPassword;
  // A 64-bit counter at the odd offset 1435. Since it is unaligned, a plain load or store is not
  // atomic; changing it from several threads needs a lock around the whole record.
  int64_t EditCounter;
  // There is no length byte: the text ends at the first zero or, when all 1,024 bytes are used, at
  // the end of the field. A reader has to stop the search for the zero there, as the record ends
  // with this field.
  char Domainto_Long[1024];
};
// The last field starts at 1443 and 1443 + 1024 = 2467. The size is not a multiple of the 16-byte
// scrambling table, 154 * 16 = 2464 with 3 left over, so the table position has to be set to 0
// again for each record.
static_assert(sizeof(TDomainConfig) == 2467);
static_assert(offsetof(TDomainConfig, Description) == 0);
static_assert(offsetof(TDomainConfig, DiskQuota) == 57);
static_assert(offsetof(TDomainConfig, OtherAccess) == 61);
static_assert(offsetof(TDomainConfig, AccountNumber) == 62);
static_assert(offsetof(TDomainConfig, DomainType) == 64);
static_assert(offsetof(TDomainConfig, DomainTo_old) == 65);
static_assert(offsetof(TDomainConfig, Administrator) == 128);
static_assert(offsetof(TDomainConfig, Administrator.PostMaster) == 128);
static_assert(offsetof(TDomainConfig, Administrator.AdminEmail) == 384);
static_assert(offsetof(TDomainConfig, Administrator.UnknownUsersForward) == 640);
static_assert(offsetof(TDomainConfig, Administrator.UnknownUsersForwardTo) == 641);
static_assert(offsetof(TDomainConfig, Administrator.VerifyType) == 875);
static_assert(offsetof(TDomainConfig, Administrator.IM) == 876);
static_assert(offsetof(TDomainConfig, Administrator.GW) == 877);
static_assert(offsetof(TDomainConfig, Administrator.CR) == 878);
static_assert(offsetof(TDomainConfig, Administrator.AS_) == 879);
static_assert(offsetof(TDomainConfig, Administrator.DisableAllUsers) == 880);
static_assert(offsetof(TDomainConfig, Administrator.UserMailbox) == 881);
static_assert(offsetof(TDomainConfig, Administrator.UserMB) == 885);
static_assert(offsetof(TDomainConfig, Administrator.UserNumber) == 889);
static_assert(offsetof(TDomainConfig, Administrator.UserMsg) == 893);
static_assert(offsetof(TDomainConfig, Administrator.InfoToAdmin) == 897);
static_assert(offsetof(TDomainConfig, Expires) == 898);
static_assert(offsetof(TDomainConfig, ExpiresOn) == 899);
static_assert(offsetof(TDomainConfig, NotifyExpire) == 907);
static_assert(offsetof(TDomainConfig, NotifyBeforeExpires) == 908);
static_assert(offsetof(TDomainConfig, DeleteExpires) == 912);
static_assert(offsetof(TDomainConfig, HostName) == 913);
static_assert(offsetof(TDomainConfig, FolderPath) == 1041);
static_assert(offsetof(TDomainConfig, VolumeLimit) == 1169);
static_assert(offsetof(TDomainConfig, NumberLimit) == 1173);
static_assert(offsetof(TDomainConfig, Flags) == 1177);
static_assert(offsetof(TDomainConfig, VosperPassword) == 1179);
static_assert(offsetof(TDomainConfig, EditCounter) == 1435);
static_assert(offsetof(TDomainConfig, Domainto_Long) == 1443);

/// Last access times of one account (160 bytes).
struct TUserAccessFileData {
  // Three times in a row, at 0, 8 and 16, then the address of the last login. Here, unlike in the
  // other records, each double lies at a multiple of 8 within the record.
  double LastSent;
  double LastReceived;
  double LastLogin;
  // 63 bytes of text hold any textual IPv4 or IPv6 address; the longest usual IPv6 form has 45
  // characters.
  rtl::TShortString<63> LastIP;
  // Logins by POP3 or IMAP have their own time and address, next to `LastLogin` and `LastIP`.
  // Recording one kind of login must not overwrite the pair of the other.
  double LastPOPIMAPLogin;
  rtl::TShortString<63> LastPOPIMAPIP;
};
// 24 + 64 + 8 + 64 = 160 bytes, ten rounds of the 16-byte scrambling table. Records stored one
// after the other thus each begin at table position 0.
static_assert(sizeof(TUserAccessFileData) == 160);
static_assert(offsetof(TUserAccessFileData, LastSent) == 0);
static_assert(offsetof(TUserAccessFileData, LastReceived) == 8);
static_assert(offsetof(TUserAccessFileData, LastLogin) == 16);
static_assert(offsetof(TUserAccessFileData, LastIP) == 24);
static_assert(offsetof(TUserAccessFileData, LastPOPIMAPLogin) == 88);
static_assert(offsetof(TUserAccessFileData, LastPOPIMAPIP) == 96);

// The port numbers in their stored order, which is not sorted by protocol: `IMAPSSL` comes before
// the tarpitting period and `IMAP` behind `Control`. The encrypted SMTP port is not in this block;
// it is `TSystemConfig::SMTPSSL`, and a further SMTP port is `TMailServer::SMTPPortMore`.
struct TPortsConfig {
  uint16_t POP3;
  uint16_t POP3SSL;
  uint16_t SMTP;
  uint16_t IMAPSSL;
  // Four bytes among 16-bit ports. Treating the block as an array of port numbers would read this
  // value as two ports.
  uint32_t TarpittingPeriod;
  uint16_t Control;
  uint16_t IMAP;
  uint16_t ControlSSL;
  uint16_t MinOlder;
};
static_assert(sizeof(TPortsConfig) == 20);

struct TAutoStartConfig {
  Boolean POP3;
  Boolean SMTP;
  Boolean Control;
  // A count and not a fourth start flag, although it sits in the automatic start block. Its
  // counterpart `RecipientTarpitting` is far away in `TMailServer`, at offset 35726.
  uint8_t RecipientTarpittingCount;
};
static_assert(sizeof(TAutoStartConfig) == 4);

// General server settings, 524 bytes at offset 1048 of `TMailServer`. Flags and numbers are mixed,
// so the relative position of a field is its checked offset minus 1048: `MaxRecipients` at 1458 is
// byte 410 of this block.
struct TSystemConfig {
  rtl::TShortString<127> RelayMailServer;
  // The main bind address, or an empty text. `GetSystemBindIP` returns it and appends
  // `TMailServer::AdditionalBindIP` without putting anything between them, so a separator has to
  // be part of the additional text already.
  rtl::TShortString<127> BindIP;
  rtl::TShortString<127> DNSServer;
  Boolean UseDNS;
  Boolean DenyESMTP;
  Boolean DenyVRFY;
  Boolean DenyEXPN;
  Boolean DenyTelnet;
  Boolean WatchDogSMTP;
  Boolean WatchDogPOP3;
  Boolean RejectrDNS;
  // At 1440, directly behind eight single-byte flags. The watchdog flags themselves are spread:
  // SMTP and POP3 are here, and those for the calendar, IM and control services lie in
  // `TMailServer`.
  int32_t WatchDogInterval;
  Boolean VirusScanOld;
  Boolean UseQuarantine;
  uint8_t _Fill1[2];
  int32_t DeleteOlder;
  Boolean SystemMonitorActive;
  Boolean GreetingRequired;
  Boolean DBMigrationFixUTF8;
  uint8_t _Fill2;
  uint16_t DummyB;
  uint16_t MaxRecipients;
  TDomainListType DomainListing;
  // Starts at the odd offset 1461 because of the one-byte `DomainListing` in front. Copy it into a
  // local before handing its address to a socket function.
  uint16_t SMTPSSL;
  Boolean HeaderFooter;
  Boolean AcceptInvalidRecipients;
  Boolean DNSBL;
  Boolean DiskQuota;
  Boolean SafeConfirm;
  Boolean DummyA;
  Boolean DummyQ;
  Boolean DummyR;
  Boolean DummyS;
  Boolean AtomicClockSync;
  Boolean UseWelcome;
  Boolean _o_UseBindIP;
  Boolean VirusInfoAdmin;
  // One byte, so the range is 0 to 255; a larger time-out would be cut to its low 8 bits.
  uint8_t DNSTimeout;
  rtl::TShortString<31> DaemonAlias;
  rtl::TShortString<31> DaemonName;
  Boolean VirusInfoRecipient;
  Boolean DisableCPU;
  Boolean UseDefaults;
  int32_t MaxBadCommands;
  int32_t POP3Max;
  int32_t SMTPMax;
  int32_t SMTPCache;
  int32_t POP3Cache;
  // This and `BackLog` are 16-bit fields behind a row of 32-bit ones, among them `SMTPCache` and
  // `POP3Cache`. The cache sizes thus have different upper limits, 65,535 here.
  uint16_t ControlCache;
  uint16_t BackLog;
  int32_t DiskMonitorSize;
};
static_assert(sizeof(TSystemConfig) == 524);

// 268 bytes at offset 1572. `MaxData` is a Boolean and the number belonging to it is
// `MaxDataSize`, so testing only the number does not tell whether the limit is switched on.
struct TExchangeConfig {
  Boolean MaxData;
  uint8_t _Fill1[3];
  uint32_t MaxDataSize;
  Boolean SearchForAliasInDomains;
  Boolean HeaderFunctions;
  // Reserved, 256 bytes. With the two reserved bytes behind it the block ends at 1840, where the
  // firewall settings begin.
  rtl::TShortString<255> Dummy;
  uint8_t _Fill2[2];
};
static_assert(sizeof(TExchangeConfig) == 268);

// One access list of a service: a byte that says how the list is meant, then up to 255 bytes of
// text. The type is used for SMTP, POP3, Control, LDAP, IM, GW, Socks and Vosper. The lists for
// FTP, IMAP and SIP are separate fields with the text first and the `Grant` byte behind it, so
// they cannot be treated as a `TFirewallList`.
struct TFirewallList {
  // An empty record has 0 here and an empty text behind it. Flipping this byte reverses the effect
  // of the whole list, so change it together with the text.
  Boolean Grant;
  rtl::TShortString<255> List;
};
static_assert(sizeof(TFirewallList) == 257);

// Has the same 257 bytes as a `TFirewallList` and lies between two of them, but its first byte is
// `VirusInfoSender`. A loop over the firewall block as an array of lists would take that flag for
// a `Grant` byte.
struct TFirewallODBC {
  Boolean VirusInfoSender;
  rtl::TShortString<255> ConnectionString;
};
static_assert(sizeof(TFirewallODBC) == 257);

// One byte and four parts of 257 bytes, 1 + 4 * 257 = 1,029. Only SMTP, POP3 and Control are here;
// the lists for services such as LDAP, IM and FTP are fields of `TMailServer`.
struct TFirewallConfig {
  Boolean Active;
  TFirewallList SMTP;
  TFirewallList POP3;
  TFirewallODBC ODBC;
  TFirewallList Control;
};
static_assert(sizeof(TFirewallConfig) == 1029);

// 256 bytes between the logging levels of SMTP and POP3 in `TEventLogConfig`: four numbers and 240
// reserved bytes. The total has to stay 256, or `TEventLogConfig::POP3` moves.
struct TEventLogMore {
  int32_t DummyA;
  int32_t DummyB;
  int32_t LoggingCache;
  int32_t DialOnDemandExceed;
  uint8_t DummyC[240];
};
static_assert(sizeof(TEventLogMore) == 256);

// Logging levels mixed with archive, dial-up and login settings, 772 bytes at offset 2869. The
// levels in this block do not lie together: SMTP at 2869, POP3 at 3126, Control at 3383 and
// `AVLogging` at 3635. Those of further services are in `TMailServer`.
struct TEventLogConfig {
  TLoggingType SMTP;
  TEventLogMore More;
  TLoggingType POP3;
  rtl::TShortString<127> BadMailAddr;
  // 126 bytes, so the connection text can have 125, shorter than `ConnectionString` in the
  // firewall block with 255. It is used only together with the Boolean `ODBCLogging` behind it.
  rtl::TShortString<125> ODBCLoggingConnection;
  Boolean ODBCLogging;
  Boolean LDAPActive;
  TLoggingType Control;
  Boolean BackupActive;
  // Room for 240 bytes, while the temp, mail and log folders have 255. A long path accepted for
  // one of those may be too long here.
  rtl::TShortString<240> ArchivePath;  ///< built in "archive\"; relative to the server root
  TArchiveMailMode AutoArchiveMode;
  Boolean AutoArchive;
  Boolean DialOnDemandHeader;
  Boolean DialOnDemand;
  Boolean AutoArchiveDoNotSpam;
  Boolean EmailLogin;
  Boolean UserStat;
  TDBSetting DBSetting;
  Boolean AllowSMTPAuth;
  TLoggingType AVLogging;
  Boolean ContentFilter;
  Boolean HideIP;
  Boolean ConvertAuth;
  Boolean AutoArchiveRSS;
  // A logging flag of this block, offset 3640. `TMailServer` has another field `SysLog` at 25812,
  // followed by `SysLogServer`; setting one does not set the other.
  Boolean SysLog;
};
static_assert(sizeof(TEventLogConfig) == 772);

// Two addresses of 128 bytes and three reserved bytes, 259 in all. The reserved bytes let the
// following block begin at 3900.
struct TDiskMonitorConfig {
  rtl::TShortString<127> ReportAddress;
  rtl::TShortString<127> QuarantineAddress;
  uint8_t _Fill1[3];
};
static_assert(sizeof(TDiskMonitorConfig) == 259);

// The dial-up connection: the entry, its login and the schedule. The parts give 1 + 3 * 128 + 3 +
// 4 + 284 = 676 bytes. The schedule lies at absolute offset 4292, so a change to `TSchedule` moves
// the delivery block behind it too.
struct TConnectConfig {
  Boolean DialUp;
  rtl::TShortString<127> EntryName;
  rtl::TShortString<127> Username;
  rtl::TShortString<127> Password;
  uint8_t _Fill1[3];
  int32_t HangUpAfter;
  TSchedule Schedule;
};
static_assert(sizeof(TConnectConfig) == 676);

// Delivery, relay and password rule settings, the last and largest block of `TMailConfig` with
// 2,444 bytes. Most of that is the reserved ETRN array, which has to be kept even though its
// content has no meaning here.
struct TDeliveryConfig {
  Boolean UseDoNotRelay;
  rtl::TShortString<255> AllowRelayTo;
  Boolean UseETRN;
  uint8_t _Fill1[2];
  int32_t _ETRNCount;
  // Entry k lies at 4840 + 128 * k in the settings record. The last one, k = 15, ends at 6888,
  // where `UseTLSSSL` begins.
  TETRNItem _ETRN[16];
  Boolean UseTLSSSL;
  Boolean Tarpitting;
  Boolean UseSMTP;
  uint8_t Dummy[103];
  Boolean DomainUserLimits;
  Boolean TarpittingSessions;
  Boolean TarpittingClose;
  Boolean AVCleanPossible;
  // The switch for the password rules. The rules themselves are scattered: length and digits
  // follow here, `PassPolicyUserAlias` is at 159, `PassPolicyNonAlphaNum` at 20445,
  // `PassPolicyAlpha` at 29584 and `PassPolicyAlphaUpper` at 45593. Code that copies or checks the
  // policy has to collect all of them.
  Boolean PassPolicyEnabled;
  uint8_t PassPolicyLen;
  uint8_t PassPolicyNum;
  Boolean LongDomain;
  Boolean DummyC;
  Boolean RejectMX;
  uint8_t DummyD;
  Boolean POPBeforeSMTP;
  Boolean GlobalFilter;
  Boolean UndelivAdmin;
  // One byte, so a hop limit above 255 cannot be stored.
  uint8_t MaxHopCount;
  Boolean RelayLocal;
  // The number that goes with the flag `POPBeforeSMTP` five bytes earlier. A third part,
  // `POPBeforeSMTPGlobal`, is at 28989 in `TMailServer`.
  uint16_t POPBeforeSMTPValue;
  int32_t UndeliverableWarning;
  int32_t UndeliverableAfter;
};
static_assert(sizeof(TDeliveryConfig) == 2444);

// Nine blocks in a row: 20 + 4 + 524 + 268 + 1029 + 772 + 259 + 676 + 2444 = 5,996 bytes. They
// fill the settings record from 1024 to 7019, so any growth in one of them moves all that follows,
// including the remaining 48,000 bytes of `TMailServer`.
struct TMailConfig {
  TPortsConfig Ports;
  TAutoStartConfig AutoStart;
  TSystemConfig System;
  TExchangeConfig Exchange;
  TFirewallConfig Firewall;
  TEventLogConfig EventLog;
  TDiskMonitorConfig DiskMonitor;
  TConnectConfig Connect;
  TDeliveryConfig Delivery;
};
static_assert(sizeof(TMailConfig) == 5996);

// A pair of limits for one service. Seven of them stand in a row in `TMailServer` from offset
// 22146, each 8 bytes apart.
struct TServiceLimit {
  uint32_t Data;
  uint32_t Conn;
};
static_assert(sizeof(TServiceLimit) == 8);

// The settings for taking over accounts from another server, 782 bytes at offset 23404. Others of
// the same topic are outside with the prefix `Migration_`, such as `Migration_SSLMODE` and
// `Migration_PostMigrateScript`; resetting only this struct leaves them as they were.
struct TMigrationConfig {
  Boolean Active;
  rtl::TShortString<255> Server;
  rtl::TShortString<255> InfoAccount;
  rtl::TShortString<255> LogFile;
  // Lies behind one byte and three texts of 256, at byte 769 of the block and 24173 of the
  // settings record. It is unaligned, so copy it before use.
  double Start;
  Boolean NoXEnvelopeTo;
  TMessageProcessType MessageProcessType;
  Boolean NoReceived;
  Boolean MultiDomain;
  TMigrateService MigrateService;
};
static_assert(sizeof(TMigrationConfig) == 782);

// All antispam settings of the main block, 4,595 bytes from offset 40866. Later settings of the
// same topic are fields of `TMailServer` with the prefixes `AntiSpam_` and `AS_`, so a copy of
// this struct does not carry the complete antispam configuration.
struct TAntiSpamConfig {
  rtl::TShortString<255> StopList;
  rtl::TShortString<255> SkipCharsets;
  Boolean SkipCharsetsSpam;
  Boolean IgnoreUnknownWords;
  rtl::TShortString<127> SpamFilterRecords;
  double Graham_Cutoff;
  Boolean SpamAssassinThreadRegEx;
  Boolean EnableAsianBayesian;
  // A text of up to 63 bytes, although the name sounds like a number. It has to be converted
  // before it can be compared as a length, and it can be empty.
  rtl::TShortString<63> AsianBayesTokenLen;
  rtl::TShortString<63> AsianBayesCharacterRange;
  int32_t VOldWords;
  Boolean IndexGenuineAuth;
  int32_t IgnoreFilesLarger;
  int32_t SpamMaxTextBytes;
  int32_t IndexDayCount;
  Boolean UseSpamFolder;
  int32_t DeleteSpamMailOlder;
  Boolean ArchiveIndexedMessages;
  // A switch whose score is stored elsewhere: `CharsetSpamScore` is in the group of ten scores
  // much further down. The same is true of `MissingCharset` and the switches named `SpamHTML...`.
  Boolean CharsetSpam;
  Boolean MissingCharset;
  Boolean AddSpamSubject;
  rtl::TShortString<127> AddSpamSubjectString;
  Boolean BypassLocalIPs;
  rtl::TShortString<255> BypassKeywords;
  rtl::TShortString<255> BlockKeywords;
  // Directly behind its text `BlockKeywords`, at 42313. Scores in this block are doubles while
  // several limits are whole numbers, so take care not to round a score by assigning it to an
  // integer.
  double BlockKeywordScore;
  Boolean BypassLocalDomains;
  // One of three rules, not a Boolean, even though it stands among flags. The value 1 ignores the
  // check and 2 rejects, so "not 0" would join two opposite reactions.
  TOutgoingSpamRules SpamOutgoingRules;
  Boolean SpamUseCustomDB;
  Boolean SpamUseIMAP;
  rtl::TShortString<127> SpamIMAPFolder;
  Boolean SpamBayesian;
  int32_t SpamBayesMaxWords;
  Boolean SpamBayesianNoTag;
  Boolean SpamBypassNonUsers;
  Boolean SpamBypassGroupware;
  Boolean SpamBypassIMRoster;
  Boolean SpamSkipBypassLocalUntrusted;
  int32_t SpamMaxThreads;
  Boolean SpamAddOutgoing;
  Boolean SpamApplyUnknown;
  Boolean SpamHTMLExternalURL;
  Boolean SpamHTMLNoText;
  Boolean SpamHTMLScript;
  Boolean SpamHTMLEqual;
  Boolean JunkSpamHTMLEmbeddedImage;
  Boolean SpamBlankMail;
  // A text with further filters, which stands among the `SpamHTML` switches. It has no Boolean of
  // its own; an empty text is the natural "none".
  rtl::TShortString<255> SpamHTMLOtherFilters;
  Boolean SpamReceivedHeader;
  int32_t SpamReset;
  int32_t SpamRefuse;
  rtl::TShortString<255> SpamRefusePath;
  // A double, while the antivirus update time `TMailServer::AVUpdateTime` is a 16-bit number. The
  // two store the time in different forms and cannot be assigned to each other.
  double SpamUpdateTime;
  Boolean SpamUpdate;
  uint8_t SpamUpdateDays;
  rtl::TShortString<127> SpamUpdateURL;  ///< no built-in address: empty
  rtl::TShortString<127> SpamUpdateProxy;
  Boolean SpamChallenge;
  Boolean SpamChallengeOldCompatibility;
  Boolean SpamChallengeMarked;
  Boolean SpamChallengeUnMarked;
  Boolean SpamChallengeManual;
  int32_t SpamChallengeExpires;
  Boolean SpamChallengePerc;
  int32_t SpamChallengeSpam;
  int32_t SpamChallengeGenuine;
  Boolean SpamChallengeSAPerc;
  double SpamChallengeSAGenuine;
  double SpamChallengeSASpam;
  rtl::TShortString<127> SpamChallengeURL;
  rtl::TShortString<127> SpamChallengeMailSender;
  rtl::TShortString<127> SpamChallengeMailFrom;
  rtl::TShortString<127> SpamReportMailSender;
  rtl::TShortString<127> SpamReportMailFrom;
  // A connection text that contains a file name. Only that part is relative to the server root, so
  // the whole text must not be handed to the path conversion.
  rtl::TShortString<127> SpamChallengeConnection;  ///< file part relative to the server root
  int32_t SpamReportsDebugLevel;
  int32_t SpamReportsLogLevel;
  // A 32-bit number although the name reads like a flag, and `SpamChallengeLocalDomains` below is
  // one too. Writing only one byte would leave the other three as they were.
  int32_t SpamWLSeparateUsers;
  Boolean SpamChallengeSendOnce;
  rtl::TShortString<127> SpamChallengeFont;
  int32_t SpamChallengeFontSize;
  int32_t SpamChallengeLocalDomains;
  Boolean SpamChallengeMoveToSpam;
  Boolean SpamAssassinEnabled;
  Boolean SpamAssassinMarked;
  rtl::TShortString<255> SpamAssassinPath;
  Boolean SpamAssassinReporting;
  Boolean SpamAssassinNoCustom;
  // A whole number, in contrast to the doubles `SpamAssassinScoreValue`, `QuarantineScore` and
  // `DeleteScore`. Comparing it with a message score converts it to a double first, which is exact
  // for 32-bit values.
  int32_t SpamAssassinMaxScore;
  rtl::TShortString<255> SpamAssassinRulesStats;
  Boolean CommTouch;
  rtl::TShortString<127> CommTouchServer;
  // The order is high, highest, low and not ascending. Compare by name; a loop that takes the
  // three as rising thresholds would give wrong results.
  double CommTouchHighScore;
  double CommTouchHighestScore;
  double CommTouchLowScore;
  Boolean CommTouchForce;
  // A Boolean, and the number belongs to the next field, `SpamAssassinScoreValue`. The pairs
  // `SpamAssassinQuarantine` with `QuarantineScore` and `SpamAssassinDelete` with `DeleteScore`
  // are built alike. The score counts only when its flag is set, so each flag has to be tested
  // before the comparison.
  Boolean SpamAssassinScore;
  double SpamAssassinScoreValue;
  Boolean SpamAssassinQuarantine;
  double QuarantineScore;
  Boolean SpamAssassinDelete;
  double DeleteScore;
  // The switch for the settings that follow up to `SpamGLOwnerMode`: three numbers, a response
  // text, the disconnect flag and the two mode bytes. One more option of this feature,
  // `AntiSpam_SpamGLAdaptive`, is stored outside at 50411.
  Boolean SpamGLActive;
  int32_t SpamGLAllow;
  int32_t SpamGLPending;
  int32_t SpamGLAuthorized;
  rtl::TShortString<127> SpamGLResponse;
  Boolean SpamGLDisconnect;
  TGLMode SpamGLMode;
  TGLOwnerMode SpamGLOwnerMode;
  // The first of ten doubles in a row, 45060 to 45139. They belong to switches and a filter text
  // declared earlier, but not in the same order: the score for the other HTML filters comes before
  // the one for blank mail, while the blank mail switch comes before the filter text. Match them
  // by name.
  double CharsetSpamScore;
  double MissingCharsetScore;
  double SpamHTMLExternalURLScore;
  double SpamHTMLNoTextScore;
  double SpamHTMLScriptScore;
  double SpamHTMLEqualScore;
  double JunkSpamHTMLEmbeddedImageScore;
  double SpamHTMLOtherFiltersScore;
  double SpamBlankMailScore;
  double SpamReceivedHeaderScore;
  // From here on each check has its switch and its own values side by side, so a score belongs to
  // the Boolean just in front of its group and not to the block of ten above.
  Boolean SpamHashActive;
  int32_t SpamHashThreshold;
  int32_t SpamHashThresholdExpire;
  int32_t SpamHashExpire;
  double SpamHashScore;
  int32_t SpamHashMode;
  Boolean SpamNoSenderDomain;
  double SpamNoSenderDomainScore;
  Boolean SpamHELOIP;
  double SpamHELOIPScore;
  Boolean SpamRemoteSMTP;
  double SpamRemoteSMTPScore;
  // Belongs to the `SpamRemoteSMTP` check, the only one in this part that stores a connection
  // time-out besides its score.
  int32_t SpamRemoteSMTPConnectTimeout;
  Boolean SpamBList;
  Boolean SpamWList;
  // A plain byte without an enumeration. Keep unknown values as they are when the record is saved
  // again.
  uint8_t BlacklistAction;
  Boolean SpamQReports;
  Boolean SpamFReports;
  int32_t SpamQReportsMode;
  // The last field, at 45205. With its 256 bytes the block ends at 45461, where `SIPRTPDumpFlags`
  // starts.
  rtl::TShortString<255> SpamLang;
};
static_assert(sizeof(TAntiSpamConfig) == 4595);

/// The global configuration record (55,261 bytes), stored whole and
/// scrambled as settings.cfg. `AdditionalBindIP` is a zero-terminated list of
/// further bind addresses.
struct TMailServer {
  // The server name, "localhost" until a settings file replaces it. `FillBuiltInValues` sets it
  // after clearing the record, as it does for each field with a built-in value.
  rtl::TShortString<127> Name;
  rtl::TShortString<19> Dummy;
  Boolean AVPassword;
  Boolean ReturnPath;
  Boolean WatchDogCalendar;
  // The flag is stored as a negative: 0 leaves encryption available and 1 turns it off. Many
  // fields of this record are of this kind, among them `DisableAccountCache` and `DisableSMTP`,
  // and after zeroing they stand for "enabled".
  Boolean DisableSSLTLS;
  Boolean ODBCMultithreaded;
  TLoggingType CalendarLog;
  Boolean RelayTarpit;
  Boolean DomainLiterals;
  Boolean EnableIPv6;
  uint8_t ChallengeMode;
  Boolean RejectLocalUnauthorized;
  Boolean PassPolicyUserAlias;
  uint16_t CalendarServerPort;
  uint8_t GroupwareState;
  // Starts at 163, so it is unaligned like most of the multi-byte fields in this first part. Small
  // flags and numbers follow each other without any filling.
  uint16_t ArchiveDeleteOlder;
  Boolean AVLast;
  uint8_t ASMode;
  uint16_t IMServerPort;
  Boolean NoRetryQueue;
  Boolean CloseDNSBLConn;
  uint16_t BlockIPValue;
  Boolean BlockIPTarpitting;
  Boolean DeliverEmailOnce;
  Boolean OverrideGlobalLimits;
  uint16_t IMArchiveDeleteDays;
  Boolean IMArchive;
  Boolean ExternalDelivery;
  Boolean ReconnectFailure;
  Boolean TimeServer;
  Boolean DummyD;
  uint8_t AVEveryHour;
  Boolean Tunnel;
  Boolean EnableChangePass;
  // The number in the name is the offset within the record, here 186; the other `_Reserved` fields
  // follow the same rule, as their asserts show. If such a field ever moves, its name has to
  // change with it.
  uint8_t _Reserved186[1];
  Boolean PasswordEncryption;
  uint8_t _Reserved188[8];
  Boolean SpamEngine;
  Boolean DummyIMAPForceFullsync;
  Boolean WatchDogIM;
  Boolean RequireAuth;
  Boolean IMServerFileTransferDummy;
  rtl::TShortString<2> DummyID;
  uint8_t WarnMailboxSize;
  Boolean SMTPPipelining;
  Boolean IMDisabled;
  Boolean LDAPShared;
  Boolean IMJabberDomains;
  Boolean IMAutoStart;
  Boolean AVAttachmantesQuarantine;
  Boolean IMUntrustedHosts;
  Boolean IMEnableRegister;
  Boolean IMEnableVersion;
  uint8_t _Reserved214[8];
  int32_t IMThreadCache;
  Boolean DummyE;
  TLoggingType IMLogging;
  uint16_t IMPort;
  uint16_t IMSSLPort;
  Boolean DomainIPShield;
  // A 32-bit number at 233, directly behind the one-byte `DomainIPShield`. Assign it by value; a
  // reference to it would be unaligned.
  uint32_t MemoryModeCache;
  Boolean NoExternalAV;
  Boolean DNSCache;
  uint8_t AVScanMode;
  uint16_t WaveModeSleep;
  uint16_t SessionTimeOut;
  uint8_t ResponseDelay;
  // Holds the action to take for an infected message and not a kind of virus. `avtNone` and
  // `avtNoAction` are different values here.
  TAntiVirusActionType VirusType;
  uint8_t VirusAllParts;
  Boolean VirusPlugIn;
  uint16_t LDAPSSLPort;
  uint16_t LDAPPort;
  // A further port for SMTP in addition to `Config.Ports.SMTP` and `Config.System.SMTPSSL`. Code
  // that checks for port conflicts has to look in all three places.
  uint16_t SMTPPortMore;
  Boolean NoUIDLPrefix;
  uint8_t _Reserved255[1];
  // The built-in value is stored as the length byte 5 and the five characters of temp and a
  // backslash. The closing delimiter is part of the value, so a file name can be appended
  // directly; a changed path without it would run into the name.
  rtl::TShortString<255> TempPath;  ///< built in "temp\"; relative to the server root, see the top
  rtl::TShortString<255> MailPath;  ///< built in "mail\"; relative to the server root
  rtl::TShortString<255> LogPath;  ///< built in "logs\"; relative to the server root
  // Covers bytes 1024 to 7019. To unscramble only one part of the file, pass its offset to
  // `CryptData` as the table position: the SMTP port at 1028 begins with table entry 1028 mod 16 =
  // 4.
  TMailConfig Config;
  int32_t Domains;
  // 100 texts of 128 bytes, 12,800 in all. Entry k lies at 7024 + 128 * k, the last one at 19696.
  // The space has to stay even if nothing reads it, because everything behind it counts on the
  // offset 19824.
  rtl::TShortString<127> _o_OldDomain[100];
  uint8_t _Reserved19824[64];
  uint8_t _Reserved19888[64];
  uint8_t _Reserved19952[32];
  uint8_t AVUpdateNotWeekdays;
  // A kind of schedule, not a flag, in spite of the name: 1 is a single update and 2 a repeated
  // one. "Not 0" answers only whether there is any update at all.
  TAVScheduleType AVUpdateEnabled;
  Boolean AVActiveUpdate;
  uint16_t AVUpdateTime;
  rtl::TShortString<50> AVActiveAddress;
  uint8_t _Reserved20040[8];
  uint8_t _Reserved20048[32];
  uint8_t _Reserved20080[128];
  uint8_t _Reserved20208[64];
  uint8_t _Reserved20272[64];
  // At 20336, a multiple of 8 within the record. That is chance and not a promise about memory, so
  // the rule to copy by value applies here too.
  double Date;
  uint8_t _Reserved20344[8];
  uint8_t _Reserved20352[64];
  uint8_t IMMode;
  uint8_t GroupWareMode;
  uint8_t _Fill1[2];
  int32_t MonitorCPUUsagePerc;
  int32_t MonitorCPUUsagePeriod;
  int32_t MonitorFreeMem;
  Boolean UseDomainExpiration;
  Boolean LoginPolicy;
  uint8_t _Fill2[2];
  // Belongs with `LoginPolicyMinutes` behind it and the switch `LoginPolicy` in front. A fourth
  // part, `LoginPolicyBlock`, is stored at 30049.
  int32_t LoginPolicyAttempts;
  int32_t LoginPolicyMinutes;
  Boolean _Dummy;
  uint8_t PassPolicyNonAlphaNum;
  // Eight fields or nested blocks use this type. The service is told only by the field name; the
  // type carries no link to it.
  TFirewallList FirewallLDAP;
  uint8_t _Reserved20703[64];
  uint8_t _Fill3;
  uint8_t _Reserved20768[8];
  uint8_t _Reserved20776[64];
  uint8_t _Reserved20840[8];
  Boolean BanPassRetrieval;
  Boolean AllowAdminPass;
  Boolean PassExpire;
  uint8_t _Fill4;
  int32_t PassExpireDays;
  Boolean EnableLocalDelivery;
  Boolean BackupMailDir;
  TFirewallList FirewallIM;
  TFirewallList FirewallGW;
  int32_t GWThreadCache;
  // Six flags in a row, one per service. The seventh, `DS_FTP`, is at 21492 behind
  // `InterfaceMode`, so a loop over these bytes would not reach it.
  Boolean DS_SMTP;
  Boolean DS_POP3;
  Boolean DS_IMAP;
  Boolean DS_IM;
  Boolean DS_GW;
  Boolean DS_Control;
  Boolean NoTruncatedDeliveryMessage;
  Boolean AVBlockFiles;
  uint16_t FTPPort;
  uint16_t FTPSSLPort;
  Boolean FTPEnabled;
  TLoggingType FTPLogging;
  TLoggingType IMAPLogging;
  TLoggingType LDAPLogging;
  int32_t AVMaxThreads;
  // Eight limits in the order SMTP, POP3, IMAP, Control, FTP, LDAP, IM, GW, at 21396 to 21424. The
  // bandwidth block that starts with `SMTPBW` keeps the same order, so the two can be matched by
  // position.
  int32_t SMTPMaxConn;
  int32_t POP3MaxConn;
  int32_t IMAPMaxConn;
  int32_t ControlMaxConn;
  int32_t FTPMaxConn;
  int32_t LDAPMaxConn;
  int32_t IMMaxConn;
  int32_t GWMaxConn;
  rtl::TShortString<63> InterfaceMode;
  Boolean DS_FTP;
  // Here the text comes first and the flag `FTPGrant` follows it at 21749, the other way round
  // from `TFirewallList`. `IMAPList` with `IMAPGrant` and `SIPList` with `SIPGrant` are stored
  // like this as well.
  rtl::TShortString<255> FTPList;
  Boolean FTPGrant;
  uint8_t _Fill5[2];
  int32_t FTPCache;
  int32_t FTPMaxConnOut;
  int32_t SMTPBW;
  int32_t POP3BW;
  int32_t IMAPBW;
  int32_t ControlBW;
  int32_t FTPBW;
  int32_t LDAPBW;
  int32_t IMBW;
  int32_t GWBW;
  uint8_t _Reserved21792[8];
  uint8_t _Reserved21800[64];
  rtl::TShortString<255> IMAPList;
  Boolean IMAPGrant;
  // A single stored character. The paths in this record contain backslashes whatever it says, and
  // are converted when they are used; it must not be taken as the delimiter of the running
  // platform.
  char PathDelim;
  TPlatform Platform_;
  Boolean AutoCheckConfig;
  int32_t IMAPThread;
  int32_t IMAPOutgoing;
  int32_t LogRotation;
  int32_t DNSRetry;
  Boolean UseMailboxPathSorting;
  uint8_t MailboxPathPrefix;
  int32_t DNSCacheLimit;
  // Seven pairs, 8 bytes each, from 22146 to 22201. The order is SMTP, POP3, IMAP, IM, Control,
  // FTP, GW: it differs from the `MaxConn` block and there is no entry for LDAP, so an index into
  // one does not fit the other.
  TServiceLimit M_SMTP;
  TServiceLimit M_POP3;
  TServiceLimit M_IMAP;
  TServiceLimit M_IM;
  TServiceLimit M_Control;
  TServiceLimit M_FTP;
  TServiceLimit M_GW;
  Boolean DoNotTarpitIP;
  Boolean IPLogin;
  Boolean AvastAV;
  Boolean KasperskyAV;
  Boolean SymantecAV;
  Boolean AVGAV;
  uint32_t SMTPWait;
  Boolean SNMPServer;
  // At 22213, behind a one-byte flag, and so unaligned. Two 16-bit ports follow at 22217 and
  // 22219, also at odd offsets.
  int32_t FilterThreadLock;
  uint16_t SNMPPort;
  uint16_t DayTimePort;
  Boolean DomainKeys;
  Boolean SRS;
  rtl::TShortString<63> SRSKey;
  rtl::TShortString<255> BackupTo;
  // A whole schedule by value, 284 bytes from 22543. Its doubles are unaligned here, so copy the
  // schedule into a local `TSchedule` and read the numbers from there by value.
  TSchedule BackupSchedule;
  int32_t BackupDeleteAfter;
  int32_t ConsoleShowAccounts;
  int32_t ConsoleAccountsPosition;
  TLoggingType ASLogging;
  Boolean RemoteServerActive;
  // The threshold of the remote server check. Its switch is in front and the address, the schedule
  // and `RemoteServerNotifyAgain` follow, so the feature forms one closed group.
  int32_t RemoteServerMoreThan;
  rtl::TShortString<255> RemoteServerEmail;
  TSchedule RemoteServerSchedule;
  Boolean RemoteServerNotifyAgain;
  int32_t WebAppMaxThreads;
  uint32_t WarnDomainSize;
  // The type comes from another header and has to stay one byte wide: the next field is expected
  // at 23395. A wider underlying type there would break the asserts here and not in its own
  // header.
  TDBType DBType;
  double ReferenceMismatchTimeStamp;
  Boolean IgnoreBlankHeloHost;
  TMigrationConfig Migration;
  char MailboxSeparator;
  // Two schedules directly behind each other, 24187 and 24471, with the difference 284. Both start
  // at odd offsets, which follows from the single character `MailboxSeparator` in front.
  TSchedule GlobalSchedule;
  TSchedule ETRNSchedule;
  // 16 bits wide, while the encrypted counterpart `SIPSSLPort` at 28047 is a signed 32-bit number,
  // as are `VosperPort` and `VosperSSLPort`. Check that such a value lies between 0 and 65,535
  // before narrowing it to a port.
  uint16_t SIPPort;
  Boolean SIPServer;
  Boolean SIPNoRecordRoute;
  rtl::TShortString<255> SIPLocalNet;
  rtl::TShortString<127> SIPRemoteAccessHost;
  rtl::TShortString<127> SIPLocalAccessHost;
  rtl::TShortString<127> SIPOtherProxy;
  Boolean SIPUseOtherProxy;
  Boolean SIPDisableAnonymousAccess;
  Boolean SIPDisableRegistrar;
  Boolean SIPDisableSymmetricResponseRouting;
  TLoggingType SIPLogging;
  rtl::TShortString<127> SIPLogFile;
  Boolean SIPSDPDisableProxy;
  rtl::TShortString<127> SIPSDPRemoteAccessHost;
  int32_t SIPMode;
  Boolean SIPRTPDisableProxy;
  int32_t SIPRTPStart;
  int32_t SIPRTPMax;
  Boolean SIPCalls;
  rtl::TShortString<127> SIPCallsFile;
  int32_t SIPMaxCalls;
  TBounceBackMode BounceBackMode;
  Boolean SIPDNSEnabled;
  Boolean DomainHostname;
  Boolean DomainIP;
  Boolean NoLogsAppendFiles;
  // Independent of `Config.EventLog.SysLog`. The server address for it is the next field.
  Boolean SysLog;
  rtl::TShortString<127> SysLogServer;
  // The first of six group names in a row, 128 bytes each. The groups for other services are
  // spread over the rest of the record, and `ArchiveAccessGroup` is a 255-byte text, so not all of
  // them have the same limit.
  rtl::TShortString<127> AVAccessGroup;
  rtl::TShortString<127> ASAccessGroup;
  rtl::TShortString<127> CRAccessGroup;
  rtl::TShortString<127> IMAccessGroup;
  rtl::TShortString<127> SIPAccessGroup;
  rtl::TShortString<127> GWAccessGroup;
  Boolean AVNoOutgoing;
  rtl::TShortString<127> GWSuperuser;
  rtl::TShortString<127> GWSuperpass;
  Boolean DisableAccountCache;
  int32_t MaxMTARecipients;
  int32_t MaxAccountCache;
  int32_t _DummyQ;
  Boolean BackupMails;
  int32_t BackupSkipLarger;
  int32_t BackupSkipOlder;
  rtl::TShortString<255> BackupDirs;
  Boolean ArchiveBackup;
  // Lies in the middle of the archive backup settings: `ArchiveBackup` is in front,
  // `ArchiveBackupDelete` and `ArchiveBackupFile` follow. Copying that group as one range of bytes
  // would carry this schedule along.
  TSchedule QuarantineReportsSchedule;
  int32_t ArchiveBackupDelete;
  rtl::TShortString<255> ArchiveBackupFile;
  Boolean BackupLogs;
  rtl::TShortString<255> SIPList;
  Boolean SIPGrant;
  int32_t SIPSSLPort;
  Boolean DummyQ;
  int32_t JunkDirectoryCacheExpire;
  TDirectoryCacheType DummyDirectoryCacheType;
  TServiceLogTimeFormat ServiceLogTimeFormat;
  // The switch; the size limit is `TarpittingMsgSizeValue` in the next four bytes. `TarpitSpam`
  // with `TarpitSpamScore` and `TarpitRSET` with `TarpitRSETCount` are further pairs of this kind.
  Boolean TarpittingMsgSize;
  int32_t TarpittingMsgSizeValue;
  int32_t ReservedB;
  TLoggingType MaintenanceLogging;
  Boolean DisableHistorySessions;
  Boolean TarpitSpam;
  int32_t TarpitSpamScore;
  Boolean ReceivedRDNS;
  Boolean TarpitDNSBL;
  Boolean DummyB;
  Boolean TarpitRSET;
  int32_t TarpitRSETCount;
  Boolean IMAPFileNameFlags;
  Boolean RejectSMTPAuthSender;
  Boolean UseIncomingQueue;
  // The directory login for user accounts: host, base, user and password, with 127, 255, 255 and
  // 127 bytes. The calendar has its own set, `CalendarLDAP...`, with shorter fields.
  rtl::TShortString<127> LDAPUserHost;
  rtl::TShortString<255> LDAPUserBase;
  rtl::TShortString<255> LDAPUserUser;
  rtl::TShortString<127> LDAPUserPass;
  int32_t MDAQueueSize;
  rtl::TShortString<63> BackupPassword;
  rtl::TShortString<63> ArchiveBackupPassword;
  int32_t AVMaxFile;
  Boolean POPBeforeSMTPGlobal;
  int32_t ConsoleAccountMode;
  Boolean SIPUserCalls;
  rtl::TShortString<63> _Dummy1;
  rtl::TShortString<63> _Dummy2;
  rtl::TShortString<63> _Dummy3;
  int32_t ADSyncTime;
  Boolean SIPENUMEnabled;
  Boolean LogsArchive;
  rtl::TShortString<255> LogsArchiveTo;
  int32_t MaxODBCThreads;
  Boolean MailQueueLogging;
  Boolean MDAInternal;
  rtl::TShortString<127> IMEmailTransport;
  Boolean RevealPasswords;
  uint8_t PassPolicyAlpha;
  // Switch and password belong together. The password field has room for 63 bytes, half of what an
  // account password can have.
  Boolean SuperUser;
  rtl::TShortString<63> SuperUserPassword;
  Boolean DomainLimits;
  int32_t SyncMLMode;
  rtl::TShortString<127> SyncMLAccessGroup;
  int32_t IMAPTimeout;
  // The only four-byte Boolean in these records. Read all four bytes: a stored 256 has a low byte
  // of 0 and would look false if only the first byte were tested.
  LongBool NotificationMessages;
  rtl::TShortString<255> NotificationHost;
  uint16_t WaveModeSafeCount;
  Boolean LoginPolicyBlock;
  int32_t SSLServerMethod;
  int32_t SSLClientMethod;
  Boolean DisableDomainIPLogin;
  Boolean IMPresenceHistory;
  int32_t IMPresenceHistoryDelete;
  Boolean SyncPushServer;
  uint16_t SyncPushPort;
  int32_t SIPContactExpires;
  Boolean SMSGatewayActive;
  rtl::TShortString<127> SendArchiveTo;
  TLoggingType SMSLogging;
  Boolean SMSRequireAuth;
  rtl::TShortString<31> DummyT;
  TLoggingType SyncPushLogging;
  Boolean WatchDogControl;
  rtl::TShortString<127> DummyU;
  Boolean AuthWISIDDisable;
  rtl::TShortString<31> MySQLDefaultCharset;
  Boolean SocksServer;
  uint16_t SocksPort;
  rtl::TShortString<127> SocksServerIP;
  rtl::TShortString<255> DummySQLLogPath;
  int32_t SQLLogType;
  Boolean PassNotify;
  int32_t PassNotifyDays;
  rtl::TShortString<255> SyncMLURL;
  rtl::TShortString<255> HTTPProxy;
  // 40 doubles, 320 bytes from 31305 to 31624. Entry k is at 31305 + 8 * k, an odd offset for each
  // k, so read an entry by value and do not pass the array to code that expects a `double*`.
  double ModuleInstallDate[40];
  // Five start types in the order SMTP, POP3, Control, IM, GW. The `DS_` flags have IMAP in third
  // place, so the two groups cannot be walked with a common index.
  TServiceStartup SS_SMTP;
  TServiceStartup SS_POP3;
  TServiceStartup SS_Control;
  TServiceStartup SS_IM;
  TServiceStartup SS_GW;
  Boolean SRSNDRVerify;
  Boolean Migration_MigratePasswordsOnly;
  Boolean SMSDeliverContent;
  Boolean SMSReplyMessage;
  int32_t ActiveSyncMode;
  rtl::TShortString<127> ActiveSyncAccessGroup;
  Boolean DummyDirectoryCacheLiveUpdate;
  int32_t WebDAVMode;
  rtl::TShortString<127> WebDAVAccessGroup;
  int32_t SMSMode;
  rtl::TShortString<127> SMSAccessGroup;
  int32_t FTPMode;
  rtl::TShortString<127> FTPAccessGroup;
  int32_t SMSExpireMins;
  rtl::TShortString<127> GroupwareSharedAccountPrefix;
  Boolean CheckUserIncommingMessageSize;
  // At most 255 bytes for the complete list. A longer list does not fit and would lose its end, in
  // the worst case in the middle of a name.
  rtl::TShortString<255> SSLCipherList;  ///< built-in list holds no RC4 suite
  rtl::TShortString<127> SIPCallerAlias;
  rtl::TShortString<127> SIPCallerName;
  rtl::TShortString<255> ActiveSyncURL;
  // The source for `GetBasicMeetingDomain`, which keeps only the part between the "://" and the
  // next slash. A value of scheme, host, port and path gives host and port; one without a scheme
  // is read from its first character.
  rtl::TShortString<255> WebMailURL;
  rtl::TShortString<255> SMSURL;
  Boolean SIPRTCP;
  Boolean SIPRTPDump;
  rtl::TShortString<255> SIPRTPDumpPath;
  Boolean IMUserHistory;
  int32_t SyncPushHearbeat;
  TRemoteSSL Migration_SSLMODE;
  Boolean GWAttachBackup;
  int32_t SMSSenderReplyExpiration;
  Boolean SMSSenderReplyConflict;
  rtl::TShortString<255> SMSSenderReplyConflictText;
  Boolean TarpitLogin;
  int32_t AVActiveUpdateID;
  Boolean APILogging;
  Boolean BackupASDBEnabled;
  // In these three pairs the flag comes first and the connection text second. The later pair
  // `BackupDirectoryCacheDB` is stored the other way round, text at 54079 and flag at 54207.
  rtl::TShortString<127> BackupASDB;
  Boolean BackupAccountsDBEnabled;
  rtl::TShortString<127> BackupAccountsDB;
  Boolean BackupGWDBEnabled;
  rtl::TShortString<127> BackupGWDB;
  // With the two quotes the built-in value has nine characters. Removing them as if they were mere
  // delimiters would change the stored value.
  rtl::TShortString<63> ArchivePathAppendix;  ///< built in with its double quotes: "\"yyyy-mm\""
  rtl::TShortString<63> ArchiveIMAPName;
  Boolean UseArchiveIMAP;
  Boolean DNSLogging;
  TFirewallList FirewallSocks;
  int32_t SocksMaxConn;
  TLoggingType SocksLogging;
  rtl::TShortString<31> OldUnusedVersion;
  uint8_t _Reserved34919[8];
  uint8_t _Reserved34927[8];
  rtl::TShortString<255> InstallURL;
  Boolean POP3Locking;
  int32_t HTTPTimeout;
  int32_t WebmailTempDeleteOlder;
  rtl::TShortString<255> Migration_PostMigrateScript;
  rtl::TShortString<127> IMAPArchiveSent;
  rtl::TShortString<127> IMAPArchiveInbox;
  Boolean WatchDogCheckProtocols;
  int32_t IMAPIndexedSearch;
  Boolean SMTPMessageSubmission;
  int32_t TarpitLoginCount;
  int32_t RelayTarpittingCount;
  // One byte that works with `Config.AutoStart.RecipientTarpittingCount`, more than 34,000 bytes
  // earlier in the record. `RelayTarpittingCount` just in front belongs to the flag `RelayTarpit`
  // at 154.
  uint8_t RecipientTarpitting;
  Boolean POPIMAPTarpit;
  uint8_t MailboxPathGroupChars;
  int32_t XMPPTimeout;
  Boolean AutoArchiveUnknownUsers;
  int32_t RSSCheckInterval;
  Boolean LDAPUseWindowsDLL;
  Boolean VosperServer;
  int32_t VosperPort;
  rtl::TShortString<255> __Dummy;
  TLoggingType VosperLogging;
  TFirewallList FirewallVosper;
  Boolean DistributedAccountCacheDisabled;
  int32_t DistributedAccountCacheExpire;
  int32_t DistributedAccountCacheMaxItems;
  Boolean DeliveryReports;
  // A number, continued by `PerformanceLoggingLevel` at 45604. It is not of the type
  // `TLoggingType`, so it has no named values here.
  int32_t PerformanceLogging;
  Boolean Migration_DisableExistenceChecking;
  Boolean GroupwareEnforceUTF8Versit;
  // Four negative flags, for SMTP, POP, IMAP and Control. A zeroed record leaves the services
  // enabled.
  Boolean DisableSMTP;
  Boolean DisablePOP;
  Boolean DisableIMAP;
  Boolean DisableControl;
  Boolean DNSBLTemporaryError;
  rtl::TShortString<255> WebAdminURL;
  rtl::TShortString<255> FreebusyURL;
  rtl::TShortString<255> InternetCalendarURL;
  Boolean ProxyActive;
  int32_t MonitorWebThreadPoolThreshold;
  Boolean SIPServices;
  int32_t SMSLocalNumberLen;
  int32_t DBCacheCount;
  // The type byte for SMTP stands here without its text: `AutoDiscover_SMTP` is at 51891. For
  // POP3, IMAP, XMPP and SIP the text and its type follow each other directly.
  Boolean AutoDiscover_SMTPType;
  rtl::TShortString<127> AutoDiscover_POP3;
  Boolean AutoDiscover_POP3Type;
  rtl::TShortString<127> AutoDiscover_IMAP;
  Boolean AutoDiscover_IMAPType;
  rtl::TShortString<127> AutoDiscover_XMPP;
  Boolean AutoDiscover_XMPPType;
  rtl::TShortString<127> AutoDiscover_SIP;
  Boolean AutoDiscover_SIPType;
  // Like the antispam connection text, this mixes a connection with a file name; only the file
  // part is taken relative to the server root.
  rtl::TShortString<255> CalendarConnectionString;  ///< file part relative to the server root
  int32_t CalendarCacheCount;
  rtl::TShortString<127> CalendarSender;
  rtl::TShortString<127> CalendarFrom;
  rtl::TShortString<255> CalendarAttachments;
  Boolean CalendarAttachmentsMailboxPath;
  Boolean CalendarLDAPActive;
  // 63 bytes, against 127 for `LDAPUserHost`. A long host name that fits there cannot be taken
  // over here.
  rtl::TShortString<63> CalendarLDAPHost;
  rtl::TShortString<127> CalendarLDAPBase;
  rtl::TShortString<127> CalendarLDAPUser;
  rtl::TShortString<127> CalendarLDAPPass;
  rtl::TShortString<255> CalendarWebDAVURL;
  rtl::TShortString<255> CalendarFreeBusyURL;
  Boolean CalendarACLNotifications;
  Boolean ProxyLogging;
  Boolean ProxyAuthenticate;
  Boolean ProxyDayLogging;
  int32_t ProxyDeleteLogs;
  // A text, while `ProxyLogging` without the final letter is the Boolean at 39313. The compiler
  // does not mix them up, but a search in the source finds both.
  rtl::TShortString<255> ProxyLoggingS;
  rtl::TShortString<255> ProxyParent;
  rtl::TShortString<255> ProxyFilter;
  rtl::TShortString<255> ProxyTunnelFilter;
  rtl::TShortString<255> _DummyD;
  Boolean ProxyAntivirus;
  int32_t ProxyAntivirusSize;
  int32_t ProxyAntivirusPercentage;
  rtl::TShortString<255> ProxyAntivirusBypass;
  Boolean ProxyCommonLog;
  // Covers 40866 to 45460. The path to a field is long, for instance
  // `MailServer.AntiSpam.SpamGLMode`; a reference to the block as a whole is possible, since
  // packed structs have an alignment of 1.
  TAntiSpamConfig AntiSpam;
  int32_t SIPRTPDumpFlags;
  rtl::TShortString<63> AS_SpamReportsDateFormat;
  rtl::TShortString<63> AS_SpamReportsTimeFormat;
  uint8_t PassPolicyAlphaUpper;
  Boolean Debug_DisableStartServerServices;
  TLoggingType ADSyncLog;
  Boolean AVMailEnabled;
  Boolean AVMailIMAPEnabled;
  Boolean AVGWEnabled;
  Boolean AVGWExtensions;
  Boolean AVGWExternal;
  Boolean AVFTPEnabled;
  Boolean AVFTPExtensions;
  Boolean AVFTPExternal;
  int32_t PerformanceLoggingLevel;
  int32_t SMTPCLientTimeout;
  Boolean KasperskyInprocMode;
  Boolean LDAPPassChangeDisable;
  TLoggingType KerberosLog;
  Boolean GroupwareKeepDeletedItems;
  rtl::TShortString<255> LocalUserPassPrefix;
  int32_t GroupwareKeepDeletedExpiration;
  int32_t VosperSSLPort;
  // 1,024 characters and a terminating zero, without a length byte. `GetSystemBindIP` reads up to
  // the zero and adds the text to `Config.System.BindIP`; when the first byte is 0 it returns the
  // main address alone. Whoever fills the field has to leave room for the zero.
  char AdditionalBindIP[1025];
  int32_t ADSyncMaxDeleteThreshold;
  Boolean ADSyncIgnoreSearchError;
  rtl::TShortString<255> AUTHSchemes;
  Boolean AUTHToMailFrom;
  Boolean AUTHPlainDisable;
  Boolean SIPBasicAuth;
  Boolean FullMailboxPermanentError;
  rtl::TShortString<255> SMTPExtensions;
  Boolean Dravlink_URLShortenerForTickets;
  Boolean GALGroupOwnsItems;
  Boolean IMAPIDLEDisable;
  rtl::TShortString<127> SMSSubjectPrefix;
  rtl::TShortString<127> IMSubjectPrefix;
  rtl::TShortString<127> SIPLocalHostDomain;
  Boolean LDAPUseNTLMAuth;
  int32_t IMAPFullSyncInterval;
  TLoggingType DirectoryCacheLogging;
  Boolean IMUserHistoryDeleteOlder;
  Boolean DirectoryCacheExclusiveLocking;
  Boolean IMAPIdleDontUnload;
  Boolean GUICardAllowSortingString;
  Boolean GWResourcesDisableNamingByDescription;
  rtl::TShortString<255> EASDBConn;
  rtl::TShortString<127> EASDBUser;
  rtl::TShortString<127> EASDBPass;
  // 438 reserved bytes, followed by 64 more. Together they run from 48336 to 48837 and go back
  // into the file as they were read.
  char DummyBlock[438];
  uint8_t _Reserved48774[64];
  rtl::TShortString<255> WatchDogCheckIPList;
  rtl::TShortString<255> AVProxyURL;
  rtl::TShortString<255> DravlinkKey;
  int32_t GWVersionControl;
  rtl::TShortString<255> ArchiveAccessGroup;
  int32_t MaxvCardPhotoSize;
  rtl::TShortString<255> DirectoryCacheConnectionString;
  TSchedule DirectoryCacheSchedule;
  Boolean IMAPCopyBWFunctionsDisabled;
  // An antispam option outside `TAntiSpamConfig`. Adding it inside would have changed the size
  // 4,595 and moved all fields behind the block.
  Boolean AntiSpam_SpamGLAdaptive;
  Boolean SpamBypassDistributedDomainDisabled;
  Boolean RewriteBackupAndDistribDomainsRecipientsDisabled;
  rtl::TShortString<255> DefaultHttpHost;
  int32_t KasperskyTempDeleteOlder;
  int32_t AntiSpam_Live_IgnoreFilesLarger;
  Boolean GWResourcesDisableCalendarFolders;
  Boolean FastFileLogging;
  Boolean FastIPC;
  // Eight bytes at 50681. The companion limit for a single file, `IMAPSmallFilesCacheMaxFile`, has
  // only 32 bits, so the two should be compared as 64-bit numbers.
  int64_t IMAPSmallFilesCacheSize;
  int32_t IMAPSmallFilesCacheMaxFile;
  Boolean IMAPSmallFilesCacheDelayedWrite;
  Boolean DisableAcountChangeJournal;
  Boolean EnableStackTraceLog;
  Boolean Mailinglist_Quarantine_Disable;
  Boolean Mailinglist_Antispam_Disable;
  Boolean ADSyncDisableVCardSync;
  Boolean FileNameEndsWithServerId;
  rtl::TShortString<127> MeetingNumber;
  rtl::TShortString<127> MeetingSIP;
  rtl::TShortString<127> MeetingAccessGroup;
  TLoggingType MeetingLogging;
  Boolean MeetingActive;
  rtl::TShortString<31> ServerLanguage;
  Boolean ExitOnSystemSignal;
  int32_t DeleteDeliveryLogsOlderThan;
  rtl::TShortString<255> DummyValue;
  rtl::TShortString<255> ASSpamReportsDBConn;
  rtl::TShortString<127> ASSpamReportsDBUser;
  rtl::TShortString<127> ASSpamReportsDBPass;
  // The text belonging to `AutoDiscover_SMTPType` at 37061. A routine that handles the five
  // services alike needs a special case for this one.
  rtl::TShortString<127> AutoDiscover_SMTP;
  // 2,049 reserved bytes up to 54067. Widening a field in front of it is possible only if as many
  // bytes are taken away somewhere before the next used one, otherwise the asserts from 54068 on
  // fail.
  char DummyBlock2[2049];
  int32_t UserQuotaWrnMsgRepeat;
  Boolean UserAccountDisabledReceive;
  Boolean AVBlockFilesInArchives;
  Boolean AVFTPExtensionsInArchives;
  Boolean AVGWExtensionsInArchives;
  uint16_t Junk;
  TLoggingType ISAPILog;
  // Here the flag follows the text, unlike the other backup pairs at 34108 to 34494.
  rtl::TShortString<127> BackupDirectoryCacheDB;
  Boolean BackupDirectoryCacheDBEnabled;
  Boolean SMTPUseReturnPathInNDR;
  Boolean CloseRejectMXConn;
  Boolean CloseRejectrDNSConn;
  rtl::TShortString<255> WebServiceCustomHttpIncludeText;
  Boolean JitterBufferDontDetectSilence;
  Boolean JitterBufferDontNormalizeVolume;
  rtl::TShortString<255> JitterBufferExpertSettings;
  Boolean JitterBufferDetectEcho;
  TLoggingType AuthLogging;
  TLoggingType WebMailLogs;
  rtl::TShortString<255> WebMailSessionCookie;
  Boolean AntiSpam_DisableReports;
  int32_t ParallelIPConnectionsLimit;
  Boolean SSLHonorCipherOrder;
  int32_t MaxLogSize;
  // A text and not a number, so comparing two versions with the usual string order would put "10"
  // before "9". Split it into its parts first.
  rtl::TShortString<255> SettingsVersion;
  Boolean LDAPSyncPrimaryAliasOnly;
  Boolean ActiveSyncActive;
  TLoggingType ActiveSyncLogLevel;
  Boolean SyncMLActive;
  TLoggingType SyncMLLogLevel;
  Boolean WebmailActive;
  Boolean WebDAVActive;
  TLoggingType WebDAVLogLevel;
  uint8_t SyncMLAuthType;
  Boolean WebDAVUseGalForSearch;
  // The last byte of the record, offset 55260. A field added behind it would make the stored file
  // longer, and files with the present size of 55,261 bytes would end before it.
  Boolean LinuxKasperskyUpdateRestart;
};
// Checks the total, which shows at once when a field was added, removed or widened. It does not
// notice two changes that cancel out, for instance one byte more here and one less there; the
// offset list below catches those.
static_assert(sizeof(TMailServer) == 55261);
static_assert(offsetof(TMailServer, Name) == 0);
static_assert(offsetof(TMailServer, Dummy) == 128);
static_assert(offsetof(TMailServer, AVPassword) == 148);
static_assert(offsetof(TMailServer, ReturnPath) == 149);
static_assert(offsetof(TMailServer, WatchDogCalendar) == 150);
static_assert(offsetof(TMailServer, DisableSSLTLS) == 151);
static_assert(offsetof(TMailServer, ODBCMultithreaded) == 152);
static_assert(offsetof(TMailServer, CalendarLog) == 153);
static_assert(offsetof(TMailServer, RelayTarpit) == 154);
static_assert(offsetof(TMailServer, DomainLiterals) == 155);
static_assert(offsetof(TMailServer, EnableIPv6) == 156);
static_assert(offsetof(TMailServer, ChallengeMode) == 157);
static_assert(offsetof(TMailServer, RejectLocalUnauthorized) == 158);
static_assert(offsetof(TMailServer, PassPolicyUserAlias) == 159);
static_assert(offsetof(TMailServer, CalendarServerPort) == 160);
static_assert(offsetof(TMailServer, GroupwareState) == 162);
static_assert(offsetof(TMailServer, ArchiveDeleteOlder) == 163);
static_assert(offsetof(TMailServer, AVLast) == 165);
static_assert(offsetof(TMailServer, ASMode) == 166);
static_assert(offsetof(TMailServer, IMServerPort) == 167);
static_assert(offsetof(TMailServer, NoRetryQueue) == 169);
static_assert(offsetof(TMailServer, CloseDNSBLConn) == 170);
static_assert(offsetof(TMailServer, BlockIPValue) == 171);
static_assert(offsetof(TMailServer, BlockIPTarpitting) == 173);
static_assert(offsetof(TMailServer, DeliverEmailOnce) == 174);
static_assert(offsetof(TMailServer, OverrideGlobalLimits) == 175);
static_assert(offsetof(TMailServer, IMArchiveDeleteDays) == 176);
static_assert(offsetof(TMailServer, IMArchive) == 178);
static_assert(offsetof(TMailServer, ExternalDelivery) == 179);
static_assert(offsetof(TMailServer, ReconnectFailure) == 180);
static_assert(offsetof(TMailServer, TimeServer) == 181);
static_assert(offsetof(TMailServer, DummyD) == 182);
static_assert(offsetof(TMailServer, AVEveryHour) == 183);
static_assert(offsetof(TMailServer, Tunnel) == 184);
static_assert(offsetof(TMailServer, EnableChangePass) == 185);
static_assert(offsetof(TMailServer, _Reserved186) == 186);
static_assert(offsetof(TMailServer, PasswordEncryption) == 187);
static_assert(offsetof(TMailServer, _Reserved188) == 188);
static_assert(offsetof(TMailServer, SpamEngine) == 196);
static_assert(offsetof(TMailServer, DummyIMAPForceFullsync) == 197);
static_assert(offsetof(TMailServer, WatchDogIM) == 198);
static_assert(offsetof(TMailServer, RequireAuth) == 199);
static_assert(offsetof(TMailServer, IMServerFileTransferDummy) == 200);
static_assert(offsetof(TMailServer, DummyID) == 201);
static_assert(offsetof(TMailServer, WarnMailboxSize) == 204);
static_assert(offsetof(TMailServer, SMTPPipelining) == 205);
static_assert(offsetof(TMailServer, IMDisabled) == 206);
static_assert(offsetof(TMailServer, LDAPShared) == 207);
static_assert(offsetof(TMailServer, IMJabberDomains) == 208);
static_assert(offsetof(TMailServer, IMAutoStart) == 209);
static_assert(offsetof(TMailServer, AVAttachmantesQuarantine) == 210);
static_assert(offsetof(TMailServer, IMUntrustedHosts) == 211);
static_assert(offsetof(TMailServer, IMEnableRegister) == 212);
static_assert(offsetof(TMailServer, IMEnableVersion) == 213);
static_assert(offsetof(TMailServer, _Reserved214) == 214);
static_assert(offsetof(TMailServer, IMThreadCache) == 222);
static_assert(offsetof(TMailServer, DummyE) == 226);
static_assert(offsetof(TMailServer, IMLogging) == 227);
static_assert(offsetof(TMailServer, IMPort) == 228);
static_assert(offsetof(TMailServer, IMSSLPort) == 230);
static_assert(offsetof(TMailServer, DomainIPShield) == 232);
static_assert(offsetof(TMailServer, MemoryModeCache) == 233);
static_assert(offsetof(TMailServer, NoExternalAV) == 237);
static_assert(offsetof(TMailServer, DNSCache) == 238);
static_assert(offsetof(TMailServer, AVScanMode) == 239);
static_assert(offsetof(TMailServer, WaveModeSleep) == 240);
static_assert(offsetof(TMailServer, SessionTimeOut) == 242);
static_assert(offsetof(TMailServer, ResponseDelay) == 244);
static_assert(offsetof(TMailServer, VirusType) == 245);
static_assert(offsetof(TMailServer, VirusAllParts) == 246);
static_assert(offsetof(TMailServer, VirusPlugIn) == 247);
static_assert(offsetof(TMailServer, LDAPSSLPort) == 248);
static_assert(offsetof(TMailServer, LDAPPort) == 250);
static_assert(offsetof(TMailServer, SMTPPortMore) == 252);
static_assert(offsetof(TMailServer, NoUIDLPrefix) == 254);
static_assert(offsetof(TMailServer, _Reserved255) == 255);
static_assert(offsetof(TMailServer, TempPath) == 256);
static_assert(offsetof(TMailServer, MailPath) == 512);
static_assert(offsetof(TMailServer, LogPath) == 768);
// `Config` begins at 1024, behind the three folder texts that start at 256, 512 and 768. From here
// on the nested fields are given with absolute offsets, so subtract the start of the block to get
// the position inside its struct.
static_assert(offsetof(TMailServer, Config) == 1024);
static_assert(offsetof(TMailServer, Config.Ports) == 1024);
static_assert(offsetof(TMailServer, Config.Ports.POP3) == 1024);
static_assert(offsetof(TMailServer, Config.Ports.POP3SSL) == 1026);
static_assert(offsetof(TMailServer, Config.Ports.SMTP) == 1028);
static_assert(offsetof(TMailServer, Config.Ports.IMAPSSL) == 1030);
static_assert(offsetof(TMailServer, Config.Ports.TarpittingPeriod) == 1032);
static_assert(offsetof(TMailServer, Config.Ports.Control) == 1036);
static_assert(offsetof(TMailServer, Config.Ports.IMAP) == 1038);
static_assert(offsetof(TMailServer, Config.Ports.ControlSSL) == 1040);
static_assert(offsetof(TMailServer, Config.Ports.MinOlder) == 1042);
static_assert(offsetof(TMailServer, Config.AutoStart) == 1044);
static_assert(offsetof(TMailServer, Config.AutoStart.POP3) == 1044);
static_assert(offsetof(TMailServer, Config.AutoStart.SMTP) == 1045);
static_assert(offsetof(TMailServer, Config.AutoStart.Control) == 1046);
static_assert(offsetof(TMailServer, Config.AutoStart.RecipientTarpittingCount) == 1047);
static_assert(offsetof(TMailServer, Config.System) == 1048);
static_assert(offsetof(TMailServer, Config.System.RelayMailServer) == 1048);
static_assert(offsetof(TMailServer, Config.System.BindIP) == 1176);
static_assert(offsetof(TMailServer, Config.System.DNSServer) == 1304);
static_assert(offsetof(TMailServer, Config.System.UseDNS) == 1432);
static_assert(offsetof(TMailServer, Config.System.DenyESMTP) == 1433);
static_assert(offsetof(TMailServer, Config.System.DenyVRFY) == 1434);
static_assert(offsetof(TMailServer, Config.System.DenyEXPN) == 1435);
static_assert(offsetof(TMailServer, Config.System.DenyTelnet) == 1436);
static_assert(offsetof(TMailServer, Config.System.WatchDogSMTP) == 1437);
static_assert(offsetof(TMailServer, Config.System.WatchDogPOP3) == 1438);
static_assert(offsetof(TMailServer, Config.System.RejectrDNS) == 1439);
static_assert(offsetof(TMailServer, Config.System.WatchDogInterval) == 1440);
static_assert(offsetof(TMailServer, Config.System.VirusScanOld) == 1444);
static_assert(offsetof(TMailServer, Config.System.UseQuarantine) == 1445);
static_assert(offsetof(TMailServer, Config.System._Fill1) == 1446);
static_assert(offsetof(TMailServer, Config.System.DeleteOlder) == 1448);
static_assert(offsetof(TMailServer, Config.System.SystemMonitorActive) == 1452);
static_assert(offsetof(TMailServer, Config.System.GreetingRequired) == 1453);
static_assert(offsetof(TMailServer, Config.System.DBMigrationFixUTF8) == 1454);
static_assert(offsetof(TMailServer, Config.System._Fill2) == 1455);
static_assert(offsetof(TMailServer, Config.System.DummyB) == 1456);
static_assert(offsetof(TMailServer, Config.System.MaxRecipients) == 1458);
static_assert(offsetof(TMailServer, Config.System.DomainListing) == 1460);
static_assert(offsetof(TMailServer, Config.System.SMTPSSL) == 1461);
static_assert(offsetof(TMailServer, Config.System.HeaderFooter) == 1463);
static_assert(offsetof(TMailServer, Config.System.AcceptInvalidRecipients) == 1464);
static_assert(offsetof(TMailServer, Config.System.DNSBL) == 1465);
static_assert(offsetof(TMailServer, Config.System.DiskQuota) == 1466);
static_assert(offsetof(TMailServer, Config.System.SafeConfirm) == 1467);
static_assert(offsetof(TMailServer, Config.System.DummyA) == 1468);
static_assert(offsetof(TMailServer, Config.System.DummyQ) == 1469);
static_assert(offsetof(TMailServer, Config.System.DummyR) == 1470);
static_assert(offsetof(TMailServer, Config.System.DummyS) == 1471);
static_assert(offsetof(TMailServer, Config.System.AtomicClockSync) == 1472);
static_assert(offsetof(TMailServer, Config.System.UseWelcome) == 1473);
// One byte for a flag that is no longer the place where bind addresses are kept; `BindIP` is at
// 1176. The assert makes sure that the byte is not dropped, which would move the rest of the
// block.
static_assert(offsetof(TMailServer, Config.System._o_UseBindIP) == 1474);
static_assert(offsetof(TMailServer, Config.System.VirusInfoAdmin) == 1475);
static_assert(offsetof(TMailServer, Config.System.DNSTimeout) == 1476);
static_assert(offsetof(TMailServer, Config.System.DaemonAlias) == 1477);
static_assert(offsetof(TMailServer, Config.System.DaemonName) == 1509);
static_assert(offsetof(TMailServer, Config.System.VirusInfoRecipient) == 1541);
static_assert(offsetof(TMailServer, Config.System.DisableCPU) == 1542);
static_assert(offsetof(TMailServer, Config.System.UseDefaults) == 1543);
static_assert(offsetof(TMailServer, Config.System.MaxBadCommands) == 1544);
static_assert(offsetof(TMailServer, Config.System.POP3Max) == 1548);
static_assert(offsetof(TMailServer, Config.System.SMTPMax) == 1552);
static_assert(offsetof(TMailServer, Config.System.SMTPCache) == 1556);
static_assert(offsetof(TMailServer, Config.System.POP3Cache) == 1560);
static_assert(offsetof(TMailServer, Config.System.ControlCache) == 1564);
static_assert(offsetof(TMailServer, Config.System.BackLog) == 1566);
static_assert(offsetof(TMailServer, Config.System.DiskMonitorSize) == 1568);
static_assert(offsetof(TMailServer, Config.Exchange) == 1572);
static_assert(offsetof(TMailServer, Config.Exchange.MaxData) == 1572);
static_assert(offsetof(TMailServer, Config.Exchange._Fill1) == 1573);
static_assert(offsetof(TMailServer, Config.Exchange.MaxDataSize) == 1576);
static_assert(offsetof(TMailServer, Config.Exchange.SearchForAliasInDomains) == 1580);
static_assert(offsetof(TMailServer, Config.Exchange.HeaderFunctions) == 1581);
static_assert(offsetof(TMailServer, Config.Exchange.Dummy) == 1582);
static_assert(offsetof(TMailServer, Config.Exchange._Fill2) == 1838);
static_assert(offsetof(TMailServer, Config.Firewall) == 1840);
static_assert(offsetof(TMailServer, Config.Firewall.Active) == 1840);
static_assert(offsetof(TMailServer, Config.Firewall.SMTP) == 1841);
static_assert(offsetof(TMailServer, Config.Firewall.SMTP.Grant) == 1841);
static_assert(offsetof(TMailServer, Config.Firewall.SMTP.List) == 1842);
static_assert(offsetof(TMailServer, Config.Firewall.POP3) == 2098);
static_assert(offsetof(TMailServer, Config.Firewall.POP3.Grant) == 2098);
static_assert(offsetof(TMailServer, Config.Firewall.POP3.List) == 2099);
static_assert(offsetof(TMailServer, Config.Firewall.ODBC) == 2355);
static_assert(offsetof(TMailServer, Config.Firewall.ODBC.VirusInfoSender) == 2355);
static_assert(offsetof(TMailServer, Config.Firewall.ODBC.ConnectionString) == 2356);
static_assert(offsetof(TMailServer, Config.Firewall.Control) == 2612);
static_assert(offsetof(TMailServer, Config.Firewall.Control.Grant) == 2612);
static_assert(offsetof(TMailServer, Config.Firewall.Control.List) == 2613);
static_assert(offsetof(TMailServer, Config.EventLog) == 2869);
static_assert(offsetof(TMailServer, Config.EventLog.SMTP) == 2869);
// `More` begins at 2870 and its 256 bytes push the next logging level to 3126. Its own fields are
// checked in the five lines that follow.
static_assert(offsetof(TMailServer, Config.EventLog.More) == 2870);
static_assert(offsetof(TMailServer, Config.EventLog.More.DummyA) == 2870);
static_assert(offsetof(TMailServer, Config.EventLog.More.DummyB) == 2874);
static_assert(offsetof(TMailServer, Config.EventLog.More.LoggingCache) == 2878);
static_assert(offsetof(TMailServer, Config.EventLog.More.DialOnDemandExceed) == 2882);
static_assert(offsetof(TMailServer, Config.EventLog.More.DummyC) == 2886);
static_assert(offsetof(TMailServer, Config.EventLog.POP3) == 3126);
static_assert(offsetof(TMailServer, Config.EventLog.BadMailAddr) == 3127);
static_assert(offsetof(TMailServer, Config.EventLog.ODBCLoggingConnection) == 3255);
static_assert(offsetof(TMailServer, Config.EventLog.ODBCLogging) == 3381);
static_assert(offsetof(TMailServer, Config.EventLog.LDAPActive) == 3382);
static_assert(offsetof(TMailServer, Config.EventLog.Control) == 3383);
static_assert(offsetof(TMailServer, Config.EventLog.BackupActive) == 3384);
static_assert(offsetof(TMailServer, Config.EventLog.ArchivePath) == 3385);
static_assert(offsetof(TMailServer, Config.EventLog.AutoArchiveMode) == 3626);
static_assert(offsetof(TMailServer, Config.EventLog.AutoArchive) == 3627);
static_assert(offsetof(TMailServer, Config.EventLog.DialOnDemandHeader) == 3628);
static_assert(offsetof(TMailServer, Config.EventLog.DialOnDemand) == 3629);
static_assert(offsetof(TMailServer, Config.EventLog.AutoArchiveDoNotSpam) == 3630);
static_assert(offsetof(TMailServer, Config.EventLog.EmailLogin) == 3631);
static_assert(offsetof(TMailServer, Config.EventLog.UserStat) == 3632);
static_assert(offsetof(TMailServer, Config.EventLog.DBSetting) == 3633);
static_assert(offsetof(TMailServer, Config.EventLog.AllowSMTPAuth) == 3634);
static_assert(offsetof(TMailServer, Config.EventLog.AVLogging) == 3635);
static_assert(offsetof(TMailServer, Config.EventLog.ContentFilter) == 3636);
static_assert(offsetof(TMailServer, Config.EventLog.HideIP) == 3637);
static_assert(offsetof(TMailServer, Config.EventLog.ConvertAuth) == 3638);
static_assert(offsetof(TMailServer, Config.EventLog.AutoArchiveRSS) == 3639);
static_assert(offsetof(TMailServer, Config.EventLog.SysLog) == 3640);
static_assert(offsetof(TMailServer, Config.DiskMonitor) == 3641);
static_assert(offsetof(TMailServer, Config.DiskMonitor.ReportAddress) == 3641);
static_assert(offsetof(TMailServer, Config.DiskMonitor.QuarantineAddress) == 3769);
static_assert(offsetof(TMailServer, Config.DiskMonitor._Fill1) == 3897);
static_assert(offsetof(TMailServer, Config.Connect) == 3900);
static_assert(offsetof(TMailServer, Config.Connect.DialUp) == 3900);
static_assert(offsetof(TMailServer, Config.Connect.EntryName) == 3901);
static_assert(offsetof(TMailServer, Config.Connect.Username) == 4029);
static_assert(offsetof(TMailServer, Config.Connect.Password) == 4157);
static_assert(offsetof(TMailServer, Config.Connect._Fill1) == 4285);
static_assert(offsetof(TMailServer, Config.Connect.HangUpAfter) == 4288);
static_assert(offsetof(TMailServer, Config.Connect.Schedule) == 4292);
static_assert(offsetof(TMailServer, Config.Delivery) == 4576);
static_assert(offsetof(TMailServer, Config.Delivery.UseDoNotRelay) == 4576);
static_assert(offsetof(TMailServer, Config.Delivery.AllowRelayTo) == 4577);
static_assert(offsetof(TMailServer, Config.Delivery.UseETRN) == 4833);
static_assert(offsetof(TMailServer, Config.Delivery._Fill1) == 4834);
static_assert(offsetof(TMailServer, Config.Delivery._ETRNCount) == 4836);
static_assert(offsetof(TMailServer, Config.Delivery._ETRN) == 4840);
static_assert(offsetof(TMailServer, Config.Delivery.UseTLSSSL) == 6888);
static_assert(offsetof(TMailServer, Config.Delivery.Tarpitting) == 6889);
static_assert(offsetof(TMailServer, Config.Delivery.UseSMTP) == 6890);
static_assert(offsetof(TMailServer, Config.Delivery.Dummy) == 6891);
static_assert(offsetof(TMailServer, Config.Delivery.DomainUserLimits) == 6994);
static_assert(offsetof(TMailServer, Config.Delivery.TarpittingSessions) == 6995);
static_assert(offsetof(TMailServer, Config.Delivery.TarpittingClose) == 6996);
static_assert(offsetof(TMailServer, Config.Delivery.AVCleanPossible) == 6997);
static_assert(offsetof(TMailServer, Config.Delivery.PassPolicyEnabled) == 6998);
static_assert(offsetof(TMailServer, Config.Delivery.PassPolicyLen) == 6999);
static_assert(offsetof(TMailServer, Config.Delivery.PassPolicyNum) == 7000);
static_assert(offsetof(TMailServer, Config.Delivery.LongDomain) == 7001);
static_assert(offsetof(TMailServer, Config.Delivery.DummyC) == 7002);
static_assert(offsetof(TMailServer, Config.Delivery.RejectMX) == 7003);
static_assert(offsetof(TMailServer, Config.Delivery.DummyD) == 7004);
static_assert(offsetof(TMailServer, Config.Delivery.POPBeforeSMTP) == 7005);
static_assert(offsetof(TMailServer, Config.Delivery.GlobalFilter) == 7006);
static_assert(offsetof(TMailServer, Config.Delivery.UndelivAdmin) == 7007);
static_assert(offsetof(TMailServer, Config.Delivery.MaxHopCount) == 7008);
static_assert(offsetof(TMailServer, Config.Delivery.RelayLocal) == 7009);
static_assert(offsetof(TMailServer, Config.Delivery.POPBeforeSMTPValue) == 7010);
static_assert(offsetof(TMailServer, Config.Delivery.UndeliverableWarning) == 7012);
static_assert(offsetof(TMailServer, Config.Delivery.UndeliverableAfter) == 7016);
// 1024 + 5996 = 7020: the first field behind the nested configuration. If a block in `TMailConfig`
// changed its size, this is where the flat part of the record would begin to slip.
static_assert(offsetof(TMailServer, Domains) == 7020);
static_assert(offsetof(TMailServer, _o_OldDomain) == 7024);
// 7024 + 100 * 128 = 19824, which is also the number in the name of the field. The assert
// therefore checks the count and the entry size of the domain array at the same time.
static_assert(offsetof(TMailServer, _Reserved19824) == 19824);
static_assert(offsetof(TMailServer, _Reserved19888) == 19888);
static_assert(offsetof(TMailServer, _Reserved19952) == 19952);
static_assert(offsetof(TMailServer, AVUpdateNotWeekdays) == 19984);
static_assert(offsetof(TMailServer, AVUpdateEnabled) == 19985);
static_assert(offsetof(TMailServer, AVActiveUpdate) == 19986);
static_assert(offsetof(TMailServer, AVUpdateTime) == 19987);
static_assert(offsetof(TMailServer, AVActiveAddress) == 19989);
static_assert(offsetof(TMailServer, _Reserved20040) == 20040);
static_assert(offsetof(TMailServer, _Reserved20048) == 20048);
static_assert(offsetof(TMailServer, _Reserved20080) == 20080);
static_assert(offsetof(TMailServer, _Reserved20208) == 20208);
static_assert(offsetof(TMailServer, _Reserved20272) == 20272);
static_assert(offsetof(TMailServer, Date) == 20336);
static_assert(offsetof(TMailServer, _Reserved20344) == 20344);
static_assert(offsetof(TMailServer, _Reserved20352) == 20352);
static_assert(offsetof(TMailServer, IMMode) == 20416);
static_assert(offsetof(TMailServer, GroupWareMode) == 20417);
static_assert(offsetof(TMailServer, _Fill1) == 20418);
static_assert(offsetof(TMailServer, MonitorCPUUsagePerc) == 20420);
static_assert(offsetof(TMailServer, MonitorCPUUsagePeriod) == 20424);
static_assert(offsetof(TMailServer, MonitorFreeMem) == 20428);
static_assert(offsetof(TMailServer, UseDomainExpiration) == 20432);
static_assert(offsetof(TMailServer, LoginPolicy) == 20433);
static_assert(offsetof(TMailServer, _Fill2) == 20434);
static_assert(offsetof(TMailServer, LoginPolicyAttempts) == 20436);
static_assert(offsetof(TMailServer, LoginPolicyMinutes) == 20440);
static_assert(offsetof(TMailServer, _Dummy) == 20444);
static_assert(offsetof(TMailServer, PassPolicyNonAlphaNum) == 20445);
static_assert(offsetof(TMailServer, FirewallLDAP) == 20446);
static_assert(offsetof(TMailServer, FirewallLDAP.Grant) == 20446);
static_assert(offsetof(TMailServer, FirewallLDAP.List) == 20447);
static_assert(offsetof(TMailServer, _Reserved20703) == 20703);
static_assert(offsetof(TMailServer, _Fill3) == 20767);
static_assert(offsetof(TMailServer, _Reserved20768) == 20768);
static_assert(offsetof(TMailServer, _Reserved20776) == 20776);
static_assert(offsetof(TMailServer, _Reserved20840) == 20840);
static_assert(offsetof(TMailServer, BanPassRetrieval) == 20848);
static_assert(offsetof(TMailServer, AllowAdminPass) == 20849);
static_assert(offsetof(TMailServer, PassExpire) == 20850);
static_assert(offsetof(TMailServer, _Fill4) == 20851);
static_assert(offsetof(TMailServer, PassExpireDays) == 20852);
static_assert(offsetof(TMailServer, EnableLocalDelivery) == 20856);
static_assert(offsetof(TMailServer, BackupMailDir) == 20857);
static_assert(offsetof(TMailServer, FirewallIM) == 20858);
static_assert(offsetof(TMailServer, FirewallIM.Grant) == 20858);
static_assert(offsetof(TMailServer, FirewallIM.List) == 20859);
static_assert(offsetof(TMailServer, FirewallGW) == 21115);
static_assert(offsetof(TMailServer, FirewallGW.Grant) == 21115);
static_assert(offsetof(TMailServer, FirewallGW.List) == 21116);
static_assert(offsetof(TMailServer, GWThreadCache) == 21372);
static_assert(offsetof(TMailServer, DS_SMTP) == 21376);
static_assert(offsetof(TMailServer, DS_POP3) == 21377);
static_assert(offsetof(TMailServer, DS_IMAP) == 21378);
static_assert(offsetof(TMailServer, DS_IM) == 21379);
static_assert(offsetof(TMailServer, DS_GW) == 21380);
static_assert(offsetof(TMailServer, DS_Control) == 21381);
static_assert(offsetof(TMailServer, NoTruncatedDeliveryMessage) == 21382);
static_assert(offsetof(TMailServer, AVBlockFiles) == 21383);
static_assert(offsetof(TMailServer, FTPPort) == 21384);
static_assert(offsetof(TMailServer, FTPSSLPort) == 21386);
static_assert(offsetof(TMailServer, FTPEnabled) == 21388);
static_assert(offsetof(TMailServer, FTPLogging) == 21389);
static_assert(offsetof(TMailServer, IMAPLogging) == 21390);
static_assert(offsetof(TMailServer, LDAPLogging) == 21391);
static_assert(offsetof(TMailServer, AVMaxThreads) == 21392);
static_assert(offsetof(TMailServer, SMTPMaxConn) == 21396);
static_assert(offsetof(TMailServer, POP3MaxConn) == 21400);
static_assert(offsetof(TMailServer, IMAPMaxConn) == 21404);
static_assert(offsetof(TMailServer, ControlMaxConn) == 21408);
static_assert(offsetof(TMailServer, FTPMaxConn) == 21412);
static_assert(offsetof(TMailServer, LDAPMaxConn) == 21416);
static_assert(offsetof(TMailServer, IMMaxConn) == 21420);
static_assert(offsetof(TMailServer, GWMaxConn) == 21424);
static_assert(offsetof(TMailServer, InterfaceMode) == 21428);
static_assert(offsetof(TMailServer, DS_FTP) == 21492);
static_assert(offsetof(TMailServer, FTPList) == 21493);
static_assert(offsetof(TMailServer, FTPGrant) == 21749);
static_assert(offsetof(TMailServer, _Fill5) == 21750);
static_assert(offsetof(TMailServer, FTPCache) == 21752);
static_assert(offsetof(TMailServer, FTPMaxConnOut) == 21756);
static_assert(offsetof(TMailServer, SMTPBW) == 21760);
static_assert(offsetof(TMailServer, POP3BW) == 21764);
static_assert(offsetof(TMailServer, IMAPBW) == 21768);
static_assert(offsetof(TMailServer, ControlBW) == 21772);
static_assert(offsetof(TMailServer, FTPBW) == 21776);
static_assert(offsetof(TMailServer, LDAPBW) == 21780);
static_assert(offsetof(TMailServer, IMBW) == 21784);
static_assert(offsetof(TMailServer, GWBW) == 21788);
static_assert(offsetof(TMailServer, _Reserved21792) == 21792);
static_assert(offsetof(TMailServer, _Reserved21800) == 21800);
static_assert(offsetof(TMailServer, IMAPList) == 21864);
static_assert(offsetof(TMailServer, IMAPGrant) == 22120);
static_assert(offsetof(TMailServer, PathDelim) == 22121);
static_assert(offsetof(TMailServer, Platform_) == 22122);
static_assert(offsetof(TMailServer, AutoCheckConfig) == 22123);
static_assert(offsetof(TMailServer, IMAPThread) == 22124);
static_assert(offsetof(TMailServer, IMAPOutgoing) == 22128);
static_assert(offsetof(TMailServer, LogRotation) == 22132);
static_assert(offsetof(TMailServer, DNSRetry) == 22136);
static_assert(offsetof(TMailServer, UseMailboxPathSorting) == 22140);
static_assert(offsetof(TMailServer, MailboxPathPrefix) == 22141);
static_assert(offsetof(TMailServer, DNSCacheLimit) == 22142);
// The limits are checked down to their two numbers: 22146 and 22150 for SMTP, then 8 more for each
// further service up to 22198.
static_assert(offsetof(TMailServer, M_SMTP) == 22146);
static_assert(offsetof(TMailServer, M_SMTP.Data) == 22146);
static_assert(offsetof(TMailServer, M_SMTP.Conn) == 22150);
static_assert(offsetof(TMailServer, M_POP3) == 22154);
static_assert(offsetof(TMailServer, M_POP3.Data) == 22154);
static_assert(offsetof(TMailServer, M_POP3.Conn) == 22158);
static_assert(offsetof(TMailServer, M_IMAP) == 22162);
static_assert(offsetof(TMailServer, M_IMAP.Data) == 22162);
static_assert(offsetof(TMailServer, M_IMAP.Conn) == 22166);
static_assert(offsetof(TMailServer, M_IM) == 22170);
static_assert(offsetof(TMailServer, M_IM.Data) == 22170);
static_assert(offsetof(TMailServer, M_IM.Conn) == 22174);
static_assert(offsetof(TMailServer, M_Control) == 22178);
static_assert(offsetof(TMailServer, M_Control.Data) == 22178);
static_assert(offsetof(TMailServer, M_Control.Conn) == 22182);
static_assert(offsetof(TMailServer, M_FTP) == 22186);
static_assert(offsetof(TMailServer, M_FTP.Data) == 22186);
static_assert(offsetof(TMailServer, M_FTP.Conn) == 22190);
static_assert(offsetof(TMailServer, M_GW) == 22194);
static_assert(offsetof(TMailServer, M_GW.Data) == 22194);
static_assert(offsetof(TMailServer, M_GW.Conn) == 22198);
static_assert(offsetof(TMailServer, DoNotTarpitIP) == 22202);
static_assert(offsetof(TMailServer, IPLogin) == 22203);
static_assert(offsetof(TMailServer, AvastAV) == 22204);
static_assert(offsetof(TMailServer, KasperskyAV) == 22205);
static_assert(offsetof(TMailServer, SymantecAV) == 22206);
static_assert(offsetof(TMailServer, AVGAV) == 22207);
static_assert(offsetof(TMailServer, SMTPWait) == 22208);
static_assert(offsetof(TMailServer, SNMPServer) == 22212);
static_assert(offsetof(TMailServer, FilterThreadLock) == 22213);
static_assert(offsetof(TMailServer, SNMPPort) == 22217);
static_assert(offsetof(TMailServer, DayTimePort) == 22219);
static_assert(offsetof(TMailServer, DomainKeys) == 22221);
static_assert(offsetof(TMailServer, SRS) == 22222);
static_assert(offsetof(TMailServer, SRSKey) == 22223);
static_assert(offsetof(TMailServer, BackupTo) == 22287);
static_assert(offsetof(TMailServer, BackupSchedule) == 22543);
static_assert(offsetof(TMailServer, BackupDeleteAfter) == 22827);
static_assert(offsetof(TMailServer, ConsoleShowAccounts) == 22831);
static_assert(offsetof(TMailServer, ConsoleAccountsPosition) == 22835);
static_assert(offsetof(TMailServer, ASLogging) == 22839);
static_assert(offsetof(TMailServer, RemoteServerActive) == 22840);
static_assert(offsetof(TMailServer, RemoteServerMoreThan) == 22841);
static_assert(offsetof(TMailServer, RemoteServerEmail) == 22845);
static_assert(offsetof(TMailServer, RemoteServerSchedule) == 23101);
static_assert(offsetof(TMailServer, RemoteServerNotifyAgain) == 23385);
static_assert(offsetof(TMailServer, WebAppMaxThreads) == 23386);
static_assert(offsetof(TMailServer, WarnDomainSize) == 23390);
static_assert(offsetof(TMailServer, DBType) == 23394);
// 23394 + 1 = 23395: the proof that the database type from the other header occupies a single
// byte.
static_assert(offsetof(TMailServer, ReferenceMismatchTimeStamp) == 23395);
static_assert(offsetof(TMailServer, IgnoreBlankHeloHost) == 23403);
static_assert(offsetof(TMailServer, Migration) == 23404);
static_assert(offsetof(TMailServer, Migration.Active) == 23404);
static_assert(offsetof(TMailServer, Migration.Server) == 23405);
static_assert(offsetof(TMailServer, Migration.InfoAccount) == 23661);
static_assert(offsetof(TMailServer, Migration.LogFile) == 23917);
static_assert(offsetof(TMailServer, Migration.Start) == 24173);
static_assert(offsetof(TMailServer, Migration.NoXEnvelopeTo) == 24181);
static_assert(offsetof(TMailServer, Migration.MessageProcessType) == 24182);
static_assert(offsetof(TMailServer, Migration.NoReceived) == 24183);
static_assert(offsetof(TMailServer, Migration.MultiDomain) == 24184);
static_assert(offsetof(TMailServer, Migration.MigrateService) == 24185);
static_assert(offsetof(TMailServer, MailboxSeparator) == 24186);
static_assert(offsetof(TMailServer, GlobalSchedule) == 24187);
static_assert(offsetof(TMailServer, ETRNSchedule) == 24471);
static_assert(offsetof(TMailServer, SIPPort) == 24755);
static_assert(offsetof(TMailServer, SIPServer) == 24757);
static_assert(offsetof(TMailServer, SIPNoRecordRoute) == 24758);
static_assert(offsetof(TMailServer, SIPLocalNet) == 24759);
static_assert(offsetof(TMailServer, SIPRemoteAccessHost) == 25015);
static_assert(offsetof(TMailServer, SIPLocalAccessHost) == 25143);
static_assert(offsetof(TMailServer, SIPOtherProxy) == 25271);
static_assert(offsetof(TMailServer, SIPUseOtherProxy) == 25399);
static_assert(offsetof(TMailServer, SIPDisableAnonymousAccess) == 25400);
static_assert(offsetof(TMailServer, SIPDisableRegistrar) == 25401);
static_assert(offsetof(TMailServer, SIPDisableSymmetricResponseRouting) == 25402);
static_assert(offsetof(TMailServer, SIPLogging) == 25403);
static_assert(offsetof(TMailServer, SIPLogFile) == 25404);
static_assert(offsetof(TMailServer, SIPSDPDisableProxy) == 25532);
static_assert(offsetof(TMailServer, SIPSDPRemoteAccessHost) == 25533);
static_assert(offsetof(TMailServer, SIPMode) == 25661);
static_assert(offsetof(TMailServer, SIPRTPDisableProxy) == 25665);
static_assert(offsetof(TMailServer, SIPRTPStart) == 25666);
static_assert(offsetof(TMailServer, SIPRTPMax) == 25670);
static_assert(offsetof(TMailServer, SIPCalls) == 25674);
static_assert(offsetof(TMailServer, SIPCallsFile) == 25675);
static_assert(offsetof(TMailServer, SIPMaxCalls) == 25803);
static_assert(offsetof(TMailServer, BounceBackMode) == 25807);
static_assert(offsetof(TMailServer, SIPDNSEnabled) == 25808);
static_assert(offsetof(TMailServer, DomainHostname) == 25809);
static_assert(offsetof(TMailServer, DomainIP) == 25810);
static_assert(offsetof(TMailServer, NoLogsAppendFiles) == 25811);
static_assert(offsetof(TMailServer, SysLog) == 25812);
static_assert(offsetof(TMailServer, SysLogServer) == 25813);
static_assert(offsetof(TMailServer, AVAccessGroup) == 25941);
static_assert(offsetof(TMailServer, ASAccessGroup) == 26069);
static_assert(offsetof(TMailServer, CRAccessGroup) == 26197);
static_assert(offsetof(TMailServer, IMAccessGroup) == 26325);
static_assert(offsetof(TMailServer, SIPAccessGroup) == 26453);
static_assert(offsetof(TMailServer, GWAccessGroup) == 26581);
static_assert(offsetof(TMailServer, AVNoOutgoing) == 26709);
static_assert(offsetof(TMailServer, GWSuperuser) == 26710);
static_assert(offsetof(TMailServer, GWSuperpass) == 26838);
static_assert(offsetof(TMailServer, DisableAccountCache) == 26966);
static_assert(offsetof(TMailServer, MaxMTARecipients) == 26967);
static_assert(offsetof(TMailServer, MaxAccountCache) == 26971);
static_assert(offsetof(TMailServer, _DummyQ) == 26975);
static_assert(offsetof(TMailServer, BackupMails) == 26979);
static_assert(offsetof(TMailServer, BackupSkipLarger) == 26980);
static_assert(offsetof(TMailServer, BackupSkipOlder) == 26984);
static_assert(offsetof(TMailServer, BackupDirs) == 26988);
static_assert(offsetof(TMailServer, ArchiveBackup) == 27244);
static_assert(offsetof(TMailServer, QuarantineReportsSchedule) == 27245);
static_assert(offsetof(TMailServer, ArchiveBackupDelete) == 27529);
static_assert(offsetof(TMailServer, ArchiveBackupFile) == 27533);
static_assert(offsetof(TMailServer, BackupLogs) == 27789);
static_assert(offsetof(TMailServer, SIPList) == 27790);
static_assert(offsetof(TMailServer, SIPGrant) == 28046);
static_assert(offsetof(TMailServer, SIPSSLPort) == 28047);
static_assert(offsetof(TMailServer, DummyQ) == 28051);
static_assert(offsetof(TMailServer, JunkDirectoryCacheExpire) == 28052);
static_assert(offsetof(TMailServer, DummyDirectoryCacheType) == 28056);
static_assert(offsetof(TMailServer, ServiceLogTimeFormat) == 28057);
static_assert(offsetof(TMailServer, TarpittingMsgSize) == 28058);
static_assert(offsetof(TMailServer, TarpittingMsgSizeValue) == 28059);
static_assert(offsetof(TMailServer, ReservedB) == 28063);
static_assert(offsetof(TMailServer, MaintenanceLogging) == 28067);
static_assert(offsetof(TMailServer, DisableHistorySessions) == 28068);
static_assert(offsetof(TMailServer, TarpitSpam) == 28069);
static_assert(offsetof(TMailServer, TarpitSpamScore) == 28070);
static_assert(offsetof(TMailServer, ReceivedRDNS) == 28074);
static_assert(offsetof(TMailServer, TarpitDNSBL) == 28075);
static_assert(offsetof(TMailServer, DummyB) == 28076);
static_assert(offsetof(TMailServer, TarpitRSET) == 28077);
static_assert(offsetof(TMailServer, TarpitRSETCount) == 28078);
static_assert(offsetof(TMailServer, IMAPFileNameFlags) == 28082);
static_assert(offsetof(TMailServer, RejectSMTPAuthSender) == 28083);
static_assert(offsetof(TMailServer, UseIncomingQueue) == 28084);
static_assert(offsetof(TMailServer, LDAPUserHost) == 28085);
static_assert(offsetof(TMailServer, LDAPUserBase) == 28213);
static_assert(offsetof(TMailServer, LDAPUserUser) == 28469);
static_assert(offsetof(TMailServer, LDAPUserPass) == 28725);
static_assert(offsetof(TMailServer, MDAQueueSize) == 28853);
static_assert(offsetof(TMailServer, BackupPassword) == 28857);
static_assert(offsetof(TMailServer, ArchiveBackupPassword) == 28921);
static_assert(offsetof(TMailServer, AVMaxFile) == 28985);
static_assert(offsetof(TMailServer, POPBeforeSMTPGlobal) == 28989);
static_assert(offsetof(TMailServer, ConsoleAccountMode) == 28990);
static_assert(offsetof(TMailServer, SIPUserCalls) == 28994);
static_assert(offsetof(TMailServer, _Dummy1) == 28995);
static_assert(offsetof(TMailServer, _Dummy2) == 29059);
static_assert(offsetof(TMailServer, _Dummy3) == 29123);
static_assert(offsetof(TMailServer, ADSyncTime) == 29187);
static_assert(offsetof(TMailServer, SIPENUMEnabled) == 29191);
static_assert(offsetof(TMailServer, LogsArchive) == 29192);
static_assert(offsetof(TMailServer, LogsArchiveTo) == 29193);
static_assert(offsetof(TMailServer, MaxODBCThreads) == 29449);
static_assert(offsetof(TMailServer, MailQueueLogging) == 29453);
static_assert(offsetof(TMailServer, MDAInternal) == 29454);
static_assert(offsetof(TMailServer, IMEmailTransport) == 29455);
static_assert(offsetof(TMailServer, RevealPasswords) == 29583);
static_assert(offsetof(TMailServer, PassPolicyAlpha) == 29584);
static_assert(offsetof(TMailServer, SuperUser) == 29585);
static_assert(offsetof(TMailServer, SuperUserPassword) == 29586);
static_assert(offsetof(TMailServer, DomainLimits) == 29650);
static_assert(offsetof(TMailServer, SyncMLMode) == 29651);
static_assert(offsetof(TMailServer, SyncMLAccessGroup) == 29655);
static_assert(offsetof(TMailServer, IMAPTimeout) == 29783);
static_assert(offsetof(TMailServer, NotificationMessages) == 29787);
// 29787 + 4 = 29791, because `NotificationMessages` is the four-byte kind of Boolean. If it were
// changed to the one-byte kind, this line would expect 29788 and fail.
static_assert(offsetof(TMailServer, NotificationHost) == 29791);
static_assert(offsetof(TMailServer, WaveModeSafeCount) == 30047);
static_assert(offsetof(TMailServer, LoginPolicyBlock) == 30049);
static_assert(offsetof(TMailServer, SSLServerMethod) == 30050);
static_assert(offsetof(TMailServer, SSLClientMethod) == 30054);
static_assert(offsetof(TMailServer, DisableDomainIPLogin) == 30058);
static_assert(offsetof(TMailServer, IMPresenceHistory) == 30059);
static_assert(offsetof(TMailServer, IMPresenceHistoryDelete) == 30060);
static_assert(offsetof(TMailServer, SyncPushServer) == 30064);
static_assert(offsetof(TMailServer, SyncPushPort) == 30065);
static_assert(offsetof(TMailServer, SIPContactExpires) == 30067);
static_assert(offsetof(TMailServer, SMSGatewayActive) == 30071);
static_assert(offsetof(TMailServer, SendArchiveTo) == 30072);
static_assert(offsetof(TMailServer, SMSLogging) == 30200);
static_assert(offsetof(TMailServer, SMSRequireAuth) == 30201);
static_assert(offsetof(TMailServer, DummyT) == 30202);
static_assert(offsetof(TMailServer, SyncPushLogging) == 30234);
static_assert(offsetof(TMailServer, WatchDogControl) == 30235);
static_assert(offsetof(TMailServer, DummyU) == 30236);
static_assert(offsetof(TMailServer, AuthWISIDDisable) == 30364);
static_assert(offsetof(TMailServer, MySQLDefaultCharset) == 30365);
static_assert(offsetof(TMailServer, SocksServer) == 30397);
static_assert(offsetof(TMailServer, SocksPort) == 30398);
static_assert(offsetof(TMailServer, SocksServerIP) == 30400);
static_assert(offsetof(TMailServer, DummySQLLogPath) == 30528);
static_assert(offsetof(TMailServer, SQLLogType) == 30784);
static_assert(offsetof(TMailServer, PassNotify) == 30788);
static_assert(offsetof(TMailServer, PassNotifyDays) == 30789);
static_assert(offsetof(TMailServer, SyncMLURL) == 30793);
static_assert(offsetof(TMailServer, HTTPProxy) == 31049);
static_assert(offsetof(TMailServer, ModuleInstallDate) == 31305);
// 31305 + 40 * 8 = 31625. The number of install dates can therefore not be changed without moving
// the start types behind them.
static_assert(offsetof(TMailServer, SS_SMTP) == 31625);
static_assert(offsetof(TMailServer, SS_POP3) == 31626);
static_assert(offsetof(TMailServer, SS_Control) == 31627);
static_assert(offsetof(TMailServer, SS_IM) == 31628);
static_assert(offsetof(TMailServer, SS_GW) == 31629);
static_assert(offsetof(TMailServer, SRSNDRVerify) == 31630);
static_assert(offsetof(TMailServer, Migration_MigratePasswordsOnly) == 31631);
static_assert(offsetof(TMailServer, SMSDeliverContent) == 31632);
static_assert(offsetof(TMailServer, SMSReplyMessage) == 31633);
static_assert(offsetof(TMailServer, ActiveSyncMode) == 31634);
static_assert(offsetof(TMailServer, ActiveSyncAccessGroup) == 31638);
static_assert(offsetof(TMailServer, DummyDirectoryCacheLiveUpdate) == 31766);
static_assert(offsetof(TMailServer, WebDAVMode) == 31767);
static_assert(offsetof(TMailServer, WebDAVAccessGroup) == 31771);
static_assert(offsetof(TMailServer, SMSMode) == 31899);
static_assert(offsetof(TMailServer, SMSAccessGroup) == 31903);
static_assert(offsetof(TMailServer, FTPMode) == 32031);
static_assert(offsetof(TMailServer, FTPAccessGroup) == 32035);
static_assert(offsetof(TMailServer, SMSExpireMins) == 32163);
static_assert(offsetof(TMailServer, GroupwareSharedAccountPrefix) == 32167);
static_assert(offsetof(TMailServer, CheckUserIncommingMessageSize) == 32295);
static_assert(offsetof(TMailServer, SSLCipherList) == 32296);
static_assert(offsetof(TMailServer, SIPCallerAlias) == 32552);
static_assert(offsetof(TMailServer, SIPCallerName) == 32680);
static_assert(offsetof(TMailServer, ActiveSyncURL) == 32808);
static_assert(offsetof(TMailServer, WebMailURL) == 33064);
static_assert(offsetof(TMailServer, SMSURL) == 33320);
static_assert(offsetof(TMailServer, SIPRTCP) == 33576);
static_assert(offsetof(TMailServer, SIPRTPDump) == 33577);
static_assert(offsetof(TMailServer, SIPRTPDumpPath) == 33578);
static_assert(offsetof(TMailServer, IMUserHistory) == 33834);
static_assert(offsetof(TMailServer, SyncPushHearbeat) == 33835);
static_assert(offsetof(TMailServer, Migration_SSLMODE) == 33839);
static_assert(offsetof(TMailServer, GWAttachBackup) == 33840);
static_assert(offsetof(TMailServer, SMSSenderReplyExpiration) == 33841);
static_assert(offsetof(TMailServer, SMSSenderReplyConflict) == 33845);
static_assert(offsetof(TMailServer, SMSSenderReplyConflictText) == 33846);
static_assert(offsetof(TMailServer, TarpitLogin) == 34102);
static_assert(offsetof(TMailServer, AVActiveUpdateID) == 34103);
static_assert(offsetof(TMailServer, APILogging) == 34107);
static_assert(offsetof(TMailServer, BackupASDBEnabled) == 34108);
static_assert(offsetof(TMailServer, BackupASDB) == 34109);
static_assert(offsetof(TMailServer, BackupAccountsDBEnabled) == 34237);
static_assert(offsetof(TMailServer, BackupAccountsDB) == 34238);
static_assert(offsetof(TMailServer, BackupGWDBEnabled) == 34366);
static_assert(offsetof(TMailServer, BackupGWDB) == 34367);
static_assert(offsetof(TMailServer, ArchivePathAppendix) == 34495);
static_assert(offsetof(TMailServer, ArchiveIMAPName) == 34559);
static_assert(offsetof(TMailServer, UseArchiveIMAP) == 34623);
static_assert(offsetof(TMailServer, DNSLogging) == 34624);
static_assert(offsetof(TMailServer, FirewallSocks) == 34625);
static_assert(offsetof(TMailServer, FirewallSocks.Grant) == 34625);
static_assert(offsetof(TMailServer, FirewallSocks.List) == 34626);
static_assert(offsetof(TMailServer, SocksMaxConn) == 34882);
static_assert(offsetof(TMailServer, SocksLogging) == 34886);
static_assert(offsetof(TMailServer, OldUnusedVersion) == 34887);
static_assert(offsetof(TMailServer, _Reserved34919) == 34919);
static_assert(offsetof(TMailServer, _Reserved34927) == 34927);
static_assert(offsetof(TMailServer, InstallURL) == 34935);
static_assert(offsetof(TMailServer, POP3Locking) == 35191);
static_assert(offsetof(TMailServer, HTTPTimeout) == 35192);
static_assert(offsetof(TMailServer, WebmailTempDeleteOlder) == 35196);
static_assert(offsetof(TMailServer, Migration_PostMigrateScript) == 35200);
static_assert(offsetof(TMailServer, IMAPArchiveSent) == 35456);
static_assert(offsetof(TMailServer, IMAPArchiveInbox) == 35584);
static_assert(offsetof(TMailServer, WatchDogCheckProtocols) == 35712);
static_assert(offsetof(TMailServer, IMAPIndexedSearch) == 35713);
static_assert(offsetof(TMailServer, SMTPMessageSubmission) == 35717);
static_assert(offsetof(TMailServer, TarpitLoginCount) == 35718);
static_assert(offsetof(TMailServer, RelayTarpittingCount) == 35722);
static_assert(offsetof(TMailServer, RecipientTarpitting) == 35726);
static_assert(offsetof(TMailServer, POPIMAPTarpit) == 35727);
static_assert(offsetof(TMailServer, MailboxPathGroupChars) == 35728);
static_assert(offsetof(TMailServer, XMPPTimeout) == 35729);
static_assert(offsetof(TMailServer, AutoArchiveUnknownUsers) == 35733);
static_assert(offsetof(TMailServer, RSSCheckInterval) == 35734);
static_assert(offsetof(TMailServer, LDAPUseWindowsDLL) == 35738);
static_assert(offsetof(TMailServer, VosperServer) == 35739);
static_assert(offsetof(TMailServer, VosperPort) == 35740);
static_assert(offsetof(TMailServer, __Dummy) == 35744);
static_assert(offsetof(TMailServer, VosperLogging) == 36000);
static_assert(offsetof(TMailServer, FirewallVosper) == 36001);
static_assert(offsetof(TMailServer, FirewallVosper.Grant) == 36001);
static_assert(offsetof(TMailServer, FirewallVosper.List) == 36002);
static_assert(offsetof(TMailServer, DistributedAccountCacheDisabled) == 36258);
static_assert(offsetof(TMailServer, DistributedAccountCacheExpire) == 36259);
static_assert(offsetof(TMailServer, DistributedAccountCacheMaxItems) == 36263);
static_assert(offsetof(TMailServer, DeliveryReports) == 36267);
static_assert(offsetof(TMailServer, PerformanceLogging) == 36268);
static_assert(offsetof(TMailServer, Migration_DisableExistenceChecking) == 36272);
static_assert(offsetof(TMailServer, GroupwareEnforceUTF8Versit) == 36273);
static_assert(offsetof(TMailServer, DisableSMTP) == 36274);
static_assert(offsetof(TMailServer, DisablePOP) == 36275);
static_assert(offsetof(TMailServer, DisableIMAP) == 36276);
static_assert(offsetof(TMailServer, DisableControl) == 36277);
static_assert(offsetof(TMailServer, DNSBLTemporaryError) == 36278);
static_assert(offsetof(TMailServer, WebAdminURL) == 36279);
static_assert(offsetof(TMailServer, FreebusyURL) == 36535);
static_assert(offsetof(TMailServer, InternetCalendarURL) == 36791);
static_assert(offsetof(TMailServer, ProxyActive) == 37047);
static_assert(offsetof(TMailServer, MonitorWebThreadPoolThreshold) == 37048);
static_assert(offsetof(TMailServer, SIPServices) == 37052);
static_assert(offsetof(TMailServer, SMSLocalNumberLen) == 37053);
static_assert(offsetof(TMailServer, DBCacheCount) == 37057);
static_assert(offsetof(TMailServer, AutoDiscover_SMTPType) == 37061);
static_assert(offsetof(TMailServer, AutoDiscover_POP3) == 37062);
static_assert(offsetof(TMailServer, AutoDiscover_POP3Type) == 37190);
static_assert(offsetof(TMailServer, AutoDiscover_IMAP) == 37191);
static_assert(offsetof(TMailServer, AutoDiscover_IMAPType) == 37319);
static_assert(offsetof(TMailServer, AutoDiscover_XMPP) == 37320);
static_assert(offsetof(TMailServer, AutoDiscover_XMPPType) == 37448);
static_assert(offsetof(TMailServer, AutoDiscover_SIP) == 37449);
static_assert(offsetof(TMailServer, AutoDiscover_SIPType) == 37577);
static_assert(offsetof(TMailServer, CalendarConnectionString) == 37578);
static_assert(offsetof(TMailServer, CalendarCacheCount) == 37834);
static_assert(offsetof(TMailServer, CalendarSender) == 37838);
static_assert(offsetof(TMailServer, CalendarFrom) == 37966);
static_assert(offsetof(TMailServer, CalendarAttachments) == 38094);
static_assert(offsetof(TMailServer, CalendarAttachmentsMailboxPath) == 38350);
static_assert(offsetof(TMailServer, CalendarLDAPActive) == 38351);
static_assert(offsetof(TMailServer, CalendarLDAPHost) == 38352);
static_assert(offsetof(TMailServer, CalendarLDAPBase) == 38416);
static_assert(offsetof(TMailServer, CalendarLDAPUser) == 38544);
static_assert(offsetof(TMailServer, CalendarLDAPPass) == 38672);
static_assert(offsetof(TMailServer, CalendarWebDAVURL) == 38800);
static_assert(offsetof(TMailServer, CalendarFreeBusyURL) == 39056);
static_assert(offsetof(TMailServer, CalendarACLNotifications) == 39312);
static_assert(offsetof(TMailServer, ProxyLogging) == 39313);
static_assert(offsetof(TMailServer, ProxyAuthenticate) == 39314);
static_assert(offsetof(TMailServer, ProxyDayLogging) == 39315);
static_assert(offsetof(TMailServer, ProxyDeleteLogs) == 39316);
static_assert(offsetof(TMailServer, ProxyLoggingS) == 39320);
static_assert(offsetof(TMailServer, ProxyParent) == 39576);
static_assert(offsetof(TMailServer, ProxyFilter) == 39832);
static_assert(offsetof(TMailServer, ProxyTunnelFilter) == 40088);
static_assert(offsetof(TMailServer, _DummyD) == 40344);
static_assert(offsetof(TMailServer, ProxyAntivirus) == 40600);
static_assert(offsetof(TMailServer, ProxyAntivirusSize) == 40601);
static_assert(offsetof(TMailServer, ProxyAntivirusPercentage) == 40605);
static_assert(offsetof(TMailServer, ProxyAntivirusBypass) == 40609);
static_assert(offsetof(TMailServer, ProxyCommonLog) == 40865);
// The antispam block starts here, and the offsets that follow are absolute. `SpamLang` at 45205,
// for example, is byte 45205 - 40866 = 4339 of the struct, and 4339 + 256 gives its size, 4,595.
static_assert(offsetof(TMailServer, AntiSpam) == 40866);
static_assert(offsetof(TMailServer, AntiSpam.StopList) == 40866);
static_assert(offsetof(TMailServer, AntiSpam.SkipCharsets) == 41122);
static_assert(offsetof(TMailServer, AntiSpam.SkipCharsetsSpam) == 41378);
static_assert(offsetof(TMailServer, AntiSpam.IgnoreUnknownWords) == 41379);
static_assert(offsetof(TMailServer, AntiSpam.SpamFilterRecords) == 41380);
static_assert(offsetof(TMailServer, AntiSpam.Graham_Cutoff) == 41508);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinThreadRegEx) == 41516);
static_assert(offsetof(TMailServer, AntiSpam.EnableAsianBayesian) == 41517);
static_assert(offsetof(TMailServer, AntiSpam.AsianBayesTokenLen) == 41518);
static_assert(offsetof(TMailServer, AntiSpam.AsianBayesCharacterRange) == 41582);
static_assert(offsetof(TMailServer, AntiSpam.VOldWords) == 41646);
static_assert(offsetof(TMailServer, AntiSpam.IndexGenuineAuth) == 41650);
static_assert(offsetof(TMailServer, AntiSpam.IgnoreFilesLarger) == 41651);
static_assert(offsetof(TMailServer, AntiSpam.SpamMaxTextBytes) == 41655);
static_assert(offsetof(TMailServer, AntiSpam.IndexDayCount) == 41659);
static_assert(offsetof(TMailServer, AntiSpam.UseSpamFolder) == 41663);
static_assert(offsetof(TMailServer, AntiSpam.DeleteSpamMailOlder) == 41664);
static_assert(offsetof(TMailServer, AntiSpam.ArchiveIndexedMessages) == 41668);
static_assert(offsetof(TMailServer, AntiSpam.CharsetSpam) == 41669);
static_assert(offsetof(TMailServer, AntiSpam.MissingCharset) == 41670);
static_assert(offsetof(TMailServer, AntiSpam.AddSpamSubject) == 41671);
static_assert(offsetof(TMailServer, AntiSpam.AddSpamSubjectString) == 41672);
static_assert(offsetof(TMailServer, AntiSpam.BypassLocalIPs) == 41800);
static_assert(offsetof(TMailServer, AntiSpam.BypassKeywords) == 41801);
static_assert(offsetof(TMailServer, AntiSpam.BlockKeywords) == 42057);
static_assert(offsetof(TMailServer, AntiSpam.BlockKeywordScore) == 42313);
static_assert(offsetof(TMailServer, AntiSpam.BypassLocalDomains) == 42321);
static_assert(offsetof(TMailServer, AntiSpam.SpamOutgoingRules) == 42322);
static_assert(offsetof(TMailServer, AntiSpam.SpamUseCustomDB) == 42323);
static_assert(offsetof(TMailServer, AntiSpam.SpamUseIMAP) == 42324);
static_assert(offsetof(TMailServer, AntiSpam.SpamIMAPFolder) == 42325);
static_assert(offsetof(TMailServer, AntiSpam.SpamBayesian) == 42453);
static_assert(offsetof(TMailServer, AntiSpam.SpamBayesMaxWords) == 42454);
static_assert(offsetof(TMailServer, AntiSpam.SpamBayesianNoTag) == 42458);
static_assert(offsetof(TMailServer, AntiSpam.SpamBypassNonUsers) == 42459);
static_assert(offsetof(TMailServer, AntiSpam.SpamBypassGroupware) == 42460);
static_assert(offsetof(TMailServer, AntiSpam.SpamBypassIMRoster) == 42461);
static_assert(offsetof(TMailServer, AntiSpam.SpamSkipBypassLocalUntrusted) == 42462);
static_assert(offsetof(TMailServer, AntiSpam.SpamMaxThreads) == 42463);
static_assert(offsetof(TMailServer, AntiSpam.SpamAddOutgoing) == 42467);
static_assert(offsetof(TMailServer, AntiSpam.SpamApplyUnknown) == 42468);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLExternalURL) == 42469);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLNoText) == 42470);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLScript) == 42471);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLEqual) == 42472);
static_assert(offsetof(TMailServer, AntiSpam.JunkSpamHTMLEmbeddedImage) == 42473);
static_assert(offsetof(TMailServer, AntiSpam.SpamBlankMail) == 42474);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLOtherFilters) == 42475);
static_assert(offsetof(TMailServer, AntiSpam.SpamReceivedHeader) == 42731);
static_assert(offsetof(TMailServer, AntiSpam.SpamReset) == 42732);
static_assert(offsetof(TMailServer, AntiSpam.SpamRefuse) == 42736);
static_assert(offsetof(TMailServer, AntiSpam.SpamRefusePath) == 42740);
static_assert(offsetof(TMailServer, AntiSpam.SpamUpdateTime) == 42996);
static_assert(offsetof(TMailServer, AntiSpam.SpamUpdate) == 43004);
static_assert(offsetof(TMailServer, AntiSpam.SpamUpdateDays) == 43005);
static_assert(offsetof(TMailServer, AntiSpam.SpamUpdateURL) == 43006);
static_assert(offsetof(TMailServer, AntiSpam.SpamUpdateProxy) == 43134);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallenge) == 43262);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeOldCompatibility) == 43263);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeMarked) == 43264);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeUnMarked) == 43265);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeManual) == 43266);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeExpires) == 43267);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengePerc) == 43271);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeSpam) == 43272);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeGenuine) == 43276);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeSAPerc) == 43280);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeSAGenuine) == 43281);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeSASpam) == 43289);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeURL) == 43297);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeMailSender) == 43425);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeMailFrom) == 43553);
static_assert(offsetof(TMailServer, AntiSpam.SpamReportMailSender) == 43681);
static_assert(offsetof(TMailServer, AntiSpam.SpamReportMailFrom) == 43809);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeConnection) == 43937);
static_assert(offsetof(TMailServer, AntiSpam.SpamReportsDebugLevel) == 44065);
static_assert(offsetof(TMailServer, AntiSpam.SpamReportsLogLevel) == 44069);
static_assert(offsetof(TMailServer, AntiSpam.SpamWLSeparateUsers) == 44073);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeSendOnce) == 44077);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeFont) == 44078);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeFontSize) == 44206);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeLocalDomains) == 44210);
static_assert(offsetof(TMailServer, AntiSpam.SpamChallengeMoveToSpam) == 44214);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinEnabled) == 44215);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinMarked) == 44216);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinPath) == 44217);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinReporting) == 44473);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinNoCustom) == 44474);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinMaxScore) == 44475);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinRulesStats) == 44479);
static_assert(offsetof(TMailServer, AntiSpam.CommTouch) == 44735);
static_assert(offsetof(TMailServer, AntiSpam.CommTouchServer) == 44736);
static_assert(offsetof(TMailServer, AntiSpam.CommTouchHighScore) == 44864);
static_assert(offsetof(TMailServer, AntiSpam.CommTouchHighestScore) == 44872);
static_assert(offsetof(TMailServer, AntiSpam.CommTouchLowScore) == 44880);
static_assert(offsetof(TMailServer, AntiSpam.CommTouchForce) == 44888);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinScore) == 44889);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinScoreValue) == 44890);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinQuarantine) == 44898);
static_assert(offsetof(TMailServer, AntiSpam.QuarantineScore) == 44899);
static_assert(offsetof(TMailServer, AntiSpam.SpamAssassinDelete) == 44907);
static_assert(offsetof(TMailServer, AntiSpam.DeleteScore) == 44908);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLActive) == 44916);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLAllow) == 44917);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLPending) == 44921);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLAuthorized) == 44925);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLResponse) == 44929);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLDisconnect) == 45057);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLMode) == 45058);
static_assert(offsetof(TMailServer, AntiSpam.SpamGLOwnerMode) == 45059);
// Ten scores, each 8 bytes further: 45060, 45068 and so on to 45132. The order of the names in
// these lines is the stored order, which is not that of the switches.
static_assert(offsetof(TMailServer, AntiSpam.CharsetSpamScore) == 45060);
static_assert(offsetof(TMailServer, AntiSpam.MissingCharsetScore) == 45068);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLExternalURLScore) == 45076);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLNoTextScore) == 45084);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLScriptScore) == 45092);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLEqualScore) == 45100);
static_assert(offsetof(TMailServer, AntiSpam.JunkSpamHTMLEmbeddedImageScore) == 45108);
static_assert(offsetof(TMailServer, AntiSpam.SpamHTMLOtherFiltersScore) == 45116);
static_assert(offsetof(TMailServer, AntiSpam.SpamBlankMailScore) == 45124);
static_assert(offsetof(TMailServer, AntiSpam.SpamReceivedHeaderScore) == 45132);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashActive) == 45140);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashThreshold) == 45141);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashThresholdExpire) == 45145);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashExpire) == 45149);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashScore) == 45153);
static_assert(offsetof(TMailServer, AntiSpam.SpamHashMode) == 45161);
static_assert(offsetof(TMailServer, AntiSpam.SpamNoSenderDomain) == 45165);
static_assert(offsetof(TMailServer, AntiSpam.SpamNoSenderDomainScore) == 45166);
static_assert(offsetof(TMailServer, AntiSpam.SpamHELOIP) == 45174);
static_assert(offsetof(TMailServer, AntiSpam.SpamHELOIPScore) == 45175);
static_assert(offsetof(TMailServer, AntiSpam.SpamRemoteSMTP) == 45183);
static_assert(offsetof(TMailServer, AntiSpam.SpamRemoteSMTPScore) == 45184);
static_assert(offsetof(TMailServer, AntiSpam.SpamRemoteSMTPConnectTimeout) == 45192);
static_assert(offsetof(TMailServer, AntiSpam.SpamBList) == 45196);
static_assert(offsetof(TMailServer, AntiSpam.SpamWList) == 45197);
static_assert(offsetof(TMailServer, AntiSpam.BlacklistAction) == 45198);
static_assert(offsetof(TMailServer, AntiSpam.SpamQReports) == 45199);
static_assert(offsetof(TMailServer, AntiSpam.SpamFReports) == 45200);
static_assert(offsetof(TMailServer, AntiSpam.SpamQReportsMode) == 45201);
static_assert(offsetof(TMailServer, AntiSpam.SpamLang) == 45205);
static_assert(offsetof(TMailServer, SIPRTPDumpFlags) == 45461);
static_assert(offsetof(TMailServer, AS_SpamReportsDateFormat) == 45465);
static_assert(offsetof(TMailServer, AS_SpamReportsTimeFormat) == 45529);
static_assert(offsetof(TMailServer, PassPolicyAlphaUpper) == 45593);
static_assert(offsetof(TMailServer, Debug_DisableStartServerServices) == 45594);
static_assert(offsetof(TMailServer, ADSyncLog) == 45595);
static_assert(offsetof(TMailServer, AVMailEnabled) == 45596);
static_assert(offsetof(TMailServer, AVMailIMAPEnabled) == 45597);
static_assert(offsetof(TMailServer, AVGWEnabled) == 45598);
static_assert(offsetof(TMailServer, AVGWExtensions) == 45599);
static_assert(offsetof(TMailServer, AVGWExternal) == 45600);
static_assert(offsetof(TMailServer, AVFTPEnabled) == 45601);
static_assert(offsetof(TMailServer, AVFTPExtensions) == 45602);
static_assert(offsetof(TMailServer, AVFTPExternal) == 45603);
static_assert(offsetof(TMailServer, PerformanceLoggingLevel) == 45604);
static_assert(offsetof(TMailServer, SMTPCLientTimeout) == 45608);
static_assert(offsetof(TMailServer, KasperskyInprocMode) == 45612);
static_assert(offsetof(TMailServer, LDAPPassChangeDisable) == 45613);
static_assert(offsetof(TMailServer, KerberosLog) == 45614);
static_assert(offsetof(TMailServer, GroupwareKeepDeletedItems) == 45615);
static_assert(offsetof(TMailServer, LocalUserPassPrefix) == 45616);
static_assert(offsetof(TMailServer, GroupwareKeepDeletedExpiration) == 45872);
static_assert(offsetof(TMailServer, VosperSSLPort) == 45876);
static_assert(offsetof(TMailServer, AdditionalBindIP) == 45880);
// 45880 + 1025 = 46905. The odd size comes from the additional byte for the terminating zero of
// `AdditionalBindIP`.
static_assert(offsetof(TMailServer, ADSyncMaxDeleteThreshold) == 46905);
static_assert(offsetof(TMailServer, ADSyncIgnoreSearchError) == 46909);
static_assert(offsetof(TMailServer, AUTHSchemes) == 46910);
static_assert(offsetof(TMailServer, AUTHToMailFrom) == 47166);
static_assert(offsetof(TMailServer, AUTHPlainDisable) == 47167);
static_assert(offsetof(TMailServer, SIPBasicAuth) == 47168);
static_assert(offsetof(TMailServer, FullMailboxPermanentError) == 47169);
static_assert(offsetof(TMailServer, SMTPExtensions) == 47170);
static_assert(offsetof(TMailServer, Dravlink_URLShortenerForTickets) == 47426);
static_assert(offsetof(TMailServer, GALGroupOwnsItems) == 47427);
static_assert(offsetof(TMailServer, IMAPIDLEDisable) == 47428);
static_assert(offsetof(TMailServer, SMSSubjectPrefix) == 47429);
static_assert(offsetof(TMailServer, IMSubjectPrefix) == 47557);
static_assert(offsetof(TMailServer, SIPLocalHostDomain) == 47685);
static_assert(offsetof(TMailServer, LDAPUseNTLMAuth) == 47813);
static_assert(offsetof(TMailServer, IMAPFullSyncInterval) == 47814);
static_assert(offsetof(TMailServer, DirectoryCacheLogging) == 47818);
static_assert(offsetof(TMailServer, IMUserHistoryDeleteOlder) == 47819);
static_assert(offsetof(TMailServer, DirectoryCacheExclusiveLocking) == 47820);
static_assert(offsetof(TMailServer, IMAPIdleDontUnload) == 47821);
static_assert(offsetof(TMailServer, GUICardAllowSortingString) == 47822);
static_assert(offsetof(TMailServer, GWResourcesDisableNamingByDescription) == 47823);
static_assert(offsetof(TMailServer, EASDBConn) == 47824);
static_assert(offsetof(TMailServer, EASDBUser) == 48080);
static_assert(offsetof(TMailServer, EASDBPass) == 48208);
static_assert(offsetof(TMailServer, DummyBlock) == 48336);
// 48336 + 438 = 48774. The reserved field carries its offset in its name, so the name and the
// number in this line have to agree.
static_assert(offsetof(TMailServer, _Reserved48774) == 48774);
static_assert(offsetof(TMailServer, WatchDogCheckIPList) == 48838);
static_assert(offsetof(TMailServer, AVProxyURL) == 49094);
static_assert(offsetof(TMailServer, DravlinkKey) == 49350);
static_assert(offsetof(TMailServer, GWVersionControl) == 49606);
static_assert(offsetof(TMailServer, ArchiveAccessGroup) == 49610);
static_assert(offsetof(TMailServer, MaxvCardPhotoSize) == 49866);
static_assert(offsetof(TMailServer, DirectoryCacheConnectionString) == 49870);
static_assert(offsetof(TMailServer, DirectoryCacheSchedule) == 50126);
static_assert(offsetof(TMailServer, IMAPCopyBWFunctionsDisabled) == 50410);
static_assert(offsetof(TMailServer, AntiSpam_SpamGLAdaptive) == 50411);
static_assert(offsetof(TMailServer, SpamBypassDistributedDomainDisabled) == 50412);
static_assert(offsetof(TMailServer, RewriteBackupAndDistribDomainsRecipientsDisabled) == 50413);
static_assert(offsetof(TMailServer, DefaultHttpHost) == 50414);
static_assert(offsetof(TMailServer, KasperskyTempDeleteOlder) == 50670);
static_assert(offsetof(TMailServer, AntiSpam_Live_IgnoreFilesLarger) == 50674);
static_assert(offsetof(TMailServer, GWResourcesDisableCalendarFolders) == 50678);
static_assert(offsetof(TMailServer, FastFileLogging) == 50679);
static_assert(offsetof(TMailServer, FastIPC) == 50680);
static_assert(offsetof(TMailServer, IMAPSmallFilesCacheSize) == 50681);
static_assert(offsetof(TMailServer, IMAPSmallFilesCacheMaxFile) == 50689);
static_assert(offsetof(TMailServer, IMAPSmallFilesCacheDelayedWrite) == 50693);
static_assert(offsetof(TMailServer, DisableAcountChangeJournal) == 50694);
static_assert(offsetof(TMailServer, EnableStackTraceLog) == 50695);
static_assert(offsetof(TMailServer, Mailinglist_Quarantine_Disable) == 50696);
static_assert(offsetof(TMailServer, Mailinglist_Antispam_Disable) == 50697);
static_assert(offsetof(TMailServer, ADSyncDisableVCardSync) == 50698);
static_assert(offsetof(TMailServer, FileNameEndsWithServerId) == 50699);
static_assert(offsetof(TMailServer, MeetingNumber) == 50700);
static_assert(offsetof(TMailServer, MeetingSIP) == 50828);
static_assert(offsetof(TMailServer, MeetingAccessGroup) == 50956);
static_assert(offsetof(TMailServer, MeetingLogging) == 51084);
static_assert(offsetof(TMailServer, MeetingActive) == 51085);
static_assert(offsetof(TMailServer, ServerLanguage) == 51086);
static_assert(offsetof(TMailServer, ExitOnSystemSignal) == 51118);
static_assert(offsetof(TMailServer, DeleteDeliveryLogsOlderThan) == 51119);
static_assert(offsetof(TMailServer, DummyValue) == 51123);
static_assert(offsetof(TMailServer, ASSpamReportsDBConn) == 51379);
static_assert(offsetof(TMailServer, ASSpamReportsDBUser) == 51635);
static_assert(offsetof(TMailServer, ASSpamReportsDBPass) == 51763);
static_assert(offsetof(TMailServer, AutoDiscover_SMTP) == 51891);
static_assert(offsetof(TMailServer, DummyBlock2) == 52019);
// 52019 + 2049 = 54068, the first used field behind the second reserved block. The settings from
// here to the end take up the last 1,193 bytes.
static_assert(offsetof(TMailServer, UserQuotaWrnMsgRepeat) == 54068);
static_assert(offsetof(TMailServer, UserAccountDisabledReceive) == 54072);
static_assert(offsetof(TMailServer, AVBlockFilesInArchives) == 54073);
static_assert(offsetof(TMailServer, AVFTPExtensionsInArchives) == 54074);
static_assert(offsetof(TMailServer, AVGWExtensionsInArchives) == 54075);
static_assert(offsetof(TMailServer, Junk) == 54076);
static_assert(offsetof(TMailServer, ISAPILog) == 54078);
static_assert(offsetof(TMailServer, BackupDirectoryCacheDB) == 54079);
static_assert(offsetof(TMailServer, BackupDirectoryCacheDBEnabled) == 54207);
static_assert(offsetof(TMailServer, SMTPUseReturnPathInNDR) == 54208);
static_assert(offsetof(TMailServer, CloseRejectMXConn) == 54209);
static_assert(offsetof(TMailServer, CloseRejectrDNSConn) == 54210);
static_assert(offsetof(TMailServer, WebServiceCustomHttpIncludeText) == 54211);
static_assert(offsetof(TMailServer, JitterBufferDontDetectSilence) == 54467);
static_assert(offsetof(TMailServer, JitterBufferDontNormalizeVolume) == 54468);
static_assert(offsetof(TMailServer, JitterBufferExpertSettings) == 54469);
static_assert(offsetof(TMailServer, JitterBufferDetectEcho) == 54725);
static_assert(offsetof(TMailServer, AuthLogging) == 54726);
static_assert(offsetof(TMailServer, WebMailLogs) == 54727);
static_assert(offsetof(TMailServer, WebMailSessionCookie) == 54728);
static_assert(offsetof(TMailServer, AntiSpam_DisableReports) == 54984);
static_assert(offsetof(TMailServer, ParallelIPConnectionsLimit) == 54985);
static_assert(offsetof(TMailServer, SSLHonorCipherOrder) == 54989);
static_assert(offsetof(TMailServer, MaxLogSize) == 54990);
static_assert(offsetof(TMailServer, SettingsVersion) == 54994);
static_assert(offsetof(TMailServer, LDAPSyncPrimaryAliasOnly) == 55250);
static_assert(offsetof(TMailServer, ActiveSyncActive) == 55251);
static_assert(offsetof(TMailServer, ActiveSyncLogLevel) == 55252);
static_assert(offsetof(TMailServer, SyncMLActive) == 55253);
static_assert(offsetof(TMailServer, SyncMLLogLevel) == 55254);
static_assert(offsetof(TMailServer, WebmailActive) == 55255);
static_assert(offsetof(TMailServer, WebDAVActive) == 55256);
static_assert(offsetof(TMailServer, WebDAVLogLevel) == 55257);
static_assert(offsetof(TMailServer, SyncMLAuthType) == 55258);
static_assert(offsetof(TMailServer, WebDAVUseGalForSearch) == 55259);
static_assert(offsetof(TMailServer, LinuxKasperskyUpdateRestart) == 55260);

#pragma pack(pop)

// The last offset depends on the size of each field in front of it, so this one line fails for
// almost any slip in the layout and gives a readable message. It stands behind the end of the
// packing, which makes no difference, as a struct keeps the layout it got where it was defined.
static_assert(offsetof(TMailServer, LinuxKasperskyUpdateRestart) == 55260,
              "WARNING! TmailStructure record structure error!!!");

/// The account id of a record: `U_ID_1` shl 24 or `U_ID_2` shl 16 or
/// `U_ID_3` shl 8 or `U_ID_4`.
uint32_t Get_U_ID(const TUserSetting& User);

/// The iteration handle the account module uses to walk the accounts of a
/// domain; in memory only, never stored.
struct TUserInfo {
  // Starts zeroed, so before the first record is read its `Attribute` is `aaUser` with an empty
  // name. `Open` or the other state fields have to tell whether the content is real. The struct is
  // declared outside the packed region, so it may contain padding and must not be written to a
  // file.
  TUserSetting User{};  ///< the current record
  // The file handle is meaningful only while this is true. Walks that take their accounts from the
  // storage library or the cache have their own flags further down.
  bool Open = false;    ///< the account file is open
  rtl::TFileRec F{};    ///< the open account file
  int32_t Index = 0;    ///< position
  int32_t Count = 0;    ///< number of records
  // A raw pointer, like `IndexPtr` and `CacheHandle`: copying the struct copies only the address,
  // and destroying it releases nothing behind it. The walk has to be ended by the module that
  // started it, and two copies must not both be ended.
  void* Ptr = nullptr;
  // 95 bytes of text at most, less than other name fields; a longer domain name does not fit. The
  // field is empty until a walk is started.
  rtl::TShortString<95> Domain{};
  // With `IsCache` this tells where the records come from. When both are false, the accounts are
  // read from the file; code that moves to the next record has to look at these flags before it
  // uses the file handle.
  bool DB = false;  ///< accounts come from the storage library
  bool Short = false;
  ShortString Query{};
  void* IndexPtr = nullptr;
  // Separate from `Count`. Both are signed and start at 0, so an unused handle describes an empty
  // walk.
  int32_t MaxCount = 0;
  bool IsCache = false;  ///< accounts come from the account cache
  void* CacheHandle = nullptr;
  // The position within the cache, kept apart from `Index`. The two need not have the same value,
  // so advance the one that belongs to the source in use.
  int32_t CacheIndex = 0;
};

// ---- The global configuration record -----------------------------------------

/// The server-wide settings, read by every module straight from its fields.
/// Starts with the built-in values (`FillBuiltInValues`) before any code
/// runs; the host overwrites it when it loads settings.cfg. Readers take no
/// lock.
extern TMailServer MailServer;

/// The socket time-out of the services, in ms: the longest a connection
/// waits for data. 300,000 unless the host configures another.
inline std::atomic<int32_t> tTimeOut{300000};

/// Sets every byte of R: zero, then the built-in value of each field that
/// has one (server name "localhost", the relative folders, the logging
/// levels, the antispam scores and so on).
void FillBuiltInValues(TMailServer& R);

// ---- Scrambling ----------------------------------------------------------------

/// The 16-byte table `CryptData` combines the bytes with.
using TCryptTable = std::array<uint8_t, 16>;
/// The built-in table, the default of the setting below.
extern const TCryptTable DefaultCryptTable;
/// Replaces the scrambling table (a setting of the host; default
/// `DefaultCryptTable`). Files written with one table can only be read with
/// the same table. Set it at start-up, before other threads scramble.
void SetCryptTable(const TCryptTable& Table);
/// The scrambling table in use.
TCryptTable GetCryptTable();

/// Scrambles or unscrambles (the same call does both) Size bytes at Buf in
/// place: byte i becomes byte i XOR T[(i + FIndex) mod 16]. Does nothing for
/// a null Buf or a Size of 0 or less; a negative FIndex is taken modulo 16.
void CryptData(void* Buf, int32_t Size, int32_t FIndex);

// ---- Small routines ------------------------------------------------------------

/// Writes a new file FileName (UTF-8 path; its folder is created when
/// missing) made of Prefix followed by the whole content of AddFile, copied
/// in blocks of 65,536 bytes. True on success. False when FileName cannot be
/// created, AddFile cannot be opened or an error occurs while copying; each
/// failure is logged to the error log (who "smtp.exe") and FileName is
/// deleted, so no partial output is left behind.
bool JoinAddFiles(std::string_view FileName, std::string_view AddFile, std::string_view Prefix);

/// Lower-cases (ASCII), trims, replaces every space by "_" and removes every
/// double quote.
void SanitizeUserName(ShortString& Username);

/// The text before the first ";" of an alias list, or the whole value when
/// it has none.
AnsiString GetMainAlias(std::string_view Value);

/// Splits a text into subject and body. When Str begins with "Subject: ",
/// Subject is the rest of the first line, trimmed, and Body everything after
/// the first line feed, trimmed (empty without one). Otherwise Subject is the
/// first line, trimmed, and Body the whole of Str, trimmed. Always true.
bool GetStringSubjectBody(std::string_view Str, AnsiString& Subject, AnsiString& Body);

/// `MailServer.Config.System.BindIP`, followed directly by the text of
/// `MailServer.AdditionalBindIP` (zero-terminated) when that is not empty.
AnsiString GetSystemBindIP();

/// The host (and port, if any) of `MailServer.WebMailURL`: the text after
/// the first "://" (or from the start) up to the next "/" (or the end).
AnsiString GetBasicMeetingDomain();

/// Notice texts of a message part removed by the antivirus system.
inline constexpr const char* stVirusError = "Warning: antivirus system report";
// A `printf` pattern with exactly one `%s`, the name of the removed file, so a call has to pass
// one text argument. Each of its two lines ends with a carriage return and line feed, as mail text
// requires, and more text can follow directly.
inline constexpr const char* stVirusRemoved =
    "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus system.\r\n";
// A prefix and not a pattern: it ends with a space, and the name found by the scanner is appended
// to it. There is no line end in it, so the caller has to add one when more text follows.
inline constexpr const char* stVirusName = "The virus found was: ";

}  // namespace StructureUnit
