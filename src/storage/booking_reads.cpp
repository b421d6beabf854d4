#include "storage/booking_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "storage/db.hpp"
#include "storage/repositories.hpp"

namespace storage {

namespace {

// Ids looked up in one statement at most, far below SQLite's bound on parameters.
constexpr std::size_t kIdsPerStatement = 500;

// A rough size of what an entry holds, for the bound per company.
std::size_t size_of(const std::optional<FiscalPeriod>& period) {
  return 96 + (period ? period->company_id.size() + period->description.size() : 0);
}
std::size_t size_of(const std::optional<FiscalYearDates>&) { return 64; }
std::size_t size_of(std::string_view key, const std::optional<std::string>& value) {
  return 64 + key.size() + (value ? value->size() : 0);
}

// Rows by id, each with one text of the row; nullopt for an id the company has no row of.
using KeptTexts = std::map<std::string, std::optional<std::string>, std::less<>>;

struct KeptCompany {
  std::int64_t generation = 0;
  std::uint64_t last_used = 0;
  std::size_t bytes = 0;
  std::map<std::pair<std::int32_t, std::uint8_t>, std::optional<FiscalPeriod>> periods;
  std::map<core::Date, std::optional<FiscalPeriod>> periods_by_date;
  std::map<std::int32_t, std::optional<FiscalYearDates>> years;
  KeptTexts accounts;
  KeptTexts journals;
  KeptTexts relations;
  KeptTexts settings;

  void clear() {
    bytes = 0;
    periods.clear();
    periods_by_date.clear();
    years.clear();
    accounts.clear();
    journals.clear();
    relations.clear();
    settings.clear();
  }
};

// Every company's rows, each company under the one number it was last read at. Lookups and
// stores are a few map operations under one mutex.
class Kept {
 public:
  // Runs fn(company) on the company's rows when they were kept under `generation`; false when
  // they were not (fn is not run).
  template <class F>
  bool find(std::string_view company_id, std::int64_t generation, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = companies_.find(company_id);
    if (it == companies_.end() || it->second.generation != generation) return false;
    it->second.last_used = ++clock_;
    return fn(it->second);
  }

