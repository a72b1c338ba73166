// The reverse proxy behind the real front server on two shards: every
// client gets its own answer, byte for byte, while several exchanges of one
// shard relay at once, their connections' slots and spares going from one
// request to the next. With OSTREL_TEST_SUSPENDING_WRITES=1 every write to a
// client also waits part-way while noise connections of the same shard
// write answers of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/backend_proxy.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/test_server.h"

namespace ostrel {
namespace {

using namespace testing;

// The body the backend sends for `path`: long enough to take several writes.
std::string BodyFor(const std::string& path) {
  std::string body;
  while (body.size() < 40000)
    body += path + ";";
  return body;
}

// Answers each request with the body for its path: by length for paths
// ending in an even digit, chunked with a trailer otherwise; the
// connection-only fields must not reach the client.
void Answer(Peer& peer, int) {
  for (;;) {
    std::string head = peer.ReadHead();
    if (head.empty())
      return;
    std::size_t sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    std::string body = BodyFor(path);
    std::string fields = "X-Path: " + path + "\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n" +
                         "Keep-Alive: timeout=5\r\n";
    if ((path.back() - '0') % 2 == 0) {
      peer.Write("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    } else {
      std::string hex = [&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%zx", body.size());
        return std::string(buf);
      }();
      peer.Write("HTTP/1.1 200 OK\r\n" + fields +
                 "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" + hex + "\r\n" + body +
                 "\r\n0\r\nX-Sum: " + std::to_string(body.size()) + "\r\n\r\n");
    }
  }
}

// The data of a chunked body and its trailer section, or "?" when the
// framing is broken.
std::string Dechunk(const std::string& chunked, std::string& trailers) {
  std::string data;
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = chunked.find("\r\n", at);
    if (eol == std::string::npos)
      return "?";
    std::size_t n = std::stoul(chunked.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) {
      trailers = chunked.substr(at);
      return data;
    }
    if (chunked.compare(at + n, 2, "\r\n") != 0)
      return "?";
    data += chunked.substr(at, n);
    at += n + 2;
  }
}

TEST(ProxiedAnswers, EveryClientGetsItsOwnAnswerByteForByte) {
  auto backend = std::make_unique<ScriptedBackend>(Answer);
  std::shared_ptr<RequestHandler> proxy = newReverseProxy(
      std::make_shared<BackendDialer>(), backend->endpoint().network, backend->endpoint().address);
  TestServer server(*proxy, 2);
  constexpr int kClients = 6;
  constexpr int kRequests = 8;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Peer peer(server.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
        peer.Write("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string response = peer.ReadResponse();
        std::string body = BodyFor(path);
        std::size_t end = response.find("\r\n\r\n");
        std::string head = response.substr(0, end + 2);
        std::string got = end == std::string::npos ? "" : response.substr(end + 4);
        bool chunked = head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        std::string trailers;
        bool body_ok = i % 2 == 0
                           ? got == body
                           : chunked && Dechunk(got, trailers) == body &&
                                 trailers == "X-Sum: " + std::to_string(body.size()) + "\r\n\r\n";
        bool ok = head.starts_with("HTTP/1.1 200 OK\r\n") &&
                  head.find("\r\nX-Path: " + path + "\r\n") != std::string::npos &&
                  head.find("X-Hop") == std::string::npos &&
                  head.find("Keep-Alive") == std::string::npos && body_ok;
        if (!ok) {
          failures[c] = path + ": " + head;
          return;
        }
      }
    });
  }
  for (std::thread& t : clients)
    t.join();
  for (const std::string& f : failures)
    EXPECT_EQ(f, "");
  // The backend hangs up, and its shards close the idle connections, before
  // the transport goes after the shards' event loops.
  backend.reset();
  BackendTransport& transport = static_cast<BackendProxy&>(*proxy).transport();
  for (int i = 0; i < 500 && transport.IdleCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(transport.IdleCount(), 0u);
}

}  // namespace
}  // namespace ostrel
