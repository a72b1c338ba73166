// The HTTP/2 session without sockets: bytes from an nghttp2 client session
// go in, the frames that come out and the calls to the owner are checked.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/http2/session.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The payload is an owned copy, so a frame stays usable after the drained bytes it was cut from
// are gone, as in Frames(Drain(session)).
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

// Reads a big-endian number from the first four bytes, which the caller must make sure exist. Each
// byte passes through unsigned char because a plain char may be signed, and 0xff would then spread
// ones over the higher bits. For example 00 0f 00 01 gives 983041.
std::uint32_t Be32(std::string_view p) {
  return (std::uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(p[2])} << 8) | static_cast<unsigned char>(p[3]);
}

// Cuts `bytes` into frames; a cut frame at the end fails the test.
std::vector<Frame> Frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded here and the check is repeated to leave the loop before reading past the end.
    EXPECT_GE(bytes.size(), 9u);
    if (bytes.size() < 9)
      break;
    // The length field has three bytes, so a zero byte is put in front to make four for Be32. The
    // explicit count of 1 is needed, as "\0" taken as a C string would be empty.
    std::size_t length = Be32(std::string("\0", 1) + std::string(bytes.substr(0, 3)));
    EXPECT_GE(bytes.size(), 9 + length);
    if (bytes.size() < 9 + length)
      break;
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    f.flags = static_cast<std::uint8_t>(bytes[4]);
    // The top bit of the stream field is reserved and not part of the id, so it is masked off.
    f.stream = static_cast<std::int32_t>(Be32(bytes.substr(5, 4)) & 0x7fffffff);
    f.payload = bytes.substr(9, length);
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// Records what the session tells its owner.
class RecordingOwner final : public Http2Session::Owner {
 public:
  std::vector<std::string> events;
  // Borrowed pointers in the order the handlers were started. They stay valid as long as the
  // owner, because streams_ never drops an entry, not even in ForgetStream.
  std::vector<Http2Stream*> started;

  Http2Stream* NewStream(std::int32_t id) override {
    events.push_back("new stream " + std::to_string(id));
    streams_.push_back(std::make_unique<Http2Stream>(id));
    return streams_.back().get();
  }
  void ForgetStream(Http2Stream* s) override {
    events.push_back("forget " + std::to_string(s->id));
  }
  void StartHandler(Http2Stream* s) override {
    events.push_back("handler " + s->request.method + " " + s->request.target);
    started.push_back(s);
  }
  // This call and WantWrite leave no event. The tests compare the event list exactly and fetch
  // output through Drain, so they don't depend on when or how often the session makes these calls.
  void WakeStream(Http2Stream*) override {}
  void StreamClosed(Http2Stream* s) override {
    events.push_back("closed " + std::to_string(s->id));
  }
  void WantWrite() override {}
  void PrefaceRead() override { events.push_back("preface"); }
  void SettingsReceived() override { events.push_back("settings"); }
  void GoingAway() override { events.push_back("going away"); }

 private:
  // Held through unique_ptr so that a stream keeps its address when the vector grows; the session
  // and started both hold on to plain pointers.
  std::vector<std::unique_ptr<Http2Stream>> streams_;
};

// What the session has to send now, all of it.
std::string Drain(Http2Session& session) {
  // Repeats the cycle an owner runs: Gather prepares a batch, its pieces are copied out, and
  // WriteDone reports them written so that the next Gather can move on. Any result other than
  // kSome ends the loop.
  std::string out;
  while (session.Gather() == Http2Session::GatherResult::kSome) {
    session.output().ForEach([&](const char* p, std::size_t n) { out.append(p, n); });
    session.WriteDone();
  }
  return out;
}

// An nghttp2 client that asks for `paths`; its bytes, and what it makes of
// the server's.
class Client {
 public:
  Client() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    // The session gets its own copy of the callbacks, so they can be deleted right after. It also
    // keeps this as the user pointer for OnHeader, so a Client has to stay at its address.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Queued before any request, because a client's first frame after the preface must be
    // SETTINGS.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  void Get(const char* path) {
    auto nv = [](const char* name, const char* value) {
      // nghttp2_nv wants non-const pointers but does not write through them. With no no-copy flag
      // set, nghttp2 copies the bytes when the request is submitted, so path need not outlive the
      // call.
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)),
                        std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv fields[] = {nv(":method", "GET"), nv(":scheme", "https"),
                                 nv(":authority", "h.test"), nv(":path", path)};
    // No data provider is given, so the HEADERS frame also ends the stream. nghttp2 hands out odd
    // ids in order: the first request is stream 1, the second stream 3.
    nghttp2_submit_request(session_, nullptr, fields, std::size(fields), nullptr, nullptr);
  }
  // The client's bytes so far, the preface first.
  std::string Send() {
    std::string out;
    const std::uint8_t* data;
    // Each call yields a chunk that is valid until the next call, so it is appended at once. Zero
    // means nothing is left to send, and a negative error code ends the loop as well.
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out;
  }
  // True when nghttp2 consumed all the bytes; an error comes back as a negative number and so
  // compares unequal.
  bool Receive(std::string_view bytes) {
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Every field of the answers so far: "stream name value".
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    static_cast<Client*>(user)->fields_.push_back(
        std::to_string(frame->hd.stream_id) + " " +
        std::string(reinterpret_cast<const char*>(name), namelen) + " " +
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::string> fields_;
};

// Builds a frame from its parts without nghttp2, which would refuse to produce broken ones. A
// given length replaces the payload's real size in the header: 1048577 is written as 10 00 01 even
// when no payload follows.
std::string RawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                     std::string_view payload, std::size_t length = std::string::npos) {
  if (length == std::string::npos)
    length = payload.size();
  std::string f = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                   static_cast<char>(length), static_cast<char>(type), static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8)
    f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

