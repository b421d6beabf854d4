#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "storage/database_url.hpp"
#include "storage/db.hpp"
#include "storage/migration_scripts.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::log::Level;
using storage::Connection;

// Statements a fresh start executes; a second start skips exactly the 64 column additions, the
// two role updates and the two role-column drops, and holds back the statements of the one-time
// mailbox and document table rebuilds and the one that writes the mailbox filter mode rows. The
// four legacy-role statements wait for the seeding at every run of the scripts.
constexpr std::size_t kFreshStatements = 397;
constexpr std::size_t kRepeatSkipped = 68;
constexpr std::size_t kRebuildStatements = 16;
constexpr std::size_t kAfterSeedingStatements = 4;
constexpr std::size_t kOnceStatements = kRebuildStatements + 1 + kAfterSeedingStatements;
// The mark of the filter mode rows in PRAGMA user_version.
constexpr std::int64_t kFilterModeMark = 16;

const std::set<std::string> kExpectedTables = {
    "access_generation", "account_day_totals", "account_day_totals_built", "account_exclusion_rules",
    "account_month_totals", "account_month_totals_built",
    "account_period_totals",
    "account_period_totals_built", "account_suggestion_rules",
    "analysis_dimensions", "analysis_values",
    "annual_report_section_accounts", "annual_report_sections", "annual_report_texts",
    "anomaly_dismissals", "api_keys", "approval_requests", "approval_rules", "audit_log",
    "bank_match_rules", "bank_profiles", "bank_staging_lines", "booking_reads_generation", "booking_templates", "budgets",
    "companies", "currencies", "documents", "exchange_rates", "fiscal_periods", "fiscal_years",
    "fixed_assets", "group_permissions", "groups", "integration_events", "integration_runs",
    "integrations", "journals", "ledger_accounts", "mailbox_attachments", "mailbox_filters",
    "mailbox_messages", "margin_goods", "margin_period_totals", "mobile_captures",
    "oauth_providers", "oauth_user_links", "ob_rubriek_mapping", "ocr_supplier_rules",
    "partner_profit_shares", "password_reset_tokens", "pending_changes", "permissions",
    "psd2_consents", "relation_bank_accounts", "relation_external_mappings", "relations",
    "saved_reports", "schema_level", "sequences", "sessions", "settings", "stakeholders", "time_entries",
    "transaction_counts", "transaction_line_analysis", "transaction_lines", "transaction_question_threads",
    "transaction_questions", "transactions", "user_companies", "user_groups", "user_invites",
    "user_recap_state", "users", "vat_codes",
    "vat_rate_periods", "vat_return_mappings", "vat_return_status", "year_end_checklist",
};

