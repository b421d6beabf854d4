// The one way the server sends an ordinary mail: one plain-text message to one recipient over the
// SMTP server named by company "default"'s settings, read anew at every call. It never retries
// and never queues; callers log the failure text and go on.
//
// Safety rules of the sender:
// - every call has a connect time-out and a total time-out;
// - credentials are never sent over an unencrypted connection: smtp_tls "none" together with a
//   user name or password is refused before any connection is made;
// - without a user name no AUTH is attempted (relays on a trusted network accept mail without it);
// - addresses and the subject never carry a line break into the message's headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mail/message.hpp"
#include "storage/db.hpp"

namespace mail {

enum class SmtpSecurity : std::uint8_t {
  ImplicitTls,  // smtp_tls "ssl": TLS from the first byte
  StartTls,     // anything else but "none": the upgrade is required, never optional
  Plain,        // smtp_tls "none"
};

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 587;
  std::string username;
  std::string password;  // never logged, never part of an error text
  std::string from = "quorvane@localhost.invalid";
  SmtpSecurity security = SmtpSecurity::StartTls;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
};

// "+"? then digits, at most 65535; anything else gives 587.
std::uint16_t parse_smtp_port(std::string_view text);
// Exact, case-sensitive: "ssl", "none", anything else is STARTTLS.
SmtpSecurity parse_smtp_security(std::string_view text);

// Sends an already built message over one fresh connection. The failure text is
// "Failed to send email: {}" with the client's description and the server's reply where there
// was one.
core::Result<void> send_message(const SmtpSettings& settings, const Mailbox& from, const Mailbox& to,
                                const std::string& message_text);

// Reads smtp_host, smtp_port, smtp_username, smtp_password, smtp_from and smtp_tls of company
// "default", builds the message and sends it. The error's text() is one of:
// "Email not configured (smtp_host is empty)", "Invalid from address: {}", "Invalid to address: {}",
// "Failed to build email: {}", "Failed to send email: {}".
core::Result<void> send_email(storage::Pool& pool, std::string_view to, std::string_view subject,
                              std::string_view body);

// The same with one file attached (multipart/mixed); the same settings, rules and texts.
core::Result<void> send_email_with_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                              std::string_view body, const Attachment& attachment);

// The same with settings the caller has read (tests, the settings route's test mail).
core::Result<void> send_email(const SmtpSettings& settings, std::string_view to, std::string_view subject,
                              std::string_view body);

}  // namespace mail
