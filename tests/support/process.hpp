#pragma once
// Runs a program as a child process for the end-to-end tests: its standard input from given
// bytes, /dev/null or a pseudo-terminal, its output collected while it runs.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/hang.hpp"

namespace support {

/// Which standard streams of the child are a pseudo-terminal. With any of them, the child leads a
/// new session whose controlling terminal that is, in its usual modes (echo, canonical input,
/// line feeds written as CR LF).
enum class Terminal {
  kNone,    ///< No terminal.
  kOutput,  ///< Stdout only; stdin as `input` says.
  kInput,   ///< Stdin and stderr; stdout is a pipe. What it shows goes to Outcome::screen.
  kAll,     ///< Stdin, stdout and stderr.
};

/// What to run and how.
struct Launch {
  std::string exe{};                   ///< Path of the program.
  std::vector<std::string> args{};     ///< Arguments after the program name.
  std::optional<std::string> input{};  ///< Bytes on a stdin pipe; none: stdin is /dev/null.
  bool keepInputOpen = false;          ///< Leave the stdin pipe open until CloseInput or the end.
  bool closedOutput = false;           ///< Stdout is a pipe whose reading end is already closed.
  std::vector<std::string> env{};      ///< "NAME=value" added to (or replacing in) ours.
  bool onlyEnv = false;                ///< The child's environment is `env` alone.
  Terminal terminal = Terminal::kNone;
  std::filesystem::path dir{};  ///< Working directory; empty: ours.
  std::filesystem::path log{};  ///< When set, stdout and stderr are appended to this file.
  std::optional<std::pair<uid_t, gid_t>> user{};  ///< Run as this user and group (as root).
  bool dieWithUs = false;  ///< SIGKILLed when the thread that started it ends (a test crashed).
  std::chrono::steady_clock::duration deadline = kHang;  ///< RunProcess.
};

/// How the child ended and what it printed.
struct Outcome {
  std::string out{};      ///< Everything written to stdout (stderr is left as ours).
  std::string screen{};   ///< Terminal::kInput: everything the terminal showed.
  int exitCode = -1;      ///< The exit status, or -1 when it did not exit normally.
  int signal = 0;         ///< The signal that ended it, or 0.
  bool killed = false;    ///< True when the time ran out and it was killed.
  std::string failure{};  ///< Non-empty when the child could not be started or watched.
};

/// A running child. Every child starts with SIGPIPE at its default and no core file limit above
/// zero, whatever this process does; this process ignores SIGPIPE from the first start on.
class Process {
 public:
  /// Starts it. Check error().
  explicit Process(const Launch& launch);
  /// Kills a child still running, then reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Why it could not be started; empty when it runs.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  /// This side of the pseudo-terminal, -1 without one (for tcgetattr, say).
  int terminal() const { return master_; }

  /// Types `keys` at the terminal.
  bool Type(std::string_view keys);
  /// Closes the stdin pipe kept open.
  void CloseInput();
  /// Waits until stdout holds `text`; false after `limit`, or once stdout has ended without it.
  bool WaitFor(std::string_view text, std::chrono::steady_clock::duration limit);
  /// What stdout has held so far.
  std::string Output() const;
  /// True once the child has ended; does not wait.
  bool Exited() const;
  /// Waits until the child has ended and its output is read to the end; kills it after `limit`.
  Outcome Finish(std::chrono::steady_clock::duration limit);
  /// Sends `signal`; SIGKILL when it has not ended after `grace`. Then Finish.
  Outcome Stop(int signal, std::chrono::steady_clock::duration grace);

 private:
  void Pump();
  void Wake();
  void Kill();

  std::string error_;
  std::string exe_;
  bool signalled_ = false;  // Stop sent a signal
  pid_t pid_ = -1;
  int exited_ = -1;  // pidfd: readable once the child has ended
  int master_ = -1;  // the pseudo-terminal
  int out_ = -1;     // stdout's reading end (may be master_)
  int screen_ = -1;  // the terminal, when stdout is not it (master_)
  int in_ = -1;      // stdin's writing end
  int wake_ = -1;    // eventfd that wakes the pump
  std::string pending_;
  bool keep_input_ = false;
  bool reaped_ = false;
  Outcome outcome_;
  std::thread pump_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool close_input_ = false;  // under mu_
  bool stop_ = false;         // under mu_
  bool out_ended_ = false;    // under mu_
  bool pumped_ = false;       // under mu_
};

/// Runs the program to its end (or `launch.deadline`) and returns the outcome. Thread-safe;
/// never throws.
Outcome RunProcess(const Launch& launch);

/// The state letter ('R', 'S', 'T', 'Z'...) in a process's or thread's stat file under /proc
/// (`/proc/PID/stat`, `/proc/PID/task/TID/stat`); 0 when it cannot be read.
char ProcState(const std::filesystem::path& stat);

/// Waits until the stat file `stat` (see ProcState) says `state`, looking again every
/// millisecond; false once it says 'Z' or cannot be read (ended), or after kHang.
bool WaitForState(const std::filesystem::path& stat, char state);
/// WaitForState for the process `pid`.
bool WaitForState(pid_t pid, char state);

/// The size of the address space of process `pid` in bytes (VmSize in /proc/PID/status), or 0
/// when it cannot be read.
rlim_t AddressSpace(pid_t pid);

}  // namespace support
