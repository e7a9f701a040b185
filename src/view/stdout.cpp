#include "view/stdout.hpp"

#include <unistd.h>

#include <string_view>

#include "console/print.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace view {
namespace {

constexpr std::size_t kNameWidth = 15;

}  // namespace

void Stdout::Write(const protocol::Response& r) const {
  if (!r.Server.empty()) {
    writeServer(r);
  } else {
    writeMessage(r);
  }
}

std::string Stdout::FormatServer(const protocol::Response& r, bool terminal) {
  std::string_view name = r.Server;
  name = name.substr(0, name.find('.'));
  // On a terminal the service must not be able to move the cursor, recolour, reverse or forge
  // lines: what it sent is shown, not obeyed.
  const std::string escaped = terminal ? utf8::EscapeForTerminal(name) : std::string();
  if (terminal) name = escaped;
  std::string_view word = r.Code != 200 ? "Error" : r.Reconciled ? "OK" : "Stale";
  // The column counts characters, not bytes, so that names in any script line up.
  std::size_t chars = utf8::CountChars(name);
  std::string line(chars < kNameWidth ? kNameWidth - chars : 0, ' ');
  line.append(name).append(": ").append(word).append("\n");
  return line;
}

std::string Stdout::FormatMessage(const protocol::Response& r, bool terminal) {
  return "[error] " + std::to_string(r.Code) + ": " +
         (terminal ? utf8::EscapeForTerminal(r.Message) : r.Message) + "\n";
}

void Stdout::writeServer(const protocol::Response& r) const {
  console::Print(FormatServer(r, terminal_));
}

void Stdout::writeMessage(const protocol::Response& r) const {
  console::Print(FormatMessage(r, terminal_));
}

Stdout NewStdout() { return Stdout(::isatty(STDOUT_FILENO) == 1); }

}  // namespace view
