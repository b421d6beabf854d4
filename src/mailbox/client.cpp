#include "mailbox/client.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "mailbox/mime.hpp"

namespace mailbox {

namespace {

using Kind = MailboxError::Kind;

std::unexpected<MailboxError> error_of(Kind kind, std::string cause) {
  return std::unexpected(MailboxError{kind, std::move(cause)});
}

// The number that follows `key` (a word of the response, matched without case) in `text`.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  const std::string upper = core::to_upper_ascii(text);
  std::size_t at = 0;
  while ((at = upper.find(key, at)) != std::string::npos) {
    const bool word_start = at == 0 || upper[at - 1] == ' ' || upper[at - 1] == '(' || upper[at - 1] == '[';
    std::size_t pos = at + key.size();
    if (word_start && pos < upper.size() && upper[pos] == ' ') {
      ++pos;
      std::uint64_t value = 0;
      std::size_t digits = 0;
      while (pos < upper.size() && upper[pos] >= '0' && upper[pos] <= '9' && digits < 20) {
        value = value * 10 + static_cast<std::uint64_t>(upper[pos] - '0');
        ++pos;
        ++digits;
      }
      if (digits > 0) return value;
    }
    at += key.size();
  }
  return std::nullopt;
}

bool is_fetch_response(std::string_view first_text) {
  // "* <n> FETCH (..."
  const std::string upper = core::to_upper_ascii(first_text.substr(0, std::min<std::size_t>(first_text.size(), 40)));
  const std::size_t fetch = upper.find(" FETCH ");
  return upper.starts_with("* ") && fetch != std::string::npos;
}

// The literal that follows "BODY[] " in the response, if any.
const std::string* body_literal(const ImapResponse& response) {
  for (std::size_t i = 0; i < response.literals.size(); ++i) {
    const std::string upper = core::to_upper_ascii(response.text[i]);
    const std::size_t open = upper.rfind('{');
    if (open == std::string::npos) continue;
    if (std::string_view(upper).substr(0, open).ends_with("BODY[] ")) return &response.literals[i];
  }
  return nullptr;
}

std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (auto uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

void logout(ImapConnection& connection) {
  if (connection.session && connection.session->usable()) (void)connection.session->command("LOGOUT");
}

// The unread UIDs of the selected folder, lowest first.
std::expected<std::vector<std::uint32_t>, MailboxError> search_unseen(ImapSession& session) {
  std::set<std::uint32_t> uids;
  auto searched = session.command("UID SEARCH UNSEEN", [&](ImapResponse& response) {
    const std::string text = response.joined();
    if (!core::starts_with_ci(text, "* SEARCH")) return true;
    for (std::string_view token : core::split(std::string_view(text).substr(8), ' ')) {
      if (token.empty() || token.size() > 10 || !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const std::uint64_t value = std::stoull(std::string(token));
      if (value > 0 && value <= UINT32_MAX) uids.insert(static_cast<std::uint32_t>(value));
    }
    return true;
  });
  if (!searched) return error_of(Kind::Search, searched.error());
  return std::vector<std::uint32_t>(uids.begin(), uids.end());
}

// The announced sizes of the messages.
std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, MailboxError> fetch_sizes(
    ImapSession& session, const std::vector<std::uint32_t>& uids) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes;
  auto fetched = session.command(fmt::format("UID FETCH {} (UID RFC822.SIZE)", uid_set(uids)), [&](ImapResponse& r) {
    const std::string text = r.joined();
    if (!is_fetch_response(text)) return true;
    const auto uid = number_after(text, "UID");
    const auto size = number_after(text, "RFC822.SIZE");
    if (uid && size && *uid <= UINT32_MAX) sizes.emplace_back(static_cast<std::uint32_t>(*uid), *size);
    return true;
  });
  if (!fetched) return error_of(Kind::Fetch, fetched.error());
  std::ranges::sort(sizes);
  return sizes;
}

}  // namespace

std::expected<ImapConnection, MailboxError> connect_imap(const MailboxConfig& config, const ImapTimeouts& timeouts) {
  if (!config.use_tls) return error_of(Kind::Connection, "error.mailbox.tls_required");
  auto session = ImapSession::open(config.host, config.port, timeouts);
  if (!session) {
    const ImapFailure& failure = session.error();
    if (failure.kind == ImapFailure::Kind::Connect) return error_of(Kind::Connection, "TCP: " + failure.text);
    if (failure.kind == ImapFailure::Kind::Tls) return error_of(Kind::Connection, "TLS: " + failure.text);
    return error_of(Kind::Connection, failure.text);
  }
  ImapConnection connection{std::move(*session), 0};
  if (!imap_quotable(config.username) || !imap_quotable(config.password)) {
    return error_of(Kind::Login, "validate: user name or password holds a line break");
  }
  auto login = connection.session->command("LOGIN " + imap_quoted(config.username) + " " + imap_quoted(config.password));
  if (!login) return error_of(Kind::Login, login.error());
  if (!imap_quotable(config.folder)) return error_of(Kind::FolderSelect, "validate: folder name holds a line break");
  auto selected = connection.session->command("SELECT " + imap_quoted(imap_folder_utf7(config.folder)),
                                              [&](ImapResponse& response) {
                                                if (auto value = number_after(response.joined(), "UIDVALIDITY")) {
                                                  connection.uidvalidity = static_cast<std::uint32_t>(*value);
                                                }
                                                return true;
                                              });
  if (!selected) return error_of(Kind::FolderSelect, selected.error());
  return connection;
}

std::expected<void, MailboxError> test_imap_connection(const MailboxConfig& config, const ImapTimeouts& timeouts) {
  auto connection = connect_imap(config, timeouts);
  if (!connection) return std::unexpected(connection.error());
  logout(*connection);
  return {};
}

std::expected<PollCounts, PollError> poll_mailbox(const MailboxConfig& config, const FilterSet& filters,
                                                  const MailSink& sink, const ImapTimeouts& timeouts) {
  auto imap_failure = [](MailboxError error) { return std::unexpected(PollError{std::move(error), std::nullopt}); };
  auto connection = connect_imap(config, timeouts);
  if (!connection) return imap_failure(connection.error());
  ImapSession& session = *connection->session;

  auto unseen = search_unseen(session);
  if (!unseen) return imap_failure(unseen.error());
  PollCounts counts;
  if (unseen->empty()) {
    logout(*connection);
    return counts;
  }
  if (unseen->size() > kPollMessagesMax) unseen->resize(kPollMessagesMax);

  auto sizes = fetch_sizes(session, *unseen);
  if (!sizes) return imap_failure(sizes.error());

  // Batches by count and announced bytes; too large messages stay unread.
  std::vector<std::vector<std::uint32_t>> batches;
  std::uint64_t batch_bytes = 0;
  for (const auto& [uid, size] : *sizes) {
    if (size > kMailBytesMax) {
      core::log::warn("IMAP message uid={} in folder {} has {} bytes, more than the intake takes; it stays unread",
                      uid, config.folder, size);
      continue;
    }
    if (batches.empty() || batches.back().size() >= kFetchBatchMessagesMax ||
        (batch_bytes + size > kFetchBatchBytesMax && !batches.back().empty())) {
      batches.emplace_back();
      batch_bytes = 0;
    }
    batches.back().push_back(uid);
    batch_bytes += size;
  }

  // The taken mails are stored a piece at a time while the rest still arrive, so that the
  // server's sending and the disk's syncing overlap instead of taking turns: one piece is stored
  // on a thread of its own while the next is fetched and read. A piece is stored only once the
  // one before it has been, so a store error still ends the poll at that piece; what was stored
  // is marked read after each fetch command (no command can be sent while one is answered).
  struct Storing {
    std::vector<FetchedMail> mails;
    std::future<BatchStore> kept;
  };
  std::optional<Storing> storing;
  std::vector<std::uint32_t> stored;  // kept by the store, not yet marked read
  std::optional<core::DomainError> store_error;
  auto start_store = [&](std::vector<FetchedMail> mails) {
    storing.emplace();
    storing->mails = std::move(mails);
    const std::span<const FetchedMail> piece(storing->mails);
    try {
      storing->kept = std::async(std::launch::async, [&sink, piece] { return sink(piece); });
    } catch (const std::system_error&) {
      // No thread to spare: the store runs here, as a plain call.
      std::promise<BatchStore> done;
      done.set_value(sink(piece));
      storing->kept = done.get_future();
    }
  };
  // Waits for the piece in the store and counts it; its error, if any, ends the poll.
  auto settle = [&] {
    if (!storing) return;
    BatchStore kept = storing->kept.get();
    for (std::size_t i = 0; i < kept.outcomes.size() && i < storing->mails.size(); ++i) {
      ++counts.fetched;
      ++(kept.outcomes[i] == StoreOutcome::Saved ? counts.saved : counts.skipped);
      stored.push_back(storing->mails[i].uid);
    }
    storing.reset();
    if (kept.error && !store_error) store_error = std::move(kept.error);
  };
  // Hands the mails taken so far to the store, once the piece before them is stored.
  std::vector<FetchedMail> taken;
  std::size_t taken_bytes = 0;
  auto store_taken = [&] {
    settle();
    if (!store_error && !taken.empty()) start_store(std::move(taken));
    taken = {};
    taken_bytes = 0;
  };
  auto mark_stored = [&] {
    if (stored.empty()) return;
    auto marked = session.command(fmt::format("UID STORE {} +FLAGS (\\Seen)", uid_set(stored)));
    if (!marked) core::log::warn("Failed to mark IMAP messages as Seen: {}", marked.error());
    stored.clear();
  };
  auto store_failure = [&](core::DomainError error) {
    logout(*connection);
    return std::unexpected(PollError{std::nullopt, std::move(error)});
  };

  const std::string reading_time = core::default_clock().now().to_rfc3339();
  for (const auto& batch : batches) {
    auto fetched = session.command(fmt::format("UID FETCH {} (UID BODY.PEEK[])", uid_set(batch)), [&](ImapResponse& r) {
      if (!is_fetch_response(r.text.front())) return true;
      const auto uid = number_after(r.joined(), "UID");
      const std::string* body = body_literal(r);
      if (!uid || *uid == 0 || *uid > UINT32_MAX || body == nullptr) return true;
      auto mail = parse_mail(*body, reading_time);
      if (!mail) return true;
      // The raw bytes go with the response; only what was read is kept.
      r.literals.clear();
      mail->uid = static_cast<std::uint32_t>(*uid);
      mail->uidvalidity = connection->uidvalidity;
      if (!mailbox_filter_matches(filters, *mail)) return true;
      for (const auto& attachment : mail->attachments) taken_bytes += attachment.bytes.size();
      taken.push_back(std::move(*mail));
      if (taken_bytes >= kStorePieceBytes) store_taken();
      return true;
    });
    if (!fetched) {
      // What arrived of a batch that broke off is left for the next poll.
      settle();
      mark_stored();
      if (store_error) return store_failure(std::move(*store_error));
      return imap_failure(MailboxError{Kind::Fetch, fetched.error()});
    }
    // The rest of the batch is stored while the next batch is fetched.
    store_taken();
    if (store_error) {
      mark_stored();
      return store_failure(std::move(*store_error));
    }
    mark_stored();
  }
  settle();
  mark_stored();
  if (store_error) return store_failure(std::move(*store_error));
  logout(*connection);
  return counts;
}

}  // namespace mailbox
