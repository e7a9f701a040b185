#pragma once
// The lockdown's table and its parts, for the tests and the benchmark; the program needs only
// lockdown.hpp.

#include <cerrno>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace sandbox::detail {

/// Runs.
struct Allow {};
/// Runs while argument `arg` (a mapping's protection) holds no PROT_EXEC; with it, kills.
struct AllowWithoutExec {
  unsigned arg;
};
/// Runs while argument `arg` (a thread id) is 0, the caller itself; for any other, kills.
struct AllowOnSelf {
  unsigned arg;
};
/// tgkill: runs for SIGABRT to a thread of this process, what abort() sends; otherwise kills.
struct AllowAbortOfSelf {};
/// Does not run and fails with `error`: a call the C library makes on its own and copes with.
struct Refuse {
  int error;
};
/// Ends the process (SIGSYS).
struct Kill {};

using Action = std::variant<Allow, AllowWithoutExec, AllowOnSelf, AllowAbortOfSelf, Refuse, Kill>;

struct Rule {
  std::string_view call;  ///< The call's name in the kernel's tables.
  Action action;
};

/// What a call that no rule names gets: it fails as on a kernel without it.
inline constexpr int kUnlisted = ENOSYS;

/// Every rule, the same table for every architecture; a call that an architecture does not have
/// is left out of its filter.
std::span<const Rule> Rules();

/// False in the builds that leave the filter out (CMakeLists.txt), where Lockdown always fails.
bool InThisBuild();

/// How the filter finds a call's rule: one comparison after another, in the table's order, or
/// by halving the range of call numbers.
enum class Order { kList, kTree };

/// Lockdown(), with the filter's order chosen.
tovu::Result<void> Lockdown(Order order);

}  // namespace sandbox::detail
