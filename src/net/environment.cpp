/*
 * Looks a variable up with getenv and copies its value, keeping set-but-empty distinct from unset.
 */
#include "net/environment.hpp"

#include <cstdlib>

namespace net {

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace net
