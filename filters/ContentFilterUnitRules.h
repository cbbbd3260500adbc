#pragma once
// ContentFilterUnit, rules: the records of a content-filter rule set, the
// reader (and writer) of the XML rule files ("content-system.xml",
// "content.xml" and the private rule files of routes, notifications and the
// SMS gateway), and the shared, reference-counted rule set that every
// delivering thread takes for a message.
//
// A rule set is immutable once it is shared: evaluators and actions read it
// without a lock and never write into it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/SyncObjs.h"

namespace XMLUnit {
class TXMLObject;
}

namespace ContentFilterUnit {

/// Kind of test of a condition. Values above `sreFolder` may be read from a
/// file; they are kept and evaluate to false.
enum TContentExpression : uint8_t {
  sreHeader = 0,
  sreObsolete = 1,
  sreMessageSize = 2,
  sreAll = 3,
  sreExecutable = 4,
  sreRBL = 5,
  sreSenderRecipient = 6,
  sreRFC822 = 7,
  sreSpamProb = 8,
  sreSpamScore = 9,
  sreTime = 10,
  sreDB = 11,
  sreAge = 12,
  sreOwner = 13,
  sreFolder = 14
};

/// How a message is sent by a "send message" action.
enum TSendSendType : uint8_t { sstEmail = 0, sstIM = 1, sstEmailIM = 2 };

/// Match option bits of `TContentFilterCondition::StringAttrib`.
inline constexpr uint8_t saCaseSensitive = 1;
inline constexpr uint8_t saStripTags = 2;
inline constexpr uint8_t saWholeWord = 4;
inline constexpr uint8_t saListAll = 8;
inline constexpr uint8_t saListAny = 16;

/// One condition of a rule.
struct TContentFilterCondition {
  bool OperatorAnd = false;  ///< joined with AND (else OR); ignored on the first
  bool LogicalNot = false;   ///< the result is inverted
  uint16_t BracketsLeft = 0;
  uint16_t BracketsRight = 0;
  TContentExpression Expression = sreHeader;
  StructureUnit::THeaderType HeaderType = StructureUnit::htFrom;
  StructureUnit::TContainType ContainType = StructureUnit::ctIs;
  std::string Contain;       ///< main operand
  uint8_t StringAttrib = 0;  ///< match option bits (sa...); a test mask for some kinds
  bool MessageSizeSmaller = false;
  int32_t MessageSize = 0;   ///< threshold; external filter type; sender/recipient flags
  std::string Value;         ///< second operand

  bool operator==(const TContentFilterCondition&) const = default;
};
using TContentFilterConditions = std::vector<TContentFilterCondition>;

/// Large attachments replaced by download links.
struct TContentFilterDravlink {
  bool Active = false;
  std::string Account;
  std::string Folder;
  int32_t Expiration = 0;
  bool Anonymous = false;
  std::string HeaderFile;
  std::string FooterFile;
  std::string GWParams;  ///< "EvnNote=Dravlink" when the file gives none

  bool operator==(const TContentFilterDravlink&) const = default;
};

/// What a matching rule does.
struct TContentFilterActions {
  bool Accept = false;
  bool Delete = false;
  bool Reject = false;
  int32_t Spam = 0;  ///< 1 mark as spam, 2 quarantine
  bool NextFilter = true;
  bool Encrypt = false;
  bool Execute = false;
  std::string ExternalFilterFile;
  StructureUnit::TExternalFilterType ExternalFilterType = StructureUnit::eftStdCall;
  int32_t Priority = 0;
  std::string ForwardMessageTo;
  int32_t Score = 0;
  bool TarpitIP = false;
  bool FixRFC822 = false;
  bool SMTPResponse = false;
  std::string SMTPMessage;
  bool StripAll = false;
  bool SkipArchive = false;
  bool MoveToArchive = false;
  bool CopyToArchive = false;
  bool RespondWith = false;
  std::string RespondFrom;
  std::string RespondSubject;
  bool RespondType = false;
  std::string RespondMsg;
  bool SendMessage = false;
  std::string SendMessageFrom;
  std::string SendMessageTo;
  std::string SendMessageSubject;
  bool SendMessageType = false;
  std::string SendMessageMsg;
  TSendSendType SendSendType = sstEmail;
  bool EditHeader = false;
  std::string EditHeaders;
  bool HeaderFooter = false;
  std::string HeaderFile;
  std::string FooterFile;
  bool CopyMessage = false;
  std::string CopyMessageTo;
  bool Append = false;
  std::string AppendText;
  std::string AppendFile;
  bool AppendRewrite = false;
  bool ExtractAttachments = false;
  std::string ExtractTo;
  uint8_t ExtractFlags = 0;  ///< bit 1 unpack packages, bit 2 overwrite
  bool Folder = false;
  std::string FolderText;
  bool CopyToFolder = false;
  std::string CopyToFolderText;
  bool MoveToFolder = false;
  std::string MoveToFolderText;
  bool DB = false;
  std::string DBConn;
  std::string DBSQL;
  int32_t MessageFlags = 0;
  TContentFilterDravlink Dravlink;

