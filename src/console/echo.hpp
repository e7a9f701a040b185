#pragma once
// Hides what is typed at a terminal while a secret is read.

#include <string_view>

namespace console {

/// While it lives, the terminal on `fd` (when `fd` is one) does not echo what is typed. The
/// previous settings come back when it ends, and also when SIGHUP, SIGINT, SIGQUIT or SIGTERM
/// ends the process meanwhile (restored first, then the process dies by that signal). A stop
/// (SIGTSTP, SIGTTIN, SIGTTOU) restores them too before the process stops; once it is continued
/// in the foreground, echo goes off again, what was typed and not yet read is discarded and
/// `again` is written to the terminal, so that the secret is typed afresh after the prompt. At
/// most one may live at a time. On anything but a terminal it does nothing.
class EchoOff {
 public:
  /// Turns echo off on `fd` if it is a terminal; `again` (the prompt) must outlive the object.
  explicit EchoOff(int fd, std::string_view again = {});
  /// Restores the terminal's settings and the signal dispositions it replaced.
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// True when echo was on and has been turned off, so that the caller stands in for it.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

/// Puts back the settings of the terminal that a living EchoOff hides, for a process about to
/// end without unwinding, and discards what was typed of the token and not yet read.
/// Async-signal-safe; does nothing when no terminal is hidden.
void RestoreTerminal();

}  // namespace console