TEST(Http2Session, APrefaceSettingsAndHeadersStartAHandlerAndItsAnswerGoesOut) {
  RecordingOwner owner;
  std::string peer = "client:1";
  Http2Session session(owner, peer);
  ASSERT_TRUE(session.Start());

  // Before the client says anything: SETTINGS with the announced values in
  // their order, then the connection's window raised to 1 MiB.
  std::string greeting = Drain(session);
  std::vector<Frame> first = Frames(greeting);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(first[0].flags, 0);
  std::vector<std::pair<int, std::uint32_t>> settings;
  // Each setting takes six bytes, a two-byte id and a four-byte value. The low byte of the id, at
  // offset 1, is enough because the expected ids are all below 256.
  for (std::size_t at = 0; at + 6 <= first[0].payload.size(); at += 6) {
    settings.emplace_back(static_cast<unsigned char>(first[0].payload[at + 1]),
                          Be32(std::string_view(first[0].payload).substr(at + 2, 4)));
  }
  EXPECT_EQ(settings, (std::vector<std::pair<int, std::uint32_t>>{
                          {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
                          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                          {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1048896},
                          {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576}}));
  EXPECT_EQ(first[1].type, NGHTTP2_WINDOW_UPDATE);
  EXPECT_EQ(first[1].stream, 0);
  // A connection's window starts at 65535 and SETTINGS can't change it, hence the separate frame:
  // 65535 + 983041 = 1048576.
  EXPECT_EQ(Be32(first[1].payload), 983041u);

  // The client's preface, SETTINGS and two requests, fed a byte at a time:
  // each request goes to its handler once its HEADERS frame is complete.
  Client client;
  client.Get("/a");
  client.Get("/b?c");
  std::string bytes = client.Send();
  ASSERT_EQ(bytes.substr(0, kPreface.size()), kPreface);
  // Single bytes put a break at each possible place in the preface, the frame headers and the
  // payloads, so state lost between two calls to Feed would show.
  for (char c : bytes)
    ASSERT_TRUE(session.Feed(&c, 1));
  EXPECT_EQ(owner.events,
            (std::vector<std::string>{"preface", "settings", "new stream 1", "handler GET /a",
                                      "new stream 3", "handler GET /b?c"}));
  ASSERT_EQ(owner.started.size(), 2u);
  EXPECT_EQ(owner.started[1]->request.proto, "HTTP/2.0");
  EXPECT_EQ(owner.started[1]->request.host, "h.test");

  // One answer with its whole head and no body.
  HeaderMap fields;
  fields.Set("X-Answer", "yes");
  fields.Set("Connection", "close");  // connection-specific: left out
  ResponseHead head;
  head.status = 204;
  head.fields = &fields;
  // A date would change from run to run and add a field to the exact comparison below.
  head.add_date = false;
  session.SubmitResponse(owner.started[0], head, true);
  std::string answer = Drain(session);
  std::vector<Frame> frames = Frames(answer);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);  // the acknowledgement
  EXPECT_EQ(frames[0].flags, NGHTTP2_FLAG_ACK);
  EXPECT_EQ(frames[1].type, NGHTTP2_HEADERS);
  EXPECT_EQ(frames[1].stream, 1);
  EXPECT_EQ(frames[1].flags & NGHTTP2_FLAG_END_STREAM, NGHTTP2_FLAG_END_STREAM);
  // The greeting has to come first, since the client expects the server's SETTINGS before any
  // other frame.
  ASSERT_TRUE(client.Receive(greeting + answer));
  EXPECT_EQ(client.fields(), (std::vector<std::string>{"1 :status 204", "1 x-answer yes"}));
}