  bool operator==(const TContentFilterActions&) const = default;
};

/// One rule.
struct TContentFilterItem {
  bool Active = false;
  std::string Title;
  bool ReadOnly = false;
  uint32_t ContentID = 0;
  TContentFilterConditions Conditions;
  TContentFilterActions Action;

  bool operator==(const TContentFilterItem&) const = default;
};
/// A rule set: the rules in file order.
using TContentFilterRules = std::vector<TContentFilterItem>;

#pragma pack(push, 1)
/// The time window of a time condition, stored in a rule file as the Base64
/// text of these 42 bytes.
struct TContentFilterTimeCondition {
  bool Weekdays;
  bool Days[7];  ///< 0 = Sunday .. 6 = Saturday
  bool Times;
  double FromTime;  ///< fraction of a day
  double ToTime;
  bool Dates;
  double FromDate;  ///< day number (days since 1899-12-30)
  double ToDate;
};
#pragma pack(pop)
static_assert(sizeof(TContentFilterTimeCondition) == 42);

/// The names of the two rule files in the configuration folder.
inline constexpr std::string_view SystemContentFilterFile = "content-system.xml";
inline constexpr std::string_view ContentFilterFile = "content.xml";

/// Reads the rules of a parsed document (its "CONTENTFILTER" element; every
/// child of it is one rule) into CF, emptied first unless Append. True when
/// at least one rule was read.
bool LoadContentFilterFromXML(const XMLUnit::TXMLObject& XML, TContentFilterRules& CF, bool Append);
/// Empties CF; with System first reads the configuration folder's
/// "content-system.xml", then FileName (after the system rules with System).
/// True when FileName parsed and held a rule; a missing or unparsable file is
/// skipped (false when FileName is such a file).
bool LoadContentFilter(std::string_view FileName, TContentFilterRules& CF, bool System);
/// Writes CF as a rule file (rule elements named "FILTER"); every field the
/// reader takes is written. False when it could not be written.
bool SaveContentFilter(std::string_view FileName, const TContentFilterRules& CF);
/// Empties the rule set.
void FreeContentFilter(TContentFilterRules& CF);
/// With StringToCondition: Condition := the first 42 bytes of the Base64
/// text S (zero-filled first: a shorter text leaves the rest zero).
/// Otherwise S := the Base64 text of the 42 bytes of Condition.
void ProcessTimeCondition(std::string& S, TContentFilterTimeCondition& Condition, bool StringToCondition);

/// A shared rule set and the number of its holders (the singleton's own
/// reference counts as one).
class TContentFilterSingletonItem {
 public:
  TContentFilterSingletonItem() = default;
  ~TContentFilterSingletonItem() { FreeContentFilter(ContentFilter); }
  TContentFilterSingletonItem(const TContentFilterSingletonItem&) = delete;
  TContentFilterSingletonItem& operator=(const TContentFilterSingletonItem&) = delete;

  int32_t RefCount = 1;  ///< guarded by the singleton's CS
  TContentFilterRules ContentFilter;
};

/// Holder of the newest shared rule set.
class TContentFilterSingelton {
 public:
  TContentFilterSingelton() = default;
  /// Gives up the holder's reference; a set still held by a message is freed
  /// by that message's `ReleaseInstance`.
  ~TContentFilterSingelton();
  TContentFilterSingelton(const TContentFilterSingelton&) = delete;
  TContentFilterSingelton& operator=(const TContentFilterSingelton&) = delete;

  /// Loads "content.xml" after "content-system.xml" into a new set and makes
  /// it the newest. When a rule file exists but cannot be parsed, the error
  /// is logged and the set in use stays (a first load installs what could be
  /// read). True when "content.xml" parsed and held a rule.
  bool ReLoad();
  /// The newest set with one more reference, or nullptr before the first
  /// `ReLoad`. Give it back with `ReleaseInstance`.
  TContentFilterSingletonItem* GetInstance();
  /// Gives back a reference; the last one frees the set. Item is cleared.
  void ReleaseInstance(TContentFilterSingletonItem*& Item);

  rtl::TCriticalSection CS;
  TContentFilterSingletonItem* NewestItem = nullptr;  ///< guarded by CS

 private:
  void RetainItem(TContentFilterSingletonItem* Item);
  void ReleaseItem(TContentFilterSingletonItem*& Item);
};

/// The process's one holder, created at start-up.
extern TContentFilterSingelton* GlobalContentSingleton;

}  // namespace ContentFilterUnit
