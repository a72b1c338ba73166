/*
 * Chooses the handler for a request: an exact hash lookup first, then a scan of the subtree
 * patterns from longest to shortest. Registration also maintains a bit set of pattern lengths and
 * a flag for host-qualified patterns, which let lookups skip hashing and joining strings. Except
 * for CONNECT, Serve answers an unclean path with a redirect, so a handler is reached only under
 * the clean spelling.
 */
#include "http/route_table.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "base/thread_spares.h"

namespace ostrel {

using namespace std::string_view_literals;
namespace {

// A thread's scratch strings keep room for a path of this length.
constexpr std::size_t kKeptScratch = 4096;

// The redirect target: the path escaped, then "?" and the raw query when the
// query is non-empty.
std::string RedirectTarget(std::string_view path, std::string_view raw_query) {
  // Escaping turns a question mark inside the path into %3F, so the first "?" in the result starts
  // the query. WriteRedirect splits the target there.
  std::string target = EscapePath(path);
  if (!raw_query.empty()) {
    target.push_back('?');
    target.append(raw_query);
  }
  return target;
}

}  // namespace

bool IsCleanRequestPath(std::string_view path) {
  if (path.empty() || path[0] != '/')
    return false;
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);  // a trailing "/" is kept by cleaning
    // This was "//", whose clean form is "/", so it must not pass as clean.
    if (path == "/")
      return false;
  }
  return IsCleanPath(path);
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty())
    return "/";
  if (path[0] != '/') {
    std::string rooted(1, '/');
    rooted += path;
    return CleanRequestPath(rooted);
  }
  std::string out = CleanPath(path);
  // Lexical cleaning drops the final slash, so "/a/b/../" becomes "/a" and then "/a/" here. The
  // root already ends in its slash and must not get a second one.
  if (path.back() == '/' && out != "/")
    out.push_back('/');
  return out;
}

namespace {
// Whether `s` holds a bracket, or with `colon_too` also a colon.
bool HasBracket(std::string_view s, bool colon_too) {
  for (char c : s) {
    if (c == '[' || c == ']' || (colon_too && c == ':'))
      return true;
  }
  return false;
}
}  // namespace

// Text that does not have the form of name and port comes back whole. "[::1]:80" has its bracket
// at 4 and its last colon at 5, giving "::1"; a bare "::1" leaves ":" before the last colon and is
// returned unchanged.
std::string_view HostWithoutPort(std::string_view host) {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos)
    return host;
  std::string_view name;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return host;
    name = host.substr(1, close - 1);
    if (HasBracket(name, false))
      return host;
  } else {
    name = host.substr(0, colon);
    if (HasBracket(name, true))
      return host;
  }
  if (HasBracket(host.substr(colon + 1), false))
    return host;
  return name;
}

Result<void> RouteTable::Register(std::string pattern, std::shared_ptr<RequestHandler> handler) {
  if (pattern.empty())
    return Error("http: invalid pattern");
  if (!handler)
    return Error("http: nil handler");
  if (exact_.contains(std::string_view(pattern))) {
    return Error("http: multiple registrations for " + pattern);
  }
  // The key needs its own copy, because the pattern itself moves into the entry.
  std::string key = pattern;
  auto [it, inserted] =
      exact_.emplace(std::move(key), Entry{std::move(pattern), std::move(handler)});
  // An unordered_map keeps its elements in place when it rehashes, so subtree_ can hold pointers
  // to them.
  const Entry* entry = &it->second;
  // "/api/" sets bit 5, and patterns of 63 bytes or more share bit 63. A set bit only permits a
  // lookup; a clear one proves that there is no match.
  exact_lengths_ |= std::uint64_t{1} << std::min<std::size_t>(entry->pattern.size(), 63);
  if (entry->pattern.back() == '/') {
    auto pos = subtree_.begin();
    // Patterns of equal length keep their registration order, which cannot affect matching: two
    // different ones cannot both be a prefix of the same text.
    while (pos != subtree_.end() && (*pos)->pattern.size() >= entry->pattern.size())
      ++pos;
    subtree_.insert(pos, entry);
  }
  if (entry->pattern.front() != '/')
    has_host_patterns_ = true;
  return {};
}

bool RouteTable::HasExact(std::string_view s) const {
  return MayBeExact(s.size()) && exact_.find(s) != exact_.end();
}

const RouteTable::Entry* RouteTable::Match(std::string_view s) const {
  if (MayBeExact(s.size())) {
    if (auto it = exact_.find(s); it != exact_.end())
      return &it->second;
  }
  // The list runs from longest to shortest, so the first prefix found is the most specific:
  // "/a/b/" wins over "/a/".
  for (const Entry* e : subtree_) {
    if (s.starts_with(e->pattern))
      return e;
  }
  return nullptr;
}

RequestHandler* RouteTable::Lookup(std::string_view host, std::string_view path) const {
  // A host-qualified match, even a subtree one, takes precedence over any plain path pattern.
  if (has_host_patterns_) {
    thread_local std::string joined;
    joined.assign(host);
    joined.append(path);
    const Entry* e = Match(joined);
    // The scratch may shrink here because the entry found points into the table, not into this
    // string.
    ReleaseGrownScratch(joined, kKeptScratch);
    if (e != nullptr)
      return e->handler.get();
  }
  const Entry* e = Match(path);
  return e ? e->handler.get() : nullptr;
}