// A handler that reads a little less than each piece that arrives never
// catches up with the client: the body still keeps only about what is
// unread, in order, not everything read before it.
TEST(Http2Session, ABodyReadSlowerThanItArrivesKeepsOnlyWhatIsUnread) {
  constexpr std::size_t kPiece = 16384;
  ReceivedBody body;
  std::vector<std::uint8_t> piece(kPiece);
  // One byte short of a piece, so each round leaves one more byte unread and the body never
  // becomes empty, which would be the easy moment to give memory back.
  std::vector<char> out(kPiece - 1);
  std::uint64_t sent = 0;
  std::uint64_t taken = 0;
  for (int i = 0; i < 4096; ++i) {  // 64 MiB in all
    // Counting modulo 251 gives a pattern that does not line up with the 16384-byte pieces, so a
    // skipped or repeated piece shows up as wrong values.
    for (std::uint8_t& b : piece)
      b = static_cast<std::uint8_t>(sent++ % 251);
    body.Append(piece.data(), piece.size());
    std::size_t n = body.Take(out);
    ASSERT_EQ(n, out.size());
    for (std::size_t k = 0; k < n; ++k)
      ASSERT_EQ(static_cast<std::uint8_t>(out[k]), taken++ % 251) << "byte " << taken - 1;
    // Unread data peaks at 16384 + 4095 = 20479 bytes, so 65536 leaves room for growth by doubling
    // but not for keeping what was already read.
    ASSERT_LE(body.bytes.capacity(), 4 * kPiece) << "after " << sent << " bytes";
  }
  EXPECT_EQ(body.unread(), 4096u);

  // A recycled stream keeps room for a small body only.
  std::vector<std::uint8_t> large(1 << 20);
  body.Append(large.data(), large.size());
  body.Reset();
  EXPECT_LE(body.bytes.capacity(), ReceivedBody::kKeptBytes);
}

TEST(Http2Session, ProtocolErrorsEndTheSessionWithAGoAwayAndALogLine) {
  // An empty SETTINGS frame is valid and meets the rule that SETTINGS comes first, so the frame
  // after it is judged on its own fault.
  const std::string settings = RawFrame(NGHTTP2_SETTINGS, 0, 0, "");
  struct Case {
    const char* name;
    std::string after_preface;
    std::uint32_t goaway_code;
    const char* code_name;
  };
  // The PING has its proper eight bytes, leaving its position as the one fault. The oversized DATA
  // frame claims a single byte more than the announced 1048576 and brings no payload, so it must
  // be refused from its header alone. The window update adds 2^31-1 to a window that already
  // stands at 65535. The HEADERS frame fails on its id, as clients must use odd ones.
  const Case cases[] = {
      {"a PING before the first SETTINGS", RawFrame(NGHTTP2_PING, 0, 0, std::string(8, 'p')),
       NGHTTP2_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
      {"a frame larger than announced", settings + RawFrame(NGHTTP2_DATA, 0, 1, "", 1048577),
       NGHTTP2_FRAME_SIZE_ERROR, "FRAME_SIZE_ERROR"},
      {"a connection window past 2^31-1",
       settings + RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\x7f\xff\xff\xff"),
       NGHTTP2_FLOW_CONTROL_ERROR, "FLOW_CONTROL_ERROR"},
      {"a request on an even stream id",
       settings + RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2, "\x82"),
       NGHTTP2_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture log;
    RecordingOwner owner;
    std::string peer = "client:1";
    Http2Session session(owner, peer);
    ASSERT_TRUE(session.Start());
    // Takes the greeting out of the way, so the frames read later are the reaction to the bytes
    // fed.
    Drain(session);
    std::string bytes = std::string(kPreface) + c.after_preface;
    // Feed still returns true on a protocol error, because the GOAWAY has yet to be sent; a wrong
    // preface, in the next test, makes it return false.
    ASSERT_TRUE(session.Feed(bytes.data(), bytes.size()));
    std::vector<Frame> frames = Frames(Drain(session));
    ASSERT_FALSE(frames.empty());
    // The last frame is examined, since others, such as the acknowledgement of the client's
    // SETTINGS, may come before it.
    const Frame& goaway = frames.back();
    ASSERT_EQ(goaway.type, NGHTTP2_GOAWAY);
    // The payload starts with four bytes for the last stream id; the error code is the four after
    // them.
    EXPECT_EQ(Be32(std::string_view(goaway.payload).substr(4, 4)), c.goaway_code);
    EXPECT_EQ(owner.events.back(), "going away");
    // Asked after the drain, once the GOAWAY has been taken as written.
    EXPECT_TRUE(session.Finished());
    std::string text = log.Text();
    EXPECT_NE(text.find(" http2: server connection error from client:1: connection error: " +
                        std::string(c.code_name) + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(Http2Session, AWrongPrefaceEndsTheConnectionWithALogLine) {
  testing::StderrCapture log;
  RecordingOwner owner;
  std::string peer = "client:1";
  Http2Session session(owner, peer);
  ASSERT_TRUE(session.Start());
  // The first 18 bytes match the real preface and the difference starts after them. The logged
  // text stops after "GET / " because 18 + 6 makes the 24 bytes a preface has.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(session.Feed(bytes.data(), bytes.size()));
  // No event at all: the preface is not reported as read, and the session does not announce that
  // it is going away.
  EXPECT_TRUE(owner.events.empty());
  EXPECT_NE(log.Text().find(" http2: server: error reading preface from client client:1: invalid "
                            R"(connection preface "PRI * HTTP/2.0\r\n\r\nGET / ")"
                            "\n"),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace ostrel
