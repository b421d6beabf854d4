// CAMT.053 read by a pull reader, one event at a time: no tree of the document is built, and each
// entry is handed out as soon as it is decoded, so a statement costs the reader one entry and its
// own few fields. Escape handling is ours: the five predefined entities and numeric character
// references are resolved and every other entity is refused, so a declared, external or nested
// entity can never expand; a document type declaration is passed over unread. Names are compared by their local part; elements the model does not name are
// skipped with all they hold, iteratively, however deep (up to the nesting the reader allows).
#include <fmt/format.h>

#include <cstring>

#include "bank/readers.hpp"
#include "core/text.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Result;
using core::xml::Event;
using core::xml::PullReader;

// Real statements nest about a dozen elements deep and spend well over 20 bytes on an element.
// Their entries take 400 to 2 500 bytes, so a real statement at the upload cap (64 MiB) holds up
// to about 170 000 entries. How many statements and entries a file may hand out is the caller's
// bound (kStatementRecordsMax).
constexpr core::xml::Limits kXmlLimits{.depth_max = 64, .elements_max = 4'000'000, .document_type_allowed = true};

DomainError decode_error(std::string_view reason) {
  return DomainError::import_error(fmt::format("CAMT.053 parse error: {}", reason));
}
DomainError missing(std::string_view name) { return decode_error(fmt::format("missing field `{}`", name)); }
DomainError duplicate(std::string_view name) { return decode_error(fmt::format("duplicate field `{}`", name)); }

// ---- the reader's events --------------------------------------------------------------------

Result<Event> next_event(PullReader& reader) {
  auto event = reader.next();
  if (!event) return core::fail(decode_error(event.error()));
  return *event;
}

Result<void> skip(PullReader& reader) {
  if (auto skipped = reader.skip_element(); !skipped) return core::fail(decode_error(skipped.error()));
  return {};
}

Result<void> append_piece(const PullReader& reader, std::string& out) {
  if (auto appended = reader.append_text(out); !appended) return core::fail(decode_error(appended.error()));
  return {};
}

// A text element: its character data and CDATA as written, outer white space included. A child
// element where text is expected fails.
Result<std::string> raw_text_of(PullReader& reader) {
  const std::string element(reader.local_name());
  std::string out;
  for (;;) {
    switch (TRY(next_event(reader))) {
      case Event::Text:
      case Event::CData:
        TRY(append_piece(reader, out));
        break;
      case Event::StartElement:
        return core::fail(decode_error(fmt::format("element `{}` holds the element `{}` where text is expected",
                                                   element, reader.local_name())));
      case Event::EndElement:
        return out;
      case Event::End:
        return core::fail(decode_error("the document ends inside an element"));
    }
  }
}

// A text element's text, outer white space removed.
Result<std::string> text_of(PullReader& reader) {
  std::string raw = TRY(raw_text_of(reader));
  const std::string_view trimmed = core::trim_xml_space(raw);
  if (trimmed.size() == raw.size()) return raw;
  return std::string(trimmed);
}

// ---- the record walker ---------------------------------------------------------------------

// Tracks which single-valued children a record has seen and where its list runs stand. Names
// given to once(), list_item() and require() are the table's own, which outlive the record.
class Children {
 public:
  Result<void> once(std::string_view name) {
    for (auto seen : seen_) {
      if (seen == name) return core::fail(duplicate(name));
    }
    seen_.push_back(name);
    return {};
  }
  // A list takes one run of consecutive siblings with the same written name; a later run is a
  // duplicate. Text other than white space directly after an item of the run is refused.
  Result<void> list_item(std::string_view name) {
    after_list_item_ = true;
    for (auto [list, closed] : lists_) {
      if (list == name) {
        if (closed && previous_ != current_) return core::fail(duplicate(name));
        return {};
      }
    }
    lists_.push_back({name, true});
    return {};
  }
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

  // The walker's bookkeeping around each child element, by its name as written.
  void begin(std::string_view written_name) {
    current_.assign(written_name);
    after_list_item_ = false;
  }
  void end() { previous_.swap(current_); }
  bool after_list_item() const { return after_list_item_; }

 private:
  std::vector<std::string_view> seen_;
  std::vector<std::pair<std::string_view, bool>> lists_;
  std::string previous_;
  std::string current_;
  bool after_list_item_ = false;
};

