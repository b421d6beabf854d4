// The accountant package (GET /accountant, POST /accountant/email) and the full export
// (GET /full): ZIP archives written into a private temporary folder, then streamed or mailed.
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/csv.hpp"
#include "core/file_bytes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "documents/store.hpp"
#include "exchange/handlers.hpp"
#include "exchange/text.hpp"
#include "exchange/zip_archive.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "mail/send_email.hpp"
#include "storage/identifiers.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"
#include "xaf/export.hpp"

namespace exchange {

namespace {

namespace fs = std::filesystem;
using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Goes into the manifest and the README of the full export; the accountant package does not carry
// it.
constexpr std::string_view kVersion = "0.95.17";

// Local wall-clock time for both READMEs and the full export's file name; the manifest's
// exported_at is formatted on its own with to_rfc3339().
std::string local_now(std::string_view pattern) { return core::format_local(core::now(), pattern); }

// A document's bytes as an archive entry, or nothing when it cannot be read. A stored file path
// counts only when it resolves inside the document storage root; anything else is treated as a
// missing file and logged, so a tampered row can never put another server file in an archive.
Result<bool> add_document(ZipArchive& archive, storage::Connection& c, const fs::path& root, const std::string& entry,
                          const std::string& id, const std::optional<std::string>& storage_path) {
  // An entry name is used once: the first document under it keeps it, and a later one returns
  // false before its file or row is touched.
  if (archive.contains(entry)) return false;
  // A row with a storage path is served from that file alone; the data column below is read only
  // for rows without one.
  if (storage_path) {
    auto path = documents::confined_path(root, *storage_path);
    if (!path) {
      core::log::warn("export: document {} names a file outside the document storage; left out", id);
      return false;
    }
    // The error_code overloads report a missing file through ec instead of throwing, so one lost
    // file becomes a log line and not a failed export. The second test keeps out what exists but
    // is no regular file, such as a folder.
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec || !fs::is_regular_file(*path, ec)) {
      core::log::warn("export: document {} file is missing or unreadable; left out", id);
      return false;
    }
    // A refusal by the archive becomes false and the export goes on without this document.
    // Failures of the query or the scratch file below are passed up through TRY and end the whole
    // export.
    auto added = archive.add_file(entry, *path, size);
    if (!added) return false;
    return true;
  }
  auto row = TRY(c.prepare("SELECT data FROM documents WHERE id = ?1"));
  row.bind_all(id);
  std::string bytes;
  if (TRY(row.step()) && !row.is_null("data")) {
    auto blob = row.blob("data");
    if (blob) bytes.assign(blob->begin(), blob->end());
  }
  // add_file() takes a path and a size, so bytes from the database go through a scratch file in
  // the archive's own folder first.
  auto scratch = TRY(ScratchFile::create(*archive.folder()));
  TRY(scratch.write(bytes));
  TRY(scratch.close());
  auto added = archive.add_file(entry, scratch.path(), scratch.size());
  return added.has_value();
}

// Every user of a company reads its books, so its archives are open to every one of them. What a
// table's own read route asks more than that (a key, a session) an archive asks the same way, and
// leaves out what its caller may not read: the full export a table's file, its count and its line
// in the README, the documents their files with them; the accountant's package its attachments.
struct ReadRight {
  // Compared by exact name with the table that may_read_table() is asked about.
  std::string_view table;
  std::array<std::string_view, 2> keys;  // any one of them; an empty entry is none
  // True when the caller must have a session user, whatever keys it holds.
  bool session_only;
};
// may_read_table() answers true for a table that has no row here. A table added to
// kFullExportTables whose own read route asks for a key or a session therefore needs a row too.
constexpr std::array<ReadRight, 2> kKeyedTables = {{
    {"documents", {"report.view", "client.view"}, false},  // GET /api/v1/documents
    {"audit_log", {"admin.audit", {}}, true},              // GET /api/v1/audit
}};

// The row for the table decides: first the session where one is asked, then any one of its keys is
// enough. For documents either report.view or client.view will do; for audit_log a caller without
// a session user is refused before its key is looked at.
bool may_read_table(const http::AppState& state, Request& request, std::string_view company, std::string_view table) {
  for (const auto& right : kKeyedTables) {
    if (right.table != table) continue;
    if (right.session_only && !http::session_user(request)) return false;
    for (std::string_view key : right.keys) {
      // Skips the empty second entry of audit_log, so that holds_key() is asked about named keys
      // only.
      if (!key.empty() && http::holds_key(state, request, company, key)) return true;
    }
    return false;
  }
  return true;
}

// ---- accountant package --------------------------------------------------------------------

struct Package {
  std::string file_name;
  std::unique_ptr<ZipArchive> archive;
  // Bytes of the finished ZIP, or 0 when the file system could not tell.
  std::uint64_t size = 0;
};

// Makes one quoted cell. A double quote becomes two apostrophes and a semicolon a comma, so the
// text can neither close the cell nor split it; the outer quotes go on last. For example, Huur
// "A"; mei comes out as "Huur ''A'', mei".
std::string trial_balance_description(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "''";
    } else if (c == ';') {
      out += ',';
    } else {
      out += c;
    }
  }
  // Tested after the replacements, on the text as it will stand in the cell. The apostrophe goes
  // inside the outer quotes, which is where parse_csv() looks for one to take off.
  if (core::csv_needs_neutralising(out)) out.insert(0, "'");
  return "\"" + out + "\"";
}

