/*
 * Runs app::Dialogue inside the test process, with scripted answers fed through app::AnswerReader
 * and standard output gathered write by write. The second argument of Dialogue is the terminal
 * whose echo it controls, or -1 for none. The terminal tests pass it the slave end of a
 * pseudo-terminal and read from the master what a user would see there, apart from standard
 * output. Answers come from the script even then, so the master holds nothing but what the
 * dialogue itself sends.
 */
#include "main/dialogue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/capture.hpp"

namespace {
namespace dialogue_test {

const std::string kToken = "Tovu Token: ";
const std::string kType = "Please select the resource type:\n\t1. CDN\n\t2. DNS\n[default 1]: ";
const std::string kNamespace = "Namespace: ";
const std::string kName = "Resource Name: ";

// Gives one line per read and notes, for each read, whether `terminal` echoed at that moment.
class Lines final : public console::ByteSource {
 public:
  Lines(std::vector<std::string> lines, int terminal = -1)
      : lines_(std::move(lines)), terminal_(terminal) {}
  std::size_t Read(std::span<char> buf) override {
    if (terminal_ >= 0) {
      termios t{};
      EXPECT_EQ(::tcgetattr(terminal_, &t), 0);
      // Noted before the line is handed over, so the entry is the echo state while that answer was
      // being waited for.
      echoed.push_back((t.c_lflag & ECHO) != 0);
    }
    // Zero bytes mean the end of input, as with read(2).
    if (next_ == lines_.size()) return 0;
    const std::string& line = lines_[next_++];
    EXPECT_LE(line.size(), buf.size());
    std::memcpy(buf.data(), line.data(), line.size());
    return line.size();
  }
  std::vector<bool> echoed;

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  int terminal_;
};

TEST(Dialogue, AsksFourQuestionsAndBuildsTheRequest) {
  struct Case {
    std::string type;
    std::string kind;
  };
  // The kind can be given by number or by name, and an empty line takes the default: "2" and "DNS"
  // both give domainzone, "" gives cdn.
  for (const auto& c : {Case{"1\n", "cdn"}, Case{"DNS\n", "domainzone"}, Case{"2\n", "domainzone"},
                        Case{"\n", "cdn"}}) {
    SCOPED_TRACE(c.type);
    Lines source({"s3cret\n", c.type, " team\t\r\n", "abc\n"});
    app::AnswerReader reader(source);
    tovu::Result<std::unique_ptr<protocol::Request>> req;
    const auto writes = support::StdoutWrites([&] { req = app::Dialogue(reader, -1); });
    // Every prompt and the rule line each go out in one write of their own.
    EXPECT_EQ(writes,
              (std::vector<std::string>{kToken, kType, kNamespace, kName, "------------------\n"}));
    ASSERT_TRUE(req.has_value()) << req.error().text;
    EXPECT_EQ((*req)->Token, "s3cret");
    EXPECT_EQ((*req)->Kind, c.kind);
    EXPECT_EQ((*req)->Namespace, "team");
    EXPECT_EQ((*req)->Name, "abc");
  }
}

TEST(Dialogue, AMissingAnswerIsTheErrorAfterTheRule) {
  Lines source({"tok\n", "\n", "\n", "n\xC3\xA9\n"});
  app::AnswerReader reader(source);
  tovu::Result<std::unique_ptr<protocol::Request>> req;
  const auto writes = support::StdoutWrites([&] { req = app::Dialogue(reader, -1); });
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().text, "namespace must be provided");
  ASSERT_FALSE(writes.empty());
  // The rule is as wide as the last prompt with its answer, counted in bytes: 15 for "Resource
  // Name: " and 3 for the name, whose second letter takes two bytes, make 18.
  EXPECT_EQ(writes.back(), std::string(18, '-') + "\n");
}

TEST(Dialogue, HidesTheTokenOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    Lines source({"s3cret\n", "1\n", "ns\n", "abc\n"}, slave);
    app::AnswerReader reader(source);
    tovu::Result<std::unique_ptr<protocol::Request>> req;
    const auto writes = support::StdoutWrites([&] { req = app::Dialogue(reader, slave); });
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ((*req)->Token, "s3cret");
    // One entry per answer: echo is off for the token and must be on again before the resource
    // type is read.
    EXPECT_EQ(source.echoed, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(writes,
              (std::vector<std::string>{kToken, kType, kNamespace, kName, "------------------\n"}));
    // The line feed that the terminal did not echo goes to the terminal.
    char buf[16] = {};
    // Without O_NONBLOCK a dialogue that sent nothing to the terminal would hang the test in read
    // instead of failing it.
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    // Two bytes for one line feed, since the terminal's output processing turns it into CR LF.
    EXPECT_EQ(::read(master, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf), "\r\n");
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // Compares all the local flags, so a change to one other than ECHO that was left behind fails
  // too.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

// A terminal line holds 4,095 characters and its line feed; one that fills it may have been cut,
// which the terminal is told. A shorter one, or the same through a pipe, is not noted.
TEST(Dialogue, ATokenThatFillsATerminalLineIsNotedOnTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  const std::string note =
      "(the token fills a terminal line, 4095 characters, and may have been cut there: a longer "
      "token must come through a pipe)\r\n";
  // The size leaves out the line feed: 4095 characters and the line feed fill the line and bring
  // the note, 4094 fall one short. The leading CR LF is the line end that stands in for the
  // token's missing echo.
  for (const auto& [size, terminal, shown] :
       {std::tuple{4095u, true, "\r\n" + note}, std::tuple{4094u, true, std::string("\r\n")},
        std::tuple{4095u, false, std::string()}}) {
    SCOPED_TRACE(std::to_string(size) + (terminal ? " on a terminal" : " through a pipe"));
    const std::string token(size, 't');
    Lines source({token + "\n", "1\n", "ns\n", "abc\n"});
    app::AnswerReader reader(source);
    tovu::Result<std::unique_ptr<protocol::Request>> req;
    support::StdoutWrites([&] { req = app::Dialogue(reader, terminal ? slave : -1); });
    ASSERT_TRUE(req.has_value()) << req.error().text;
    EXPECT_EQ((*req)->Token, token);
    char buf[512] = {};
    const ssize_t got = ::read(master, buf, sizeof buf);
    // In the pipe case nothing reaches the terminal and read returns -1, which becomes length 0
    // and so the empty string expected. The cases share one pseudo-terminal, so each read must
    // also clear the output for the next case.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), shown);
  }
  ::close(master);
  ::close(slave);
}

}  // namespace dialogue_test
}  // namespace