bool is_blank_piece(const PullReader& reader) {
  if (core::trim_xml_space(reader.raw()).empty()) return true;
  std::string text;
  if (!reader.append_text(text)) return false;
  return core::trim_xml_space(text).empty();
}

// Walks the children of the record whose start tag was just read, up to its end tag. `handle`
// gets each child's local name with the reader on its start tag and answers whether it read the
// child; a child it leaves is skipped whole.
template <class F>
Result<void> each_element(PullReader& reader, Children& children, F&& handle) {
  for (;;) {
    switch (TRY(next_event(reader))) {
      case Event::StartElement: {
        children.begin(reader.name());
        const std::string local(reader.local_name());
        if (!TRY(handle(std::string_view(local)))) TRY(skip(reader));
        children.end();
        break;
      }
      case Event::Text:
      case Event::CData:
        if (children.after_list_item() && !is_blank_piece(reader)) {
          std::string text;
          (void)reader.append_text(text);
          return core::fail(decode_error(
              fmt::format("character data `{}` after a list element", core::trim_xml_space(text))));
        }
        break;
      case Event::EndElement:
        return {};
      case Event::End:
        return core::fail(decode_error("the document ends inside an element"));
    }
  }
}

// ---- the document records -------------------------------------------------------------------

// A party (Dbtr, Cdtr, the account's Ownr): its name where it has one, and its BIC where the
// party is itself a bank (Agt, camt.053.001.08 on).
struct CamtParty {
  std::optional<std::string> name;
  std::optional<std::string> bic;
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
// The agents where ISO 20022 puts them, beside the parties (RltdAgts); the related parties may
// name them too.
struct CamtRelatedAgents {
  std::optional<CamtAgent> debtor_agent, creditor_agent;
};
struct CamtTransactionDetails {
  std::optional<CamtRelatedParties> parties;
  std::optional<CamtRelatedAgents> agents;
  std::optional<CamtRemittance> remittance;
};
// A date as the entry writes it: a date (Dt), or a date and time (DtTm).
struct CamtDate {
  std::string text;
  bool date_time = false;
};
struct CamtEntry {
  std::optional<std::string> account_servicer_ref;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
  std::string credit_debit;
  CamtDate booking_date;
  std::optional<CamtDate> value_date;
  std::optional<std::string> domain_code;
  // Of the NtryDtls list of TxDtls only the first is mapped; the others are decoded and dropped.
  std::optional<CamtTransactionDetails> first_details;
  std::optional<std::string> additional_info;
};
struct CamtBalance {
  std::optional<std::string> code;
  std::string amount;
  std::optional<std::string> currency;  // the Ccy attribute of its Amt
  std::optional<std::string> credit_debit;
};
// A balance's amount and whether its CdtDbtInd says debit (an overdrawn account).
struct CamtBalanceAmount {
  std::string amount;
  bool debit = false;
};
// What the statement takes from its balances, which are not kept: the amount of the first balance
// of each code it reads, and the first currency a balance names.
struct CamtBalances {
  std::optional<CamtBalanceAmount> opening;           // OPBD
  std::optional<CamtBalanceAmount> previous_closing;  // PRCD
  std::optional<CamtBalanceAmount> closing;           // CLBD
  std::optional<std::string> currency;

  void add(CamtBalance&& balance) {
    std::optional<CamtBalanceAmount>* amount = nullptr;
    if (balance.code == "OPBD") {
      amount = &opening;
    } else if (balance.code == "PRCD") {
      amount = &previous_closing;
    } else if (balance.code == "CLBD") {
      amount = &closing;
    }
    if (amount != nullptr && !*amount) {
      *amount = CamtBalanceAmount{std::move(balance.amount), balance.credit_debit == "DBIT"};
    }
    if (!currency && balance.currency && !balance.currency->empty()) currency = std::move(balance.currency);
  }
};
// A statement while it is read: its entries are handed out as soon as each is decoded and mapped,
// so only the statement's own fields and the span of its entry dates are kept.
struct CamtStatement {
  std::string iban;
  std::optional<std::string> owner_name;
  std::optional<std::string> currency;
  CamtBalances balances;
  std::optional<std::string> first_entry_currency;  // the first Ccy of an entry's Amt that is not empty
  std::size_t entries = 0;
  std::optional<core::Date> earliest, latest;
};

// The read of the whole document: where it hands out what it reads, and the first entry that
// cannot be mapped, which fails the read only once the document has decoded whole (nothing more
// is handed out after it).
struct CamtRead {
  StatementSink& sink;
  const core::Date& today;
  std::optional<DomainError> mapping_error;
};

Result<BankEntry> map_entry(CamtEntry&& source);

// Text of a single optional or required text child.
Result<void> take_text(PullReader& reader, Children& c, std::string_view name, std::optional<std::string>& out) {
  TRY(c.once(name));
  out = TRY(text_of(reader));
  return {};
}

// A financial institution's identification: its BIC, also given as BICFI.
Result<void> decode_institution(PullReader& reader, std::optional<std::string>& bic) {
  Children c;
  return each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    // BIC and BICFI are two names of one field.
    if (name != "BIC" && name != "BICFI") return false;
    TRY(take_text(reader, c, "BIC", bic));
    return true;
  });
}

