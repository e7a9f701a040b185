#pragma once
// The opening dialogue: four questions, the rule line, and the Request built from the answers.

#include <memory>

#include "base/error.hpp"
#include "main/input.hpp"
#include "protocol/request.hpp"

namespace app {

/// Asks the four questions on standard output, reading the answers from `in`, prints the rule
/// line and builds the Request; the error of NewRequest when an answer is missing. When `terminal`
/// is a terminal, its echo is off while the token is read, and a line feed written to it stands
/// in for the unechoed one afterwards.
tovu::Result<std::unique_ptr<protocol::Request>> Dialogue(AnswerReader& in, int terminal);

/// The dialogue on standard input and output.
tovu::Result<std::unique_ptr<protocol::Request>> Dialogue();

}  // namespace app
