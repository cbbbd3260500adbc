#pragma once
// LogonDlgUnit: asks the interactive user for a user name and a password.
// The programs of this system run as console programs or services, so the
// dialog is a short exchange on the terminal of standard input: the caption,
// "User Name: " (skipped when a name is preset, so that input starts with the
// password), "Password: " (not echoed; an empty answer keeps a preset
// password) and, with ShowSave, "Save Password [y/N]: ". The end of the
// input at any question counts as Cancel. Without a terminal on standard
// input nothing is asked and the answer is "not confirmed".

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace LogonDlgUnit {

using WideString = std::u16string;

/// Units of each text of `LogonInfo`, the terminating zero included.
inline constexpr size_t LogonTextSize = 64;
/// Most units a typed user name or password keeps.
inline constexpr size_t MaxEnteredLength = 31;

/// What the dialog works on; texts are zero-terminated UTF-16.
struct LogonInfo {
  char16_t szCaption[LogonTextSize] = {};
  char16_t szUserName[LogonTextSize] = {};
  char16_t szPassword[LogonTextSize] = {};
  bool bSavePassword = false;
};

/// Copies Source into Dest (DestSize units) with its terminating zero,
/// cutting it to DestSize - 1 units (never inside a surrogate pair). Returns
/// Dest; nothing is written when DestSize is 0.
char16_t* WStrPCopy(char16_t* Dest, size_t DestSize, std::u16string_view Source);
template <size_t N>
char16_t* WStrPCopy(char16_t (&Dest)[N], std::u16string_view Source) {
  return WStrPCopy(Dest, N, Source);
}

/// Shows Msg to the user (on standard error).
void ShowError(std::u16string_view Msg);

/// The logon dialog component. The owner is kept, not owned.
class TLogonDlg : public rtl::TObject {
 public:
  explicit TLogonDlg(rtl::TObject* AOwner = nullptr) : FOwner(AOwner) {}
  ~TLogonDlg() override;

  /// Asks (see the top of this header). An empty Caption shows "Logon"; the
  /// preset texts are shown cut to 63 units. On OK `UserName` and `Password`
  /// take the entered texts cut to 31 units and `SavePassword` the answer to
  /// the save question (false unless ShowSave); the result is true.
  /// Otherwise nothing changes and the result is false. Never raises.
  bool Execute();

  const WideString& Caption() const { return fCaption; }
  void SetCaption(std::u16string_view Value) { fCaption = Value; }
  const WideString& UserName() const { return fUserName; }
  void SetUserName(std::u16string_view Value) { fUserName = Value; }
  const WideString& Password() const { return fPassword; }
  void SetPassword(std::u16string_view Value);
  bool ShowSave() const { return fShowSave; }
  void SetShowSave(bool Value) { fShowSave = Value; }
  bool SavePassword() const { return fSavePassword; }
  void SetSavePassword(bool Value) { fSavePassword = Value; }
  rtl::TObject* Owner() const { return FOwner; }

 private:
  rtl::TObject* FOwner;
  WideString fCaption;
  WideString fUserName;
  WideString fPassword;
  bool fShowSave = false;
  bool fSavePassword = false;
};

/// Runs a dialog with UserName = User, Password = Pass and the caption,
/// without the save question; on OK User and Pass take the entered values.
/// Returns `Execute`'s result.
bool GetUserPass(WideString& User, WideString& Pass, std::u16string_view Caption,
                 rtl::TObject* AOwner = nullptr);

}  // namespace LogonDlgUnit