// The name of a party stands in Nm; from camt.053.001.08 on the party is wrapped in Pty (a
// person or an organisation, with its Nm) or is a bank (Agt, with its FinInstnId). A party may
// be named by its address or identification alone, or not at all: its name is then absent.
Result<CamtParty> decode_party(PullReader& reader) {
  Children c;
  CamtParty party;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Nm") {
      TRY(take_text(reader, c, "Nm", party.name));
    } else if (name == "Pty") {
      TRY(c.once("Pty"));
      CamtParty inner = TRY(decode_party(reader));
      if (!party.name) party.name = std::move(inner.name);
    } else if (name == "Agt") {
      TRY(c.once("Agt"));
      Children agent;
      TRY(each_element(reader, agent, [&](std::string_view inner) -> Result<bool> {
        if (inner != "FinInstnId") return false;
        TRY(agent.once("FinInstnId"));
        TRY(decode_institution(reader, party.bic));
        return true;
      }));
    } else {
      return false;
    }
    return true;
  }));
  return party;
}

// An account identification: only its IBAN is read.
Result<std::optional<std::string>> decode_account_id(PullReader& reader) {
  Children c;
  std::optional<std::string> iban;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "IBAN") return false;
    TRY(take_text(reader, c, "IBAN", iban));
    return true;
  }));
  return iban;
}

Result<CamtPartyAccount> decode_party_account(PullReader& reader) {
  Children c;
  CamtPartyAccount account;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "Id") return false;
    TRY(c.once("Id"));
    account.iban = TRY(decode_account_id(reader));
    return true;
  }));
  return account;
}

Result<CamtAgent> decode_agent(PullReader& reader) {
  Children c;
  CamtAgent agent;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "FinInstnId") return false;
    TRY(c.once("FinInstnId"));
    TRY(decode_institution(reader, agent.bic));
    return true;
  }));
  return agent;
}

// The related agents, read as leniently as they were when they were passed over unread: of an
// agent or a BIC given twice the first counts.
Result<CamtRelatedAgents> decode_agents(PullReader& reader) {
  Children c;
  CamtRelatedAgents agents;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "DbtrAgt" && name != "CdtrAgt") return false;
    std::optional<CamtAgent>& agent = name == "DbtrAgt" ? agents.debtor_agent : agents.creditor_agent;
    if (agent) return false;
    agent.emplace();
    Children outer;
    TRY(each_element(reader, outer, [&](std::string_view outer_name) -> Result<bool> {
      if (outer_name != "FinInstnId") return false;
      Children inner;
      TRY(each_element(reader, inner, [&](std::string_view inner_name) -> Result<bool> {
        if ((inner_name != "BIC" && inner_name != "BICFI") || agent->bic) return false;
        agent->bic = TRY(text_of(reader));
        return true;
      }));
      return true;
    }));
    return true;
  }));
  return agents;
}

