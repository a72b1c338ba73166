// RouteTable: maps route patterns to handlers and is itself the handler the
// front server calls. Path patterns begin with "/"; any other pattern is
// host-qualified (host immediately followed by a path). A pattern ending in
// "/" covers its whole subtree. Requests are cleaned or redirected before
// matching; unmatched ones get 404.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "http/request_handler.h"

namespace ostrel {

class RouteTable : public RequestHandler {
 public:
  // Adds a route. Refuses an empty pattern, a missing handler and a pattern
  // registered before. Registration happens before serving; lookups then read
  // the table without locking.
  Result<void> Register(std::string pattern, std::shared_ptr<RequestHandler> handler);

  asio::awaitable<void> Serve(Request& request, ResponseWriter& writer) override;

  // The pattern under which `handler` is registered (for traces; a scan).
  std::string_view PatternOf(const RequestHandler* handler) const;

  // The handler for a prepared host and a path, or nullptr.
  RequestHandler* Lookup(std::string_view host, std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<RequestHandler> handler;
  };
  const Entry* Match(std::string_view s) const;
  bool HasExact(std::string_view s) const;
  // Whether some pattern is `n` bytes long: most paths are of a length no
  // pattern has, and need no hash of the path.
  bool MayBeExact(std::size_t n) const {
    return (exact_lengths_ >> std::min<std::size_t>(n, 63)) & 1;
  }
  bool ShouldRedirectToSlash(std::string_view host, std::string_view path) const;

  std::unordered_map<std::string, Entry, StringViewHash, std::equal_to<>> exact_;
  std::vector<const Entry*> subtree_;  // longest pattern first
  std::uint64_t exact_lengths_ = 0;    // bit n: a pattern of n bytes (63: or more)
  bool has_host_patterns_ = false;
};

// The process-wide table of the profiling endpoints, served by the debug
// server.
RouteTable& DefaultRouteTable();

// The clean form of a request path: "/" for an empty path, a leading "/"
// added, then lexical cleaning, keeping a trailing "/".
std::string CleanRequestPath(std::string_view path);
// Whether CleanRequestPath(path) == path, without building the clean form.
bool IsCleanRequestPath(std::string_view path);

// The Host value without its port, for matching host-qualified patterns.
std::string_view HostWithoutPort(std::string_view host);

// The 301 answer to `target` (an escaped path, possibly with "?query").
asio::awaitable<void> WriteRedirect(ResponseWriter& writer, const Request& request,
                                    std::string_view target);

}  // namespace ostrel
