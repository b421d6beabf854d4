// CAMT.053 on pugixml. pugixml runs without its own escape handling (parse_escapes off) and never
// reads a DTD; this file resolves the five predefined entities and numeric character references
// itself and refuses every other entity, so a declared, external or nested entity can never
// expand. Names are compared by their local part; elements the model does not name are skipped.
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

#include "bank/readers.hpp"
#include "core/text.hpp"
#include "core/xml_text.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Result;

DomainError decode_error(std::string_view reason) {
  return DomainError::import_error(fmt::format("CAMT.053 parse error: {}", reason));
}
DomainError missing(std::string_view name) { return decode_error(fmt::format("missing field `{}`", name)); }
DomainError duplicate(std::string_view name) { return decode_error(fmt::format("duplicate field `{}`", name)); }

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// ---- text ----------------------------------------------------------------------------------

Result<void> append_resolved(std::string& out, std::string_view raw) {
  if (auto resolved = core::append_xml_resolved(out, raw); !resolved) {
    return core::fail(decode_error(resolved.error()));
  }
  return {};
}

// A text element: its character data and CDATA, outer white space removed. A child element
// where text is expected fails.
Result<std::string> text_of(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
        TRY(append_resolved(out, child.value()));
        break;
      case pugi::node_cdata:
        out += child.value();
        break;
      case pugi::node_element:
        return core::fail(decode_error(
            fmt::format("element `{}` holds the element `{}` where text is expected", local_name(node), local_name(child))));
      default:
        break;
    }
  }
  return std::string(core::trim_xml_space(out));
}

// ---- the record walker ---------------------------------------------------------------------

// Tracks which single-valued children a record has seen and where its list runs stand.
class Children {
 public:
  Result<void> once(std::string_view name) {
    for (auto seen : seen_) {
      if (seen == name) return core::fail(duplicate(name));
    }
    seen_.push_back(name);
    return {};
  }
  // A list takes one run of consecutive siblings; a later run is a duplicate.
  Result<void> list_item(std::string_view name, std::string_view written_name) {
    for (auto [list, closed] : lists_) {
      if (list == name) {
        if (closed && previous_ != written_name) return core::fail(duplicate(name));
        return {};
      }
    }
    lists_.push_back({name, true});
    return {};
  }
  void step(std::string_view written_name) { previous_ = written_name; }
  bool has(std::string_view name) const {
    for (auto seen : seen_) {
      if (seen == name) return true;
    }
    return false;
  }
  Result<void> require(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
      if (!has(name)) return core::fail(missing(name));
    }
    return {};
  }

 private:
  std::vector<std::string_view> seen_;
  std::vector<std::pair<std::string_view, bool>> lists_;
  std::string_view previous_;
};

template <class F>
Result<void> each_element(const pugi::xml_node& node, Children& children, F&& handle) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    TRY(handle(local_name(child), child));
    children.step(child.name());
  }
  return {};
}

// ---- the document records -------------------------------------------------------------------

struct CamtParty {
  std::string name;
};
struct CamtPartyAccount {
  std::optional<std::string> iban;  // of its Id
};
struct CamtAgent {
  std::optional<std::string> bic;  // of its FinInstnId
};
struct CamtRelatedParties {
  std::optional<CamtParty> debtor, creditor;
  std::optional<CamtPartyAccount> debtor_account, creditor_account;
  std::optional<CamtAgent> debtor_agent, creditor_agent;
};
struct CamtRemittance {
  std::optional<std::string> unstructured;
  std::optional<std::string> reference;
};
struct CamtTransactionDetails {
  std::optional<CamtRelatedParties> parties;
  std::optional<CamtRemittance> remittance;
};
struct CamtEntry {
  std::optional<std::string> account_servicer_ref;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
  std::string credit_debit;
  std::string booking_date;
  std::optional<std::string> value_date;
  std::optional<std::string> domain_code;
  std::optional<std::vector<CamtTransactionDetails>> details;  // NtryDtls with its TxDtls list
  std::optional<std::string> additional_info;
};
struct CamtBalance {
  std::optional<std::string> code;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
};
struct CamtStatement {
  std::string iban;
  std::optional<std::string> owner_name;
  std::optional<std::string> currency;
  std::vector<CamtBalance> balances;
  std::vector<CamtEntry> entries;
};

