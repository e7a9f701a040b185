// The dialogue of the real program: bytes on its standard input, exact bytes on its standard
// output, and its exit status; through pipes, /dev/null and a terminal.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {
namespace dialogue_e2e_test {

using support::kPrompts;
using support::Rule;

// Complete answers hand over to the run loop, which must not reach any real address from a test.
const std::vector<std::string> kNoNetwork = {
    "HTTPS_PROXY=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9", "NO_PROXY=", "no_proxy="};

struct Case {
  const char* what;
  std::optional<std::string> input;  // none: /dev/null
  std::string out;
};

// The reading rules, the kind mapping and the validation have their tables in the tests of
// their units (input, request, dialogue); these runs show them wired to the real standard input
// and exit status, for each way input can end.
TEST(EndToEndDialogue, MissingAnswersEndWithTheRuleAndOneErrorLine) {
  const std::string token_missing = kPrompts + Rule(15) + "[error] token must be provided\n";
  const std::string name_missing = kPrompts + Rule(15) + "[error] name must be provided\n";
  const Case cases[] = {
      {"stdin empty from the start", std::nullopt, token_missing},
      {"an empty pipe", "", token_missing},
      {"four blank lines", "\n\n\n\n", token_missing},
      {"token only, then the end", "tok", name_missing},
      {"name but no token", "\n1\nns\nabc\n",
       kPrompts + Rule(18) + "[error] token must be provided\n"},
      {"blanks, tabs, CR LF and second words around the answers",
       " \ttok extra\r\n\t2 1\r\n \r\n  abc\t def\r\n",
       kPrompts + Rule(18) + "[error] namespace must be provided\n"},
      {"an invalid byte stands as U+FFFD", "tok\n\n\nab\xFF\n",
       kPrompts + Rule(20) + "[error] namespace must be provided\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = support::RunProcess({.exe = TOVU_EXE, .input = c.input, .env = kNoNetwork});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.killed);
  }
}

// All four answers on a pipe that stays open: the program must not wait for more input, and
// prints nothing but the prompts and the rule before the run loop takes over.
TEST(EndToEndDialogue, CompleteAnswersHandOverWithoutReadingOn) {
  for (std::string input : {"tok\n2\nns\nabc\n", "tok\n1\nns\nabc"}) {
    SCOPED_TRACE(input);
    auto r = support::RunProcess({.exe = TOVU_EXE,
                                  .input = input,
                                  .keepInputOpen = input.back() == '\n',
                                  .env = kNoNetwork});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out.substr(0, kPrompts.size() + 19), kPrompts + Rule(18));
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.signal, 0);
  }
}

// No reader from the start: the first prompt ends the run, by the program's own exit status
// rather than by SIGPIPE, and before it reads any answer.
TEST(EndToEndDialogue, AClosedOutputPipeEndsTheRunAtTheFirstPrompt) {
  auto r = support::RunProcess({.exe = TOVU_EXE,
                                .input = "tok\n1\nns\nname\n",
                                .keepInputOpen = true,
                                .closedOutput = true,
                                .env = kNoNetwork});
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 141);
  EXPECT_FALSE(r.killed);
}

// The program on a pseudo-terminal, as a user at a console would run it; its output goes to the
// terminal too, or to a pipe.
class EndToEndDialogueTerminal : public ::testing::Test {
 protected:
  void Start(bool output_to_pipe = false) {
    Run({.exe = TOVU_EXE,
         .terminal = output_to_pipe ? support::Terminal::kInput : support::Terminal::kAll});
  }
  // The program under a stand-in for a shell: the stand-in leads the terminal's session, keeps
  // interrupt keys (NOFLSH) from discarding typed input, ignores them itself, runs the program
  // with them at their defaults, writes "<gone N>" with the signal that ended it (0: none), then
  // reads one line from the terminal, as a shell reads its next command, and writes it back in
  // brackets.
  void StartUnderShell() {
    Run({.exe = "/bin/sh",
         .args = {"-c",
                  "stty noflsh; trap '' INT QUIT; env --default-signal=INT,QUIT \"$0\"; s=$?; "
                  "[ $s -gt 128 ] && s=$((s - 128)) || s=0; printf '<gone %d>' $s; "
                  "IFS= read -r line; printf '[%s\\n]' \"$line\"",
                  TOVU_EXE},
         .terminal = support::Terminal::kAll});
  }
  void Run(const support::Launch& launch) {
    program_.reset();  // the one before, with its terminal
    program_ = std::make_unique<support::Process>(launch);
    ASSERT_EQ(program_->error(), "");
  }

