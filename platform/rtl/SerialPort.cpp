/*
 * Drives a serial line through termios with a non-blocking descriptor and time-outs kept by poll.
 * Open claims the device, sets it up and stores the descriptor once the steps have succeeded; an
 * FHandle of -1 means closed. ReadByte and Write try the transfer first and poll when the device
 * is not ready, against one deadline on the steady clock, so repeated wake-ups do not lengthen the
 * wait. No lock guards FHandle, so threads that share a port must order their calls themselves.
 */
#include "platform/rtl/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rtl {

namespace {

bool BaudConstant(int Baud, speed_t& Speed) {
  struct TEntry {
    int Baud;
    speed_t Speed;
  };
  static const TEntry Table[] = {
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {921600, B921600},
      {1000000, B1000000}, {2000000, B2000000}, {4000000, B4000000},
  };
  for (const auto& E : Table)
    if (E.Baud == Baud) {
      Speed = E.Speed;
      return true;
    }
  return false;
}

void SetError(std::string* Error, const std::string& Text) {
  if (Error) *Error = Text;
}

}  // namespace

bool TSerialPort::Open(const std::string& Path, int Baud, std::string* Error) {
  Close();
  speed_t Speed;
  if (!BaudConstant(Baud, Speed)) {
    SetError(Error, "unsupported speed " + std::to_string(Baud));
    return false;
  }
  const int H = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (H < 0) {
    SetError(Error, std::strerror(errno));
    return false;
  }
  // Builds the text before the close, which may change errno, and returns false so that a failed
  // step needs one statement.
  auto Fail = [&](const char* What) {
    SetError(Error, std::string(What) + ": " + std::strerror(errno));
    ::close(H);
    return false;
  };
  if (!::isatty(H)) {
    errno = ENOTTY;
    return Fail("not a terminal");
  }
  // one user at a time: the advisory lock keeps out every other user of
  // this layer, TIOCEXCL every later open of the device
  if (::flock(H, LOCK_EX | LOCK_NB) != 0) return Fail("in use");
  if (::ioctl(H, TIOCEXCL) != 0) return Fail("exclusive use");
  termios T{};
  if (::tcgetattr(H, &T) != 0) return Fail("tcgetattr");
  ::cfmakeraw(&T);
  // cfmakeraw leaves CSTOPB and CRTSCTS as the last user of the device set them, so they are
  // cleared here.
  T.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  T.c_cflag |= CS8 | CLOCAL | CREAD;
  T.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 an idle line may give a read of 0 bytes instead of EAGAIN; ReadByte takes
  // either as nothing received yet.
  T.c_cc[VMIN] = 0;
  T.c_cc[VTIME] = 0;
  if (::cfsetispeed(&T, Speed) != 0 || ::cfsetospeed(&T, Speed) != 0) return Fail("speed");
  if (::tcsetattr(H, TCSANOW, &T) != 0) return Fail("tcsetattr");
  FHandle = H;
  return true;
}

void TSerialPort::Close() {
  if (FHandle < 0) return;
  ::ioctl(FHandle, TIOCNXCL);
  ::close(FHandle);
  FHandle = -1;
}

// With a TimeoutMs of 0 or below, a byte that is already waiting is still returned, and otherwise
// 0 comes back without a poll.
int TSerialPort::ReadByte(char& Byte, int TimeoutMs) {
  if (FHandle < 0) return -1;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    const ssize_t N = ::read(FHandle, &Byte, 1);
    if (N == 1) return 1;
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) return 0;
    pollfd P{FHandle, POLLIN, 0};
    const int R = ::poll(&P, 1, static_cast<int>(Left));
    if (R < 0 && errno != EINTR) return -1;
    if (R > 0 && (P.revents & POLLIN) == 0 && (P.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // a hung-up pseudo-terminal reports POLLHUP at once: wait out the
      // time-out as a silent line would, so that callers see one behaviour
      ::poll(nullptr, 0, static_cast<int>(Left));
      return 0;
    }
  }
}

// A port that takes 10 of 25 bytes is offered the other 15 at once; the deadline is looked at when
// a write moves nothing.
size_t TSerialPort::Write(std::string_view Data, int TimeoutMs) {
  if (FHandle < 0) return 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::write(FHandle, Data.data() + Done, Data.size() - Done);
    if (N > 0) {
      Done += static_cast<size_t>(N);
      continue;
    }
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) break;
    pollfd P{FHandle, POLLOUT, 0};
    if (::poll(&P, 1, static_cast<int>(Left)) < 0 && errno != EINTR) break;
  }
  return Done;
}

void TSerialPort::FlushInput() {
  if (FHandle >= 0) ::tcflush(FHandle, TCIFLUSH);
}

}  // namespace rtl