// Text of a single optional or required text child.
Result<void> take_text(Children& c, std::string_view name, const pugi::xml_node& node, std::optional<std::string>& out) {
  TRY(c.once(name));
  out = TRY(text_of(node));
  return {};
}

Result<CamtParty> decode_party(const pugi::xml_node& node) {
  Children c;
  CamtParty party;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Nm") {
      TRY(c.once(name));
      party.name = TRY(text_of(child));
    }
    return {};
  }));
  TRY(c.require({"Nm"}));
  return party;
}

// An account identification: only its IBAN is read.
Result<std::optional<std::string>> decode_account_id(const pugi::xml_node& node) {
  Children c;
  std::optional<std::string> iban;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "IBAN") TRY(take_text(c, name, child, iban));
    return {};
  }));
  return iban;
}

Result<CamtPartyAccount> decode_party_account(const pugi::xml_node& node) {
  Children c;
  CamtPartyAccount account;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Id") {
      TRY(c.once(name));
      account.iban = TRY(decode_account_id(child));
    }
    return {};
  }));
  return account;
}

Result<CamtAgent> decode_agent(const pugi::xml_node& node) {
  Children c;
  CamtAgent agent;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name != "FinInstnId") return {};
    TRY(c.once(name));
    Children inner;
    return each_element(child, inner, [&](std::string_view inner_name, const pugi::xml_node& leaf) -> Result<void> {
      // BIC and BICFI are two names of one field.
      if (inner_name == "BIC" || inner_name == "BICFI") TRY(take_text(inner, "BIC", leaf, agent.bic));
      return {};
    });
  }));
  return agent;
}

Result<CamtRelatedParties> decode_parties(const pugi::xml_node& node) {
  Children c;
  CamtRelatedParties parties;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Dbtr" || name == "Cdtr") {
      TRY(c.once(name));
      (name == "Dbtr" ? parties.debtor : parties.creditor) = TRY(decode_party(child));
    } else if (name == "DbtrAcct" || name == "CdtrAcct") {
      TRY(c.once(name));
      (name == "DbtrAcct" ? parties.debtor_account : parties.creditor_account) = TRY(decode_party_account(child));
    } else if (name == "DbtrAgt" || name == "CdtrAgt") {
      TRY(c.once(name));
      (name == "DbtrAgt" ? parties.debtor_agent : parties.creditor_agent) = TRY(decode_agent(child));
    }
    return {};
  }));
  return parties;
}

Result<CamtRemittance> decode_remittance(const pugi::xml_node& node) {
  Children c;
  CamtRemittance remittance;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Ustrd") return take_text(c, name, child, remittance.unstructured);
    if (name != "Strd") return {};
    TRY(c.once(name));
    Children structured;
    return each_element(child, structured, [&](std::string_view inner, const pugi::xml_node& info) -> Result<void> {
      if (inner != "CdtrRefInf") return {};
      TRY(structured.once(inner));
      Children reference;
      return each_element(info, reference, [&](std::string_view leaf_name, const pugi::xml_node& leaf) -> Result<void> {
        if (leaf_name == "Ref") TRY(take_text(reference, leaf_name, leaf, remittance.reference));
        return {};
      });
    });
  }));
  return remittance;
}

Result<CamtTransactionDetails> decode_transaction_details(const pugi::xml_node& node) {
  Children c;
  CamtTransactionDetails details;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "RltdPties") {
      TRY(c.once(name));
      details.parties = TRY(decode_parties(child));
    } else if (name == "RmtInf") {
      TRY(c.once(name));
      details.remittance = TRY(decode_remittance(child));
    }
    return {};
  }));
  return details;
}

Result<std::vector<CamtTransactionDetails>> decode_entry_details(const pugi::xml_node& node) {
  Children c;
  std::vector<CamtTransactionDetails> list;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name != "TxDtls") return {};
    TRY(c.list_item(name, child.name()));
    list.push_back(TRY(decode_transaction_details(child)));
    return {};
  }));
  return list;
}

