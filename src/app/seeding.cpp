#include "app/seeding.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "http/permissions.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

namespace app {

namespace {

constexpr std::optional<std::int64_t> kNone = std::nullopt;

// camt053 stands for the XML statement format; its columns are the table's column defaults.
// The abn delimiter is one tab byte. The columns follow the banks' real exports: rabo has a header
// and its description is Omschrijving-1; abn and triodos have no header, abn's date is field 2
// (0 and 1 are the own account and the currency) and its counterparty stands in the description;
// knab writes a title line above its header; the Volksbank banks hold the amount in field 10 and
// the description in 17; bunq is date, amount, account, counterparty, name, description. ing and
// bunq find their columns by the file's header where it is one of theirs (see the CSV reader);
// these positions are ING's Dutch current-account export with its balance column, and bunq's six
// columns. The own account and the balance: ING "Rekening" and "Saldo na mutatie", Rabobank
// "IBAN/BBAN" and "Saldo na trn", ABN AMRO fields 0 and 4 (field 3 is the balance before), de
// Volksbank fields 1 and 8 (the balance before the entry); Knab, Triodos and bunq give no balance.
constexpr std::array<BankProfileSeed, 10> kBankProfiles = {{
    {"camt053", "CAMT.053 (XML)", "Standard XML format, all Dutch banks", ",", true, 0, "%Y-%m-%d", 1, 2, kNone,
     kNone, kNone, true, kNone, 0, kNone, kNone, true},
    {"ing", "ING Bank",
     "Current-account export (Dutch or English header, since 2009) and savings export, Af/Bij column", ";", true, 0,
     "%Y%m%d", 6, 8, 1, 3, kNone, false, 5, 0, 2, 9, true},
    {"rabo", "Rabobank", "Comma-separated, signed amounts, header line", ",", true, 4, "%Y-%m-%d", 6, 19, 9, 8, kNone,
     true, kNone, 0, 0, 7, true},
    {"abn", "ABN AMRO", "Tab-separated, no header, signed amounts", "\t", false, 2, "%Y%m%d", 6, 7, kNone, kNone,
     kNone, true, kNone, 0, 0, 4, true},
    {"knab", "KNAB", "Semicolon-separated, date DD-MM-YYYY, CreditDebit column", ";", true, 1, "%d-%m-%Y", 4, 9, 6, 5,
     14, false, 3, 2, 0, kNone, true},
    {"sns", "SNS Bank", "Comma-separated, no header, signed amounts", ",", false, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone,
     true, kNone, 0, 1, 8, false},
    {"asn", "ASN Bank", "Same format as SNS Bank (de Volksbank)", ",", false, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone, true,
     kNone, 0, 1, 8, false},
    {"triodos", "Triodos Bank", "Comma-separated, no header, Debit/Credit column, date DD-MM-YYYY", ",", false, 0,
     "%d-%m-%Y", 2, 7, 4, 5, kNone, false, 3, 0, 1, kNone, true},
    {"bunq", "bunq", "Comma-separated, signed amounts, six or seven columns (Dutch or English header)", ",", true, 0,
     "%Y-%m-%d", 1, 5, 4, 3, kNone, true, kNone, 0, 2, kNone, true},
    {"regiobank", "RegioBank", "Same format as SNS Bank (de Volksbank)", ",", false, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone,
     true, kNone, 0, 1, 8, false},
}};

}  // namespace

std::span<const BankProfileSeed> builtin_bank_profiles() { return kBankProfiles; }

core::Result<void> seed_bank_profiles(storage::Pool& pool) {
  // A missing profile is added. A row that is still built-in, and may hold the values an earlier
  // version seeded, is brought to these; only a row that differs is written, so that a start on
  // an installation already up to date writes none. A user's row under a built-in id stays.
  for (const auto& p : kBankProfiles) {
    TRY(pool.write([&](storage::Connection& c) -> core::Result<void> {
      TRY(c.execute(
          "INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column, date_format, "
          "amount_column, description_column, counterparty_name_column, counterparty_iban_column, reference_column, "
          "amount_is_signed, credit_debit_column, skip_lines, account_column, balance_column, balance_after_entry, "
          "is_builtin) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,1) "
          "ON CONFLICT (id) DO UPDATE SET name = excluded.name, description = excluded.description, "
          "delimiter = excluded.delimiter, has_header = excluded.has_header, date_column = excluded.date_column, "
          "date_format = excluded.date_format, amount_column = excluded.amount_column, "
          "description_column = excluded.description_column, "
          "counterparty_name_column = excluded.counterparty_name_column, "
          "counterparty_iban_column = excluded.counterparty_iban_column, "
          "reference_column = excluded.reference_column, amount_is_signed = excluded.amount_is_signed, "
          "credit_debit_column = excluded.credit_debit_column, skip_lines = excluded.skip_lines, "
          "account_column = excluded.account_column, balance_column = excluded.balance_column, "
          "balance_after_entry = excluded.balance_after_entry "
          "WHERE bank_profiles.is_builtin = 1 AND (name IS NOT excluded.name "
          "OR description IS NOT excluded.description OR delimiter IS NOT excluded.delimiter "
          "OR has_header IS NOT excluded.has_header OR date_column IS NOT excluded.date_column "
          "OR date_format IS NOT excluded.date_format OR amount_column IS NOT excluded.amount_column "
          "OR description_column IS NOT excluded.description_column "
          "OR counterparty_name_column IS NOT excluded.counterparty_name_column "
          "OR counterparty_iban_column IS NOT excluded.counterparty_iban_column "
          "OR reference_column IS NOT excluded.reference_column "
          "OR amount_is_signed IS NOT excluded.amount_is_signed "
          "OR credit_debit_column IS NOT excluded.credit_debit_column OR skip_lines IS NOT excluded.skip_lines "
          "OR account_column IS NOT excluded.account_column OR balance_column IS NOT excluded.balance_column "
          "OR balance_after_entry IS NOT excluded.balance_after_entry)",
          p.id, p.name, p.description, p.delimiter, p.has_header ? 1 : 0, p.date_column, p.date_format,
          p.amount_column, p.description_column, p.counterparty_name_column, p.counterparty_iban_column,
          p.reference_column, p.amount_is_signed ? 1 : 0, p.credit_debit_column, p.skip_lines, p.account_column,
          p.balance_column, p.balance_after_entry ? 1 : 0));
      return {};
    }));
  }
  return {};
}

std::expected<void, StartupStop> seed_fixed_data(storage::Pool& pool) {
  if (auto made = storage::ensure_company(pool, "default", "Mijn Administratie"); !made) {
    return std::unexpected(StartupStop{"Failed to create default company", made.error().display()});
  }
  if (auto made = storage::ensure_company(pool, "system", "System"); !made) {
    return std::unexpected(StartupStop{"Failed to create system company", made.error().display()});
  }
  // These seedings are retried at every start; a failure leaves the rest for the next one.
  if (auto seeded = seed_bank_profiles(pool); !seeded) {
    core::log::debug("Bank profile seeding stopped: {}", seeded.error().display());
  }
  if (auto seeded = storage::seed_settings(pool); !seeded) {
    core::log::debug("Settings seeding stopped: {}", seeded.error().display());
  }
  if (auto seeded = http::seed_permissions(pool); !seeded) {
    core::log::debug("Permission seeding stopped: {}", seeded.error().display());
  }
  return {};
}

std::expected<void, StartupStop> ensure_first_admin(storage::Pool& pool, std::string_view database_url,
                                                    std::optional<std::string> admin_password, bool single_user) {
  core::log::info("Database initialized at {}", database_url);
  if (admin_password && admin_password->empty()) admin_password.reset();

  auto users = pool.with_connection([](storage::Connection& c) { return c.query_int("SELECT COUNT(*) FROM users"); });
  // An installation with users keeps them: the variables only create the very first one, and
  // hashing a password nobody will use would only slow every start.
  if (users && users->value_or(0) > 0) return {};

  if (!admin_password && !single_user) {
    core::log::info(
        "Geen ADMIN_PASSWORD gezet en geen users — maak de eerste beheerder aan met POST /api/v1/auth/setup "
        "(GET /api/v1/auth/needs-setup zegt of dat nog kan)");
    return {};
  }
  const bool from_variable = admin_password.has_value();
  std::string password;
  if (from_variable) {
    password = std::move(*admin_password);
  } else {
    // Nobody needs to know it: single-user mode signs in without a password.
    auto random = core::new_uuid_v4();
    if (!random) return std::unexpected(StartupStop{"Failed to hash admin password", random.error().display()});
    password = std::move(*random);
  }
  auto hash = core::hash_password(password);
  if (!hash) return std::unexpected(StartupStop{"Failed to hash admin password", hash.error().display()});
  if (auto created = storage::ensure_admin_user(pool, "admin", *hash); !created) {
    return std::unexpected(StartupStop{"Failed to create admin user", created.error().display()});
  }
  core::log::info("{}", from_variable ? "Admin account aangemaakt met het opgegeven wachtwoord"
                                : "Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)");
  return {};
}

}  // namespace app
