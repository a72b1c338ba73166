// Host handling of the backend transport: the key of the idle-connection
// pool, and the Host value that goes on the wire. Hosts that are not pure
// ASCII are converted by IDNA (UTS #46 lookup, nontransitional).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"

namespace ostrel {

bool IsAsciiText(std::string_view s);

// The ASCII (A-label) form of a host name that is not pure ASCII; an ASCII
// name comes back unchanged. Fails when IDNA refuses the name.
Result<std::string> HostToAscii(std::string_view host);

// Splits a URL host into host name and port the way URL hosts are read: the
// part after the last ":" is the port when it is all digits (or empty), and
// brackets around the host name are removed.
struct UrlHostParts {
  std::string_view hostname;
  std::string_view port;
};
UrlHostParts SplitUrlHost(std::string_view url_host);

// Selects the idle list of a request. The scheme is always "http", so it is
// left out. Host names are taken byte for byte: "h" and "H:80" differ, while
// "h" and "h:80" are the same key.
struct PoolKey {
  std::string address;     // host ":" port; IPv6 literals in brackets
  bool websocket = false;  // a WebSocket upgrade request

  bool operator==(const PoolKey& other) const = default;
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const {
    return std::hash<std::string_view>()(key.address) ^ static_cast<std::size_t>(key.websocket);
  }
};

// The key of a request with URL host `url_host` and header `header`.
PoolKey MakePoolKey(std::string_view url_host, const HeaderMap& header);

// The Host value to send: a value that is not pure ASCII has its host part
// converted to ASCII (a port stays), and an IPv6 zone inside brackets is
// removed. The result is `host` itself or points into `storage`. Fails for a
// value with control bytes or one that IDNA refuses.
Result<std::string_view> OutgoingHostValue(std::string_view host, std::string& storage);

}  // namespace ostrel
