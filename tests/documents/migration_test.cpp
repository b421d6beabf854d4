// The rebuild of `documents` that puts the content last: a database of the schema before it keeps
// every row with its rowid and bytes, and the table's index and company guard.
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/migration_scripts.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace documents_test {
namespace {

// Brings a temporary database to the schema just before this script, puts two rows into it, then
// runs the full migration and compares. The same queries read the rows and the index and trigger
// definitions before and after, so whatever the rebuild loses or alters shows as a difference
// between two lists of text. A last insert tries out the company guard, and a second migration run
// must change nothing.
constexpr int kRebuildScript = 123;

// Keeps only the first column of each row, so a query must join all it wants compared into one
// text. A failed read marks the test as failed and returns the rows read so far.
std::vector<std::string> rows(storage::Pool& pool, const std::string& sql) {
  std::vector<std::string> out;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto statement = TRY(c.prepare(sql));
    while (TRY(statement.step())) out.push_back(statement.text_at(0));
    return {};
  });
  EXPECT_TRUE(read) << sql;
  return out;
}

void exec(storage::Pool& pool, const std::string& sql) {
  auto done = pool.write([&](storage::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

TEST(DocumentsMigration, RebuildPutsTheContentLastAndKeepsRowsIndexAndTrigger) {
  testing_support::TempDir dir;
  auto url = storage::DatabaseUrl::parse(dir.database_url());
  ASSERT_TRUE(url);
  auto pool = storage::Pool::connect(*url);
  ASSERT_TRUE(pool) << pool.error().display();

  for (const auto& script : storage::migration_scripts()) {
    // Stopping at the first higher number relies on the scripts being listed in ascending order.
    if (script.number >= kRebuildScript) break;
    // Each statement runs in a call of its own and its result is dropped, so a failing one doesn't
    // hold up the rest; the schema checks below show whether the table came out as expected.
    for (const auto& statement : storage::plan_migration_script(script.sql)) {
      (void)(*pool)->transaction_alone([&](storage::Connection& c) { return c.exec(statement.sql); });
    }
  }
  // Indexes that SQLite makes itself for keys have no SQL text, and the NULL test leaves them out.
  const std::string schema_sql =
      "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE tbl_name = 'documents' "
      "AND type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name";
  // Joining with NULL makes the whole text NULL, hence the IFNULL around columns that may be
  // empty. The hex form makes the content comparable as text.
  const std::string content_sql =
      "SELECT rowid || '|' || id || '|' || company_id || '|' || IFNULL(transaction_id, '-') || '|' || filename || "
      "'|' || size_bytes || '|' || uploaded_at || '|' || IFNULL(uploaded_by, '-') || '|' || "
      "IFNULL(storage_path, '-') || '|' || hex(data) FROM documents ORDER BY rowid";
  const std::string columns_sql = "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('documents'))";
  const auto schema_before = rows(**pool, schema_sql);
  // Without this count, two empty lists would pass the comparison after the rebuild.
  ASSERT_EQ(schema_before.size(), 2u);
  EXPECT_EQ(rows(**pool, columns_sql).at(0),
            "id,company_id,transaction_id,filename,mime_type,size_bytes,data,uploaded_at,uploaded_by,storage_path");
  exec(**pool, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  // The rowids 5 and 9 leave gaps, so a copy that numbered the rows afresh, as 1 and 2, would be
  // caught. Between them the rows cover NULL and filled optional columns, and both filled and
  // empty content.
  exec(**pool,
       "INSERT INTO documents (rowid, id, company_id, transaction_id, filename, mime_type, size_bytes, data, "
       "uploaded_at, uploaded_by, storage_path) VALUES "
       "(5, 'd1', 'acme', 7, 'bon.pdf', 'application/pdf', 9, x'255044462D312E340A', '2024-03-05 14:07:09', 'anna', NULL), "
       "(9, 'd2', 'acme', NULL, 'foto.png', 'image/png', 0, x'', '2024-03-06 10:00:00', NULL, '/docs/acme/d2_foto.png')");
  const auto content_before = rows(**pool, content_sql);
  ASSERT_EQ(content_before.size(), 2u);

  ASSERT_FALSE(storage::run_migrations(**pool).failure);
  EXPECT_EQ(rows(**pool, columns_sql).at(0),
            "id,company_id,transaction_id,filename,mime_type,size_bytes,uploaded_at,uploaded_by,storage_path,data");
  EXPECT_EQ(rows(**pool, content_sql), content_before);
  EXPECT_EQ(rows(**pool, schema_sql), schema_before);
  // The table the rebuild works in must be gone afterwards.
  EXPECT_TRUE(rows(**pool, "SELECT name FROM sqlite_master WHERE name = 'documents_rebuilt'").empty());
  // No company "nobody" exists, so a refusal shows that the guard works on the rebuilt table, and
  // not just that its text is still there.
  auto orphan = (*pool)->write([](storage::Connection& c) {
    return c.exec("INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) "
                  "VALUES ('d3', 'nobody', 'x.pdf', 'application/pdf', 0, x'')");
  });
  EXPECT_FALSE(orphan);

  // A later start leaves the table and its rows as they are.
  ASSERT_FALSE(storage::run_migrations(**pool).failure);
  EXPECT_EQ(rows(**pool, content_sql), content_before);
  EXPECT_EQ(rows(**pool, schema_sql), schema_before);
}

}  // namespace
}  // namespace documents_test
