#include "route/dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "net/host.hpp"

namespace route {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

std::string Show(const tcp::endpoint& ep) {
  const std::string addr = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + addr + "]:" + port : addr + ":" + port;
}

// The outcome of one getaddrinfo call, shared with the thread that makes it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  std::vector<tcp::endpoint> endpoints;
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The static link warns that this call needs the shared C library at run time; it does not
  // here, held to the hosts file and DNS (main.cpp; the top CMakeLists.txt says more).
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::string error;
  std::vector<tcp::endpoint> endpoints;
  if (rc != 0) {
    error = "lookup " + host + ": " +
            (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc));
  } else {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(port);
      if (std::find(endpoints.begin(), endpoints.end(), ep) == endpoints.end()) {
        endpoints.push_back(ep);
      }
    }
    ::freeaddrinfo(list);
    if (endpoints.empty()) error = "lookup " + host + ": no addresses";
  }
  std::lock_guard lock(lookup->mu);
  lookup->error = std::move(error);
  lookup->endpoints = std::move(endpoints);
  lookup->done = true;
  lookup->cv.notify_all();
}

// The attempts of one ConnectAny. It lives on the caller's stack: RunUntil returns only after
// every handler has run, so the handlers may point back at it.
class Race {
 public:
  Race(asio::io_context& io, std::span<const tcp::endpoint> endpoints, net::Clock::duration delay)
      : io_(io), endpoints_(endpoints), delay_(delay), timer_(io) {}

  void Start() { StartNext(); }

  void Cancel() {
    cancelled_ = true;
    timer_.cancel();
    for (auto& s : sockets_) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  }

  std::optional<std::size_t> winner() const { return winner_; }
  tcp::socket& socket(std::size_t i) { return *sockets_[i]; }
  const std::string& first_error() const { return first_error_; }

 private:
  void StartNext() {
    while (next_ < endpoints_.size()) {
      const std::size_t i = next_++;
      auto& s = *sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
      boost::system::error_code ec;
      s.open(endpoints_[i].protocol(), ec);
      if (ec) {
        Note(i, ec);
        continue;
      }
      ++in_flight_;
      s.async_connect(endpoints_[i], [this, i](boost::system::error_code e) { OnConnect(i, e); });
      ++generation_;
      timer_.expires_after(delay_);
      timer_.async_wait([this, g = generation_](boost::system::error_code e) {
        if (!e && g == generation_ && !winner_ && !cancelled_) StartNext();
      });
      return;
    }
  }

  void OnConnect(std::size_t i, boost::system::error_code ec) {
    --in_flight_;
    if (winner_ || cancelled_) return;
    if (!ec) {
      winner_ = i;
      timer_.cancel();
      for (std::size_t j = 0; j < sockets_.size(); ++j) {
        boost::system::error_code ignored;
        if (j != i) sockets_[j]->close(ignored);
      }
      return;
    }
    Note(i, ec);
    boost::system::error_code ignored;
    sockets_[i]->close(ignored);
    StartNext();
    // Nothing left to wait for: drop the pending delay so the caller hears of it at once.
    if (in_flight_ == 0 && next_ == endpoints_.size()) timer_.cancel();
  }

  // Only the first address's error is kept: which attempt fails first depends on the network,
  // and the line the user sees should not.
  void Note(std::size_t i, boost::system::error_code ec) {
    if (i == 0) first_error_ = "connect to " + Show(endpoints_[i]) + ": " + ec.message();
  }

  asio::io_context& io_;
  std::span<const tcp::endpoint> endpoints_;
  net::Clock::duration delay_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t generation_ = 0;
  bool cancelled_ = false;
  std::optional<std::size_t> winner_;
  std::string first_error_;
};

}  // namespace

tovu::Result<std::vector<tcp::endpoint>> Resolve(std::string_view host, std::uint16_t port,
                                                 net::Clock::time_point deadline) {
  if (const auto literal = net::ParseIp(host)) {
    return std::vector<tcp::endpoint>{tcp::endpoint(*literal, port)};
  }
  // These names mean this machine whatever the host files and DNS say, so no lookup is made.
  // IPv4 first: local services listen there more often than on ::1 alone.
  if (net::IsLocalhost(host)) {
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  }

  // getaddrinfo cannot be cancelled, and Asio's resolver waits for it even after a cancel. A
  // thread of its own lets the deadline hold: on expiry it is left to finish alone.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, h = std::string(host), port] { RunLookup(lookup, h, port); }).detach();
  } catch (const std::system_error& e) {
    return tovu::Fail("lookup " + std::string(host) + ": " + e.what());
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return tovu::Fail("lookup " + std::string(host) + ": timed out");
  }
  if (!lookup->error.empty()) return tovu::Fail(lookup->error);
  return std::move(lookup->endpoints);
}

std::vector<tcp::endpoint> Interleave(std::span<const tcp::endpoint> endpoints) {
  if (endpoints.empty()) return {};
  const bool first_v6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> preferred, other;
  for (const auto& ep : endpoints)
    (ep.address().is_v6() == first_v6 ? preferred : other).push_back(ep);
  std::vector<tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

tovu::Result<void> ConnectAny(asio::io_context& io, tcp::socket& socket,
                              std::span<const tcp::endpoint> endpoints,
                              net::Clock::time_point deadline, net::Clock::duration attempt_delay) {
  if (endpoints.empty()) return tovu::Fail("connect: no addresses");
  Race race(io, endpoints, attempt_delay);
  race.Start();
  if (!RunUntil(io, deadline, [&] { race.Cancel(); })) {
    return tovu::Fail("connect to " + Show(endpoints.front()) + ": timed out");
  }
  if (!race.winner()) return tovu::Fail(race.first_error());
  socket = std::move(race.socket(*race.winner()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return {};
}

tovu::Result<void> Dial(asio::io_context& io, tcp::socket& socket, std::string_view host,
                        std::uint16_t port, net::Clock::time_point deadline) {
  auto endpoints = Resolve(host, port, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  const auto ordered = Interleave(*endpoints);
  return ConnectAny(io, socket, ordered, deadline);
}

}  // namespace route
