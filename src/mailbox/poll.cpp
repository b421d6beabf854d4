/*
 * Polls the IMAP mailboxes of the companies and stores the messages the filters take, with their
 * attachments, as pending rows. A pass lists the companies, and each enabled one goes through
 * poll_company_mailbox(), which loads its settings and filters and gives poll_mailbox() a callback
 * that stores a batch in one transaction. The callback reports an outcome per message, or the
 * error that stopped the batch. A message already in the table is recognized by the insert itself,
 * so fetching it twice does no harm. One company's failure is logged and the pass goes on to the
 * next.
 */
#include "mailbox/poll.hpp"

#include <charconv>
#include <span>

#include "core/log.hpp"
#include "storage/savepoint.hpp"
#include "storage/settings.hpp"

namespace mailbox {

namespace {

// Both the ceiling of the wait between passes and the value used when a company's interval cannot
// be read.
constexpr std::int64_t kPassMinutesMax = 15;
// The pass walks at most this many companies; an installation has far fewer.
constexpr std::int64_t kPassCompaniesMax = 10'000;

// Reads a whole decimal number with an optional sign: "+15" gives 15 and "-5" gives -5, while "",
// "-", "15m" and a value beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // std::from_chars accepts a leading minus but not a plus, so only the plus is removed.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Looks at the company's own row only, so one company never polls with the host or password stored
// for "default"; the filter mode in load_filter_set() does inherit. A failed query and a missing
// row both give the fallback.
std::string mailbox_setting(storage::Pool& pool, std::string_view company_id, std::string_view key,
                            std::string_view fallback) {
  auto stored = pool.with_connection([&](storage::Connection& c) {
    return c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company_id, key);
  });
  if (!stored || !*stored) return std::string(fallback);
  return storage::readable_setting_value(pool, key, std::move(**stored));
}

// At most five digits get through, which keeps std::stoul far from overflow. "+143" gives 143;
// "70000", "99x" and an empty text give 993.
std::uint16_t parse_imap_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return 993;
  }
  const auto value = std::stoul(std::string(text));
  return value > 65535 ? 993 : static_cast<std::uint16_t>(value);
}

// Host, username and password are all required: a half-filled configuration gives nullopt and
// counts as not configured. Port and folder have defaults.
std::optional<MailboxConfig> load_mailbox_settings(storage::Pool& pool, std::string_view company_id) {
  MailboxConfig config;
  config.host = mailbox_setting(pool, company_id, "mailbox_imap_host", "");
  config.username = mailbox_setting(pool, company_id, "mailbox_imap_username", "");
  config.password = mailbox_setting(pool, company_id, "mailbox_imap_password", "");
  if (config.host.empty() || config.username.empty() || config.password.empty()) return std::nullopt;
  config.port = parse_imap_port(mailbox_setting(pool, company_id, "mailbox_imap_port", "993"));
  config.folder = mailbox_setting(pool, company_id, "mailbox_imap_folder", "INBOX");
  config.use_tls = true;
  return config;
}

FilterSet load_filter_set(storage::Pool& pool, std::string_view company_id) {
  FilterSet filters;
  // The mode is an ordinary company setting: a company without its own value follows default's.
  filters.whitelist = storage::get_setting(pool, company_id, "mailbox_filter_mode", "permissive") == "whitelist";
  auto rules = pool.with_connection([&](storage::Connection& c) -> core::Result<std::vector<FilterRule>> {
    auto statement = TRY(c.prepare(
        "SELECT sender_pattern, subject_pattern, require_attachment FROM mailbox_filters "
        "WHERE company_id = ?1 AND enabled = 1 ORDER BY sort_order, id"));
    statement.bind_all(company_id);
    std::vector<FilterRule> out;
    while (TRY(statement.step())) {
      FilterRule rule;
      rule.sender_needles = split_pattern_list(statement.optional_text("sender_pattern"));
      rule.subject_needles = split_pattern_list(statement.optional_text("subject_pattern"));
      // A NULL column becomes an empty text, which reads as Any.
      rule.require_attachment = attachment_requirement_of(statement.optional_text("require_attachment").value_or(""));
      out.push_back(std::move(rule));
    }
    return out;
  });
  // A failed query leaves the rule list empty but keeps the mode. Permissive mode then takes every
  // message with a kept attachment, and whitelist mode takes none.
  if (!rules) {
    core::log::warn("load_mailbox_filter: {}", rules.error().text());
  } else {
    filters.rules = std::move(*rules);
  }
  return filters;
}

