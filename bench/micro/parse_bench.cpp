// Request-head parsing and header-map building.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "http/header_map.h"
#include "http/http1_parse.h"
#include "http/request.h"

namespace ostrel {
namespace {

// What wrk sends.
constexpr std::string_view kMinimalHead =
    "GET /static/1k.txt HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "\r\n";

// What a browser sends for a sub-resource.
constexpr std::string_view kBrowserHead =
    "GET /static/css/site.css?v=3 HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f1c2a9b8e7d6c5b4a39281706f5e4d3; theme=dark; consent=1\r\n"
    "Pragma: no-cache\r\n"
    "Referer: https://www.example.test/docs/getting-started\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

// Finds the end of the head and parses it into a request that is reused
// the way a keep-alive connection reuses it.
void BM_ParseRequestHead(benchmark::State& state, std::string_view head) {
  Request req;
  HeadInfo info;
  for (auto _ : state) {
    req.Clear();
    info = HeadInfo{};
    std::size_t from = 0;
    std::size_t end = FindHeadEnd(head, from);
    HeadError error = ParseRequestHead(head.substr(0, end), req, info);
    if (error != HeadError::kNone) {
      state.SkipWithError("head refused");
      break;
    }
    benchmark::DoNotOptimize(req.url.path.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseRequestHead, minimal, kMinimalHead);
BENCHMARK_CAPTURE(BM_ParseRequestHead, browser, kBrowserHead);

// FindHeadEnd alone, on the whole head arriving in one read.
void BM_FindHeadEnd(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    std::size_t from = 0;
    benchmark::DoNotOptimize(FindHeadEnd(head, from));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK_CAPTURE(BM_FindHeadEnd, minimal, kMinimalHead);
BENCHMARK_CAPTURE(BM_FindHeadEnd, browser, kBrowserHead);

struct Field {
  std::string_view name;
  std::string_view value;
};
// Names as they arrive on the wire: mostly canonical, some not.
constexpr std::array<Field, 10> kFields{{
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"},
    {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"accept-language", "en-US,en;q=0.9"},
    {"Cache-Control", "no-cache"},
    {"Connection", "keep-alive"},
    {"Cookie", "session=4f1c2a9b8e7d6c5b4a39281706f5e4d3; theme=dark"},
    {"Referer", "https://www.example.test/"},
    {"sec-fetch-mode", "navigate"},
    {"Upgrade-Insecure-Requests", "1"},
}};

// Building a map of ten fields and clearing it for the next request.
void BM_HeaderMapBuild(benchmark::State& state) {
  HeaderMap map;
  for (auto _ : state) {
    for (const Field& f : kFields)
      map.Add(f.name, f.value);
    benchmark::DoNotOptimize(map.fields().data());
    map.Clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFields.size()));
}
BENCHMARK(BM_HeaderMapBuild);

// The lookups a request typically goes through: a few present fields, a few
// absent, in any case.
void BM_HeaderMapGet(benchmark::State& state) {
  HeaderMap map;
  for (const Field& f : kFields)
    map.Add(f.name, f.value);
  constexpr std::array<std::string_view, 8> kNames{
      "Connection",      "Accept-Encoding", "If-None-Match", "Range",
      "accept-language", "Content-Length",  "Expect",        "Upgrade-Insecure-Requests"};
  for (auto _ : state) {
    for (std::string_view name : kNames)
      benchmark::DoNotOptimize(map.Get(name).size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNames.size()));
}
BENCHMARK(BM_HeaderMapGet);

// Response-side use: Set of the usual answer fields, then Del and Clear.
void BM_HeaderMapResponseFields(benchmark::State& state) {
  HeaderMap map;
  for (auto _ : state) {
    map.Set("Content-Type", "text/plain; charset=utf-8");
    map.Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
    map.Set("Accept-Ranges", "bytes");
    map.Set("Content-Length", "1024");
    map.Del("Content-Length");
    map.Set("Content-Length", "1024");
    benchmark::DoNotOptimize(map.fields().data());
    map.Clear();
  }
}
BENCHMARK(BM_HeaderMapResponseFields);

}  // namespace
}  // namespace ostrel
