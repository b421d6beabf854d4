// CAMT.053 read by a pull reader, one event at a time: no tree of the document is built, and each
// entry is handed out as soon as it is decoded, so a statement costs the reader one entry and its
// own few fields. Escape handling is ours: the five predefined entities and numeric character
// references are resolved and every other entity is refused, so a declared, external or nested
// entity can never expand; a document type declaration is passed over unread. Names are compared
// by their local part; elements the model does not name are skipped with all they hold,
// iteratively, however deep (up to the nesting the reader allows).
//
// This file reads the statement, its account, balances and entries; the decoding rules are in
// camt053_decoder, an entry's details in camt053_details, the mapping onto the statement model in
// camt053_map, and the texts read before and beside the document in camt053_text.
#include <fmt/format.h>

#include <algorithm>

#include "bank/camt053_records.hpp"
#include "bank/readers.hpp"
#include "core/text.hpp"
#include "core/xml_text.hpp"

namespace bank {

namespace camt {
namespace {

// Real statements nest about a dozen elements deep and spend well over 20 bytes on an element.
// Their entries take 400 to 2 500 bytes, so a real statement at the upload cap (64 MiB) holds up
// to about 170 000 entries. How many statements and entries a file may hand out is the caller's
// bound (kStatementRecordsMax).
constexpr core::xml::Limits kXmlLimits{.depth_max = 64, .elements_max = 4'000'000, .document_type_allowed = true};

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

// The read of the whole document: where it hands out what it reads, and the first entry that
// cannot be mapped, which fails the read only once the document has decoded whole (nothing more
// is handed out after it).
struct CamtRead {
  StatementSink& sink;
  const core::Date& today;
  std::optional<DomainError> mapping_error;
};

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

}  // namespace
}  // namespace camt

using camt::CamtRead;
using camt::Event;
using camt::PullReader;
using core::DomainError;
using core::Result;

Result<void> read_camt053(std::string& bytes, const core::Date& today, StatementSink& sink) {
  if (!core::is_valid_utf8(bytes)) {
    return core::fail(DomainError::import_error("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
  }
  strip_xmlns_attributes_in_place(bytes, std::string_view(bytes).starts_with("\xEF\xBB\xBF") ? 3 : 0);

  // The first element is the document element; what stands before it other than markup and
  // white space fails, and nothing after its end tag is read.
  PullReader reader(bytes, camt::kXmlLimits);
  for (;;) {
    const Event event = TRY(camt::next_event(reader));
    if (event == Event::StartElement) break;
    if (event == Event::End) return core::fail(camt::decode_error("no document element"));
  }
  CamtRead read{.sink = sink, .today = today, .mapping_error = std::nullopt};
  TRY(camt::decode_document(reader, read));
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