namespace {

// Writes one message and its attachments. It runs inside a savepoint, because a failing attachment
// must also take back the message row: a row left behind would make the next poll see the message
// as already stored.
core::Result<StoreOutcome> insert_fetched_mail(storage::Connection& c, std::string_view company_id,
                                               const std::string& folder, const FetchedMail& mail) {
  const std::int64_t inserted = TRY(c.execute(
      "INSERT OR IGNORE INTO mailbox_messages (company_id, imap_uid, imap_uidvalidity, folder, sender, subject, "
      "received_at, attachment_count, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')",
      company_id, mail.uid, mail.uidvalidity, folder, mail.sender, mail.subject, mail.received_at,
      static_cast<std::int64_t>(mail.attachments.size())));
  // This return must precede last_insert_rowid(): an ignored insert leaves that id at an earlier
  // row, and the attachments would be attached to the wrong message.
  if (inserted == 0) return StoreOutcome::AlreadyStored;
  // Kept in a variable because every attachment inserted below changes the connection's last row
  // id.
  const std::int64_t message_id = c.last_insert_rowid();
  for (const auto& attachment : mail.attachments) {
    auto statement = TRY(c.prepare(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (?1, ?2, ?3, ?4)"));
    statement.bind_all(message_id, attachment.filename, attachment.content_type);
    statement.bind_blob(4, std::span(reinterpret_cast<const std::uint8_t*>(attachment.bytes.data()),
                                     attachment.bytes.size()));
    TRY(statement.run());
  }
  return StoreOutcome::Saved;
}

}  // namespace

// A message that fails ends the batch, but those before it are kept. If the third of five fails,
// two outcomes and the error come back, the first two messages are committed and the last two are
// not tried.
BatchStore store_fetched_mails(storage::Pool& pool, std::string_view company_id, const std::string& folder,
                               std::span<const FetchedMail> mails) {
  BatchStore result;
  // A batch holds up to the fetch batch's bytes of attachments: a long write, so it runs alone
  // rather than holding up a batch of short ones.
  auto committed = pool.transaction_alone([&](storage::Connection& c) -> core::Result<void> {
    // The result lives outside the transaction body, so each run of the body has to start it
    // afresh or outcomes would pile up.
    result = {};
    for (const auto& mail : mails) {
      // Two levels of failure: TRY passes on a failure of the savepoint itself, which fails the
      // whole transaction, while a failure of this message stays in `stored` for the test below.
      auto stored = TRY(storage::in_savepoint(c, "mailbox_mail",
                                              [&] { return insert_fetched_mail(c, company_id, folder, mail); }));
      if (!stored) {
        result.error = stored.error();
        break;
      }
      result.outcomes.push_back(*stored);
    }
    // Success even after a message failed, so that the messages stored before it are committed.
    return {};
  });
  // Without a commit nothing was stored, so the outcomes collected so far are dropped and only the
  // error is returned.
  if (!committed) return BatchStore{{}, committed.error()};
  return result;
}

// A company without a complete configuration is a success with status "skipped", not an error.
// Settings and filters are read once per poll, so a change takes effect at the next one.
core::Result<core::Json> poll_company_mailbox(storage::Pool& pool, std::string_view company_id,
                                              const ImapTimeouts& timeouts) {
  const auto config = load_mailbox_settings(pool, company_id);
  if (!config) return core::Json::object({{"status", "skipped"}, {"reason", "mailbox_not_configured"}});
  const FilterSet filters = load_filter_set(pool, company_id);
  auto counts = poll_mailbox(
      *config, filters,
      [&](std::span<const FetchedMail> mails) { return store_fetched_mails(pool, company_id, config->folder, mails); },
      timeouts);
  if (!counts) {
    // The error holds either an IMAP failure or a storage one; the line below relies on the second
    // being set when the first is not.
    if (counts.error().imap) return core::fail(core::DomainError::storage("imap: " + counts.error().imap->display()));
    return core::fail(*counts.error().store);
  }
  return core::Json::object(
      {{"status", "ok"}, {"fetched", counts->fetched}, {"saved", counts->saved}, {"skipped", counts->skipped}});
}

// Returns the minutes to wait for the next pass: the smallest interval of the enabled companies,
// at most 15. Intervals of 30 and 5 give 5; a single one of 60 gives 15, so that mailbox is polled
// more often than its setting says.
std::int64_t mailbox_poll_pass(storage::Pool& pool) {
  auto companies = pool.with_connection([](storage::Connection& c) -> core::Result<std::vector<std::string>> {
    auto statement = TRY(c.prepare("SELECT id FROM companies WHERE is_scenario = 0 ORDER BY id LIMIT ?1"));
    statement.bind_all(kPassCompaniesMax);
    std::vector<std::string> ids;
    while (TRY(statement.step())) ids.push_back(statement.text_at(0));
    return ids;
  });
  if (!companies) {
    core::log::warn("mailbox_loop: failed to list companies: {}", companies.error().text());
    return kPassMinutesMax;
  }
  std::int64_t wait = kPassMinutesMax;
  std::size_t polled = 0;
  for (const auto& company : *companies) {
    if (mailbox_setting(pool, company, "mailbox_enabled", "false") != "true") continue;
    ++polled;
    const auto minutes = parse_signed(mailbox_setting(pool, company, "mailbox_poll_interval_minutes", "15"));
    // Done before the poll, so a company whose poll fails still counts towards the wait.
    wait = std::min(wait, minutes.value_or(kPassMinutesMax));
    auto result = poll_company_mailbox(pool, company);
    if (!result) {
      core::log::warn("mailbox_loop: company={} poll failed: {}", company, result.error().display());
      continue;
    }
    // A skipped company's answer has no counts, so a missing key reads as 0.
    auto count = [&](std::string_view key) -> std::int64_t {
      const core::Json* value = result->find(key);
      return value != nullptr ? value->as_int64().value_or(0) : 0;
    };
    core::log::info("mailbox_loop: company={} fetched={} saved={}", company, count("fetched"), count("saved"));
  }
  // Like the other loops, say so when no company has a mailbox to poll.
  if (polled == 0) core::log::debug("mailbox_loop: nothing to do");
  return wait;
}

}  // namespace mailbox
