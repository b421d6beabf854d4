// Nmbrs over SOAP 1.1: the request envelope and the reading of a journal answer, apart from the
// provider so both can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "integrations/error.hpp"
#include "integrations/providers/payroll.hpp"

namespace integrations::payroll {

// The service's SOAP namespace, also the prefix of every SOAPAction.
inline constexpr std::string_view kNmbrsNamespace = "https://api.nmbrs.nl";

// "&" first, then "<", ">", the double quote and the apostrophe.
std::string soap_xml_escape(std::string_view text);
// Username and token are escaped here; the body content is inserted as given.
std::string nmbrs_soap_envelope(std::string_view username, std::string_view token, std::string_view operation,
                                std::string_view body_content);

struct NmbrsJournal {
  bool found = false;  // a Journal or JournalEntry start tag (not an empty-element tag)
  PayrollTotals totals;
};
// Provider "parse XML: …" for malformed XML, "XML unescape: …" for a reference that does not
// resolve, "SOAP fault: …" for a fault answer. Entities are never expanded beyond the five
// predefined ones and character references.
IResult<NmbrsJournal> read_nmbrs_journal(std::string_view xml);

}  // namespace integrations::payroll
