/*
 * Turns an incoming message into short notices for a notification account. The account's filter
 * decides first; if it agrees, a loop builds each notice as a message with its own record and
 * temporary file, submits it by mail or as an instant message and deletes the file. The body sits
 * in one string that the loop consumes from the front, so the notices carry it in order.
 * Afterwards, whatever the filter said, the message itself may be forwarded under a no-reply
 * envelope sender.
 */
#include "smtp/SMTPUnitNotification.h"

#include <fstream>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/ContentFilterUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

using StructureUnit::TUserSetting;

/// The decoded value of the message's header Item (name with colon and
/// blank).
std::string Decoded(TSMTPConnection& C, std::string_view Item) {
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), Item));
}

// Reads the message file afresh on each call, so a caller may use up the returned string and call
// again to get the same text back.
std::string ReadBody(TSMTPConnection& C) {
  std::string Body;
  int Lines = 0;
  MimeUnit::GetBodyString(C.FileName.View(), Body, NotificationBodyMax, Lines, {}, nullptr, 0, true, false, nullptr,
                          false, true);
  return Body;
}

/// The text file's lines, each followed by CR LF; empty when unreadable.
std::string ReadLinesFile(std::string_view Name) {
  std::ifstream In(std::string(CommandUnit::GetFilePath(Name)), std::ios::binary);
  std::string R, Line;
  while (In && std::getline(In, Line)) {
    // getline removes only the LF; without this, a CR LF file would end its lines in CR CR LF.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    R += Line + "\r\n";
  }
  return R;
}

/// Text in front of Notice, separated from it by CR LF.
void PutInFront(std::string& Notice, const std::string& Text) {
  Notice = Notice.empty() ? Text : Text + "\r\n" + Notice;
}

// A filter file that exists takes precedence over the header filter kept in the account itself,
// and only the conditions of its first rule count. If that file holds no rules, the outcome stays
// "no match"; the account's own filter is not consulted as a fallback.
bool ShouldNotify(TSMTPConnection& C, TUserSetting& FUser) {
  using namespace StructureUnit;
  switch (FUser.Filter.FilterType) {
    case ftAll: return true;
    case ftNone: return false;
    case ftFilter: break;
    default: return false;
  }
  bool Outcome = false;
  const std::string FilterFile = CommandUnit::GetFilePath(FUser.SMSFilterFile.View());
  if (!FUser.SMSFilterFile.View().empty() && FileUnit::FileExistsUTF8(FilterFile, false)) {
    ContentFilterUnit::TContentFilterRules Filters;
    ContentFilterUnit::LoadContentFilter(FilterFile, Filters, false);
    if (!Filters.empty()) {
      ContentFilterUnit::TContentFilterRecord CFR;
      Outcome = ContentFilterUnit::CheckContentFilterConditions(C, Filters.front().Conditions, CFR);
    }
  } else {
    THeaderType HeaderType = FUser.Filter.HeaderType;
    TContainType ContainType = FUser.Filter.ContainType;
    switch (HeaderType) {
      case htBody:
      case htAttachment:
      case htBodyA:
      case htHasAttachment:
      case htStripAttachment:
      case htRenameAttachment:
      case htSpamProcess: {
        ContentFilterUnit::TContentFilterRecord CFR;
        Outcome = ContentFilterUnit::GetFilterBodyResult(C, HeaderType, ContainType, 0, FUser.Filter.Contain.View(), CFR);
        break;
      }
      default:
        Outcome = ContentFilterUnit::GetFilterResult(C, HeaderType, ContainType, FUser.Filter.Contain.View(), {}, 0, false, -1);
    }
  }
  // Send gives the sense of the filter: when true, matching messages give notices; when false,
  // those that do not match do.
  return Outcome == static_cast<bool>(FUser.Filter.Send);
}

