/*
 * Pins what DatabaseUrl::parse makes of a connection string: the path it names, the SQLite URI
 * built from that path, the folder that holds the file, and the strings it refuses.
 */
#include <gtest/gtest.h>

#include "storage/database_url.hpp"

namespace {

using storage::DatabaseUrl;

TEST(DatabaseUrl, AcceptsTheDocumentedForms) {
  struct Case {
    const char* url;
    const char* path;
    const char* uri;
  };
  // In a SQLite URI '%' starts an escape and '#' a fragment, so the path keeps both as written
  // while the URI carries %25 and %23. A flag given as immutable=true comes out as immutable=1.
  const Case cases[] = {
      {"sqlite:./data/quorvane.db", "./data/quorvane.db", "file:./data/quorvane.db"},
      {"sqlite://data/q.db", "data/q.db", "file:data/q.db"},
      {"sqlite:///abs/q.db", "/abs/q.db", "file:/abs/q.db"},
      {"sqlite:q.db?mode=rwc", "q.db", "file:q.db?mode=rwc"},
      {"sqlite:q.db?mode=ro&cache=shared&immutable=true", "q.db", "file:q.db?mode=ro&cache=shared&immutable=1"},
      {"sqlite:we%ird#name.db", "we%ird#name.db", "file:we%25ird%23name.db"},
  };
  for (const auto& c : cases) {
    auto parsed = DatabaseUrl::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
    EXPECT_EQ(parsed->sqlite_uri(), c.uri) << c.url;
  }
}

TEST(DatabaseUrl, RefusesOtherSchemesAndParameters) {
  for (const char* url : {"postgres://x", "q.db", "sqlite:q.db?journal=wal", "sqlite:q.db?mode=weird",
                          "sqlite:"}) {
    EXPECT_FALSE(DatabaseUrl::parse(url).has_value()) << url;
  }
}

TEST(DatabaseUrl, FolderOfTheFile) {
  EXPECT_EQ(DatabaseUrl::parse("sqlite:./data/quorvane.db")->folder(), "./data");
  EXPECT_EQ(DatabaseUrl::parse("sqlite:q.db")->folder(), ".");
  // An in-memory database parses but has no file to name.
  EXPECT_FALSE(DatabaseUrl::parse("sqlite::memory:")->file().has_value());
}

}  // namespace