Result<CamtRelatedParties> decode_parties(PullReader& reader) {
  Children c;
  CamtRelatedParties parties;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Dbtr" || name == "Cdtr") {
      const bool debtor = name == "Dbtr";
      TRY(c.once(debtor ? "Dbtr" : "Cdtr"));
      (debtor ? parties.debtor : parties.creditor) = TRY(decode_party(reader));
    } else if (name == "DbtrAcct" || name == "CdtrAcct") {
      const bool debtor = name == "DbtrAcct";
      TRY(c.once(debtor ? "DbtrAcct" : "CdtrAcct"));
      (debtor ? parties.debtor_account : parties.creditor_account) = TRY(decode_party_account(reader));
    } else if (name == "DbtrAgt" || name == "CdtrAgt") {
      const bool debtor = name == "DbtrAgt";
      TRY(c.once(debtor ? "DbtrAgt" : "CdtrAgt"));
      (debtor ? parties.debtor_agent : parties.creditor_agent) = TRY(decode_agent(reader));
    } else {
      return false;
    }
    return true;
  }));
  return parties;
}

// The characters of UTF-8 text (the document is valid UTF-8 as a whole).
std::size_t characters_of(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The unstructured remittance, written in lines of at most 140 characters, read as one text in
// line order. Banks cut a long text at the 140th character, even inside a word, so a full line
// runs on into the next as written, with nothing put between; a shorter line ends where its
// writer ended it and is followed by one space. Empty lines are passed over.
class RemittanceLines {
 public:
  static constexpr std::size_t kLineCharacters = 140;

  void add(std::string_view raw) {
    const std::string_view trimmed = core::trim_xml_space(raw);
    if (trimmed.empty()) return;
    const bool full = characters_of(raw) >= kLineCharacters;
    if (!text_) {
      text_.emplace();
    } else if (!run_on_) {
      *text_ += ' ';
    }
    // After a full line the white space this line begins with is part of the text; a full line
    // keeps the white space it ends with for the line that follows.
    const std::size_t lead = run_on_ ? 0 : static_cast<std::size_t>(trimmed.data() - raw.data());
    const std::size_t end = full ? raw.size() : static_cast<std::size_t>(trimmed.data() - raw.data()) + trimmed.size();
    text_->append(raw.substr(lead, end - lead));
    run_on_ = full;
  }
  // Absent when no line held text; an empty line alone gives the empty text.
  std::optional<std::string> take(bool any_line) {
    if (!text_) return any_line ? std::optional<std::string>("") : std::nullopt;
    return std::string(core::trim_xml_space(*text_));
  }

 private:
  std::optional<std::string> text_;
  bool run_on_ = false;
};

Result<CamtRemittance> decode_remittance(PullReader& reader) {
  Children c;
  CamtRemittance remittance;
  RemittanceLines lines;
  bool any_line = false;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Ustrd") {
      TRY(c.list_item("Ustrd"));
      lines.add(TRY(raw_text_of(reader)));
      any_line = true;
      return true;
    }
    if (name != "Strd") return false;
    TRY(c.once("Strd"));
    Children structured;
    TRY(each_element(reader, structured, [&](std::string_view inner) -> Result<bool> {
      if (inner != "CdtrRefInf") return false;
      TRY(structured.once("CdtrRefInf"));
      Children reference;
      TRY(each_element(reader, reference, [&](std::string_view leaf_name) -> Result<bool> {
        if (leaf_name != "Ref") return false;
        TRY(take_text(reader, reference, "Ref", remittance.reference));
        return true;
      }));
      return true;
    }));
    return true;
  }));
  remittance.unstructured = lines.take(any_line);
  return remittance;
}

Result<CamtTransactionDetails> decode_transaction_details(PullReader& reader) {
  Children c;
  CamtTransactionDetails details;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "RltdPties") {
      TRY(c.once("RltdPties"));
      details.parties = TRY(decode_parties(reader));
    } else if (name == "RltdAgts" && !details.agents) {
      details.agents = TRY(decode_agents(reader));
    } else if (name == "RmtInf") {
      TRY(c.once("RmtInf"));
      details.remittance = TRY(decode_remittance(reader));
    } else {
      return false;
    }
    return true;
  }));
  return details;
}

Result<std::optional<CamtTransactionDetails>> decode_entry_details(PullReader& reader) {
  Children c;
  std::optional<CamtTransactionDetails> first;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "TxDtls") return false;
    TRY(c.list_item("TxDtls"));
    CamtTransactionDetails details = TRY(decode_transaction_details(reader));
    if (!first) first = std::move(details);
    return true;
  }));
  return first;
}

