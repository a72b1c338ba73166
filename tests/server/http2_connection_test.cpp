// The HTTP/2 connection in-process: nghttp2 client sessions against the
// server over Unix socket pairs, every server write waiting part-way while
// the other connections of the shard write. Many streams at once carry
// bodies of their own bytes, of sizes on both sides of the 4 KiB buffer,
// the 16 KiB frame and the 64 KiB window, some with trailers, some echoing
// what the client uploaded; every byte of every stream is checked.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/request_handler.h"
#include "http/response_writer.h"
#include "net/shard_marker.h"
#include "server/http2/connection.h"
#include "static/static_dir_handler.h"
#include "tests/support/process.h"
#include "tests/support/shard.h"
#include "tests/support/suspending_stream.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// `size` bytes that no other (seed, size) pair gives at the same offsets.
std::string Pattern(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// "/bytes/<seed>/<size>/<piece>[/trailers]": `size` bytes of Pattern(seed),
// written `piece` bytes at a time, every other piece flushed.
// "/echo/<piece>": the request body back, written `piece` bytes at a time.
// Both end with the trailer X-Length when asked for or echoing.
class StreamHandler final : public RequestHandler {
 public:
  std::atomic<int> running{0};
  std::atomic<int> served{0};

  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) override {
    ++running;
    std::vector<std::string> parts;
    for (std::string_view rest = r.url.path; !rest.empty();) {
      rest.remove_prefix(1);
      std::size_t slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string body;
    std::size_t piece = 0;
    bool trailers = false;
    if (parts.size() >= 4 && parts[0] == "bytes") {
      body = Pattern(std::stoul(parts[1]), std::stoul(parts[2]));
      piece = std::stoul(parts[3]);
      trailers = parts.size() == 5;
    } else if (parts.size() == 2 && parts[0] == "echo") {
      char buf[3000];
      for (;;) {
        Result<std::size_t> n = co_await r.body->Read(buf);
        if (!n || *n == 0)
          break;
        body.append(buf, *n);
      }
      piece = std::stoul(parts[1]);
      trailers = true;
    }
    if (trailers)
      w.Header().Set("Trailer", "X-Length");
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t at = 0, i = 0; at < body.size(); at += piece, ++i) {
      co_await w.WriteBody(std::string_view(body).substr(at, piece));
      if (i % 2 == 1)
        co_await w.Flush();
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (trailers)
      w.Header().Set("X-Length", std::to_string(body.size()));
    ++served;
    --running;
  }
};

// A client connection: an nghttp2 session over one end of a socket pair,
// driven from the calling thread.
class Client {
 public:
  struct Stream {
    std::string want_body;
    bool want_trailers = false;
    std::string status;
    std::string body;
    std::map<std::string, std::string> trailers;
    bool closed = false;
    std::uint32_t error_code = 0;
    std::string upload;
    std::size_t uploaded = 0;
  };

  explicit Client(int fd) : fd_(fd) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry no_push = {NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &no_push, 1);
  }
  ~Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0)
      ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks for `path`; with `upload`, as a POST with that body.
  void Request(const std::string& path, std::string want_body, bool want_trailers,
               std::string upload = "") {
    std::string_view method = upload.empty() ? "GET" : "POST";
    const nghttp2_nv fields[] = {Field(":method", method), Field(":scheme", "https"),
                                 Field(":authority", "test"), Field(":path", path)};
    nghttp2_data_provider provider{};
    provider.read_callback = ReadUpload;
    auto stream = std::make_unique<Stream>();
    stream->want_body = std::move(want_body);
    stream->want_trailers = want_trailers;
    stream->upload = std::move(upload);
    std::int32_t id =
        nghttp2_submit_request(session_, nullptr, fields, std::size(fields),
                               stream->upload.empty() ? nullptr : &provider, stream.get());
    ASSERT_GT(id, 0);
    streams_.emplace(id, std::move(stream));
  }

  // Sends and receives until every stream has closed, or until `done`
  // holds when given; false when the time ran out or the connection failed
  // first.
  bool Run(std::chrono::seconds limit, const std::function<bool()>& done = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string& out = unsent_;
    while (done ? !done() : !AllClosed()) {
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "streams still open when the time ran out";
        return false;
      }
      while (out.size() < 65536) {
        const std::uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0)
          break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      pollfd p{fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 100) < 0)
        continue;
      if ((p.revents & POLLOUT) != 0) {
        ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0)
          out.erase(0, static_cast<std::size_t>(n));
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          error_ = "the server closed the connection";
          return false;
        }
        if (n > 0 && nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf),
                                              static_cast<std::size_t>(n)) < 0) {
          error_ = "the server sent what the client cannot read";
          return false;
        }
      }
    }
    return true;
  }

  const std::map<std::int32_t, std::unique_ptr<Stream>>& streams() const { return streams_; }
  // Drops the closed streams, so that the next Run waits for new ones only.
  void ForgetStreams() { streams_.clear(); }
  const std::string& error() const { return error_; }
  // Whether the server's SETTINGS frame has come, and its acknowledgement
  // of the client's.
  bool settings_exchanged() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE) !=
               16384 &&
           nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_ENABLE_PUSH) == 0;
  }
  // Shuts down the client's sending side; whether the server then closes
  // the connection within `limit`.
  bool LeaveAndSeeClosed(std::chrono::seconds limit) {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN))
        return true;
    }
    return false;
  }

 private:
  // `value` must outlive the submission.
  static nghttp2_nv Field(const char* name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static Stream* StreamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                      std::size_t valuelen, std::uint8_t, void*) {
    Stream* s = StreamOf(session, frame->hd.stream_id);
    if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS)
      return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (n == ":status")
        s->status = v;
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      s->trailers[n] = v;
    }
    return 0;
  }
  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                    const std::uint8_t* data, std::size_t len, void*) {
    if (Stream* s = StreamOf(session, id))
      s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session* session, std::int32_t id, std::uint32_t error_code, void*) {
    if (Stream* s = StreamOf(session, id)) {
      s->closed = true;
      s->error_code = error_code;
    }
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void*) {
    Stream* s = StreamOf(session, id);
    std::size_t n = std::min(length, s->upload.size() - s->uploaded);
    std::memcpy(buf, s->upload.data() + s->uploaded, n);
    s->uploaded += n;
    if (s->uploaded == s->upload.size())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  bool AllClosed() const {
    for (const auto& [id, s] : streams_) {
      if (!s->closed)
        return false;
    }
    return true;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::string unsent_;  // bytes of the session the socket did not take yet
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string error_;
};

// A client connected to a server connection on `shard`, whose writes wait
// part-way when `suspending`.
std::unique_ptr<Client> Connect(testing::Shard& shard, RequestHandler& handler,
                                const std::string& peer, bool suspending) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto client = std::make_unique<Client>(fds[0]);
  asio::post(shard.context(), [&shard, &handler, fd = fds[1], peer, suspending] {
    PlainStream::Socket socket(shard.context());
    socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd);
    std::unique_ptr<ServerStream> stream;
    if (suspending) {
      stream = std::make_unique<testing::SuspendingStream>(std::move(socket));
    } else {
      stream = std::make_unique<PlainStream>(std::move(socket));
    }
    StartHttp2(std::move(stream), peer, handler, shard.context().get_executor());
  });
  return client;
}

