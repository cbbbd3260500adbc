/*
 * Composes a message into a temporary file and hands it to delivery by mail, by instant message or
 * both. SendMsgProc expands the texts, writes headers and dot-stuffed body to the file, and sends
 * a fresh record that points to it; DoSendMail turns that record and a recipient list into a call
 * of FinishAll. The file steps share the global error code rtl::InOutRes, which has to be cleared
 * before a step and read right after it, or an old error is taken for a new one.
 */
#include "smtp/SMTPUnitCompose.h"

#include <filesystem>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/SystemVariableUnitHeaderSet.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

std::string Cut(std::string_view S, std::size_t N = 255) { return std::string(S.substr(0, std::min(S.size(), N))); }

}  // namespace

// Splits Text at CR, LF or CRLF and writes the pieces as separate lines: "a\r\n.b" gives "a" and
// "..b". An empty Text still writes one empty line, while a break at the very end adds none.
bool WriteBodyLine(rtl::TTextRec& F, std::string_view Text) {
  std::size_t Pos = 0;
  while (true) {
    std::size_t End = Text.find_first_of("\r\n", Pos);
    const std::string_view Line = Text.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos);
    // A line holding only "." ends the message data in SMTP, so a leading dot is doubled.
    FileUnit::SafeWriteln(F, Line.starts_with(".") ? "." + std::string(Line) : std::string(Line));
    if (rtl::InOutRes != 0) return false;
    if (End == std::string_view::npos) return true;
    // CRLF counts as one break; without this step its LF would give an extra empty line.
    if (Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n') ++End;
    Pos = End + 1;
    if (Pos >= Text.size()) return true;
  }
}

bool CreateMessageFile(rtl::TTextRec& F, const std::string& Name) {
  for (int Try = 0; Try < 2; ++Try) {
    FileUnit::AssignTextUTF8(F, Name, false);
    // Cleared first, since the test below would otherwise see an error left by earlier file work.
    rtl::InOutRes = 0;
    FileUnit::RewriteTextUTF8(F, false);
    if (rtl::InOutRes == 0) return true;
    rtl::InOutRes = 0;
    // The folder is made only after the first failure; a second failure ends the loop, with
    // InOutRes already back at 0.
    if (Try == 0) SystemUnit::CheckDir(std::filesystem::path(Name).parent_path().string());
  }
  return false;
}

bool DoSendMail(TSMTPConnection& SMTPConnection, std::string_view FForwardTo, bool DeleteFile, bool FinalDelivery,
                bool PerformFileChanges, bool CheckProtocols) {
  // Has to come first: the recipient count tested below is read from the record after this call.
  PreprocessMail(SMTPConnection, FForwardTo, CheckProtocols, {}, false);
  if (StructureUnit::MailServer.MDAInternal && !FinalDelivery) {
    SMTPConnection.IsLocalIP = true;
    // Loopback is filled in only when the record has no address, so a real client address is kept.
    if (SMTPConnection.RemoteAddress.Empty()) SMTPConnection.RemoteAddress.Assign("127.0.0.1");
  }
  if (SMTPConnection.Recipients == 0) {
    // FinishAll, which otherwise receives DeleteFile, is not reached on this path.
    if (DeleteFile) FileUnit::DeleteFileUTF8(SMTPConnection.FileName.View(), false);
    return true;
  }
  CommandUnit::DoLog(CommandUnit::ltSMTP, SMTPConnection.RemoteAddress.View(), "Send Internal Email (%s -> %s)",
                     {SMTPConnection.From.Str(), std::string(FForwardTo)}, StructureUnit::ltExtended);
  return FinishAll(SMTPConnection, DeleteFile, true, {}, FinalDelivery, PerformFileChanges, false);
}

