/*
 * Checks which file on disk a request path leads to, and which content type a file name gets. The
 * fixture builds a small web root in the temporary directory, with a file beside it that must stay
 * unreachable. Resolve is expected to return the real path of the file to serve, or an empty
 * string as refusal.
 */
#include "net/web/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kest::net {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's trees;
    // remove_all clears leftovers under a reused id.
    base = fs::temp_directory_path() / ("kest-static-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "sub");
    Write(base / "root" / "index.html", "home");
    Write(base / "root" / "app.js", "js");
    Write(base / "root" / "a b.css", "css");
    Write(base / "root" / "sub" / "index.html", "sub home");
    Write(base / "secret.txt", "outside");
    fs::create_symlink(base / "secret.txt", base / "root" / "leak.txt");
    // This link leads to the root's parent, so /up/secret.txt leaves the root without any dot
    // segments.
    fs::create_symlink(base, base / "root" / "up");
    fs::create_symlink(base / "root" / "app.js", base / "root" / "alias.js");
  }
  void TearDown() override { fs::remove_all(base); }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // canonical follows links and throws if the file does not exist, so a row may only name files
  // made in SetUp.
  std::string Real(const std::string& relative) const {
    return fs::canonical(base / "root" / relative).string();
  }

  fs::path base;
};

TEST_F(StaticFilesTest, ServesOnlyRegularFilesInsideTheRoot) {
  StaticFiles files((base / "root").string());
  struct Row {
    const char* path;
    const char* served;  // relative to the root; empty: refused
  };
  const Row rows[] = {
      {"/", "index.html"},
      {"/app.js", "app.js"},
      {"/sub", "sub/index.html"},
      {"/sub/", "sub/index.html"},
      {"/a%20b.css", "a b.css"},
      {"/alias.js", "app.js"},  // a link that stays inside is followed
      {"/missing.html", ""},
      {"/leak.txt", ""},       // a link out of the root
      {"/up/secret.txt", ""},  // a folder link out of the root
      {"/../secret.txt", ""},
      {"/sub/../../secret.txt", ""},
      {"/%2e%2e/secret.txt", ""},  // the same, escaped
      {"/sub/%2E%2E/app.js", ""},
      {"/./app.js", ""},
      {"/app.js%00.html", ""},
      {"/app%2", ""},
      {"/..\\secret.txt", ""},
      {"app.js", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Real paths are compared, so /alias.js must come back as app.js, not under the link's name.
    EXPECT_EQ(files.Resolve(row.path), row.served[0] != '\0' ? Real(row.served) : std::string());
  }
}

TEST_F(StaticFilesTest, MissingRootServesNothing) {
  StaticFiles files((base / "nowhere").string());
  // Constructing with a missing folder is no error: the root stays empty, and even / is refused.
  EXPECT_EQ(files.Root(), "");
  EXPECT_EQ(files.Resolve("/"), "");
}

TEST(StaticFilesType, FollowsTheEnding) {
  EXPECT_STREQ(StaticFiles::ContentType("/x/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(StaticFiles::ContentType("app.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(StaticFiles::ContentType("style.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(StaticFiles::ContentType("shot.png"), "image/png");
  EXPECT_STREQ(StaticFiles::ContentType("index.d.ts"), "text/plain; charset=utf-8");
  EXPECT_STREQ(StaticFiles::ContentType("README"), "application/octet-stream");
}

}  // namespace
}  // namespace kest::net
