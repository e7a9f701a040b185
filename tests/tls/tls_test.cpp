#include "tls/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include "pki.hpp"
#include "route/dial.hpp"
#include "support/ws_server.hpp"
#include "ws/frame.hpp"

namespace {
namespace tls_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Hello(std::string_view) { return "hello"; }

// A TLS peer that answers one request head with "hello".
struct Peer {
  support::TestPki pki;
  support::WsServer server;

  explicit Peer(std::vector<std::string> names = {"localhost", "127.0.0.1"},
                std::vector<support::Step> script = {})
      : pki(names), server(pki.paths(), std::move(script), {.answer = Hello}) {}
};

const std::string kHead = "GET / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n";

tovu::Result<std::unique_ptr<net::ByteStream>> Open(std::uint16_t port, std::string_view host,
                                                    const tls::TrustRoots& roots) {
  asio::io_context io;
  tcp::socket socket(io);
  const auto deadline = net::Clock::now() + support::kHang;
  if (auto r = route::Dial(io, socket, "127.0.0.1", port, deadline); !r) {
    return std::unexpected(r.error());
  }
  return tls::Start(socket.release(), host, roots, deadline);
}

std::string Exchange(net::ByteStream& s) {
  const auto deadline = net::Clock::now() + support::kHang;
  if (auto w = s.WriteAll(kHead, deadline); !w) return w.error().text;
  std::string got;
  while (got.size() < 5) {
    char buf[16];
    auto n = s.ReadSome(buf, deadline);
    if (!n) return n.error().text;
    got.append(buf, *n);
  }
  return got;
}

// A directory beside `ca` that holds it as c_rehash lays one out: <subject hash>.0. Empty when
// it cannot be made.
std::filesystem::path HashedDirectory(const std::filesystem::path& ca) {
  const auto dir = ca.parent_path() / "hashed";
  std::filesystem::create_directory(dir);
  const std::string name = support::HashedName(ca);
  if (name.empty()) return {};
  std::filesystem::copy_file(ca, dir / name);
  return dir;
}

TEST(TlsRoots, EnvironmentReplacesEachHalf) {
  // Unset and empty variables alike leave the usual places.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto roots = tls::SystemTrustRoots([&](std::string_view) { return unset; });
    EXPECT_THAT(roots.files, ::testing::Contains("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_THAT(roots.files, ::testing::Contains("/etc/pki/tls/certs/ca-bundle.crt"));
    EXPECT_THAT(roots.files, ::testing::Contains("/etc/ssl/ca-bundle.pem"));
    EXPECT_THAT(roots.files, ::testing::Contains("/etc/ssl/cert.pem"));
    EXPECT_THAT(roots.dirs, ::testing::Contains("/etc/ssl/certs"));
  }
  {
    const auto roots = tls::SystemTrustRoots([](std::string_view name) {
      return std::optional<std::string>(name == "SSL_CERT_FILE" ? "/x/ca.pem" : ":/a::/b:");
    });
    EXPECT_EQ(roots.files, std::vector<std::string>{"/x/ca.pem"});
    EXPECT_EQ(roots.dirs, (std::vector<std::string>{"/a", "/b"}));
  }
}

// The library's defaults are no part of the policy: under a configuration that lowers them all,
// as a machine's openssl.cnf could (the program never reads one; this test process does), the
// context holds the policy by its own settings.
TEST(TlsContext, HoldsThePolicyWhateverTheLibraryDefaults) {
  const auto conf =
      std::filesystem::temp_directory_path() / ("tovu-lax-" + std::to_string(::getpid()) + ".cnf");
  {
    std::ofstream out(conf);
    out << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = lax\n"
           "[lax]\nCipherString = DEFAULT@SECLEVEL=0\nMinProtocol = TLSv1\n"
           "MaxProtocol = TLSv1.2\n";
  }
  ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr), 1);
  ASSERT_EQ(CONF_modules_load_file(conf.c_str(), nullptr, 0), 1);
  struct Unload {  // later tests in this process get the library's defaults back
    std::filesystem::path conf;
    ~Unload() {
      CONF_modules_finish();
      std::filesystem::remove(conf);
    }
  } unload{conf};