// Collects what is logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    core::log::set_listener([this](Level level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { core::log::set_listener(nullptr); }

  std::vector<std::string> at(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Level, std::string>> lines_;
};

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = storage::DatabaseUrl::parse(dir_.database_url());
    ASSERT_TRUE(url.has_value());
    auto pool = storage::Pool::connect(*url);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = *pool;
    saved_level_ = core::log::level();
  }
  void TearDown() override { core::log::set_level(saved_level_); }

  storage::Pool& pool() { return *pool_; }

  // A run that must go through.
  storage::MigrationReport migrate() {
    auto report = storage::run_migrations(pool());
    EXPECT_FALSE(report.failure) << report.failure->script << ": " << report.failure->reason;
    return report;
  }

  void exec(const std::string& sql) {
    auto done = pool_->write([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
  }
  // The database's error text of a statement that must fail.
  std::string error_of(const std::string& sql) {
    auto done = pool_->write([&](Connection& c) { return c.execute(sql); });
    return done ? std::string("(no error)") : done.error().text();
  }
  // Whether a statement is refused because it takes a unique key that a row holds.
  bool takes_a_held_key(const std::string& sql) {
    auto done = pool_->write([&](Connection& c) { return c.execute(sql); });
    return !done && done.error().is(core::ErrorKind::AlreadyExists);
  }
  std::int64_t count(const std::string& sql) {
    auto value = pool_->with_connection([&](Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : -1;
  }
  std::string text(const std::string& sql) {
    auto value = pool_->with_connection([&](Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string("(null)");
  }
  // Every row of a query, its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto result = pool_->with_connection([&](Connection& c) -> core::Result<std::vector<std::string>> {
      auto statement = TRY(c.prepare(sql));
      std::vector<std::string> out;
      while (TRY(statement.step())) {
        std::string row;
        for (int i = 0; i < statement.column_count(); ++i) {
          if (i > 0) row += "|";
          row += statement.is_null_at(i) ? "NULL" : statement.text_at(i);
        }
        out.push_back(std::move(row));
      }
      return out;
    });
    EXPECT_TRUE(result.has_value()) << sql;
    return result ? *result : std::vector<std::string>{};
  }
  std::string columns_of(const std::string& table) {
    std::string joined;
    for (const auto& name : rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      joined += (joined.empty() ? "" : ",") + name;
    }
    return joined;
  }
  // Schema (without SQLite's own objects and without page numbers) and the row count of every
  // table: what a repeated start must leave unchanged.
  std::vector<std::string> snapshot() {
    auto out = rows(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
        "ORDER BY type, name");
    for (const auto& table : rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                  "NOT LIKE 'sqlite_%' ORDER BY name")) {
      out.push_back(table + " rows=" + std::to_string(count("SELECT COUNT(*) FROM " + table)));
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  Level saved_level_ = Level::Info;
};

TEST_F(Migrations, FreshFileGetsTheWholeSchemaAndSeedRows) {
  LogCapture log;
  auto report = migrate();

  EXPECT_EQ(report.executed, kFreshStatements);
  EXPECT_EQ(report.skipped, 0u) << (report.skipped_errors.empty() ? "" : report.skipped_errors[0]);
  EXPECT_EQ(report.held_back, kAfterSeedingStatements);
  EXPECT_TRUE(log.at(Level::Warn).empty()) << log.at(Level::Warn).front();

  auto tables = rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), kExpectedTables);
  EXPECT_EQ(tables.size(), 80u);

  std::set<std::string> expected_triggers;
  for (auto table : storage::kTenantTables) expected_triggers.insert(fmt::format("trg_{}_company_fk", table));
  for (auto table : {"audit_log", "bank_staging_lines", "vat_return_status", "user_recap_state",
                     "bank_match_rules"}) {
    expected_triggers.insert(fmt::format("trg_{}_company_fk", table));
  }
  for (auto change : {"insert", "delete", "update"}) {
    expected_triggers.insert(fmt::format("trg_transactions_count_{}", change));
    for (auto table : {"sessions", "users", "user_companies", "user_groups", "groups", "group_permissions",
                       "companies"}) {
      expected_triggers.insert(fmt::format("trg_{}_access_{}", table, change));
    }
    for (auto table : {"settings", "fiscal_periods", "journals", "ledger_accounts", "relations"}) {
      expected_triggers.insert(fmt::format("trg_{}_booking_reads_{}", table, change));
    }
  }
  expected_triggers.insert("trg_transactions_unbook_bank_line");
  expected_triggers.insert("trg_companies_scenarios_first");
  auto triggers = rows("SELECT name FROM sqlite_master WHERE type = 'trigger'");
  EXPECT_EQ(std::set<std::string>(triggers.begin(), triggers.end()), expected_triggers);
  EXPECT_EQ(triggers.size(), 92u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM currencies"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND company_id IS NULL"), 35);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global' AND company_id IS NULL"), 8);
  EXPECT_EQ(rows("SELECT code, name, symbol, decimals, active FROM currencies WHERE code IN ('EUR', 'JPY') ORDER BY code"),
            (std::vector<std::string>{"EUR|Euro|€|2|1", "JPY|Japanese Yen|¥|0|1"}));
  EXPECT_EQ(rows("SELECT prefix, account_type, section_label, priority FROM account_suggestion_rules WHERE prefix = '99'"),
            (std::vector<std::string>{"99|ProfitLoss|Algemene kosten|50"}));
  // The legacy-role statements wait for the seeding and are not marked as done; the mailbox and
  // document rebuilds acted and are, and so are the filter mode rows (of no company).
  EXPECT_EQ(count("PRAGMA user_version"), 10 + kFilterModeMark);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mailbox_filter_mode'"), 0);
  EXPECT_EQ(storage::check_company_integrity(pool()), 0);
  EXPECT_TRUE(log.at(Level::Warn).empty());
}