// Writes one line per account with a debit or credit in the year and closes with a TOTAAL line.
// The sums add the Decimals themselves, not the printed amounts, which format_decimal_comma() cuts
// to two decimals.
Result<std::string> trial_balance(storage::Connection& c, std::string_view company, std::int32_t year) {
  std::string text = "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n";
  Decimal debit_sum;
  Decimal credit_sum;
  for (std::uint32_t page = 1;; ++page) {
    auto accounts = TRY(storage::list_ledger_accounts(c, company, {}, {std::nullopt, std::nullopt, page, 100'000}));
    for (const auto& account : accounts.items) {
      const auto balance = TRY(storage::ledger_account_balance(c, company, account.id, year, std::nullopt));
      // Both sides must be zero to skip an account: one with 500 debit and 500 credit keeps its
      // line, although the two cancel out.
      if (balance.debit.is_zero() && balance.credit.is_zero()) continue;
      text += fmt::format("{};{};{};{};{};{}\n", core::csv_cell(account.id, ';'),
                          trial_balance_description(account.description),
                          account.account_type == storage::AccountType::Balance ? "Balans" : "W&V",
                          format_decimal_comma(balance.debit), format_decimal_comma(balance.credit),
                          format_decimal_comma(balance.balance));
      debit_sum = TRY(debit_sum.add(balance.debit));
      credit_sum = TRY(credit_sum.add(balance.credit));
    }
    // A page that is not full is the last one. With exactly 100,000 accounts the loop asks for
    // page 2, gets nothing and stops. This number must equal the page size asked for above; if it
    // were larger, a full first page would already end the loop.
    if (accounts.items.size() < 100'000) break;
  }
  // The empty second and third cells keep the sums under Debet, Credit and Saldo.
  text += fmt::format("TOTAAL;;;{};{};{}\n", format_decimal_comma(debit_sum), format_decimal_comma(credit_sum),
                      format_decimal_comma(TRY(debit_sum.sub(credit_sum))));
  return text;
}

// Fills the archive in a fixed order: the audit file, then the trial balance, the README and the
// documents over one connection, then finish(). Both handlers pass the same pool twice, because
// the audit file's producer takes the shared pointer and the rest works on the reference.
Result<Package> build_accountant_package(storage::Pool& pool, const std::shared_ptr<storage::Pool>& shared,
                                         const std::string& company, std::int32_t year, bool include_attachments) {
  auto folder = TRY(ScratchFolder::create());
  auto archive = TRY(ZipArchive::create(folder));
  const std::string year_text = std::to_string(year);

  // The audit file streams from its cursors into a scratch file; the producer gives its
  // connection back after the last piece, before anything else here asks the pool.
  {
    auto producer = TRY(xaf::open_xaf_export_stream(shared, company, year));
    auto file = TRY(ScratchFile::create(*folder));
    std::string piece;
    while (true) {
      piece.clear();
      // The producer fills the piece and tells whether more follows. The last call can bring bytes
      // as well, so the piece is written before the flag is tested.
      const bool more = TRY(producer(piece));
      TRY(file.write(piece));
      if (!more) break;
    }
    TRY(file.close());
    TRY(archive->add_file("xaf-" + year_text + ".xml", file.path(), file.size()));
  }
  const fs::path root = documents::storage_root(pool);
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    TRY(archive->add_text("proefbalans-" + year_text + ".csv", TRY(trial_balance(c, company, year))));

    // Settings are read through c and not through the pool, so this block does not ask for a
    // second connection while it holds one. Without a stored name the company's id stands in for
    // it.
    const std::string name = storage::get_setting(c, company, "company_name", company);
    const std::string vat = storage::get_setting(c, company, "company_vat", "");
    const std::string kvk = storage::get_setting(c, company, "company_kvk", "");
    auto bookings = c.query_int("SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2",
                                company, year);
    // The count only informs the reader: a failed query prints 0 in the README instead of ending
    // the export. It covers all bookings of the year, while the documents below come from posted
    // ones only.
    const std::int64_t booking_count = bookings && *bookings ? **bookings : 0;
    std::string readme = "Accountants-export " + year_text + "\n" + std::string(50, '=') + "\n\n";
    readme += "Gegenereerd op: " + local_now("%Y-%m-%d %H:%M") + "\n";
    readme += "Bedrijf:        " + name + "\n";
    if (!vat.empty()) readme += "BTW-nummer:     " + vat + "\n";
    if (!kvk.empty()) readme += "KvK-nummer:     " + kvk + "\n";
    readme += "Boekjaar:       " + year_text + "\n";
    readme += "Boekingen:      " + std::to_string(booking_count) + "\n\n";
    readme += "Inhoud\n------\n";
    readme += "- xaf-" + year_text + ".xml       XAF 3.2 audit file (primaire bron)\n";
    readme += "- proefbalans-" + year_text + ".csv  Proefbalans (semicolon-separated, NL decimaal)\n";
    readme += "- README.txt           Dit bestand\n\n";
    readme += "De XAF is de authoritatieve bron voor de accountant.\n";
    readme += "De CSV is bedoeld voor snelle controle in Excel.\n";
    TRY(archive->add_text("README.txt", std::move(readme)));

    if (!include_attachments) return {};
    // The inner join leaves out documents without a booking, and its company condition keeps out a
    // document tied to another company's booking. Ordering by uploaded_at lets the earliest upload
    // have the entry name when two files of one booking share it.
    auto rows = c.prepare(
        "SELECT d.id, d.transaction_id, d.filename, d.storage_path FROM documents d JOIN transactions t "
        "ON t.id = d.transaction_id AND t.company_id = d.company_id WHERE d.company_id = ?1 AND t.fiscal_year = ?2 "
        "AND t.is_posted = 1 ORDER BY d.transaction_id, d.uploaded_at");
    if (!rows) return core::fail(DomainError::storage("attachments: " + rows.error().text()));
    rows->bind_all(company, year);
    while (true) {
      auto more = rows->step();
      if (!more) return core::fail(DomainError::storage("attachments: " + more.error().text()));
      if (!*more) break;
      const std::string id = rows->text_at(0);
      // The join has already matched this id, so the 0 only satisfies the optional.
      const std::int64_t booking = rows->optional_int64("transaction_id").value_or(0);
      // The booking number in front keeps equal file names of different bookings apart: a/b.pdf on
      // booking 12 becomes documents/12__a_b.pdf.
      const std::string entry =
          "documents/" + std::to_string(booking) + "__" + sanitize_entry_name(rows->text_at(2));
      // The boolean is passed over on purpose of the loop: a document that was left out does not
      // stop the others, while an error still does.
      TRY(add_document(*archive, c, root, entry, id, rows->optional_text("storage_path")));
    }
    return {};
  }));
  // Must come before the size is taken and before a handler reads the file, since only then is the
  // ZIP complete.
  TRY(archive->finish());
  std::error_code ec;
  const auto size = fs::file_size(archive->path(), ec);
  return Package{"accountant-bundle-" + company + "-" + year_text + ".zip", std::move(archive), ec ? 0 : size};
}

// ---- full export ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 30> kFullExportTables = {
    "relations",       "relation_bank_accounts", "ledger_accounts",      "vat_codes",
    "vat_rate_periods", "vat_return_mappings",   "ob_rubriek_mapping",   "fiscal_years",
    "fiscal_periods",  "journals",               "transactions",         "transaction_lines",
    "documents",       "booking_templates",      "bank_profiles",        "settings",
    "audit_log",       "exchange_rates",         "margin_goods",         "margin_period_totals",
    "annual_report_sections", "annual_report_section_accounts", "annual_report_texts", "stakeholders",
    "fixed_assets",    "account_suggestion_rules", "account_exclusion_rules", "partner_profit_shares",
    "ocr_supplier_rules", "budgets"};

