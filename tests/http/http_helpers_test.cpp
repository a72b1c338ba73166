/*
 * Tests the small HTTP building blocks: type sniffing, field lines, reason phrases, the header
 * map, chunked decoding, path escaping and cancel hooks. Much of it is about storage and lifetime:
 * HeaderMap hands out views into its own memory, reuses memory of destroyed maps and can trade it
 * with another map, and the tests write to one map and then read the other to show that they stay
 * apart. The decoder and the context carry state from call to call, so the order of calls in their
 * tests is part of what is checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "http/chunked.h"
#include "http/header_map.h"
#include "http/http1_head.h"
#include "http/reason_phrase.h"
#include "http/request.h"
#include "http/request_context.h"
#include "http/sniff.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

TEST(SniffMediaType, Table) {
  struct Case {
    std::string_view data, want;
  };
  for (const Case& c : {
           // Data with zero bytes needs the sv suffix, as a plain literal would end at the first
           // zero. Some literals are split because a letter such as the A of AIFF would be read as
           // part of the hex escape before it. For MP4 the first four bytes give the box size and
           // bound the search for an mp4 brand: in the third case the size is 16, so "mp41" at
           // offset 16 lies outside and does not count. The long digit string puts "LP" at offset
           // 34.
           Case{"", "text/plain; charset=utf-8"},
           Case{"Hello, world\n", "text/plain; charset=utf-8"},
           Case{"\t\n <!DOCTYPE html><p>", "text/html; charset=utf-8"},
           Case{"<HtMl>", "text/html; charset=utf-8"},
           Case{"<html", "text/plain; charset=utf-8"},  // needs a terminating byte
           Case{"<br/>", "text/plain; charset=utf-8"},
           Case{"<!-- x", "text/html; charset=utf-8"},
           Case{" <?xml version", "text/xml; charset=utf-8"},
           Case{"%PDF-1.4", "application/pdf"},
           Case{"%!PS-Adobe-3.0", "application/postscript"},
           Case{"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
           Case{"\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
           Case{"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
           Case{"\x00\x00\x01\x00rest"sv, "image/x-icon"},
           Case{"BMxx", "image/bmp"},
           Case{"GIF89a...", "image/gif"},
           Case{"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
           Case{"\x89PNG\r\n\x1A\n....", "image/png"},
           Case{"\xFF\xD8\xFF\xE0", "image/jpeg"},
           Case{"FORM\x00\x00\x00\x00"
                "AIFF"sv,
                "audio/aiff"},
           Case{"ID3\x03", "audio/mpeg"},
           Case{"OggS\x00\x02"sv, "application/ogg"},
           Case{"MThd\x00\x00\x00\x06\x00"sv, "audio/midi"},
           Case{"RIFF\x00\x00\x00\x00"
                "AVI LIST"sv,
                "video/avi"},
           Case{"RIFF\x00\x00\x00\x00WAVEfmt "sv, "audio/wave"},
           Case{"\x00\x00\x00\x1C"
                "ftypisom\x00\x00\x02\x00"
                "isomiso2mp41"sv,
                "video/mp4"},
           Case{"\x00\x00\x00\x14"
                "ftypmp42\x00\x00\x00\x00"
                "isom"sv,
                "video/mp4"},
           Case{"\x00\x00\x00\x10"
                "ftypisom\x00\x00\x00\x00"
                "mp41"sv,
                "application/octet-stream"},
           Case{"\x1A\x45\xDF\xA3\x01", "video/webm"},
           Case{std::string_view("0123456789012345678901234567890123LPxx", 38),
                "application/vnd.ms-fontobject"},
           Case{"\x00\x01\x00\x00\x00"sv, "font/ttf"},
           Case{"OTTO", "font/otf"},
           Case{"ttcf", "font/collection"},
           Case{"wOFF", "font/woff"},
           Case{"wOF2", "font/woff2"},
           Case{"\x1F\x8B\x08\x00", "application/x-gzip"},
           Case{"PK\x03\x04", "application/zip"},
           Case{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
           Case{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
           Case{"\x00"
                "asm\x01"sv,
                "application/wasm"},
           Case{"text then \x00 binary"sv, "application/octet-stream"},
           Case{"\x1B[0m escape", "text/plain; charset=utf-8"},
           Case{"\x1C field", "application/octet-stream"},
       }) {
    // Printed as a string literal, so that zero and control bytes stay readable in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(SniffMediaType(c.data), c.want);
  }
  // Only the first 512 bytes count.
  std::string late_binary = std::string(512, 'a') + std::string(1, '\0');
  EXPECT_EQ(SniffMediaType(std::string_view(late_binary)), "text/plain; charset=utf-8");
}

TEST(AppendFieldLine, LineBreaksBecomeBlanksAndAreTrimmed) {
  // CR and LF each turn into a blank, so "a\r\nInjected: yes" has two blanks and stays a single
  // field: a value cannot start a line of its own. Trimming comes after that, which is why "\r\n"
  // ends up empty. A tab inside the value is kept.
  const std::tuple<std::string, std::string> cases[] = {
      {"plain value", "X: plain value\r\n"},
      {"  padded\t", "X: padded\r\n"},
      {"a\r\nInjected: yes", "X: a  Injected: yes\r\n"},
      {"tail of a longer value\n", "X: tail of a longer value\r\n"},
      {"\r\n", "X: \r\n"},
      {"tab\tkept", "X: tab\tkept\r\n"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    AppendFieldLine(out, "X", value);
    EXPECT_EQ(out, want) << value;
  }
  // A value with no storage behind it (as an empty trailer can be).
  std::string out;
  // The view's data pointer is null, so this also covers appending zero bytes from nowhere.
  AppendFieldLine(out, "X", std::string_view());
  EXPECT_EQ(out, "X: \r\n");
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  // A code without a phrase gives an empty text, both beyond the known codes and for 306 in their
  // midst.
  EXPECT_EQ(ReasonPhrase(599), "");
  EXPECT_EQ(ReasonPhrase(306), "");
}

TEST(HeaderMap, CanonicalNamesOrderAndStableViews) {
  HeaderMap h;
  h.Add("content-type", "a");
  h.Add("X-FOO-bar", "1");
  h.Add("x-foo-BAR", "2");
  h.Add("Foo Bar", "kept");  // not a token: unchanged
  // Taken before the map grows by about 20000 bytes of filler: growing must add memory, not move
  // what is there.
  std::string_view first = h.Get("x-foo-bar");
  for (int i = 0; i < 200; ++i)
    h.Add("Filler", std::string(100, 'f'));  // grows the arena
  EXPECT_EQ(first, "1");                     // views stay valid
  EXPECT_EQ(h.fields()[0].name, "Content-Type");
  EXPECT_EQ(h.fields()[1].name, "X-Foo-Bar");
  EXPECT_EQ(h.Values("X-Foo-Bar"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("Foo Bar"));
  // The value is a view into the map being changed, so it must still be readable while the two old
  // X-Foo-Bar fields are replaced by one.
  h.Set("x-foo-bar", h.Get("content-type"));  // a value from the same map
  EXPECT_EQ(h.Values("X-Foo-Bar"), (std::vector<std::string_view>{"a"}));
  // Add keeps a name that is not a token as it is; TryAdd is the call that refuses it.
  EXPECT_FALSE(h.TryAdd("Bad Name", "x"));  // refused, nothing added
  EXPECT_FALSE(h.TryAdd("", "x"));
  EXPECT_TRUE(h.TryAdd("x-try", "y"));
  EXPECT_EQ(h.fields().back().name, "X-Try");
  h.Del("X-Try");
  h.SetCanonical("Content-Type", "b");  // replaces a value added under another case
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string_view>{"b"}));
  h.Del("FILLER");
  // Content-Type, X-Foo-Bar and Foo Bar remain; one Del took all 200 fillers.
  EXPECT_EQ(h.size(), 3u);
  HeaderMap copy = h;
  // The copy owns its text, so clearing the source leaves it whole.
  h.Clear();
  EXPECT_EQ(copy.Get("Content-Type"), "b");
  EXPECT_TRUE(h.empty());
}

// Destroyed maps leave their storage to later maps of the thread: no two
// live maps may share it, and a reused map starts empty.
TEST(HeaderMap, StorageLeftByDestroyedMapsIsNeverShared) {
  // The id is part of each value, so text written by another map over shared storage shows up as a
  // mismatch.
  auto fill = [](HeaderMap& h, int id, int fields) {
    for (int i = 0; i < fields; ++i)
      h.Add("X-Field-" + std::to_string(i), "map " + std::to_string(id) + std::string(40, 'v'));
  };
  auto intact = [](const HeaderMap& h, int id, int fields) {
    // The size is compared too, since fields left over from an earlier owner would not be noticed
    // by looking up names.
    if (h.size() != static_cast<std::size_t>(fields))
      return false;
    for (int i = 0; i < fields; ++i) {
      if (h.Get("X-Field-" + std::to_string(i)) !=
          "map " + std::to_string(id) + std::string(40, 'v'))
        return false;
    }
    return true;
  };
  // More maps than are kept, of sizes below, at and above one block and one
  // field array, destroyed in an order unlike their building.
  for (int round = 0; round < 3; ++round) {
    // The vector dies at the end of each round, so the second and third round build on storage
    // left by the one before.
    std::vector<std::unique_ptr<HeaderMap>> maps;
    for (int id = 0; id < 40; ++id) {
      maps.push_back(std::make_unique<HeaderMap>());
      fill(*maps.back(), id, 1 + id % 24);
    }
    for (int id = 0; id < 40; id += 3)
      maps[id].reset();
    // The new maps take over while 26 others are still alive. Their ids start at 100, so the old
    // text of the same slot would not pass for the new: map 27 now holds 4 fields with "map 127".
    for (int id = 0; id < 40; id += 3) {
      maps[id] = std::make_unique<HeaderMap>();
      EXPECT_TRUE(maps[id]->empty());
      fill(*maps[id], 100 + id, 1 + id % 24);
    }
    for (int id = 0; id < 40; ++id)
      EXPECT_TRUE(intact(*maps[id], id % 3 == 0 ? 100 + id : id, 1 + id % 24)) << id;
  }
}

// A relay hands a received map's fields on without copying them: the views
// stay valid in the map that took them, the map they came from starts over
// empty, and the two never share storage afterwards.
TEST(HeaderMap, AdoptingFieldsTradesStorage) {
  HeaderMap received;
  for (int i = 0; i < 100; ++i)  // more than one block
    received.Add("X-Received-" + std::to_string(i), std::string(30, 'r'));
  std::string_view first = received.Get("X-Received-0");
  HeaderMap answer;
  answer.Add("X-Old", "o");
  int changes = 0;
  // The hook counts its runs: replacing a whole set of fields must call it once, not once per
  // field.
  answer.OnNextChange([](void* n) { ++*static_cast<int*>(n); }, &changes);

  answer.AdoptFields(received);
  EXPECT_EQ(changes, 1);  // a writer copies the fields it fixed before they go
  EXPECT_EQ(answer.size(), 100u);
  EXPECT_FALSE(answer.Has("X-Old"));
  // Equal pointers, not just equal text, prove that nothing was copied.
  EXPECT_EQ(answer.Get("X-Received-0").data(), first.data());
  EXPECT_TRUE(received.empty());

  // Refills the emptied map with as many fields and values of the same length, so storage still
  // shared with answer would be overwritten and show in the checks below.
  for (int i = 0; i < 100; ++i)
    received.Add("X-Again-" + std::to_string(i), std::string(30, 'a'));
  answer.Add("X-Added", "x");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(answer.Get("X-Received-" + std::to_string(i)), std::string(30, 'r'));
    EXPECT_EQ(received.Get("X-Again-" + std::to_string(i)), std::string(30, 'a'));
  }
  EXPECT_EQ(answer.Get("X-Added"), "x");
}

TEST(ChunkedDecoder, DecodesInPiecesAndRefusesBadFraming) {
  // Feeds the input one byte at a time, as a slow client would.
  auto decode = [](std::string_view input, HeaderMap* trailers) -> Result<std::string> {
    // Both limits are small, so that the overlong line and trailer at the end of the test run past
    // them.
    ChunkedDecoder d(64, 64);
    std::string buffered, out;
    for (char c : input) {
      buffered.push_back(c);
      for (;;) {
        // Advance takes framing bytes and reports how many, and the caller must drop them from the
        // buffer. After that the front of the buffer is payload, as many bytes as data_pending()
        // says, and ConsumeData must be told what was taken. The loop repeats until no payload is
        // at hand, then waits for the next byte.
        Result<ChunkedDecoder::Progress> p = d.Advance(buffered, trailers);
        if (!p)
          return p.error();
        buffered.erase(0, p->consumed);
        if (d.done())
          return out;
        std::size_t n = std::min<std::uint64_t>(d.data_pending(), buffered.size());
        if (n == 0)
          break;
        out.append(buffered, 0, n);
        buffered.erase(0, n);
        d.ConsumeData(n);
      }
    }
    // The input ran out before the end of the body, which is kept apart from broken framing by its
    // text.
    return Error("incomplete");
  };
  HeaderMap t;
  // Sizes are hexadecimal, so A announces ten bytes, and the extension after ";" is ignored. The
  // trailer lands in the map under its canonical name.
  Result<std::string> ok = decode("4\r\nWiki\r\nA;x=y\r\n0123456789\r\n0\r\nx-a: 1\r\n\r\n", &t);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, "Wiki0123456789");
  EXPECT_EQ(t.Get("X-A"), "1");
  for (std::string_view bad :
       {"x\r\n", "4\nWiki\r\n0\r\n\r\n", "4\r\nWikiXX0\r\n\r\n", "-1\r\n", "8000000000000000\r\n",
        "4 5\r\nWiki\r\n", "1\r\na\r\n0\r\nbad line\r\n\r\n"}) {
    // The cases break the size, the CRLF after it or after the data, and a trailer line, which is
    // checked even with no map to take it. 8000000000000000 is 2^63, one more than a signed 64-bit
    // count can hold.
    SCOPED_TRACE(bad);
    Result<std::string> r = decode(bad, nullptr);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      // Without this check, a decoder that just waited for more input would pass as well, with
      // "incomplete".
      EXPECT_EQ(r.error().text(), "malformed chunked encoding");
    }
  }
  // The value is just 1; the line is refused for its length, before its leading zeros can add up
  // without end.
  Result<std::string> long_line = decode(std::string(80, '0') + "1\r\n", nullptr);
  EXPECT_EQ(long_line.error().text(), "malformed chunked encoding");
  Result<std::string> long_trailer = decode("0\r\n" + std::string(70, 'a'), nullptr);
  EXPECT_EQ(long_trailer.error().text(), "http: suspiciously long trailer after chunked body");
}

TEST(EscapedPath, KeepsValidRawFormsOnly) {
  Url u;
  u.path = "/a b/c";
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c");
  u.raw_path = "/a%20b%2Fc";  // decodes to /a b/c only if %2F were "/": it is, so valid
  u.path = "/a b/c";
  EXPECT_EQ(u.EscapedPath(), "/a%20b%2Fc");
  u.raw_path = "/a b/c";  // a blank is not allowed raw
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c");
  // Each byte outside the allowed set is escaped by itself in upper-case hex, and the slash stays.
  // "?", "#" and "%" must not stay raw, as they would end the path or start an escape.
  EXPECT_EQ(EscapePath("/\xe2\x82\xac?#%"), "/%E2%82%AC%3F%23%25");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(RequestContextHooks, RunOnceAtCancelOrAtOnceAndDetachWhenDestroyed) {
  RequestContext ctx;
  int a = 0, b = 0, c = 0;
  auto bump = [](void* p) { ++*static_cast<int*>(p); };
  // Declared after ctx and so destroyed before it, while the context they may be attached to still
  // exists.
  RequestContext::Hook ha, hc;
  ctx.OnCancel(ha, bump, &a);
  {
    RequestContext::Hook hb;
    ctx.OnCancel(hb, bump, &b);
  }  // destroyed before the context fires: never runs
  ctx.OnCancel(hc, bump, &c);
  // Detaching by hand works like destruction: c stays 0.
  hc.Detach();
  ctx.Cancel();
  // A second Cancel runs nothing again, so a is 1 and not 2.
  ctx.Cancel();
  EXPECT_EQ(std::tie(a, b, c), std::make_tuple(1, 0, 0));
  RequestContext::Hook late;
  ctx.OnCancel(late, bump, &a);  // already fired: runs at once
  EXPECT_EQ(a, 2);
  // Makes the fired context usable again: the hook attached next waits for a Cancel where late ran
  // at once. The same Hook object can be attached anew.
  ctx.Reset();
  ctx.OnCancel(ha, bump, &b);
  ctx.Reset();  // a new request: old hooks are dropped
  ctx.Cancel();
  EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ostrel