// Amt: its own text (beside skipped child elements) and the Ccy attribute, which is not used.
Result<std::string> decode_amount(const pugi::xml_node& node) {
  std::string text;
  bool have_text = false;
  bool after_element = false;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) {
      after_element = true;
      continue;
    }
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    std::string run;
    if (child.type() == pugi::node_pcdata) {
      TRY(append_resolved(run, child.value()));
    } else {
      run = child.value();
    }
    if (core::trim_xml_space(run).empty()) continue;
    if (have_text && after_element) return core::fail(duplicate("$text"));
    text += run;
    have_text = true;
  }
  return std::string(core::trim_xml_space(text));
}

std::optional<std::string> currency_attribute(const pugi::xml_node& amount) {
  for (const pugi::xml_attribute& attribute : amount.attributes()) {
    std::string_view name = attribute.name();
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == "Ccy") return std::string(core::trim_xml_space(attribute.value()));
  }
  return std::nullopt;
}

// BookgDt and ValDt: only the Dt form of a date.
Result<std::string> decode_date(const pugi::xml_node& node) {
  Children c;
  std::optional<std::string> date;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Dt") TRY(take_text(c, name, child, date));
    return {};
  }));
  TRY(c.require({"Dt"}));
  return *date;
}

Result<std::optional<std::string>> decode_bank_transaction_code(const pugi::xml_node& node) {
  Children c;
  std::optional<std::string> domain_code;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name != "Domn") return {};
    TRY(c.once(name));
    Children domain;
    std::optional<std::string> code;
    TRY(each_element(child, domain, [&](std::string_view inner, const pugi::xml_node& leaf) -> Result<void> {
      if (inner == "Cd") TRY(take_text(domain, inner, leaf, code));
      return {};
    }));
    TRY(domain.require({"Cd"}));
    domain_code = code;
    return {};
  }));
  return domain_code;
}

Result<CamtEntry> decode_entry(const pugi::xml_node& node) {
  Children c;
  CamtEntry entry;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "AcctSvcrRef") return take_text(c, name, child, entry.account_servicer_ref);
    if (name == "AddtlNtryInf") return take_text(c, name, child, entry.additional_info);
    if (name == "Amt") {
      TRY(c.once(name));
      entry.amount = TRY(decode_amount(child));
      entry.currency = currency_attribute(child);
    } else if (name == "CdtDbtInd") {
      TRY(c.once(name));
      entry.credit_debit = TRY(text_of(child));
    } else if (name == "BookgDt") {
      TRY(c.once(name));
      entry.booking_date = TRY(decode_date(child));
    } else if (name == "ValDt") {
      TRY(c.once(name));
      entry.value_date = TRY(decode_date(child));
    } else if (name == "BkTxCd") {
      TRY(c.once(name));
      entry.domain_code = TRY(decode_bank_transaction_code(child));
    } else if (name == "NtryDtls") {
      TRY(c.once(name));
      entry.details = TRY(decode_entry_details(child));
    }
    return {};
  }));
  TRY(c.require({"Amt", "CdtDbtInd", "BookgDt"}));
  return entry;
}

Result<CamtBalance> decode_balance(const pugi::xml_node& node) {
  Children c;
  CamtBalance balance;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Amt") {
      TRY(c.once(name));
      balance.amount = TRY(decode_amount(child));
      balance.currency = currency_attribute(child);
    } else if (name == "Tp") {
      TRY(c.once(name));
      Children type;
      TRY(each_element(child, type, [&](std::string_view inner, const pugi::xml_node& code_node) -> Result<void> {
        if (inner != "CdOrPrtry") return {};
        TRY(type.once(inner));
        Children code;
        return each_element(code_node, code, [&](std::string_view leaf_name, const pugi::xml_node& leaf) -> Result<void> {
          if (leaf_name == "Cd") TRY(take_text(code, leaf_name, leaf, balance.code));
          return {};
        });
      }));
      TRY(type.require({"CdOrPrtry"}));
    }
    return {};
  }));
  TRY(c.require({"Tp", "Amt"}));
  return balance;
}

Result<void> decode_account(const pugi::xml_node& node, CamtStatement& statement) {
  Children c;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Id") {
      TRY(c.once(name));
      statement.iban = TRY(decode_account_id(child)).value_or("");
    } else if (name == "Ccy") {
      TRY(take_text(c, name, child, statement.currency));
    } else if (name == "Ownr") {
      TRY(c.once(name));
      statement.owner_name = TRY(decode_party(child)).name;
    }
    return {};
  }));
  return c.require({"Id"});
}

