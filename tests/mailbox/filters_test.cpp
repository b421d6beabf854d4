// Filters: the four routes, and the decision of mode x rules x attachments through real polls.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace mailbox_test {
namespace {

using core::Json;

// Follows one filter through create, list, replace and delete. Anna belongs to acme and Bert to
// beta, so Bert's calls show what another company gets to see.
TEST_F(MailboxApi, FilterRoutesKeepTheirRowsPerCompany) {
  auto made = post("/api/v1/mailbox/filters",
                   Json::object({{"company_id", "acme"}, {"name", "Leverancier"}, {"sender_pattern", "leverancier"},
                                 {"require_attachment", "yes"}, {"sort_order", 2}}),
                   anna_);
  ASSERT_EQ(made.status, 200) << made.body;
  // Kept for the paths below. The list check expects the next filter to get id + 1, which holds
  // because nothing else adds filters in between.
  const std::int64_t id = *made.json()["id"].as_int64();
  ASSERT_EQ(post("/api/v1/mailbox/filters", Json::object({{"company_id", "acme"}, {"name", "Alles"}, {"enabled", false}}),
                 anna_).status,
            200);
  // The value is case-sensitive: "yes" was accepted above, "Yes" is refused with an error key.
  auto refused = post("/api/v1/mailbox/filters",
                      Json::object({{"company_id", "acme"}, {"name", "X"}, {"require_attachment", "Yes"}}), anna_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(*refused.json()["error"].as_string(), "error.invalid_attachment_req");

  auto listed = client_->get("/api/v1/mailbox/filters?company_id=acme", anna_);
  ASSERT_EQ(listed.status, 200);
  // "Alles" was made last but comes first: it has the default sort_order 0, against 2 for
  // "Leverancier". Its other left-out fields show their defaults as well, with null for the
  // patterns.
  EXPECT_EQ(listed.json()["items"][0].dump(), Json::object({{"id", id + 1}, {"name", "Alles"}, {"enabled", false},
                                                            {"sender_pattern", Json()}, {"subject_pattern", Json()},
                                                            {"require_attachment", "any"}, {"sort_order", 0}})
                                                  .dump());
  EXPECT_EQ(*listed.json()["items"][1]["sort_order"].as_int64(), 2);

  // A PUT replaces the whole filter: left-out fields take their defaults.
  auto put = client_->put("/api/v1/mailbox/filters/" + std::to_string(id) + "?company_id=acme",
                          Json::object({{"company_id", "acme"}, {"name", "Leverancier 2"}}).dump(), json(anna_));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE id = " + std::to_string(id) +
                  " AND sender_pattern IS NULL AND require_attachment = 'any' AND sort_order = 0 AND enabled = 1"),
            1);

  // Another company's filter is not found, and nothing changes.
  auto foreign = client_->put("/api/v1/mailbox/filters/" + std::to_string(id) + "?company_id=beta",
                              Json::object({{"company_id", "beta"}, {"name", "Gekaapt"}}).dump(), json(bert_));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(client_->del("/api/v1/mailbox/filters/" + std::to_string(id) + "?company_id=beta", bert_).status, 404);
  // The name from Anna's PUT still stands, so neither Bert's PUT nor his DELETE touched the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE name = 'Leverancier 2'"), 1);
  // Here Bert names acme itself, a company he has no role in, so he gets 403. Above he named his
  // own company with a foreign id, which gives 404.
  EXPECT_EQ(post("/api/v1/mailbox/filters", Json::object({{"company_id", "acme"}, {"name", "X"}}), bert_).status, 403);

  EXPECT_EQ(client_->del("/api/v1/mailbox/filters/" + std::to_string(id) + "?company_id=acme", anna_).status, 200);
  // The one left is "Alles", which also shows that neither refused "X" was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE company_id = 'acme'"), 1);
  EXPECT_EQ(client_->del("/api/v1/mailbox/filters/abc?company_id=acme", anna_).status, 400);
  expect_books_balance();
}

