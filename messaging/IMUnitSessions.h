#pragma once
// IMUnitSessions: how the other services reach a user's IM client. They
// pick the user's active sessions and append XML to them (waking their
// connection threads), store stanzas in the user's "pending.dat" for the IM
// service to deliver, and flag presence changes (the SIP registrar sets and
// clears the SIP flag). Before a stanza from outside reaches a user, the
// user's privacy lists (XEP-0016, "privacy.dat") decide whether it is
// blocked.
//
// Sessions are read and changed under the named lock `tlStandard`; the
// sessions handed out are shared-owned, so they stay valid after the IM
// service dropped them from the table.
//
// "pending.dat": an XML declaration line, the line "<pending>", then one
// line per stored stanza: <data sendto="single|all|jid" jid="JID">stanza,
// XML-escaped</data>. The element "pending" is never closed; the IM service
// reads the file as it grows. Appends to one file are serialized within the
// process (`CSIMSend`).
//
// "privacy.dat" (every line URL-encoded): the default list's name, then per
// list its name and its XML (one "item" element per rule).

#include <cstdint>
#include <string>
#include <string_view>

#include "messaging/IMUnitPrivacy.h"
#include "messaging/IMUnitState.h"

namespace XMLUnit {
class TXMLObject;
}

namespace IMUnit {

inline constexpr std::string_view PendingFileName = "pending.dat";
inline constexpr std::string_view PrivacyFileName = "privacy.dat";

/// Most rules read into one privacy list; further items are left out.
inline constexpr std::size_t PrivacyMaxRules = 10000;

/// Flags of `GetPrivacyContent`.
inline constexpr uint32_t pfListNotFound = 1;  ///< the requested list is not there
inline constexpr uint32_t pfBadRequest = 2;    ///< the query names more than one list (or is not XML)
inline constexpr uint32_t pfNoActiveList = 4;  ///< no active list was loaded

/// Collects the sessions of JID into *List (emptied first; may be null to
/// ask only). A bare JID selects all its resources, or with Single the
/// first session of the highest priority; a full JID selects its resource,
/// or the last session of the bare JID when that resource is not
/// connected. True when a session was selected. Takes `tlStandard`.
bool GetActiveJIDs(std::string_view JID, TIMSessionList* List, bool All, bool Single);

/// Sets or clears `Presence.SIP` on every session of the address Email
/// whose flag differs; such a session gets `Pending`, bit 0 of
/// `PendingFlags` (presence to be sent again) and its event signalled.
void SetActiveJIDSIPPresence(std::string_view Email, bool SIP);

/// Hands the stanza XML to the active session(s) of FTo: every resource of
/// a bare JID, else the session `GetJIDResource` picks. With FromJID the
/// stanza's "from" is set to it first (XML is then the stanza as sent);
/// a stanza that is not well-formed XML is then not delivered. True when
/// at least one session received it.
bool SendToActiveUser(std::string_view FTo, std::string& XML, std::string_view FromJID);

/// The delivery selector of a pending line: "single", "all" or "jid".
std::string GetSendToAttributeValue(bool All, bool Single);
/// The "data" line (without line end) that `AddDataToIMPendingFile` writes.
std::string PendingDataLine(std::string_view JID, std::string_view Data, bool All, bool Single);
/// Appends one "data" line to JPath + "pending.dat", creating the file with
/// its two header lines when it is missing. Failures are logged to the IM
/// log.
void AddDataToIMPendingFile(std::string_view JPath, std::string_view JID, std::string_view Data, bool All,
                            bool Single);
/// Stores XML in the pending file of the local account of (the bare) JID
/// and wakes the sessions `GetActiveJIDs(JID, All, Single)` selects. False
/// when JID is no local account with a mailbox.
bool AddStaticPending(std::string_view JID, std::string_view XML, bool All, bool Single);

/// Parses the rules of one list (Body: the list's XML, its "item"
/// elements) into Privacy.List, replacing what was there. Rules apply in
/// the order of their "order" attribute (XEP-0016); rules without a valid
/// one follow in document order. Body that is not well-formed gives no
/// rules.
void ReloadPrivacy(TPrivacy& Privacy, std::string_view Body);

/// Reads JIDPath + "privacy.dat". Body (a client's privacy query, may be
/// empty) names at most one list. With XXML the answer's children are added
/// to it ("active", "default", "list" elements, or the requested list
/// itself). With Reload the active list (with SetDefaultActive: the default
/// list) is loaded into Privacy. Result: `pf...` flags, 0 when all went well.
uint32_t GetPrivacyContent(std::string_view JIDPath, TPrivacy& Privacy, XMLUnit::TXMLObject* XXML,
                           std::string_view Body, bool Reload, bool SetDefaultActive);

/// True when the stanza of kind Type_ from JID (or FFrom when JID is empty)
/// to FTo is blocked by the privacy list P, or, when P is null, by the list
/// of FTo's session (or, without one, the default list of FTo's account).
/// A user never blocks himself; no rules, no block.
bool CheckPrivacy(TPrivacyCheck Type_, std::string_view JID, std::string_view FFrom, std::string_view FTo,
                  const TPrivacy* P);

}  // namespace IMUnit
