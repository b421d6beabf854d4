// The reader of incoming UBL invoices and credit notes. pugixml parses without resolving any
// reference; the walk below resolves the five predefined entities and character references
// itself and refuses everything else, and a document type declaration is refused outright, so
// no entity a sender declares can expand.
#include <fmt/format.h>

#include <algorithm>

#include <pugixml.hpp>

#include "core/text.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"
#include "exchange/ubl.hpp"

namespace exchange {

namespace {

using core::Decimal;

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct Failure {
  UblParseError error;
};

// Invoices nest about ten elements deep and hold a few thousand elements at most; a document
// beyond either is refused before it is walked.
constexpr std::size_t kDepthMax = 64;
constexpr std::size_t kElementsMax = 100'000;

class Walk {
 public:
  ParsedInvoice invoice;
  std::optional<UblParseError> failure;

  // What the walk leaves to be settled once the whole document is read: the currency, the due
  // date and the VAT, each of which an element further on may decide.
  void finish() {
    if (document_currency_) {
      invoice.currency = *document_currency_;
    } else if (payable_currency_ && !payable_currency_->empty()) {
      invoice.currency = *payable_currency_;
    }
    if (!invoice.due_date) invoice.due_date = payment_due_date_;
    // The VAT in the document's currency; where no total names it, the first that is not zero.
    for (const TaxTotal& total : tax_totals_) {
      if (!total.read || total.currency != invoice.currency) continue;
      if (auto value = decimal(total.text)) invoice.tax_amount = *value;
      return;
    }
    for (const TaxTotal& total : tax_totals_) {
      if (!total.read) continue;
      if (!invoice.tax_amount.is_zero()) return;
      auto value = decimal(total.text);
      if (!value) return;
      invoice.tax_amount = *value;
    }
  }

  // Walks the document element and everything in it in document order, with the open elements on
  // a stack of its own rather than the call stack, so that no nesting can exhaust it.
  void document(const pugi::xml_node& root) {
    if (!open(root)) return;
    open_.push_back(root);
    pugi::xml_node child = root.first_child();
    while (!failure) {
      if (!child) {
        const pugi::xml_node done = open_.back();
        open_.pop_back();
        end();
        if (open_.empty()) return;
        child = done.next_sibling();
        continue;
      }
      switch (child.type()) {
        case pugi::node_element:
          if (!open(child)) return;
          open_.push_back(child);
          child = child.first_child();
          continue;
        case pugi::node_pcdata: {
          const std::string_view raw = core::trim_xml_space(child.value());
          if (raw.empty()) break;
          auto resolved = core::append_xml_resolved(buffer_, raw);
          if (!resolved) {
            failure = UblParseError{fmt::format("XML-parsefout: {}", resolved.error())};
            return;
          }
          text();
          break;
        }
        case pugi::node_cdata:
          buffer_ += child.value();
          text();
          break;
        default: break;
      }
      child = child.next_sibling();
    }
  }

 private:
  bool open(const pugi::xml_node& node) {
    if (stack_.size() >= kDepthMax) {
      failure = UblParseError{fmt::format("XML-parsefout: elementen dieper genest dan {} niveaus", kDepthMax)};
      return false;
    }
    start(local_name(node.name()), node);
    return true;
  }

  void start(std::string_view name, const pugi::xml_node& node) {
    if (name == "CreditNote" && stack_.empty()) invoice.is_credit_note = true;
    if (name == "InvoiceLine" || name == "CreditNoteLine") line_ = ParsedInvoiceLine{};
    if (!line_) {
      // The header's own elements are those under the document element (the parent about to be).
      const bool under_document = !stack_.empty() && is_document(stack_.size() - 1);
      if (name == "TaxTotal" && under_document) tax_totals_.push_back({});
      if (name == "PaymentDueDate" && stack_.size() >= 2 && stack_.back() == "PaymentMeans" &&
          is_document(stack_.size() - 2)) {
        ++payment_due_dates_;
      }
      if (name == "TaxAmount" || name == "PayableAmount") amount_currency_ = attribute(node, "currencyID");
    }
    if (name == "EmbeddedDocumentBinaryObject") {
      PendingAttachment pending;
      pending.filename = attribute(node, "filename");
      pending.mime_code = attribute(node, "mimeCode");
      pending_ = std::move(pending);
    }
    stack_.emplace_back(name);
    buffer_.clear();
  }

  void end() {
    const std::string& name = stack_.back();
    if (name == "EmbeddedDocumentBinaryObject") pending_.reset();
    if ((name == "InvoiceLine" || name == "CreditNoteLine") && line_) {
      invoice.lines.push_back(std::move(*line_));
      line_.reset();
    }
    stack_.pop_back();
    buffer_.clear();
  }

  // The value of the attribute of that local name, references resolved (a value whose references
  // cannot be resolved counts as empty); of an attribute written twice the last. Absent without it.
  static std::optional<std::string> attribute(const pugi::xml_node& node, std::string_view name) {
    std::optional<std::string> found;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      if (local_name(attribute.name()) != name) continue;
      std::string value;
      if (!core::append_xml_resolved(value, attribute.value())) value.clear();
      found = std::move(value);
    }
    return found;
  }