  // Waits until the program's output holds `text`.
  bool Await(const std::string& text) { return program_->WaitFor(text, support::kHang); }
  void Type(const std::string& keys) { ASSERT_TRUE(program_->Type(keys)); }
  // Answers the questions after the token ("1", nothing, "abc"); the output to its end is in
  // the outcome of Wait.
  void AnswerTheRestWithoutANamespace() {
    Type("1\n");
    ASSERT_TRUE(Await("Namespace: ")) << program_->Output();
    Type("\n");
    ASSERT_TRUE(Await("Resource Name: ")) << program_->Output();
    Type("abc\n");
  }
  bool Echoes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(program_->terminal(), &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits for the end of the program and of its output.
  support::Outcome Wait() {
    auto end = program_->Finish(support::kHang);
    EXPECT_FALSE(end.killed);
    return end;
  }

  std::unique_ptr<support::Process> program_;
};

TEST_F(EndToEndDialogueTerminal, TheTokenIsNotEchoedAndEchoComesBack) {
  Start();
  ASSERT_TRUE(Await("Tovu Token: ")) << program_->Output();
  EXPECT_FALSE(Echoes());
  Type("s3cret\n");
  ASSERT_TRUE(Await("[default 1]: ")) << program_->Output();
  EXPECT_TRUE(Echoes());
  AnswerTheRestWithoutANamespace();
  const auto end = Wait();
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(end.out,
            "Tovu Token: \r\n"
            "Please select the resource type:\r\n\t1. CDN\r\n\t2. DNS\r\n[default 1]: 1\r\n"
            "Namespace: \r\n"
            "Resource Name: abc\r\n"
            "------------------\r\n"
            "[error] namespace must be provided\r\n");
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_TRUE(Echoes());
}

// Answers typed at a terminal, output to a pipe: the pipe gets exactly the dialogue's bytes, and
// the line end that stands in for the token's echo goes to the terminal.
TEST_F(EndToEndDialogueTerminal, OutputToAPipeIsUnchanged) {
  Start(/*output_to_pipe=*/true);
  ASSERT_TRUE(Await("Tovu Token: ")) << program_->Output();
  EXPECT_FALSE(Echoes());
  Type("s3cret\n");
  ASSERT_TRUE(Await("[default 1]: ")) << program_->Output();
  AnswerTheRestWithoutANamespace();
  const auto end = Wait();
  EXPECT_EQ(end.out, kPrompts + Rule(18) + "[error] namespace must be provided\n");
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_EQ(end.screen, "\r\n1\r\n\r\nabc\r\n");
}

// Broken off at the token prompt, by a key or by kill(1): the terminal echoes again, and the
// program has died by that signal. Keys typed before a key that breaks off have passed the
// terminal's line discipline, with echo off, by the time the signal comes; keys typed before a
// kill(1) may still be on their way and be echoed once echo is back, so none are typed then.
TEST_F(EndToEndDialogueTerminal, EchoComesBackWhenBrokenOffAtTheToken) {
  struct Way {
    const char* what;
    int signal;
    std::string keys;  // typed at the terminal; empty: the signal is sent
  };
  const Way ways[] = {{"^C", SIGINT, "half\x03"},
                      {"^\\", SIGQUIT, "half\x1c"},
                      {"SIGTERM", SIGTERM, ""},
                      {"SIGHUP", SIGHUP, ""}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    Start();
    ASSERT_TRUE(Await("Tovu Token: ")) << program_->Output();
    EXPECT_FALSE(Echoes());
    if (way.keys.empty()) {
      ::kill(program_->pid(), way.signal);
    } else {
      Type(way.keys);
    }
    const auto end = Wait();
    EXPECT_EQ(end.signal, way.signal);
    EXPECT_TRUE(Echoes());
    EXPECT_EQ(end.out.substr(0, 12), "Tovu Token: ");
    EXPECT_EQ(end.out.find("half"), std::string::npos) << end.out;
  }
}

// What was typed of the token and not read when the program is broken off must not stay in the
// terminal for the shell to read, show and run as its next command.
TEST_F(EndToEndDialogueTerminal, ATokenBrokenOffIsNotLeftForTheShell) {
  for (const auto& [what, keys, gone] :
       {std::tuple{"^C", "\x03", "<gone 2>"}, std::tuple{"^\\", "\x1c", "<gone 3>"}}) {
    SCOPED_TRACE(what);
    StartUnderShell();
    ASSERT_TRUE(Await("Tovu Token: ")) << program_->Output();
    Type(std::string("half") + keys);
    ASSERT_TRUE(Await(gone)) << program_->Output();
    EXPECT_TRUE(Echoes());
    Type("next\n");
    const auto end = Wait();
    EXPECT_TRUE(end.out.ends_with("[next\r\n]")) << end.out;
    EXPECT_EQ(end.out.find("half"), std::string::npos) << end.out;
    EXPECT_EQ(end.exitCode, 0);
  }
}

}  // namespace dialogue_e2e_test
}  // namespace