  // Without settings of its own a context gets the lowered defaults: the checks below can fail.
  std::unique_ptr<SSL_CTX, tls::ContextFree> plain(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(plain);
  ASSERT_EQ(SSL_CTX_get_security_level(plain.get()), 0);
  ASSERT_EQ(SSL_CTX_get_min_proto_version(plain.get()), TLS1_VERSION);
  ASSERT_EQ(SSL_CTX_get_max_proto_version(plain.get()), TLS1_2_VERSION);

  auto ctx = tls::NewContext({});
  ASSERT_TRUE(ctx) << ctx.error().text;
  SSL_CTX* c = ctx->get();
  EXPECT_EQ(SSL_CTX_get_security_level(c), 2);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER);
  const unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(SSL_CTX_get0_param(c)), flags);
  // A session takes them over, and naming its host keeps them.
  SSL* ssl = SSL_new(c);
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(SSL_set1_host(ssl, "localhost"), 1);
  EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(SSL_get0_param(ssl)), flags);
  SSL_free(ssl);
}

TEST(Tls, TrustedPeerByNameAndByAddress) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    Peer peer;
    ASSERT_EQ(peer.pki.error(), "");
    auto s = Open(peer.server.port(), host, {.files = {peer.pki.paths().ca_cert.string()}});
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(Exchange(**s), "hello");
  }
}

TEST(Tls, FirstLoadableBundleAndHashedDirectories) {
  Peer peer;
  // A bundle that does not exist is skipped for the next one.
  auto s = Open(peer.server.port(), "localhost",
                {.files = {"/nonexistent/bundle.pem", peer.pki.paths().ca_cert.string()}});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(Exchange(**s), "hello");

  Peer second;
  const auto dir = HashedDirectory(second.pki.paths().ca_cert);
  ASSERT_NE(dir, "");
  auto d = Open(second.server.port(), "localhost", {.dirs = {"/nonexistent", dir.string()}});
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(Exchange(**d), "hello");
}

TEST(Tls, VerificationFailuresInOneLine) {
  support::TestPki stranger;
  struct Case {
    std::vector<std::string> names;
    std::string host;
    bool stranger_roots;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"localhost"},
       "localhost",
       true,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {{"other.test"}, "localhost", false, "tls: certificate verify failed: hostname mismatch"},
      {{"localhost"}, "127.0.0.1", false, "tls: certificate verify failed: IP address mismatch"},
      {{"*.test"}, "a.b.test", false, "tls: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    Peer peer(c.names);
    const auto& ca = c.stranger_roots ? stranger.paths().ca_cert : peer.pki.paths().ca_cert;
    auto s = Open(peer.server.port(), c.host, {.files = {ca.string()}});
    ASSERT_FALSE(s) << c.host;
    EXPECT_EQ(s.error().text, c.error);
  }
}

