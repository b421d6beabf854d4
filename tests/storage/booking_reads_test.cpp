// The rows a booking reads of its company's master data, kept under the database's generation:
// every road that changes them is seen by the next read, and no kept row ever answers for rows it
// was not read from.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>

#include "storage/booking_reads.hpp"
#include "storage/db.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/migrations.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

using storage::BookingReads;
using storage::Connection;
using testing_support::TestDatabase;

constexpr std::string_view kKey = "checks_enabled";

std::shared_ptr<storage::Pool> open_pool(const std::string& url) {
  auto parsed = storage::DatabaseUrl::parse(url);
  EXPECT_TRUE(parsed.has_value());
  auto pool = storage::Pool::connect(*parsed);
  EXPECT_TRUE(pool.has_value()) << pool.error().display();
  return *pool;
}

// What a booking's write transaction reads of one setting.
std::optional<std::string> setting_read(storage::Pool& pool, std::string_view company, std::string_view key = kKey) {
  auto value = pool.transaction([&](Connection& c) -> core::Result<std::optional<std::string>> {
    BookingReads reads(c, company);
    EXPECT_TRUE(reads.keeps());
    const std::array<std::string_view, 1> keys{key};
    return std::move(TRY(reads.settings(keys))[0]);
  });
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? *value : std::nullopt;
}

// Whether the company has the account, and its description, as a booking reads it.
std::optional<std::string> account_read(storage::Pool& pool, std::string_view company, std::string_view id) {
  auto found = pool.transaction([&](Connection& c) -> core::Result<std::optional<std::string>> {
    BookingReads reads(c, company);
    const std::array<std::string_view, 1> ids{id};
    return std::move(TRY(reads.accounts(ids))[0]);
  });
  EXPECT_TRUE(found.has_value()) << found.error().display();
  return found ? *found : std::nullopt;
}

std::optional<storage::PeriodStatus> period_status_read(storage::Pool& pool, std::string_view company,
                                                        const core::Date& date) {
  auto found = pool.transaction([&](Connection& c) -> core::Result<std::optional<storage::PeriodStatus>> {
    BookingReads reads(c, company);
    auto period = TRY(reads.fiscal_period_by_date(date));
    if (!period) return std::optional<storage::PeriodStatus>{};
    return std::optional<storage::PeriodStatus>{period->status};
  });
  EXPECT_TRUE(found.has_value()) << found.error().display();
  return found ? *found : std::nullopt;
}

class BookingReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.add_company("acme");
    db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
            "VALUES ('acme', '4000', 'Huisvesting', 'ProfitLoss')");
    ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2025).has_value());
  }
  TestDatabase db;
};

TEST_F(BookingReadsTest, AChangeThroughAnyRoadIsReadByTheNextBooking) {
  struct Road {
    std::string name;
    std::function<void(const std::string& value)> set;
  };
  const std::string update = "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'checks_enabled', ?1) "
                             "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value";
  const std::vector<Road> roads = {
      {"the writer's batch",
       [&](const std::string& value) {
         ASSERT_TRUE(db.pool().transaction([&](Connection& c) { return c.execute(update, value); }));
       }},
      {"a write in autocommit mode",
       [&](const std::string& value) {
         ASSERT_TRUE(db.pool().write([&](Connection& c) { return c.execute(update, value); }));
       }},
      {"the settings writer",
       [&](const std::string& value) { ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, value)); }},
      {"SQL text", [&](const std::string& value) {
         db.exec("UPDATE settings SET value = '" + value + "' WHERE company_id = 'acme' AND key = 'checks_enabled'");
       }},
      {"a connection outside the pool",
       [&](const std::string& value) {
         auto url = storage::DatabaseUrl::parse(db.url());
         auto own = storage::Connection::open(*url, std::chrono::milliseconds(5'000));
         ASSERT_TRUE(own.has_value());
         ASSERT_TRUE((*own)->execute(update, value).has_value());
       }},
      {"a deletion",
       [&](const std::string&) { db.exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'checks_enabled'"); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "before"));
    ASSERT_EQ(setting_read(db.pool(), "acme"), "before");
    ASSERT_EQ(setting_read(db.pool(), "acme"), "before");  // now kept
    road.set(road.name);
    EXPECT_EQ(setting_read(db.pool(), "acme"), road.name == "a deletion" ? std::optional<std::string>("true")
                                                                          : std::optional<std::string>(road.name));
  }
}

TEST_F(BookingReadsTest, PeriodsAccountsAndDefaultsChangeTheNextRead) {
  const auto day = core::Date::parse("2025-03-10").value();
  ASSERT_EQ(period_status_read(db.pool(), "acme", day), storage::PeriodStatus::Open);
  ASSERT_EQ(account_read(db.pool(), "acme", "4000"), "Huisvesting");
  ASSERT_EQ(account_read(db.pool(), "acme", "4100"), std::nullopt);
  ASSERT_EQ(setting_read(db.pool(), "acme", "checks_outlier_amount_enabled"), "true");

  db.exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 "
          "AND period_number = 3");
  EXPECT_EQ(period_status_read(db.pool(), "acme", day), storage::PeriodStatus::Closed);
  db.exec("DELETE FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025 AND period_number = 3");
  EXPECT_EQ(period_status_read(db.pool(), "acme", day), std::nullopt);

  db.exec("UPDATE ledger_accounts SET description = 'Privé' WHERE company_id = 'acme' AND id = '4000'");
  EXPECT_EQ(account_read(db.pool(), "acme", "4000"), "Privé");
  db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('acme', '4100', 'Kantoor', 'ProfitLoss')");
  EXPECT_EQ(account_read(db.pool(), "acme", "4100"), "Kantoor");
  db.exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '4000'");
  EXPECT_EQ(account_read(db.pool(), "acme", "4000"), std::nullopt);

  // Company default's value stands for every company without one of its own; the company's own wins.
  ASSERT_TRUE(storage::set_setting(db.pool(), "default", "checks_outlier_amount_enabled", "false"));
  EXPECT_EQ(setting_read(db.pool(), "acme", "checks_outlier_amount_enabled"), "false");
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "checks_outlier_amount_enabled", "yes"));
  EXPECT_EQ(setting_read(db.pool(), "acme", "checks_outlier_amount_enabled"), "yes");
  ASSERT_TRUE(storage::set_setting(db.pool(), "default", "checks_outlier_amount_enabled", "true"));
  EXPECT_EQ(setting_read(db.pool(), "acme", "checks_outlier_amount_enabled"), "yes");
}

