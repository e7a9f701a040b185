/*
 * Checks how a request is validated, how a typed answer becomes a kind, and how a request is
 * written as JSON. One test pins the exact bytes written; another sends requests through
 * MarshalRequest and utils::Parse and compares the fields, so the two must agree on every escape.
 */
#include "protocol/request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sanitize.hpp"
#include "text/utf8.hpp"
#include "utils/parse.hpp"

namespace {
namespace request_test {

using protocol::Request;

struct NewRequestCase {
  std::string token, kind, name, ns;
  // The exact error text expected, or nullopt when the request must be accepted.
  std::optional<std::string> error;
};

TEST(RequestTest, NewRequestTestsTokenThenNameThenNamespace) {
  // Rows with several empty fields fix the order of the tests: with only the token "t" given, name
  // and namespace are both empty, and the name is the one reported.
  const std::vector<NewRequestCase> cases = {
      {"", "", "", "", "token must be provided"},
      {"", "cdn", "n", "ns", "token must be provided"},
      {"t", "", "", "", "name must be provided"},
      {"t", "cdn", "", "ns", "name must be provided"},
      {"t", "", "n", "", "namespace must be provided"},
      {"t", "", "n", "ns", std::nullopt},   // an empty kind is no error
      {" ", "x", " ", "\t", std::nullopt},  // blanks are not empty: no trimming
  };
  for (const NewRequestCase& c : cases) {
    auto r = protocol::NewRequest(tovu::Secret(c.token), c.kind, c.name, c.ns);
    if (c.error) {
      // An ASSERT, since error() may be read only when the result holds no value.
      ASSERT_FALSE(r.has_value()) << *c.error;
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      // The result holds a pointer, so it must be non-null before the fields are read through it.
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ((*r)->Token, c.token);
      EXPECT_EQ((*r)->Kind, c.kind);
      EXPECT_EQ((*r)->Name, c.name);
      EXPECT_EQ((*r)->Namespace, c.ns);
    }
  }
}

TEST(RequestTest, ParseKindMapsTwoAndDnsInAnyCaseToDomainZone) {
  for (const char* answer : {"2", "dns", "DNS", "Dns", "dNs", "dnS", "DnS"}) {
    EXPECT_EQ(protocol::ParseKind(answer), "domainzone") << answer;
  }
  // Anything else gives "cdn" rather than an error, even the word "domainzone" itself. The match
  // covers the whole answer without trimming, so "dns " and "22" miss.
  for (const char* answer :
       {"", "1", "cdn", "CDN", "3", "22", "domainzone", " dns", "dns ", "2 ", "\t2", "dns\n",
        "d ns", "dn", "dnss", "\xEF\xBC\x92",  // fullwidth digit two
        "dn\xC5\xBF",                          // long s: folds to s, but lower-cases to itself
        "\xEF\xBD\x84ns"}) {                   // fullwidth d
    EXPECT_EQ(protocol::ParseKind(answer), "cdn") << answer;
  }
}

TEST(RequestTest, MarshalWritesFourMembersCompactlyInOrder) {
  EXPECT_EQ(protocol::MarshalRequest(Request{tovu::Secret("tok"), "cdn", "site", "team"}),
            R"({"token":"tok","kind":"cdn","name":"site","namespace":"team"})");
  EXPECT_EQ(protocol::MarshalRequest(Request{}),
            R"({"token":"","kind":"","name":"","namespace":""})");
  EXPECT_EQ(
      protocol::MarshalRequest(Request{tovu::Secret("a\nb"), "domainzone", "q\"b\\<&>",
                                       "\xC3\xBC"
                                       "ber"}),
      "{\"token\":\"a\\nb\",\"kind\":\"domainzone\",\"name\":\"q\\\"b\\\\\\u003c\\u0026\\u003e\","
      "\"namespace\":\"\xC3\xBC"
      "ber\"}");
  EXPECT_EQ(protocol::MarshalRequest(Request{tovu::Secret("\xFF"), "\x7F", "\xE2\x80\xA8", "\x01"}),
            R"({"token":"\ufffd","kind":")"
            "\x7F"
            R"(","name":"\u2028","namespace":"\u0001"})");
}

TEST(RequestTest, MarshalledRequestParsesBackToTheSameTexts) {
  // The explicit length 8 keeps the NUL and the text after it; without it the string would end
  // after "nul".
  const std::vector<Request> requests = {
      {tovu::Secret("tok"), "cdn", "site", "team"},
      {tovu::Secret("a\"b\\c/d"), "domainzone", "<x>&y", "\n\r\t\b\f"},
      {tovu::Secret(std::string("nul\0byte", 8)), "\x7F\x1F", "\xE2\x80\xA8\xE2\x80\xA9",
       "\xF0\x9F\x98\x80 \xC3\xA9"},
  };
  for (const Request& req : requests) {
    const std::string json(protocol::MarshalRequest(req).view());
    auto back = utils::Parse<Request>(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().text;
    EXPECT_EQ((*back)->Token, req.Token);
    EXPECT_EQ((*back)->Kind, req.Kind);
    EXPECT_EQ((*back)->Name, req.Name);
    EXPECT_EQ((*back)->Namespace, req.Namespace);
  }
  // Invalid bytes come back as one U+FFFD each.
  const Request bad{tovu::Secret("a\xFF"
                                 "b"),
                    "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98"};
  auto back = utils::Parse<Request>(protocol::MarshalRequest(bad));
  ASSERT_TRUE(back.has_value());
  // With one replacement per byte, the two bytes \xC0\xAF in Kind come back as two U+FFFD, and the
  // cut-off sequence in Namespace as three.
  EXPECT_EQ((*back)->Token, support::Sanitize(bad.Token));
  EXPECT_EQ((*back)->Kind, support::Sanitize(bad.Kind));
  EXPECT_EQ((*back)->Name, support::Sanitize(bad.Name));
  EXPECT_EQ((*back)->Namespace, support::Sanitize(bad.Namespace));
}

}  // namespace request_test
}  // namespace
