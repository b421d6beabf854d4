// What a booking reads of its company besides its own rows: the fiscal periods of its period
// checks, its journal, the ledger accounts and relations of its lines and the settings its checks
// consult. These change far more seldom than bookings arrive, so they are kept in memory, per
// company, under the number in `booking_reads_generation`. Triggers set that number to a new
// random value in the transaction of every change to settings, fiscal_periods, journals,
// ledger_accounts or relations, whichever connection, road or program makes it, and every start
// sets it anew.
//
// A BookingReads reads the number on the connection it is given, inside that connection's open
// transaction, and uses or keeps rows only under the number it read there: the rows it reads on a
// miss come from the same snapshot as the number, so they can never be kept under a number that
// stands for other rows. A write on the connection since the number was read (one of the
// transaction's own, which may have changed those tables) makes it read the number again before
// it answers. A random number, unlike a count, never comes back: a database file put back from a
// backup, or a change that was rolled back, shows a number under which nothing else was kept.
// Outside a transaction, or on a database without the number, every call reads the rows afresh.
//
// Each answer is what the statement it stands for gives: on a miss that statement is run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/result.hpp"
#include "storage/records.hpp"

namespace storage {

class Connection;

// The first day of a fiscal year's first period and the last day of its last.
struct FiscalYearDates {
  core::Date first;
  core::Date last;
};

class BookingReads {
 public:
  // Bounds of what is kept: companies, and the bytes of one company's rows (past it the company's
  // rows are dropped and read again as they are needed).
  static constexpr std::size_t kCompaniesMax = 64;
  static constexpr std::size_t kCompanyBytesMax = 256u << 10;

  // Reads the number on `connection`; the object may be used while the transaction lasts.
  BookingReads(Connection& connection, std::string_view company_id);

  // find_fiscal_period and find_fiscal_period_by_date.
  core::Result<std::optional<FiscalPeriod>> fiscal_period(std::int32_t fiscal_year, std::uint8_t period_number);
  core::Result<std::optional<FiscalPeriod>> fiscal_period_by_date(const core::Date& date);

  // The dates the company's periods of the year span; nullopt when the year has no periods.
  core::Result<std::optional<FiscalYearDates>> fiscal_year_dates(std::int32_t fiscal_year);

  // For each id in order, the description of the company's account of that id, nullopt when the
  // company has no such account.
  core::Result<std::vector<std::optional<std::string>>> accounts(std::span<const std::string_view> ids);
  // The description of the company's journal of that id, nullopt when it has none.
  core::Result<std::optional<std::string>> journal(std::string_view id);
  // For each id in order, the name of the company's relation of that id, nullopt when it has none.
  core::Result<std::vector<std::optional<std::string>>> relations(std::span<const std::string_view> ids);

  // For each key in order, the company's own value, else company default's (a NULL value counts
  // as none), nullopt when neither has one.
  core::Result<std::vector<std::optional<std::string>>> settings(std::span<const std::string_view> keys);

  // Whether rows are used and kept (inside a transaction, on a database with the number).
  bool keeps() const { return generation_.has_value(); }

  // The companies whose rows are kept now.
  static std::size_t companies_kept();

 private:
  // The number as of the connection's latest write; nullopt when nothing may be kept.
  const std::optional<std::int64_t>& generation();

  Connection& connection_;
  std::string company_id_;
  std::optional<std::int64_t> generation_;
  bool read_ = false;
  std::int64_t changes_at_read_ = 0;  // the connection's count of changed rows when it was read
};

}  // namespace storage