  // Runs fn(company) to add rows read under `generation`, `bytes` of them. Rows of another number
  // make way; a company past its bound starts afresh; a new company past the bound on companies
  // takes the place of the one used longest ago.
  template <class F>
  void store(std::string_view company_id, std::int64_t generation, std::size_t bytes, F&& fn) {
    if (bytes > BookingReads::kCompanyBytesMax) return;
    std::lock_guard lock(mutex_);
    auto it = companies_.find(company_id);
    if (it == companies_.end()) {
      if (companies_.size() >= BookingReads::kCompaniesMax) {
        auto oldest = std::min_element(companies_.begin(), companies_.end(), [](const auto& a, const auto& b) {
          return a.second.last_used < b.second.last_used;
        });
        companies_.erase(oldest);
      }
      it = companies_.emplace(std::string(company_id), KeptCompany{}).first;
      it->second.generation = generation;
    }
    KeptCompany& company = it->second;
    if (company.generation != generation) {
      company.clear();
      company.generation = generation;
    }
    if (company.bytes + bytes > BookingReads::kCompanyBytesMax) company.clear();
    company.bytes += bytes;
    company.last_used = ++clock_;
    fn(company);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return companies_.size();
  }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::mutex mutex_;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, KeptCompany, NameHash, std::equal_to<>> companies_;
};

Kept& kept() {
  static Kept rows;
  return rows;
}

// The value kept under `generation` in `member` at `key`, else the one `read` gives, then kept.
template <class Key, class Value, class Read>
core::Result<std::optional<Value>> kept_value_of(std::string_view company_id,
                                                 const std::optional<std::int64_t>& generation,
                                                 std::map<Key, std::optional<Value>> KeptCompany::*member,
                                                 const Key& key, Read read) {
  if (generation) {
    std::optional<Value> known;
    if (kept().find(company_id, *generation, [&](KeptCompany& company) {
          auto it = (company.*member).find(key);
          if (it == (company.*member).end()) return false;
          known = it->second;
          return true;
        })) {
      return known;
    }
  }
  auto value = TRY(read());
  if (generation) {
    kept().store(company_id, *generation, size_of(value),
                 [&](KeptCompany& company) { (company.*member).insert_or_assign(key, value); });
  }
  return value;
}

std::string placeholders_from(int first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += fmt::format("?{}", first + static_cast<int>(i));
  }
  return text;
}

// A table of master data that bookings name rows of by id: the statement that gives the id and
// the kept text of the company's rows among the ids in its place of "{}", and where they are kept.
struct NamedRows {
  std::string_view statement;
  KeptTexts KeptCompany::*member;
};
constexpr NamedRows kAccounts{
    "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND id IN ({}) ORDER BY id",
    &KeptCompany::accounts};
constexpr NamedRows kJournals{
    "SELECT id, description FROM journals WHERE company_id = ?1 AND id IN ({}) ORDER BY id", &KeptCompany::journals};
constexpr NamedRows kRelations{
    "SELECT id, name FROM relations WHERE company_id = ?1 AND id IN ({}) ORDER BY id", &KeptCompany::relations};

// The ids among `ids` that the company has, with their texts; one statement per chunk.
core::Result<void> read_rows(Connection& c, std::string_view company_id, const NamedRows& table,
                             std::span<const std::string_view> ids, KeptTexts& found) {
  for (std::size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
    const auto chunk = ids.subspan(first, std::min(kIdsPerStatement, ids.size() - first));
    auto query = TRY(c.prepare(fmt::format(fmt::runtime(table.statement), placeholders_from(2, chunk.size()))));
    query.bind(1, company_id);
    for (std::size_t i = 0; i < chunk.size(); ++i) query.bind(static_cast<int>(i + 2), chunk[i]);
    for (const auto id : chunk) found.insert_or_assign(std::string(id), std::nullopt);
    while (TRY(query.step())) found.insert_or_assign(query.text_at(0), query.text_at(1));
  }
  return {};
}

// For each id in order, the text of the company's row of that id in `table`, nullopt when it has
// none: what is kept under `generation`, the rest read in one go and then kept.
core::Result<std::vector<std::optional<std::string>>> rows_of(Connection& c, std::string_view company_id,
                                                              const std::optional<std::int64_t>& generation,
                                                              const NamedRows& table,
                                                              std::span<const std::string_view> ids) {
  std::vector<std::optional<std::string>> answers(ids.size());
  std::vector<bool> answered(ids.size(), false);
  if (generation) {
    kept().find(company_id, *generation, [&](KeptCompany& company) {
      const KeptTexts& rows = company.*table.member;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = rows.find(ids[i]);
        if (it == rows.end()) continue;
        answers[i] = it->second;
        answered[i] = true;
      }
      return true;
    });
  }
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!answered[i] && std::find(missing.begin(), missing.end(), ids[i]) == missing.end()) missing.push_back(ids[i]);
  }
  if (missing.empty()) return answers;
  KeptTexts found;
  TRY(read_rows(c, company_id, table, missing, found));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!answered[i]) answers[i] = found.find(ids[i])->second;
  }
  if (generation) {
    std::size_t bytes = 0;
    for (const auto& [id, text] : found) bytes += size_of(id, text);
    kept().store(company_id, *generation, bytes, [&](KeptCompany& company) {
      for (auto& [id, text] : found) (company.*table.member).insert_or_assign(id, std::move(text));
    });
  }
  return answers;
}

// The dates of the year's periods, by one statement.
core::Result<std::optional<FiscalYearDates>> read_fiscal_year_dates(Connection& c, std::string_view company_id,
                                                                     std::int32_t fiscal_year) {
  auto query = TRY(c.prepare(
      "SELECT MIN(start_date), MAX(end_date) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2"));
  query.bind_all(company_id, fiscal_year);
  if (!TRY(query.step()) || query.is_null_at(0) || query.is_null_at(1)) return std::optional<FiscalYearDates>{};
  auto first = core::Date::parse(query.text_view_at(0));
  auto last = core::Date::parse(query.text_view_at(1));
  if (!first || !last) {
    return core::fail(core::DomainError::storage(
        fmt::format("Invalid period dates of fiscal year {}: {} to {}", fiscal_year, query.text_at(0), query.text_at(1))));
  }
  return std::optional<FiscalYearDates>{FiscalYearDates{*first, *last}};
}

}  // namespace

