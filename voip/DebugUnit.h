#pragma once
// DebugUnit: the small file logger behind the SIP packet log and the
// real-time media log. Each log is described by a `TDebugStruct`; an entry
// opens the file, appends one line and closes it again, so logs can be
// moved or removed while the server runs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/SyncObjs.h"

namespace DebugUnit {

/// Bits of `TDebugStruct::Flag` (and of the flags argument of `Debug`).
inline constexpr int32_t dfDateTime = 1;    ///< prefix "yyyy-mm-dd hh:nn:ss "
inline constexpr int32_t dfThreadId = 2;    ///< then "[" thread id in hex "] "
inline constexpr int32_t dfFirstLine = 4;   ///< cut an entry before its first line feed
inline constexpr int32_t dfConsole = 256;   ///< write to standard output instead of the file
inline constexpr int32_t dfDisabled = 512;  ///< (record's own Flag only) the log is off

/// The settings of one debug log.
struct TDebugStruct {
  /// File path; may hold date and time patterns between double quotes
  /// (`FileUnit::FileNameTimeFormat`), e.g. "logs/sip\"yyyymmdd\".log".
  std::string FileName;
  int32_t Level = 0;  ///< not used by `Debug`
  int32_t Flag = 0;   ///< bits above
  /// Serialises the writers of this log; made by `InitDebugStruct`.
  std::unique_ptr<rtl::TCriticalSection> CS;
  bool Init = false;  ///< the log is set up
};

/// Sets a record up: FileName, Flag, a fresh `CS`, Init true.
void InitDebugStruct(TDebugStruct& ds, std::string_view FileName, int32_t Flag);
/// Clears a record: Init false, `CS` freed, name and flags emptied. Call only
/// while no thread writes through it.
void DoneDebugStruct(TDebugStruct& ds);

/// The module's own record (used when `Debug` gets none).
TDebugStruct& OwnDebugStruct();

/// Writes one entry. ds null means the module's own record; lFlags 0 means
/// the record's `Flag`; lLevel is ignored. Nothing happens (false) unless
/// the record is `Init` and its own `Flag` lacks `dfDisabled`. With
/// `dfConsole` the text alone goes to standard output and the result is
/// false. Otherwise the file (its folder made when missing) is opened for
/// appending and one line written: the prefixes of `dfDateTime` and
/// `dfThreadId`, then sStr (cut before its first line feed with
/// `dfFirstLine`), bytes unchanged. True when the file opened. Writers of one
/// record are serialised. Never raises.
bool Debug(std::string_view sStr, TDebugStruct* ds = nullptr, int32_t lLevel = 0, int32_t lFlags = 0);

/// The prefix `Debug` writes for Flags at local time Now (days since
/// 1899-12-30) on thread ThreadId; empty without bits 1 and 2.
std::string DebugPrefix(int32_t Flags, double Now, uint32_t ThreadId);

/// Close-down: releases the module's own record.
void DoneDebugUnit();

}  // namespace DebugUnit

namespace SIPUnit {
/// The SIP debug log: the packet log and the other SIP debug entries. Its
/// start-up leaves it cleared; the hosting service fills it.
inline DebugUnit::TDebugStruct SIPDebug;
}  // namespace SIPUnit

// The media path's timing, real-time log writer and processing statistics.
#include "voip/DebugUnitTiming.h"
