/*
 * Produces the ids and header lines that go on mail: the trace header for a received message and
 * the whole header block for a message the server writes itself. Outside text takes a fixed path:
 * it is first stripped of line breaks and control bytes, then encoded if it holds bytes above
 * ASCII, and last folded. Cleaning must come first, because the encoders hand plain ASCII back
 * unchanged and a line break in it would start a new header. WriteHeader runs the whole path and
 * also uses GetReceivedBy for its first line.
 */
#include "smtp/SMTPUnitHeaders.h"

#include <random>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/DNSUnit.h"
#include "core/MD5.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

constexpr std::size_t kShortCut = 127;
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kLineLimit = 998;
// 45 bytes become 60 Base64 characters; with "=?utf-8?B?" and "?=" around them a word is 72
// characters long, within the 75 that RFC 2047 allows.
constexpr std::size_t kWordBytes = 45;
const char* const kIndent = "        ";  // continuation lines of the Received header

std::string Cut(std::string_view S, std::size_t N) { return std::string(S.substr(0, std::min(S.size(), N))); }

bool HasHighByte(std::string_view S) {
  for (char c : S)
    if (static_cast<unsigned char>(c) >= 128) return true;
  return false;
}

/// The server's host name: the first item of `Name`.
std::string ServerName() { return StructureUnit::GetMainAlias(StructureUnit::MailServer.Name.View()); }

/// Length of the UTF-8 sequence led by c (1 for a stray byte).
std::size_t SequenceLength(unsigned char c) {
  // Lead bytes from 0xF8 up fall through to the next test, which gives them 1, so a byte that
  // cannot lead a sequence is passed over singly.
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Quotes and backslashes are escaped so that the name cannot end its own quoted string: a"b
// becomes "a\"b".
std::string QuotedName(std::string_view Name) {
  std::string Out = "\"";
  for (char c : Name) {
    if (c == '"' || c == '\\') Out += '\\';
    Out += c;
  }
  return Out + '"';
}

}  // namespace

std::string HeaderSafeText(std::string_view Value) {
  std::string Out;
  Out.reserve(Value.size());
  for (std::size_t I = 0; I < Value.size(); ++I) {
    const char c = Value[I];
    // Blanks already copied to Out are taken back and those that follow are skipped, so "a
    // \r\n\tb" becomes "a b". A value that begins with a line break keeps one leading blank.
    if (c == '\r' || c == '\n') {
      while (!Out.empty() && (Out.back() == ' ' || Out.back() == '\t')) Out.pop_back();
      while (I + 1 < Value.size() &&
             (Value[I + 1] == '\r' || Value[I + 1] == '\n' || Value[I + 1] == ' ' || Value[I + 1] == '\t'))
        ++I;
      Out += ' ';
    } else if (static_cast<unsigned char>(c) >= 32 || c == '\t') {
      // DEL (127) passes the test above but is a control byte too. The unsigned cast there keeps
      // UTF-8 bytes, which would be negative as a signed char.
      if (c != 127) Out += c;
    }
  }
  return Out;
}

std::string FoldHeaderLine(std::string_view Line, std::size_t From) {
  if (From == std::string_view::npos) {
    // Never inside the field name: the first blank after its colon at the
    // earliest.
    const std::size_t Colon = Line.find(':');
    // For "Subject: text" the colon is at 7, so From is 9, the first byte of the value, and the
    // blank at 8 is never chosen as a fold.
    From = Colon == std::string_view::npos ? 0 : Colon + 2;
  }
  std::string Out;
  while (Line.size() > kFoldAt) {
    // The last blank that keeps the line within 78 bytes, else the first
    // blank at all, else a break at the hard limit.
    const std::size_t Low = std::max<std::size_t>(From, 1);
    std::size_t Break = std::string_view::npos;
    // The search starts at index 78, which exists because Line is longer than that; a break there
    // leaves exactly 78 bytes on the line.
    for (std::size_t I = kFoldAt; I >= Low; --I)
      if (Line[I] == ' ' || Line[I] == '\t') {
        Break = I;
        break;
      }
    if (Break == std::string_view::npos) {
      // No blank fits within 78 bytes, so a longer line is accepted up to the next one. A 200-byte
      // word therefore stays whole and is folded right after it.
      const std::size_t Next = Line.find_first_of(" \t", std::max(kFoldAt, Low));
      if (Next != std::string_view::npos && Next <= kLineLimit) Break = Next;
    }
    if (Break == std::string_view::npos) {
      // Without a usable blank, a rest of up to 998 bytes goes out as it is; only a longer one is
      // cut inside a word.
      if (Line.size() <= kLineLimit) break;
      Out += Line.substr(0, kLineLimit - 1);
      // The blank after CR LF marks the rest as a continuation; without it the cut text would be
      // read as a new header line.
      Out += "\r\n ";
      Line.remove_prefix(kLineLimit - 1);
      From = 1;
      continue;
    }
    // A run of blanks goes to the next line, so no line ends with a blank
    // and nothing is lost when the fold is undone.
    while (Break > Low && (Line[Break - 1] == ' ' || Line[Break - 1] == '\t')) --Break;
    Out += Line.substr(0, Break);
    Out += "\r\n";
    Line.remove_prefix(Break);
    // The rest now begins with the blank it was folded at. Starting at 1 keeps that blank from
    // being picked again, which would give an empty line.
    From = 1;
  }
  Out += Line;
  return Out;
}

