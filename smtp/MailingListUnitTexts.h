/*
 * Holds the list server's replies as constants only, with no logic; being inline, each has a
 * single definition however many sources include it.
 */
#pragma once
// MailingListUnit: the list server's reply texts. A "%s" is filled by the
// caller with rtl::Format; a list address follows the texts that end in
// ": ".

namespace MailingListUnit {

// The offending command is meant to follow here, not a list address.
inline constexpr const char* cLSError = "Unknown list server command: ";
inline constexpr const char* cLSListError = "List server command error: ";
inline constexpr const char* cLSNoSuchMailingList = "No such mailing list: ";
inline constexpr const char* cLSJoin = "User %s has been successfully subscribed to the mailing list: ";
// Takes two values, the user first and the bracketed one second. The caller has to pass as many
// values as the text has "%s" marks, in the same order.
inline constexpr const char* cLSConfirm = "User %s [%s] has been added for the confirmation to the mailing list: ";
inline constexpr const char* cLSConfirmA =
    "Please reply to this message so the user can be subscribed/unsubscribed to/from the mailing list.";
/// A request that needs a confirmation but could not be stored.
inline constexpr const char* cLSConfirmFailed =
    "The request for user %s could not be stored for the confirmation, nothing was changed in the mailing list: ";
inline constexpr const char* cLSLeave = "User %s has been successfully unsubscribed from the mailing list: ";
// The second "%s" is the new mode, and the list address still follows the text.
inline constexpr const char* cLSChangedModeTo = "User %s has been successfully changed to %s in the the mailing list: ";
inline constexpr const char* cLSNoLeave = "User %s was not found in the mailing list: ";
inline constexpr const char* cLSAlready = "User %s is already subscribed to the mailing list: ";
// Here the list address is the second "%s" inside the sentence, so nothing is appended after it.
inline constexpr const char* cLSMaxMembers =
    "User %s cannot be subscribed to the mailing list: %s. Max number of members exceeded.";
inline constexpr const char* cLSRights = "You do not have the sufficient rights to perform the command: ";
// A complete text with neither a "%s" nor a trailing part.
inline constexpr const char* cLSPassword = "Incorrect password";
inline constexpr const char* cLSNotAllowed = "User %s is not an allowed subscriber for the mailing list: ";
inline constexpr const char* cLSNotPossible =
    "It is not possible to subscribe or unsubscribe anybody for the mailing list: ";
inline constexpr const char* cLSListServer = "List server report: ";
// The owner of the rules comes first and the email second, both inside the text.
inline constexpr const char* cLSBLWLUpdated = "Rules for %s were successfully updated with email: %s";
inline constexpr const char* lsAllRecipients = "All members of the mailing list: ";
// Followed by a number, unlike the texts that a list address completes.
inline constexpr const char* lsAllRecipientsTotal = "Members total: ";
inline constexpr const char* lsAllLists = "All public mailing lists served by this list server: ";
inline constexpr const char* lsAllWhich = "List of all subscribed mailing lists for: ";

}  // namespace MailingListUnit
