/*
 * Drives the console logon dialog through a pseudo terminal put in place of standard input and
 * checks what it returns, shows and leaves alone. A test types its answers first, since Execute
 * runs on the same thread; they wait in the terminal's queue until the dialog reads them. Screen
 * then collects the output. The string copy helper is tested directly on a small buffer.
 */
#include "Components/Lib/LogonDlgUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

using namespace LogonDlgUnit;

namespace {

// Puts a pseudo terminal on standard input for the life of the object: what
// the test types goes to the dialog, what the dialog writes can be read back.
class FakeTerminal {
 public:
  // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process. A
  // constructor cannot use ASSERT macros, so success is reported through Ok, which stays false if
  // a step fails.
  FakeTerminal() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
    SavedStdIn = dup(0);
    if (Slave >= 0 && SavedStdIn >= 0) Ok = dup2(Slave, 0) == 0;
  }
  // Descriptor 0 is restored before the slave is closed, so later tests find the original standard
  // input again.
  ~FakeTerminal() {
    if (SavedStdIn >= 0) {
      dup2(SavedStdIn, 0);
      close(SavedStdIn);
    }
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  void Type(const std::string& Keys) { ASSERT_EQ(write(Master, Keys.data(), Keys.size()), ssize_t(Keys.size())); }
  std::string Screen() {
    std::string All;
    // Without O_NONBLOCK the last read would wait for more output; with it, read returns -1 once
    // the queue is drained and the loop ends.
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    char Buf[512];
    for (ssize_t N; (N = read(Master, Buf, sizeof Buf)) > 0;) All.append(Buf, static_cast<size_t>(N));
    return All;
  }
  bool Ok = false;

 private:
  int Master = -1, Slave = -1, SavedStdIn = -1;
};

// The end of the input on a terminal line (Ctrl-D at the start of a line).
const std::string EndOfInput = "\x04";

TEST(LogonDlg, WithoutTerminalNothingIsConfirmed) {
  const int Saved = dup(0);
  const int Null = open("/dev/null", O_RDONLY);
  dup2(Null, 0);
  TLogonDlg Dlg;
  Dlg.SetUserName(u"bob");
  Dlg.SetPassword(u"old");
  const bool Result = Dlg.Execute();
  // Standard input is put back before the first EXPECT, and the result is held in a variable until
  // then.
  dup2(Saved, 0);
  close(Saved);
  close(Null);
  EXPECT_FALSE(Result);
  EXPECT_EQ(Dlg.UserName(), u"bob");
  EXPECT_EQ(Dlg.Password(), u"old");
  EXPECT_EQ(Dlg.Caption(), u"Logon");
}

TEST(LogonDlg, AsksForNameAndPasswordUnderTheCaption) {
  FakeTerminal T;
  ASSERT_TRUE(T.Ok);
  T.Type("alice\nsecret\n");
  TLogonDlg Dlg;
  ASSERT_TRUE(Dlg.Execute());
  EXPECT_EQ(Dlg.UserName(), u"alice");
  EXPECT_EQ(Dlg.Password(), u"secret");
  EXPECT_FALSE(Dlg.SavePassword());
  const std::string Screen = T.Screen();
  EXPECT_NE(Screen.find("Logon"), std::string::npos);
  EXPECT_NE(Screen.find("User Name: "), std::string::npos);
  EXPECT_NE(Screen.find("Password: "), std::string::npos);
}

TEST(LogonDlg, PresetNameStartsAtThePasswordAndCutsLongTexts) {
  FakeTerminal T;
  ASSERT_TRUE(T.Ok);
  const std::u16string LongName(70, u'n');
  T.Type(std::string(40, 'p') + "\n");
  TLogonDlg Dlg;
  Dlg.SetCaption(u"Proxy \u00e9");
  Dlg.SetUserName(LongName);
  ASSERT_TRUE(Dlg.Execute());
  // Shown cut to 63, returned cut to 31.
  const std::string Screen = T.Screen();
  EXPECT_NE(Screen.find("Proxy \xC3\xA9"), std::string::npos);
  EXPECT_NE(Screen.find("User Name: " + std::string(63, 'n') + "\r\n"), std::string::npos) << Screen;
  // The limit of 31 also applies to a preset name that was not typed: 70 characters go in, 31 come
  // back.
  EXPECT_EQ(Dlg.UserName(), std::u16string(31, u'n'));
  EXPECT_EQ(Dlg.Password(), std::u16string(31, u'p'));
}

TEST(LogonDlg, EmptyAnswerKeepsThePresetPasswordAndSaveIsAsked) {
  FakeTerminal T;
  ASSERT_TRUE(T.Ok);
  T.Type("\ny\n");
  TLogonDlg Dlg;
  Dlg.SetUserName(u"bob");
  Dlg.SetPassword(u"stored");
  Dlg.SetShowSave(true);
  ASSERT_TRUE(Dlg.Execute());
  EXPECT_EQ(Dlg.Password(), u"stored");
  EXPECT_TRUE(Dlg.SavePassword());
}

TEST(LogonDlg, EndOfInputIsCancel) {
  FakeTerminal T;
  ASSERT_TRUE(T.Ok);
  T.Type("alice\n" + EndOfInput);
  TLogonDlg Dlg;
  Dlg.SetPassword(u"keep");
  EXPECT_FALSE(Dlg.Execute());
  // The name was already answered when the input ended at the password, yet neither field changes:
  // cancel discards the partial entry.
  EXPECT_EQ(Dlg.UserName(), u"");
  EXPECT_EQ(Dlg.Password(), u"keep");
}

TEST(LogonDlg, GetUserPassReturnsTheEnteredValues) {
  FakeTerminal T;
  ASSERT_TRUE(T.Ok);
  T.Type("carol\npw\n");
  std::u16string User, Pass = u"x";
  EXPECT_TRUE(GetUserPass(User, Pass, u"Server"));
  EXPECT_EQ(User, u"carol");
  EXPECT_EQ(Pass, u"pw");
  // User is now "carol", so the end of input meets the password prompt and must leave the name as
  // it was.
  T.Type(EndOfInput);
  EXPECT_FALSE(GetUserPass(User, Pass, u"Server"));
  EXPECT_EQ(User, u"carol");
}

TEST(LogonDlg, WStrPCopyNeverOverruns) {
  char16_t Buf[4] = {u'#', u'#', u'#', u'#'};
  // The four-element array holds three characters and the terminator, so "abcdef" becomes "abc".
  WStrPCopy(Buf, u"abcdef");
  EXPECT_EQ(std::u16string(Buf), u"abc");
  // A surrogate pair is not split.
  WStrPCopy(Buf, u"ab\U0001F600");
  EXPECT_EQ(std::u16string(Buf), u"ab");
  // With size 0 there is no room even for a terminator: the buffer is returned untouched and still
  // starts with 'a'.
  EXPECT_EQ(WStrPCopy(Buf, 0, u"x"), Buf);
  EXPECT_EQ(Buf[0], u'a');
}

}  // namespace
