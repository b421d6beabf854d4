#include "storage/migrations.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "storage/account_totals.hpp"
#include "storage/db.hpp"
#include "storage/migration_scripts.hpp"

namespace storage {

// A short initialiser list would leave empty names at the end of the array.
static_assert(std::ranges::none_of(kTenantTables, [](std::string_view table) { return table.empty(); }));

namespace {

constexpr std::string_view kOnceMarker = "-- once:";

struct OnceRule {
  std::string_view tag;
  int user_version_bit;
  // Evaluated before the group runs: the group counts as having acted only when this held.
  std::string_view precondition_sql;
  // A table rebuild: its statements run only while the precondition holds, all together at the
  // end of their script in one transaction with foreign keys off, so that dropping the old table
  // neither cascades into the rows that reference it nor leaves half a table behind.
  bool rebuild = false;
  // Needs what the start-up seeds after the scripts: held back by run_migrations and run by
  // run_migrations_after_seeding, all its statements and its mark in one transaction.
  bool after_seeding = false;
};

constexpr OnceRule kOnceRules[] = {
    {"legacy-roles", 0, "SELECT EXISTS (SELECT 1 FROM groups WHERE is_system = 1)", false, true},
    {"mailbox-uidvalidity", 1,
     "SELECT NOT EXISTS (SELECT 1 FROM pragma_table_info('mailbox_messages') WHERE name = 'imap_uidvalidity')", true},
    {"documents-content-last", 3,
     "SELECT (SELECT name FROM pragma_table_info('documents') ORDER BY cid DESC LIMIT 1) IS NOT 'data'", true},
    {"mailbox-filter-mode", 4, "SELECT 1"},
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Calls fn(line) for each line of `script`; a CR just before the LF is not part of the line, and
// a final LF makes no extra empty line.
template <class F>
void for_each_line(std::string_view script, F&& fn) {
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t end = script.find('\n', pos);
    std::string_view line;
    std::size_t next;
    if (end == std::string_view::npos) {
      line = script.substr(pos);
      next = script.size();
    } else {
      line = script.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      next = end + 1;
    }
    fn(line);
    pos = next;
  }
}

// The columns some script drops ("ALTER TABLE ... DROP COLUMN <name>"), read from the scripts
// themselves so that a new drop needs no list kept by hand.
std::set<std::string, std::less<>> columns_dropped_by_scripts() {
  constexpr std::string_view kDrop = "DROP COLUMN ";
  std::set<std::string, std::less<>> columns;
  for (const auto& script : migration_scripts()) {
    for (const auto& statement : plan_migration_script(script.sql)) {
      const std::string upper = ascii_upper(statement.sql);
      const auto at = upper.find(kDrop);
      if (at == std::string::npos) continue;
      std::string_view rest = trim(std::string_view(statement.sql).substr(at + kDrop.size()));
      if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 || rest[end] == '_')) ++end;
      if (end > 0) columns.emplace(rest.substr(0, end));
    }
  }
  return columns;
}

const OnceRule* find_once_rule(std::string_view tag) {
  for (const auto& rule : kOnceRules) {
    if (rule.tag == tag) return &rule;
  }
  return nullptr;
}

core::Result<std::int64_t> read_user_version(Pool& pool) {
  return pool.with_connection([](Connection& c) -> core::Result<std::int64_t> {
    auto value = TRY(c.query_int("PRAGMA user_version"));
    return value.value_or(0);
  });
}

// What the runner knows about one run-once group during a run.
struct OnceState {
  const OnceRule* rule = nullptr;
  bool run = false;               // the group runs in this start
  bool precondition_met = false;  // checked before its first statement
  bool failed = false;            // one of its statements failed
  std::vector<std::string> deferred;  // a rebuild's statements, run together at the script's end
};

class Runner {
 public:
  explicit Runner(Pool& pool) : pool_(pool) {}