// The json_object() arguments of the non-BLOB columns: 'c', "c" per column.
std::string json_object_pairs(const std::vector<std::string>& columns, std::string_view blanked = {}) {
  // For the columns id and value, with value blanked, this gives 'id', "id", 'value', ''. The
  // blanked column keeps its name in the object, so both forms of a row have the same fields.
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += "'" + column + "', ";
    out += column == blanked ? std::string("''") : storage::quote_identifier(column);
  }
  return out;
}

// One table's rows of the company as a JSON array, written row by row: the same bytes
// json_group_array() gives, without holding the table in memory.
Result<std::int64_t> dump_table(storage::Connection& c, std::string_view table, std::string_view company,
                                ScratchFile& out) {
  std::vector<std::string> columns;
  bool has_company = false;
  {
    // Asking the database for the columns brings a new column into the export without a change
    // here. The table name is formatted into the SQL text, so it must come from the fixed list, as
    // it does in full_export().
    auto info = c.prepare(fmt::format("SELECT name, type FROM pragma_table_info('{}')", table));
    if (!info) return core::fail(DomainError::storage(fmt::format("pragma {}: {}", table, info.error().text())));
    while (true) {
      auto more = info->step();
      if (!more) return core::fail(DomainError::storage(fmt::format("pragma {}: {}", table, more.error().text())));
      if (!*more) break;
      const std::string name = info->text_at(0);
      // json_object() takes no BLOB values, so these columns are left out by their declared type;
      // the bytes of documents reach the archive through add_document().
      if (core::equals_ci_ascii(info->text_at(1), "blob")) continue;
      if (name == "company_id") has_company = true;
      columns.push_back(name);
    }
  }
  if (!has_company) {
    TRY(out.write("[]"));
    return 0;
  }
  // Settings leave every secret out of the archive: its row stays, with an empty value.
  const bool settings = table == "settings";
  // A settings row comes back in three columns: the full object, the same object with an empty
  // value, and the key that decides between them. Any other table gives only the first.
  const std::string sql = fmt::format("SELECT json_object({}){} FROM {} WHERE company_id = ?1",
                                      json_object_pairs(columns),
                                      settings ? ", json_object(" + json_object_pairs(columns, "value") + "), key" : "",
                                      storage::quote_identifier(table));
  auto rows = c.prepare(sql);
  if (!rows) return core::fail(DomainError::storage(fmt::format("dump {}: {}", table, rows.error().text())));
  rows->bind_all(company);
  std::int64_t count = 0;
  std::string buffer = "[";
  while (true) {
    auto more = rows->step();
    if (!more) return core::fail(DomainError::storage(fmt::format("dump {}: {}", table, more.error().text())));
    if (!*more) break;
    // Judged by the count and not by the buffer, which can be empty in the middle of the table
    // after a flush.
    if (count > 0) buffer += ',';
    buffer += settings && storage::is_secret_setting(rows->text_at(2)) ? rows->text_at(1) : rows->text_at(0);
    ++count;
    // Flushing at 262,144 bytes keeps memory near that size plus one row, however long the table
    // is. The closing bracket follows after the loop, so a table without rows still gives [].
    if (buffer.size() >= 256 * 1024) {
      TRY(out.write(buffer));
      buffer.clear();
    }
  }
  buffer += ']';
  TRY(out.write(buffer));
  return count;
}