// Columns added after their table was created must land in this order; other modules read and
// write these tables by name, and backups and exports carry the file's column order.
TEST_F(Migrations, AddedColumnsStandInTheirBindingOrder) {
  migrate();
  const std::map<std::string, std::string> expected = {
      {"companies", "id,name,tax_registration_country,tax_ident,street,city,postal_code,country,created_at,"
                    "parent_company_id,is_scenario,scenario_label,scenario_note,scenario_created_at,"
                    "scenario_created_by,workflow_status,workflow_status_at,workflow_status_by,workflow_note"},
      {"ledger_accounts", "company_id,id,description,account_type,created_at,updated_at,category,rgs_code"},
      {"transactions", "company_id,id,journal_id,description,period_number,fiscal_year,date,created_at,"
                       "updated_at,currency,exchange_rate,reverses_id,review_status,review_note,reviewed_at,"
                       "reviewed_by,is_posted,is_private,source_ref"},
      {"transaction_lines", "company_id,transaction_id,line_nr,account_id,doc_ref,effective_date,description,"
                            "amount,debit_credit,relation_id,invoice_ref,base_amount"},
      {"users", "id,username,password_hash,display_name,role,active,created_at,failed_login_attempts,"
                "locked_until,email,totp_secret,totp_enabled,locale,access_pending,totp_last_counter,totp_pending_secret"},
      {"sessions", "id,user_id,created_at,expires_at,verified"},
      {"api_keys", "id,name,key_hash,user_id,company_id,active,created_at,key_prefix"},
      {"booking_templates", "id,company_id,name,description,journal_id,lines,is_recurring,recurrence_interval,"
                            "last_used,created_at,relation_id,match_iban,match_name_contains,next_run_date,"
                            "last_run_date,recurring_day"},
      {"documents", "id,company_id,transaction_id,filename,mime_type,size_bytes,uploaded_at,uploaded_by,"
                    "storage_path,data"},
      {"ocr_supplier_rules", "company_id,supplier_pattern,account_id,vat_rate,relation_id,times_used,"
                             "last_used_at,dismissed_at"},
      {"mailbox_messages", "id,company_id,imap_uid,folder,sender,subject,received_at,attachment_count,status,"
                           "error_message,created_at,source,imap_uidvalidity"},
      {"integration_events", "id,integration_id,company_id,provider,external_id,event_type,transaction_id,"
                             "payload_json,processed_at,match_confidence,match_reasons_json,"
                             "suggested_lines_json,matched_invoice_id,matched_relation_id,match_status,bank_line_id"},
      {"saved_reports", "id,company_id,name,description,report_type,config_json,visibility,owner_user_id,"
                        "created_at,updated_at,chart_type,pinned_dashboard"},
      {"approval_rules", "id,company_id,name,trigger_json,mode,enabled,sort_order,created_at,updated_at,"
                         "approver_group_id"},
      {"approval_requests", "id,company_id,transaction_id,rule_id,mode,status,decided_by,decided_at,"
                            "decision_reason,created_at,required_group_id,pending_change_id,requested_by,superseded_at"},
      {"bank_match_rules", "id,company_id,name,enabled,priority,counterparty_iban_pattern,"
                           "counterparty_name_pattern,description_pattern,amount_min,amount_max,direction,"
                           "target_account_id,target_relation_id,target_vat_code,confidence_override,note,"
                           "created_at,updated_at,match_mode"},
  };
  for (const auto& [table, columns] : expected) EXPECT_EQ(columns_of(table), columns) << table;
  EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'idx_approval_requests_pending'").find("required_group_id"),
            std::string::npos);
}

TEST_F(Migrations, SecondStartSkipsExactlyTheRepeatedStatementsAndChangesNothing) {
  migrate();
  auto before = snapshot();

  core::log::set_level(Level::Debug);
  LogCapture log;
  auto report = migrate();

  EXPECT_EQ(report.skipped, kRepeatSkipped);
  // The statements that waited at the first run wait again; the rest of the run-once ones are done.
  EXPECT_EQ(report.executed, kFreshStatements - kRepeatSkipped - (kOnceStatements - kAfterSeedingStatements));
  EXPECT_EQ(report.held_back, kOnceStatements);
  std::size_t duplicate_columns = 0;
  std::size_t role_columns = 0;
  for (const auto& error : report.skipped_errors) {
    if (error.starts_with("duplicate column name: ")) ++duplicate_columns;
    if (error.find("approver_role") != std::string::npos || error.find("required_role") != std::string::npos) {
      ++role_columns;
    }
  }
  EXPECT_EQ(duplicate_columns, 64u);
  EXPECT_EQ(role_columns, 4u);

  std::vector<std::string> skipped_lines;
  for (const auto& line : log.at(Level::Debug)) {
    if (line.starts_with("Migration statement skipped: ")) skipped_lines.push_back(line);
  }
  ASSERT_EQ(skipped_lines.size(), kRepeatSkipped);
  EXPECT_EQ(skipped_lines.front(), "Migration statement skipped: " + report.skipped_errors.front());
  EXPECT_TRUE(log.at(Level::Warn).empty());

  EXPECT_EQ(snapshot(), before);
}