  MigrationReport run() {
    for (const auto& script : migration_scripts()) {
      std::vector<OnceState*> groups_in_script;
      for (auto& statement : plan_migration_script(script.sql)) {
        std::string_view sql = trim(statement.sql);
        if (sql.empty()) continue;
        if (statement.once_tag.empty()) {
          execute(script, sql);
          if (report_.failure) return std::move(report_);
          continue;
        }
        OnceState& state = once_state(script, statement.once_tag, groups_in_script);
        if (report_.failure) return std::move(report_);
        if (!state.run || (state.rule->rebuild && !state.precondition_met)) {
          ++report_.held_back;
          continue;
        }
        if (state.rule->rebuild) {
          state.deferred.emplace_back(sql);
          continue;
        }
        if (!execute(script, sql)) state.failed = true;
        if (report_.failure) return std::move(report_);
      }
      for (OnceState* state : groups_in_script) {
        if (!state->deferred.empty() && !execute_rebuild(script, state->deferred)) state->failed = true;
        if (report_.failure) return std::move(report_);
        record_if_acted(script, *state);
        if (report_.failure) return std::move(report_);
      }
    }
    return std::move(report_);
  }

 private:
  void fail(const MigrationScript& script, std::string reason) {
    report_.failure = MigrationFailure{fmt::format("{:03}_{}", script.number, script.name), std::move(reason)};
  }

  // True when the statement ran. A statement whose effect is already in place (the repeat of
  // every start) is passed over; any other failure stops the run, since the scripts after it may
  // rely on what it should have done and the server must not run on half a schema.
  bool execute(const MigrationScript& script, std::string_view sql) {
    auto done = pool_.transaction_alone([&](Connection& c) { return c.exec(sql); });
    if (done) {
      ++report_.executed;
      return true;
    }
    const std::string& error = done.error().text();
    if (!effect_already_in_place(error)) {
      fail(script, error);
      return false;
    }
    core::log::debug("Migration statement skipped: {}", error);
    ++report_.skipped;
    report_.skipped_errors.push_back(error);
    return false;
  }

  // The errors SQLite gives for a statement that asks for what already stands: a column, table,
  // index, trigger or view that exists, or a column that a later script dropped (its drop, and
  // the data moves that read it before it went).
  bool effect_already_in_place(std::string_view error) const {
    if (error.starts_with("duplicate column name: ")) return true;
    if (error.ends_with(" already exists")) {
      for (std::string_view kind : {"table ", "index ", "trigger ", "view "}) {
        if (error.starts_with(kind)) return true;
      }
      return false;
    }
    constexpr std::string_view kNoSuchColumn = "no such column: ";
    if (!error.starts_with(kNoSuchColumn)) return false;
    std::string_view column = error.substr(kNoSuchColumn.size());
    if (const auto dot = column.rfind('.'); dot != std::string_view::npos) column = column.substr(dot + 1);
    if (column.size() >= 2 && column.front() == '"' && column.back() == '"') column = column.substr(1, column.size() - 2);
    return dropped_columns_.contains(column);
  }

  // All statements in one transaction on the writer connection with foreign keys off; any
  // failure rolls all of them back.
  bool execute_rebuild(const MigrationScript& script, const std::vector<std::string>& statements) {
    auto done = pool_.write([&](Connection& c) -> core::Result<void> {
      TRY(c.exec("PRAGMA foreign_keys = OFF"));
      auto rebuilt = [&]() -> core::Result<void> {
        TRY(c.exec("BEGIN IMMEDIATE"));
        for (const auto& sql : statements) {
          if (auto ran = c.exec(sql); !ran) {
            (void)c.exec("ROLLBACK");
            return ran;
          }
        }
        if (auto committed = c.exec("COMMIT"); !committed) {
          (void)c.exec("ROLLBACK");
          return committed;
        }
        return {};
      }();
      auto restored = c.exec("PRAGMA foreign_keys = ON");
      TRY(rebuilt);
      return restored;
    });
    if (done) {
      report_.executed += statements.size();
      return true;
    }
    fail(script, "the table rebuild failed: " + done.error().text());
    return false;
  }

