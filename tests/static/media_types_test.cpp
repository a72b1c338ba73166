/*
 * Checks how a file extension is turned into a Content-Type value. ParseMediaType and ExtensionOf
 * are tested alone; MediaTypeTable is tested with its built-in rows, then with type files written
 * to a temporary directory and laid over those rows in the order given. Lookup takes the extension
 * with its dot, ignores letter case and returns an empty string when there is no row. The last
 * test uses the shared default table, which depends on the host, so it checks just a few rows.
 */
#include "static/media_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Format gives a normal form: type and parameter names in lower case, parameters sorted by name,
// quotes where a value needs them. So Z=1 written before y comes out after it as z=1, while the
// case of a value such as UTF-8 is kept.
TEST(ParseMediaTypeTest, Forms) {
  struct Case {
    std::string text;
    std::string formatted;  // "" when it does not parse
  };
  const std::vector<Case> cases = {
      {"text/plain", "text/plain"},
      {" Text/HTML ", "text/html"},
      {"text/plain;charset=UTF-8", "text/plain; charset=UTF-8"},
      {"a/b; Z=1 ; y=\"two words\"", "a/b; y=\"two words\"; z=1"},
      {"a/b; q=\"a\\\"b\"", "a/b; q=\"a\\\"b\""},
      {"a/b;;", "a/b"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"", ""},
      {"text", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain/x", ""},
      {"text /plain", ""},
      {"text/plain; charset", ""},
      {"text/plain; charset=", ""},
      {"text/plain; a=1; A=2", ""},  // the same parameter twice
      {"text/plain; q=\"open", ""},
      {"te(x)t/plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    std::optional<MediaType> mt = ParseMediaType(c.text);
    EXPECT_EQ(mt ? mt->Format() : "", c.formatted);
  }
}

// The result keeps its dot, and a leading dot is not special, so a name such as .bashrc is
// extension from end to end.
TEST(ExtensionOfTest, FromTheLastDot) {
  EXPECT_EQ(ExtensionOf("a.tar.gz"), ".gz");
  EXPECT_EQ(ExtensionOf("README"), "");
  EXPECT_EQ(ExtensionOf(".bashrc"), ".bashrc");
  EXPECT_EQ(ExtensionOf("a."), ".");
}

class MediaTypeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-mime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready for the list of files given to a table.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(MediaTypeTableTest, BuiltInRows) {
  // An empty list leaves the built-in rows alone in the table, whatever the host has installed.
  MediaTypeTable table(std::vector<std::string>{});
  struct Case {
    std::string ext, type;
  };
  const std::vector<Case> cases = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},  // found lower-cased
      {".Jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", ""},
      {"html", ""},
      {"", ""},
      {".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ext: " + c.ext);
    EXPECT_EQ(table.Lookup(c.ext), c.type);
  }
}

TEST_F(MediaTypeTableTest, HostFilesOverrideInOrder) {
  // A line gives a type and then its extensions without a dot, split by spaces or tabs; text from
  // a # on and a carriage return before the newline are dropped. The lonely/type line has no
  // extension and so adds no row.
  std::string first = Write("first.types",
                            "# comment line\n"
                            "application/x-first\tfoo bar   # trailing comment\n"
                            "image/x-icon ico\r\n"
                            "text/x-markdown md MARKDOWN\n"
                            "application/json json\n"
                            "text/plain js\n"  // ignored for .js
                            "text/plain txt\n"
                            "not-a-type png\n"  // unparsable: skipped
                            "lonely/type\n"
                            "\n");
  // A later file replaces earlier rows, so bar moves to x-second. A text type without a charset
  // gains utf-8, as the md row shows; the mjs type already has one and is stored without a space
  // after the semicolon.
  std::string second = Write("second.types",
                             "application/x-second bar\n"
                             "TEXT/Html html\n"
                             "text/plain;charset=utf-8 mjs\n");
  // The file that does not exist is passed over, and second is still read.
  std::vector<std::string> files = {first, dir_ + "/missing.types", second};
  MediaTypeTable table(files);
  struct Case {
    std::string ext, type;
  };
  const std::vector<Case> cases = {
      {".foo", "application/x-first"},
      {".bar", "application/x-second"},  // the later file wins
      {".ico", "image/x-icon"},
      {".md", "text/x-markdown; charset=utf-8"},
      {".markdown", "text/x-markdown; charset=utf-8"},  // stored lower-cased
      {".MarkDown", "text/x-markdown; charset=utf-8"},
      {".json", "application/json"},
      {".js", "text/javascript; charset=utf-8"},  // the built-in row stays
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".html", "text/html; charset=utf-8"},
      {".mjs", "text/plain;charset=utf-8"},  // only .js is protected; kept as written
      {".type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ext: " + c.ext);
    EXPECT_EQ(table.Lookup(c.ext), c.type);
  }
}

// A JavaScript type may replace the built-in .js row, but text/plain may not; the second file
// shows that this comparison ignores letter case.
TEST_F(MediaTypeTableTest, JsRuleCoversOnlyPlainText) {
  std::string file = Write("js.types", "application/javascript js\n");
  std::vector<std::string> files = {file};
  EXPECT_EQ(MediaTypeTable(files).Lookup(".js"), "application/javascript");
  file = Write("js2.types", "Text/Plain js\n");
  files = {file};
  EXPECT_EQ(MediaTypeTable(files).Lookup(".js"), "text/javascript; charset=utf-8");
}

TEST(MediaTypeTableDefaultTest, HostTableKeepsTheHtmlRows) {
  // Whatever the host registers, these come out the same on Debian.
  const MediaTypeTable& table = MediaTypeTable::Default();
  // The same address twice: callers share one table instead of getting a new one per call.
  EXPECT_EQ(&table, &MediaTypeTable::Default());
  EXPECT_EQ(table.Lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(table.Lookup(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(table.Lookup(".png"), "image/png");
}

}  // namespace
}  // namespace ostrel
