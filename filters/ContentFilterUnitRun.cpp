// Running a rule set over one message and performing the actions of the
// rules that match.

#include "filters/ContentFilterUnitRun.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "db/DataUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/AntiVirusUnit.h"
#include "filters/ContentFilterUnitConditions.h"
#include "filters/ContentFilterUnit.h"
#include "filters/FiltersUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitTarpit.h"

namespace ContentFilterUnit {

namespace {

using SMTPUnit::TSMTPConnection;

void QueueLog(std::string_view Text) { MailQueueUnit::MailQueueLog(Text); }

std::string Cut(std::string_view S, std::size_t N) { return std::string(S.substr(0, N)); }

/// A rule's text expanded for a file name or folder: a value from the
/// message cannot add a folder, climb out of one or make the name absolute.
std::string ExpandPath(TSMTPConnection& C, std::string_view Template) {
  return SystemVariableUnit::HandleResponseStringEncoded(C, Template, false, SystemVariableUnit::vePathPart);
}

/// A rule's address list expanded: each value stays one address.
std::string ExpandAddresses(TSMTPConnection& C, std::string_view Template) {
  return SystemVariableUnit::HandleResponseStringEncoded(C, Template, false, SystemVariableUnit::veAddress);
}

/// The record that forwards and copies are sent with.
std::unique_ptr<TSMTPConnection> CopyRecord(TSMTPConnection& C) {
  // The new record names the same message file as C; the file itself is not copied here. It holds
  // the spam and whitelist state at the moment of the call, so changes by later actions do not
  // reach it. The caller owns it and calls ResetData once the mail is sent.
  auto N = SMTPUnit::NewSMTPConnection();
  N->RecurseCount = C.RecurseCount;
  N->FileName.Assign(C.FileName.View());
  N->From.Assign(C.From.View());
  N->MsgID.Assign(C.MsgID.View().substr(0, 31));
  N->IsSpam = C.GetGlobalIsSpam();
  N->WhiteListed = C.GetGlobalWhitelisted();
  // Clears the bit of value 128 and keeps the others, so 130 is passed on as 2.
  N->SpamAction = C.GetGlobalSpamAction() & ~uint16_t{128};
  N->SpamBypass = C.GetGlobalSpamBypass();
  N->Size = C.Size;
  return N;
}

void SetMatching(TSMTPConnection& C, const std::string& M) { C.MatchingFilter.Assign(std::string_view(M).substr(0, 63)); }

/// RFC 3834: no automatic answer to the null sender, to mail that says it
/// was sent automatically, or to bulk and list mail.
bool AutoReplyAllowed(TSMTPConnection& C) {
  const std::string From = rtl::Trim(C.From.View());
  if (From.empty() || From == "<>") return false;
  const std::string Auto = rtl::LowerCase(rtl::Trim(SMTPUnit::GetHeaderResult(C, "Auto-Submitted: ")));
  // An empty result allows the answer. Only the first two letters are compared, so "No" and "no;
  // comment" pass while "auto-replied" stops the reply.
  if (!Auto.empty() && Auto.compare(0, 2, "no") != 0) return false;
  const std::string Prec = rtl::LowerCase(rtl::Trim(SMTPUnit::GetHeaderResult(C, "Precedence: ")));
  return Prec != "bulk" && Prec != "list" && Prec != "junk";
}

void AutoReply(TSMTPConnection& C, const TContentFilterActions& A) {
  if (!AutoReplyAllowed(C)) {
    QueueLog("Content filter automatic reply skipped (null sender, automatic or bulk message)");
    return;
  }
  const std::string To = C.From.Str();
  std::string Subject = A.RespondSubject;
  if (Subject.empty()) {
    Subject = MimeUnit::DecodeMIMELine(SMTPUnit::GetHeaderResult(C, "Subject: "));
    // "RE: Offer" stays as it is and "Offer" becomes "Re: Offer". A subject set in the rule skips
    // this step and gets no prefix.
    if (rtl::LowerCase(Subject.substr(0, 3)) != "re:") Subject = "Re: " + Subject;
  }
  std::string From = A.RespondFrom;
  SMTPUnit::SendMsgProc(&C, From, To, Subject, A.RespondMsg, A.RespondType, SMTPUnit::sstEmail, false);
}

// Writes one expanded line to the rule's file, then tells the directory cache about the change. An
// empty name, a failed open or a short write ends the method without touching the cache.
void AppendToRuleFile(TSMTPConnection& C, std::string_view FileName, std::string_view Text, bool Rewrite) {
  if (FileName.empty()) return;
  const std::string Name = FileUnit::FileNameTimeFormat(ExpandPath(C, FileName), 0, '"');
  int64_t OldSize = 0, Count = 0;
  CommandUnit::GetFileStatus(Name, OldSize, Count);
  // A Count of 0 is taken as the file being there. This has to be known before fopen, since both
  // modes create a missing file.
  const bool Existed = Count == 0;
  const char* Mode = Existed && !Rewrite ? "ab" : "wb";
  std::FILE* F = std::fopen(Name.c_str(), Mode);
  if (!F) {
    SystemUnit::CheckDir(std::filesystem::path(Name).parent_path().string(), true);
    F = std::fopen(Name.c_str(), Mode);
  }
  if (!F) return;
  const std::string Line = SystemVariableUnit::HandleResponseString(C, Text, false, false) + "\r\n";
  const bool Written = std::fwrite(Line.data(), 1, Line.size(), F) == Line.size();
  std::fclose(F);
  if (!Written) return;
  int64_t NewSize = 0;
  CommandUnit::GetFileStatus(Name, NewSize, Count);
  // The cache gets the change in size: growth from 1000 to 1040 bytes adds 40, a new file of 40
  // bytes adds 40 as a new entry, and a rewrite from 1000 to 40 gives -960.
  DirectoryCacheUnit::GlobalDirectoryCache().AddFile(Name, NewSize - (Existed ? OldSize : 0), Existed);
}

bool IsPackage(std::string_view Name) {
  const std::string Ext = rtl::LowerCase(std::filesystem::path(std::string(Name)).extension().string());
  return Ext == ".zip" || Ext == ".idp";
}

// Brings the folder into one form first: backslashes become "/", runs of slashes shrink to one and
// the end gets a slash, so "in//box/a" becomes "in/box/a/". With Package set, extracted archives
// are then unpacked into the same folder.
void ExtractAllAttachments(TSMTPConnection& C, std::string Path, bool Package, bool Overwrite) {
  std::string P;
  for (char c : Path) {
    if (c == '\\') c = '/';
    if (c == '/' && !P.empty() && P.back() == '/') continue;
    P += c;
  }
  // An empty folder must stop here: back() on an empty string is undefined, and adding the slash
  // would turn it into the root folder.
  if (P.empty()) return;
  if (P.back() != '/') P += '/';
  SystemUnit::CheckDir(P, true);
  std::unique_ptr<AntiVirusUnit::TAttachmentList> List;
  AntiVirusUnit::ExtractAttachments(C.FileName.View(), P, List, 0, true, Overwrite, false, true);
  if (!List || !Package) return;
  for (int i = 0; i < List->Count(); ++i) {
    const AntiVirusUnit::TAttachmentObject* A = List->Attachment(i);
    if (!A || A->AttachmentFile.empty() || !IsPackage(A->AttachmentFile)) continue;
    int32_t Error = 0;
    // The archive is removed only after RestoreData reports success; one that fails to unpack
    // stays in the folder as an ordinary attachment.
    if (DataUnit::RestoreData(A->AttachmentFile, P, Error, true, "", "", "", true, nullptr, nullptr))
      FileUnit::DeleteFileUTF8(A->AttachmentFile, true);
  }
}

// Packs three settings into one number: bit 0 is encryption, bit 1 marks a priority held from bit
// 2, bit 5 marks message flags held from bit 6. Encrypt with Priority 3 and MessageFlags 4 gives 1
// + 2 + 12 + 32 + 256 = 303. The priority has bits 2 to 4, so values up to 7 fit.
void ProcessSessionFlags(TSMTPConnection& C, const TContentFilterActions& A, int32_t OriginalMessageFlags) {
  int64_t Flags = 0;
  if (A.Encrypt) Flags |= 1;
  if (A.Priority > 0) Flags |= 2 | (int64_t{A.Priority} << 2);
  if (A.MessageFlags > 0) Flags |= 32 | (int64_t{A.MessageFlags} << 6);
  const int N = C.Recipients;
  if (Flags != 0)
    for (int i = 0; i < N; ++i) SMTPUnit::SetSMTPAttribute(C, i, SMTPUnit::saFlags, Flags);
  if (A.Folder)
    for (int i = 0; i < N; ++i) SMTPUnit::SetSMTPAttribute(C, i, SMTPUnit::saFolder, std::string_view(A.FolderText));
  // The copy takes the rule's own flags when they are not 0, otherwise those the message had; the
  // move below uses the original flags in either case.
  if (A.CopyToFolder)
    SMTPUnit::CopyMailToCFFolder(C, A.CopyToFolderText,
                                 static_cast<uint32_t>(A.MessageFlags ? A.MessageFlags : OriginalMessageFlags));
  // A move is a copy followed by a delete, and the && keeps the message file when the copy fails.
  if (A.MoveToFolder &&
      SMTPUnit::CopyMailToCFFolder(C, A.MoveToFolderText, static_cast<uint32_t>(OriginalMessageFlags)))
    CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, true);
}

bool Archive(TSMTPConnection& C) {
  std::string File = C.FileName.Str();
  rtl::TDateTime When = 0;
  const int32_t FileDate = MimeUnit::GetMessageDate(File);
  if (FileDate == 0 || !rtl::FileDateToDateTime(FileDate, When)) When = 0;
  return SMTPUnit::HandleAutoArchive(&C, File, SMTPUnit::aatInbox, nullptr, C.From.View(), When);
}

// Final, Reply and PlainMessage are shared by the rules of a run, so each matching rule works on
// what earlier ones left. Accept comes after delete and reject and resets Final, even when the
// same rule set it.
void PerformActions(TSMTPConnection& C, const TContentFilterItem& Rule, uint8_t& Final, std::string& Reply,
                    bool& PlainMessage, int32_t OriginalMessageFlags) {
  const TContentFilterActions& A = Rule.Action;
  const std::string M = rtl::Trim(Rule.Title);
  if (A.Delete) {
    C.SetGlobalDeleteAction(ContentFilterReason, 0);
    // Delete does not displace an earlier reject, whereas the reject below replaces a delete, so
    // the two end as cfaReject in either order.
    if (Final == cfaNone) Final = cfaDelete;
    SetMatching(C, M);
  }
  if (A.Spam == 1) {
    C.SetGlobalSetSpamAction(ContentFilterReason, 0);
    SetMatching(C, M);
  } else if (A.Spam == 2) {
    C.SetGlobalQuarantineAction(ContentFilterReason, 0);
    SetMatching(C, M);
  }
  // The verdict is dropped, so a filter run as an action does not change Final.
  if (A.Execute) (void)CheckExternalContentFilterState(C, A.ExternalFilterType, A.ExternalFilterFile);
  if (A.Reject) {
    C.SetGlobalRejectAction(ContentFilterReason, 0);
    Final = cfaReject;
    SetMatching(C, M);
  }
  // Both branches write Reply, so a later matching rule replaces the reply of an earlier one.
  // Without an SMTP response the rule's title serves as the text.
  if (A.SMTPResponse) {
    PlainMessage = true;
    Reply = rtl::Trim(A.SMTPMessage);
  } else {
    PlainMessage = false;
    Reply = M;
  }
  if (A.Accept) {
    Final = cfaNone;
    C.SetGlobalAcceptAction(ContentFilterReason, 0, false);
    SetMatching(C, M);
  }
  if (A.FixRFC822) SMTPUnit::FixRFC822(C);
  // The forward is sent from the file as it stands here, before the header edits, footer and
  // stripping below. The copy near the end takes a fresh record and so gets the file name those
  // steps left.
  if (!A.ForwardMessageTo.empty()) {
    auto N = CopyRecord(C);
    const std::string To = ExpandAddresses(C, A.ForwardMessageTo);
    SMTPUnit::DoSendMail(*N, To, false, true, true);
    SMTPUnit::ResetData(*N, true, true);
  }
  if (A.Append) AppendToRuleFile(C, A.AppendFile, A.AppendText, A.AppendRewrite);
  if (A.SendMessage) {
    std::string From = Cut(A.SendMessageFrom, 255);
    SMTPUnit::SendMsgProc(&C, From, Cut(ExpandAddresses(C, A.SendMessageTo), 255), Cut(A.SendMessageSubject, 255),
                          A.SendMessageMsg, A.SendMessageType, static_cast<SMTPUnit::TSendSendType>(A.SendSendType),
                          false);
  }
  if (A.RespondWith) AutoReply(C, A);
  if (A.EditHeader) ProcessMessageHeaderActions(C, A.EditHeaders, true);
  if (A.HeaderFooter && (!A.HeaderFile.empty() || !A.FooterFile.empty())) {
    const std::string New =
        SMTPUnit::AddMessageHeaderFooter(C.FileName.View(), A.HeaderFile, A.FooterFile, &C, true, {}, false);
    C.FileName.Assign(std::string_view(New).substr(0, 255));
  }
  if (A.ExtractAttachments)
    ExtractAllAttachments(C, ExpandPath(C, A.ExtractTo), (A.ExtractFlags & 1) != 0, (A.ExtractFlags & 2) != 0);
  if (A.StripAll) SMTPUnit::StripAllAttachments(C, nullptr, {}, {}, nullptr, false);
  if (A.SkipArchive) C.SkipArchive = true;
  if (A.Dravlink.Active) {
    TContentFilterDravlink D = A.Dravlink;
    (void)ProcessDravlink(C, D, nullptr);
  }
  if (A.TarpitIP && TarpitUnit::GlobalTarpitObject && C.RemoteAddress.Length())
    TarpitUnit::GlobalTarpitObject->AddTarpit(C.RemoteAddress.View(), 'C', 0);
  ProcessSessionFlags(C, A, OriginalMessageFlags);
  // A negative score lowers the totals, and the last argument tells SetScoreAction so. A score of
  // 0 skips the block, so it records neither a reason bit nor a matching name.
  if (A.Score != 0) {
    C.SpamHits += A.Score;
    C.AddGlobalSpamReason(ContentFilterReason);
    C.OtherScore += A.Score;
    SetMatching(C, M);
    AntiSpamUnit::SetScoreAction(C, true, A.Score < 0);
  }
  if (A.CopyMessage) {
    auto N = CopyRecord(C);
    std::string To = ExpandAddresses(C, A.CopyMessageTo);
    SMTPUnit::FilterForwardedRecipients(C, To);
    SMTPUnit::DoSendMail(*N, To, false, false, true);
    SMTPUnit::ResetData(*N, true, true);
  }
  if (A.DB && !A.DBSQL.empty()) (void)ProcessDBQuery(C, A.DBConn, A.DBSQL, false);
  if (A.CopyToArchive) (void)Archive(C);
  if (A.MoveToArchive && Archive(C)) CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, true);
}

}  // namespace