TEST(Tls, NoRootsTrustNothing) {
  Peer peer;
  auto s = Open(peer.server.port(), "localhost", {.files = {"/nonexistent"}, .dirs = {}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, StartsWith("tls: certificate verify failed: "));
}

// A root file or directory that the user named and that cannot be used is named with the
// failure to find the peer's root; a sound one leaves the verify text as it is. Either half may
// still hold the root, so an unusable entry alone fails nothing.
TEST(Tls, UnusableNamedRootsAreNamedWhenNoRootIsFound) {
  Peer peer({"localhost"});
  support::TestPki stranger({"localhost"});
  const auto place = stranger.paths().ca_cert.parent_path();
  const auto empty_dir = place / "empty-dir";
  std::filesystem::create_directory(empty_dir);
  const auto empty_file = place / "empty.pem";
  const auto not_pem = place / "notes.txt";
  std::ofstream(empty_file).flush();
  std::ofstream(not_pem) << "not a certificate\n";
  const std::string untrusted =
      "tls: certificate verify failed: unable to get local issuer certificate";
  const std::string wrong_ca = stranger.paths().ca_cert.string();
  const struct {
    std::string file, dir, error;  // error empty: the session works
  } cases[] = {
      {"/nonexistent/ca.pem", empty_dir,
       untrusted + " (SSL_CERT_FILE /nonexistent/ca.pem: No such file or directory)"},
      {empty_file, empty_dir,
       untrusted + " (SSL_CERT_FILE " + empty_file.string() + ": empty file)"},
      {empty_dir, empty_dir,
       untrusted + " (SSL_CERT_FILE " + empty_dir.string() + ": Is a directory)"},
      {not_pem, empty_dir,
       untrusted + " (SSL_CERT_FILE " + not_pem.string() + ": no PEM certificate in it)"},
      {wrong_ca, empty_dir.string() + ":/nonexistent:" + not_pem.string(),
       untrusted + " (SSL_CERT_DIR /nonexistent: No such file or directory; SSL_CERT_DIR " +
           not_pem.string() + ": Not a directory)"},
      {wrong_ca, empty_dir, untrusted},
      {"/nonexistent/ca.pem", HashedDirectory(peer.pki.paths().ca_cert), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " | " + c.dir);
    support::WsServer server(peer.pki.paths(), {}, {.answer = Hello});
    const auto roots = tls::SystemTrustRoots([&](std::string_view name) {
      return std::optional<std::string>(name == "SSL_CERT_FILE" ? c.file : c.dir);
    });
    auto s = Open(server.port(), "localhost", roots);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text;
      EXPECT_EQ(Exchange(**s), "hello");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
  }
}

TEST(Tls, ServerKeysBelowSecurityLevelTwoAreRefused) {
  const struct {
    unsigned rsa_bits;
    std::string error;  // none: the session works
  } cases[] = {
      {1024, "tls: certificate verify failed: EE certificate key too weak"},
      {2048, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsa_bits);
    support::TestPki pki({"localhost"}, c.rsa_bits);
    ASSERT_EQ(pki.error(), "");
    support::WsServer server(pki.paths(), {}, {.answer = Hello});
    auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(Exchange(**s), "hello");
  }
}

// The peer changes the session's keys between two messages: reading goes on across the change,
// and the peer can still read what the client sends after it.
support::Record ReadAcrossAKeyChange(support::Step change, bool tls12,
                                     pki::Chain chain = pki::Chain::kDirect) {
  support::TestPki pki({"localhost"}, 0, chain);
  support::WsServer server(
      pki.paths(),
      {support::step::Text("one"), change, support::step::Text("two"), support::step::Read()},
      {.answer = Hello, .tls12_only = tls12, .full_renegotiation = chain != pki::Chain::kDirect});
  auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
  if (!s) return {.error = "client: " + s.error().text};
  const auto deadline = net::Clock::now() + support::kHang;
  if (auto w = (*s)->WriteAll(kHead, deadline); !w) return {.error = "client: " + w.error().text};
  const std::string expected = std::string("hello") + "\x81\x03one" + "\x81\x03two";
  std::string got;
  while (got.size() < expected.size()) {
    char buf[64];
    auto n = (*s)->ReadSome(buf, deadline);
    if (!n) return {.error = "client: " + n.error().text};
    got.append(buf, *n);
  }
  EXPECT_EQ(got, expected);
  std::string frame;
  wsproto::EncodeFrame(wsproto::Opcode::kText, "after", {1, 2, 3, 4}, frame);
  if (auto w = (*s)->WriteAll(frame, deadline); !w) return {.error = "client: " + w.error().text};
  auto records = server.Wait();
  if (records.size() != 1) return {.error = "records: " + std::to_string(records.size())};
  EXPECT_THAT(records[0].messages, ::testing::ElementsAre("after"));
  return records[0];
}

TEST(Tls, KeyUpdateMidStream) {
  // TLS 1.3: the client's own new keys go out with its next write.
  EXPECT_EQ(ReadAcrossAKeyChange(support::step::KeyUpdate(), false).error, "");
}

TEST(Tls, RenegotiationMidStream) {
  // TLS 1.2: the client answers the peer's request for a new handshake from within a read; were
  // that answer lost or cut, the peer would never finish the handshake and read the frame.
  EXPECT_EQ(ReadAcrossAKeyChange(support::step::Renegotiate(), true).error, "");
}

TEST(Tls, FullRenegotiationWithAnIntermediateMidStream) {
  // No resumption: the chain comes again and is verified again, the intermediate looked up
  // among the trusted ones before it is taken from the peer.
  const auto record =
      ReadAcrossAKeyChange(support::step::Renegotiate(), true, pki::Chain::kIntermediate);
  EXPECT_EQ(record.error, "");
  EXPECT_EQ(record.certificates_sent, 2);
}

// The peer sends three messages with a change of the session's keys among them; once the client
// has read them, two more; then it resets the connection, before the client reads on. The client's
// answer to the change cannot be sent: in TLS 1.2 it is written from within the read that meets the
// next message, in TLS 1.3 with the client's next write (here one between two reads, as a pong
// would be). Either way every message that arrived is read, and a failure met inside a read is
// told by the next write.
TEST(Tls, WholeRecordsOutliveAFailedAnswerToAKeyChange) {
  const struct {
    const char* name;
    support::Step change;
    bool tls12;
    bool write_between;  // before reading on
  } cases[] = {
      {"TLS 1.3 key update", support::step::KeyUpdate(), false, true},
      {"TLS 1.2 renegotiation", support::step::Renegotiate(), true, false},
  };
  const auto gone = ::testing::AnyOf("write: Broken pipe", "write: Connection reset by peer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> sent, go;
    auto go_done = go.get_future();
    struct Release {  // the peer must be let go on every way out of the test
      std::promise<void>& go;
      bool done = false;
      void Now() {
        if (!std::exchange(done, true)) go.set_value();
      }
      ~Release() { Now(); }
    } release{go};
    support::TestPki pki({"localhost"});
    using support::step::Text;
    support::WsServer server(pki.paths(),
                             {Text("one"), c.change, Text("two"), Text("three"),
                              support::step::Call([&] { sent.set_value(); }),
                              support::step::Call([&] { go_done.wait_for(support::kHang); }),
                              Text("four"), Text("five"), support::step::Reset()},
                             {.answer = Hello, .tls12_only = c.tls12});
    auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
    ASSERT_TRUE(s) << s.error().text;
    const auto deadline = net::Clock::now() + support::kHang;
    ASSERT_TRUE((*s)->WriteAll(kHead, deadline));
    // The first three arrive together, so the client reads them without a wait in between.
    sent.get_future().wait();
    const std::string first =
        std::string("hello") + "\x81\x03one" + "\x81\x03two" + "\x81\x05three";
    std::string got;
    const auto read_all = [&] {
      for (;;) {
        char buf[64];
        auto n = (*s)->ReadSome(buf, deadline);
        if (!n) return n.error().text;
        got.append(buf, *n);
        if (got == first && !release.done) return std::string();
      }
    };
    ASSERT_EQ(read_all(), "");
    release.Now();
    const auto records = server.Wait();  // sent, and the connection reset
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");
    if (c.write_between) {
      const auto w = (*s)->WriteAll("\x8a\x80pong", deadline);
      ASSERT_FALSE(w);
      EXPECT_THAT(w.error().text, gone);
    }
    EXPECT_NE(read_all(), "");
    EXPECT_EQ(got, first + "\x81\x04" + "four" + "\x81\x04" + "five");
    const auto w = (*s)->WriteAll("x", deadline);
    ASSERT_FALSE(w);
    if (!c.write_between) {
      EXPECT_THAT(w.error().text, gone);
    }
  }
}

TEST(Tls, DeadlinesBreakTheStream) {
  Peer peer({"localhost"}, {support::step::Hold(support::kHang)});
  auto s = Open(peer.server.port(), "localhost", {.files = {peer.pki.paths().ca_cert.string()}});
  ASSERT_TRUE(s) << s.error().text;
  char buf[8];
  auto r = (*s)->ReadSome(buf, net::Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read: timed out");
  auto again = (*s)->ReadSome(buf, net::Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "read: connection broken");
  auto w = (*s)->WriteAll("x", net::Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(w);
}

// The clock is looked at before every read, not only before a wait: bytes that have already
// arrived do not let a read run past its deadline.
TEST(Tls, APassedDeadlineEndsAReadThatBytesWaitFor) {
  support::TestPki pki({"localhost"});
  support::WsServer server(pki.paths(), {support::step::Hold(std::chrono::seconds(10))},
                           {.answer = [](std::string_view) { return std::string(100'000, 'x'); }});
  auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE((*s)->WriteAll(kHead, net::Clock::now() + std::chrono::seconds(20)));
  char buf[5];
  auto first = (*s)->ReadSome(buf, net::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(first) << first.error().text;
  auto late = (*s)->ReadSome(buf, net::Clock::now() - std::chrono::milliseconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "read: timed out");
}

// poll(2) failing for a reason other than a signal ends the read with that reason at once,
// rather than being taken for readiness until the deadline. Here: no descriptor may be polled.
TEST(Tls, AFailingPollEndsTheRead) {
  Peer peer({"localhost"}, {support::step::Hold(std::chrono::seconds(10))});
  auto s = Open(peer.server.port(), "localhost", {.files = {peer.pki.paths().ca_cert.string()}});
  ASSERT_TRUE(s) << s.error().text;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  char buf[8];
  auto r = (*s)->ReadSome(buf, net::Clock::now() + std::chrono::seconds(3));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read: poll: Invalid argument");
}

// The peer asks for a new TLS 1.2 handshake and sends a ping; the client's pong is the first
// write after it, and a report comes while that handshake waits for the peer. OpenSSL would fail
// the session on the report were the handshake driven by the write: it is driven by reads, and
// the report waits for the next read.
TEST(Tls, ARecordThatArrivesWhileAWriteWaitsForARenegotiationIsKept) {
  support::TestPki pki({"localhost"});
  using support::step::Text;
  support::WsServer server(
      pki.paths(),
      {Text("one"), support::step::Renegotiate(), Text("ping"),
       support::step::Hold(std::chrono::milliseconds(200)), Text("report"), support::step::Read()},
      {.answer = Hello, .tls12_only = true});
  auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
  ASSERT_TRUE(s) << s.error().text;
  const auto deadline = net::Clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE((*s)->WriteAll(kHead, deadline));
  const std::string before = std::string("hello") + "\x81\x03one" + "\x81\x04ping";
  std::string got;
  while (got.size() < before.size()) {
    char buf[64];
    auto n = (*s)->ReadSome(buf, deadline);
    ASSERT_TRUE(n) << n.error().text;
    got.append(buf, *n);
  }
  ASSERT_EQ(got, before);
  std::string frame;
  wsproto::EncodeFrame(wsproto::Opcode::kText, "pong", {1, 2, 3, 4}, frame);
  const auto w = (*s)->WriteAll(frame, deadline);
  ASSERT_TRUE(w) << w.error().text;
  got.clear();
  while (got.size() < 8) {
    char buf[64];
    auto n = (*s)->ReadSome(buf, deadline);
    ASSERT_TRUE(n) << n.error().text;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "\x81\x06report");
  const auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].error, "");
  EXPECT_THAT(records[0].messages, ::testing::ElementsAre("pong"));
}

// The peer asks for a new TLS 1.2 handshake and sends a ping; the client's pong is the first
// write after it, and waits for that handshake, reading what comes meanwhile. Whatever ends the
// wait, nothing that arrived is lost, and the reads after it give it first.
TEST(Tls, AWriteThatWaitsForARenegotiation) {
  using support::step::Text;
  const std::string big(2 << 20, 'b');
  std::string big_frame = support::Encode({.opcode = 0x2, .payload = big});
  const struct Case {
    const char* name;
    std::vector<support::Step> meanwhile;  // after the ping
    std::chrono::milliseconds pong_time;
    std::string pong_error;  // empty: it goes
    std::string then;        // what the reads after the pong give
    std::string last_read;   // how the read after those ends; empty: not read
    bool write_after;        // a later write goes, and the peer reads it
  } cases[] = {
      // OpenSSL skips a second request that comes during the handshake, and the pong goes
      // once that handshake is done.
      {"a second HelloRequest during the handshake",
       {support::step::AwaitClient(), support::step::Renegotiate(), Text("two"),
        support::step::Read(), support::step::Read()},
       std::chrono::milliseconds(support::kHang),
       "",
       "\x81\x03two",
       "",
       true},
      // A peer that sends instead of answering is held to 1 MiB; the pong fails having sent
      // nothing, and the reads drive the handshake on.
      {"more than 1 MiB instead of an answer",
       {support::step::Raw(big_frame), support::step::Read()},
       std::chrono::milliseconds(support::kHang),
       "write: the peer sent more than 1 MiB while this write waited for its TLS handshake",
       big_frame,
       "",
       true},
      // The pong's time runs out: what was held still comes, then the stream is over.
      {"the pong's time runs out",
       {Text("report"), support::step::Hold(support::kHang)},
       std::chrono::milliseconds(1000),
       "write: timed out",
       "\x81\x06report",
       "read: connection broken",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestPki pki({"localhost"});
    std::vector<support::Step> script = {Text("one"), support::step::Renegotiate(), Text("ping")};
    script.insert(script.end(), c.meanwhile.begin(), c.meanwhile.end());
    support::WsServer server(pki.paths(), script, {.answer = Hello, .tls12_only = true});
    auto s = Open(server.port(), "localhost", {.files = {pki.paths().ca_cert.string()}});
    ASSERT_TRUE(s) << s.error().text;
    const auto deadline = net::Clock::now() + support::kHang;
    ASSERT_TRUE((*s)->WriteAll(kHead, deadline));
    const auto read = [&](std::size_t size) {
      std::string got;
      while (got.size() < size) {
        std::string buf(64 * 1024, '\0');
        auto n = (*s)->ReadSome(buf, deadline);
        if (!n) return got + "|" + n.error().text;
        got.append(buf, 0, *n);
      }
      return got;
    };
    const std::string before = std::string("hello") + "\x81\x03one" + "\x81\x04ping";
    ASSERT_EQ(read(before.size()), before);
    std::string pong;
    wsproto::EncodeFrame(wsproto::Opcode::kPong, "", {1, 2, 3, 4}, pong);
    const auto w = (*s)->WriteAll(pong, net::Clock::now() + c.pong_time);
    EXPECT_EQ(w ? std::string() : w.error().text, c.pong_error);
    EXPECT_EQ(read(c.then.size()), c.then);
    if (!c.last_read.empty()) {
      char buf[16];
      const auto r = (*s)->ReadSome(buf, deadline);
      EXPECT_EQ(r ? std::string("read bytes") : r.error().text, c.last_read);
    }
    std::string after;
    wsproto::EncodeFrame(wsproto::Opcode::kText, "after", {1, 2, 3, 4}, after);
    if (c.write_after) {
      const auto again = (*s)->WriteAll(after, deadline);
      EXPECT_TRUE(again) << again.error().text;
    }
    if (!c.write_after) continue;  // the peer holds on until it is stopped
    const auto records = server.Wait();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");
    std::vector<std::string> expected;
    if (c.pong_error.empty()) expected.push_back("");
    expected.push_back("after");
    EXPECT_EQ(records[0].messages, expected);
  }
}

TEST(Tls, HandshakeDeadline) {
  // A listener that never accepts: TCP connects, the TLS answer never comes.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket socket(io);
  const auto start = net::Clock::now();
  ASSERT_TRUE(
      route::Dial(io, socket, "127.0.0.1", silent.local_endpoint().port(), start + support::kHang));
  auto s = tls::Start(socket.release(), "localhost", tls::TrustRoots{},
                      start + std::chrono::milliseconds(100));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "tls handshake: timed out");
}

}  // namespace tls_test
}  // namespace