// The rights are settled first, and the resulting list then drives the dumps, the counts and the
// README, so the three agree. The manifest comes after the data because it reports totals gathered
// on the way.
Result<Response> full_export(const http::AppState& state, Request& request, const std::string& company) {
  std::vector<std::string_view> tables;
  for (std::string_view table : kFullExportTables) {
    if (may_read_table(state, request, company, table)) tables.push_back(table);
  }
  // The same right that admits documents.json to the list admits the files themselves.
  const bool documents = may_read_table(state, request, company, "documents");
  auto folder = TRY(ScratchFolder::create());
  auto archive = TRY(ZipArchive::create(folder));
  const fs::path root = documents::storage_root(*state.pool);
  Json counts = Json::object();
  std::int64_t attachment_bytes = 0;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    // Stands as it is when the companies table has no row for this id, so company.json is written
    // in either case.
    Json company_json = Json::object({{"id", company}});
    {
      auto row = c.prepare(
          "SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, country, created_at "
          "FROM companies WHERE id = ?1");
      if (!row) return core::fail(DomainError::storage("companies: " + row.error().text()));
      row->bind_all(company);
      auto found = row->step();
      if (!found) return core::fail(DomainError::storage("companies: " + found.error().text()));
      if (*found) {
        company_json = Json::object({{"id", row->optional_text("id").value_or("")},
                                     {"name", row->optional_text("name").value_or("")}});
        for (const char* column :
             {"tax_ident", "tax_registration_country", "street", "city", "postal_code", "country", "created_at"}) {
          company_json.set(column, row->optional_text(column));
        }
      }
    }
    TRY(archive->add_text("company.json", company_json.dump_pretty()));
    for (std::string_view table : tables) {
      auto file = TRY(ScratchFile::create(*folder));
      const std::int64_t count = TRY(dump_table(c, table, company, file));
      // Closed before its path and size go to the archive, so that the entry covers all that
      // dump_table() wrote.
      TRY(file.close());
      counts.set(table, count);
      TRY(archive->add_file(std::string(table) + ".json", file.path(), file.size()));
    }
    if (!documents) return {};
    // Takes every document of the company, with or without a booking, unlike the accountant
    // package. length(data) gives the size of a stored blob without fetching its bytes into this
    // loop.
    auto rows = c.prepare(
        "SELECT id, filename, storage_path, length(data) FROM documents WHERE company_id = ?1 ORDER BY uploaded_at");
    if (!rows) return core::fail(DomainError::storage("documents bytes: " + rows.error().text()));
    rows->bind_all(company);
    while (true) {
      auto more = rows->step();
      if (!more) return core::fail(DomainError::storage("documents bytes: " + more.error().text()));
      if (!*more) break;
      const std::string id = rows->text_at(0);
      // The id in front keeps documents with the same file name apart, in the layout that the
      // manifest states as attachments_layout.
      const std::string entry = "documents/" + sanitize_entry_name(id) + "__" + sanitize_entry_name(rows->text_at(1));
      const auto storage_path = rows->optional_text("storage_path");
      // Only documents that really went into the archive count towards the total: by their size on
      // disk when they have a path, otherwise by the length of the blob.
      if (TRY(add_document(*archive, c, root, entry, id, storage_path))) {
        std::error_code ec;
        if (storage_path) {
          if (auto path = documents::confined_path(root, *storage_path)) {
            attachment_bytes += static_cast<std::int64_t>(fs::file_size(*path, ec));
          }
        } else {
          attachment_bytes += rows->int64_at(3);
        }
      }
    }
    return {};
  }));
  // Built after the connection is given back, when the counts and the byte total are final. The
  // counts are moved into it and must not be used afterwards.
  Json manifest = Json::object({{"format", "quorvane-full-export"},
                                {"format_version", 2},
                                {"exported_at", core::now().to_rfc3339()},
                                {"company_id", company},
                                {"quorvane_version", kVersion},
                                {"row_counts", std::move(counts)},
                                {"attachments_layout", "documents/<id>__<filename>"},
                                {"attachments_total_bytes", attachment_bytes}});
  TRY(archive->add_text("manifest.json", manifest.dump_pretty()));
  std::string readme = "Quorvane volledige administratie-export\n" + std::string(40, '=') + "\n\n";
  readme += "Bedrijf:    " + company + "\n";
  readme += "Versie:     Quorvane " + std::string(kVersion) + "\n";
  readme += "Datum:      " + local_now("%Y-%m-%d %H:%M") + "\n\n";
  readme += "Deze ZIP bevat alle gegevens van dit bedrijf in JSON-formaat,\n";
  readme += "rechtstreeks gedumpt uit de database. Per tabel \u00e9\u00e9n bestand.\n";
  readme += "Dit is de anti-vendor-lock-in export: combineer met de XAF voor\n";
  readme += "een complete migratie naar een ander pakket.\n\n";
  readme += "Inhoud\n------\n";
  readme += "- company.json       Bedrijfsgegevens\n";
  readme += "- manifest.json      Metadata + record-counts\n";
  for (std::string_view table : tables) readme += "- " + std::string(table) + ".json\n";
  TRY(archive->add_text("README.txt", std::move(readme)));
  TRY(archive->finish());
  return archive_download(*archive, "quorvane-full-" + company + "-" + local_now("%Y-%m-%d") + ".zip");
}