BookingReads::BookingReads(Connection& connection, std::string_view company_id)
    : connection_(connection), company_id_(company_id) {
  (void)generation();
}

const std::optional<std::int64_t>& BookingReads::generation() {
  const std::int64_t changes = connection_.total_changes();
  if (read_ && changes == changes_at_read_) return generation_;
  read_ = true;
  changes_at_read_ = changes;
  generation_.reset();
  if (!connection_.in_transaction()) return generation_;
  // A database without the number (one the schema scripts have not reached) keeps nothing; the
  // failed read leaves the transaction as it was.
  if (auto number = connection_.query_int("SELECT value FROM booking_reads_generation WHERE id = 1");
      number && *number) {
    generation_ = **number;
  }
  return generation_;
}

core::Result<std::optional<FiscalPeriod>> BookingReads::fiscal_period(std::int32_t fiscal_year,
                                                                      std::uint8_t period_number) {
  return kept_value_of(company_id_, generation(), &KeptCompany::periods, std::pair{fiscal_year, period_number},
                       [&] { return find_fiscal_period(connection_, company_id_, fiscal_year, period_number); });
}

core::Result<std::optional<FiscalPeriod>> BookingReads::fiscal_period_by_date(const core::Date& date) {
  return kept_value_of(company_id_, generation(), &KeptCompany::periods_by_date, date,
                       [&] { return find_fiscal_period_by_date(connection_, company_id_, date); });
}

core::Result<std::optional<FiscalYearDates>> BookingReads::fiscal_year_dates(std::int32_t fiscal_year) {
  return kept_value_of(company_id_, generation(), &KeptCompany::years, fiscal_year,
                       [&] { return read_fiscal_year_dates(connection_, company_id_, fiscal_year); });
}

core::Result<std::vector<std::optional<std::string>>> BookingReads::accounts(std::span<const std::string_view> ids) {
  return rows_of(connection_, company_id_, generation(), kAccounts, ids);
}

core::Result<std::optional<std::string>> BookingReads::journal(std::string_view id) {
  const std::array<std::string_view, 1> ids{id};
  return std::move(TRY(rows_of(connection_, company_id_, generation(), kJournals, ids)).front());
}

core::Result<std::vector<std::optional<std::string>>> BookingReads::relations(std::span<const std::string_view> ids) {
  return rows_of(connection_, company_id_, generation(), kRelations, ids);
}

core::Result<std::vector<std::optional<std::string>>> BookingReads::settings(std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> answers(keys.size());
  const auto generation = this->generation();
  if (generation && kept().find(company_id_, *generation, [&](KeptCompany& company) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          auto it = company.settings.find(keys[i]);
          if (it == company.settings.end()) return false;
          answers[i] = it->second;
        }
        return true;
      })) {
    return answers;
  }
  // All of them in one statement: the company's own rows and company default's.
  auto query = TRY(connection_.prepare(
      fmt::format("SELECT company_id, key, value FROM settings WHERE company_id IN (?1, 'default') "
                  "AND value IS NOT NULL AND key IN ({})",
                  placeholders_from(2, keys.size()))));
  query.bind(1, company_id_);
  for (std::size_t i = 0; i < keys.size(); ++i) query.bind(static_cast<int>(i + 2), keys[i]);
  std::vector<std::optional<std::string>> shared(keys.size());
  while (TRY(query.step())) {
    const std::string_view key = query.text_view_at(1);
    const bool own = query.text_view_at(0) == company_id_;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) (own ? answers : shared)[i] = query.text_at(2);
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!answers[i]) answers[i] = std::move(shared[i]);
  }
  if (generation) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) bytes += size_of(keys[i], answers[i]);
    kept().store(company_id_, *generation, bytes, [&](KeptCompany& company) {
      for (std::size_t i = 0; i < keys.size(); ++i) company.settings.insert_or_assign(std::string(keys[i]), answers[i]);
    });
  }
  return answers;
}

std::size_t BookingReads::companies_kept() { return kept().size(); }

}  // namespace storage
