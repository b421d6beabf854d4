/*
 * Sends one mail through the SMTP server named in the settings, using libcurl. The overloads that
 * take a pool first read the settings of company "default"; send_built then parses both mailboxes,
 * builds the message text and passes it to send_message, which makes the connection and blocks
 * until the transfer ends or times out. Each call sets up its own curl handle, so calls share no
 * connection. Every failure comes back as an internal error whose text names the step that failed.
 */
#include "mail/send_email.hpp"

#include <curl/curl.h>

#include <cctype>

#include <fmt/format.h>

#include "core/outbound.hpp"
#include "storage/settings.hpp"

namespace mail {

namespace {

// The .invalid top-level domain is reserved and does not resolve, so a reply to this sender cannot
// be delivered.
constexpr std::string_view kDefaultFrom = "quorvane@localhost.invalid";

core::DomainError mail_error(std::string text) { return core::DomainError::internal(std::move(text)); }

// A host name or an IP address, nothing that could change the meaning of the URL built from it.
bool is_host_text(std::string_view host) {
  // Characters such as /, @ and ? would start another part of the URL. The colon is let in for
  // IPv6 addresses, which send_message puts in brackets.
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}

// The view does not own the text, so the message string must outlive the transfer.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// Called by libcurl, as often as it needs, for the next piece of the message. The offset carries
// over between calls, and once all is copied the result 0 marks the end of the upload.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * count;
  const std::size_t left = upload->data.size() - upload->offset;
  const std::size_t n = std::min(room, left);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Frees the list and the handle on every return path. The list is freed here because libcurl does
// not take ownership of it. A copy of this struct would free both twice.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* recipients = nullptr;
  ~CurlHandle() {
    if (recipients) curl_slist_free_all(recipients);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::uint16_t parse_smtp_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // test: 70000 is read in full and then gives 587. A leading plus is dropped first, so +25 gives
  // 25.
  if (text.empty() || text.size() > 5) return 587;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 587;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value > 65535 ? 587 : static_cast<std::uint16_t>(value);
}

// Exact, lower-case matches only. An unknown or misspelt value becomes StartTls, so a typing error
// does not turn encryption off.
SmtpSecurity parse_smtp_security(std::string_view text) {
  if (text == "ssl") return SmtpSecurity::ImplicitTls;
  if (text == "none") return SmtpSecurity::Plain;
  return SmtpSecurity::StartTls;
}

core::Result<void> send_message(const SmtpSettings& settings, const Mailbox& from, const Mailbox& to,
                                const std::string& message_text) {
  if (!is_host_text(settings.host)) {
    return core::fail(mail_error(fmt::format("Failed to send email: smtp_host '{}' is not a host name or address",
                                             settings.host)));
  }
  // Either field is enough to refuse a plain connection, even a password without a user name,
  // which would not be passed to libcurl below.
  const bool has_credentials = !settings.username.empty() || !settings.password.empty();
  if (settings.security == SmtpSecurity::Plain && has_credentials) {
    return core::fail(mail_error(
        "Failed to send email: refusing to send SMTP credentials over an unencrypted connection (smtp_tls is "
        "\"none\"); use \"starttls\" or \"ssl\""));
  }

  core::init_curl_once();
  CurlHandle handle;
  if (!handle.curl) return core::fail(mail_error("Failed to send email: the mail client could not be set up"));
  CURL* curl = handle.curl;

  const bool ipv6 = settings.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + settings.host + "]" : settings.host;
  const std::string scheme = settings.security == SmtpSecurity::ImplicitTls ? "smtps" : "smtp";
  const std::string url = fmt::format("{}://{}:{}", scheme, host, settings.port);
  const std::string mail_from = "<" + from.address + ">";
  const std::string rcpt = "<" + to.address + ">";
  handle.recipients = curl_slist_append(nullptr, rcpt.c_str());

  Upload upload{message_text};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which does not work well with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // CURLUSESSL_ALL makes the transfer fail when the server offers no STARTTLS, instead of going on
  // unencrypted. ImplicitTls needs no option here because the smtps scheme already starts with
  // TLS.
  if (settings.security == SmtpSecurity::StartTls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!settings.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl keeps the pointer and does not copy the list, so the list must live until the transfer
  // is over.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, handle.recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message_text.size()));

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // Stays 0 when no server reply was received, and is then left out of the text.
    long reply = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    std::string text = curl_easy_strerror(code);
    // Adds libcurl's detailed message only when it says more than the general one.
    if (error_buffer[0] != '\0' && text != error_buffer) text += fmt::format(" ({})", error_buffer);
    if (reply != 0) text += fmt::format(", server reply {}", reply);
    return core::fail(mail_error("Failed to send email: " + text));
  }
  return {};
}

namespace {

core::Result<void> send_built(const SmtpSettings& settings, std::string_view to, std::string_view subject,
                              std::string_view body, const Attachment* attachment) {
  // installation_settings has already ruled this out for the pool overloads; the test matters for
  // settings passed in directly.
  if (settings.host.empty()) return core::fail(mail_error("Email not configured (smtp_host is empty)"));
  auto from = parse_mailbox(settings.from);
  if (!from) return core::fail(mail_error("Invalid from address: " + from.error()));
  auto recipient = parse_mailbox(to);
  if (!recipient) return core::fail(mail_error("Invalid to address: " + recipient.error()));
  OutgoingMessage message{*from, *recipient, std::string(subject), std::string(body)};
  // The date in the message is the time of building, not the time the mail was requested or
  // queued.
  auto text = attachment ? build_message(message, core::now(), *attachment) : build_message(message, core::now());
  if (!text) return core::fail(mail_error("Failed to build email: " + text.error()));
  return send_message(settings, *from, *recipient, *text);
}

// Company "default"'s smtp_ settings; nullopt when smtp_host is empty (nothing else is read then).
std::optional<SmtpSettings> installation_settings(storage::Pool& pool) {
  SmtpSettings settings;
  settings.host = storage::get_setting(pool, "default", "smtp_host", "");
  // An empty host means that mail is not set up; the callers turn nullopt into the "not
  // configured" error.
  if (settings.host.empty()) return std::nullopt;
  settings.port = parse_smtp_port(storage::get_setting(pool, "default", "smtp_port", "587"));
  settings.username = storage::get_setting(pool, "default", "smtp_username", "");
  settings.password = storage::get_setting(pool, "default", "smtp_password", "");
  settings.from = storage::get_setting(pool, "default", "smtp_from", kDefaultFrom);
  settings.security = parse_smtp_security(storage::get_setting(pool, "default", "smtp_tls", "starttls"));
  return settings;
}

}  // namespace

core::Result<void> send_email(const SmtpSettings& settings, std::string_view to, std::string_view subject,
                              std::string_view body) {
  return send_built(settings, to, subject, body, nullptr);
}

core::Result<void> send_email(storage::Pool& pool, std::string_view to, std::string_view subject,
                              std::string_view body) {
  // Settings are fetched anew for each mail and not kept here.
  auto settings = installation_settings(pool);
  if (!settings) return core::fail(mail_error("Email not configured (smtp_host is empty)"));
  return send_built(*settings, to, subject, body, nullptr);
}

core::Result<void> send_email_with_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                              std::string_view body, const Attachment& attachment) {
  auto settings = installation_settings(pool);
  if (!settings) return core::fail(mail_error("Email not configured (smtp_host is empty)"));
  return send_built(*settings, to, subject, body, &attachment);
}

}  // namespace mail
