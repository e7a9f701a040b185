#pragma once
// Runs a program as a child process with given bytes on its standard input and collects what it
// writes to standard output, for end-to-end tests of the real executable.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

/// What to run and how.
struct Launch {
  std::string exe{};                   ///< Path of the program.
  std::vector<std::string> args{};     ///< Arguments after the program name.
  std::optional<std::string> input{};  ///< Bytes on a stdin pipe; none: stdin is /dev/null.
  bool keepInputOpen = false;          ///< Leave the stdin pipe open until the child ends.
  bool closedOutput = false;           ///< Stdout is a pipe whose reading end is already closed.
  std::vector<std::string> env{};      ///< "NAME=value" added to (or replacing in) ours.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);  ///< Then SIGKILL.
};

/// How the child ended and what it printed.
struct Outcome {
  std::string out{};      ///< Everything written to stdout (stderr is left as ours).
  int exitCode = -1;      ///< The exit status, or -1 when it did not exit normally.
  int signal = 0;         ///< The signal that ended it, or 0.
  bool killed = false;    ///< True when the deadline passed and it was killed.
  std::string failure{};  ///< Non-empty when the child could not be started or watched.
};

/// Runs the program to its end (or its deadline) and returns the outcome. Thread-safe; never
/// throws. SIGPIPE is set to "ignore" in this process, but the child starts with the default.
Outcome RunProcess(const Launch& launch);

}  // namespace support
