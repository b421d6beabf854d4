#include <gtest/gtest.h>

#include <mutex>

#include "approvals/engine.hpp"
#include "approvals/notify.hpp"
#include "core/log.hpp"
#include "fixture.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"

namespace {

using namespace approvals;
using namespace approvals_test;

TEST(ApprovalMail, ComposesTheDutchSubjectAndBody) {
  const auto booking = compose_approval_mail("Grote bedragen", "hard", BookingMailTarget{42, "MEMO", "Stoelen"});
  EXPECT_EQ(booking.subject, "Goedkeuring gevraagd: boeking #42 in dagboek MEMO");
  EXPECT_EQ(booking.body,
            "Beste,\n"
            "\n"
            "Er staat een goedkeuringsverzoek op je te wachten.\n"
            "\n"
            "Regel: Grote bedragen\n"
            "Modus: BLOKKEREND \u2014 telt niet mee tot er een beslissing is\n"
            "Boeking #42 in dagboek MEMO\n"
            "Omschrijving: Stoelen\n"
            "\n"
            "Open Quorvane \u2192 Goedkeuringen om te beslissen.\n"
            "\n"
            "(Deze mail is automatisch verstuurd. Wil je geen meldingen meer? Zet 'Goedkeuringen \u2192 E-mail' uit "
            "in Instellingen.)\n");

  const auto update = compose_approval_mail("R", "soft", EntityChangeMailTarget{"ledger_account", "update", "8000"});
  EXPECT_EQ(update.subject, "Goedkeuring gevraagd: ledger_account-update #8000");
  EXPECT_NE(update.body.find("Modus: ZACHT \u2014 verandering is al actief; jouw oordeel komt in de audit-trail\n"
                             "Entiteit: ledger_account\n"
                             "Bewerking: update #8000\n\n"),
            std::string::npos)
      << update.body;

  const auto create = compose_approval_mail("R", "", EntityChangeMailTarget{"relation", "create", std::nullopt});
  EXPECT_EQ(create.subject, "Goedkeuring gevraagd: relation-create");
  EXPECT_NE(create.body.find("Modus: ZACHT"), std::string::npos);  // any mode but "hard" reads as soft

  // A user-chosen id cannot break the subject header open.
  const auto hostile =
      compose_approval_mail("R", "hard", EntityChangeMailTarget{"relation", "update", "R1\r\nBcc: x@evil.example"});
  EXPECT_EQ(hostile.subject, "Goedkeuring gevraagd: relation-update #R1  Bcc: x@evil.example");
}

class ApprovalNotices : public ApprovalDatabase {
 protected:
  void set(const std::string& company, const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::set_setting(db.pool(), company, key, value).has_value());
  }
  void point_mail_at(const testing_support::SmtpSink& sink) {
    set("default", "smtp_host", "127.0.0.1");
    set("default", "smtp_port", std::to_string(sink.port()));
    set("default", "smtp_tls", "none");
    set("default", "smtp_from", "boekhouding@example.nl");
  }
};

TEST_F(ApprovalNotices, RecipientsAreTheDistinctAddressesOfActiveGroupMembers) {
  add_group_member("grp_a", "u1", "anna@example.nl");
  add_group_member("grp_a", "u2", "anna@example.nl");  // shares an address: one mail
  add_group_member("grp_a", "u3", "bert@example.nl");
  add_group_member("grp_a", "u4", "inactief@example.nl", 0);
  add_group_member("grp_a", "u5", std::nullopt);
  add_group_member("grp_a", "u6", "");
  add_group_member("grp_b", "u7", "ander@example.nl");
  add_group_member("grp_a", "u8", "elders@example.nl", 1, "default");
  auto recipients = approval_mail_recipients(db.pool(), "acme", "grp_a");
  ASSERT_TRUE(recipients.has_value()) << recipients.error().display();
  std::sort(recipients->begin(), recipients->end());
  EXPECT_EQ(*recipients, (std::vector<std::string>{"anna@example.nl", "bert@example.nl"}));
  auto none = approval_mail_recipients(db.pool(), "acme", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ApprovalNotices, TheSettingIsReadForTheCompanyThenDefaultAndMustBeExactlyOneOrTrue) {
  struct Case {
    std::optional<std::string> company_value;
    std::optional<std::string> default_value;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},  // no row anywhere: the built-in "true"
      {std::nullopt, "true", true},        {std::nullopt, "1", true},   {std::nullopt, "false", false},
      {"false", "true", false},            {"1", "false", true},        {"TRUE", std::nullopt, false},
      {"yes", std::nullopt, false},        {"0", std::nullopt, false},  {"", "true", false},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM settings WHERE key = 'approval.notify.email'");
    if (c.company_value) set("acme", "approval.notify.email", *c.company_value);
    if (c.default_value) set("default", "approval.notify.email", *c.default_value);
    EXPECT_EQ(approval_mail_enabled(db.pool(), "acme"), c.enabled)
        << c.company_value.value_or("<none>") << " / " << c.default_value.value_or("<none>");
  }
}