  OnceState& once_state(const MigrationScript& script, const std::string& tag,
                        std::vector<OnceState*>& groups_in_script) {
    auto [it, inserted] = once_.try_emplace(tag);
    OnceState& state = it->second;
    if (!inserted) return state;
    groups_in_script.push_back(&state);
    state.rule = find_once_rule(tag);
    if (state.rule == nullptr) {
      // A tag without a rule would otherwise run at every start, which is what the tag exists
      // to prevent; hold such statements back.
      core::log::warn("Migration statements tagged '{}' are not run: unknown run-once tag", tag);
      return state;
    }
    if (state.rule->after_seeding) return state;
    auto version = read_user_version(pool_);
    if (!version) {
      fail(script, fmt::format("the run-once marker of '{}' cannot be read: {}", tag, version.error().text()));
      return state;
    }
    if ((*version >> state.rule->user_version_bit) & 1) {
      core::log::debug("Migration statements '{}' already acted once; not run again", tag);
      return state;
    }
    state.run = true;
    auto met = pool_.with_connection([&](Connection& c) {
      return c.query_int(state.rule->precondition_sql);
    });
    if (!met) {
      fail(script, fmt::format("the precondition of '{}' cannot be read: {}", tag, met.error().text()));
      return state;
    }
    state.precondition_met = met->value_or(0) != 0;
    return state;
  }

  // A group that acted but stays unmarked would act again at the next start, which is what the
  // mark exists to prevent: that stops the run as a failed statement does.
  void record_if_acted(const MigrationScript& script, OnceState& state) {
    if (!state.run || !state.precondition_met || state.failed) return;
    // Other bits of user_version are kept as they are.
    auto mark = [&]() -> core::Result<void> {
      std::int64_t version = TRY(read_user_version(pool_));
      std::int64_t updated = version | (std::int64_t{1} << state.rule->user_version_bit);
      return pool_.write([&](Connection& c) {
        return c.exec(fmt::format("PRAGMA user_version = {}", updated));
      });
    };
    auto marked = mark();
    if (!marked) {
      fail(script, fmt::format("the statements '{}' acted but could not be marked: {}", state.rule->tag,
                               marked.error().text()));
      return;
    }
    core::log::debug("Migration statements '{}' acted once and are marked as done",
                     state.rule->tag);
  }

  Pool& pool_;
  MigrationReport report_;
  std::map<std::string, OnceState, std::less<>> once_;
  const std::set<std::string, std::less<>> dropped_columns_ = columns_dropped_by_scripts();
};

}  // namespace

std::vector<MigrationStatement> plan_migration_script(std::string_view script) {
  std::vector<MigrationStatement> statements;
  std::string buffer;
  std::string pending_tag;  // from a "-- once:" line, for the next statement emitted
  bool in_body = false;
  auto emit = [&] {
    statements.push_back({std::move(buffer), std::move(pending_tag)});
    buffer.clear();
    pending_tag.clear();
  };
  for_each_line(script, [&](std::string_view line) {
    std::string_view t = trim(line);
    if (t.size() >= 2 && t.starts_with("--")) {
      // Comment lines never reach the statement; the run-once marker is the one comment that
      // means something to the runner.
      if (t.starts_with(kOnceMarker)) pending_tag = std::string(trim(t.substr(kOnceMarker.size())));
      return;
    }
    buffer.append(line);
    buffer.push_back('\n');
    if (t.empty()) return;
    std::string upper = ascii_upper(t);
    if (in_body) {
      if (upper == "END;") {
        emit();
        in_body = false;
      }
      return;
    }
    if (upper == "BEGIN" || (upper.size() >= 6 && upper.ends_with(" BEGIN"))) {
      in_body = true;
    } else if (t.ends_with(';')) {
      emit();
    }
  });
  if (!trim(buffer).empty()) emit();
  return statements;
}

std::vector<std::string> split_migration_statements(std::string_view script) {
  std::vector<std::string> statements;
  for (auto& statement : plan_migration_script(script)) statements.push_back(std::move(statement.sql));
  return statements;
}

int schema_level_of_build() {
  const auto scripts = migration_scripts();
  return scripts.empty() ? 0 : scripts.back().number;
}

