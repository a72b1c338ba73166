/*
 * Turns a network name and an address into a listening stream socket, or into an error text that
 * says which step failed. Listen sends "unix" straight to ListenUnix; for other networks it picks
 * an address family, splits the address, resolves port and then host, and only then creates, binds
 * and listens. Datagram and raw IP networks go through the same parsing and resolving, so their
 * address errors are reported first, and are refused before a socket is made. Failures after
 * socket creation close the descriptor; on success it is handed out open in the ListeningSocket.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace ostrel {
namespace {

std::string SysText(int err) {
  return std::strerror(err);
}

// Expects an IPv4 or IPv6 address, as ResolveHost returns: any family other than AF_INET is read
// as IPv6. The brackets keep the port apart from the address's own colons, as in "[::1]:80".
std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  std::string out(1, '[');
  out += host;
  out += "]:";
  out += std::to_string(ntohs(in6->sin6_port));
  return out;
}

Error ListenError(std::string_view network, std::string_view resolved, std::string_view reason) {
  std::string text = "listen ";
  text += network;
  if (!resolved.empty()) {
    text += ' ';
    text += resolved;
  }
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

// A port number or a service name from the system's table.
Result<int> ResolvePort(std::string_view port, std::string_view network_proto) {
  // An empty port, as in "localhost:", becomes 0, for which the kernel picks a free port at bind.
  if (port.empty())
    return 0;
  if (auto n = ParseDecimalInt64(port)) {
    // 65535 passes and 65536 is refused. The error kind lets Listen recognise this case and add
    // the full address, which is not known here.
    if (*n > 65535)
      return Error(ErrorKind::kInvalidPort, "invalid port");
    return static_cast<int>(*n);
  }
  std::string name(port);
  std::string proto(network_proto);
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), proto.c_str(), &result, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Error("lookup " + proto + "/" + name + ": unknown port");
  }
  // The service table holds the port in network byte order, while callers expect host order.
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// Resolves `host` for `family` (AF_UNSPEC, AF_INET, AF_INET6): the first IPv4
// address when there is one, else the first address.
Result<sockaddr_storage> ResolveHost(const std::string& host, int family, int port,
                                     socklen_t& len) {
  // Zeroed, so the wildcard branches need only set family and port: an all-zero address means
  // "any" in both IPv4 and IPv6. `len` is set only on success.
  sockaddr_storage ss{};
  if (host.empty()) {
    // All local addresses: dual-stack IPv6 for "tcp", else the family's wildcard.
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    }
    return ss;
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes have their own text from gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? SysText(errno) : gai_strerror(rc);
    return Error("lookup " + host + ": " + reason);
  }
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  std::memcpy(&ss, chosen->ai_addr, chosen->ai_addrlen);
  len = chosen->ai_addrlen;
  freeaddrinfo(list);
  // getaddrinfo was given no service, so the port is filled in here, after the copy that would
  // have overwritten it.
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return ss;
}

Result<ListeningSocket> ListenUnix(std::string_view address) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::string path(address);
  // The path must leave room for a terminating NUL, which the zeroed `sun` supplies and the length
  // given to bind counts.
  if (path.size() >= sizeof sun.sun_path) {
    return ListenError("unix", path, "bind: " + SysText(EINVAL));
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return ListenError("unix", path, "socket: " + SysText(errno));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), len) != 0) {
    // errno is saved first because close may change it. Nothing is unlinked here: a failed bind
    // created no file, and one already at that path belongs to someone else.
    int err = errno;
    ::close(fd);
    return ListenError("unix", path, "bind: " + SysText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    // By now bind has created the socket file, so it is removed along with the descriptor.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return ListenError("unix", path, "listen: " + SysText(err));
  }
  return ListeningSocket{fd, true, path};
}

}  // namespace

// Splits at the last colon without checking that the port is valid; ResolvePort does that.
// "[::1]:80" gives host "::1" and port "80".
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error("address " + std::string(address) + ": " + std::string(why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail("missing port in address");
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos)
      return fail("missing ']' in address");
    if (end + 1 == address.size())
      return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too, so too many; "[::1]80" has none there, so the port is missing.
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? fail("too many colons in address")
                                     : fail("missing port in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos || hp.host.find(']') != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    hp.host = std::string(address.substr(0, colon));
    // An IPv6 address needs brackets: "::1:80" splits into "::1" and "80", and the colons left in
    // the host are refused.
    if (hp.host.find(':') != std::string::npos)
      return fail("too many colons in address");
    if (hp.host.find('[') != std::string::npos)
      return fail("unexpected '[' in address");
    if (hp.host.find(']') != std::string::npos)
      return fail("unexpected ']' in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find('[') != std::string::npos)
    return fail("unexpected '[' in address");
  if (hp.port.find(']') != std::string::npos)
    return fail("unexpected ']' in address");
  return hp;
}

Result<ListeningSocket> Listen(std::string_view network, std::string_view address) {
  if (network == "unix")
    return ListenUnix(address);

  int family;
  bool datagram_or_raw = false;
  bool ip_network = false;
  if (network == "tcp" || network == "udp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4" || network == "udp4") {
    family = AF_INET;
  } else if (network == "tcp6" || network == "udp6") {
    family = AF_INET6;
  } else if (network.starts_with("ip:") || network.starts_with("ip4:") ||
             network.starts_with("ip6:")) {
    // Raw IP networks: understood, resolved, then refused as not a stream.
    std::string_view proto = network.substr(network.find(':') + 1);
    bool known = ParseDecimalInt64(proto).has_value();
    if (!known && !proto.empty()) {
      std::string name(proto);
      known = getprotobyname(name.c_str()) != nullptr;
    }
    if (!known)
      return ListenError(network, "", "unknown network " + std::string(network));
    // The third character tells the forms apart: '4' in "ip4:", '6' in "ip6:", and the colon
    // itself in "ip:", which leaves the family open.
    family = network[2] == '4' ? AF_INET : network[2] == '6' ? AF_INET6 : AF_UNSPEC;
    ip_network = true;
  } else {
    return ListenError(network, "", "unknown network " + std::string(network));
  }
  datagram_or_raw = network.starts_with("udp") || ip_network;
  std::string proto_name = network.starts_with("udp") ? "udp" : "tcp";

  std::string host;
  int port = 0;
  if (ip_network) {
    // Raw IP addresses carry no port, so the whole text is the host. For other networks an empty
    // address skips the split and means the wildcard host with port 0.
    host = std::string(address);
  } else if (!address.empty()) {
    Result<HostPort> hp = SplitHostPort(address);
    if (!hp)
      return ListenError(network, "", hp.error().text());
    host = hp->host;
    Result<int> p = ResolvePort(hp->port, proto_name);
    if (!p) {
      std::string why = p.error().kind() == ErrorKind::kInvalidPort
                            ? "address " + std::string(address) + ": invalid port"
                            : p.error().text();
      return ListenError(network, "", why);
    }
    port = *p;
  }

  socklen_t len = 0;
  Result<sockaddr_storage> ss = ResolveHost(host, family, port, len);
  if (!ss)
    return ListenError(network, "", ss.error().text());
  // Points into `ss`, which must stay alive until bind has used it.
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&*ss);
  std::string resolved = FormatSockaddr(sa);
  // Removes the port that FormatSockaddr added: "[::1]:0" becomes "[::1]" here and "::1" once the
  // brackets go.
  if (ip_network)
    resolved = resolved.substr(0, resolved.rfind(':'));
  if (ip_network && resolved.starts_with("["))
    resolved = resolved.substr(1, resolved.size() - 2);

  if (datagram_or_raw) {
    return ListenError(network, resolved,
                       "address " + std::string(address) + ": unexpected address type");
  }

  // Uses the resolved address's family, since `family` may still be AF_UNSPEC.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return ListenError(network, resolved, "socket: " + SysText(errno));
  // SO_REUSEADDR must be set before bind; without it a restart can fail with "address in use"
  // while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    // "tcp" with the wildcard serves both families; "tcp6" only IPv6.
    int v6only = (family == AF_INET6) ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Accepted connections inherit it: each read then tells whether bytes are
  // left (see net/draining_read.h). Kernels without it just read.
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one);
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError(network, resolved, "bind: " + SysText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError(network, resolved, "listen: " + SysText(err));
  }
  return ListeningSocket{fd, false, {}};
}

}  // namespace ostrel