uint8_t ContentFilter(TSMTPConnection& SMTPConnection, std::string& ContentFilter, bool& PlainMessage,
                      const TContentFilterRules& CF, TContentFilterRecord* FCFR, bool* AnyConditionMet,
                      ErrorLogUnit::TPerformenceAnalyzer* PerformanceAnalyzer, int32_t OriginalMessageFlags) {
  TSMTPConnection& C = SMTPConnection;
  ContentFilter.clear();
  if (AnyConditionMet) *AnyConditionMet = false;
  std::unique_ptr<TContentFilterRecord> Own;
  // Without a caller's record the run makes one, marks it Global and frees it at the end; a
  // caller's record stays the caller's to free.
  if (!FCFR) {
    Own = std::make_unique<TContentFilterRecord>();
    Own->Global = true;
    FCFR = Own.get();
  }
  TContentFilterRecord& CFR = *FCFR;
  // The body tests of a global record are collected for this set.
  const TContentFilterRules* SavedRuleSet = CFR.RuleSet;
  // CF may live shorter than the caller's record, so the pointer is meant for this run alone. At
  // the end the earlier one is put back and the collected Filters are emptied, so they do not
  // carry over to another rule set.
  CFR.RuleSet = &CF;
  uint8_t Final = cfaNone;
  PlainMessage = false;
  QueueLog("Content filters begin " + C.FileName.Str());
  for (std::size_t i = 0; i < CF.size(); ++i) {
    const TContentFilterItem& Rule = CF[i];
    if (!Rule.Active) continue;
    const std::string Name = Rule.Title.empty() ? std::to_string(i) : Rule.Title;
    QueueLog("Content filter " + Name + " begin");
    if (PerformanceAnalyzer) PerformanceAnalyzer->Start("Content filter " + Name + " begin");
    if (!CheckContentFilterConditions(C, const_cast<TContentFilterConditions&>(Rule.Conditions), CFR, Rule.Title)) {
      QueueLog("Content filter no match");
      QueueLog("Content filter end");
      continue;
    }
    QueueLog("Content filter match");
    // Set before the actions run, so a rule whose actions throw still counts as matched.
    if (AnyConditionMet) *AnyConditionMet = true;
    try {
      PerformActions(C, Rule, Final, ContentFilter, PlainMessage, OriginalMessageFlags);
    } catch (const std::exception& E) {
      // The actions done so far stand; delivery goes on with the next rule.
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe",
                         "Content filter \"" + Name.substr(0, 100) + "\" actions: " + E.what(), StructureUnit::ltDebug);
    } catch (...) {
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe", "Content filter \"" + Name.substr(0, 100) + "\" actions: unknown error",
                         StructureUnit::ltDebug);
    }
    // Also reached after an exception: a rule without NextFilter ends the run even when its
    // actions failed half-way.
    if (!Rule.Action.NextFilter) break;
    QueueLog("Content filter end");
  }
  CFR.Filters.clear();
  CFR.RuleSet = SavedRuleSet;
  if (Own) FreeContentFilterRecord(*Own);
  return Final;
}

// XML wins over FilterFile when both are given. The reply text and PlainMessage of the run are
// dropped, so the caller sees just the final action and the two optional flags.
uint8_t CustomContentFilter(TSMTPConnection& SMTPConnection, std::string_view FilterFile, bool* OKPtr,
                            const XMLUnit::TXMLObject* XML, bool* AnyConditionMet) {
  if (AnyConditionMet) *AnyConditionMet = false;
  TContentFilterRules Rules;
  const bool OK = XML ? LoadContentFilterFromXML(*XML, Rules, false) : LoadContentFilter(FilterFile, Rules, false);
  if (OKPtr) *OKPtr = OK;
  // A failed load returns the same value as a run without a verdict; only OKPtr tells them apart.
  if (!OK) return cfaNone;
  TContentFilterRecord CFR;
  std::string Reply;
  bool Plain = false;
  const uint8_t Result = ContentFilter(SMTPConnection, Reply, Plain, Rules, &CFR, AnyConditionMet, nullptr, 0);
  FreeContentFilterRecord(CFR);
  FreeContentFilter(Rules);
  return Result;
}

}  // namespace ContentFilterUnit