// Runs the same four mails through each combination of mode and filter, and compares which
// subjects the poll stored.
TEST_F(MailboxApi, ModeRulesAndAttachmentsDecideWhatIsTaken) {
  struct Case {
    std::string mode;
    // No value means that the company has no filter row at all, which differs from a disabled
    // filter.
    std::optional<Json> filter;
    std::string taken;  // subjects, sorted, joined by "|"
  };
  const std::string invoice = "Factuur 2024-031 \xE2\x80\x93 m\xC3\xA4rz";
  // Permissive takes two mails by itself, and a matching filter adds to them: "FACTUUR" brings in
  // "Factuur volgt morgen", ignoring case. Whitelist takes only what an enabled filter matches, so
  // nothing without one and all four with a filter that has no conditions. Empty parts of a
  // comma-separated pattern are ignored. "Whitelist" with a capital takes the same two mails as
  // permissive.
  const std::vector<Case> cases = {
      {"permissive", std::nullopt, invoice + "|Kassabon"},
      {"whitelist", std::nullopt, ""},
      {"whitelist", Json::object({{"name", "Alles"}}), invoice + "|Factuur volgt morgen|Kassabon|Overzicht"},
      {"permissive", Json::object({{"name", "F"}, {"subject_pattern", "FACTUUR"}, {"require_attachment", "no"}}),
       invoice + "|Factuur volgt morgen|Kassabon"},
      {"whitelist", Json::object({{"name", "B"}, {"sender_pattern", " , BAKKERIJ-hoek,,"}, {"require_attachment", "yes"}}),
       invoice},
      // Only the address counts, not the display name ("Jan").
      {"whitelist", Json::object({{"name", "J"}, {"sender_pattern", "jan <"}}), ""},
      {"whitelist", Json::object({{"name", "Uit"}, {"enabled", false}}), ""},
      {"Whitelist", Json::object({{"name", "L"}, {"sender_pattern", "leverancier"}, {"require_attachment", "yes"}}),
       invoice + "|Kassabon"},
  };
  configure_acme();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    // Each case reads a folder of its own with the same four messages.
    const std::string folder = "Case" + std::to_string(n++);
    dovecot_->create_folder("acme", folder);
    for (const char* name : {"invoice_pdf.eml", "receipt_png.eml", "spreadsheet.eml", "no_attachment.eml"}) {
      dovecot_->save("acme", eml(name), folder);
    }
    save_setting("acme", "mailbox_imap_folder", folder);
    save_setting("acme", "mailbox_filter_mode", c.mode);
    // Clears what the previous case left, as its filter would still apply and its messages would
    // be listed too.
    server_->db().exec("DELETE FROM mailbox_filters; DELETE FROM mailbox_messages");
    if (c.filter) {
      // The case is const, so the company is added to a copy.
      Json body = *c.filter;
      body.set("company_id", "acme");
      ASSERT_EQ(post("/api/v1/mailbox/filters", body, anna_).status, 200);
    }
    poll_ok();
    std::vector<std::string> subjects;
    const Json list = messages();
    for (const auto& item : *list["items"].as_array()) subjects.push_back(*item["subject"].as_string());
    // The expected text is in sorted order, so the result does not depend on the order of the
    // list.
    std::sort(subjects.begin(), subjects.end());
    std::string taken;
    for (const auto& s : subjects) taken += (taken.empty() ? "" : "|") + s;
    EXPECT_EQ(taken, c.taken);
    // A poll marks as read only what it takes: in the first case two of the four mails are seen
    // and two stay unread.
    EXPECT_EQ(dovecot_->seen_count("acme", folder), subjects.size());
  }
}

TEST_F(MailboxApi, FilterModeOfDefaultHoldsForACompanyWithoutItsOwn) {
  configure_acme();
  // Removes acme's own value, if there is one, since it would hide the value of "default".
  server_->db().exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'mailbox_filter_mode'");
  save_setting("default", "mailbox_filter_mode", "whitelist");
  dovecot_->save("acme", eml("invoice_pdf.eml"));
  poll_ok();
  EXPECT_EQ(messages()["items"].size(), 0u);
  // The skipped mail stays unread, which is why the second poll can still take it once the mode
  // has changed.
  EXPECT_EQ(dovecot_->seen_count("acme"), 0u);

  // The company's own value wins over default's.
  save_setting("acme", "mailbox_filter_mode", "permissive");
  poll_ok();
  EXPECT_EQ(messages()["items"].size(), 1u);
}

}  // namespace
}  // namespace mailbox_test