  // Whether the open element at `index` of the stack is the document: the root, or an Invoice or
  // CreditNote that an envelope wraps.
  bool is_document(std::size_t index) const {
    return index == 0 || stack_[index] == "Invoice" || stack_[index] == "CreditNote";
  }

  // Whether the innermost open element is one of the document's own, a child of the document.
  bool in_header() const { return stack_.size() >= 2 && is_document(stack_.size() - 2); }
  // Whether the innermost open element is a child of the document's own element `name`.
  bool in_header_element(std::string_view name) const {
    return stack_.size() >= 3 && stack_[stack_.size() - 2] == name && is_document(stack_.size() - 3);
  }

  bool in_supplier() const {
    for (const auto& name : stack_) {
      if (name == "AccountingSupplierParty") return true;
    }
    return false;
  }

  std::optional<Decimal> decimal() { return decimal(buffer_); }
  std::optional<Decimal> decimal(std::string_view written) {
    const std::string_view text = core::trim_unicode(written);
    auto value = Decimal::parse_plain(text);
    // parse_plain takes "_" between digits; an amount in a UBL document never has one.
    if (!value || text.find('_') != std::string_view::npos) {
      failure = UblParseError{fmt::format("Ongeldig getal: {}", written)};
      return std::nullopt;
    }
    return *value;
  }

  std::optional<core::Date> date() const {
    auto value = core::Date::parse(buffer_);
    if (!value) return std::nullopt;
    return *value;
  }

  void text() {
    if (stack_.empty()) return;
    const std::string& top = stack_.back();
    const std::string_view parent = stack_.size() >= 2 ? std::string_view(stack_[stack_.size() - 2]) : "";
    if (top == "EmbeddedDocumentBinaryObject") {
      if (pending_) {
        invoice.attachments.push_back(
            {pending_->filename, pending_->mime_code, std::string(core::trim_unicode(buffer_))});
        pending_.reset();
      }
      return;
    }
    if (!line_) {
      // The header's fields are the document's own elements: an IssueDate in the reference to
      // another document, a Note in the payment terms or the VAT of a discount is not the
      // document's.
      const bool header = in_header();
      if (top == "ID" && header) {
        invoice.invoice_id = buffer_;
      } else if (top == "IssueDate" && header) {
        invoice.issue_date = date();
      } else if (top == "DueDate" && header) {
        invoice.due_date = date();
      } else if (top == "PaymentDueDate" && in_header_element("PaymentMeans")) {
        // UBL 2.0, and a 2.1 credit note, have no DueDate: the first payment means says when.
        if (payment_due_dates_ == 1) payment_due_date_ = date();
      } else if (top == "DocumentCurrencyCode" && header) {
        document_currency_ = buffer_;
      } else if (top == "Note" && header) {
        if (!invoice.note) invoice.note = buffer_;
      } else if (top == "BuyerReference") {
        invoice.buyer_reference = buffer_;
      } else if (top == "TaxAmount" && in_header_element("TaxTotal") && !tax_totals_.empty()) {
        // Read once the document's currency is known: a document may give its VAT in the tax
        // currency as well (TaxCurrencyCode), in a total of its own, first or last.
        tax_totals_.back() = {buffer_, amount_currency_.value_or(""), true};
      } else if (top == "PayableAmount" && parent == "LegalMonetaryTotal") {
        if (auto value = decimal()) invoice.payable_amount = *value;
        payable_currency_ = amount_currency_;
      } else if (top == "TaxExclusiveAmount" && parent == "LegalMonetaryTotal") {
        if (auto value = decimal()) invoice.tax_exclusive_amount = *value;
      } else if (((top == "Name" && parent == "PartyName") ||
                  (top == "RegistrationName" && parent == "PartyLegalEntity")) &&
                 in_supplier()) {
        if (invoice.supplier_name.empty()) invoice.supplier_name = buffer_;
      } else if (top == "CompanyID" && parent == "PartyTaxScheme" && in_supplier()) {
        if (!invoice.supplier_vat_id) invoice.supplier_vat_id = buffer_;
      } else if (top == "CompanyID" && parent == "PartyLegalEntity" && in_supplier()) {
        if (!invoice.supplier_reg_number) invoice.supplier_reg_number = buffer_;
      }
      return;
    }
    ParsedInvoiceLine& line = *line_;
    const bool in_line = parent == "InvoiceLine" || parent == "CreditNoteLine";
    if (top == "ID" && in_line) {
      line.line_id = buffer_;
    } else if (top == "InvoicedQuantity" && parent == "InvoiceLine") {
      if (auto value = decimal()) line.quantity = *value;
    } else if (top == "CreditedQuantity" && parent == "CreditNoteLine") {
      if (auto value = decimal()) line.quantity = *value;
    } else if (top == "LineExtensionAmount" && in_line) {
      if (auto value = decimal()) line.net_amount = *value;
    } else if ((top == "Description" || top == "Name") && parent == "Item") {
      if (line.description.empty()) line.description = buffer_;
    } else if (top == "Percent" && parent == "ClassifiedTaxCategory") {
      auto value = Decimal::parse_plain(core::trim_unicode(buffer_));
      line.vat_percent = value ? std::optional<Decimal>(*value) : std::nullopt;
    }
  }