// Sizes around the writer's 4 KiB chunks, the 16 KiB frames, the client's
// 64 KiB stream window, and beyond.
constexpr std::size_t kSizes[] = {0,     1,     100,   4095,  4096,   4097,   16383,  16384,
                                  16385, 65535, 65536, 65537, 100000, 300000, 1 << 20};
constexpr std::size_t kPieces[] = {1000, 4096, 16384, 7001};

TEST(Http2Connection, ConcurrentStreamsCarryTheirOwnBytesWhileWritesWait) {
  constexpr int kConnections = 3;
  testing::Shard shard;
  StreamHandler handler;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(Connect(shard, handler, "client-" + std::to_string(c), true));
    std::uint32_t seed = 1000 * static_cast<std::uint32_t>(c);
    for (std::size_t size : kSizes) {
      for (std::size_t piece : kPieces) {
        bool trailers = (++seed % 3) == 0;
        std::string path = "/bytes/" + std::to_string(seed) + "/" + std::to_string(size) + "/" +
                           std::to_string(piece) + (trailers ? "/trailers" : "");
        clients[c]->Request(path, Pattern(seed, size), trailers);
      }
    }
    for (std::size_t size : {std::size_t{1}, std::size_t{20000}, std::size_t{200000}}) {
      std::string upload = Pattern(++seed, size);
      clients[c]->Request("/echo/" + std::to_string(kPieces[seed % 4]), upload, true, upload);
    }
  }

  std::vector<std::thread> threads;
  std::vector<int> finished(kConnections);
  for (int c = 0; c < kConnections; ++c)
    threads.emplace_back([&, c] { finished[c] = clients[c]->Run(60s); });
  for (std::thread& t : threads)
    t.join();

  for (int c = 0; c < kConnections; ++c) {
    SCOPED_TRACE("connection " + std::to_string(c));
    EXPECT_TRUE(finished[c]) << clients[c]->error();
    for (const auto& [id, s] : clients[c]->streams()) {
      SCOPED_TRACE("stream " + std::to_string(id));
      EXPECT_EQ(s->error_code, 0u);
      EXPECT_EQ(s->status, "200");
      ASSERT_EQ(s->body.size(), s->want_body.size());
      ASSERT_TRUE(s->body == s->want_body) << "the bytes differ from the stream's own";
      if (s->want_trailers) {
        EXPECT_EQ(s->trailers, (std::map<std::string, std::string>{
                                   {"x-length", std::to_string(s->want_body.size())}}));
      } else {
        EXPECT_TRUE(s->trailers.empty());
      }
    }
  }
  std::size_t streams = 0;
  for (const auto& client : clients)
    streams += client->streams().size();

  EXPECT_EQ(handler.served.load(), static_cast<int>(streams));

  // The clients leave: the server ends every connection and closes its end.
  for (auto& client : clients)
    EXPECT_TRUE(client->LeaveAndSeeClosed(10s));
  EXPECT_EQ(handler.running.load(), 0);
}