Result<CamtStatement> decode_statement(const pugi::xml_node& node) {
  Children c;
  CamtStatement statement;
  TRY(each_element(node, c, [&](std::string_view name, const pugi::xml_node& child) -> Result<void> {
    if (name == "Acct") {
      TRY(c.once(name));
      TRY(decode_account(child, statement));
    } else if (name == "Bal") {
      TRY(c.list_item(name, child.name()));
      statement.balances.push_back(TRY(decode_balance(child)));
    } else if (name == "Ntry") {
      TRY(c.list_item(name, child.name()));
      statement.entries.push_back(TRY(decode_entry(child)));
    }
    return {};
  }));
  TRY(c.require({"Acct"}));
  return statement;
}

Result<std::vector<CamtStatement>> decode_document(const pugi::xml_node& root) {
  Children c;
  std::vector<CamtStatement> statements;
  TRY(each_element(root, c, [&](std::string_view name, const pugi::xml_node& group) -> Result<void> {
    if (name != "BkToCstmrStmt") return {};
    TRY(c.once(name));
    Children inner;
    return each_element(group, inner, [&](std::string_view inner_name, const pugi::xml_node& child) -> Result<void> {
      if (inner_name != "Stmt") return {};
      TRY(inner.list_item(inner_name, child.name()));
      statements.push_back(TRY(decode_statement(child)));
      return {};
    });
  }));
  TRY(c.require({"BkToCstmrStmt"}));
  return statements;
}

// ---- mapping onto the statement model -------------------------------------------------------

std::optional<core::Decimal> find_camt_balance(const std::vector<CamtBalance>& balances, std::string_view code) {
  for (const auto& balance : balances) {
    if (balance.code && *balance.code == code) {
      auto amount = core::Decimal::parse_plain(balance.amount);
      if (!amount) return std::nullopt;
      return *amount;
    }
  }
  return std::nullopt;
}

std::optional<std::string> statement_currency_of_amounts(const CamtStatement& statement) {
  for (const auto& balance : statement.balances) {
    if (balance.currency && !balance.currency->empty()) return balance.currency;
  }
  for (const auto& entry : statement.entries) {
    if (entry.currency && !entry.currency->empty()) return entry.currency;
  }
  return std::nullopt;
}

void take_parties(const CamtEntry& source, BankEntry& entry) {
  if (!source.details || source.details->empty()) return;
  const CamtTransactionDetails& first = source.details->front();
  if (first.parties) {
    const auto& p = *first.parties;
    if (p.creditor) {
      entry.counterparty_name = p.creditor->name;
    } else if (p.debtor) {
      entry.counterparty_name = p.debtor->name;
    }
    const auto& account = p.creditor_account ? p.creditor_account : p.debtor_account;
    if (account) entry.counterparty_iban = account->iban;
    const auto& agent = p.creditor_agent ? p.creditor_agent : p.debtor_agent;
    if (agent) entry.counterparty_bic = agent->bic;
  }
  if (first.remittance) {
    entry.description = first.remittance->unstructured.value_or("");
    entry.reference = first.remittance->reference;
  }
}

Result<BankEntry> map_entry(const CamtEntry& source) {
  BankEntry entry;
  entry.amount = TRY(parse_camt_amount(source.amount));
  entry.credit_debit = source.credit_debit == "CRDT" ? CreditDebit::Credit : CreditDebit::Debit;
  entry.date = TRY(parse_camt_date(source.booking_date));
  if (source.value_date) {
    if (auto value_date = parse_camt_date(*source.value_date)) entry.value_date = *value_date;
  }
  take_parties(source, entry);
  if (entry.description.empty() && source.additional_info) entry.description = *source.additional_info;
  entry.entry_id = source.account_servicer_ref;
  entry.transaction_type = source.domain_code;
  return entry;
}

