#include "debug/debug_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "debug/cpu_profiler.h"
#include "debug/form_values.h"
#include "debug/heap_sampler.h"
#include "debug/profile_duration.h"
#include "debug/profile_registry.h"
#include "debug/symbol_words.h"
#include "debug/symbolizer.h"
#include "debug/task_dump.h"
#include "debug/tracer.h"
#include "http/body_reader.h"
#include "http/route_table.h"

namespace ostrel::debug {
namespace {

// Makes a timer wait complete with its error code as a value instead of throwing it.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// IndexHandler cuts this many characters off the path, so it must stay equal to the route the
// index is registered under.
constexpr std::string_view kPrefix = "/debug/pprof/";
// Bounds how long a departed client goes unnoticed during a wait, and sets how often CPU samples
// are drained. The trace loop uses twice this value.
constexpr auto kTick = std::chrono::milliseconds(100);

// A form body larger than this is not read as form values.
constexpr std::size_t kMaxFormBody = 10 << 20;

// The request's form values: for POST, PUT and PATCH with an urlencoded
// body, the body's first, then the query's.
asio::awaitable<FormValues> ReadFormValues(Request& request) {
  FormValues values;
  const std::string& m = request.method;
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    std::string_view type = request.header.Get("Content-Type");
    // Parameters after the semicolon don't count: "application/x-www-form-urlencoded;
    // charset=utf-8" is still a form. Without a semicolon, find gives npos and substr keeps the
    // whole value.
    type = TrimSet(type.substr(0, type.find(';')), " \t");
    if (EqualFoldAscii(type, "application/x-www-form-urlencoded") && request.body != nullptr) {
      std::string body;
      char buf[4096];
      // Cleared on a read error or an oversized body. The body is then dropped whole, so that a
      // value cut off in the middle is never parsed.
      bool ok = true;
      for (;;) {
        Result<std::size_t> n = co_await request.body->Read(std::span<char>(buf, sizeof buf));
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0)
          break;
        body.append(buf, *n);
        // Checked after the append, so exactly 10 MiB is still accepted and the buffer overshoots
        // the limit by at most one 4096-byte read.
        if (body.size() > kMaxFormBody) {
          ok = false;
          break;
        }
      }
      if (ok)
        values.Parse(body);
    }
  }
  // The query counts for every method, and also when the body was dropped.
  values.Parse(request.url.raw_query);
  co_return values;
}

void Nosniff(ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

// The name goes between the quotes as it stands, so it must not contain a quote itself. Callers
// may set these headers before they know whether the work succeeds, because WriteProfileError
// replaces the type and removes the disposition.
void SetAttachment(ResponseWriter& w, std::string_view filename) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
}

// Waits `seconds` in short ticks, running `tick` after each; false when the
// request ended first (the client went away).
template <class Tick>
asio::awaitable<bool> WaitWhileClientStays(ResponseWriter& w, long long seconds, Tick&& tick) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const ProfileClock::time_point deadline = DeadlineAfter(ProfileClock::now(), seconds);
  for (;;) {
    if (w.Context().cancelled())
      co_return false;
    auto now = ProfileClock::now();
    if (now >= deadline)
      co_return true;
    timer.expires_after(std::min<std::chrono::nanoseconds>(deadline - now, kTick));
    co_await timer.async_wait(kAsTuple);
    tick();
  }
}

asio::awaitable<void> WriteBodyText(ResponseWriter& w, std::string_view content_type,
                                    const std::string& body) {
  // Headers have to be in place before WriteStatus. The result of the body write is dropped, as
  // nothing follows that depends on it.
  w.Header().Set("Content-Type", content_type);
  co_await w.WriteStatus(200);
  (void)co_await w.WriteBody(body);
}

// ---------------------------------------------------------------------------
// Index page and named profiles ("/debug/pprof/" and below)

struct IndexRow {
  std::string name;
  std::size_t count;
  std::string description;
};

