#pragma once
// SMTPUnit: duplicate suppression of one message's deliveries, and the
// subscription of archive folders.
//
// One incoming message can reach the same mailbox by several paths
// (aliases, forwards, lists, copies). `TDedupeObject` remembers, for the
// life of the message, which addresses already got a copy and which copies
// were already archived. The message record holds it (`DedupeObject`); the
// record is copied to list threads and queue entries, so the object is
// reference-counted and every access goes through its lock. Its state
// travels through the incoming queue as one line of text (`_Export`).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SMTPUnit {

/// Addresses already served (sent) and already archived, of one message.
/// Addresses are compared without regard to ASCII case.
class TDedupeObject {
 public:
  /// RefCount 1; Data is an export text ("sent=" + URL-encoded list +
  /// "&archived=" + URL-encoded list) or, when it is not one, a plain
  /// ";"-list of sent addresses. Empty items are skipped.
  explicit TDedupeObject(std::string_view Data = {});
  TDedupeObject(const TDedupeObject&) = delete;
  TDedupeObject& operator=(const TDedupeObject&) = delete;

  /// One more holder.
  void Retain();
  /// One holder less; the last one frees the object and sets Ref to null.
  /// Ref must be the holder's reference to this object.
  static void Release(TDedupeObject*& Ref);

  /// "sent=" + URL-encoded(sent list) + "&archived=" + URL-encoded(archived
  /// list); each list joined by ";" in the order the addresses came.
  std::string _Export();
  /// The archived (or sent) addresses joined by ";".
  std::string _ProcessExport(bool Archived);

  /// False the first time for Email (which is then recorded), true after.
  bool AlreadySent(std::string_view Email);
  bool AlreadyArchived(std::string_view Email);
  bool AlreadyProcessed(std::string_view Email, bool Archived);
  /// Forgets every sent address (the archived ones stay).
  void ClearSent();

  /// The current count of holders.
  int32_t RefCountNow();

 private:
  ~TDedupeObject() = default;

  struct TKeySet {
    std::vector<std::string> Order;
    std::unordered_set<std::string> Keys;  ///< lower-cased
    bool Add(std::string_view Email);      ///< false when already there
    void Load(std::string_view List);
  };

  std::mutex CS;
  int32_t RefCount = 1;
  TKeySet EmailsSent;
  TKeySet EmailsArchived;
};

/// After a message was stored in the archive folder FMailboxPath of
/// OwnerEmail: when the owner is a local account and a line of its
/// "subscribed.dat" is a parent of (or equal to) the folder's IMAP name
/// ("Archive" + the path below the owner's archive folder), and the name is
/// not yet a line, the name is appended. Nothing happens otherwise.
void AssureArchiveSubscription(std::string_view FMailboxPath, std::string_view OwnerEmail);

/// Name of the archive folder in a mail client.
inline constexpr std::string_view ArchiveIMAPNameUTF7 = "Archive";
/// The file of an account's subscribed folders, in its mailbox folder.
inline constexpr std::string_view SubscribedFileName = "subscribed.dat";

}  // namespace SMTPUnit
