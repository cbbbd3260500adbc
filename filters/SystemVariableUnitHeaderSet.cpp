#include "filters/SystemVariableUnitHeaderSet.h"

#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"
#include "voip/SIPUnit.h"

namespace SystemVariableUnit {

namespace {

constexpr std::size_t ValueLimit = 255;

std::string Cut(std::string S) {
  if (S.size() > ValueLimit) S.resize(ValueLimit);
  return S;
}

/// A boundary parameter value: a double quote or backslash, which no
/// boundary may hold, would end or escape the quoted parameter.
std::string BoundaryText(std::string_view S) {
  std::string R;
  for (const char c : S)
    if (c != '"' && c != '\\') R += c;
  return R;
}

/// "$$exec": the value is split into the program and its arguments as the
/// template writes them, and each is expanded on its own, so a value taken
/// from the message stays one whole argument; the program name itself may
/// not come from a variable. No shell, and a time limit.
void ExecuteValue(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Script) {
  std::string Raw;
  if (!HandleSetProceedItem(Script, nullptr, "$$exec", Raw, false)) return;
  std::vector<std::string> Argv;
  const std::string Line = Raw;
  for (const char* Q = Line.c_str(); *Q;) {
    std::string Param;
    Q = SystemUnit::GetParamPChar(Q, Param);
    if (Param.empty() && !*Q) break;
    if (Argv.empty() && Param.find("%%") != std::string::npos) {
      CommandUnit::DoLog(CommandUnit::ltError, "smtp.exe", "Header-set $$exec: the program name may not be a variable",
                         StructureUnit::ltDebug);
      return;
    }
    Argv.push_back(Argv.empty() ? Param : HandleResponseString(SMTPConnection, Param, false, false));
  }
  if (Argv.empty()) return;
  uint32_t Code = 0;
  std::string Output;
  SystemUnit::ExecuteArgvOutput(Argv, Code, Output, ExecTimeoutMs, ExecMaxOutput);
}

struct THeaderSet {
  std::string From, To, Subject, Extra;
  bool MIME = false;
  bool MessageID = false;
};

bool HasLineStarting(std::string_view Text, std::string_view Start) {
  for (std::size_t Pos = 0; Pos < Text.size();) {
    if (Text.substr(Pos).starts_with(Start)) return true;
    const std::size_t LF = Text.find('\n', Pos);
    if (LF == std::string_view::npos) break;
    Pos = LF + 1;
  }
  return false;
}

void ProceedCommands(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Script, bool SafeMode,
                     bool SmartFromEvaluation, THeaderSet& H) {
  if (Script.find("$$") == std::string_view::npos) return;
  SMTPUnit::TSMTPConnection* P = &SMTPConnection;
  std::string Value;
  if (!SafeMode) ExecuteValue(SMTPConnection, Script);
  if (HandleSetProceedItem(Script, P, "$$setactualto", Value, false)) H.To = Value;
  if (HandleSetProceedItem(Script, P, "$$setactualfrom", Value, false)) {
    if (SmartFromEvaluation && !Value.empty() && Value.find('@') == std::string::npos) {
      std::string Email, Name;
      MimeUnit::ParseEmailComponents(H.From, Email, Name);
      H.From = MimeUnit::CreateToHeader(StringUnit::StripSpeech(Value), Email);
    } else {
      H.From = Value;
    }
  }
  if (HandleSetProceedItem(Script, P, "$$setsubject", Value, false)) H.Subject = Value;
  if (HandleSetProceedItem(Script, P, "$$setreplyto", Value, false)) H.Extra += "Reply-To: " + Value + "\r\n";
  if (HandleSetProceedItem(Script, P, "$$setheader", Value, true)) {
    if (HasLineStarting(Value, "Content-Transfer-Encoding: ") || HasLineStarting(Value, "Content-Type: "))
      H.MIME = true;
    // Each collected value already ends its line; one more line end would
    // be an empty line that ends the header block early. A value cut at
    // the 255-character limit gets its line end back.
    H.Extra += Value;
    if (!Value.ends_with("\r\n")) H.Extra += "\r\n";
  }
  if (HandleSetProceedItem(Script, P, "$$setmessageid", Value, false)) {
    H.MessageID = true;
    H.Extra += "Message-Id: " + Value + "\r\n";
  }
  std::string TypeLine;
  if (HandleSetProceedItem(Script, P, "$$setcontenttype", Value, false)) {
    H.MIME = true;
    TypeLine = "Content-Type: " + Value;
  }
  if (HandleSetProceedItem(Script, P, "$$setpartboundary", Value, false)) {
    H.MIME = true;
    if (TypeLine.empty()) TypeLine = "Content-Type: multipart/mixed";
    TypeLine.erase(std::min(TypeLine.find(';'), TypeLine.size()));
    H.Extra += TypeLine + "; boundary=\"" + BoundaryText(Value) + "\"\r\n";
    TypeLine.clear();
  }
  if (!TypeLine.empty()) H.Extra += TypeLine + "\r\n";
}

/// Replaces the first line of the header Name in the header block (the new
/// line goes in front of the remaining lines of that header, or first); an
/// empty value only removes the line. The block is searched with a line
/// feed in front, so its very first line counts as a header too.
void ChangeHeader(std::string& Header, std::string_view Name, std::string_view Value) {
  std::string Data = "\n" + Header;
  SIPUnit::SIPReplaceHeader(Data, Name, Value, true, false);
  Header = Data.substr(1);
}

}  // namespace

bool HandleSetProceedItem(std::string_view Data, SMTPUnit::TSMTPConnection* P, std::string_view Item,
                          std::string& Value, bool Recursive) {
  bool Result = false;
  if (Recursive) Value.clear();
  const std::string Lower = rtl::LowerCase(Data);
  const std::string Key = rtl::LowerCase(Item);
  std::size_t From = 0;
  for (;;) {
    const std::size_t At = Lower.find(Key, From);
    if (At == std::string::npos) break;
    const std::size_t Close = Data.find("$$", At + 2);
    if (Close == std::string_view::npos) break;
    const std::size_t Start = At + Key.size() + 1;
    std::string Text = Start < Close ? std::string(Data.substr(Start, Close - Start)) : std::string();
    Text = Cut(std::move(Text));
    if (P) Text = Cut(SMTPUnit::HeaderSafeText(HandleResponseString(*P, Text, false, false)));
    if (Recursive)
      Value = Cut(Value + Text + "\r\n");
    else
      Value = std::move(Text);
    Result = true;
    if (!Recursive) break;
    From = At + 2;
  }
  return Result;
}

void WriteHeaderSetProc(SMTPUnit::TSMTPConnection& SMTPConnection, rtl::TShortString<255>& FileName,
                        const std::string* P, rtl::TTextRec& F, std::string_view FFrom, std::string& FTo,
                        std::string_view FSubject, SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject,
                        bool SafeMode, bool ContentType, bool SmartFromEvaluation) {
  THeaderSet H;
  H.From = FFrom;
  H.To = FTo;
  H.Subject = FSubject;
  std::string Script;
  if (!FileName.Empty()) {
    Script = SystemUnit::LoadFileToString(FileName.View(), false, true);
    if (Script.empty()) Script = FileName.Str();
  } else if (P) {
    Script = *P;
  }
  if (!Script.empty()) ProceedCommands(SMTPConnection, Script, SafeMode, SmartFromEvaluation, H);
  SMTPUnit::WriteHeader(F, H.From, H.To, H.Subject, ClientSocket, NoSubject, H.MessageID, ContentType && !H.MIME, {});
  if (!H.Extra.empty()) {
    if (H.MIME && !HasLineStarting(H.Extra, "MIME-Version: 1.0")) H.Extra = "MIME-Version: 1.0\r\n" + H.Extra;
    FileUnit::SafeWrite(F, H.Extra);
  }
  if (Script.find("$$") != std::string::npos) {
    std::string Value;
    if (HandleSetProceedItem(Script, &SMTPConnection, "$$setsender", Value, false))
      SMTPConnection.From.Assign(Value);
    if (HandleSetProceedItem(Script, &SMTPConnection, "$$setrecipient", Value, false)) FTo = Value;
  }
}

void ProcessSetFile(std::string& Data, SMTPUnit::TSMTPConnection& SMTPConnection) {
  const std::size_t End = Data.find("\r\n\r\n");
  const std::size_t HeaderSize = End == std::string::npos ? std::min<std::size_t>(3, Data.size()) : End + 4;
  std::string Header = Data.substr(0, HeaderSize);
  const std::string Body = Data.substr(HeaderSize);
  static constexpr std::pair<std::string_view, std::string_view> Commands[] = {
      {"$$setactualto", "To: "},          {"$$setactualfrom", "From: "},    {"$$setsubject", "Subject: "},
      {"$$setreplyto", "Reply-To: "},     {"$$setmessageid", "Message-Id: "}, {"$$setcontenttype", "Content-Type: "},
  };
  std::string Value;
  for (const auto& [Command, Name] : Commands)
    if (HandleSetProceedItem(Body, &SMTPConnection, Command, Value, false)) ChangeHeader(Header, Name, Value);
  if (HandleSetProceedItem(Body, &SMTPConnection, "$$setpartboundary", Value, false)) {
    std::string Type = MimeUnit::GetStringMIMEHeader(Header, "Content-Type: ");
    Type = rtl::Trim(Type.substr(0, std::min(Type.find(';'), Type.size())));
    if (Type.empty()) Type = "multipart/mixed";
    ChangeHeader(Header, "Content-Type: ", Type + "; boundary=\"" + BoundaryText(Value) + "\"");
  }
  Data = Header + Body;
}

}  // namespace SystemVariableUnit
