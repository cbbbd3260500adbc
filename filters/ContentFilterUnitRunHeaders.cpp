// Header edits of a rule (and of the delivery engine's own header
// settings), and the kind of a folder a rule copies into.

#include <cstring>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "filters/ContentFilterUnitRun.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitRecord.h"

namespace ContentFilterUnit {

namespace {

/// Extended syntax, case counts.
constexpr int32_t HeaderRegExFlags = 256;

/// A header line can never be broken into two by a value: line breaks go.
std::string DropLineBreaks(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (const char c : S)
    if (c != '\r' && c != '\n') R += c;
  return R;
}

bool HasHighBytes(std::string_view S) {
  for (const char c : S)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

/// Variables expanded, line breaks dropped, non-ASCII text as one encoded word.
std::string PrepareValue(SMTPUnit::TSMTPConnection& C, std::string_view V) {
  std::string R = DropLineBreaks(SystemVariableUnit::HandleResponseString(C, V, false, false));
  if (HasHighBytes(R)) R = MimeUnit::EncodeMIMELine(R, "utf-8", MimeUnit::meQuoted);
  return R;
}

}  // namespace

bool ParseHeaderEdit(std::string_view Line, THeaderEdit& Edit) {
  Edit = THeaderEdit{};
  if (Line.empty()) return false;
  Edit.Action = Line[0];
  std::string_view Rest = Line.substr(1);
  const std::size_t Colon = Rest.find(':');
  std::string Name = DropLineBreaks(Rest.substr(0, Colon));
  std::string Value = Colon == std::string_view::npos ? std::string() : rtl::Trim(Rest.substr(Colon + 1));
  if (!Name.empty() && Name[0] == '^') {
    Name.erase(0, 1);
    Edit.RegEx = true;
    const std::size_t Bars = Value.find("||");
    if (Bars != std::string::npos) {
      Edit.Replace = Value.substr(Bars + 2);
      Edit.HasReplace = true;
      Value.erase(Bars);
    }
  }
  Edit.Item = Name + ": ";
  Edit.Value = std::move(Value);
  return true;
}

void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Headers,
                                 bool FDelete) {
  SMTPUnit::TSMTPConnection& C = SMTPConnection;
  // The caller's file is deleted only when the caller says it is a working
  // copy; once an edit has written a file of its own, that one is ours.
  const std::string Original = C.FileName.Str();
  std::string Text(Headers);
  Text += '\n';
  std::size_t Start = 0;
  while (Start < Text.size()) {
    const std::size_t End = Text.find('\n', Start);
    const std::string_view Line = std::string_view(Text).substr(Start, End - Start);
    Start = End + 1;
    THeaderEdit E;
    if (!ParseHeaderEdit(Line, E)) continue;
    if (E.Action != '0' && E.Action != '1') continue;
    const bool Delete = FDelete || C.FileName.Str() != Original;

    std::string Value = PrepareValue(C, E.Value);
    if (E.RegEx) {
      bool Found = false;
      const std::string Current = MimeUnit::GetFileHeaderExtStringFull(C.FileName.View(), E.Item, Found);
      if (!Found || !RegEx::InitRegExLib() || !RegEx::regexsearch(Value, Current, HeaderRegExFlags)) continue;
      const std::string Replace = DropLineBreaks(SystemVariableUnit::HandleResponseString(C, E.Replace, false, false));
      if (Replace.find('$') != std::string::npos)
        Value = DropLineBreaks(RegEx::regexreplace(Value, Current, Replace, HeaderRegExFlags));
      else
        Value = Replace;
      if (HasHighBytes(Value)) Value = MimeUnit::EncodeMIMELine(Value, "utf-8", MimeUnit::meQuoted);
    }

    if (E.Action == '0') {
      bool Exists = false;
      (void)MimeUnit::GetFileHeaderExtStringFull(C.FileName.View(), E.Item, Exists);
      if (Exists)
        SMTPUnit::ChangeHeader(C, E.Item, Value, Delete, false);
      else
        SMTPUnit::AddHeader(C, E.Item, Value, Delete);
    } else {
      SMTPUnit::RemoveHeader(C, E.Item, Delete, E.Item.find('*') != std::string::npos);
    }
  }
}

int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser) {
  const std::size_t Colon = Folder.find(':');
  if (Colon != std::string::npos && Folder.substr(0, Colon).find('@') != std::string::npos) {
    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (AccountUnit::GetLocalAccount(Folder.substr(0, Colon), User, true)) {
      FUser = User;
      Folder = rtl::Trim(std::string_view(Folder).substr(Colon + 1));
      return 2;
    }
  }
  return SystemUnit::IsFullPath(Folder) ? 1 : 0;
}

}  // namespace ContentFilterUnit