// The directory handler, noting the read sequence number of every request.
class NotingStaticHandler final : public RequestHandler {
 public:
  explicit NotingStaticHandler(std::string dir) : files_(std::move(dir)) {}

  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) override {
    {
      std::lock_guard lock(mutex_);
      numbers_.insert(r.read_sequence);
    }
    co_await files_.Serve(r, w);
  }
  // The numbers seen since the last call.
  std::set<std::uint64_t> TakeNumbers() {
    std::lock_guard lock(mutex_);
    return std::exchange(numbers_, {});
  }

 private:
  StaticDirHandler files_;
  std::mutex mutex_;
  std::set<std::uint64_t> numbers_;
};

TEST(Http2Connection, StreamsOfOneReadShareFileLookupsAndLaterOnesSeeChanges) {
  char tmpl[] = "/tmp/ostrel-h2-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name + ".new", std::ios::binary) << bytes;
    std::filesystem::rename(dir + "/" + name + ".new", dir + "/" + name);
  };
  testing::Shard shard;
  asio::use_service<ShardMarker>(shard.context());  // the shard's open-file cache
  NotingStaticHandler handler(dir);
  std::unique_ptr<Client> connected = Connect(shard, handler, "client", true);
  Client& client = *connected;
  std::uint64_t last_number = 0;
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Files of other bytes and sizes in each round, replaced between rounds
    // while the connection stays open.
    const std::string small = Pattern(round, 100 + round), large = Pattern(round, 70000 - round);
    write("small.bin", small);
    write("large.bin", large);
    for (int i = 0; i < 10; ++i) {
      client.Request("/small.bin", small, false);
      client.Request("/large.bin", large, false);
    }
    client.Request("/missing", "404 page not found\n", false);
    ASSERT_TRUE(client.Run(30s)) << client.error();
    for (const auto& [id, s] : client.streams()) {
      SCOPED_TRACE("stream " + std::to_string(id));
      EXPECT_EQ(s->error_code, 0u);
      ASSERT_EQ(s->body.size(), s->want_body.size());
      EXPECT_TRUE(s->body == s->want_body) << "the bytes differ from the file's";
    }
    // Sent in one write, read at once: one number for every stream, above
    // those of the rounds before.
    std::set<std::uint64_t> numbers = handler.TakeNumbers();
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_GT(*numbers.begin(), last_number);
    EXPECT_NE(*numbers.begin(), kUnknownReadSequence);
    last_number = *numbers.begin();
    client.ForgetStreams();
  }
  EXPECT_TRUE(client.LeaveAndSeeClosed(10s));
  shard.Stop();
  std::filesystem::remove_all(dir);
}