// Amt: its own text (beside skipped child elements) and the Ccy attribute, which is not used.
// Text that a child element interrupts and that goes on after it is a second value.
Result<std::string> decode_amount(PullReader& reader) {
  std::string text;
  std::string run;
  bool have_text = false;
  bool after_element = false;
  auto close_run = [&]() -> Result<void> {
    if (core::trim_xml_space(run).empty()) {
      run.clear();
      return {};
    }
    if (have_text && after_element) return core::fail(duplicate("$text"));
    text += run;
    have_text = true;
    run.clear();
    return {};
  };
  for (;;) {
    const Event event = TRY(next_event(reader));
    if (event == Event::Text) {
      TRY(append_piece(reader, run));
      continue;
    }
    // A CDATA section is a run of its own, as is the text on either side of it.
    TRY(close_run());
    switch (event) {
      case Event::CData:
        TRY(append_piece(reader, run));
        TRY(close_run());
        break;
      case Event::StartElement:
        after_element = true;
        TRY(skip(reader));
        break;
      case Event::EndElement:
        return std::string(core::trim_xml_space(text));
      default:
        return core::fail(decode_error("the document ends inside an element"));
    }
  }
}

std::optional<std::string> currency_attribute(const PullReader& reader) {
  for (const core::xml::Attribute& attribute : reader.attributes()) {
    if (core::xml::local_part(attribute.name) != "Ccy") continue;
    auto value = core::xml::attribute_value(attribute.raw_value, false);
    return std::string(core::trim_xml_space(value.value_or("")));
  }
  return std::nullopt;
}

// BookgDt and ValDt: a date (Dt) or a date and time (DtTm), one of the two, as text.
Result<CamtDate> decode_date(PullReader& reader) {
  Children c;
  std::optional<std::string> date;
  bool date_time = false;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "Dt" && name != "DtTm") return false;
    TRY(take_text(reader, c, "Dt", date));
    date_time = name == "DtTm";
    return true;
  }));
  TRY(c.require({"Dt"}));
  return CamtDate{std::move(*date), date_time};
}

Result<std::optional<std::string>> decode_bank_transaction_code(PullReader& reader) {
  Children c;
  std::optional<std::string> domain_code;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "Domn") return false;
    TRY(c.once("Domn"));
    Children domain;
    std::optional<std::string> code;
    TRY(each_element(reader, domain, [&](std::string_view inner) -> Result<bool> {
      if (inner != "Cd") return false;
      TRY(take_text(reader, domain, "Cd", code));
      return true;
    }));
    TRY(domain.require({"Cd"}));
    domain_code = code;
    return true;
  }));
  return domain_code;
}

Result<CamtEntry> decode_entry(PullReader& reader) {
  Children c;
  CamtEntry entry;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "AcctSvcrRef") {
      TRY(take_text(reader, c, "AcctSvcrRef", entry.account_servicer_ref));
    } else if (name == "AddtlNtryInf") {
      TRY(take_text(reader, c, "AddtlNtryInf", entry.additional_info));
    } else if (name == "Amt") {
      TRY(c.once("Amt"));
      entry.currency = currency_attribute(reader);
      entry.amount = TRY(decode_amount(reader));
    } else if (name == "CdtDbtInd") {
      TRY(c.once("CdtDbtInd"));
      entry.credit_debit = TRY(text_of(reader));
    } else if (name == "BookgDt") {
      TRY(c.once("BookgDt"));
      entry.booking_date = TRY(decode_date(reader));
    } else if (name == "ValDt") {
      TRY(c.once("ValDt"));
      entry.value_date = TRY(decode_date(reader));
    } else if (name == "BkTxCd") {
      TRY(c.once("BkTxCd"));
      entry.domain_code = TRY(decode_bank_transaction_code(reader));
    } else if (name == "NtryDtls") {
      TRY(c.once("NtryDtls"));
      entry.first_details = TRY(decode_entry_details(reader));
    } else {
      return false;
    }
    return true;
  }));
  TRY(c.require({"Amt", "CdtDbtInd", "BookgDt"}));
  return entry;
}