TEST_F(Migrations, RepeatedStartRestoresSeedsAndAppliesDataFixes) {
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  // A deleted currency comes back with its seed values; an edited one keeps the edit.
  exec("DELETE FROM currencies WHERE code = 'USD'");
  exec("UPDATE currencies SET name = 'Euro (eigen)' WHERE code = 'EUR'");
  // Reset codes issued before the restart must not survive it.
  exec("INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'piet', 'h', 'Piet', 'Boekhouder')");
  exec("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES ('t1', 'u1', '2999-01-01'), ('t2', 'u1', '2999-01-01')");
  // A deleted default rule comes back, none is doubled.
  exec("DELETE FROM account_suggestion_rules WHERE prefix = '80'");
  exec("DELETE FROM account_exclusion_rules WHERE pattern = 'uitzoeken'");
  // Of two mappings of one account, the one added last stays.
  exec("INSERT INTO annual_report_sections (id, company_id, parent, label) VALUES (1, 'acme', 'pl_revenue', 'Omzet'), (2, 'acme', 'pl_expenses', 'Kosten')");
  exec("DROP INDEX idx_ar_section_accounts_company_account");  // as in a file from before the key
  exec("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES (1, 'acme', '8000')");
  exec("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES (2, 'acme', '8000')");
  // An old default address of easy_vat_url moves to the current one; a chosen one stays.
  exec("INSERT INTO settings (company_id, key, value) VALUES "
       "('default', 'easy_vat_url', 'https://www.belastingdienst.nl/zakelijk/btw'), "
       "('acme', 'easy_vat_url', 'https://example.test/eigen')");

  migrate();

  EXPECT_EQ(rows("SELECT name, decimals FROM currencies WHERE code = 'USD'"), (std::vector<std::string>{"US Dollar|2"}));
  EXPECT_EQ(text("SELECT name FROM currencies WHERE code = 'EUR'"), "Euro (eigen)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE used = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules"), 35);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '80'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules"), 8);
  EXPECT_EQ(rows("SELECT section_id FROM annual_report_section_accounts WHERE account_id = '8000'"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(rows("SELECT company_id, value FROM settings WHERE key = 'easy_vat_url' ORDER BY company_id"),
            (std::vector<std::string>{
                "acme|https://example.test/eigen",
                "default|https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers"}));
  // A company created since the first start gets no mailbox filter mode: it reads default's.
  EXPECT_EQ(rows("SELECT company_id, value FROM settings WHERE key = 'mailbox_filter_mode'"),
            (std::vector<std::string>{}));
}

TEST_F(Migrations, SplitterCases) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"trigger body is one statement",
       "CREATE TRIGGER t\nBEFORE INSERT ON x\nBEGIN\nSELECT 1;\n-- inside\nSELECT 2;\nEND;\nSELECT 3;\n",
       {"CREATE TRIGGER t\nBEFORE INSERT ON x\nBEGIN\nSELECT 1;\nSELECT 2;\nEND;\n", "SELECT 3;\n"}},
      {"line ending in BEGIN, lower-case end",
       "CREATE TRIGGER t AFTER INSERT ON x begin\n  DELETE FROM y;\n  end;\nSELECT 4;",
       {"CREATE TRIGGER t AFTER INSERT ON x begin\n  DELETE FROM y;\n  end;\n", "SELECT 4;\n"}},
      {"CRLF line ends", "SELECT 1;\r\nSELECT\r\n  2;\r\n", {"SELECT 1;\n", "SELECT\n  2;\n"}},
      {"comment line between INSERT rows",
       "INSERT INTO t VALUES\n    (1),\n-- more rows\n    (2);\n",
       {"INSERT INTO t VALUES\n    (1),\n    (2);\n"}},
      {"final statement without semicolon",
       "SELECT 1;\n\nCREATE TABLE x (\n    a TEXT\n)",
       {"SELECT 1;\n", "\nCREATE TABLE x (\n    a TEXT\n)\n"}},
      {"a comment after SQL does not close the statement",
       "SELECT 1; -- one\nSELECT 2;\n", {"SELECT 1; -- one\nSELECT 2;\n"}},
      {"only blanks and comments", "\n   \n-- nothing\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::split_migration_statements(c.script), c.statements) << c.name;
  }
}