// Once one byte is above ASCII the whole text is encoded, its ASCII parts and blanks included.
// Words are filled character by character: 23 two-byte characters (46 bytes) give one word of 22
// and one of 1.
std::string EncodeHeaderWords(std::string_view Text) {
  if (!HasHighByte(Text)) return std::string(Text);
  std::string Out;
  std::size_t I = 0;
  while (I < Text.size()) {
    std::size_t End = I;
    while (End < Text.size()) {
      // The length is capped at what is left, so a sequence cut off at the end of the text does
      // not read past it.
      const std::size_t Len = std::min(SequenceLength(static_cast<unsigned char>(Text[End])), Text.size() - End);
      if (End + Len - I > kWordBytes && End > I) break;
      End += Len;
    }
    // This blank only separates words and is not part of the text: RFC 2047 readers drop blanks
    // between adjacent encoded words. Real blanks survive because they are inside the words.
    if (!Out.empty()) Out += ' ';
    Out += MimeUnit::EncodeMIMELine(Text.substr(I, End - I), "utf-8", MimeUnit::meBase64);
    I = End;
  }
  return Out;
}

std::string EncodeAddressHeader(std::string_view Value, std::string_view IgnoredChars) {
  // A ";" sends even pure ASCII through the parser, since the list has to be rebuilt with ", "
  // between its entries.
  if (!HasHighByte(Value) && Value.find(';') == std::string_view::npos) return std::string(Value);
  AnsiStringsUnit::TAnsiStringList Emails, Names;
  MimeUnit::ParseToHeader(Value, &Emails, &Names, true, false, false);
  std::string Out;
  for (int I = 0; I < Emails.GetCount(); ++I) {
    const std::string Address = MimeUnit::ValidateEmail(Emails.Get(I), false, false, true, IgnoredChars);
    // The two lists are matched by index; an address beyond the end of Names counts as having no
    // display name.
    const std::string Name = rtl::Trim(I < Names.GetCount() ? Names.Get(I) : std::string());
    std::string Entry;
    if (Name.empty()) Entry = Address;
    else if (HasHighByte(Name)) Entry = EncodeHeaderWords(Name) + ' ' + Address;
    else Entry = QuotedName(Name) + ' ' + Address;
    if (!Out.empty()) Out += ", ";
    Out += Entry;
  }
  return Out;
}

// Each call makes a new id, so the id in a Received header and the digest in a Message-Id of the
// same message come from different ids.
std::string GetMsgID() { return CommandUnit::GetFileName({}, {}, true, {}); }

std::string GetMessageID() {
  // The engine id has room for 10,000 serials a second, shared by every
  // process of the server: the digest also covers a random value of this
  // process, so that two processes never give the same Message-ID.
  static const std::string ProcessKey = [] {
    // Runs on the first call only. C++ makes other threads wait while a local static is
    // initialised, so all ids of one process share one key.
    std::random_device R;
    std::string K;
    for (int I = 0; I < 4; ++I) K += std::to_string(R()) + ".";
    return K;
  }();
  const int32_t Stamp = rtl::DateTimeToFileDate(rtl::Now());
  return "<" + MD5Unit::StrMD5(GetMsgID() + ProcessKey, true) + "-" + std::to_string(Stamp) + "@" + ServerName() +
         ">";
}

