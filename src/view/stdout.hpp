#pragma once
// The console status view: one line on standard output per report.

#include <string>

#include "protocol/request.hpp"

namespace view {

/// The view; it keeps no state, so any two behave alike. Spelled with a capital so that it never
/// meets the C library's `stdout`, which may be a macro.
class Stdout {
 public:
  /// Prints one line for the report: a status line when it names a server, an error line otherwise.
  void Write(const protocol::Response& r) const;

  /// The status line "%15s: %s\n" (width in characters) for a report that names a server.
  static std::string FormatServer(const protocol::Response& r);
  /// The error line "[error] %d: %s\n" for a report that names no server.
  static std::string FormatMessage(const protocol::Response& r);

 private:
  void writeServer(const protocol::Response& r) const;
  void writeMessage(const protocol::Response& r) const;
};

/// A new console view; prints nothing.
Stdout NewStdout();

}  // namespace view