bool RouteTable::ShouldRedirectToSlash(std::string_view host, std::string_view path) const {
  if (path.empty() || exact_.empty())
    return false;
  // Without host-qualified patterns, host followed by path can only match
  // when the host is empty, and then it is the path itself.
  if (!has_host_patterns_) {
    // For "/docs" the candidate is "/docs/", so bit 6 is tested before anything is hashed. A
    // pattern for "/docs" itself rules the redirect out.
    if (path.back() == '/' || !MayBeExact(path.size() + 1) || HasExact(path))
      return false;
    thread_local std::string with_slash;
    with_slash.assign(path);
    with_slash.push_back('/');
    bool found = HasExact(with_slash);
    ReleaseGrownScratch(with_slash, kKeptScratch);
    return found;
  }
  if (HasExact(path) || path.back() == '/')
    return false;
  thread_local std::string joined;
  joined.assign(host);
  joined.append(path);
  bool redirect = false;
  if (!HasExact(joined)) {
    joined.push_back('/');
    std::string with_slash(path);
    with_slash.push_back('/');
    // With host "h" and path "/a", this looks for "/a/" and "h/a/"; an exact "/a" or "h/a" has
    // already prevented the redirect.
    redirect = HasExact(with_slash) || HasExact(joined);
  }
  ReleaseGrownScratch(joined, kKeptScratch);
  return redirect;
}

asio::awaitable<void> WriteRedirect(ResponseWriter& writer, const Request& request,
                                    std::string_view target) {
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  // Only the part before "?" is cleaned, so dots and double slashes in the query stay as they
  // were.
  std::string location = CleanRequestPath(path);
  if (q != std::string_view::npos)
    location.append(target.substr(q));

  std::string escaped;
  escaped.reserve(location.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    // Only bytes outside ASCII are escaped here, 0xE9 as "%e9"; escapes already in the target stay
    // intact.
    if (u >= 0x80) {
      escaped.push_back('%');
      escaped.push_back(kHex[u >> 4]);
      escaped.push_back(kHex[u & 15]);
    } else {
      escaped.push_back(c);
    }
  }
  HeaderMap& h = writer.Header();
  h.SetCanonical("Location", escaped);
  bool get = request.method == "GET"sv;
  if (get || request.method == "HEAD"sv)
    h.SetCanonical("Content-Type", "text/html; charset=utf-8");
  co_await writer.WriteStatus(301);
  // HEAD receives the same status and content type as GET, but no body; other methods get neither
  // body nor content type.
  if (get) {
    std::string body = "<a href=\"";
    AppendHtmlEscaped(body, escaped);
    body += "\">Moved Permanently</a>.\n\n";
    (void)co_await writer.WriteBody(std::string_view(body));
  }
}

asio::awaitable<void> RouteTable::Serve(Request& request, ResponseWriter& writer) {
  if (request.target == "*"sv) {
    if (request.ProtoAtLeast(1, 1))
      writer.Header().SetCanonical("Connection", "close");
    co_await writer.WriteStatus(400);
    co_return;
  }
  RequestHandler* handler = nullptr;
  if (request.method == "CONNECT"sv) {
    // Neither the path is cleaned nor the port stripped.
    if (ShouldRedirectToSlash(request.url.host, request.url.path)) {
      co_await WriteRedirect(writer, request,
                             RedirectTarget(request.url.path + "/", request.url.raw_query));
      co_return;
    }
    handler = Lookup(request.host, request.url.path);
  } else {
    std::string_view host = HostWithoutPort(request.host);
    // Most paths are clean already; only others need the clean form built.
    const bool already_clean = IsCleanRequestPath(request.url.path);
    std::string cleaned;
    if (!already_clean)
      cleaned = CleanRequestPath(request.url.path);
    // The view refers to the request's path or to the local string, and both outlive its uses
    // below.
    std::string_view clean = already_clean ? std::string_view(request.url.path) : cleaned;
    // Tested before the cleaning redirect, so "//docs" with only "/docs/" registered reaches its
    // final form in one redirect instead of two.
    if (ShouldRedirectToSlash(host, clean)) {
      co_await WriteRedirect(writer, request,
                             RedirectTarget(std::string(clean) + "/", request.url.raw_query));
      co_return;
    }
    if (!already_clean) {
      co_await WriteRedirect(writer, request, RedirectTarget(cleaned, request.url.raw_query));
      co_return;
    }
    handler = Lookup(host, request.url.path);
  }
  if (handler == nullptr) {
    co_await WriteTextError(writer, "404 page not found", 404);
    co_return;
  }
  // PatternOf scans the whole table, so it is called only while tracing. The span lives in the
  // coroutine frame and covers the handler's entire run.
  tasks::TraceSpan span("handler", request.context,
                        tasks::Tracing() ? PatternOf(handler) : std::string_view());
  co_await handler->Serve(request, writer);
}

std::string_view RouteTable::PatternOf(const RequestHandler* handler) const {
  // A handler registered under several patterns yields whichever the map iterates first.
  for (const auto& [pattern, entry] : exact_) {
    if (entry.handler.get() == handler)
      return pattern;
  }
  return {};
}

RouteTable& DefaultRouteTable() {
  static RouteTable table;
  return table;
}

}  // namespace ostrel