// Whether the booking's journal and the relations of its lines exist, and the dates its fiscal
// year spans: each change of journals, relations or periods is read by the next booking, whichever
// statement makes it.
TEST_F(BookingReadsTest, JournalsRelationsAndTheYearsDatesChangeTheNextRead) {
  struct Read {
    std::optional<std::string> journal;
    std::optional<std::string> relation;
    std::optional<storage::FiscalYearDates> year;
  };
  const auto read = [&] {
    auto found = db.pool().transaction([&](Connection& c) -> core::Result<Read> {
      BookingReads reads(c, "acme");
      const std::array<std::string_view, 2> relations{"K1", "K1"};
      auto named = TRY(reads.relations(relations));
      EXPECT_EQ(named[0], named[1]);
      return Read{TRY(reads.journal("MEMO")), named[0], TRY(reads.fiscal_year_dates(2025))};
    });
    EXPECT_TRUE(found.has_value()) << found.error().display();
    return found.value_or(Read{});
  };
  const auto dates = [](const Read& r) {
    return r.year ? r.year->first.to_string() + " " + r.year->last.to_string() : std::string("none");
  };
  Read now = read();
  EXPECT_EQ(now.journal, std::nullopt);
  EXPECT_EQ(now.relation, std::nullopt);
  EXPECT_EQ(dates(now), "2025-01-01 2025-12-31");
  EXPECT_EQ(dates(read()), "2025-01-01 2025-12-31");  // the second read answers from what was kept

  db.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memo', 'Memorial')");
  db.exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant')");
  now = read();
  EXPECT_EQ(now.journal, "Memo");
  EXPECT_EQ(now.relation, "Klant");
  db.exec("UPDATE journals SET description = 'Memoriaal' WHERE company_id = 'acme' AND id = 'MEMO'");
  db.exec("UPDATE relations SET name = 'Klant BV' WHERE company_id = 'acme' AND id = 'K1'");
  now = read();
  EXPECT_EQ(now.journal, "Memoriaal");
  EXPECT_EQ(now.relation, "Klant BV");
  db.exec("DELETE FROM journals WHERE company_id = 'acme' AND id = 'MEMO'");
  db.exec("DELETE FROM relations WHERE company_id = 'acme' AND id = 'K1'");
  now = read();
  EXPECT_EQ(now.journal, std::nullopt);
  EXPECT_EQ(now.relation, std::nullopt);

  db.exec("DELETE FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025 AND period_number = 12");
  EXPECT_EQ(dates(read()), "2025-01-01 2025-11-30");
  db.exec("DELETE FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025");
  EXPECT_EQ(dates(read()), "none");
}

// The triggers are the whole invalidation: a change that bypasses them is not seen until the
// number moves, here by the schema scripts, which set it anew at every start and put the
// triggers back.
TEST_F(BookingReadsTest, RowsAreKeptUntilTheNumberMoves) {
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "kept"));
  ASSERT_EQ(setting_read(db.pool(), "acme"), "kept");
  db.exec("DROP TRIGGER trg_settings_booking_reads_update");
  db.exec("UPDATE settings SET value = 'unseen' WHERE company_id = 'acme' AND key = 'checks_enabled'");
  EXPECT_EQ(setting_read(db.pool(), "acme"), "kept");

  auto report = storage::run_migrations(db.pool());
  ASSERT_FALSE(report.failure) << report.failure->reason;
  EXPECT_EQ(setting_read(db.pool(), "acme"), "unseen");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_settings_booking_reads_update'"), 1);
}