MigrationReport run_migrations(Pool& pool) {
  MigrationReport report = Runner(pool).run();
  if (report.failure) {
    core::log::error("Migration {} could not be applied: {}", report.failure->script, report.failure->reason);
    return report;
  }
  const int level = schema_level_of_build();
  auto raised = pool.write([&](Connection& c) -> core::Result<void> {
    TRY(c.execute("UPDATE schema_level SET level = ?1 WHERE id = 1 AND level < ?1", level));
    return {};
  });
  if (!raised) {
    // A level left behind would let an older build take this database for one of its own age
    // when it is restored there.
    report.failure = MigrationFailure{"schema_level", raised.error().text()};
    core::log::error("The schema level could not be recorded: {}", raised.error().text());
    return report;
  }
  check_tenant_triggers(pool);
  // Until they are built the statements fold the lines themselves: slower, never wrong.
  if (auto built = build_missing_account_totals(pool); !built) {
    core::log::warn("The account totals could not be built: {}", built.error().text());
  }
  return report;
}

MigrationReport run_migrations_after_seeding(Pool& pool) {
  MigrationReport report;
  for (const auto& script : migration_scripts()) {
    // The groups of this script that wait for the seeding, in the order they first appear.
    std::vector<std::pair<const OnceRule*, std::vector<std::string>>> groups;
    for (auto& statement : plan_migration_script(script.sql)) {
      if (statement.once_tag.empty()) continue;
      const OnceRule* rule = find_once_rule(statement.once_tag);
      if (rule == nullptr || !rule->after_seeding) continue;
      auto group = std::ranges::find(groups, rule, [](const auto& entry) { return entry.first; });
      if (group == groups.end()) group = groups.insert(groups.end(), {rule, {}});
      if (auto sql = trim(statement.sql); !sql.empty()) group->second.emplace_back(sql);
    }
    for (const auto& [rule, statements] : groups) {
      const std::string name = fmt::format("{:03}_{}", script.number, script.name);
      auto failed = [&](std::string reason) {
        report.failure = MigrationFailure{name, std::move(reason)};
        core::log::error("Migration {} could not be applied: {}", name, report.failure->reason);
        return std::move(report);
      };
      auto version = read_user_version(pool);
      if (!version) return failed(fmt::format("the run-once marker of '{}' cannot be read: {}", rule->tag,
                                              version.error().text()));
      const std::int64_t bit = std::int64_t{1} << rule->user_version_bit;
      if ((*version & bit) != 0) {
        report.held_back += statements.size();
        continue;
      }
      auto met = pool.with_connection([&](Connection& c) { return c.query_int(rule->precondition_sql); });
      if (!met) {
        return failed(fmt::format("the precondition of '{}' cannot be read: {}", rule->tag, met.error().text()));
      }
      if (met->value_or(0) == 0) {
        // What the seeding should have made is missing (its failure is retried at the next start):
        // the group waits for that start, unmarked.
        core::log::debug("Migration statements '{}' wait for the seeding", rule->tag);
        report.held_back += statements.size();
        continue;
      }
      // The statements and their mark commit together: a crash leaves the group either not run
      // and unmarked, or run and marked.
      std::int64_t changed = 0;
      auto acted = pool.transaction_alone([&](Connection& c) -> core::Result<void> {
        for (const auto& sql : statements) changed += TRY(c.execute(sql));
        const std::int64_t current = TRY(c.query_int("PRAGMA user_version")).value_or(0);
        return c.exec(fmt::format("PRAGMA user_version = {}", current | bit));
      });
      if (!acted) return failed(acted.error().text());
      report.executed += statements.size();
      if (changed > 0) {
        core::log::info("Migration {}: {} rows written by the run-once statements '{}'", name, changed, rule->tag);
      }
      core::log::debug("Migration statements '{}' acted once and are marked as done", rule->tag);
    }
  }
  return report;
}

