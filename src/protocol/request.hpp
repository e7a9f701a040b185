#pragma once
// The two wire records of the status protocol, their JSON forms and the answers-to-request mapping.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace protocol {

/// The status request, sent once per run. Fields in the order of its JSON members.
struct Request {
  tovu::Secret Token;     ///< The user's access token, as typed; wiped once sent.
  std::string Kind;       ///< "cdn" or "domainzone", from ParseKind.
  std::string Name;       ///< The resource name.
  std::string Namespace;  ///< The namespace that holds the resource.

  /// The JSON key of each field, in the order of the members of the JSON form.
  static constexpr auto Fields() {
    return std::make_tuple(std::pair{"token", &Request::Token}, std::pair{"kind", &Request::Kind},
                           std::pair{"name", &Request::Name},
                           std::pair{"namespace", &Request::Namespace});
  }
};

/// One report of the service.
struct Response {
  std::string Message;      ///< A message of the service, shown for a report without a server.
  std::string Server;       ///< The server the report is about; empty for an error report.
  std::int64_t Code = 0;    ///< A status code; 200 means success.
  bool Reconciled = false;  ///< True when the resource is up to date on that server.

  /// The JSON key of each field, for the generic decoder.
  static constexpr auto Fields() {
    return std::make_tuple(
        std::pair{"message", &Response::Message}, std::pair{"server", &Response::Server},
        std::pair{"code", &Response::Code}, std::pair{"reconciled", &Response::Reconciled});
  }
};

/// A new Request from the answers, or "token/name/namespace must be provided" (tested in that
/// order).
tovu::Result<std::unique_ptr<Request>> NewRequest(tovu::Secret token, std::string kind,
                                                  std::string name, std::string ns);

/// "domainzone" when the answer, lower-cased, is "2" or "dns"; "cdn" otherwise.
std::string ParseKind(std::string_view answer);

/// The compact JSON form of a Request, byte for byte as the service expects it. It holds the
/// token, so it is a secret too.
tovu::Secret MarshalRequest(const Request& req);

}  // namespace protocol
