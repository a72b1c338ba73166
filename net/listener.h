// Opening listening sockets from a network name and an address, with the
// error texts that start-up reports after "listen error:".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ostrel {

struct ListeningSocket {
  int fd = -1;
  bool is_unix = false;
  std::string unix_path;  // the socket file to remove when serving ends
};

// Listens on `network` ("tcp", "tcp4", "tcp6" or "unix") at `address`.
// TCP addresses are host:port; a host name resolves to its first IPv4
// address (the first address when none is IPv4); the port may be a service
// name; an empty host listens on all local addresses.
Result<ListeningSocket> Listen(std::string_view network, std::string_view address);

// Splits "host:port" / "[v6]:port". Errors name the address as given.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace ostrel
