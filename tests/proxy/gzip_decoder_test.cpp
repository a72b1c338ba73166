/*
 * Compresses text with zlib, pushes it through GzipDecoder in small and large pieces, and folds
 * the whole outcome into one string: the decoded text, then a failure's text in brackets. Because
 * the pieces must not matter, each body has one expected string for every pairing of input and
 * output size.
 */
#include "proxy/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace ostrel {
namespace {

std::string Gzip(const std::string& plain) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized for the worst case, so that a single deflate call with Z_FINISH can end the stream.
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds `body` in pieces of `in_step` bytes and takes output in pieces of
// `out_step`: the decoded text, or the failure's text after what came out.
std::string Decode(const std::string& body, std::size_t in_step, std::size_t out_step) {
  GzipDecoder d;
  EXPECT_TRUE(d.Init());
  std::string got;
  std::string out(out_step, '\0');
  std::size_t fed = 0;
  for (;;) {
    Result<std::size_t> n = d.Decode(out);
    if (!n)
      return got + "[" + n.error().text() + "]";
    got.append(out.data(), *n);
    // Pending output is drained first. Only a zero count leads to more input or, once the body is
    // used up, to Finish.
    if (*n > 0)
      continue;
    if (fed == body.size()) {
      Result<void> end = d.Finish();
      return end ? got : got + "[" + end.error().text() + "]";
    }
    std::span<char> space = d.InputSpace();
    // The decoder's own buffer also limits a step, so a 1 MiB step may take several rounds.
    std::size_t take = std::min({in_step, body.size() - fed, space.size()});
    std::memcpy(space.data(), body.data() + fed, take);
    d.Filled(take);
    fed += take;
  }
}

TEST(GzipDecoderTest, MembersPiecesAndFailures) {
  std::string text(20000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7)
    text[i] = static_cast<char>('a' + i % 26);
  std::string one = Gzip(text);
  std::string two = one + Gzip("tail");
  struct Case {
    std::string name, body, want;
  };
  const Case cases[] = {
      {"one member", one, text},
      {"two members", two, text + "tail"},
      {"empty body", "", ""},
      {"not gzip", "plain text, not compressed", "[gzip: incorrect header check]"},
      {"garbage after a member", one + "xyz", text + "[gzip: incorrect header check]"},
  };
  for (const Case& c : cases) {
    for (std::size_t in_step : {1, 7, 8192, 1 << 20}) {
      for (std::size_t out_step : {1, 100, 32768}) {
        EXPECT_EQ(Decode(c.body, in_step, out_step), c.want)
            << c.name << " in " << in_step << " out " << out_step;
      }
    }
  }
  // A body cut inside a member: what came out is the start of the text.
  for (std::size_t in_step : {1, 8192}) {
    // Half of one member lacks its end, so Finish must report the cut.
    std::string got = Decode(one.substr(0, one.size() / 2), in_step, 100);
    ASSERT_TRUE(got.ends_with("[unexpected EOF]")) << got;
    got.resize(got.size() - std::strlen("[unexpected EOF]"));
    EXPECT_TRUE(text.starts_with(got));
  }
}

}  // namespace
}  // namespace ostrel