Result<CamtBalance> decode_balance(PullReader& reader) {
  Children c;
  CamtBalance balance;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Amt") {
      TRY(c.once("Amt"));
      balance.currency = currency_attribute(reader);
      balance.amount = TRY(decode_amount(reader));
      return true;
    }
    // Its side, read where it was passed over before: the first counts.
    if (name == "CdtDbtInd") {
      if (balance.credit_debit) return false;
      balance.credit_debit = TRY(text_of(reader));
      return true;
    }
    if (name != "Tp") return false;
    TRY(c.once("Tp"));
    Children type;
    TRY(each_element(reader, type, [&](std::string_view inner) -> Result<bool> {
      if (inner != "CdOrPrtry") return false;
      TRY(type.once("CdOrPrtry"));
      Children code;
      TRY(each_element(reader, code, [&](std::string_view leaf_name) -> Result<bool> {
        if (leaf_name != "Cd") return false;
        TRY(take_text(reader, code, "Cd", balance.code));
        return true;
      }));
      return true;
    }));
    TRY(type.require({"CdOrPrtry"}));
    return true;
  }));
  TRY(c.require({"Tp", "Amt"}));
  return balance;
}

Result<void> decode_account(PullReader& reader, CamtStatement& statement) {
  Children c;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Id") {
      TRY(c.once("Id"));
      statement.iban = TRY(decode_account_id(reader)).value_or("");
    } else if (name == "Ccy") {
      TRY(take_text(reader, c, "Ccy", statement.currency));
    } else if (name == "Ownr") {
      TRY(c.once("Ownr"));
      statement.owner_name = TRY(decode_party(reader)).name;
    } else {
      return false;
    }
    return true;
  }));
  return c.require({"Id"});
}

Result<CamtStatement> decode_statement(PullReader& reader, CamtRead& read) {
  Children c;
  CamtStatement statement;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name == "Acct") {
      TRY(c.once("Acct"));
      TRY(decode_account(reader, statement));
    } else if (name == "Bal") {
      TRY(c.list_item("Bal"));
      statement.balances.add(TRY(decode_balance(reader)));
    } else if (name == "Ntry") {
      TRY(c.list_item("Ntry"));
      CamtEntry entry = TRY(decode_entry(reader));
      if (!statement.first_entry_currency && entry.currency && !entry.currency->empty()) {
        statement.first_entry_currency = entry.currency;
      }
      // Once an entry has failed the read will fail; what follows is only decoded.
      if (read.mapping_error) return true;
      auto mapped = map_entry(std::move(entry));
      if (!mapped) {
        read.mapping_error = std::move(mapped).error();
        return true;
      }
      ++statement.entries;
      statement.earliest = statement.earliest ? std::min(*statement.earliest, mapped->date) : mapped->date;
      statement.latest = statement.latest ? std::max(*statement.latest, mapped->date) : mapped->date;
      TRY(read.sink.entry(std::move(*mapped)));
    } else {
      return false;
    }
    return true;
  }));
  TRY(c.require({"Acct"}));
  return statement;
}

BankStatement map_statement(CamtStatement&& source, const core::Date& today);

// The document element, whatever its name, with the reader on its start tag.
Result<void> decode_document(PullReader& reader, CamtRead& read) {
  Children c;
  TRY(each_element(reader, c, [&](std::string_view name) -> Result<bool> {
    if (name != "BkToCstmrStmt") return false;
    TRY(c.once("BkToCstmrStmt"));
    Children inner;
    TRY(each_element(reader, inner, [&](std::string_view inner_name) -> Result<bool> {
      if (inner_name != "Stmt") return false;
      TRY(inner.list_item("Stmt"));
      CamtStatement statement = TRY(decode_statement(reader, read));
      if (!read.mapping_error) TRY(read.sink.statement(map_statement(std::move(statement), read.today)));
      return true;
    }));
    return true;
  }));
  return c.require({"BkToCstmrStmt"});
}

// ---- mapping onto the statement model -------------------------------------------------------

// A balance whose CdtDbtInd says debit is an overdrawn account: its amount is negative.
std::optional<core::Decimal> balance_amount(const std::optional<CamtBalanceAmount>& balance) {
  if (!balance) return std::nullopt;
  auto amount = core::Decimal::parse_plain(balance->amount);
  if (!amount) return std::nullopt;
  return balance->debit ? amount->abs().negated() : *amount;
}

std::optional<std::string> statement_currency_of_amounts(const CamtStatement& statement) {
  if (statement.balances.currency) return statement.balances.currency;
  return statement.first_entry_currency;
}

