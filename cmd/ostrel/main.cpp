// ostrel: an HTTP front door for one machine. Start-up runs in this order:
// flags, version, debug server, route file, dialer, route table, listening,
// the TLS files, serving. Any failure is one log line and exit status 1.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "cmd/ostrel/flags.h"
#include "config/route_config.h"
#include "debug/debug_server.h"
#include "debug/task_dump.h"
#include "http/route_table.h"
#include "net/listener.h"
#include "net/memory_trim.h"
#include "proxy/backend_proxy.h"
#include "server/front_server.h"
#include "server/tls.h"
#include "static/static_dir_handler.h"

namespace ostrel {
extern const char* const Version;
}  // namespace ostrel

namespace {

using namespace ostrel;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A start-up failure: one log line, exit status 1, nothing closed first.
[[noreturn]] void Fatal(std::string_view prefix, std::string_view error) {
  std::string line(prefix);
  line += error;
  Log(line);
  std::_Exit(1);
}

// The Unix socket file this process made, removed when a stop signal ends
// the process so that the next start can bind it again. Plain data only:
// the signal handler may read nothing else.
char g_socket_path[4096];
dev_t g_socket_dev = 0;
ino_t g_socket_ino = 0;

// Removes the Unix socket file this process made, if it made one; another
// may have taken the name since. Safe in a signal handler.
void RemoveOwnSocketFile() {
  struct stat st {};
  if (g_socket_path[0] != '\0' && ::lstat(g_socket_path, &st) == 0 && st.st_dev == g_socket_dev &&
      st.st_ino == g_socket_ino)
    ::unlink(g_socket_path);
}

void RemoveSocketAndDie(int sig) {
  RemoveOwnSocketFile();
  // End by the same signal, so that whoever waits sees the usual status.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void RemoveSocketOnStopSignals(const std::string& path) {
  struct stat st {};
  if (path.size() >= sizeof g_socket_path || ::lstat(path.c_str(), &st) != 0)
    return;
  std::memcpy(g_socket_path, path.c_str(), path.size() + 1);
  g_socket_dev = st.st_dev;
  g_socket_ino = st.st_ino;
  struct sigaction action {};
  action.sa_handler = RemoveSocketAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(sig, &action, nullptr);
}

// Listens with TCP on `address` and serves the profiling endpoints'
// DefaultRouteTable() on `shards` beside the front service. A failure to
// listen is silent.
void StartDebugServer(Shards& shards, const std::string& address) {
  Result<ListeningSocket> listener = Listen("tcp", address);
  if (!listener)
    return;
  std::vector<asio::any_io_executor> threads;
  for (std::size_t i = 0; i < shards.size(); ++i)
    threads.push_back(shards.At(i).get_executor());
  debug::SetTaskThreads(std::move(threads));
  // The server object and the socket live for the rest of the process.
  auto* server = new FrontServer(shards, DefaultRouteTable());
  asio::co_spawn(shards.At(0), server->Serve(*listener),
                 LogEscapedFailure{"debug: accept loop task"});
}

// A failure once the front socket is open: one log line and exit status 1,
// with the socket closed and its file removed, so that a supervisor's
// restart can listen on the same address at once.
[[noreturn]] void FatalAfterListening(const ListeningSocket& listener, std::string_view prefix,
                                      std::string_view error) {
  ::close(listener.fd);
  RemoveOwnSocketFile();
  Fatal(prefix, error);
}

// Lets a default machine hold many connections.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FixAllocatorThresholds();
  // The profiling endpoints are in place before start-up begins.
  debug::RegisterProfilingEndpoints();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "ostrel";

  Options options;
  FlagParse parse = ParseFlags(args, options);
  if (parse.outcome == FlagParse::Outcome::kHelp) {
    WriteAll(STDERR_FILENO, UsageText(program));
    return 0;
  }
  if (parse.outcome == FlagParse::Outcome::kError) {
    WriteAll(STDERR_FILENO, parse.message + "\n" + UsageText(program));
    return 2;
  }
  if (options.version) {
    WriteAll(STDOUT_FILENO, std::string(Version) + "\n");
    return 0;
  }

  RaiseOpenFileLimit();
  std::unique_ptr<Shards> shards;
  try {
    shards = std::make_unique<Shards>();
  } catch (const std::system_error& e) {
    Fatal("start error:", e.code().message());
  }
  shards->Start();
  if (!options.debug_address.empty())
    StartDebugServer(*shards, options.debug_address);

  Result<std::string> text = ReadRouteFile(options.config_path);
  if (!text)
    Fatal("read config error:", text.error().text());
  Result<RouteConfig> config = DecodeRouteConfig(*text);
  if (!config)
    Fatal("decode config error:", config.error().text());

  auto dialer = std::make_shared<BackendDialer>();
  RouteTable routes;
  for (RouteEntry& entry : *config) {
    std::shared_ptr<RequestHandler> handler;
    if (!entry.Static.empty()) {
      handler = std::make_shared<StaticDirHandler>(entry.Static);
    } else if (!entry.Unix.empty()) {
      handler = newReverseProxy(dialer, "unix", entry.Unix);
    } else if (!entry.Tcp.empty()) {
      handler = newReverseProxy(dialer, "tcp", entry.Tcp);
    } else {
      continue;  // no route: the pattern is not registered
    }
    Result<void> registered = routes.Register(entry.Pattern, std::move(handler));
    if (!registered)
      Fatal("route error:", registered.error().text());
  }

  Result<ListeningSocket> listener = Listen(options.network, options.address);
  if (!listener)
    Fatal("listen error:", listener.error().text());
  if (listener->is_unix)
    RemoveSocketOnStopSignals(listener->unix_path);

  // TLS when both files are given (only one of them: plain HTTP). They are
  // read once, now; a certificate or key that cannot be loaded is a
  // start-up failure naming the file.
  std::shared_ptr<TlsSettings> tls;
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    Result<std::shared_ptr<TlsSettings>> loaded =
        TlsSettings::Load(options.cert_file, options.key_file);
    if (!loaded)
      FatalAfterListening(*listener, "tls error:", loaded.error().text());
    tls = std::move(*loaded);
  }
  // Serving returns only when accepting fails for good (temporary failures
  // are retried), which leaves the process unable to serve.
  FrontServer server(*shards, routes, tls);
  Error failure = server.ServeOnThisThread(*listener);
  FatalAfterListening(*listener, "serve error:", failure.text());
}