// "/head": a head larger than the server sends; "/trailer": trailers that
// large after a body; anything else: a small answer.
class OversizeHandler final : public RequestHandler {
 public:
  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) override {
    const std::string huge(std::size_t{37} << 20, 'h');
    if (r.url.path == "/head")
      w.Header().Set("X-Huge", huge);
    if (r.url.path == "/trailer")
      w.Header().Set("Trailer", "X-Huge");
    co_await w.WriteBody(std::string_view("ok"));
    if (r.url.path == "/trailer") {
      co_await w.Flush();
      w.Header().Set("X-Huge", huge);
    }
  }
};

// A socket whose writes wait until the test lets them go on; reads go on
// meanwhile.
class HeldWriteStream final : public testing::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;

  std::atomic<bool> hold{true};
  std::atomic<int> held{0};  // writes waiting

  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    auto executor = co_await asio::this_coro::executor;
    ++held;
    while (hold)
      co_await asio::post(executor, asio::use_awaitable);
    --held;
    co_return co_await inner_.Write(bufs);
  }
};

// An answer sent whole with its head goes out from its stream's own
// buffer: the stream object may serve another stream only once the write
// that points into it is done, though its stream closed as the write began.
TEST(Http2Connection, AnAnswerSentFromItsStreamStaysIntactWhileItsWriteWaits) {
  testing::Shard shard;
  StreamHandler handler;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Client client(fds[0]);
  std::atomic<HeldWriteStream*> server_stream{nullptr};
  asio::post(shard.context(), [&, fd = fds[1]] {
    PlainStream::Socket socket(shard.context());
    socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd);
    auto stream = std::make_unique<HeldWriteStream>(std::move(socket));
    stream->hold = false;  // the server's SETTINGS go out
    server_stream = stream.get();
    StartHttp2(std::move(stream), "client", handler, shard.context().get_executor());
  });
  ASSERT_TRUE(client.Run(10s, [&] { return client.settings_exchanged(); })) << client.error();
  HeldWriteStream& stream = *server_stream;
  stream.hold = true;
  // Larger than the payloads copied next to their frame header.
  constexpr std::size_t kSize = 4000;
  std::uint32_t seed = 0;
  auto ask = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++seed;
      client.Request("/bytes/" + std::to_string(seed) + "/4000/4096", Pattern(seed, kSize), false);
    }
  };
  // Answered, and held in a write that points into their streams.
  ask(10);
  ASSERT_TRUE(client.Run(10s, [&] { return stream.held > 0 && handler.served == 10; }))
      << client.error();
  // More streams while that write waits, answered into stream objects of
  // the shard.
  ask(10);
  ASSERT_TRUE(client.Run(10s, [&] { return handler.served == 20; })) << client.error();
  stream.hold = false;
  ASSERT_TRUE(client.Run(30s)) << client.error();
  for (const auto& [id, s] : client.streams()) {
    SCOPED_TRACE("stream " + std::to_string(id));
    EXPECT_EQ(s->status, "200");
    EXPECT_TRUE(s->body == s->want_body) << "the bytes differ from the stream's own";
  }
  EXPECT_TRUE(client.LeaveAndSeeClosed(10s));
}

TEST(Http2Connection, AHeadTheSessionCannotSendResetsItsStream) {
  testing::StderrCapture log;
  testing::Shard shard;
  OversizeHandler handler;
  std::unique_ptr<Client> connected = Connect(shard, handler, "client", false);
  Client& client = *connected;
  client.Request("/head", "", false);
  client.Request("/trailer", "ok", false);
  client.Request("/fine", "ok", false);
  ASSERT_TRUE(client.Run(30s)) << client.error();
  const auto& streams = client.streams();
  EXPECT_EQ(streams.at(1)->error_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR});
  EXPECT_EQ(streams.at(1)->status, "");
  EXPECT_EQ(streams.at(3)->error_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR});
  EXPECT_EQ(streams.at(3)->body, "ok");
  EXPECT_EQ((std::pair(streams.at(5)->status, streams.at(5)->body)),
            (std::pair<std::string, std::string>("200", "ok")));
  EXPECT_TRUE(client.LeaveAndSeeClosed(10s));
  std::string text = log.Text();
  for (int id : {1, 3}) {
    EXPECT_NE(text.find(" http2: server: stream " + std::to_string(id) +
                        " of client reset: a HEADERS frame could not be sent: header block too "
                        "large\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace ostrel
