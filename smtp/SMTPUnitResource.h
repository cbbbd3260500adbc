#pragma once
// SMTPUnit, resource accounts (rooms, equipment, cars): a meeting
// invitation sent to the resource is decided (organiser allowed, resource
// in service, free) and booked or declined in the resource's groupware
// calendar, which sends the reply to the organiser. All groupware work goes
// through the groupware service's calls over the server pipe.

#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Bytes of the calendar part of an invitation read at most.
inline constexpr int ResourceCalendarMax = 1024 * 1024;
/// Free/busy periods of one answer read at most.
inline constexpr std::size_t ResourceFreeBusyMax = 100000;

/// One busy period of the groupware's free/busy answer.
struct TFreeBusyEntry {
  double Start = 0;  ///< machine local time
  double End = 0;
  std::string UID;  ///< the groupware item's id ("X-SERVER-UID")
};

/// Reads the free/busy answer SXML: under "/VCALENDAR/VFREEBUSY" every
/// "FREEBUSY" element gives one entry (its value split at "/" into start
/// and end, vCalendar dates; its attribute "X-SERVER-UID" as the UID), at
/// most `ResourceFreeBusyMax`. False (List empty) when the text is not XML
/// or has no VFREEBUSY element.
bool GetFreeBusyList(std::string_view SXML, std::vector<TFreeBusyEntry>& List);

/// The first pair of entries that overlap (one starts at or after the
/// other's start and before its end, or at or before its start and ends
/// after that start) of which one has the UID NewUID: Collision gets the
/// other's period, start and end as vCalendar dates in UTC joined by "/".
/// False when the new item overlaps nothing (periods that only touch do
/// not overlap).
bool FindCollision(const std::vector<TFreeBusyEntry>& List, std::string_view NewUID, std::string& Collision);

/// The calendar part of the resource's message: the first "text/calendar"
/// body part, at most `ResourceCalendarMax` bytes; empty when none.
std::string GetResourceCalendar(TSMTPConnection& SMTPConnection);

/// Handles an invitation to the resource FUser (Recipient: its address as
/// the message named it). Nothing is done (false) while the groupware is
/// off (`GroupwareState` 1), without a calendar part with a method and an
/// object, without a groupware session or default event folder. The
/// organiser must be a member of `ResourceOrganizersFile` or of
/// `ResourceManagers`, else a request is declined; an organiser that is
/// not the envelope sender, sent by a sender who is not such a member
/// either, is refused (false, nothing booked, no reply). A request is
/// declined when the resource is unavailable, the event transparent, or
/// it overlaps a booking (unless `ResourceAllowConflicts`); a declined
/// request leaves nothing booked. The groupware then sends the reply (to
/// the managers too with `ResourceNotificationToManager`). The super-user
/// session is logged out on every way out. True when the invitation was
/// processed in the resource's calendar.
bool HandleResource(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);

}  // namespace SMTPUnit
