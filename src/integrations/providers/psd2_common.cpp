/*
 * Opens the consents a sync may read under and stages the transactions fetched with them. Consent
 * rows are read from the database first and their tokens opened afterwards, so the caller gets
 * either usable tokens or a note saying why there are none. Staging turns a page into insertable
 * lines in memory, then writes them in a single transaction and reports how many were new.
 * Failures from sealing, opening and the staging transaction are turned into integration errors
 * here.
 */
#include "integrations/providers/psd2_common.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "integrations/crypto.hpp"
#include "integrations/store.hpp"

namespace integrations::psd2 {

IResult<std::string> seal_consent_token(const core::SealKey& key, std::string_view consent_id, std::string_view token) {
  auto sealed = core::seal(key, token, consent_id);
  if (!sealed) return ifail(IntegrationError::crypto("seal consent token: " + sealed.error().display()));
  return std::move(*sealed);
}

IResult<std::string> open_consent_token(const core::SealKey& key, std::string_view consent_id, std::string_view stored) {
  auto opened = core::open_sealed(key, stored, consent_id);
  if (!opened) return ifail(IntegrationError::crypto(opened.error().display()));
  return std::move(*opened);
}

IResult<ConsentsToRead> find_active_psd2_consents(storage::Pool& pool, std::string_view company_id,
                                                  std::string_view integration_id) {
  struct Row {
    std::string id;
    std::optional<std::string> stored;
    std::string bank_id;
  };
  // Expiry is judged against this one moment: a consent expiring exactly now is left out, and one
  // with a null expiry does not lapse.
  const std::string now = now_text(core::default_clock());
  auto rows = TRY(with_db(pool, [&](storage::Connection& c) -> IResult<std::vector<Row>> {
    auto select = DB_TRY(c.prepare(
        "SELECT id, external_consent_id, bank_id FROM psd2_consents WHERE company_id = ?1 AND integration_id = ?2 "
        "AND status = 'active' AND (expires_at IS NULL OR expires_at > ?3) ORDER BY created_at DESC, id"));
    select.bind_all(company_id, integration_id, now);
    std::vector<Row> out;
    while (DB_TRY(select.step())) {
      out.push_back({select.text_at(0), select.is_null_at(1) ? std::nullopt : std::optional(select.text_at(1)),
                     select.text_at(2)});
    }
    return out;
  }));
  ConsentsToRead result;
  if (rows.empty()) {
    result.note = std::string(kNoActiveConsent);
    return result;
  }
  // The master key is asked for only once there is a row, so having no active consent yields the
  // note even when the key cannot be had.
  const core::SealKey key = TRY(master_key_of(pool));
  for (auto& row : rows) {
    if (!row.stored || row.stored->empty()) continue;
    // A token that fails to open ends the whole call with its error, unlike a missing or empty
    // one, which only drops its own consent.
    std::string token = TRY(open_consent_token(key, row.id, *row.stored));
    if (token.empty()) continue;
    result.consents.push_back({std::move(row.id), std::move(row.bank_id), std::move(token)});
  }
  if (result.consents.empty()) result.note = std::string(kNoAccessToken);
  return result;
}

std::string staged_amount_text(const core::Decimal& amount) { return amount.abs().normalized().to_string(); }

IResult<StageCount> stage_psd2_page(storage::Pool& pool, std::string_view company_id, std::string_view kind,
                                    std::string_view bank_id, const std::vector<Psd2Transaction>& page) {
  // Everything but the statement runs before the write, so the write closure does database work only.
  struct Line {
    std::string amount;
    std::string_view side;
    std::string key;
    // Points into `page`, which the caller keeps alive for the whole call, so the texts need no
    // copy.
    const Psd2Transaction* transaction;
  };
  std::vector<Line> lines;
  lines.reserve(page.size());
  std::uint64_t without_id = 0;
  for (const auto& transaction : page) {
    if (transaction.id.empty()) {
      ++without_id;
      continue;
    }
    // The sign moves into the side and the amount stays positive: with kind "tink", id "a1" and
    // -7.50 the line holds "7.5", "Debit" and "psd2:tink:a1".
    lines.push_back({staged_amount_text(transaction.amount), transaction.amount.is_negative() ? "Debit" : "Credit",
                     "psd2:" + std::string(kind) + ":" + transaction.id, &transaction});
  }
  if (without_id > 0) core::log::warn("psd2 {}: {} transaction(s) without an id not staged", kind, without_id);
  if (lines.empty()) return StageCount{};
  auto staged = pool.transaction([&](storage::Connection& c) -> core::Result<StageCount> {
    StageCount count;
    for (const Line& line : lines) {
      const Psd2Transaction& t = *line.transaction;
      // OR IGNORE turns a key already present into zero changed rows instead of an error, so an id
      // repeated within the page is inserted once and then counted as skipped.
      const std::int64_t changed = TRY(c.execute(
          "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
          "counterparty_name, counterparty_iban, bank_account_iban, dedup_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, "
          "?7, ?8)",
          company_id, t.date, line.amount, line.side, t.description, t.counterparty_name, bank_id, line.key));
      if (changed > 0) {
        ++count.inserted;
      } else {
        ++count.skipped;
      }
    }
    return count;
  });
  if (!staged) return ifail(from_database_error(staged.error()));
  return *staged;
}

}  // namespace integrations::psd2
