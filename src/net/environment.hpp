#pragma once
// The environment variables that connecting reads, through one seam that tests replace.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

/// Looks up one environment variable: nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment, looked up with getenv.
std::optional<std::string> ProcessEnvironment(std::string_view name);

}  // namespace net
