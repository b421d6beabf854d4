/*
 * Stores and reads relations, which span two tables: the relations row and the rows of
 * relation_bank_accounts that carry its company and id. Reads turn a row into a Relation through
 * relation_from_row and then add the accounts with load_relation_bank_accounts; insert and update
 * share bind_relation and insert_bank_accounts. Errors travel up through TRY, so the first failing
 * statement ends an operation and leaves the undoing of earlier ones to the caller's transaction.
 */
#include <fmt/format.h>

#include "storage/paging.hpp"
#include "storage/repositories.hpp"

namespace storage {

namespace {

using core::DomainError;
using core::Result;

// Reads columns by name, so the order SELECT * gives them in does not matter. bank_accounts stays
// empty here, since it lives in another table; the callers fill it.
Result<Relation> relation_from_row(const Statement& row) {
  Relation r;
  // A NULL postal street means no postal address, whatever the other postal columns hold.
  if (auto postal_street = row.optional_text("postal_address_street")) {
    // Only the street decides: a row with street "Kade 1" and a NULL city gives an address with
    // city "", which bind_relation later writes back as an empty text, not NULL.
    r.postal_address = Address{*postal_street, row.optional_text("postal_address_city").value_or(""),
                               row.optional_text("postal_address_postal_code").value_or(""),
                               row.optional_text("postal_address_country").value_or("")};
  }
  r.company_id = TRY(row.text("company_id"));
  r.id = TRY(row.text("id"));
  r.name = TRY(row.text("name"));
  r.tax_registration_country = TRY(row.text("tax_registration_country"));
  r.street_address.street = TRY(row.text("street_address_street"));
  r.street_address.city = TRY(row.text("street_address_city"));
  r.street_address.postal_code = TRY(row.text("street_address_postal_code"));
  r.street_address.country = TRY(row.text("street_address_country"));
  r.contact = row.optional_text("contact");
  r.telephone = row.optional_text("telephone");
  r.fax = row.optional_text("fax");
  r.email = row.optional_text("email");
  r.website = row.optional_text("website");
  r.commerce_nr = row.optional_text("commerce_nr");
  r.tax_ident = row.optional_text("tax_ident");
  return r;
}

// Plain inserts without a look at rows already there, which is why update_relation deletes the old
// ones first. An empty list succeeds without touching the database.
Result<void> insert_bank_accounts(Connection& c, const Relation& r) {
  for (const auto& account : r.bank_accounts) {
    TRY(c.execute("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id) "
                  "VALUES (?1, ?2, ?3, ?4)",
                  r.company_id, r.id, account.account_nr, account.bank_id));
  }
  return {};
}

// Binds ?1..?19 in the column order of the insert and the update.
void bind_relation(Statement& s, const Relation& r) {
  // Takes a pointer to the Address member to read. Without a postal address all four calls give
  // nullopt, so the street is stored as NULL and relation_from_row finds no address again.
  auto postal = [&r](std::string Address::*field) -> std::optional<std::string> {
    if (!r.postal_address) return std::nullopt;
    return (*r.postal_address).*field;
  };
  s.bind_all(r.company_id, r.id, r.name, r.contact, r.telephone, r.fax, r.email, r.website, r.commerce_nr,
             r.tax_registration_country, r.tax_ident, r.street_address.street, r.street_address.city,
             r.street_address.postal_code, r.street_address.country, postal(&Address::street),
             postal(&Address::city), postal(&Address::postal_code), postal(&Address::country));
}

}  // namespace

Result<std::vector<BankAccount>> load_relation_bank_accounts(Connection& c, std::string_view company_id,
                                                             std::string_view relation_id) {
  auto query = TRY(c.prepare(
      "SELECT account_nr, bank_id FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2"));
  query.bind_all(company_id, relation_id);
  std::vector<BankAccount> accounts;
  while (TRY(query.step())) {
    accounts.push_back(BankAccount{TRY(query.text("account_nr")), query.optional_text("bank_id")});
  }
  return accounts;
}

Result<std::optional<Relation>> find_relation(Connection& c, std::string_view company_id,
                                              std::string_view relation_id) {
  Relation r;
  {
    auto query = TRY(c.prepare("SELECT * FROM relations WHERE company_id = ?1 AND id = ?2"));
    query.bind_all(company_id, relation_id);
    // No row is a success holding an empty optional; an error is kept for a query that failed.
    if (!TRY(query.step())) return std::optional<Relation>{};
    r = TRY(relation_from_row(query));
  }
  r.bank_accounts = TRY(load_relation_bank_accounts(c, company_id, relation_id));
  return std::optional<Relation>{std::move(r)};
}

Result<PaginatedResult<Relation>> list_relations(Connection& c, std::string_view company_id,
                                                 const std::optional<std::string>& search, const PageRequest& page) {
  std::string_view condition = search ? "AND (name LIKE ?2 OR id LIKE ?2)" : "";
  std::string pattern = search ? paging::like_pattern(*search) : "";

  PaginatedResult<Relation> result;
  result.page = page.page;
  result.per_page = page.per_page;
  {
    auto count = TRY(c.prepare(fmt::format("SELECT COUNT(*) FROM relations WHERE company_id = ?1 {}", condition)));
    count.bind(1, company_id);
    // The count has a ?2 only when there is a search, so binding it otherwise would be out of
    // range. The page query below can bind it in both cases: SQLite numbers parameters up to the
    // highest one used, and ?4 makes index 2 exist.
    if (search) count.bind(2, pattern);
    if (TRY(count.step())) result.total = count.int64_at(0);
  }
  // Pairs of the name a caller sorts by and the column that goes into the SQL; "city" stands for
  // street_address_city. Column names cannot be bound as parameters, so they are formatted in.
  auto column = paging::sort_column(page.sort_by,
                                    {{"name", "name"}, {"email", "email"}, {"telephone", "telephone"},
                                     {"tax_ident", "tax_ident"}, {"city", "street_address_city"}},
                                    "id");
  auto direction = paging::sort_direction(page.sort_dir, "desc", "DESC", "ASC");
  {
    auto query = TRY(c.prepare(fmt::format(
        "SELECT * FROM relations WHERE company_id = ?1 {} ORDER BY {} {} LIMIT ?3 OFFSET ?4", condition, column,
        direction)));
    query.bind(1, company_id).bind(2, pattern);
    query.bind(3, static_cast<std::int64_t>(page.per_page));
    query.bind(4, paging::offset(page.page, page.per_page));
    while (TRY(query.step())) result.items.push_back(TRY(relation_from_row(query)));
  }
  // Runs once the page statement is gone, with one query per relation: a page of 50 relations
  // takes 50 more.
  for (auto& r : result.items) r.bank_accounts = TRY(load_relation_bank_accounts(c, company_id, r.id));
  return result;
}

Result<void> insert_relation(Connection& c, const Relation& r) {
  auto insert = TRY(c.prepare(
      "INSERT INTO relations (company_id, id, name, contact, telephone, fax, email, website, commerce_nr, "
      "tax_registration_country, tax_ident, street_address_street, street_address_city, "
      "street_address_postal_code, street_address_country, postal_address_street, postal_address_city, "
      "postal_address_postal_code, postal_address_country) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)"));
  bind_relation(insert, r);
  TRY(insert.run());
  return insert_bank_accounts(c, r);
}

Result<void> update_relation(Connection& c, const Relation& r) {
  {
    // ?1 and ?2 appear only in the WHERE clause here, so the binding order of the insert fits and
    // an update never changes the company or the id.
    auto update = TRY(c.prepare(
        "UPDATE relations SET name = ?3, contact = ?4, telephone = ?5, fax = ?6, email = ?7, website = ?8, "
        "commerce_nr = ?9, tax_registration_country = ?10, tax_ident = ?11, street_address_street = ?12, "
        "street_address_city = ?13, street_address_postal_code = ?14, street_address_country = ?15, "
        "postal_address_street = ?16, postal_address_city = ?17, postal_address_postal_code = ?18, "
        "postal_address_country = ?19, updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2"));
    bind_relation(update, r);
    TRY(update.run());
  }
  // The given list replaces the stored one: with A and B stored and B and C given, both old rows
  // go and B and C are inserted.
  TRY(c.execute("DELETE FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2", r.company_id, r.id));
  return insert_bank_accounts(c, r);
}

Result<void> remove_relation(Connection& c, std::string_view company_id, std::string_view relation_id) {
  // The count guards the delete, and both must see the same data, so that no line can be added
  // between them.
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND relation_id = ?2",
                               company_id, relation_id))
                   .value_or(0);
  if (count > 0) {
    return core::fail(DomainError::validation(
        fmt::format("Cannot delete relation '{}': {} transaction lines reference it", relation_id, count)));
  }
  TRY(c.execute("DELETE FROM relations WHERE company_id = ?1 AND id = ?2", company_id, relation_id));
  return {};
}

Result<bool> relation_exists(Connection& c, std::string_view company_id, std::string_view relation_id) {
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM relations WHERE company_id = ?1 AND id = ?2", company_id,
                               relation_id));
  return count.value_or(0) > 0;
}

}  // namespace storage
