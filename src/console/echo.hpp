#pragma once
// Hides what is typed at a terminal while a secret is read.

namespace console {

/// While it lives, the terminal on `fd` (when `fd` is one) does not echo what is typed. The
/// previous settings come back when it ends, and also when SIGHUP, SIGINT, SIGQUIT or SIGTERM
/// ends the process meanwhile (restored first, then the process dies by that signal). At most
/// one may live at a time. On anything but a terminal it does nothing.
class EchoOff {
 public:
  /// Turns echo off on `fd` if it is a terminal.
  explicit EchoOff(int fd);
  /// Restores the terminal's settings and the signal dispositions it replaced.
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// True when echo was on and has been turned off, so that the caller stands in for it.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace console
