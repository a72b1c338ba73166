/*
 * Checks the profile arithmetic and encoding, and the symbolizer that turns code addresses into
 * names and lines. The functions at the top are real code to look up: KnownFunction gives a plain
 * address, and OuterCall leaves a call address and two line numbers in globals that the inline
 * test reads afterwards. The expected names and path contain this namespace and file name, so
 * moving or renaming either means changing the strings too.
 */
#include "debug/profile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "debug/symbolizer.h"

namespace ostrel::debug {
namespace {

// Kept out of line so that the function has code and an address of its own to look up.
__attribute__((noinline)) int KnownFunction(int x) {
  return x * 3 + 1;
}

// The address of the call in OuterCall that reaches ProbeCallSite through
// the inlined InlinedCall, with the lines of both calls.
std::uintptr_t g_call_address = 0;
int g_inlined_call_line = 0;
int g_outer_call_line = 0;

// Must stay a real call, since the return address is what leads back into the caller's code.
__attribute__((noinline)) void ProbeCallSite() {
  // One byte back: inside the call instruction, which is on the caller's line.
  g_call_address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
  asm volatile("");
}

// Always inlined, so the recorded address lies in OuterCall's machine code and the debug data
// alone can tell that InlinedCall was there.
__attribute__((always_inline)) inline void InlinedCall() {
  // The +1 means the very next line: nothing may come between this statement and the call, or the
  // expected line is wrong. The same holds in OuterCall.
  g_inlined_call_line = __LINE__ + 1;
  ProbeCallSite();
}

__attribute__((noinline)) void OuterCall() {
  g_outer_call_line = __LINE__ + 1;
  InlinedCall();
  // Work after the call keeps it from becoming a tail jump, which would leave no return address
  // inside OuterCall.
  asm volatile("");
}

Profile TwoTypes() {
  Profile p;
  p.sample_types = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  return p;
}

TEST(Profile, DeltaNegatesTheFirstAndMergesByStack) {
  Profile before = TwoTypes();
  before.time_nanos = 1000;
  // Each sample lists its stack first and, as third member, one value per sample type: stack {1,
  // 2} has 5 objects and 50 bytes.
  before.samples = {{{1, 2}, {}, {5, 50}, {}}, {{3}, {}, {1, 10}, {}}};
  Profile after = TwoTypes();
  after.time_nanos = 4000;
  after.samples = {{{1, 2}, {}, {7, 70}, {}}, {{4}, {}, {2, 20}, {}}, {{3}, {}, {1, 10}, {}}};
  // Stack {1, 2} gives 7-5 = 2 and 70-50 = 20. Stack {4} is new and keeps its full values. The
  // result takes the later time, and its duration is 4000-1000 = 3000.
  Result<Profile> delta = SubtractProfile(before, after);
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->samples.size(), 2u);  // stack {3} is unchanged: dropped
  EXPECT_EQ(delta->samples[0].stack, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(delta->samples[0].values, (std::vector<std::int64_t>{2, 20}));
  EXPECT_EQ(delta->samples[1].stack, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(delta->samples[1].values, (std::vector<std::int64_t>{2, 20}));
  EXPECT_EQ(delta->time_nanos, 4000);
  EXPECT_EQ(delta->duration_nanos, 3000);

  Profile other;
  // Values of different sample types cannot be subtracted, so the call fails.
  other.sample_types = {{"samples", "count"}};
  EXPECT_FALSE(SubtractProfile(other, after));
}

TEST(Profile, EncodedFileIsGzip) {
  Profile p = TwoTypes();
  p.samples = {{{reinterpret_cast<std::uintptr_t>(&KnownFunction)}, {}, {1, 2}, {}}};
  Result<std::string> gz = EncodeProfile(p);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  std::string raw(1 << 16, '\0');
  uLongf raw_size = raw.size();
  z_stream z{};
  // 15 is zlib's largest window, and the added 16 makes it accept a gzip wrapper and no other.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(gz->data());
  z.avail_in = static_cast<uInt>(gz->size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw_size);
  // With Z_FINISH the whole output must fit in one call, so a profile that grows past the 65536
  // bytes of raw fails here.
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  raw.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(raw, EncodeProfileProto(p));
  EXPECT_NE(raw.find("ostrel::debug::(anonymous namespace)::KnownFunction(int)"),
            std::string::npos);
}

TEST(Symbolizer, NamesFunctionsWithFileAndLine) {
  auto address = reinterpret_cast<std::uintptr_t>(&KnownFunction);
  std::vector<SourceFrame> frames = SymbolizeAddress(address);
  ASSERT_FALSE(frames.empty());
  // Frames run from the innermost to the outermost, so back() is the function that really holds
  // the address.
  EXPECT_EQ(frames.back().function, "ostrel::debug::(anonymous namespace)::KnownFunction(int)");
  EXPECT_NE(frames.back().file.find("profile_test.cpp"), std::string::npos);
  EXPECT_GT(frames.back().line, 0);
  // An address inside the function, not just its first byte, finds the name; one outside known
  // code gives an empty name.
  EXPECT_EQ(FunctionNameAt(address + 1), frames.back().function);
  EXPECT_EQ(FunctionNameAt(1), "");
  std::vector<CodeMapping> mappings = CodeMappings();
  ASSERT_FALSE(mappings.empty());
  // The first mapping must be the one that holds this program's own code; limit is exclusive.
  EXPECT_LE(mappings[0].start, address);
  EXPECT_GT(mappings[0].limit, address);
  EXPECT_FALSE(mappings[0].build_id.empty());
}

TEST(Symbolizer, GivesTheInlineChainInnermostFirst) {
  OuterCall();
  std::vector<SourceFrame> frames = SymbolizeAddress(g_call_address);
  ASSERT_EQ(frames.size(), 2u);
  // The inlined frame's name comes without a parameter list, unlike that of the function around
  // it.
  EXPECT_EQ(frames[0].function, "ostrel::debug::(anonymous namespace)::InlinedCall");
  EXPECT_EQ(frames[0].line, g_inlined_call_line);
  EXPECT_EQ(frames[1].function, "ostrel::debug::(anonymous namespace)::OuterCall()");
  EXPECT_EQ(frames[1].line, g_outer_call_line);
  for (const SourceFrame& f : frames) {
    EXPECT_TRUE(f.file.starts_with('/')) << f.file;
    EXPECT_TRUE(f.file.ends_with("/tests/debug/profile_test.cpp")) << f.file;
  }
}

}  // namespace
}  // namespace ostrel::debug