// The embedded scripts themselves, as the runner cuts them.
TEST_F(Migrations, EmbeddedScriptsSplitAsWritten) {
  auto scripts = storage::migration_scripts();
  ASSERT_GE(scripts.size(), 58u);
  std::size_t triggers = 0;
  for (const auto& script : scripts) {
    auto statements = storage::split_migration_statements(script.sql);
    for (const auto& statement : statements) {
      if (statement.find("CREATE TRIGGER") == std::string::npos) continue;
      ++triggers;
      EXPECT_TRUE(statement.ends_with("\nEND;\n")) << statement;
      EXPECT_EQ(statement.find("CREATE TRIGGER"), statement.rfind("CREATE TRIGGER")) << statement;
    }
    if (script.number >= 3 && script.number <= 6) {
      std::string last = statements.back();
      while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
      EXPECT_TRUE(last.ends_with(")")) << script.number << ": " << last;
    }
  }
  EXPECT_EQ(triggers, 95u);

  auto roles = storage::plan_migration_script(scripts[52].sql);
  ASSERT_EQ(scripts[52].number, 53);
  std::vector<std::string> tags;
  for (const auto& statement : roles) tags.push_back(statement.once_tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"", "", "legacy-roles", "legacy-roles", "legacy-roles", "legacy-roles", "",
                                            "", "", ""}));
}

TEST_F(Migrations, CompanyTriggersRefuseUnknownCompanies) {
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('ghost', 1, 'MEM', 'x', 1, 2024, '2024-01-01')",
       "company_id does not reference an existing company"},
      {"INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('ghost', 'u', 'g')",
       "company_id does not reference an existing company"},
      {"INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('ghost', 'a', 'b', 'c')",
       "company_id does not reference an existing company"},
      {"INSERT INTO bank_match_rules (id, company_id, name, target_account_id) VALUES ('r1', 'ghost', 'n', '4000')",
       "company_id_missing"},
      // The audit trigger lets a row without company pass; the column refuses it.
      {"INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES (NULL, 'a', 'b', 'c')",
       "NOT NULL constraint failed: audit_log.company_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;

  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 1, 'MEM', 'x', 1, 2024, '2024-01-01')");
  exec("INSERT INTO bank_match_rules (id, company_id, name, target_account_id) VALUES ('r1', 'acme', 'n', '4000')");
  EXPECT_EQ(rows("SELECT currency, review_status, is_posted, is_private FROM transactions"),
            (std::vector<std::string>{"EUR|open|1|0"}));
  EXPECT_EQ(text("SELECT match_mode FROM bank_match_rules"), "like");
}

