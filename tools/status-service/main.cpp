// tovu-status-service: a local status service for the demo and the end-to-end tests.
//
//   tovu-status-service [--port N] (--pki-dir DIR | --cert FILE --key FILE | --plain)
//                       [--token T] [--interval MS] [--count N] [--once]
//   tovu-status-service --list
//
// --plain serves WebSocket without TLS, for a TLS-terminating front end in front of it.
// Serving, it prints "ca certificate: PATH" when it made its own CA, then "listening on port N",
// and nothing more on standard output, so a script can wait for that line instead of sleeping.
// --list prints the resources it knows, one "NAMESPACE KIND NAME" line each, and ends.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pki.hpp"
#include "status-service/service.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tovu-status-service [--port N] (--pki-dir DIR | --cert FILE --key FILE | --plain)\n"
    "                           [--token T] [--interval MS] [--count N] [--once]\n"
    "       tovu-status-service --list\n";

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int Fail(std::string_view text) {
  std::fprintf(stderr, "tovu-status-service: %.*s\n", static_cast<int>(text.size()), text.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string pki_dir, cert, key;
  bool once = false;
  bool plain = false;
  statussvc::Options opts;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") {
    for (const auto& k : statussvc::Catalogue()) {
      std::printf("%.*s %.*s %.*s\n", static_cast<int>(k.ns.size()), k.ns.data(),
                  static_cast<int>(k.kind.size()), k.kind.data(), static_cast<int>(k.name.size()),
                  k.name.data());
    }
    return 0;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--once") {
      once = true;
      continue;
    }
    if (arg == "--plain") {
      plain = true;
      continue;
    }
    if (i + 1 == args.size()) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    const std::string_view value = args[++i];
    long long number = 0;
    if (arg == "--port" && ParseNumber(value, port)) continue;
    if (arg == "--pki-dir")
      pki_dir = value;
    else if (arg == "--cert")
      cert = value;
    else if (arg == "--key")
      key = value;
    else if (arg == "--token")
      opts.token = value;
    else if (arg == "--interval" && ParseNumber(value, number) && number >= 0) {
      opts.interval = std::chrono::milliseconds(number);
    } else if (arg == "--count" && ParseNumber(value, number) && number >= 0) {
      opts.count = static_cast<std::size_t>(number);
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  // Exactly one of: a CA of its own, a given certificate and key, no TLS.
  const int modes = int{!pki_dir.empty()} + int{!cert.empty() || !key.empty()} + int{plain};
  if (modes != 1 || cert.empty() != key.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }

  if (!pki_dir.empty()) {
    auto made = pki::Generate(pki_dir, {"localhost", "127.0.0.1", "::1"});
    if (!made) return Fail(made.error().text);
    cert = made->cert.string();
    key = made->key.string();
    std::printf("ca certificate: %s\n", made->ca_cert.c_str());
  }
  auto server = statussvc::Server::Listen(port, cert, key, opts);
  if (!server) return Fail(server.error().text);
  std::printf("listening on port %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  (*server)->Run(once);
  return 0;
}