  struct PendingAttachment {
    std::optional<std::string> filename;
    std::optional<std::string> mime_code;
  };

  // A TaxTotal of the document, its TaxAmount as written and in which currency.
  struct TaxTotal {
    std::string text;
    std::string currency;
    bool read = false;  // whether its TaxAmount had text
  };

  std::vector<pugi::xml_node> open_;  // the elements whose end tag is still to come
  std::vector<std::string> stack_;    // their local names
  std::string buffer_;
  std::optional<ParsedInvoiceLine> line_;
  std::optional<PendingAttachment> pending_;
  std::optional<std::string> document_currency_;
  std::optional<std::string> payable_currency_;
  std::optional<std::string> amount_currency_;  // of the TaxAmount or PayableAmount last opened
  std::vector<TaxTotal> tax_totals_;
  std::size_t payment_due_dates_ = 0;  // the document's PaymentMeans/PaymentDueDate opened so far
  std::optional<core::Date> payment_due_date_;
};

core::Json decimal_text(const Decimal& value) { return core::Json(value.to_string()); }

}  // namespace

std::expected<ParsedInvoice, UblParseError> parse_ubl_invoice(std::string_view document) {
  if (core::xml::start_tags(document, kElementsMax) > kElementsMax) {
    return std::unexpected(UblParseError{fmt::format("XML-parsefout: meer dan {} elementen", kElementsMax)});
  }
  pugi::xml_document tree;
  // No parse_escapes: references stay as written and the walk resolves them; parse_doctype keeps
  // a declaration visible so that it can be refused.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_doctype | pugi::parse_wconv_attribute;
  const pugi::xml_parse_result parsed = tree.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  // A document without any element (empty, or only white space and comments) is no XML fault: it
  // simply holds no invoice number, as a reader walking its events would find.
  if (!parsed && parsed.status != pugi::status_no_document_element) {
    return std::unexpected(UblParseError{fmt::format("XML-parsefout: {} (offset {})", parsed.description(), parsed.offset)});
  }
  Walk walk;
  for (pugi::xml_node child = tree.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      return std::unexpected(UblParseError{"XML-parsefout: een documenttypedefinitie (DTD) is niet toegestaan"});
    }
    if (child.type() == pugi::node_element) walk.document(child);
    if (walk.failure) return std::unexpected(*walk.failure);
  }
  walk.finish();
  if (walk.failure) return std::unexpected(*walk.failure);
  if (walk.invoice.invoice_id.empty()) return std::unexpected(UblParseError{"Ontbrekend veld: ID"});
  if (walk.invoice.supplier_name.empty()) {
    return std::unexpected(UblParseError{"Ontbrekend veld: AccountingSupplierParty/Party/PartyName"});
  }
  return std::move(walk.invoice);
}

core::Json parsed_lines_to_json(const std::vector<ParsedInvoiceLine>& lines) {
  core::Json out = core::Json::array();
  for (const auto& line : lines) {
    out.push(core::Json::object({{"line_id", line.line_id},
                                 {"description", line.description},
                                 {"quantity", decimal_text(line.quantity)},
                                 {"net_amount", decimal_text(line.net_amount)},
                                 {"vat_percent", line.vat_percent ? decimal_text(*line.vat_percent) : core::Json()}}));
  }
  return out;
}

core::Json parsed_attachments_to_json(const std::vector<ParsedAttachment>& attachments) {
  core::Json out = core::Json::array();
  for (const auto& attachment : attachments) {
    out.push(core::Json::object({{"filename", attachment.filename},
                                 {"mime_code", attachment.mime_code},
                                 {"data_base64", attachment.data_base64}}));
  }
  return out;
}

core::Json parsed_invoice_to_json(const ParsedInvoice& invoice) {
  auto date = [](const std::optional<core::Date>& value) {
    return value ? core::Json(value->to_string()) : core::Json();
  };
  return core::Json::object({{"invoice_id", invoice.invoice_id},
                             {"is_credit_note", invoice.is_credit_note},
                             {"issue_date", date(invoice.issue_date)},
                             {"due_date", date(invoice.due_date)},
                             {"currency", invoice.currency},
                             {"supplier_name", invoice.supplier_name},
                             {"supplier_vat_id", invoice.supplier_vat_id},
                             {"supplier_reg_number", invoice.supplier_reg_number},
                             {"buyer_reference", invoice.buyer_reference},
                             {"payable_amount", decimal_text(invoice.payable_amount)},
                             {"tax_exclusive_amount", decimal_text(invoice.tax_exclusive_amount)},
                             {"tax_amount", decimal_text(invoice.tax_amount)},
                             {"note", invoice.note},
                             {"lines", parsed_lines_to_json(invoice.lines)}});
}

}  // namespace exchange