asio::awaitable<std::vector<IndexRow>> IndexRows() {
  std::vector<IndexRow> rows;
  for (const NamedProfile& p : Profiles()) {
    // (No co_await inside an initializer: g++ 12 mishandles the temporaries.)
    std::size_t count = co_await p.count();
    rows.push_back({std::string(p.name), count, std::string(p.description)});
  }
  rows.push_back({"cmdline", 0, "The command line of this program."});
  rows.push_back({"profile", 0,
                  "CPU profile: 100 samples per second of every thread's stack; seconds= sets "
                  "the duration (default 30). Open the file with the pprof tool."});
  rows.push_back({"trace", 0,
                  "An execution trace (Chrome trace-event JSON, for Perfetto, "
                  "chrome://tracing or speedscope); seconds= sets the duration (default 1)."});
  std::sort(rows.begin(), rows.end(),
            [](const IndexRow& a, const IndexRow& b) { return a.name < b.name; });
  co_return rows;
}

std::string IndexPage(const std::vector<IndexRow>& rows) {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>/debug/pprof/</title>\n"
      "<style>\nbody { font-family: sans-serif; }\n"
      "table { border-collapse: collapse; }\n"
      "td, th { padding: 0.2em 1em; text-align: left; }\n"
      "td.count { text-align: right; font-family: monospace; }\n</style>\n</head>\n<body>\n"
      "<h1>/debug/pprof/</h1>\n"
      "<p>Add the parameter debug=1 to a profile's address to get it in the legacy text format "
      "instead of the pprof file.</p>\n"
      "<table>\n<tr><th>Count</th><th>Profile</th></tr>\n";
  for (const IndexRow& r : rows) {
    page += "<tr><td class=\"count\">" + std::to_string(r.count) + "</td><td><a href=\"";
    AppendHtmlEscaped(page, r.name);
    // The links are relative and resolve against /debug/pprof/ with its final slash, so "heap"
    // leads to /debug/pprof/heap. The cmdline, profile and trace handlers don't look at the debug
    // parameter.
    page += "?debug=1\">";
    AppendHtmlEscaped(page, r.name);
    page += "</a></td></tr>\n";
  }
  page += "</table>\n<p><a href=\"";
  page += kTasksProfile;
  page += "?debug=2\">Full stack dump of all tasks</a></p>\n<p>Profile Descriptions:</p>\n<ul>\n";
  for (const IndexRow& r : rows) {
    page += "<li><b>";
    AppendHtmlEscaped(page, r.name);
    page += "</b>: ";
    AppendHtmlEscaped(page, r.description);
    page += "</li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

asio::awaitable<void> ServeIndex(ResponseWriter& w) {
  std::vector<IndexRow> rows = co_await IndexRows();
  std::string page = IndexPage(rows);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  co_await w.WriteStatus(200);
  Result<std::size_t> written = co_await w.WriteBody(page);
  if (!written)
    Log(written.error().text());
}

asio::awaitable<void> ServeDelta(ResponseWriter& w, const NamedProfile& profile,
                                 const FormValues& form) {
  std::optional<long long> seconds = ParseInteger(form.Get("seconds"));
  if (!seconds || *seconds <= 0) {
    co_await WriteProfileError(w, 400,
                               "invalid value for \"seconds\" - must be a positive integer");
    co_return;
  }
  if (ParseInteger(form.Get("debug")).value_or(0) != 0) {
    co_await WriteProfileError(w, 400, "seconds and debug params are incompatible");
    co_return;
  }
  Profile before = co_await profile.snapshot();
  bool stayed = co_await WaitWhileClientStays(w, *seconds, [] {});
  if (!stayed) {
    co_await WriteProfileError(w, 500, "context canceled");
    co_return;
  }
  Profile after = co_await profile.snapshot();
  Result<Profile> delta = SubtractProfile(before, after);
  if (!delta) {
    co_await WriteProfileError(w, 500, "failed to compute delta");
    co_return;
  }
  Result<std::string> body = EncodeProfile(*delta);
  if (!body) {
    co_await WriteProfileError(w, 500, "failed to compute delta");
    co_return;
  }
  SetAttachment(w, std::string(profile.name) + "-delta");
  co_await w.WriteStatus(200);
  (void)co_await w.WriteBody(*body);
}

asio::awaitable<void> ServeNamed(Request& req, ResponseWriter& w, std::string_view name) {
  // Looked up before the body is read, so an unknown name costs no reading. `name` is a view into
  // the request's path and relies on the request outliving this coroutine.
  const NamedProfile* profile = FindProfile(name);
  if (profile == nullptr) {
    co_await WriteProfileError(w, 404, "Unknown profile");
    co_return;
  }
  FormValues form = co_await ReadFormValues(req);
  if (form.Get("seconds")) {
    co_await ServeDelta(w, *profile, form);
    co_return;
  }
  // Done before the text or the snapshot is made, so that both reflect it. With "seconds" present
  // this point isn't reached, and gc has no effect.
  if (ParseInteger(form.Get("gc")).value_or(0) > 0 && name == "heap")
    heap::ReleaseFreeMemory();
  long long debug = ParseInteger(form.Get("debug")).value_or(0);
  if (debug != 0) {
    // Clamped before narrowing to int: 5000000000 becomes 1000, where a plain cast would give
    // 705032704. The sign is kept.
    int level = debug > 1000 ? 1000 : debug < -1000 ? -1000 : static_cast<int>(debug);
    std::string text = co_await profile->text(level);
    co_await WriteBodyText(w, "text/plain; charset=utf-8", text);
    co_return;
  }
  Profile snapshot = co_await profile->snapshot();
  // Encoded before any header or status goes out, so a failure can still be answered with a 500.
  Result<std::string> body = EncodeProfile(snapshot);
  if (!body) {
    co_await WriteProfileError(w, 500, "failed to collect profile");
    co_return;
  }
  SetAttachment(w, name);
  co_await w.WriteStatus(200);
  (void)co_await w.WriteBody(*body);
}

class IndexHandler : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    Nosniff(w);
    std::string_view path = req.url.path;
    // Cuts by length without comparing the text, relying on the route to have matched the prefix.
    // "/debug/pprof/heap" gives "heap"; a path shorter than the prefix gives an empty name and so
    // the index.
    std::string_view name =
        path.size() >= kPrefix.size() ? path.substr(kPrefix.size()) : std::string_view();
    if (name.empty()) {
      co_await ServeIndex(w);
    } else {
      co_await ServeNamed(req, w, name);
    }
  }
};

