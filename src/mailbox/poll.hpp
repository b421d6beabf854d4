// The intake of one company (poll-now and the background pass alike) and the pass over all
// companies that mailbox_loop runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mailbox/client.hpp"
#include "mailbox/mail.hpp"
#include "storage/db.hpp"

namespace mailbox {

// A mailbox setting of the company itself. The mailbox keys never fall back to company
// "default": a shared value there would pull one mailbox into every company.
std::string mailbox_setting(storage::Pool& pool, std::string_view company_id, std::string_view key,
                            std::string_view fallback);

// "995" -> 995, "+143" -> 143; anything else (blanks, a sign "-", letters, above 65535) -> 993.
std::uint16_t parse_imap_port(std::string_view text);

// The company's connection settings; nullopt when host, user name or password is empty.
std::optional<MailboxConfig> load_mailbox_settings(storage::Pool& pool, std::string_view company_id);

// The mode and the enabled filters in order; a failing query is logged and gives no rules.
FilterSet load_filter_set(storage::Pool& pool, std::string_view company_id);

// Stores a fetch batch of taken messages under one commit, each message with its attachments
// inside a savepoint of its own, so that one disk sync covers the batch while a failing message
// takes none of its rows with it and stops the batch there. AlreadyStored when the company
// already has that folder, UID validity and UID.
BatchStore store_fetched_mails(storage::Pool& pool, std::string_view company_id, const std::string& folder,
                               std::span<const FetchedMail> mails);

// {"status":"ok","fetched","saved","skipped"} or {"status":"skipped","reason":"mailbox_not_configured"};
// an IMAP failure is Storage "imap: <display>", a failing store its own error.
core::Result<core::Json> poll_company_mailbox(storage::Pool& pool, std::string_view company_id,
                                              const ImapTimeouts& timeouts = {});

// Polls every company (scenario copies left out) whose mailbox_enabled is "true", one after the
// other, and logs each; answers the minutes to wait: the smallest interval of those companies,
// never more than 15.
std::int64_t mailbox_poll_pass(storage::Pool& pool);

}  // namespace mailbox
