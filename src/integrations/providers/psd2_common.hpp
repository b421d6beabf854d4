// What the two bank-data aggregators (Tink, Yapily) share: the consents a sync reads under, the
// sealed consent token, the record each maps a transaction into, staging a page of them as
// unbooked bank lines, and reading one JSON reply with the aggregators' error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/seal.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "storage/db.hpp"

namespace integrations::psd2 {

inline constexpr std::string_view kNoActiveConsent = "integrations.psd2.no_active_consent";
inline constexpr std::string_view kNoAccessToken = "integrations.psd2.no_access_token";
// Pages asked for per page, and the most pages one run reads of one account (a million lines):
// a service that keeps answering with a next page cannot hold a sync forever.
inline constexpr int kPageSize = 100;
inline constexpr int kPagesPerRunMax = 10'000;

struct Psd2Transaction {
  std::string id;
  std::string description;
  std::string date;
  std::optional<std::string> counterparty_name;
  core::Decimal amount;  // negative: money leaving the account
};

// The consent token sealed with the master key, the consent's own id as associated data, so a
// token copied into another consent row does not open there.
IResult<std::string> seal_consent_token(const core::SealKey& key, std::string_view consent_id, std::string_view token);
// A value without the seal mark is a token stored before sealing and reads as it stands.
IResult<std::string> open_consent_token(const core::SealKey& key, std::string_view consent_id, std::string_view stored);

struct ActiveConsent {
  std::string id;
  std::string bank_id;
  std::string token;
};

// Every active, unexpired consent of the integration (one per bank), newest first, with its token
// opened; a consent without a token is left out. `note` is set when nothing can be read: no
// active consent at all, or none with a token.
struct ConsentsToRead {
  std::vector<ActiveConsent> consents;
  std::optional<std::string> note;
};
IResult<ConsentsToRead> find_active_psd2_consents(storage::Pool& pool, std::string_view company_id,
                                                  std::string_view integration_id);

// "12.5" for -12.50: the absolute value without trailing fraction zeros.
std::string staged_amount_text(const core::Decimal& amount);

struct StageCount {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
};
// One page as bank staging lines under "psd2:<kind>:<id>", in one transaction: a page is staged
// whole or not at all, and the pages before a failure stay. The key is unique per company, so a
// line already staged (also one booked or dismissed since) is counted as skipped. Transactions
// without an id are left out: one shared key would keep only the first of them.
IResult<StageCount> stage_psd2_page(storage::Pool& pool, std::string_view company_id, std::string_view kind,
                                    std::string_view bank_id, const std::vector<Psd2Transaction>& page);

}  // namespace integrations::psd2
