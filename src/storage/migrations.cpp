#include "storage/migrations.hpp"

#include <algorithm>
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

// The scripts up to this number rebuild the original schema; later ones mend it (they declare
// keys the writers rely on), so their failures are worth a warning and not only a DEBUG line.
constexpr int kLastOriginalScript = 58;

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
};

constexpr OnceRule kOnceRules[] = {
    {"legacy-roles", 0, "SELECT EXISTS (SELECT 1 FROM groups WHERE is_system = 1)"},
    {"mailbox-uidvalidity", 1,
     "SELECT NOT EXISTS (SELECT 1 FROM pragma_table_info('mailbox_messages') WHERE name = 'imap_uidvalidity')", true},
    {"documents-content-last", 3,
     "SELECT (SELECT name FROM pragma_table_info('documents') ORDER BY cid DESC LIMIT 1) IS NOT 'data'", true},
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
          continue;
        }
        OnceState& state = once_state(statement.once_tag, groups_in_script);
        if (!state.run || (state.rule->rebuild && !state.precondition_met)) {
          ++report_.held_back;
          continue;
        }
        if (state.rule->rebuild) {
          state.deferred.emplace_back(sql);
          continue;
        }
        if (!execute(script, sql)) state.failed = true;
      }
      for (OnceState* state : groups_in_script) {
        if (!state->deferred.empty() && !execute_rebuild(script, state->deferred)) state->failed = true;
        record_if_acted(*state);
      }
    }
    return std::move(report_);
  }

 private:
  bool execute(const MigrationScript& script, std::string_view sql) {
    auto done = pool_.transaction_alone([&](Connection& c) { return c.exec(sql); });
    if (done) {
      ++report_.executed;
      return true;
    }
    const std::string& error = done.error().text();
    core::log::debug("Migration statement skipped: {}", error);
    // An added column that already stands is the normal repeat of every start, not a failure.
    if (script.number > kLastOriginalScript && !error.starts_with("duplicate column name")) {
      core::log::warn("Migration {:03}_{} could not be applied: {}", script.number, script.name,
                      error);
    }
    ++report_.skipped;
    report_.skipped_errors.push_back(error);
    return false;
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
    core::log::warn("Migration {:03}_{} could not rebuild its table: {}", script.number, script.name,
                    done.error().text());
    report_.skipped += statements.size();
    for (std::size_t i = 0; i < statements.size(); ++i) report_.skipped_errors.push_back(done.error().text());
    return false;
  }

  OnceState& once_state(const std::string& tag, std::vector<OnceState*>& groups_in_script) {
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
    auto version = read_user_version(pool_);
    if (!version) {
      core::log::warn("Migration statements '{}' are not run: cannot read the marker: {}", tag,
                      version.error().text());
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
    state.precondition_met = met && met->value_or(0) != 0;
    return state;
  }

  void record_if_acted(OnceState& state) {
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
      core::log::warn("Migration statements '{}' acted but could not be marked; they run again "
                      "at the next start: {}",
                      state.rule->tag, marked.error().text());
      return;
    }
    core::log::debug("Migration statements '{}' acted once and are marked as done",
                     state.rule->tag);
  }

  Pool& pool_;
  MigrationReport report_;
  std::map<std::string, OnceState, std::less<>> once_;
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
  const int level = schema_level_of_build();
  auto raised = pool.write([&](Connection& c) -> core::Result<void> {
    TRY(c.execute("UPDATE schema_level SET level = ?1 WHERE id = 1 AND level < ?1", level));
    return {};
  });
  if (!raised) core::log::warn("The schema level could not be recorded: {}", raised.error().text());
  check_tenant_triggers(pool);
  // Until they are built the statements fold the lines themselves: slower, never wrong.
  if (auto built = build_missing_account_totals(pool); !built) {
    core::log::warn("The account totals could not be built: {}", built.error().text());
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
