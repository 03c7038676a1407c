// RawTerminal: puts a terminal into character-at-a-time input without echo for
// as long as it exists, and restores the settings it found when destroyed.
// The signal keys (Ctrl-C) keep working, so the operator can always stop the
// server. Not a terminal, or settings that cannot be changed: nothing happens.
#pragma once

namespace kest::server {

class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool Active() const { return active; }

 private:
  int fd;
  bool active = false;
  unsigned char saved[128] = {};  // the termios found at construction
};

}  // namespace kest::server