bool SendMsgProc(TSMTPConnection* SMTPConnection, std::string& FFrom, std::string_view FTo, std::string_view FSubject,
                 std::string_view FText, bool FFile, TSendSendType SendType, bool BlankFrom) {
  // Texts expanded against a received message carry its data: safe mode,
  // and every item expanded once.
  const bool SafeMode = SMTPConnection != nullptr;
  std::string From = Cut(FFrom), To = Cut(FTo), Subject = Cut(FSubject);
  if (SMTPConnection) {
    // Cut a second time because expansion can make the text longer than 255 bytes again.
    From = Cut(SystemVariableUnit::HandleResponseString(*SMTPConnection, From, true, false));
    To = Cut(SystemVariableUnit::HandleResponseString(*SMTPConnection, To, true, false));
    Subject = Cut(SystemVariableUnit::HandleResponseString(*SMTPConnection, Subject, true, false));
    FFrom = From;
  }
  // Joins the addresses parsed from a header with ";", the form DoSendMail takes; a header that
  // yields no address is returned unchanged.
  auto RecipientList = [](const std::string& Header) {
    std::string R;
    AnsiStringsUnit::TAnsiStringList Emails;
    MimeUnit::ParseToHeader(Header, &Emails, nullptr, false, true);
    for (int I = 0; I < Emails.GetCount(); ++I) R += (I ? ";" : "") + Emails.Get(I);
    if (Emails.GetCount() == 0) R = Header;
    return R;
  };
  std::string List = RecipientList(To);
  // Keeps only the first line, so an expanded value with a line break cannot add header lines
  // after the subject.
  if (const std::size_t LF = Subject.find('\n'); LF != std::string::npos) Subject.erase(LF);

  const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  rtl::TTextRec F;
  if (!CreateMessageFile(F, FileName)) return false;

  std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
  if (SMTPConnection) {
    // Carried over so that the count goes on from the received message instead of starting afresh.
    New->RecurseCount = SMTPConnection->RecurseCount;
    New->MsgID = SMTPConnection->MsgID;
  } else {
    New->MsgID.Assign(Cut(GetMsgID(), 31));
  }
  New->IsLocalIP = true;
  New->FileName.Assign(FileName);
  New->From.Assign(BlankFrom ? std::string("<>") : From);
  TSMTPConnection& Expander = SMTPConnection ? *SMTPConnection : *New;

  rtl::TShortString<255> BodyFile{};
  if (FFile) BodyFile.Assign(Cut(FText));
  // The header writer gets the body source as a file name or as at most 255 bytes of text; the
  // body itself is written further down from the whole FText.
  const std::string BodyText = FFile ? std::string() : Cut(FText);
  // "$$setrecipient" in the body source names the recipient instead.
  std::string Recipient = To;
  SystemVariableUnit::WriteHeaderSetProc(*New, BodyFile, FFile ? nullptr : &BodyText, F, From, Recipient, Subject,
                                         nullptr, false, SafeMode, false, false);
  // The header writer may have changed Recipient, and delivery must then follow the new value.
  if (Recipient != To) List = RecipientList(Recipient);
  FileUnit::SafeWriteln(F, "");
  bool Ok = rtl::InOutRes == 0;
  auto Body = [&](std::string_view Line) {
    if (!Ok) return;
    // HandleResponseStringExt gets the output file and can clear FLine, in which case nothing more
    // is written here for that line.
    bool FLine = true;
    const std::string Expanded =
        SystemVariableUnit::HandleResponseStringExt(Expander, Line, FLine, &F, SafeMode, false);
    if (FLine) Ok = WriteBodyLine(F, Expanded);
  };
  if (!FFile) {
    std::size_t Pos = 0;
    // With "<=" an empty FText still gives one empty line, and "a\n" gives "a" and then an empty
    // line. Trim also removes the CR of a CRLF.
    while (Pos <= FText.size()) {
      std::size_t End = FText.find('\n', Pos);
      if (End == std::string_view::npos) End = FText.size();
      Body(rtl::Trim(FText.substr(Pos, End - Pos)));
      Pos = End + 1;
    }
  } else {
    rtl::TTextRec In;
    FileUnit::AssignTextUTF8(In, FText, false);
    rtl::InOutRes = 0;
    rtl::Reset(In);
    if (rtl::InOutRes == 0) {
      try {
        std::string Line;
        while (Ok && !rtl::Eof(In)) {
          FileUnit::SafeReadLn(In, Line);
          Body(Line);
        }
      } catch (const std::exception&) {
        Ok = false;
      }
      rtl::CloseFile(In);
    }
    rtl::InOutRes = 0;
  }
  if (Ok) {
    FileUnit::SafeWriteln(F, "");
    Ok = rtl::InOutRes == 0;
  }
  // Earlier errors are already held in Ok, so the code is cleared to let the next test see only a
  // failure of the close.
  rtl::InOutRes = 0;
  rtl::CloseFile(F);
  if (rtl::InOutRes != 0) Ok = false;
  rtl::InOutRes = 0;

  bool Result = Ok;
  if (Ok) {
    if (SendType == sstIM || SendType == sstEmailIM) {
      std::string IMTo = Cut(List);
      // The call stands before "&& Result", so it is made whatever Result holds; the mail call
      // below relies on the same order.
      Result = DoSendIMFromEmail(*New, IMTo, {}, false) && Result;
    }
    if (SendType == sstEmail || SendType == sstEmailIM)
      Result = DoSendMail(*New, List, true, false, false) && Result;
  }
  // Needed for a failed write and for an instant message alone, where DoSendMail does not run to
  // remove the file.
  FileUnit::DeleteFileUTF8(FileName, false);
  ResetData(*New, true, true);
  return Result;
}

}  // namespace SMTPUnit
