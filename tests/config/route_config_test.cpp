/*
 * Pins down how route configuration text is decoded and how its file is read. The decoding tests
 * are tables of inputs run through DecodeRouteConfig, either directly for the entries or through
 * ErrorOf for the exact error text, so rewording a message breaks them. They cover syntax errors,
 * the nesting limit, type mismatches and accepted entries, including which error wins when a text
 * has several. The file tests call ReadRouteFile on files in a temporary directory and check bytes
 * and errors without decoding anything.
 */
#include "config/route_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it
// must stay in the namespace of RouteEntry and outside the unnamed one below.
void PrintTo(const RouteEntry& e, std::ostream* os) {
  *os << "{Pattern:\"" << e.Pattern << "\" Static:\"" << e.Static << "\" Unix:\"" << e.Unix
      << "\" Tcp:\"" << e.Tcp << "\"}";
}

namespace {

// The error text of decoding `text`, or "ok".
std::string ErrorOf(std::string_view text) {
  // Success and failure become one string, so that a table such as NumberGrammar can mix accepted
  // and rejected inputs.
  auto result = DecodeRouteConfig(text);
  return result.ok() ? "ok" : result.error().text();
}

struct ErrorCase {
  std::string input;
  std::string error;
};

void ExpectErrors(const std::vector<ErrorCase>& cases) {
  // The expectation is not fatal: the remaining cases still run after a mismatch, and the trace
  // names the input that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(ErrorOf(c.input), c.error);
  }
}

// The texts stop in different states of the parser: between values, in a string, an escape, a
// literal or a number. "-", "1." and "1e" count as cut short because a digit has to follow, while
// the 1 in "[1" is complete and only the bracket is missing.
TEST(DecodeRouteConfigTest, EndOfInputInsideAValue) {
  std::vector<std::string> inputs = {
      "",         " \t\r\n",   "[",     "[1",    "[1,",     "[{",  "{",   "{\"a\"", "{\"a\":",
      "{\"a\":1", "{\"a\":1,", "\"abc", "\"a\\", "\"\\u12", "t",   "tru", "fals",   "nul",
      "-",        "1.",        "1e",    "1E+",   "[-",      "[1.", "[[]", "[{}",    "[{\"x\":[]"};
  for (const auto& input : inputs) {
    SCOPED_TRACE("input: " + input);
    EXPECT_EQ(ErrorOf(input), "unexpected end of JSON input");
  }
}