std::string GetReceivedBy(SocketsUnit::TCustomWinSocket* ClientSocket, std::string_view FHost,
                          std::string_view FTo, TSMTPConnection* SMTPConnection) {
  // The HELO name and the recipient list come from the client.
  const std::string Host = Cut(HeaderSafeText(Cut(FHost, kShortCut)), kShortCut);
  std::string To = Cut(HeaderSafeText(Cut(FTo, kShortCut)), kShortCut);
  const bool HideIP = StructureUnit::MailServer.Config.EventLog.HideIP;
  std::string RemoteAddr, ServerString, DomainName;
  // A failed lookup must not cost the message its trace header. RemoteAddr is set before the
  // server strings are fetched, so it survives a failure there, and the lines after the block fill
  // what is still empty.
  try {
    std::string LocalIP;
    if (ClientSocket) {
      if (!HideIP) {
        const std::string IP = HeaderSafeText(ClientSocket->GetRemoteAddress());
        std::string PTR;
        if (StructureUnit::MailServer.ReceivedRDNS && DNSUnit::GetPTR(IP, PTR) && !PTR.empty())
          PTR = Cut(HeaderSafeText(PTR), 255) + " ";
        else
          PTR.clear();
        RemoteAddr = "(" + PTR + "[" + IP + "])";
      } else {
        // With HideIP on, the client's HELO name stands alone, with neither address nor PTR name.
        RemoteAddr = Host;
      }
      LocalIP = ClientSocket->GetLocalAddress();
    }
    CommandUnit::GetServerString(LocalIP, ServerString, DomainName);
  } catch (...) {
    // what was found so far stands
  }
  if (DomainName.empty()) DomainName = ServerName();
  // The server's own name stands in when there is no socket, or when the IP is hidden and no HELO
  // name was given. Otherwise the HELO name goes in front, as in "pc (ptr-name [ip])"; with HideIP
  // it is already the whole value and must not be doubled.
  if (RemoteAddr.empty()) RemoteAddr = HeaderSafeText(DomainName);
  else if (!Host.empty() && !HideIP) RemoteAddr = Host + " " + RemoteAddr;

  const std::string ID = GetMsgID();
  std::string Protocol = "SMTP";
  if (SMTPConnection) {
    // Auth outranks ESMTP, so a session with both is shown as ASMTP; " (SSL)" is added to
    // whichever name was chosen.
    if (SMTPConnection->Auth) Protocol = "ASMTP";
    else if (SMTPConnection->UseESMTP) Protocol = "ESMTP";
    if (SMTPConnection->SSL) Protocol += " (SSL)";
    SMTPConnection->MsgID.Assign(Cut(ID, 31));
  }
  std::string Result = "Received: from " + RemoteAddr + "\r\n" + kIndent + "by " + ServerName() + " (" +
                       HeaderSafeText(ServerString) + ") with " + Protocol + " id " + ID;
  if (SMTPConnection && StructureUnit::MailServer.ReturnPath)
    Result = "Return-Path: " + HeaderSafeText(MimeUnit::ValidateEmail(SMTPConnection->From.View())) + "\r\n" +
             Result;
  // The date has to follow a ";". Without a single recipient it comes right after the id; a list
  // gets no "for" part, so its recipients are not named to each other.
  if (To.empty() || To.find(';') != std::string::npos) {
    Result += ";\r\n";
    Result += kIndent;
  } else {
    // Every host of the route is taken off: the final mailbox remains.
    std::string Relay;
    // The condition does the work: each successful call takes one hop off To, hence the empty
    // body. The cap of 32 bounds the loop for a very long route.
    for (int Hop = 0; Hop < 32 && CheckSourceRelay(To, Relay); ++Hop) {
    }
    Result += "\r\n";
    Result += kIndent;
    Result += "for " + MimeUnit::ValidateEmail(To) + "; ";
  }
  Result += MimeUnit::GetCurrentRFC822Date() + "\r\n";
  return Result;
}

void WriteHeader(rtl::TTextRec& F, std::string_view From, std::string_view To_, std::string_view Subject,
                 SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject, bool NoMsgID, bool ContentType,
                 std::string_view FromIgnoredChars) {
  // Written without a line end of its own because the text already ends in CR LF. Without a record
  // it gets no Return-Path and its protocol is plain "SMTP".
  FileUnit::SafeWrite(F, GetReceivedBy(ClientSocket, {}, To_, nullptr));
  FileUnit::SafeWriteln(F, "Date: " + MimeUnit::GetCurrentRFC822Date());
  FileUnit::SafeWriteln(F, FoldHeaderLine("From: " + EncodeAddressHeader(HeaderSafeText(From), FromIgnoredChars)));
  FileUnit::SafeWriteln(F, FoldHeaderLine("To: " + EncodeAddressHeader(HeaderSafeText(To_), FromIgnoredChars)));
  if (!NoSubject) FileUnit::SafeWriteln(F, FoldHeaderLine("Subject: " + EncodeHeaderWords(HeaderSafeText(Subject))));
  if (!NoMsgID) FileUnit::SafeWriteln(F, "Message-Id: " + GetMessageID());
  if (ContentType) {
    FileUnit::SafeWriteln(F, "Content-Type: text/plain; charset=\"utf-8\"");
    FileUnit::SafeWriteln(F, "Content-Transfer-Encoding: 8bit");
  }
}

}  // namespace SMTPUnit
