/*
 * Saves the terminal's settings, turns off line input and echo, and puts the saved settings back
 * only if the change was made.
 */
#include "server/host/raw_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace kest::server {

static_assert(sizeof(termios) <= 128, "the saved terminal settings must fit");

RawTerminal::RawTerminal(int fd) : fd(fd) {
  if (!isatty(fd)) return;
  termios original{};
  if (tcgetattr(fd, &original) != 0) return;
  std::memcpy(saved, &original, sizeof(original));
  termios raw = original;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_lflag |= ISIG;
  // A read returns once one byte is there, with no timer running.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active = tcsetattr(fd, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
  if (!active) return;
  termios original{};
  std::memcpy(&original, saved, sizeof(original));
  tcsetattr(fd, TCSANOW, &original);
}

}  // namespace kest::server