// The error string sets its argument off with a bar, as in error.email_send_failed|reason=. A bar
// or ampersand in the mail error could be taken for part of that notation, so each becomes a
// space: a|b reads a b.
std::string reason_text(std::string text) {
  for (char& c : text) {
    if (c == '|' || c == '&') c = ' ';
  }
  return text;
}

}  // namespace

// A query that does not decode is answered with a finished rejection response; failures while
// building go up as errors through TRY.
Result<Response> get_accountant_export(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::AccountantExportQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // The download goes to its caller, who gets the documents only where the documents' own route
  // would hand them over.
  const bool attachments = query->include_attachments && may_read_table(state, request, company, "documents");
  Package package = TRY(build_accountant_package(*state.pool, state.pool, company, query->year, attachments));
  return archive_download(*package.archive, package.file_name);
}

// Checks come before work: the company, then the recipient, then the rate limit, then the archive.
// A request refused for its recipient thus uses up none of the limit, and one over the limit
// builds nothing.
Result<Response> post_accountant_email(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<EmailBundleBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // Everything below uses the company that admit() returns, since the id in the body may be
  // absent.
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // The books go to the company's own accountant; another address is for an administrator of
  // the installation only, so that an account cannot mail a company's books to itself.
  const std::string stored = storage::get_setting(*state.pool, company, "accountant_email", "");
  std::string recipient = stored;
  // An empty address counts as none given. The comparison with the stored one is exact, so a
  // difference in case alone already makes it another address.
  if (body->to && !body->to->empty()) {
    if (*body->to != stored && !http::may_name_any_recipient(state, request)) {
      return core::fail(DomainError::access_denied("error.access_denied.admin_only"));
    }
    recipient = *body->to;
  }
  if (recipient.empty()) return core::fail(DomainError::validation("error.accountant_email_missing"));
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "accountant_email",
                               "error.export.rate_limited"));

  Package package =
      TRY(build_accountant_package(*state.pool, state.pool, company, body->year, body->include_attachments));
  const std::string name = storage::get_setting(*state.pool, company, "company_name", company);
  const std::string year = std::to_string(body->year);
  const std::string subject = "Administratie " + year + " \u2014 " + name;
  std::string text;
  // A message of only blanks is treated like a missing one and gets the standard Dutch text.
  if (body->message && !core::is_blank(*body->message)) {
    text = *body->message;
  } else {
    text = "Beste,\n\nIn de bijlage vindt u de administratie over " + year + " van " + name +
           ".\n\nInhoud (ZIP):\n- xaf-" + year + ".xml (XAF 3.2 auditfile \u2014 primaire bron)\n- proefbalans-" +
           year + ".csv (Excel)\n- README.txt (metadata)\n\nMet vriendelijke groet,\nQuorvane (automatische verzending)\n";
  }
  // The whole ZIP is read into memory, as the attachment and for size_bytes in the reply. The
  // package owns the archive behind this path, so it has to live until the read is done.
  const std::string bytes = TRY(core::read_file_bytes(package.archive->path(), "zip finish: "));
  auto sent = mail::send_email_with_attachment(*state.pool, recipient, subject, text,
                                               {package.file_name, "application/zip", bytes});
  if (!sent) {
    return core::fail(DomainError::validation("error.email_send_failed|reason=" + reason_text(sent.error().text())));
  }
  // Reached only after the mail call succeeded, so a failed sending leaves no entry here.
  http::write_audit_log(*state.pool, company, "email", "accountant_package", year,
                        Json::object({{"to", recipient}, {"filename", package.file_name}}).dump());
  return Response::json(Json::object({{"status", "sent"},
                                      {"to", recipient},
                                      {"filename", package.file_name},
                                      {"size_bytes", static_cast<std::int64_t>(bytes.size())}}));
}

// The query is decoded before the limiter is asked, so a malformed request does not count, and the
// limiter is asked before any archive is begun.
Result<Response> get_full_export(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "full_export",
                               "error.export.rate_limited"));
  const std::string company = http::target_company(request);
  return full_export(state, request, company);
}

}  // namespace exchange
