/*
 * Asks for a user name and password on the terminal and hands them back as UTF-16. GetUserPass
 * loads the caller's values into a TLogonDlg, whose Execute copies them into a fixed-size
 * LogonInfo record, lets RunDialog edit that record, and takes the fields back only after a
 * confirmed run. End of input at a prompt counts as Cancel.
 */
#include "Components/Lib/LogonDlgUnit.h"

#include <algorithm>
#include <cstdio>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/Terminal.h"

namespace LogonDlgUnit {

namespace {

bool IsHighSurrogate(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }

// The first Max units of S, without splitting a surrogate pair.
std::u16string_view Cut(std::u16string_view S, size_t Max) {
  if (S.size() <= Max) return S;
  size_t N = Max;
  // A high surrogate as the last kept unit would lose its partner, so it goes too: with Max 2, "a"
  // plus a surrogate pair is cut to "a".
  if (N > 0 && IsHighSurrogate(S[N - 1])) --N;
  return S.substr(0, N);
}

// Wipes a wide string's characters before it is released.
void Wipe(std::u16string& S) {
  rtl::SecureZero(S.data(), S.size() * sizeof(char16_t));
  S.clear();
}

void Wipe(std::string& S) {
  rtl::SecureZero(S.data(), S.size());
  S.clear();
}

// Reads one answer into an edit field of Info; false at the end of input.
bool Ask(std::string_view Prompt, bool Echo, std::u16string& Answer) {
  rtl::WriteTerminal(Prompt);
  std::string Line;
  const bool Ok = rtl::ReadTerminalLine(Line, Echo);
  Answer = rtl::UTF8Decode(Line);
  Wipe(Line);
  return Ok;
}

// The dialog itself: fills the edit fields of Info; false for Cancel.
bool RunDialog(LogonInfo& Info, bool ShowSave) {
  rtl::WriteTerminal("\n" + rtl::UTF8Encode(Info.szCaption) + "\n");
  std::u16string Name(Info.szUserName);
  std::u16string Pass(Info.szPassword);
  std::u16string Answer;
  bool Ok = true;
  // A preset name is only displayed and cannot be changed here; the prompt appears just for an
  // empty one.
  if (Name.empty()) {
    Ok = Ask("User Name: ", true, Answer);
    Name = Answer;
  } else {
    rtl::WriteTerminal("User Name: " + rtl::UTF8Encode(Name) + "\n");
  }
  if (Ok) {
    Ok = Ask("Password: ", false, Answer);
    // An empty answer keeps the preset password.
    if (!Answer.empty()) Pass = Answer;
  }
  Wipe(Answer);
  if (Ok && ShowSave) {
    Ok = Ask("Save Password [y/N]: ", true, Answer);
    // Only the first character counts, so "yes" saves while " y" does not.
    if (Ok) Info.bSavePassword = !Answer.empty() && (Answer[0] == u'y' || Answer[0] == u'Y');
  }
  if (Ok) {
    WStrPCopy(Info.szUserName, Cut(Name, MaxEnteredLength));
    WStrPCopy(Info.szPassword, Cut(Pass, MaxEnteredLength));
  }
  Wipe(Name);
  Wipe(Pass);
  Wipe(Answer);
  return Ok;
}

}  // namespace

char16_t* WStrPCopy(char16_t* Dest, size_t DestSize, std::u16string_view Source) {
  if (!Dest || DestSize == 0) return Dest;
  // One unit is held back for the terminating zero; DestSize counts char16_t units, not bytes.
  const std::u16string_view Part = Cut(Source, DestSize - 1);
  std::copy(Part.begin(), Part.end(), Dest);
  Dest[Part.size()] = 0;
  return Dest;
}

void ShowError(std::u16string_view Msg) {
  const std::string Text = rtl::UTF8Encode(Msg) + "\n";
  std::fwrite(Text.data(), 1, Text.size(), stderr);
}

TLogonDlg::~TLogonDlg() { Wipe(fPassword); }

void TLogonDlg::SetPassword(std::u16string_view Value) {
  // Wiping comes first because the assignment may release the old buffer. Value must therefore not
  // view fPassword itself.
  Wipe(fPassword);
  fPassword = Value;
}

bool TLogonDlg::Execute() {
  try {
    if (fCaption.empty()) fCaption = u"Logon";
    // No terminal: the dialog cannot be shown, which counts as not confirmed.
    if (!rtl::StdInIsTerminal()) return false;
    LogonInfo Info;
    WStrPCopy(Info.szCaption, fCaption);
    WStrPCopy(Info.szUserName, fUserName);
    WStrPCopy(Info.szPassword, fPassword);
    Info.bSavePassword = false;
    const bool Ok = RunDialog(Info, fShowSave);
    if (Ok) {
      fUserName = Info.szUserName;
      SetPassword(Info.szPassword);
      fSavePassword = Info.bSavePassword;
    }
    rtl::SecureZero(&Info, sizeof Info);
    return Ok;
  } catch (...) {
    return false;
  }
}

bool GetUserPass(WideString& User, WideString& Pass, std::u16string_view Caption,
                 rtl::TObject* AOwner) {
  TLogonDlg Dlg(AOwner);
  Dlg.SetUserName(User);
  Dlg.SetPassword(Pass);
  Dlg.SetCaption(Caption);
  Dlg.SetShowSave(false);
  const bool Result = Dlg.Execute();
  // After Cancel the caller's User and Pass stay as they were.
  if (Result) {
    User = Dlg.UserName();
    Pass = Dlg.Password();
  }
  return Result;
}

}  // namespace LogonDlgUnit
