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
  const std::string escaped = terminal ? utf8::EscapeForTerminal(r.Message) : std::string();
  const std::string_view message = terminal ? std::string_view(escaped) : r.Message;
  // Sized once: a message of many megabytes must not be copied again as the line grows.
  const std::string code = std::to_string(r.Code);
  std::string line;
  line.reserve(8 + code.size() + 2 + message.size() + 1);
  line.append("[error] ").append(code).append(": ").append(message).append("\n");
  return line;
}

void Stdout::writeServer(const protocol::Response& r) const {
  console::Print(FormatServer(r, terminal_));
}

void Stdout::writeMessage(const protocol::Response& r) const {
  console::Print(FormatMessage(r, terminal_));
}

Stdout NewStdout() { return Stdout(::isatty(STDOUT_FILENO) == 1); }

}  // namespace view
