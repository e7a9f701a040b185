#include "main/dialogue.hpp"

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "console/echo.hpp"
#include "console/print.hpp"

namespace app {

tovu::Result<std::unique_ptr<protocol::Request>> Dialogue(AnswerReader& in, int terminal) {
  tovu::Secret token;
  bool hidden = false;
  {
    // The token is a secret: it must not stand on the screen. Echo goes off before the prompt
    // so that nothing typed right after it shows. After a stop (^Z) and `fg` the prompt comes
    // again and the token is typed afresh.
    constexpr std::string_view kTokenPrompt = "Tovu Token: ";
    console::EchoOff echo_off(terminal, kTokenPrompt);
    token = inputSecret(in, kTokenPrompt);
    hidden = echo_off.active();
  }
  // The line end the terminal did not echo goes where the echo would have gone: to the terminal,
  // so that stdout redirected to a file or pipe holds exactly the dialogue's own output.
  if (hidden) console::PrintTo(terminal, "\n");
  // A terminal's line holds at most 4,095 characters and its line feed: a longer one is cut to
  // that, the rest dropped, with nothing to tell the two apart. A line that fills it may have
  // been cut, and the service would refuse the token; the note goes to the terminal, as the echo
  // would, and shows nothing of the token.
  constexpr std::size_t kTerminalLine = 4096;
  if (hidden && in.LineSize() >= kTerminalLine) {
    console::PrintTo(terminal,
                     "(the token fills a terminal line, 4095 characters, and may have been cut "
                     "there: a longer token must come through a pipe)\n");
  }
  std::string type =
      input(in, "Please select the resource type:\n\t1. CDN\n\t2. DNS\n[default 1]: ");
  std::string ns = input(in, "Namespace: ");
  constexpr std::string_view kNamePrompt = "Resource Name: ";
  std::string name = input(in, kNamePrompt);

  // On a terminal that echoes, an ASCII name makes the rule as long as the line above it.
  console::Print(std::string(kNamePrompt.size() + name.size(), '-') + "\n");

  return protocol::NewRequest(std::move(token), protocol::ParseKind(type), std::move(name),
                              std::move(ns));
}

tovu::Result<std::unique_ptr<protocol::Request>> Dialogue() {
  return Dialogue(StdinAnswers(), STDIN_FILENO);
}

}  // namespace app
