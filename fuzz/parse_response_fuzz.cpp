// Parse<Response> over arbitrary message bytes. Beyond not crashing: the texts of a record that
// decodes are valid UTF-8, and written back as the values of a Request they come out of
// MarshalRequest and a second Parse unchanged. The raw input written as a Request comes back
// with each malformed byte replaced, as the writer promises.

#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "protocol/request.hpp"
#include "support/sanitize.hpp"
#include "text/utf8.hpp"
#include "utils/parse.hpp"

namespace fuzz {
namespace {

// The writer's form is compact, escaped ASCII controls and HTML-special characters, and UTF-8.
void CheckMarshal(const std::string& json) {
  FUZZ_CHECK(json.starts_with("{\"token\":\"") && json.ends_with("\"}"));
  FUZZ_CHECK(utf8::IsValid(json));
  for (const char c : json) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string::npos);
}

void CheckRoundTrip(const protocol::Request& req) {
  const std::string json(protocol::MarshalRequest(req).view());
  CheckMarshal(json);
  auto back = utils::Parse<protocol::Request>(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK((*back)->Token == support::Sanitize(req.Token));
  FUZZ_CHECK((*back)->Kind == support::Sanitize(req.Kind));
  FUZZ_CHECK((*back)->Name == support::Sanitize(req.Name));
  FUZZ_CHECK((*back)->Namespace == support::Sanitize(req.Namespace));
}

}  // namespace

int ParseResponse(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = utils::Parse<protocol::Response>(input);
  if (parsed) {
    const protocol::Response& r = **parsed;
    FUZZ_CHECK(utf8::IsValid(r.Message));
    FUZZ_CHECK(utf8::IsValid(r.Server));
    CheckRoundTrip(
        {tovu::Secret(r.Message), r.Server, std::to_string(r.Code), r.Reconciled ? "true" : ""});
    // What follows the first value cannot change the outcome.
    auto again = utils::Parse<protocol::Response>(std::string(input) + " ]\"{");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK((*again)->Message == r.Message && (*again)->Server == r.Server);
    FUZZ_CHECK((*again)->Code == r.Code && (*again)->Reconciled == r.Reconciled);
  } else {
    FUZZ_CHECK(!parsed.error().text.empty());
  }
  // Any bytes at all, split in four, go through the writer and back.
  const std::size_t q = size / 4;
  CheckRoundTrip({tovu::Secret(input.substr(0, q)), std::string(input.substr(q, q)),
                  std::string(input.substr(2 * q, q)), std::string(input.substr(3 * q))});
  return 0;
}

}  // namespace fuzz
