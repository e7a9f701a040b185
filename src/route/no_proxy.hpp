#pragma once
// Which hosts are reached without the proxy: loopback always, and whatever NO_PROXY exempts.

#include <cstdint>
#include <string_view>

namespace route {

/// True for "localhost" and every loopback IP literal (127.0.0.0/8, ::1; brackets allowed).
bool IsLoopbackHost(std::string_view host);

/// True when the comma-separated NO_PROXY `list` exempts `host` reached on `port`. Entries: "*",
/// CIDR ranges, IP literals, domains ("d" for d and below, ".d" or "*.d" for below only), each
/// with an optional ":port". Malformed entries are skipped.
bool ExemptByNoProxy(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace route