// ---------------------------------------------------------------------------
// Command line

class CmdlineHandler : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request&, ResponseWriter& w) override {
    Nosniff(w);
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    // The zero bytes between arguments stay in the reply. If the file can't be opened, the text is
    // empty and the status is still 200.
    std::string args((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!args.empty() && args.back() == '\0')
      args.pop_back();  // the arguments are joined by zero bytes, none after the last
    co_await WriteBodyText(w, "text/plain; charset=utf-8", args);
  }
};

// ---------------------------------------------------------------------------
// CPU profile

class CpuProfileHandler : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    Nosniff(w);
    FormValues form = co_await ReadFormValues(req);
    long long seconds = PositiveSecondsOr(form.Get("seconds"), 30);
    SetAttachment(w, "profile");
    Result<void> started = StartCpuProfile();
    if (!started) {
      co_await WriteProfileError(w, 500,
                                 "Could not enable CPU profiling: " + started.error().text());
      co_return;
    }
    bool stayed = co_await WaitWhileClientStays(w, seconds, &DrainCpuSamples);
    Profile profile = StopCpuProfile();
    if (!stayed)
      co_return;  // nobody reads the answer
    Result<std::string> body = EncodeProfile(profile);
    if (!body) {
      co_await WriteProfileError(w, 500,
                                 "Could not encode the CPU profile: " + body.error().text());
      co_return;
    }
    co_await w.WriteStatus(200);
    (void)co_await w.WriteBody(*body);
  }
};

// ---------------------------------------------------------------------------
// Execution trace

asio::awaitable<bool> WriteAndFlush(ResponseWriter& w, const std::string& bytes) {
  Result<std::size_t> written = co_await w.WriteBody(bytes);
  if (!written)
    co_return false;
  Result<void> flushed = co_await w.Flush();
  co_return flushed.ok();
}

