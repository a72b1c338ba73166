/*
 * Derives two texts from a request's host: the address that selects a connection pool, and the
 * Host value sent to the backend. Both paths convert names outside ASCII through IDNA. MakePoolKey
 * supplies a missing port and falls back to the unconverted name, while OutgoingHostValue keeps
 * the port as given and reports a failed conversion.
 */
#include "proxy/pool_key.h"

#include <idn2.h>

#include <cstdlib>

#include "base/strings.h"

namespace ostrel {
namespace {

// An empty port passes, so "host:" splits into "host" and no port, and MakePoolKey then fills in
// 80.
bool IsValidOptionalPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

void AppendHostPort(std::string& out, std::string_view host, std::string_view port) {
  // A colon inside the host marks an IPv6 address: "::1" with port 80 becomes "[::1]:80".
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket)
    out.push_back('[');
  out.append(host);
  if (bracket)
    out.push_back(']');
  out.push_back(':');
  out.append(port);
}

}  // namespace

bool IsAsciiText(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

Result<std::string> HostToAscii(std::string_view host) {
  if (IsAsciiText(host))
    return std::string(host);
  std::string input(host);
  char* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&output), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    return Error(std::string("idna: ") + idn2_strerror(rc));
  // The library allocated the output, so it is copied and then released with the library's own
  // function.
  std::string result(output);
  idn2_free(output);
  return result;
}

UrlHostParts SplitUrlHost(std::string_view url_host) {
  UrlHostParts parts{url_host, {}};
  std::size_t colon = url_host.rfind(':');
  // In "[::1]:8080" the last colon is followed by digits and splits off 8080. In "[::1]" it is
  // followed by "1]", so the whole text stays the hostname and only loses its brackets below.
  if (colon != std::string_view::npos && IsValidOptionalPort(url_host.substr(colon + 1))) {
    parts.hostname = url_host.substr(0, colon);
    parts.port = url_host.substr(colon + 1);
  }
  if (parts.hostname.size() >= 2 && parts.hostname.front() == '[' && parts.hostname.back() == ']') {
    parts.hostname = parts.hostname.substr(1, parts.hostname.size() - 2);
  }
  return parts;
}

PoolKey MakePoolKey(std::string_view url_host, const HeaderMap& header) {
  PoolKey key;
  UrlHostParts parts = SplitUrlHost(url_host);
  std::string_view port = parts.port.empty() ? std::string_view("80") : parts.port;
  if (IsAsciiText(parts.hostname)) {
    AppendHostPort(key.address, parts.hostname, port);
  } else {
    Result<std::string> ascii = HostToAscii(parts.hostname);
    AppendHostPort(key.address, ascii ? std::string_view(*ascii) : parts.hostname, port);
  }
  key.websocket = HasToken(header.Get("Connection"), "upgrade") &&
                  EqualFoldAscii(header.Get("Upgrade"), "websocket");
  return key;
}

Result<std::string_view> OutgoingHostValue(std::string_view host, std::string& storage) {
  std::string_view value = host;
  if (!IsAsciiText(host)) {
    // Convert the host part; a port stays as it is.
    std::string_view name = host;
    std::string_view port;
    bool has_port = false;
    if (!host.empty() && host.front() == '[') {
      std::size_t close = host.find(']');
      if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
        name = host.substr(0, close + 1);
        port = host.substr(close + 2);
        has_port = true;
      }
    } else if (std::size_t colon = host.rfind(':');
               colon != std::string_view::npos && host.find(':') == colon) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      has_port = true;
    }
    Result<std::string> ascii = HostToAscii(name);
    if (!ascii)
      return Error("http: invalid Host header");
    storage = std::move(*ascii);
    if (has_port) {
      storage.push_back(':');
      storage.append(port);
    }
    value = storage;
  }
  // An IPv6 zone has meaning only on the local machine, so "[fe80::1%eth0]:80" is sent as
  // "[fe80::1]:80".
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.rfind(']');
    if (close != std::string_view::npos) {
      std::size_t zone = value.substr(0, close).rfind('%');
      if (zone != std::string_view::npos) {
        // Built in a separate string because value may itself be a view into storage.
        std::string without(value.substr(0, zone));
        without.append(value.substr(close));
        storage = std::move(without);
        value = storage;
      }
    }
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // A CR or LF in the value would end the Host line early and let the rest pass as further
    // header lines.
    if (u < 0x20 || u == 0x7F)
      return Error("http: invalid Host header");
  }
  return value;
}

}  // namespace ostrel