// The message names the first byte that cannot continue the text and what was being read at that
// point. The same byte therefore gets different messages: ']' in "[1,]" stands where a value must
// begin, in "[-]" where a digit must follow. In "truee" the literal is already complete, so the
// extra 'e' comes after the top-level value.
TEST(DecodeRouteConfigTest, SyntaxErrorPlaces) {
  ExpectErrors({
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[ , 1]", "invalid character ',' looking for beginning of value"},
      {"/* no comments */[]", "invalid character '/' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[] x", "invalid character 'x' after top-level value"},
      {"[][]", "invalid character '[' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"[\"\n\"]", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"--1", "invalid character '-' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[1E-]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"[True]", "invalid character 'T' looking for beginning of value"},
      {"truee", "invalid character 'e' after top-level value"},
  });
}

// After a leading zero a fraction or an exponent may follow, as in 0.0e0, but no further digit. In
// "-01" the number ends at the zero, so the 1 is reported as following a key:value pair.
TEST(DecodeRouteConfigTest, NumberGrammar) {
  ExpectErrors({
      // A leading zero ends the number; the digit after it is judged by
      // whatever follows a value.
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"x\":-01}", "invalid character '1' after object key:value pair"},
      // Well-formed numbers under an unknown key are ignored.
      {"[{\"x\":[0, -0, 1.5, -12.25e+10, 3E-2, 7e9, 0.0e0]}]", "ok"},
  });
}

// The offending byte is shown as the character with that code, not decoded as UTF-8: 0xe9 appears
// as é, and a byte order mark is rejected at its first byte, 0xef, shown as ï. Bytes without a
// visible character appear as escapes. A single quote is escaped, while a double quote and a
// backslash stand as they are. The NUL case gives its length explicitly, since a string built from
// the bare literal would end before the NUL and be empty.
TEST(DecodeRouteConfigTest, OffendingByteQuoting) {
  ExpectErrors({
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"[1\"a\"]", "invalid character '\"' after array element"},
      {"\\", "invalid character '\\' looking for beginning of value"},
      {std::string("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\a", "invalid character '\\a' looking for beginning of value"},
      {"\b", "invalid character '\\b' looking for beginning of value"},
      {"\f", "invalid character '\\f' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x1b", "invalid character '\\x1b' looking for beginning of value"},
      {"\"\r\"", "invalid character '\\r' in string literal"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x9f", "invalid character '\\u009f' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},            // é
      {"[]\xff", "invalid character '\xc3\xbf' after top-level value"},                   // ÿ
      {"\xef\xbb\xbf[]", "invalid character '\xc3\xaf' looking for beginning of value"},  // ï
  });
}

TEST(DecodeRouteConfigTest, NestingLimit) {
  // 10000 levels in all: the outer array, the entry object and 9998 arrays
  // under an unknown key.
  auto under_unknown_key = [](int arrays) {
    // The list and the entry take two levels, so 9998 arrays reach 10000 and 9999 go one over. The
    // Tcp field after the deep value shows that decoding carries on properly once the value has
    // been skipped.
    return "[{\"Deep\":" + std::string(arrays, '[') + std::string(arrays, ']') +
           ", \"Tcp\":\"x:1\"}]";
  };
  auto ok = DecodeRouteConfig(under_unknown_key(9998));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Tcp, "x:1");
  EXPECT_EQ(ErrorOf(under_unknown_key(9999)), "invalid character '[' exceeded max depth");

  // Objects count as levels too.
  std::string objects;
  // With the outer array these 9999 objects make 10000 levels. A number inside them adds none, but
  // an empty object does and is refused.
  for (int i = 0; i < 9999; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(ErrorOf("[" + objects + "1" + std::string(9999, '}') + "]"), "ok");
  EXPECT_EQ(ErrorOf("[" + objects + "{}" + std::string(9999, '}') + "]"),
            "invalid character '{' exceeded max depth");

  // Unclosed but within the limit: the text simply ends too early.
  EXPECT_EQ(ErrorOf(std::string(10000, '[')), "unexpected end of JSON input");
  // The limit is checked as a bracket opens, so the 10001st is reported before the missing end of
  // the text is noticed.
  EXPECT_EQ(ErrorOf(std::string(10001, '[')), "invalid character '[' exceeded max depth");

  // A deep value of a field is a mismatch, skipped without trouble.
  EXPECT_EQ(ErrorOf("[{\"Unix\":" + std::string(9998, '[') + std::string(9998, ']') + "}]"),
            "cannot decode array into field Unix: expected text");
}

// In the first text the 1 and the Tcp number are mismatches that come before the bad x, yet the x
// is reported. A mismatch may therefore be returned only once the whole text has proved to be well
// formed.
TEST(DecodeRouteConfigTest, SyntaxErrorWinsOverMismatch) {
  EXPECT_EQ(ErrorOf("[1, {\"Tcp\":2}, x]"), "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(ErrorOf("{} x"), "invalid character 'x' after top-level value");
}

struct DecodeCase {
  std::string input;
  // Entries in the table are written in the order Pattern, Static, Unix, Tcp.
  RouteConfig want;
};

TEST(DecodeRouteConfigTest, Entries) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string kFffd = "\xef\xbf\xbd";
  std::vector<DecodeCase> cases = {
      {"null", {}},
      {" \r\n\t[ ] \n", {}},
      {"[null]", {RouteEntry{}}},
      {"[{}, null]", {RouteEntry{}, RouteEntry{}}},
      {R"([{"Pattern":"/a/","Static":"www"},{"Pattern":"/b/","Unix":"/run/b.sock"},)"
       R"({"Pattern":"/c/","Tcp":"127.0.0.1:81"}])",
       {{"/a/", "www", "", ""}, {"/b/", "", "/run/b.sock", ""}, {"/c/", "", "", "127.0.0.1:81"}}},
      // Values are kept as they stand: blanks are not empty, case is kept.
      {R"([{"Pattern":" ","Static":"  WWW  "}])", {{" ", "  WWW  ", "", ""}}},
      // Keys in any letter case; a long s folds to s.
      {R"([{"pattern":"/p","STATIC":"d","uNiX":"u","tCP":"t"}])", {{"/p", "d", "u", "t"}}},
      {"[{\"\xc5\xbftatic\":\"d\", \"Te\\u017ft\":1}]", {{"", "d", "", ""}}},
      {R"([{"\u017Ftatic":"d","\u0050attern":"/p"}])", {{"/p", "d", "", ""}}},
      // Keys that only resemble a field are ignored with any value.
      {R"([{"Patterns":1,"Patter":true,"Static ":{},"Unix2":[1,{"a":null}],"Tcp":"t"}])",
       {{"", "", "", "t"}}},
      {"[{\"\xe2\x84\xaatatic\":\"k is not s\", \"Stat\xc4\xb1\x63\":\"dotless i\"}]",
       {RouteEntry{}}},
      // null leaves the field as it was; the last string wins.
      {R"([{"Static":"d","Static":null}])", {{"", "d", "", ""}}},
      {R"([{"Tcp":"a:1","tcp":"b:2","TCP":null}])", {{"", "", "", "b:2"}}},
      {R"([{"Pattern":null}])", {RouteEntry{}}},
      // Escapes.
      {R"([{"Pattern":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"}])",
       {{"\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "", "", ""}}},
      {R"([{"Pattern":"a\u0000b"}])", {{std::string("a\0b", 3), "", "", ""}}},
      // Raw UTF-8 is kept; invalid bytes and unpaired surrogates become U+FFFD.
      {"[{\"Static\":\"caf\xc3\xa9 \xe2\x82\xac\"}]", {{"", "caf\xc3\xa9 \xe2\x82\xac", "", ""}}},
      {"[{\"Static\":\"a\xff"
       "b\"}]",
       {{"", "a" + kFffd + "b", "", ""}}},
      {"[{\"Static\":\"\xc3\"}]", {{"", kFffd, "", ""}}},
      {"[{\"Static\":\"\xed\xa0\x80\"}]", {{"", kFffd + kFffd + kFffd, "", ""}}},
      {R"([{"Static":"\ud800"}])", {{"", kFffd, "", ""}}},
      {R"([{"Static":"\udc00\ud800"}])", {{"", kFffd + kFffd, "", ""}}},
      {R"([{"Static":"\ud800x"}])", {{"", kFffd + "x", "", ""}}},
      {R"([{"Static":"\ud800\u0041"}])", {{"", kFffd + "A", "", ""}}},
      {R"([{"Static":"\ud800\ud800\udc00"}])", {{"", kFffd + "\xf0\x90\x80\x80", "", ""}}},
      {R"([{"Static":"\ud800\n"}])", {{"", kFffd + "\n", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto result = DecodeRouteConfig(c.input);
    // Fatal, because the next line dereferences the result; the cases after a failing one are then
    // not run.
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(*result, c.want);
  }
}

// Mismatches are reported at three levels: the list, an entry and a field. The message uses the
// field's own name, not the spelling in the input, so "static" is reported as Static. A Tcp key
// inside the value of another key is part of that value and is not checked as a field.
TEST(DecodeRouteConfigTest, TypeMismatches) {
  ExpectErrors({
      {"{}", "cannot decode object into the route list: expected a list of entries"},
      {" \"[]\" ", "cannot decode string into the route list: expected a list of entries"},
      {"-1.5e3", "cannot decode number into the route list: expected a list of entries"},
      {"false", "cannot decode bool into the route list: expected a list of entries"},
      {"[[]]", "cannot decode array into a route entry: expected an entry"},
      {"[\"/a/\"]", "cannot decode string into a route entry: expected an entry"},
      {"[true]", "cannot decode bool into a route entry: expected an entry"},
      {"[{\"Tcp\":8080}]", "cannot decode number into field Tcp: expected text"},
      {"[{\"static\":true}]", "cannot decode bool into field Static: expected text"},
      {"[{\"Unix\":{\"path\":\"/x\"}}]", "cannot decode object into field Unix: expected text"},
      {"[{\"PATTERN\":[\"/a/\"]}]", "cannot decode array into field Pattern: expected text"},
      // The first mismatch in document order names the error, and a valid
      // entry elsewhere does not save the file.
      {"[1, {\"Tcp\":\"a:1\"}]", "cannot decode number into a route entry: expected an entry"},
      {"[{\"Tcp\":\"ok\"}, {\"Unix\":[1], \"Tcp\":2}, 3]",
       "cannot decode array into field Unix: expected text"},
      {"[{\"Static\":{\"Tcp\":1}}, [2]]", "cannot decode object into field Static: expected text"},
      // A mismatching value under an unknown key is not a mismatch.
      {"[{\"x\":{\"Tcp\":1}}, {\"Tcp\":[]}]", "cannot decode array into field Tcp: expected text"},
  });
}

// Gives each test an empty directory of its own and removes it afterwards, together with the files
// made through WriteFile.
class ReadRouteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ostrel_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the files go first. A test that creates a file
    // without WriteFile would leave both behind.
    for (const auto& f : files_)
      std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT_NE cannot be used here, as it returns without a value and this function returns a
    // string. The failure is recorded, and the check below keeps the null pointer away from
    // fwrite.
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
      return path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ReadRouteFileTest, ReadsWholeFile) {
  // Larger than one read, with bytes of every value.
  std::string content;
  // Because 7 is odd, any 256 steps in a row give each byte value once: 36 * 7 = 252 is followed
  // by 259, which wraps to 3. NUL bytes and line ends must therefore come through unchanged.
  for (int i = 0; i < 70000; ++i)
    content.push_back(static_cast<char>(i * 7));
  auto result = ReadRouteFile(WriteFile("routes.json", content));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(*result, content);

  // An empty file is read successfully as an empty string; refusing it is left to the decoder,
  // which reports an unexpected end of input.
  auto empty = ReadRouteFile(WriteFile("empty.json", ""));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(*empty, "");
}

TEST_F(ReadRouteFileTest, Errors) {
  std::string missing = dir_ + "/missing.conf.json";
  auto result = ReadRouteFile(missing);
  ASSERT_FALSE(result.ok());
  // The text is the failed operation, the path and the system's message, so the first word tells a
  // failed open from the failed read below.
  EXPECT_EQ(result.error().text(), "open " + missing + ": No such file or directory");

  // Opening a directory works; reading it does not.
  result = ReadRouteFile(dir_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace ostrel
