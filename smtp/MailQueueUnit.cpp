/*
 * Puts messages into the incoming queue as pairs of files and keeps the monthly delivery report
 * logs. DeliverViaMessageQueue picks the record to queue, the caller's or a prepared copy, and
 * passes it to ProcessIncomingQueue. That function has ProcessSMTPStructure write the record to a
 * ".dat" file, places the message beside it as ".tmp" with the same base name, and then notifies
 * the SMTP service. ProcessSMTPStructure also does the reverse, so its two halves must agree on
 * the order of lines. LogDeliveryReport works apart from the queue and appends one line for each
 * event.
 */
#include "smtp/MailQueueUnit.h"

#include <cstring>
#include <memory>
#include <zlib.h>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitRecord.h"

namespace MailQueueUnit {

using SMTPUnit::TSMTPConnection;
using StructureUnit::MailServer;

namespace {

/// True when S is canonical Base64: whole groups of four characters of the
/// alphabet, "=" only as padding at the end.
bool IsStrictBase64(std::string_view S) {
  // "QUI=" passes. "QU=I" fails because a character follows the padding, and "Q===" fails on its
  // three padding characters.
  if (S.empty() || S.size() % 4 != 0) return false;
  std::size_t Pad = 0;
  for (std::size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '=') {
      ++Pad;
      continue;
    }
    if (Pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return Pad <= 2;
}

/// Inflates one whole zlib stream into Out, which must be exactly
/// Expected bytes; no more than Expected + 1 bytes are ever produced.
bool InflateExact(std::string_view Data, std::size_t Expected, std::string& Out) {
  z_stream Z{};
  if (inflateInit(&Z) != Z_OK) return false;
  // The spare byte shows up a stream that is too long. With 10 expected, a stream of 12 bytes
  // fills all 11 and is refused, and the buffer never grows with what the data claims to hold.
  Out.assign(Expected + 1, '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  Z.next_out = reinterpret_cast<Bytef*>(Out.data());
  Z.avail_out = static_cast<uInt>(Out.size());
  const int Rc = inflate(&Z, Z_FINISH);
  const std::size_t Produced = Out.size() - Z.avail_out;
  inflateEnd(&Z);
  Out.resize(Produced);
  // All three must hold: the stream came to its end, it gave exactly the expected size, and no
  // input is left behind it.
  return Rc == Z_STREAM_END && Produced == Expected && Z.avail_in == 0;
}

// Writes "notify,folder,action,distributivity;" for each attribute. URL encoding keeps commas and
// semicolons inside the texts from being read as separators. An empty notify, folder "Inbox",
// action 2 and distributivity 0 give ",Inbox,2,0;".
std::string AttributesLine(const TSMTPConnection& C) {
  std::string R;
  for (const SMTPUnit::TSMTPAttribute& A : C.Attributes)
    R += MimeUnit::URLEncode(A.Notify) + "," + MimeUnit::URLEncode(A.Folder) + "," + std::to_string(A.Action) + "," +
         std::to_string(A.Distributivity) + ";";
  return R;
}

void ClearRecord(TSMTPConnection& C) {
  // The reference must be given back before the fields are overwritten, because afterwards the
  // pointer to the shared object would be lost.
  SMTPUnit::TDedupeObject::Release(C.DedupeObject);
  C.DedupeObject = nullptr;
  static_cast<SMTPUnit::TSMTPTransient&>(C) = SMTPUnit::TSMTPTransient{};
  std::memset(static_cast<void*>(static_cast<SMTPUnit::TSMTPPublicBlock*>(&C)), 0,
              sizeof(SMTPUnit::TSMTPPublicBlock));
}

void ResetRecord(TSMTPConnection& C) { SMTPUnit::ResetData(C, false, true); }

}  // namespace

// The file has six lines: public block, remote address, recipient, attributes, dedupe object and
// dynamic host. Loading picks them by index 0 to 5, so a new line belongs at the end, and an empty
// value must still write its line.
bool ProcessSMTPStructure(TSMTPConnection& SMTPConnection, const std::string& FileName, bool Load) {
  if (!Load) {
    const std::string Block = SMTPUnit::GetPublicBlock(SMTPConnection);
    std::string Text = CommandUnit::StructBackupExport(Block.data(), static_cast<int32_t>(Block.size())) + "\r\n";
    Text += SMTPUnit::GetSMTPConnRemoteAddress(SMTPConnection) + "\r\n";
    Text += SMTPConnection.Recipient + "\r\n";
    Text += AttributesLine(SMTPConnection) + "\r\n";
    Text += (SMTPConnection.DedupeObject ? SMTPConnection.DedupeObject->_Export() : std::string()) + "\r\n";
    Text += SMTPConnection.DynamicHost + "\r\n";
    return SystemUnit::SaveStringToFile(Text, FileName, false, false, false, true);
  }

  // Cleared before the first check, so a failed load leaves an empty record and not the values of
  // an earlier message.
  ClearRecord(SMTPConnection);
  const int64_t Size = FileUnit::GetFileSize(FileName, false);
  // The size is checked before the file is read, which bounds the memory a load can take.
  if (Size <= 0 || Size > MaxCompanionFileSize) return false;
  const std::string Text = SystemUnit::LoadFileToString(FileName);
  if (Text.empty()) return false;
  auto Line = [&](int I) { return StringUnit::StrIndex(Text, I, '\n'); };

  std::string Block;
  const std::string First = Line(0);
  // The block is accepted only at its exact size. A file written with another size of the block is
  // refused here, before any field is set.
  if (!IsStrictBase64(First) || !InflateExact(Base64::Base64Decode(First), SMTPUnit::SMTPPublicBlockSize, Block))
    return false;
  SMTPUnit::SetPublicBlock(SMTPConnection, Block);
  SMTPConnection.RemoteAddress.Assign(Line(1));
  SMTPConnection.Recipient = Line(2);

  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(Line(3), ';', Items, true);
  for (const std::string& Item : Items) {
    // The semicolon after the last attribute can leave an empty item, which is not an attribute.
    if (Item.empty()) continue;
    // Entries past the limit are dropped, and the load still succeeds with those read so far.
    if (SMTPConnection.Attributes.size() >= MaxCompanionAttributes) break;
    SMTPUnit::TSMTPAttribute A;
    A.Notify = MimeUnit::URLDecode(StringUnit::StrIndex(Item, 0, ','));
    A.Folder = MimeUnit::URLDecode(StringUnit::StrIndex(Item, 1, ','));
    A.Action = static_cast<uint16_t>(Numbers::StrToNum(StringUnit::StrIndex(Item, 2, ',')));
    A.Distributivity = static_cast<uint16_t>(Numbers::StrToNum(StringUnit::StrIndex(Item, 3, ',')));
    SMTPConnection.Attributes.push_back(std::move(A));
  }
  // The record holds this reference until it is released. ClearRecord has already set the pointer
  // to null, so no older object is overwritten.
  SMTPConnection.DedupeObject = new SMTPUnit::TDedupeObject(Line(4));
  SMTPConnection.DynamicHost = Line(5);
  // Host is part of what was restored above, so this fallback works only after SetPublicBlock.
  if (SMTPConnection.DynamicHost.empty()) SMTPConnection.DynamicHost = SMTPConnection.Host.Str();
  return true;
}

// Returns true only when both files are in place. Reset clears the record on success and at the
// nesting limit; the other failures leave it as it was, so the caller can still use it.
bool ProcessIncomingQueue(TSMTPConnection& SMTPConnection, bool Reset, bool FDeleteFile) {
  // At the nesting limit nothing is queued; the message file stays where
  // it is, for the caller to bounce or keep.
  if (SMTPConnection.RecurseCount >= MaxRecurseCount) {
    if (Reset) ResetRecord(SMTPConnection);
    return false;
  }
  const std::string Folder = CommandUnit::IncomingPath;
  if (Folder.empty()) return false;
  std::string Base;
  for (int Try = 0; Try < 100; ++Try) {
    std::string Name = CommandUnit::GetFileName({}, ".tmp", true);
    Base = Folder + Name.substr(0, Name.size() - 4);
    // Both names must be free, as the pair shares one base. A generated "abc.tmp" is tried as
    // "abc.dat" and "abc.tmp".
    if (!FileUnit::FileExistsUTF8(Base + ".dat", false) && !FileUnit::FileExistsUTF8(Base + ".tmp", false)) break;
  }
  const std::string Dat = Base + ".dat";
  const std::string Tmp = Base + ".tmp";
  if (!ProcessSMTPStructure(SMTPConnection, Dat, false)) return false;

  const std::string Source = SMTPConnection.FileName.Str();
  // A move takes the message file away from its old place, a copy leaves it for the caller, for
  // example when several recipients are queued from one file.
  auto Place = [&] {
    return FDeleteFile ? FileUnit::MoveFileQuick(Source, Tmp, false)
                       : FileUnit::CopyFile(Source, Tmp, false, false, true);
  };
  bool Ok = Place();
  if (!Ok) {
    SystemUnit::CheckDir(Folder);
    Ok = Place();
  }
  if (!Ok) {
    // A ".dat" file without its message must not stay in the queue folder.
    FileUnit::DeleteFileUTF8(Dat, false);
    return false;
  }
  SMTPConnection.MDAHandled = true;
  // Posted only after both files exist, so that whoever reacts to it finds a complete pair.
  PipeUnit::PostServerMessage(ServicesFuncUnit::stSMTP, 1443, 0, 0);
  if (Reset) ResetRecord(SMTPConnection);
  return true;
}

// Without Forward_ the caller's own record is queued. With it a copy is prepared, so the recipient
// and other fields of the caller's record stay unchanged.
bool DeliverViaMessageQueue(TSMTPConnection& SMTPConnection, bool Reset, const std::string& Forward_, bool DeleteFile,
                            bool CheckProtocols, std::string_view Sender, bool SkipArchiveSent) {
  std::unique_ptr<TSMTPConnection> Copy;
  TSMTPConnection* Rec = &SMTPConnection;
  if (!Forward_.empty()) {
    Copy = SMTPUnit::NewSMTPConnection();
    static_cast<SMTPUnit::TSMTPTransient&>(*Copy) = static_cast<const SMTPUnit::TSMTPTransient&>(SMTPConnection);
    static_cast<SMTPUnit::TSMTPPublicBlock&>(*Copy) = static_cast<const SMTPUnit::TSMTPPublicBlock&>(SMTPConnection);
    // The copy took over the pointer to the same dedupe object, so it needs a reference of its
    // own. It is given back at the end.
    if (Copy->DedupeObject) Copy->DedupeObject->Retain();
    try {
      SMTPUnit::PreprocessMail(*Copy, Forward_, CheckProtocols, Sender, SkipArchiveSent);
    } catch (...) {
      // queued as prepared so far
    }
    Rec = Copy.get();
  }
  bool Result = false;
  if (!Rec->Recipient.empty()) {
    try {
      // Raised before the call so that this hop counts towards the limit: a record at
      // MaxRecurseCount - 1 reaches the limit here and is refused.
      ++Rec->RecurseCount;
      Result = ProcessIncomingQueue(*Rec, Reset, DeleteFile);
    } catch (...) {
      Result = false;
    }
    // A reset inside the call may already have set the count to zero, and it must not drop below
    // that.
    if (Rec->RecurseCount > 0) --Rec->RecurseCount;
  }
  if (Copy) {
    SMTPUnit::TDedupeObject::Release(Copy->DedupeObject);
    Copy->DedupeObject = nullptr;
  }
  return Result;
}

void MailQueueLog(std::string_view Str) {
  CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltMailQueue, "SYSTEM", Str, StructureUnit::ltDebug, 0);
}

std::string GetDeliveryReportPath(std::string_view MailboxPath) {
  return AccountUnit::GetUserMailboxPath(MailboxPath) + "~delivery/";
}

// Gives one file per month: a date in March 2024 leads to "202403.log".
std::string GetDeliveryReportFile(std::string_view MailboxPath, TDateTime Date) {
  return GetDeliveryReportPath(MailboxPath) + rtl::FormatDateTime("yyyymm", Date) + ".log";
}

namespace {

bool AppendFile(const std::string& FileName, const std::string& Text) {
  // The lock keeps lines appended by several threads from mixing.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "MailQueuUnit_1753");
  try {
    return SystemUnit::SaveStringToFile(Text, FileName, false, true, false, false);
  } catch (...) {
    // A report that cannot be written becomes a plain false, so the error does not interrupt the
    // handling of the mail.
    return false;
  }
}

}  // namespace

// Writes a line only when reports are switched on, the connection is marked as a local user, the
// account is an ordinary user and the message has an id. In the other cases it returns false
// without touching the log.
bool LogDeliveryReport(TSMTPConnection& SMTPConnection, TDeliveryReportStatus Status, std::string_view Recipients,
                       std::string_view StatusString) {
  if (!MailServer.DeliveryReports || !SMTPConnection.IsLocalUser) return false;
  // An empty alias means the account has not been loaded yet. It is looked up once and kept in the
  // record, so later reports for the same connection skip the lookup.
  if (SMTPConnection.LocalUser.Alias.Empty()) {
    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (!AccountUnit::GetLocalAccount(SMTPConnection.LocalUserEmail.View(), User, true)) return false;
    SMTPConnection.LocalUser = User;
  }
  if (SMTPConnection.LocalUser.Attribute != StructureUnit::aaUser) return false;
  const std::string MsgId =
      MimeUnit::GetFileHeaderExtString(SMTPConnection.FileName.View(), "Message-Id: ", MimeUnit::fhsNormal);
  if (MsgId.empty()) return false;
  // Taken once, so the time in the line and the month in the file name come from the same moment.
  const TDateTime Now = rtl::Now();
  std::string Line = std::to_string(SystemUnit::DateTimeToUnixTime(Now)) + ";" + MsgId + ";" +
                     std::to_string(int{Status}) + ";" + MimeUnit::URLEncode(StatusString) + ";" +
                     MimeUnit::URLEncode(Recipients) + ";";
  // A queue entry has seven fields, adding sender and recipient, while the others have five. A
  // reader has to look at the third field, the status, before it expects the last two.
  if (Status == drsQueue)
    Line += MimeUnit::URLEncode(SMTPConnection.From.View()) + ";" + MimeUnit::URLEncode(SMTPConnection.Recipient) + ";";
  Line += "\r\n";
  return AppendFile(GetDeliveryReportFile(SMTPConnection.LocalUser.MailBoxPath.View(), Now), Line);
}

}  // namespace MailQueueUnit
