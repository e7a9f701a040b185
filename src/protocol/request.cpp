/*
 * Checks and assembles requests, maps a typed answer to a request kind, and writes a request as
 * JSON. The JSON is built in secret-holding types from start to end, because it contains the
 * token.
 */
#include "protocol/request.hpp"

#include <tuple>

#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace protocol {

tovu::Result<std::unique_ptr<Request>> NewRequest(tovu::Secret token, std::string kind,
                                                  std::string name, std::string ns) {
  // The first empty field decides the error; `kind` is not checked.
  if (token.empty()) return tovu::Fail("token must be provided");
  if (name.empty()) return tovu::Fail("name must be provided");
  if (ns.empty()) return tovu::Fail("namespace must be provided");
  return std::make_unique<Request>(
      Request{std::move(token), std::move(kind), std::move(name), std::move(ns)});
}

std::string ParseKind(std::string_view answer) {
  // No character outside ASCII lower-cases to '2', 'd', 'n' or 's', so lower-casing ASCII alone
  // accepts exactly the answers that full Unicode lower-casing would.
  const std::string lower = utf8::AsciiLower(answer);
  // Anything unrecognised, an empty answer included, selects "cdn".
  return lower == "2" || lower == "dns" ? "domainzone" : "cdn";
}

tovu::Secret MarshalRequest(const Request& req) {
  tovu::SecretBuffer out = "{";
  const auto member = [&](const auto& field) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, field.first);
    out.push_back(':');
    json::AppendString(out, std::string_view(req.*field.second));
  };
  // The comma fold writes the members in the order Fields() lists them.
  std::apply([&](const auto&... fields) { (member(fields), ...); }, Request::Fields());
  out.push_back('}');
  return tovu::Secret(std::move(out));
}

}  // namespace protocol
