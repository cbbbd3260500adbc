#pragma once
// RSSUnit: news feeds delivered as mail. A mailbox folder can be subscribed
// to a feed; the server keeps one small XML file per feed address (its
// subscribers and the identifiers of the items seen) in the feed store
// `RSSPath`. Processing a feed downloads it, makes one message file per
// item not seen before and copies it into every subscriber's folder,
// announcing it to the IMAP update queue. RSS 2.0 (and older RSS), RSS 1.0
// (RDF) and Atom are read.
//
// Feed file ("<md5 of the URL>.dat", XML): "feed" with "url", "guid" (the
// seen identifiers, one per CR LF line) and "user_folder" (subscriptions,
// "address=folder" lines, address in lower case; folder relative to the
// subscriber's mailbox folder, or a full path inside it).
//
// Outside input is bounded: a feed is fetched over http or https only,
// within `RSSDownloadTimeoutMS` and at most `RSSMaxFeedSize` bytes; an item's
// link goes into the message only when it is an http or https address, and
// its description is cleaned of scripts, event attributes and "javascript:"
// links; dates and titles reach the headers without CR or LF.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace XMLUnit {
class TXMLObject;
}

namespace RSSUnit {

/// Largest feed document read, bytes.
inline constexpr int64_t RSSMaxFeedSize = 8 * 1024 * 1024;
/// Longest download of one feed (redirects included), ms.
inline std::atomic<int32_t> RSSDownloadTimeoutMS{30000};
/// Most items of one feed turned into mail in one run.
inline constexpr size_t RSSMaxItems = 1000;

/// An account or domain change carried into the subscriptions.
enum TRSSAction : uint8_t { rssDeleteUser = 0, rssRenameUser = 1, rssRenameDomain = 2, rssDeleteDomain = 3 };

/// The feed store folder: the mail store + "_rss/" (empty without a mail
/// store).
std::string RSSPath();
/// The file of a feed: `RSSPath` + MD5 of URL (as given, lower-case hex) +
/// ".dat".
std::string RSSFile(std::string_view URL);

/// A list of lines compared without regard to case (locale comparison),
/// with "=" between name and value.
class TRSSLines {
 public:
  std::vector<std::string> Items;
  /// The lines of Text (split at LF, CR dropped, empty lines skipped).
  void SetText(std::string_view Text);
  /// The lines joined, each followed by CR LF.
  std::string Text() const;
  int IndexOf(std::string_view S) const;
  int IndexOfName(std::string_view Name) const;
  static std::string NameOf(std::string_view Line);
  static std::string ValueOf(std::string_view Line);
  size_t Count() const { return Items.size(); }
};

/// One feed: its file, its processing and the conversion of its items.
class TRSSFeed {
 public:
  std::string FFileName;
  std::string URL;
  TRSSLines GUID;
  TRSSLines User_Folder;

  /// Reads FileName; true when it names a URL (the lists are filled then).
  /// False with empty lists for a missing, unreadable or URL-less file.
  bool Load(std::string_view FileName);
  /// Writes the feed file; then, without KeepGUID and with no subscriber
  /// left, deletes it. The result is that of the write.
  bool Save(bool KeepGUID);
  /// Replaces a subscription Email (lower-cased) + "=" + Folder. True.
  bool Add(std::string_view Email, std::string_view Folder);
  /// Removes the subscriptions of Email to Folder (every one of Email when
  /// Folder is empty). True when one went.
  bool Delete(std::string_view Email, std::string_view Folder);
  /// Applies an account or domain change to the subscription lines. True.
  bool UserDomainAction(std::string_view ID1, std::string_view ID2, TRSSAction Action);
  /// Downloads the feed and delivers its new items (see the module
  /// comment). Email: empty for the periodic run; otherwise the
  /// subscription (address, or address=folder) that receives every current
  /// item first. False when the feed could not be fetched or read. Only one
  /// thread processes a feed at a time (others wait).
  bool Process(std::string_view Email);
  /// Makes message files in Path for the items of the document XML (the
  /// parsed document) not in `GUID`; `GUID` becomes the identifiers of the
  /// current items. True when a file was made.
  bool ProcessFeed(const XMLUnit::TXMLObject& XML, std::string_view Path);
  /// Writes one message file for an item into Path; its name, or empty.
  std::string ConvertFeedToMail(std::string_view Path, std::string_view Title, std::string_view IGUID,
                                std::string_view ILink, std::string_view IDate, std::string_view ITitle,
                                std::string_view IDesc, bool Atom);
  /// Copies the message files of Path to the subscribers (all; the one
  /// Email names; or, with Except_, all but that one). False when a copy
  /// failed.
  bool ProcessUsers(std::string_view Path, std::string_view Email, bool Except_);

 private:
  void SyncUser(size_t I, std::string_view Path, std::string_view Email, bool Except_, bool& Result);
};

/// Every stored feed.
class TRSSFeeds {
 public:
  std::vector<std::unique_ptr<TRSSFeed>> List;
  /// Reads every feed file of the store (files without URL are dropped).
  /// True.
  bool Load();
  /// Processes every loaded feed, one after another. True.
  bool Process();
};

/// Subscription changes.
class TRSSManagement {
 public:
  /// Subscribes Folder of Email to URL (the feed file is made when new);
  /// unless NoSync the pipe command "RSSSync" (URL, and Email=Folder when
  /// the subscription is new) goes to the control service. False when the
  /// URL is not http or https, Email is empty, or Folder is not a safe
  /// relative folder name (`IMAPUnit::IsSafeMailboxName`) or a full path
  /// inside the subscriber's mailbox; true otherwise.
  bool Add(std::string_view URL, std::string_view Email, std::string_view Folder, bool NoSync);
  /// Unsubscribes; saved with KeepGUID. True when something was removed.
  bool Delete(std::string_view URL, std::string_view Email, std::string_view Folder, bool KeepGUID);
  /// Moves a subscription (the feed file stays). The result of the delete.
  bool Rename(std::string_view URL, std::string_view Email, std::string_view OldFolder,
              std::string_view NewFolder);
  /// Applies an account or domain change to every feed. True.
  bool UserDomainAction(std::string_view ID1, std::string_view ID2, TRSSAction Action);
};

/// `TRSSManagement().UserDomainAction`, for account handling.
bool UserDomainAction(std::string_view ID1, std::string_view ID2, TRSSAction Action);

/// The cleaned form of a feed item's HTML description: "script", "style",
/// "iframe", "object", "embed" elements with their content removed, "on..."
/// attributes dropped, and "javascript:", "vbscript:" and "data:" addresses
/// in attributes replaced by "#".
std::string CleanFeedHTML(std::string_view HTML);
/// Whether Link is an http or https address without control bytes.
bool IsWebLink(std::string_view Link);

}  // namespace RSSUnit
