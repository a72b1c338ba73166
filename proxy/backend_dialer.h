// BackendDialer: opens byte streams to a proxy route's fixed backend
// endpoint, a Unix-domain socket path or a TCP host:port.
//
// Every dial has one second for everything: name resolution (done anew on
// every dial, in a helper thread so that a slow resolver never blocks a
// shard), each connection attempt and the dual-stack fallback delay. When a
// name resolves to both IPv4 and IPv6 addresses, the addresses of the first
// address's family are tried one after another at once, those of the other
// family 300 ms later (or as soon as the first family has failed); the first
// connection made wins and the other attempt is abandoned.
#pragma once

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ostrel {

// The fixed network ("unix" or "tcp") and address (socket path, or host:port
// as configured) of one proxy route.
struct BackendEndpoint {
  std::string network;
  std::string address;
};

// One socket type for TCP and Unix-domain connections.
using BackendSocket = asio::generic::stream_protocol::socket;

class BackendDialer {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};
  static constexpr std::chrono::milliseconds kFallbackDelay{300};
  // TCP keep-alive: first probe after 15 s idle, then every 15 s, 9 probes.
  static constexpr int kKeepAliveIdleSeconds = 15;
  static constexpr int kKeepAliveIntervalSeconds = 15;
  static constexpr int kKeepAliveCount = 9;

  // Resolves a host name; called on a helper thread. Returns the IPv4 and
  // IPv6 addresses in the resolver's order (ports are ignored), or the
  // resolver's message.
  using Resolver = std::function<Result<std::vector<sockaddr_storage>>(const std::string& host)>;
  // The system's resolver (getaddrinfo).
  static Result<std::vector<sockaddr_storage>> SystemResolver(const std::string& host);

  explicit BackendDialer(Resolver resolver = SystemResolver) : resolver_(std::move(resolver)) {}

  // Connects to `endpoint`. The socket is bound to the executor of the
  // calling coroutine. Errors read "dial <network> <address tried>: <cause>",
  // e.g. "dial tcp 127.0.0.1:1: connect: Connection refused" or
  // "dial tcp 10.255.255.1:80: i/o timeout", and for names that do not
  // resolve "dial tcp: lookup <host>: <resolver message>".
  asio::awaitable<Result<BackendSocket>> Dial(const BackendEndpoint& endpoint) const;

  // Connects to a Unix-domain endpoint when that needs no waiting: the
  // socket bound to `ex`, or the dial's error. Nullopt for other networks
  // and when the connection would have to wait (a full backlog); Dial then
  // does the whole dial.
  std::optional<Result<BackendSocket>> DialAtOnce(const BackendEndpoint& endpoint,
                                                  const asio::any_io_executor& ex) const;

 private:
  Resolver resolver_;
};

}  // namespace ostrel