std::size_t check_tenant_triggers(Pool& pool) {
  auto names = pool.with_connection([](Connection& c) -> core::Result<std::set<std::string>> {
    auto statement = TRY(c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_company_fk'"));
    std::set<std::string> found;
    while (TRY(statement.step())) found.insert(statement.text_at(0));
    return found;
  });
  // A failing query counts as no triggers at all, so every table is reported.
  std::set<std::string> triggers = names ? std::move(names).value() : std::set<std::string>{};
  std::size_t missing = 0;
  for (std::string_view table : kTenantTables) {
    if (triggers.contains(fmt::format("trg_{}_company_fk", table))) continue;
    ++missing;
    core::log::warn(
        "TENANT_TABLES integriteit: tabel '{}' heeft geen BEFORE INSERT-trigger. Voeg 'em toe in "
        "een nieuwe migratie of haal 'm uit TENANT_TABLES.",
        table);
  }
  return missing;
}

namespace {

// Rows of `table` whose company no longer exists. With an index led by company_id the distinct
// company ids are walked one index seek at a time and only orphaned ids are counted, so the check
// costs the same on a database of a million lines as on an empty one; a table without such an
// index (all small) is counted in one scan. Nullopt when a statement fails.
std::optional<std::int64_t> orphan_rows_by_scan(Connection& c, std::string_view table, bool skip_null) {
  auto counted = c.query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE {}company_id NOT IN (SELECT id FROM companies)",
                                         table, skip_null ? "company_id IS NOT NULL AND " : ""));
  if (!counted) return std::nullopt;
  return counted->value_or(0);
}

std::optional<std::int64_t> orphan_rows(Connection& c, std::string_view table, bool skip_null) {
  // The table name comes from the fixed list of tenant tables, never from outside input.
  auto indexed = c.query_int(fmt::format(
      "SELECT COUNT(*) FROM pragma_index_list('{0}') l, pragma_index_info(l.name) i "
      "WHERE l.partial = 0 AND i.seqno = 0 AND i.name = 'company_id'",
      table));
  if (!indexed) return std::nullopt;
  if (indexed->value_or(0) == 0) return orphan_rows_by_scan(c, table, skip_null);
  const std::string first = fmt::format("SELECT MIN(company_id) FROM {}", table);
  const std::string next = fmt::format("SELECT MIN(company_id) FROM {} WHERE company_id > ?1", table);
  const std::string rows = fmt::format("SELECT COUNT(*) FROM {} WHERE company_id = ?1", table);
  // Companies are few; the walk still has a bound, past which the plain count takes over.
  constexpr int kDistinctCompaniesMax = 100'000;
  std::int64_t orphans = 0;
  auto company = c.query_text(first);
  for (int seen = 0; company && *company; ++seen) {
    if (seen == kDistinctCompaniesMax) return orphan_rows_by_scan(c, table, skip_null);
    auto known = c.query_int("SELECT COUNT(*) FROM companies WHERE id = ?1", **company);
    if (!known) return std::nullopt;
    if (known->value_or(0) == 0) {
      auto counted = c.query_int(rows, **company);
      if (!counted) return std::nullopt;
      orphans += counted->value_or(0);
    }
    company = c.query_text(next, **company);
  }
  if (!company) return std::nullopt;
  return orphans;
}

}  // namespace

std::int64_t check_company_integrity(Pool& pool) {
  auto count = [&pool](std::string_view table, bool skip_null) -> std::optional<std::int64_t> {
    auto value = pool.with_connection(
        [&](Connection& c) -> core::Result<std::optional<std::int64_t>> { return orphan_rows(c, table, skip_null); });
    if (!value) return std::nullopt;
    return *value;
  };
  std::int64_t total = 0;
  for (std::string_view table : kTenantTables) {
    auto orphans = count(table, false);
    if (!orphans || *orphans <= 0) continue;
    core::log::warn("company_id integrity: {} orphan rows in table '{}' (company_id not in companies)",
                    *orphans, table);
    total += *orphans;
  }
  auto audit = count("audit_log", true);
  if (audit && *audit > 0) {
    core::log::warn("company_id integrity: {} orphan rows in audit_log", *audit);
    total += *audit;
  }
  if (total > 0) {
    core::log::warn(
        "Found {} rows with a company_id that no longer matches any company. Review the warnings "
        "above.",
        total);
  }
  return total;
}

}  // namespace storage
