#pragma once
// The console status view: one line on standard output per report.

#include <string>

#include "protocol/request.hpp"

namespace view {

/// The view. Spelled with a capital so that it never meets the C library's `stdout`, which may be
/// a macro.
class Stdout {
 public:
  /// A view that prints the service's texts byte for byte, or, for a `terminal`, with every
  /// character a terminal would act on shown escaped (see utf8::EscapeForTerminal).
  explicit Stdout(bool terminal = false) : terminal_(terminal) {}

  /// Prints one line for the report: a status line when it names a server, an error line otherwise.
  void Write(const protocol::Response& r) const;

  /// The status line "%15s: %s\n" (width in characters shown) for a report that names a server.
  static std::string FormatServer(const protocol::Response& r, bool terminal = false);
  /// The error line "[error] %d: %s\n" for a report that names no server.
  static std::string FormatMessage(const protocol::Response& r, bool terminal = false);

 private:
  void writeServer(const protocol::Response& r) const;
  void writeMessage(const protocol::Response& r) const;

  bool terminal_;
};

/// A new console view, escaping when standard output is a terminal; prints nothing.
Stdout NewStdout();

}  // namespace view