BankStatement map_statement(CamtStatement&& source, const core::Date& today) {
  BankStatement statement;
  statement.account_iban = std::move(source.iban);
  statement.account_name = std::move(source.owner_name);
  // A statement that does not name its account's currency is in the currency of its amounts:
  // taking a Swiss franc statement for euros would book every line at the wrong value.
  statement.currency = source.currency.value_or(statement_currency_of_amounts(source).value_or("EUR"));
  statement.opening_balance = balance_amount(source.balances.opening)
                                  .or_else([&] { return balance_amount(source.balances.previous_closing); })
                                  .value_or(core::Decimal());
  statement.closing_balance = balance_amount(source.balances.closing).value_or(core::Decimal());
  // Every statement, the first included, spans its earliest to its latest entry date.
  statement.from_date = source.entries == 0 ? today : *source.earliest;
  statement.to_date = source.entries == 0 ? today : *source.latest;
  return statement;
}

// The counterparty is the other side of the movement: the debtor of money received (a credit
// entry), the creditor of money paid (a debit entry). Only where the entry names no party of that
// side at all (no party, account or agent, a party without a name counting as named) do the
// other side's fields stand in; a field that the chosen party lacks stays absent.
void take_parties(CamtEntry& source, BankEntry& entry) {
  if (!source.first_details) return;
  CamtTransactionDetails& first = *source.first_details;
  CamtRelatedParties no_parties;
  CamtRelatedAgents no_agents;
  CamtRelatedParties& p = first.parties ? *first.parties : no_parties;
  CamtRelatedAgents& a = first.agents ? *first.agents : no_agents;
  auto& debtor_agent = p.debtor_agent ? p.debtor_agent : a.debtor_agent;
  auto& creditor_agent = p.creditor_agent ? p.creditor_agent : a.creditor_agent;
  const bool debtor_named = p.debtor || p.debtor_account || debtor_agent;
  const bool creditor_named = p.creditor || p.creditor_account || creditor_agent;
  const bool credit = entry.credit_debit == CreditDebit::Credit;
  const bool debtor = credit ? debtor_named || !creditor_named : !creditor_named && debtor_named;
  auto& party = debtor ? p.debtor : p.creditor;
  auto& account = debtor ? p.debtor_account : p.creditor_account;
  auto& agent = debtor ? debtor_agent : creditor_agent;
  if (party) entry.counterparty_name = std::move(party->name);
  if (account) entry.counterparty_iban = std::move(account->iban);
  // The party's bank; where the entry names none, the party's own BIC when it is a bank itself.
  if (agent) {
    entry.counterparty_bic = std::move(agent->bic);
  } else if (party) {
    entry.counterparty_bic = std::move(party->bic);
  }
  if (first.remittance) {
    entry.description = std::move(first.remittance->unstructured).value_or("");
    entry.reference = std::move(first.remittance->reference);
  }
}

// The day of a date, or of a date and time as written: its first ten characters, in the offset
// the bank wrote, which are followed by the time.
Result<core::Date> date_of(const CamtDate& date) {
  if (!date.date_time) return parse_camt_date(date.text);
  const std::string_view text = core::trim_unicode(date.text);
  if (text.size() > 10 && text[10] != 'T') {
    return core::fail(DomainError::import_error(
        fmt::format("Invalid date '{}': a date and time has the time after a 'T'", date.text)));
  }
  auto day = core::Date::parse(text.substr(0, 10));
  if (!day) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", date.text, day.error())));
  return *day;
}

Result<BankEntry> map_entry(CamtEntry&& source) {
  BankEntry entry;
  entry.amount = TRY(parse_camt_amount(source.amount));
  entry.credit_debit = source.credit_debit == "CRDT" ? CreditDebit::Credit : CreditDebit::Debit;
  entry.date = TRY(date_of(source.booking_date));
  if (source.value_date) {
    if (auto value_date = date_of(*source.value_date)) entry.value_date = *value_date;
  }
  take_parties(source, entry);
  if (entry.description.empty() && source.additional_info) entry.description = std::move(*source.additional_info);
  entry.entry_id = std::move(source.account_servicer_ref);
  entry.transaction_type = std::move(source.domain_code);
  return entry;
}

}  // namespace

std::string strip_xmlns_attributes(std::string_view text) {
  std::string out(text);
  strip_xmlns_attributes_in_place(out);
  return out;
}

