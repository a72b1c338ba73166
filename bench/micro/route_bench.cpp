// Route lookup, path cleaning and content sniffing.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/path.h"
#include "http/request.h"
#include "http/route_table.h"
#include "http/sniff.h"

namespace ostrel {
namespace {

// Times single functions of the request path in isolation: route lookup, host and path helpers,
// and media type sniffing. The lookup cases share one table, built on first use by SiteTable, and
// each passes its own host and path. The remaining benchmarks work on fixed inputs and need no
// table. Lookups only find a handler and never run it, so the handler registered here has an empty
// body.
class NullHandler final : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request&, ResponseWriter&) override { co_return; }
};

// Ten routes of a typical site: a root, subtrees of several depths, exact
// paths and one host-qualified subtree.
RouteTable& SiteTable() {
  // Built on the first call, which BM_RouteTableLookup makes before its timed loop, so
  // registration is not measured. The table is never deleted, so the returned reference stays
  // valid until the process ends.
  static RouteTable* table = [] {
    auto* t = new RouteTable;
    auto handler = std::make_shared<NullHandler>();
    for (const char* pattern :
         {"/", "/static/", "/static/img/", "/api/", "/api/v1/", "/api/v1/users/", "/health",
          "/favicon.ico", "/docs/", "admin.example.test/"}) {
      if (!t->Register(pattern, handler))
        std::abort();
    }
    return t;
  }();
  return *table;
}

void BM_RouteTableLookup(benchmark::State& state, std::string_view host, std::string_view path) {
  RouteTable& table = SiteTable();
  // A case that matches nothing is reported as an error instead of timing a miss.
  if (table.Lookup(host, path) == nullptr) {
    state.SkipWithError("no route");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(table.Lookup(host, path));
}
BENCHMARK_CAPTURE(BM_RouteTableLookup, exact, "www.example.test", "/health");
// Four patterns are prefixes of this path: "/", "/api/", "/api/v1/" and "/api/v1/users/".
BENCHMARK_CAPTURE(BM_RouteTableLookup, subtree_deep, "www.example.test", "/api/v1/users/42/posts");
BENCHMARK_CAPTURE(BM_RouteTableLookup, subtree_short, "www.example.test", "/static/1k.txt");
// Among the patterns without a host, only "/" is a prefix of this path.
BENCHMARK_CAPTURE(BM_RouteTableLookup, root_fallback, "www.example.test", "/nothing/here");
BENCHMARK_CAPTURE(BM_RouteTableLookup, host_pattern, "admin.example.test", "/users");

void BM_HostWithoutPort(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(HostWithoutPort("www.example.test:8080").data());
}
BENCHMARK(BM_HostWithoutPort);

void BM_CleanRequestPath(benchmark::State& state, std::string_view path) {
  for (auto _ : state)
    benchmark::DoNotOptimize(CleanRequestPath(path));
}
BENCHMARK_CAPTURE(BM_CleanRequestPath, clean, "/static/css/site.css");
BENCHMARK_CAPTURE(BM_CleanRequestPath, dirty, "/static//css/./old/../site.css");

void BM_IsCleanPath(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(IsCleanPath("/static/css/site.css"));
}
BENCHMARK(BM_IsCleanPath);

void BM_EscapePath(benchmark::State& state, std::string_view path) {
  for (auto _ : state)
    benchmark::DoNotOptimize(EscapePath(path));
}
BENCHMARK_CAPTURE(BM_EscapePath, plain, "/static/css/site.css");
BENCHMARK_CAPTURE(BM_EscapePath, spaces, "/docs/release notes/ünïcode file.txt");

// Appends whole pieces until `size` is reached, then cuts the excess: the 45-byte sentence below
// goes in 12 times, 540 bytes, and is cut to 512. `piece` must not be empty unless `size` is 0, or
// the loop never ends.
std::string Repeat(std::string_view piece, std::size_t size) {
  std::string s;
  while (s.size() < size)
    s.append(piece);
  s.resize(size);
  return s;
}

// 512 bytes: the most a sniff looks at.
void BM_SniffMediaType(benchmark::State& state, const std::string& data) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SniffMediaType(std::string_view(data)).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// Plain text has to fail every signature before it is called text.
BENCHMARK_CAPTURE(BM_SniffMediaType, text,
                  Repeat("The quick brown fox jumps over the lazy dog. ", 512));
// The doctype takes 15 bytes, so the total stays 512.
BENCHMARK_CAPTURE(BM_SniffMediaType, html,
                  "<!DOCTYPE html>" + Repeat("<p>hello world</p>", 512 - 15));
// The explicit lengths matter: the filler starts with a zero byte, and without the 3 it would
// become an empty string. The 8 signature bytes and 504 of filler make 512.
BENCHMARK_CAPTURE(BM_SniffMediaType, png,
                  std::string("\x89PNG\r\n\x1a\n", 8) + Repeat(std::string("\0\x01\x02", 3), 504));
BENCHMARK_CAPTURE(BM_SniffMediaType, binary, Repeat(std::string("\x01\x02\x03\xff", 4), 512));

}  // namespace
}  // namespace ostrel
