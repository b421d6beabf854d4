// The mail client of the intake: connect, log in, select the folder, find the unread messages,
// fetch them without marking them read, read them, let the filter set decide, hand the taken ones
// to the caller's store, and mark as read only what the store kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "mailbox/imap.hpp"
#include "mailbox/mail.hpp"

namespace mailbox {

// At most this many unread messages are taken in per poll; the rest wait for the next one.
inline constexpr std::size_t kPollMessagesMax = 500;
// Messages are fetched in batches of at most this many, and at most this many bytes by their
// announced sizes (one larger message goes alone), so memory stays bounded whatever the folder holds.
inline constexpr std::size_t kFetchBatchMessagesMax = 50;
inline constexpr std::uint64_t kFetchBatchBytesMax = 16 * 1024 * 1024;
// While a batch arrives, its taken messages are stored in pieces of about this many attachment
// bytes, each in a transaction of its own, so that storing overlaps with fetching.
inline constexpr std::uint64_t kStorePieceBytes = 2 * 1024 * 1024;
// A larger message is left unread on the server and logged.
inline constexpr std::uint64_t kMailBytesMax = 25 * 1024 * 1024;

// An open, logged-in session with the folder selected, and the folder's UIDVALIDITY.
struct ImapConnection {
  std::unique_ptr<ImapSession> session;
  std::uint32_t uidvalidity = 0;
};

std::expected<ImapConnection, MailboxError> connect_imap(const MailboxConfig& config, const ImapTimeouts& timeouts = {});

// Connects, logs in, selects the folder and logs out.
std::expected<void, MailboxError> test_imap_connection(const MailboxConfig& config,
                                                       const ImapTimeouts& timeouts = {});

enum class StoreOutcome { Saved, AlreadyStored };
// What the store made of one fetch batch of taken messages: the outcome of each message it kept,
// in order, and the error that stopped it at the next one (that message and the rest are not
// stored).
struct BatchStore {
  std::vector<StoreOutcome> outcomes;
  std::optional<core::DomainError> error;
};
// Stores a fetch batch of taken messages, each with its attachments all or nothing; the kept ones
// are durable when it returns. An error ends the poll: the messages stored before it are still
// marked read, the failed one and the rest are not.
using MailSink = std::function<BatchStore(std::span<const FetchedMail> mails)>;

struct PollCounts {
  std::int64_t fetched = 0;  // taken by the filters
  std::int64_t saved = 0;
  std::int64_t skipped = 0;  // already stored
};

// One poll: the outcome counts, or the MailboxError, or the sink's error.
struct PollError {
  std::optional<MailboxError> imap;
  std::optional<core::DomainError> store;
};

std::expected<PollCounts, PollError> poll_mailbox(const MailboxConfig& config, const FilterSet& filters,
                                                  const MailSink& sink, const ImapTimeouts& timeouts = {});

}  // namespace mailbox