// What is kept is written to the front of the same buffer: it never runs ahead of what is read,
// so every byte is read before it can be overwritten.
void strip_xmlns_attributes_in_place(std::string& buffer, std::size_t from) {
  constexpr std::string_view kNeedle = " xmlns";
  const std::string_view text = std::string_view(buffer).substr(std::min(from, buffer.size()));
  char* const out = buffer.data();
  std::size_t kept = 0;  // out[0, kept) is what is kept so far
  std::size_t read = 0;  // the text from here on is not yet kept
  auto keep = [&](std::string_view piece) {
    std::memmove(out + kept, piece.data(), piece.size());
    kept += piece.size();
  };
  while (true) {
    // After a cut the needle may start in what was kept: look five characters back first.
    std::size_t match_in_out = std::string::npos;
    std::size_t after_match = 0;  // index in `text` just after the needle
    if (kept != 0) {
      const std::size_t tail_start = kept > 5 ? kept - 5 : 0;
      std::string window(out + tail_start, kept - tail_start);
      window.append(text.substr(read, 5));
      const std::size_t found = window.find(kNeedle);
      if (found != std::string::npos && found < kept - tail_start) {
        match_in_out = tail_start + found;
        after_match = read + (kNeedle.size() - (kept - match_in_out));
      }
    }
    if (match_in_out == std::string::npos) {
      const std::size_t found = text.find(kNeedle, read);
      if (found == std::string_view::npos) break;
      keep(text.substr(read, found - read));
      match_in_out = kept;
      after_match = found + kNeedle.size();
      keep(text.substr(found, kNeedle.size()));  // kept unless the cut goes through
      read = after_match;
    }
    const std::size_t equals = text.find('=', after_match);
    if (equals == std::string_view::npos) break;
    const char quote = equals + 1 < text.size() ? text[equals + 1] : '"';
    const std::size_t closing = equals + 2 <= text.size() ? text.find(quote, equals + 2) : std::string_view::npos;
    if (closing == std::string_view::npos) break;
    kept = match_in_out;
    read = closing + 1;
  }
  keep(text.substr(std::min(read, text.size())));
  buffer.resize(kept);
}

bool looks_like_xml(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && bytes[first] == '<';
}

Result<core::Decimal> parse_camt_amount(std::string_view text) {
  auto amount = core::Decimal::parse_plain(core::trim_unicode(text));
  if (!amount) return core::fail(DomainError::import_error(fmt::format("Invalid amount '{}': {}", text, amount.error())));
  return *amount;
}

namespace {

// The time-zone offset an xs:date may carry: "Z", or "+hh:mm" or "-hh:mm".
bool is_zone_offset(std::string_view text) {
  if (text == "Z") return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(text[1]) && digit(text[2]) && text[3] == ':' &&
         digit(text[4]) && digit(text[5]);
}

}  // namespace

// The date as written; a time-zone offset after it is no part of the day.
Result<core::Date> parse_camt_date(std::string_view text) {
  std::string_view day = core::trim_unicode(text);
  if (day.size() > 10 && is_zone_offset(day.substr(10))) day = day.substr(0, 10);
  auto date = core::Date::parse(day);
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  return *date;
}

Result<void> read_camt053(std::string& bytes, const core::Date& today, StatementSink& sink) {
  if (!core::is_valid_utf8(bytes)) {
    return core::fail(DomainError::import_error("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
  }
  strip_xmlns_attributes_in_place(bytes, std::string_view(bytes).starts_with("\xEF\xBB\xBF") ? 3 : 0);

  // The first element is the document element; what stands before it other than markup and
  // white space fails, and nothing after its end tag is read.
  PullReader reader(bytes, kXmlLimits);
  for (;;) {
    const Event event = TRY(next_event(reader));
    if (event == Event::StartElement) break;
    if (event == Event::End) return core::fail(decode_error("no document element"));
  }
  CamtRead read{.sink = sink, .today = today, .mapping_error = std::nullopt};
  TRY(decode_document(reader, read));
  if (read.mapping_error) return core::fail(std::move(*read.mapping_error));
  return {};
}

Result<BankStatementFile> parse_camt053(std::string_view bytes, const core::Date& today) {
  std::string text(bytes);
  StatementCollector collector;
  TRY(read_camt053(text, today, collector));
  return collector.take(SourceFormat::Camt053);
}

}  // namespace bank