// Outside a transaction the number and the rows would come from different states of the file,
// so nothing is used or kept there: every read asks the database.
TEST_F(BookingReadsTest, OutsideATransactionEveryReadAsksTheDatabase) {
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "first"));
  ASSERT_EQ(setting_read(db.pool(), "acme"), "first");
  db.exec("DROP TRIGGER trg_settings_booking_reads_update");
  db.exec("UPDATE settings SET value = 'second' WHERE company_id = 'acme' AND key = 'checks_enabled'");
  auto value = db.pool().with_connection([&](Connection& c) -> core::Result<std::optional<std::string>> {
    BookingReads reads(c, "acme");
    EXPECT_FALSE(reads.keeps());
    const std::array<std::string_view, 1> keys{kKey};
    return std::move(TRY(reads.settings(keys))[0]);
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "second");
}

// A write of the transaction itself is read back, even after the number was read.
TEST_F(BookingReadsTest, TheTransactionsOwnChangesAreReadBack) {
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "old"));
  auto values = db.pool().transaction([&](Connection& c) -> core::Result<std::pair<std::string, std::string>> {
    BookingReads reads(c, "acme");
    const std::array<std::string_view, 1> keys{kKey};
    auto before = TRY(reads.settings(keys))[0].value_or("");
    TRY(c.execute("UPDATE settings SET value = 'new' WHERE company_id = 'acme' AND key = ?1", kKey));
    auto after = TRY(reads.settings(keys))[0].value_or("");
    return std::pair{before, after};
  });
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->first, "old");
  EXPECT_EQ(values->second, "new");
  EXPECT_EQ(setting_read(db.pool(), "acme"), "new");
}

// Two files that were one (a backup put back, a copy) and then changed apart never share a
// number, so rows kept for one never answer for the other.
TEST_F(BookingReadsTest, AFileThatWasACopyNeverAnswersWithTheOthersRows) {
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "shared"));
  const auto copy_path = db.dir() / "copy.db";
  db.exec("VACUUM INTO '" + copy_path.string() + "'");
  auto copy = open_pool("sqlite:" + copy_path.string());
  ASSERT_EQ(setting_read(*copy, "acme"), "shared");
  ASSERT_EQ(setting_read(db.pool(), "acme"), "shared");

  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "original"));
  ASSERT_TRUE(storage::set_setting(*copy, "acme", kKey, "copy"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(setting_read(db.pool(), "acme"), "original");
    EXPECT_EQ(setting_read(*copy, "acme"), "copy");
  }
}

// A reader whose snapshot began before a commit reads and keeps the rows of its own snapshot,
// under the number of that snapshot; the next booking reads what the commit left.
TEST_F(BookingReadsTest, AReaderBehindACommitKeepsItsRowsUnderItsOwnNumber) {
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "old"));
  {
    auto reader = db.pool().acquire();
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE((*reader)->exec("BEGIN").has_value());
    BookingReads stale(**reader, "acme");  // the snapshot starts here, at the old number
    ASSERT_TRUE(stale.keeps());

    std::thread writer([&] { EXPECT_TRUE(storage::set_setting(db.pool(), "acme", kKey, "new")); });
    writer.join();

    const std::array<std::string_view, 1> keys{kKey};
    auto seen = stale.settings(keys);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)[0], "old");
    ASSERT_TRUE((*reader)->exec("COMMIT").has_value());
  }
  EXPECT_EQ(setting_read(db.pool(), "acme"), "new");
}

TEST_F(BookingReadsTest, ManyCompaniesAndAccountsStayWithinTheBoundsAndAnswerRightly) {
  const std::size_t companies = BookingReads::kCompaniesMax + 8;
  for (std::size_t i = 0; i < companies; ++i) db.add_company("c" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < companies; ++i) {
      const std::string company = "c" + std::to_string(i);
      if (round == 0) {
        ASSERT_TRUE(storage::set_setting(db.pool(), company, kKey, company));
      }
      EXPECT_EQ(setting_read(db.pool(), company), company);
    }
    EXPECT_LE(BookingReads::companies_kept(), BookingReads::kCompaniesMax);
  }
  // Account names of a few kilobytes each, more of them than one company may keep.
  const std::string padding(4'000, 'x');
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "SELECT 'acme', 'A' || i, 'Rekening ' || i || ' " + padding + "', 'Balance' FROM n");
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i <= 200; ++i) {
      const std::string id = "A" + std::to_string(i);
      EXPECT_EQ(account_read(db.pool(), "acme", id), "Rekening " + std::to_string(i) + " " + padding);
    }
  }
}

}  // namespace