TEST_F(Migrations, MissingTriggerIsReportedAndRecreatedAtTheNextStart) {
  migrate();
  exec("DROP TRIGGER trg_journals_company_fk");
  {
    LogCapture log;
    EXPECT_EQ(storage::check_tenant_triggers(pool()), 1u);
    EXPECT_EQ(log.at(Level::Warn),
              (std::vector<std::string>{
                  "TENANT_TABLES integriteit: tabel 'journals' heeft geen BEFORE INSERT-trigger. Voeg 'em "
                  "toe in een nieuwe migratie of haal 'm uit TENANT_TABLES."}));
  }
  LogCapture log;
  migrate();
  EXPECT_TRUE(log.at(Level::Warn).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_journals_company_fk'"), 1);
}

TEST_F(Migrations, OrphanRowsAreCountedAndKept) {
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('gone', 'Weg BV')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
       "('gone', 'MEM', 'Memoriaal', 'Memorial'), ('gone', 'BNK', 'Bank', 'Bank')");
  exec("INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('gone', 'create', 'journal', 'MEM')");
  exec("DELETE FROM companies WHERE id = 'gone'");

  LogCapture log;
  EXPECT_EQ(storage::check_company_integrity(pool()), 3);
  EXPECT_EQ(log.at(Level::Warn),
            (std::vector<std::string>{
                "company_id integrity: 2 orphan rows in table 'journals' (company_id not in companies)",
                "company_id integrity: 1 orphan rows in audit_log",
                "Found 3 rows with a company_id that no longer matches any company. Review the warnings above."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals"), 2);
}

// Putting users into the group named like their legacy role waits for the system groups that the
// seeding makes, acts once on the users made before the first of them, and never again, so an
// administrator's later removal of a user from a group sticks.
TEST_F(Migrations, LegacyRolesBecomeGroupsOnceAfterTheSeeding) {
  auto after_seeding = [&] {
    auto report = storage::run_migrations_after_seeding(pool());
    EXPECT_FALSE(report.failure) << report.failure->script << ": " << report.failure->reason;
    return report;
  };
  migrate();
  exec("PRAGMA user_version = " + std::to_string(count("PRAGMA user_version") | 4));  // other bits must survive
  const std::int64_t marks_before = count("PRAGMA user_version");
  exec("INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), ('acme', 'Acme BV')");
  exec("INSERT INTO users (id, username, password_hash, display_name, role, active, created_at) VALUES "
       "('bh', 'bh', 'h', 'Boekhouder', 'Boekhouder', 1, '2023-01-01 08:00:00'), "
       "('adm', 'adm', 'h', 'Beheerder', 'Admin', 1, '2023-01-01 08:00:00'), "
       "('off', 'off', 'h', 'Uit dienst', 'Boekhouder', 0, '2023-01-01 08:00:00'), "
       "('grp', 'grp', 'h', 'Al ingedeeld', 'Boekhouder', 1, '2023-01-01 08:00:00'), "
       "('aa', 'aa', 'h', 'Acme admin', 'Admin', 1, '2023-01-01 08:00:00'), "
       "('new', 'new', 'h', 'Na de groepen', 'Boekhouder', 1, '2024-06-01 12:00:01')");
  exec("INSERT INTO user_companies (user_id, company_id) VALUES ('bh', 'acme'), ('off', 'acme'), ('grp', 'acme'), "
       "('aa', 'acme'), ('new', 'acme')");
  exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'grp', 'g_klant')");

  // The scripts never act on their own; without system groups (a seeding that failed) the
  // statements wait, unmarked.
  EXPECT_EQ(migrate().held_back, kOnceStatements);
  auto early = after_seeding();
  EXPECT_EQ(early.held_back, kAfterSeedingStatements);
  EXPECT_EQ(early.executed, 0u);
  EXPECT_EQ(count("PRAGMA user_version"), marks_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups"), 1);

  // acme's "Admin" is not a system group and must not be used. The groups were made after every
  // user but 'new', who is left as it stands.
  exec("INSERT INTO groups (id, company_id, name, is_system, created_at) VALUES "
       "('g_adm_d', 'default', 'Admin', 1, '2024-06-01 12:00:00'), ('g_bh_d', 'default', 'Boekhouder', 1, '2024-06-01 12:00:00'), "
       "('g_bh_a', 'acme', 'Boekhouder', 1, '2024-06-01 12:00:00'), ('g_klant', 'acme', 'Klant', 1, '2024-06-01 12:00:00'), "
       "('g_adm_a', 'acme', 'Admin', 0, '2024-06-01 12:00:00')");
  EXPECT_EQ(migrate().held_back, kOnceStatements);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups"), 1);
  auto acting = after_seeding();
  EXPECT_EQ(acting.executed, kAfterSeedingStatements);
  EXPECT_EQ(rows("SELECT company_id, user_id, group_id FROM user_groups ORDER BY user_id"),
            (std::vector<std::string>{"default|adm|g_adm_d", "acme|bh|g_bh_a", "acme|grp|g_klant"}));
  EXPECT_EQ(count("PRAGMA user_version"), marks_before | 1);

  // An administrator takes both users out of their groups; later starts leave that as it is.
  exec("DELETE FROM user_groups WHERE user_id IN ('adm', 'bh')");
  EXPECT_EQ(migrate().held_back, kOnceStatements);
  auto later = after_seeding();
  EXPECT_EQ(later.held_back, kAfterSeedingStatements);
  EXPECT_EQ(later.executed, 0u);
  EXPECT_EQ(rows("SELECT user_id FROM user_groups"), (std::vector<std::string>{"grp"}));
  EXPECT_EQ(count("PRAGMA user_version"), marks_before | 1);
}

// The mailbox filter mode rows are written at the first start of a database that has none, for
// the companies it holds then, and never again: a company made later reads default's mode.
TEST_F(Migrations, FilterModeRowsComeAtTheFirstStartOnly) {
  const std::string modes = "SELECT company_id, value FROM settings WHERE key = 'mailbox_filter_mode' ORDER BY company_id";
  auto forget_the_mark = [&] { exec("PRAGMA user_version = " + std::to_string(count("PRAGMA user_version") & ~kFilterModeMark)); };
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), ('acme', 'Acme BV')");
  migrate();
  EXPECT_EQ(rows(modes), (std::vector<std::string>{}));

  // A database of a server from before the mark, whose companies have no rows yet: its first start
  // with the mark writes them.
  forget_the_mark();
  migrate();
  EXPECT_EQ(rows(modes), (std::vector<std::string>{"acme|permissive", "default|permissive"}));
  EXPECT_EQ(count("PRAGMA user_version") & kFilterModeMark, kFilterModeMark);
  exec("INSERT INTO companies (id, name) VALUES ('beta', 'Beta BV')");
  migrate();
  EXPECT_EQ(rows(modes), (std::vector<std::string>{"acme|permissive", "default|permissive"}));

  // A database of a server from before the mark that earlier starts gave rows, with a whitelist
  // chosen since and a company made since the last start: the rows stay as they are, and the new
  // company gets none.
  exec("UPDATE settings SET value = 'whitelist' WHERE company_id = 'default' AND key = 'mailbox_filter_mode'");
  exec("INSERT INTO companies (id, name) VALUES ('gamma', 'Gamma BV')");
  forget_the_mark();
  migrate();
  EXPECT_EQ(rows(modes), (std::vector<std::string>{"acme|permissive", "default|whitelist"}));
  EXPECT_EQ(count("PRAGMA user_version") & kFilterModeMark, kFilterModeMark);
}

// A database of the time before groups: approval rules still name their approver by role.
TEST_F(Migrations, LegacyApproverRolesMoveToGroups) {
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  exec("INSERT INTO groups (id, company_id, name, is_system) VALUES ('g_bh', 'acme', 'Boekhouder', 1)");
  exec("DROP TABLE approval_rules");
  exec("CREATE TABLE approval_rules (id TEXT NOT NULL, company_id TEXT NOT NULL, name TEXT NOT NULL, "
       "trigger_json TEXT NOT NULL DEFAULT '{}', approver_role TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'soft', "
       "enabled INTEGER NOT NULL DEFAULT 1, sort_order INTEGER NOT NULL DEFAULT 0, "
       "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
       "approver_group_id TEXT, PRIMARY KEY (company_id, id))");
  exec("INSERT INTO approval_rules (id, company_id, name, approver_role) VALUES "
       "('r1', 'acme', 'Grote uitgaven', 'Boekhouder'), ('r2', 'acme', 'Onbekend', 'Readonly')");

  auto report = migrate();

  EXPECT_EQ(rows("SELECT id, approver_group_id FROM approval_rules ORDER BY id"),
            (std::vector<std::string>{"r1|g_bh", "r2|NULL"}));
  EXPECT_EQ(columns_of("approval_rules"),
            "id,company_id,name,trigger_json,mode,enabled,sort_order,created_at,updated_at,approver_group_id");
  // The rule table's column drop succeeded this time; its role update too.
  EXPECT_EQ(report.skipped, kRepeatSkipped - 2);
}

TEST_F(Migrations, DeclaredKeysRefuseDuplicatesAndServeUpserts) {
  migrate();
  exec("INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
  exec("INSERT INTO stakeholders (id, company_id, name) VALUES ('s1', 'acme', 'Jan')");
  struct Case {
    const char* first;
    const char* duplicate;
  };
  const Case cases[] = {
      {"INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.91', '2024-03-01')",
       "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.92', '2024-03-01')"},
      {"INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, payload_json, processed_at) "
       "VALUES ('e1', 'i1', 'acme', 'mollie', 'tr_1', 'payment.paid', '{}', '2024-03-01T00:00:00+00:00')",
       "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, payload_json, processed_at) "
       "VALUES ('e2', 'i1', 'acme', 'mollie', 'tr_1', 'payment.paid', '{}', '2024-03-02T00:00:00+00:00')"},
      {"INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, updated_at) "
       "VALUES ('i1', 'acme', 'mollie', 'Webshop', x'00', 't', 't')",
       "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, updated_at) "
       "VALUES ('i2', 'acme', 'mollie', 'Webshop', x'00', 't', 't')"},
      {"INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct) VALUES ('acme', 's1', 2024, '50')",
       "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct) VALUES ('acme', 's1', 2024, '60')"},
  };
  for (const auto& c : cases) {
    exec(c.first);
    EXPECT_TRUE(takes_a_held_key(c.duplicate)) << c.duplicate;
  }

  // What the writers do with these keys.
  exec("INSERT INTO exchange_rates (date, from_currency, to_currency, rate) VALUES ('2024-03-01', 'USD', 'EUR', '0.93') "
       "ON CONFLICT(from_currency, to_currency, date) DO UPDATE SET rate = excluded.rate");
  EXPECT_EQ(rows("SELECT rate FROM exchange_rates"), (std::vector<std::string>{"0.93"}));
  exec("INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, payload_json, processed_at) "
       "VALUES ('e3', 'i1', 'acme', 'mollie', 'tr_1', 'payment.paid', '{}', 't')");
  exec("INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, payload_json, processed_at) "
       "VALUES ('e4', 'i1', 'acme', 'mollie', 'tr_1', 'refund.created', '{}', 't')");
  EXPECT_EQ(rows("SELECT id FROM integration_events ORDER BY id"), (std::vector<std::string>{"e1", "e4"}));
  exec("INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, updated_at) "
       "VALUES ('i3', 'acme', 'stripe', 'Webshop', x'00', 't', 't')");
  exec("INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, updated_at) "
       "VALUES ('acme', 's1', 2024, '70', datetime('now')) ON CONFLICT(company_id, stakeholder_id, fiscal_year) "
       "DO UPDATE SET share_pct = excluded.share_pct");
  EXPECT_EQ(rows("SELECT fiscal_year, share_pct FROM partner_profit_shares"), (std::vector<std::string>{"2024|70"}));
}

// A database that already holds duplicates cannot take a key. The run stops at that statement
// with the script and the reason, deletes nothing, and runs none of the scripts after it: the
// server must not run on a schema without a key its writers rely on.
TEST_F(Migrations, KeyBlockedByExistingDuplicatesStopsTheRun) {
  migrate();
  exec("DROP INDEX idx_exchange_rates_unique_pair_date");
  exec("DROP INDEX idx_tl_debit_by_amount");  // made again by a later script
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
       "('USD', 'EUR', '0.91', '2024-03-01'), ('USD', 'EUR', '0.92', '2024-03-01')");

  LogCapture log;
  auto report = storage::run_migrations(pool());

  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->script, "059_unique_keys");
  EXPECT_TRUE(report.failure->reason.starts_with("UNIQUE constraint failed: exchange_rates.")) << report.failure->reason;
  auto errors = log.at(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Migration 059_unique_keys could not be applied: " + report.failure->reason);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_debit_by_amount'"), 0);

  // Once the duplicate is gone, the next run goes through and builds what it had left.
  exec("DELETE FROM exchange_rates WHERE rate = '0.91'");
  migrate();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_debit_by_amount'"), 1);
}

// Another writer holding the database makes a statement fail with "database is locked": that is
// no effect in place, and the run stops instead of passing the statement over.
TEST_F(Migrations, ALockedDatabaseStopsTheRunInsteadOfSkipping) {
  migrate();
  storage::PoolOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(50);
  auto other = storage::Pool::connect(*storage::DatabaseUrl::parse(dir_.database_url()), impatient);
  ASSERT_TRUE(other.has_value());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(storage::DatabaseUrl::parse(dir_.database_url())->file()->c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto report = storage::run_migrations(**other);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->reason, "database is locked");
  EXPECT_LT(report.executed + report.skipped, kFreshStatements - kRebuildStatements);
  EXPECT_TRUE(report.skipped_errors.end() ==
              std::find(report.skipped_errors.begin(), report.skipped_errors.end(), "database is locked"));
}

}  // namespace
