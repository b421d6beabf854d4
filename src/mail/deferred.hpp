// Mail sent after the reply: a request that must not let its reply time tell whether a mail went
// out (the password reset answers known and unknown addresses alike) hands the mail to one
// background sender and answers at once.
#pragma once

#include <memory>
#include <string>

#include "storage/db.hpp"

namespace mail {

// Queues the mail for the background sender (started on first use). The queue holds at most
// kDeferredMailsMax mails; beyond that the mail is dropped and logged. A failed send is logged at
// WARN with `what` and the sender's error text, never with the body (it may hold a code).
inline constexpr std::size_t kDeferredMailsMax = 256;
void send_email_later(std::shared_ptr<storage::Pool> pool, std::string to, std::string subject, std::string body,
                      std::string what);

// Waits until every queued mail has been handed to the SMTP server or failed (tests).
void wait_for_deferred_mails();

}  // namespace mail