class TraceHandler : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    Nosniff(w);
    FormValues form = co_await ReadFormValues(req);
    std::chrono::nanoseconds duration = TraceDuration(form.Get("seconds"));
    SetAttachment(w, "trace");
    std::string chunk;
    Result<void> started = StartTrace(chunk);
    if (!started) {
      co_await WriteProfileError(w, 500, "Could not enable tracing: " + started.error().text());
      co_return;
    }
    // Trace data goes out while tracing runs; a failed write (the client
    // went away) ends the trace early.
    co_await w.WriteStatus(200);
    bool ok = co_await WriteAndFlush(w, chunk);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const ProfileClock::time_point deadline = ProfileClock::now() + duration;
    while (ok && !w.Context().cancelled()) {
      auto now = ProfileClock::now();
      if (now >= deadline)
        break;
      timer.expires_after(std::min<std::chrono::nanoseconds>(deadline - now, kTick * 2));
      co_await timer.async_wait(kAsTuple);
      std::string events;
      DrainTrace(events);
      if (!events.empty())
        ok = co_await WriteAndFlush(w, events);
    }
    std::string rest;
    StopTrace(rest);
    if (ok && !w.Context().cancelled())
      (void)co_await w.WriteBody(rest);
  }
};

// ---------------------------------------------------------------------------
// Symbol lookup

class SymbolHandler : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    Nosniff(w);
    std::string out = "num_symbols: 1\n";
    // Turns one word of the input into a line such as "0x401000 name". Words that don't parse,
    // address zero and addresses without a name add no line.
    auto on_word = [&out](std::string_view word) {
      std::optional<std::uint64_t> address = ParseSymbolWord(word);
      if (!address || *address == 0)
        return;
      std::string name = FunctionNameAt(*address);
      if (name.empty())
        return;
      // Enough for "0x", 16 hex digits and the terminating zero, 19 bytes in all.
      char hex[24];
      std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(*address));
      out += hex;
      out += ' ';
      out += name;
      out += '\n';
    };
    SymbolWordReader reader;
    std::optional<std::string> failure;
    // A POST carries its addresses in the body; any other method is read from the raw query
    // string.
    if (req.method == "POST") {
      char buf[kSymbolBufferSize];
      for (;;) {
        Result<std::size_t> n = co_await req.body->Read(std::span<char>(buf, sizeof buf));
        if (!n) {
          failure = n.error().text();
          break;
        }
        if (*n == 0)
          break;
        if (!reader.Feed(std::string_view(buf, *n), on_word)) {
          failure = SymbolWordReader::TooLongText();
          break;
        }
      }
    } else if (!reader.Feed(req.url.raw_query, on_word)) {
      failure = SymbolWordReader::TooLongText();
    }
    // A failure is reported as a last line after the symbols already found, still with status 200.
    // Finish is called only when the input was taken in completely.
    if (failure) {
      out += "reading request: " + *failure + "\n";
    } else {
      reader.Finish(on_word);
    }
    co_await WriteBodyText(w, "text/plain; charset=utf-8", out);
  }
};

}  // namespace

// Must be called before the status is written. It undoes headers set for a successful reply, so
// that the message isn't sent under another body's length or offered as a download.
asio::awaitable<void> WriteProfileError(ResponseWriter& w, int status, std::string_view message) {
  HeaderMap& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set(kProfileErrorHeader, "1");
  h.Del("Content-Disposition");
  co_await w.WriteStatus(status);
  std::string body(message);
  body += '\n';
  (void)co_await w.WriteBody(body);
}

void RegisterProfilingEndpoints() {
  static std::once_flag once;
  // Repeated calls, also from several threads, register the routes just once.
  std::call_once(once, [] {
    RouteTable& table = DefaultRouteTable();
    (void)table.Register("/debug/pprof/", std::make_shared<IndexHandler>());
    (void)table.Register("/debug/pprof/cmdline", std::make_shared<CmdlineHandler>());
    (void)table.Register("/debug/pprof/profile", std::make_shared<CpuProfileHandler>());
    (void)table.Register("/debug/pprof/symbol", std::make_shared<SymbolHandler>());
    (void)table.Register("/debug/pprof/trace", std::make_shared<TraceHandler>());
  });
}

}  // namespace ostrel::debug