void DoSendNotification(TSMTPConnection& C, TUserSetting& FUser) {
  const int Count = SMSCount(FUser);
  const int PieceLength = FUser.Size > 0 ? FUser.Size : 0;
  int Total = 1;
  std::string Remaining;
  // A dry run finds the "n" of "i/n" before the first notice is written. It uses the real cutting
  // function because dividing lengths would be wrong where a UTF-8 sequence moves a cut. With
  // SMSCount 3 and Size 100, a 250-byte ASCII body gives 100, 100 and 50, so Total is 3; a
  // 350-byte body also stops at 3 and its last 50 bytes are not sent.
  if (Count > 1 && FUser.SendBody) {
    Remaining = ReadBody(C);
    std::string Ignored;
    Total = 0;
    bool More = true;
    while (More && Total < Count) {
      More = GetNextBodyString(Remaining, Ignored, PieceLength);
      ++Total;
    }
  }
  // The dry run has consumed Remaining, so the body is read again for the real pieces.
  if (FUser.SendBody) Remaining = ReadBody(C);

  const std::string From = Decoded(C, "From: "), To = Decoded(C, "To: "),
                    Subject = Decoded(C, "Subject: ");
  for (int I = 1; I <= Count; ++I) {
    std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
    New->RecurseCount = C.RecurseCount;
    New->From.Assign("<>");
    const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
    New->FileName.Assign(FileName);
    New->MsgID.Assign(GetMsgID().substr(0, 31));
    rtl::TTextRec F;
    if (!CreateMessageFile(F, FileName)) continue;

    std::string Notice;
    if (FUser.SendFrom) Notice += "F: " + From + " ";
    if (FUser.SendTo) Notice += "T: " + To + " ";
    if (FUser.SendSubject) Notice += "S: " + Subject + " ";
    if (FUser.SendDateTime) Notice += "D: " + rtl::FormatDateTime("c", rtl::Now()) + " ";
    bool More = false;
    // The piece is added after the labels, so PieceLength limits the body text alone, not the
    // whole notice.
    if (FUser.SendBody) More = GetNextBodyString(Remaining, Notice, PieceLength);

    std::string NoticeSubject =
        FUser.SMSSubject.View().empty()
            ? Subject
            : SystemVariableUnit::HandleResponseString(C, FUser.SMSSubject.View(), true, false);
    // Both fixed texts are put in front, the file first and SMSBody second, so the finished notice
    // reads SMSBody, file lines, labels, body piece.
    if (!FUser.SMSFile.View().empty()) {
      const std::string Lines = ReadLinesFile(FUser.SMSFile.View());
      if (!Lines.empty()) PutInFront(Notice, Lines);
    }
    if (!FUser.SMSBody.View().empty())
      PutInFront(Notice, SystemVariableUnit::HandleResponseString(C, FUser.SMSBody.View(), true, false));
    std::string NoticeFrom = From;
    if (!FUser.SMSFrom.View().empty())
      NoticeFrom = SystemVariableUnit::HandleResponseString(C, FUser.SMSFrom.View(), true, false);
    const std::string Numbering = std::to_string(I) + "/" + std::to_string(Total);
    if (Total > 1) NoticeSubject += " " + Numbering;

    // Values from the message or its expansion never break a header line.
    NoticeSubject = HeaderSafeText(NoticeSubject);
    NoticeFrom = HeaderSafeText(NoticeFrom);
    WriteHeader(F, NoticeFrom, HeaderSafeText(To), NoticeSubject, C.ClientSocket, FUser.SMSIntoSubject, false, true,
                {});
    if (FUser.SMSIntoSubject)
      FileUnit::SafeWriteln(F, "Subject: " + rtl::Trim(HeaderSafeText((Total > 1 ? Numbering : "") + Notice)));
    FileUnit::SafeWriteln(F, "");
    WriteBodyLine(F, Notice);
    bool Ok = rtl::InOutRes == 0;
    // The error code is cleared so that the check after CloseFile reports the close alone;
    // buffered text may fail to reach the disk only then. Either error drops this notice and its
    // file.
    rtl::InOutRes = 0;
    rtl::CloseFile(F);
    Ok = Ok && rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    if (!Ok) {
      FileUnit::DeleteFileUTF8(FileName, false);
      continue;
    }

    // Chooses the envelope sender, which is separate from the From header: null, the incoming
    // message's sender, or the address found in the notice's own From text.
    switch (FUser.SMSSender) {
      case StructureUnit::lsEmpty: New->From.Assign("<>"); break;
      case StructureUnit::lsSender: New->From.Assign(C.From.Str()); break;
      case StructureUnit::lsOwner:
        New->From.Assign(MimeUnit::ValidateEmail(HeaderSafeText(NoticeFrom), true).substr(0, 255));
        break;
    }
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "Notification sent to " + FUser.MailAddress.Str(),
                       StructureUnit::ltDebug);
    if (FUser.IMNotify) {
      std::string Target = FUser.MailAddress.Str();
      DoSendIMFromEmail(*New, Target, {}, true);
    } else {
      // The target comes from the account's settings: an SMS or messaging
      // address there is served as such.
      DoSendMail(*New, FUser.MailAddress.View(), true, false, false, true);
    }
    FileUnit::DeleteFileUTF8(FileName, false);
    ResetData(*New, true, true);
    // More is also false when SendBody is off, so such an account gets one notice even with a
    // higher SMSCount.
    if (!More) break;
  }
}

}  // namespace

int SMSCount(const StructureUnit::TUserSetting& FUser) { return FUser.SMSCount < 1 ? 1 : FUser.SMSCount; }

// With PieceLength 2, "aéb" (4 bytes) gives "a", "é" and "b": three pieces, since "é" takes two
// bytes and may not be split. The call that takes the last piece returns false.
bool GetNextBodyString(std::string& Remaining, std::string& Notice, int PieceLength) {
  if (PieceLength <= 0 || Remaining.size() <= static_cast<std::size_t>(PieceLength)) {
    Notice += Remaining;
    Remaining.clear();
    return false;
  }
  std::string Piece = CutUTF8(Remaining, static_cast<std::size_t>(PieceLength));
  // Takes the lead byte and the continuation bytes (10xxxxxx) after it, so each call removes at
  // least one byte and loops over the pieces come to an end.
  if (Piece.empty()) {  // one sequence longer than the piece: taken whole
    std::size_t N = 1;
    while (N < Remaining.size() && (static_cast<unsigned char>(Remaining[N]) & 0xC0) == 0x80) ++N;
    Piece = Remaining.substr(0, N);
  }
  Remaining.erase(0, Piece.size());
  Notice += Piece;
  return !Remaining.empty();
}

bool HandleNotification(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                        std::string_view Recipient) {
  (void)Recipient;
  TSMTPConnection& C = SMTPConnection;
  if (ShouldNotify(C, FUser)) DoSendNotification(C, FUser);
  // A message with the null sender is typically a bounce; not forwarding it keeps bounces from
  // setting off further mail.
  if (rtl::Trim(C.From.View()) != "<>")
    HandleAccountForward(C, rtl::Trim(FUser.SMSForwardCopy.View()),
                         FormateNoReplySender(C.From.View(), FUser.TrueDomainIndex), false, false, false, nullptr,
                         true);
  return true;
}

}  // namespace SMTPUnit