std::string position_text(std::string_view text, std::ptrdiff_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

std::string strip_xmlns_attributes(std::string_view text) {
  constexpr std::string_view kNeedle = " xmlns";
  std::string out;
  out.reserve(text.size());
  std::size_t read = 0;  // the text from here on is not yet in `out`
  while (true) {
    // After a cut the needle may start in what was kept: look five characters back first.
    std::size_t match_in_out = std::string::npos;
    std::size_t after_match = 0;  // index in `text` just after the needle
    if (!out.empty()) {
      const std::size_t tail_start = out.size() > 5 ? out.size() - 5 : 0;
      std::string window = out.substr(tail_start);
      window.append(text.substr(read, 5));
      const std::size_t found = window.find(kNeedle);
      if (found != std::string::npos && found < out.size() - tail_start) {
        match_in_out = tail_start + found;
        after_match = read + (kNeedle.size() - (out.size() - match_in_out));
      }
    }
    if (match_in_out == std::string::npos) {
      const std::size_t found = text.find(kNeedle, read);
      if (found == std::string_view::npos) break;
      out.append(text.substr(read, found - read));
      read = found;
      match_in_out = out.size();
      after_match = found + kNeedle.size();
      out.append(kNeedle);  // kept unless the cut goes through
      read = after_match;
    }
    const std::size_t equals = text.find('=', after_match);
    if (equals == std::string_view::npos) break;
    const char quote = equals + 1 < text.size() ? text[equals + 1] : '"';
    const std::size_t closing = equals + 2 <= text.size() ? text.find(quote, equals + 2) : std::string_view::npos;
    if (closing == std::string_view::npos) break;
    out.resize(match_in_out);
    read = closing + 1;
  }
  out.append(text.substr(std::min(read, text.size())));
  return out;
}

Result<core::Decimal> parse_camt_amount(std::string_view text) {
  auto amount = core::Decimal::parse_plain(core::trim_unicode(text));
  if (!amount) return core::fail(DomainError::import_error(fmt::format("Invalid amount '{}': {}", text, amount.error())));
  return *amount;
}

Result<core::Date> parse_camt_date(std::string_view text) {
  auto date = core::Date::parse(core::trim_unicode(text));
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  return *date;
}

Result<BankStatementFile> parse_camt053(std::string_view bytes, const core::Date& today) {
  if (!core::is_valid_utf8(bytes)) {
    return core::fail(DomainError::import_error("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
  }
  std::string_view body = bytes;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string text = strip_xmlns_attributes(body);

  // No escapes (resolved above, predefined ones only), no DOCTYPE node, no DTD ever read.
  pugi::xml_document document;
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return core::fail(decode_error(fmt::format("{} at {}", parsed.description(), position_text(text, parsed.offset))));
  }
  pugi::xml_node root;
  for (const pugi::xml_node& child : document.children()) {
    if (child.type() == pugi::node_element) {
      root = child;
      break;
    }
    if (child.type() == pugi::node_pcdata && !core::trim_xml_space(child.value()).empty()) {
      return core::fail(decode_error("character data before the document element"));
    }
  }
  if (!root) return core::fail(decode_error("no document element"));
  const std::vector<CamtStatement> decoded = TRY(decode_document(root));

  BankStatementFile file;
  file.source_format = SourceFormat::Camt053;
  for (const CamtStatement& source : decoded) {
    BankStatement statement;
    statement.account_iban = source.iban;
    statement.account_name = source.owner_name;
    // A statement that does not name its account's currency is in the currency of its amounts:
    // taking a Swiss franc statement for euros would book every line at the wrong value.
    statement.currency = source.currency.value_or(statement_currency_of_amounts(source).value_or("EUR"));
    statement.opening_balance =
        find_camt_balance(source.balances, "OPBD").or_else([&] { return find_camt_balance(source.balances, "PRCD"); })
            .value_or(core::Decimal());
    statement.closing_balance = find_camt_balance(source.balances, "CLBD").value_or(core::Decimal());
    for (const CamtEntry& entry : source.entries) statement.entries.push_back(TRY(map_entry(entry)));
    if (statement.entries.empty()) {
      statement.from_date = today;
      statement.to_date = today;
    } else {
      // Every statement, the first included, spans its earliest to its latest entry date.
      core::Date earliest = statement.entries.front().date;
      core::Date latest = earliest;
      for (const auto& entry : statement.entries) {
        earliest = std::min(earliest, entry.date);
        latest = std::max(latest, entry.date);
      }
      statement.from_date = earliest;
      statement.to_date = latest;
    }
    file.statements.push_back(std::move(statement));
  }
  return file;
}

}  // namespace bank
