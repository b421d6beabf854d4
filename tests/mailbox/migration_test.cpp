// The rebuild of mailbox_messages that puts the folder's UIDVALIDITY into the message key: a
// database of the schema before it keeps every row, every reference to its rows, and every index
// and trigger of the table.
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/migration_scripts.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace mailbox_test {
namespace {

constexpr int kRebuildScript = 113;

std::vector<std::string> table_schema(storage::Pool& pool) {
  std::vector<std::string> out;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto statement = TRY(c.prepare(
        "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE tbl_name = 'mailbox_messages' "
        "AND type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name"));
    while (TRY(statement.step())) out.push_back(statement.text_at(0));
    return {};
  });
  EXPECT_TRUE(read);
  return out;
}

std::int64_t number(storage::Pool& pool, const std::string& sql) {
  auto value = pool.with_connection([&](storage::Connection& c) { return c.query_int(sql); });
  EXPECT_TRUE(value) << sql;
  return value && *value ? **value : -1;
}

void exec(storage::Pool& pool, const std::string& sql) {
  auto done = pool.write([&](storage::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

TEST(MailboxMigration, RebuildKeepsRowsReferencesIndexesAndTriggers) {
  testing_support::TempDir dir;
  auto url = storage::DatabaseUrl::parse(dir.database_url());
  ASSERT_TRUE(url);
  auto pool = storage::Pool::connect(*url);
  ASSERT_TRUE(pool) << pool.error().display();

  // The schema as it stood before the rebuild.
  for (const auto& script : storage::migration_scripts()) {
    if (script.number >= kRebuildScript) break;
    for (const auto& statement : storage::plan_migration_script(script.sql)) {
      (void)(*pool)->transaction_alone([&](storage::Connection& c) { return c.exec(statement.sql); });
    }
  }
  const auto before = table_schema(**pool);
  ASSERT_GE(before.size(), 4u);
  exec(**pool, "INSERT INTO companies (id, name) VALUES ('acme', 'Acme')");
  exec(**pool,
       "INSERT INTO mailbox_messages (id, company_id, imap_uid, folder, received_at, attachment_count) "
       "VALUES (7, 'acme', 1, 'INBOX', '2024-03-05T14:07:09+01:00', 1), (9, 'acme', 2, 'INBOX', '2024-03-06 10:00:00', 0)");
  exec(**pool, "DELETE FROM mailbox_messages WHERE id = 9");
  exec(**pool, "INSERT INTO mailbox_attachments (message_id, filename, bytes) VALUES (7, 'a.pdf', x'25504446')");
  exec(**pool, "INSERT INTO mobile_captures (mailbox_message_id, company_id) VALUES (7, 'acme')");

  ASSERT_FALSE(storage::run_migrations(**pool).failure);
  EXPECT_EQ(table_schema(**pool), before);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM mailbox_attachments WHERE message_id = 7"), 1);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM mobile_captures WHERE mailbox_message_id = 7"), 1);
  EXPECT_EQ(number(**pool, "SELECT imap_uidvalidity FROM mailbox_messages WHERE id = 7"), 0);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mailbox_messages_rebuilt'"), 0);
  // Ids once handed out are not handed out again.
  exec(**pool, "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('acme', 3, '2024-03-07')");
  EXPECT_EQ(number(**pool, "SELECT MAX(id) FROM mailbox_messages"), 10);

  // The key: the same UID under another UIDVALIDITY is another message; under the same, the same.
  exec(**pool, "INSERT INTO mailbox_messages (company_id, imap_uid, imap_uidvalidity, received_at) VALUES ('acme', 1, 5, 'x')");
  exec(**pool, "INSERT OR IGNORE INTO mailbox_messages (company_id, imap_uid, imap_uidvalidity, received_at) VALUES ('acme', 1, 5, 'y')");
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM mailbox_messages WHERE imap_uid = 1"), 2);
  // The company guard came back with the table.
  auto orphan = (*pool)->write([](storage::Connection& c) {
    return c.exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('nobody', 1, 'x')");
  });
  EXPECT_FALSE(orphan);

  // A later start leaves the table as it is.
  ASSERT_FALSE(storage::run_migrations(**pool).failure);
  EXPECT_EQ(table_schema(**pool), before);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM mailbox_messages"), 3);
  EXPECT_EQ(number(**pool, "SELECT COUNT(*) FROM mailbox_attachments"), 1);
}

}  // namespace
}  // namespace mailbox_test