TEST_F(ApprovalNotices, AHeldBookingMailsEachMemberOfEachMatchingRulesGroupAfterTheCommit) {
  testing_support::SmtpSink sink;
  point_mail_at(sink);
  add_group_member("grp_finance", "u1", "anna@example.nl");
  add_group_member("grp_finance", "u2", "Bert@Example.nl");
  add_group_member("grp_finance", "u3", "weg@example.nl", 0);
  add_group_member("grp_memo", "u4", "cor@example.nl");
  add_rule({"r_hard", "Grote bedragen", R"({"type":"amount_over","amount":"5000","side":"debit"})", "hard", 1, 1,
            "grp_finance"});
  add_rule({"r_soft", "Memo", R"({"type":"journal","journal_id":"MEMO"})", "soft", 1, 2, "grp_memo"});
  add_rule({"r_empty", "Zonder groep", R"({"type":"journal","journal_id":"MEMO"})", "soft", 1, 3, std::nullopt});

  const auto t = simple_booking("MEMO", "6000");
  std::int64_t number = 0;
  auto evaluation = db.pool().transaction([&](storage::Connection& c) -> core::Result<approvals::BookingEvaluation> {
    number = TRY(storage::insert_transaction(c, t));
    return evaluate_approval_rules(c, "acme", number, t);
  });
  ASSERT_TRUE(evaluation.has_value()) << evaluation.error().display();
  EXPECT_TRUE(sink.messages().empty());  // nothing is sent before the caller sends the notices
  send_approval_notices(db.pool(), evaluation->notices);

  auto mails = sink.wait_for(3);
  ASSERT_EQ(mails.size(), 3u);
  std::vector<std::string> recipients;
  for (const auto& mail : mails) {
    ASSERT_EQ(mail.recipients.size(), 1u);
    recipients.push_back(mail.recipients[0]);
    EXPECT_EQ(mail.mail_from, "boekhouding@example.nl");
  }
  // The hard rule's group first (any order within it), then the soft rule's.
  std::sort(recipients.begin(), recipients.begin() + 2);
  EXPECT_EQ(recipients, (std::vector<std::string>{"Bert@Example.nl", "anna@example.nl", "cor@example.nl"}));
  EXPECT_EQ(mails[0].header("Subject"), "Goedkeuring gevraagd: boeking #" + std::to_string(number) + " in dagboek MEMO");
  EXPECT_EQ(mails[2].header("Subject"), mails[0].header("Subject"));
}

TEST_F(ApprovalNotices, TheEngineMailsOnlyWhenTheSettingsAllowAndNeverForAFailedEvaluation) {
  testing_support::SmtpSink sink;
  point_mail_at(sink);
  add_group_member("grp_approvers", "u1", "anna@example.nl");
  add_rule({"r_change", "Relaties", R"({"type":"entity_change","entity_type":"relation","operation":"any"})", "soft"});
  auto request = EntityChangeRequest{"acme", "relation", "update", "R1", "{}", std::nullopt};

  set("acme", "approval.notify.email", "false");
  ASSERT_TRUE(request_entity_approval(db.pool(), request).has_value());

  set("acme", "approval.notify.email", "true");
  db.exec("CREATE TRIGGER t_fail BEFORE INSERT ON approval_requests BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_FALSE(request_entity_approval(db.pool(), request).has_value());
  db.exec("DROP TRIGGER t_fail");

  ASSERT_TRUE(request_entity_approval(db.pool(), request).has_value());
  auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].header("Subject"), "Goedkeuring gevraagd: relation-update #R1");
  EXPECT_NE(mails[0].body().find("Bewerking: update #R1"), std::string::npos) << mails[0].body();

  // Without an SMTP host in company default nothing goes out, whatever the company says.
  set("default", "smtp_host", "");
  set("acme", "smtp_host", "127.0.0.1");
  ASSERT_TRUE(request_entity_approval(db.pool(), request).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(ApprovalNotices, AFailedMailIsLoggedAndTheOtherRecipientsStillGetTheirs) {
  testing_support::SmtpSink sink;
  point_mail_at(sink);
  add_group_member("grp_approvers", "u1", "geen adres");
  add_group_member("grp_approvers", "u2", "anna@example.nl");
  std::mutex mutex;
  std::vector<std::string> warnings;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == core::log::Level::Warn) warnings.emplace_back(line);
  });
  notify_approvers(db.pool(), "acme", "grp_approvers", "Memo", "hard", BookingMailTarget{7, "MEMO", "x"});
  core::log::set_listener(nullptr);
  EXPECT_EQ(sink.wait_for(1).size(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].find("approval-mail naar geen adres mislukt: ") != std::string::npos) << warnings[0];
}

}  // namespace
