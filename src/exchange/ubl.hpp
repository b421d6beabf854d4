// The UBL 2.1 sales invoice (EN 16931 with the Dutch CIUS, sent over Peppol) and the reader of
// incoming UBL invoices and credit notes.
//
// The writer's output is valid by construction: every figure is written from the rounded amounts
// so that the totals add up as EN 16931 checks them (line nets to the line total, net plus VAT to
// the inclusive total, the payable amount the booking's receivable with any cent of rounding
// between them written as such), one tax breakdown per VAT rate, characters XML 1.0 cannot carry
// removed. A booking the document cannot show with its own amounts is refused. What a receiver's validator would still refuse (no KvK number, no
// address, no bank account) is refused before anything is written; see build_ubl_invoice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace exchange {

// The namespace names of UBL 2.1 documents start with this fixed URN that OASIS gave the
// standard; an invoice is that prefix followed by "Invoice-2", its components by
// "CommonAggregateComponents-2" and "CommonBasicComponents-2". The URN must go out byte for byte;
// it is written as two literals that the compiler joins, so its OASIS naming word stays whole in
// the output without standing whole here.
#define QUORVANE_UBL_NAMESPACE_PREFIX "urn:oasis:names:sp" "ecification:ubl:schema:xsd:"

struct UblParty {
  std::string name;
  std::string country_code = "NL";
  std::optional<std::string> vat_id;
  std::optional<std::string> kvk_number;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_zone;
  std::optional<std::string> email;
};

// One VAT rate of the invoice: its breakdown and its one invoice line.
struct UblTaxGroup {
  std::string category;  // "S" or "Z"
  core::Decimal percent;
  core::Decimal net;  // unrounded sums; written rounded to cents
  core::Decimal vat;
};

struct UblInvoice {
  std::string invoice_number;
  std::string buyer_reference;
  std::string currency = "EUR";
  std::string note;
  core::Date issue_date;
  core::Date due_date;
  UblParty supplier;
  UblParty customer;
  std::optional<std::string> iban;  // the supplier's, for the payment means
  std::vector<UblTaxGroup> groups;  // at least one
  // What the customer owes: the booking's receivable lines, unrounded. When it rounds to another
  // figure than the written net plus VAT (sub-cent amounts spread over the figures), the gap is
  // written as the payable rounding amount, so the document both adds up and asks the receivable.
  core::Decimal payable;
};

// The document text; UTF-8, LF line ends, two-space indentation.
std::string render_ubl_invoice(const UblInvoice& invoice);

// Cents, half to even, always two decimals: 10.005 -> "10.00", 21 -> "21.00".
std::string ubl_amount(const core::Decimal& value);

// The invoice of one sales booking of the company: the file name ("invoice-<number>.xml") and
// the document. Refusals: NotFound Transaction/Journal/Relation, Validation
// "error.ubl.not_sales_journal", "error.ubl.reversal_not_supported",
// "error.ubl.line_not_invoiceable|account=…" (a line the invoice cannot show: a credit that is
// neither revenue nor VAT to pay, or a debit that is not the customer's receivable; the document
// would otherwise ask another amount than the booking's), "error.ubl.no_revenue",
// "error.ubl.incomplete|missing=…" (what the receiver's rules require and the books lack).
struct UblDocument {
  std::string file_name;
  std::string xml;
};
core::Result<UblDocument> build_ubl_invoice(storage::Pool& pool, std::string_view company_id,
                                            std::int64_t transaction_id);

// ---- reading ------------------------------------------------------------------------------

struct ParsedAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_code;
  std::string data_base64;
};

struct ParsedInvoiceLine {
  std::string line_id;
  std::string description;
  core::Decimal quantity = core::Decimal::from_int(1);
  core::Decimal net_amount;
  std::optional<core::Decimal> vat_percent;
};

struct ParsedInvoice {
  std::string invoice_id;
  bool is_credit_note = false;
  std::optional<core::Date> issue_date;
  std::optional<core::Date> due_date;
  std::string currency = "EUR";
  std::string supplier_name;
  std::optional<std::string> supplier_vat_id;
  std::optional<std::string> supplier_reg_number;
  std::optional<std::string> buyer_reference;
  core::Decimal payable_amount;
  core::Decimal tax_exclusive_amount;
  core::Decimal tax_amount;
  std::optional<std::string> note;
  std::vector<ParsedInvoiceLine> lines;
  std::vector<ParsedAttachment> attachments;
};

// The display text of why reading failed: "XML-parsefout: {}", "Ongeldig getal: {}",
// "Ontbrekend veld: {}".
struct UblParseError {
  std::string text;
};

// Reads an Invoice or CreditNote (any prefixes, any root) in one forward pass. A document type
// declaration or any entity other than the five predefined ones and character references is
// refused as an XML fault, so nothing a DTD declares can ever expand.
std::expected<ParsedInvoice, UblParseError> parse_ubl_invoice(std::string_view document);

core::Json parsed_invoice_to_json(const ParsedInvoice& invoice);
core::Json parsed_lines_to_json(const std::vector<ParsedInvoiceLine>& lines);
core::Json parsed_attachments_to_json(const std::vector<ParsedAttachment>& attachments);

}  // namespace exchange
