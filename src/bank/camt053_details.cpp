// The details of a CAMT.053 entry (NtryDtls): the related parties and agents, their accounts and
// banks, and the remittance information.
#include <fmt/format.h>

#include "bank/camt053_records.hpp"
#include "core/xml_text.hpp"

namespace bank::camt {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace bank::camt
