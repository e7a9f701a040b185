#include "support/fault_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace support {
namespace {

// One connection's worth of relaying; lives on the relay's thread.
class Session {
 public:
  Session(int client, int wake, Role role, std::uint16_t upstream_port, int fail_at,
          RelayFault fault, RelayLog& log)
      : client_(client),
        wake_(wake),
        role_(role),
        upstream_port_(upstream_port),
        fail_at_(fail_at),
        fault_(fault),
        log_(log) {}
  ~Session() { CloseBoth(); }

  void Run() {
    if (Step() && !Fail(nullptr)) return;
    if (role_ == Role::kHttpConnect && !HttpConnect()) return;
    if (role_ == Role::kSocks5 && !Socks5()) return;
    if (!ConnectUpstream()) return;
    Relay();
  }

 private:
  // Counts a step; true when it is the one that fails.
  bool Step() {
    ++log_.steps;
    if (log_.steps != fail_at_) return false;
    log_.faulted = true;
    log_.to_client_before_fault = log_.to_client_records.size();
    return true;
  }

  // Does the fault at this step. `bytes` is what was to be passed on (nothing for a read): only a
  // corruption goes on afterwards, with the corrupted bytes, and then true is returned.
  bool Fail(std::string* bytes) {
    switch (fault_) {
      case RelayFault::kCorrupt:
        if (bytes != nullptr && !bytes->empty()) {
          // The last byte: in a TLS record that is the tag; in a proxy's answer see CorruptAt.
          (*bytes)[corrupt_at_ < bytes->size() ? corrupt_at_ : bytes->size() - 1] ^= 0x01;
        }
        return true;
      case RelayFault::kReset: {
        linger hard{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        CloseBoth();
        return false;
      }
      case RelayFault::kEnd:
        ::shutdown(client_, SHUT_WR);
        CloseUpstream();
        Drain();
        return false;
      case RelayFault::kStall:
        CloseUpstream();
        Drain();
        return false;
    }
    return false;
  }

  // Reads and drops what the client still sends, until it goes or the relay stops.
  void Drain() {
    char buf[4096];
    while (ReadSome(client_, buf, sizeof buf) > 0) {
    }
  }

  // Waits for `fd` (or the stop signal); bytes read, 0 at the end of stream, -1 on an error or a
  // stop.
  ssize_t ReadSome(int fd, char* buf, std::size_t size) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (p[1].revents != 0) return -1;
      const ssize_t got = ::recv(fd, buf, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  bool ReadExactly(std::string& into, std::size_t n) {
    while (into.size() < n) {
      char buf[512];
      const ssize_t got = ReadSome(client_, buf, std::min(sizeof buf, n - into.size()));
      if (got <= 0) return false;
      into.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  // A request that was read: the step, and the fault if it is this one.
  bool Received() { return !Step() || Fail(nullptr); }

  // An answer to write: the step, the fault if it is this one, the write.
  bool Answer(std::string answer, std::size_t corrupt_at) {
    corrupt_at_ = corrupt_at;
    if (Step() && !Fail(&answer)) return false;
    return SendAll(client_, answer);
  }

  bool HttpConnect() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (ReadSome(client_, &c, 1) <= 0) return false;
      head.push_back(c);
    }
    if (!Received()) return false;
    // The status code's middle digit: 200 becomes 210, which is no success.
    return Answer("HTTP/1.1 200 Connection established\r\n\r\n", 10);
  }

  bool Socks5() {
    std::string hello;
    if (!ReadExactly(hello, 2) || !ReadExactly(hello, 2 + static_cast<unsigned char>(hello[1])))
      return false;
    if (!Received()) return false;
    // The chosen method: 0x00 (none) becomes 0x01, which was not offered.
    if (!Answer(std::string("\x05\x00", 2), 1)) return false;
    std::string request;
    if (!ReadExactly(request, 5)) return false;
    const auto type = static_cast<unsigned char>(request[3]);
    const std::size_t address = type == 0x01   ? 4
                                : type == 0x04 ? 16
                                               : 1 + static_cast<unsigned char>(request[4]);
    if (!ReadExactly(request, 4 + address + 2)) return false;
    if (!Received()) return false;
    // The reply code: 0x00 (succeeded) becomes 0x01 (general failure).
    return Answer(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), 1);
  }

  bool ConnectUpstream() {
    upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(upstream_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream_ < 0 || ::connect(upstream_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      log_.error = std::string("relay: cannot reach the server: ") + std::strerror(errno);
      return false;
    }
    const int one = 1;
    ::setsockopt(upstream_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // The size of the whole TLS record at the front of `bytes`, once it is all there.
  static std::optional<std::size_t> WholeRecord(const std::string& bytes) {
    if (bytes.size() < 5) return std::nullopt;
    const std::size_t size = 5 + (std::size_t{static_cast<unsigned char>(bytes[3])} << 8 |
                                  static_cast<unsigned char>(bytes[4]));
    if (bytes.size() < size) return std::nullopt;
    return size;
  }

  // Passes the record at the front of `from` to `to`; false when the connection is over.
  bool PassRecord(std::string& from, std::size_t size, int to, bool to_client) {
    std::string record = from.substr(0, size);
    from.erase(0, size);
    corrupt_at_ = record.size() - 1;
    bool intact = true;
    if (Step()) {
      if (!Fail(&record)) return false;
      intact = false;
    }
    if (!to_client) {
      // A server that closes without reading all that the client sent (its pongs, say) resets
      // its side; what it sent before still goes to the client.
      if (!upstream_gone_ && !SendAll(to, record)) upstream_gone_ = true;
      return true;
    }
    if (!SendAll(to, record)) return false;
    if (intact) log_.to_client_records.push_back(record.size());
    return true;
  }

  void Relay() {
    std::string up, down;  // client to server, server to client
    bool client_done = false, server_done = false, down_ended = false;
    for (;;) {
      for (bool moved = true; moved;) {
        moved = false;
        if (auto size = WholeRecord(up)) {
          if (!PassRecord(up, *size, upstream_, false)) return;
          moved = true;
        }
        if (auto size = WholeRecord(down)) {
          if (!PassRecord(down, *size, client_, true)) return;
          moved = true;
        }
      }
      if (server_done && !down_ended) {
        // The server's end of stream is passed on as a step of its own.
        if (Step() && !Fail(nullptr)) return;
        if (!SendAll(client_, down)) return;
        ::shutdown(client_, SHUT_WR);
        down_ended = true;
      }
      if (client_done && server_done) return;

      pollfd p[3];
      nfds_t n = 0;
      int client_at = -1, server_at = -1;
      if (!client_done) {
        client_at = static_cast<int>(n);
        p[n++] = {client_, POLLIN, 0};
      }
      if (!server_done) {
        server_at = static_cast<int>(n);
        p[n++] = {upstream_, POLLIN, 0};
      }
      p[n++] = {wake_, POLLIN, 0};
      if (::poll(p, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[n - 1].revents != 0) return;
      char buf[16384];
      if (client_at >= 0 && p[client_at].revents != 0) {
        const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
        if (got < 0 && errno != EINTR) return;  // the client reset the connection
        if (got == 0) {
          client_done = true;
          if (!upstream_gone_ && SendAll(upstream_, up)) ::shutdown(upstream_, SHUT_WR);
        }
        if (got > 0) up.append(buf, static_cast<std::size_t>(got));
      }
      if (server_at >= 0 && p[server_at].revents != 0) {
        const ssize_t got = ::recv(upstream_, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) server_done = true;
        if (got > 0) down.append(buf, static_cast<std::size_t>(got));
      }
    }
  }

  void CloseUpstream() {
    if (upstream_ >= 0) ::close(upstream_);
    upstream_ = -1;
  }
  void CloseBoth() {
    CloseUpstream();
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  int client_;
  int upstream_ = -1;
  int wake_;
  Role role_;
  std::uint16_t upstream_port_;
  int fail_at_;
  RelayFault fault_;
  RelayLog& log_;
  std::size_t corrupt_at_ = 0;
  bool upstream_gone_ = false;
};

}  // namespace

FaultRelay::FaultRelay(Role role, std::uint16_t upstream_port, int fail_at, RelayFault fault)
    : role_(role), upstream_port_(upstream_port), fail_at_(fail_at), fault_(fault) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    error_ = std::string("relay: cannot listen: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FaultRelay::~FaultRelay() {
  Stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void FaultRelay::Stop() {
  std::call_once(stopped_, [this] {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  });
}

RelayLog FaultRelay::Wait() {
  if (thread_.joinable()) thread_.join();
  return log_;
}

void FaultRelay::Serve() {
  pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  if (p[1].revents != 0) return;
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    log_.error = std::string("relay: accept: ") + std::strerror(errno);
    return;
  }
  Session(client, wake_[0], role_, upstream_port_, fail_at_, fault_, log_).Run();
  if (!log_.faulted) log_.to_client_before_fault = log_.to_client_records.size();
}

}  // namespace support
