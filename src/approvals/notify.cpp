#include "approvals/notify.hpp"

#include "core/log.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace approvals {

namespace {

// A header cannot carry line breaks or other control characters; ids chosen by users could.
std::string header_safe(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return text;
}

std::string id_suffix(const EntityChangeMailTarget& target) {
  return target.entity_id ? fmt::format(" #{}", *target.entity_id) : std::string();
}

}  // namespace

ApprovalMail compose_approval_mail(std::string_view rule_name, std::string_view mode,
                                   const ApprovalMailTarget& target) {
  const std::string_view mode_text = mode == "hard"
                                         ? "BLOKKEREND \u2014 telt niet mee tot er een beslissing is"
                                         : "ZACHT \u2014 verandering is al actief; jouw oordeel komt in de audit-trail";
  std::string about;
  std::string details;
  if (const auto* booking = std::get_if<BookingMailTarget>(&target)) {
    about = fmt::format("boeking #{} in dagboek {}", booking->transaction_id, booking->journal_id);
    details = fmt::format("Boeking #{} in dagboek {}\nOmschrijving: {}\n", booking->transaction_id,
                          booking->journal_id, booking->description);
  } else {
    const auto& change = std::get<EntityChangeMailTarget>(target);
    about = fmt::format("{}-{}{}", change.entity_type, change.operation, id_suffix(change));
    details = fmt::format("Entiteit: {}\nBewerking: {}{}\n", change.entity_type, change.operation, id_suffix(change));
  }
  ApprovalMail mail;
  mail.subject = header_safe(fmt::format("Goedkeuring gevraagd: {}", about));
  mail.body = fmt::format(
      "Beste,\n"
      "\n"
      "Er staat een goedkeuringsverzoek op je te wachten.\n"
      "\n"
      "Regel: {}\n"
      "Modus: {}\n"
      "{}"
      "\n"
      "Open Quorvane \u2192 Goedkeuringen om te beslissen.\n"
      "\n"
      "(Deze mail is automatisch verstuurd. Wil je geen meldingen meer? Zet 'Goedkeuringen \u2192 E-mail' uit in "
      "Instellingen.)\n",
      rule_name, mode_text, details);
  return mail;
}

bool approval_mail_enabled(storage::Pool& pool, std::string_view company_id) {
  const std::string value = storage::get_setting(pool, company_id, "approval.notify.email", "true");
  return value == "1" || value == "true";
}

core::Result<std::vector<std::string>> approval_mail_recipients(storage::Pool& pool, std::string_view company_id,
                                                                std::string_view approver_group_id) {
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
    // One row beyond the cap shows that the group was cut short.
    auto statement = TRY(connection.prepare(
        "SELECT DISTINCT u.email FROM user_groups ug JOIN users u ON u.id = ug.user_id "
        "WHERE ug.company_id = ?1 AND ug.group_id = ?2 AND u.active = 1 AND u.email IS NOT NULL AND u.email <> '' "
        "LIMIT ?3"));
    statement.bind_all(company_id, approver_group_id, static_cast<std::int64_t>(kRecipientsMax + 1));
    std::vector<std::string> recipients;
    while (TRY(statement.step())) {
      if (recipients.size() == kRecipientsMax) {
        core::log::warn("approval-mail: groep {} van {} heeft meer dan {} adressen; alleen de eerste {} krijgen mail",
                        approver_group_id, company_id, kRecipientsMax, kRecipientsMax);
        break;
      }
      std::string email = statement.optional_text("email").value_or("");
      if (!email.empty()) recipients.push_back(std::move(email));
    }
    return recipients;
  });
}

void notify_approvers(storage::Pool& pool, std::string_view company_id, std::string_view approver_group_id,
                      std::string_view rule_name, std::string_view mode, const ApprovalMailTarget& target) {
  if (!approval_mail_enabled(pool, company_id)) return;
  if (storage::get_setting(pool, "default", "smtp_host", "").empty()) return;
  auto recipients = approval_mail_recipients(pool, company_id, approver_group_id);
  if (!recipients) {
    // The notice is lost but the request stands; say so, since nobody else will.
    core::log::warn("approval-mail: ontvangers van groep {} niet te lezen: {}", approver_group_id,
                    recipients.error().display());
    return;
  }
  if (recipients->empty()) return;
  const ApprovalMail mail = compose_approval_mail(rule_name, mode, target);
  for (const std::string& address : *recipients) {
    // The sender reads the SMTP settings of company default itself and bounds every call with
    // its time-outs, so a dead server costs each recipient at most that long.
    if (auto sent = mail::send_email(pool, address, mail.subject, mail.body); !sent) {
      core::log::warn("approval-mail naar {} mislukt: {}", address, sent.error().text());
    }
  }
}

void notify_approvers(storage::Pool& pool, const ApprovalNotice& notice) {
  notify_approvers(pool, notice.company_id, notice.approver_group_id, notice.rule_name, notice.mode, notice.target);
}

void send_approval_notices(storage::Pool& pool, std::span<const ApprovalNotice> notices) {
  for (const auto& notice : notices) notify_approvers(pool, notice);
}

}  // namespace approvals
