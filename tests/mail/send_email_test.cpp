// The mail sender against a real SMTP server (aiosmtpd) on loopback, with its settings in a real
// database; and the message and address rules that keep headers intact.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "mail/message.hpp"
#include "mail/send_email.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

using testing_support::SmtpSink;

// Stores one setting under company "default". ASSERT_TRUE needs a void function and, on failure,
// returns from this helper alone: the failure is recorded but the calling test carries on.
void set(storage::Pool& pool, std::string_view key, std::string_view value) {
  ASSERT_TRUE(storage::set_setting(pool, "default", key, value).has_value());
}

// Decodes the RFC 2047 "B" words this sender writes (=?UTF-8?B?...?=, joined by folding).
std::string decode_words(const std::string& header) {
  std::string out;
  std::size_t pos = 0;
  // The prefix "=?UTF-8?B?" is 10 characters long, hence pos + 10. Base64 has no '?', so the first
  // "?=" after the prefix closes the word. Whatever stands outside the words, such as the white
  // space left by folding, is skipped, so a header without encoded words decodes to an empty
  // string.
  while ((pos = header.find("=?UTF-8?B?", pos)) != std::string::npos) {
    const auto end = header.find("?=", pos + 10);
    auto bytes = core::base64_decode(header.substr(pos + 10, end - pos - 10));
    EXPECT_TRUE(bytes.has_value());
    if (bytes) out += core::bytes_to_string(*bytes);
    pos = end + 2;
  }
  return out;
}

// Reverses quoted-printable: soft breaks removed, =XX escapes decoded.
std::string decode_quoted_printable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The soft break must be tested before the hex escape, because std::stoi would throw on
    // "\r\n". Both branches add 2 and the loop adds 1, passing three characters: "=E2=82=AC"
    // becomes the three bytes of "€". A '=' among the last two characters is copied as it stands.
    if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
    } else if (text[i] == '=' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Gives each test its own database and its own server. SetUp selects "none" because the sink
// offers no STARTTLS, which any value other than "none" or "ssl" would require.
class SendEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set(db.pool(), "smtp_host", "127.0.0.1");
    set(db.pool(), "smtp_port", std::to_string(sink.port()));
    set(db.pool(), "smtp_tls", "none");
    set(db.pool(), "smtp_from", "Quorvane Boekhouding <boekhouding@example.nl>");
  }

  // Both members are constructed before SetUp runs, so sink.port() already holds the port that the
  // child process reported on its READY line.
  testing_support::TestDatabase db;
  SmtpSink sink;
};

// The body holds what transport could damage: a non-ASCII character, an empty line, and a line
// starting with a dot, which SMTP treats specially because a lone dot ends the message.
TEST_F(SendEmailTest, DeliversOnePlainTextMessageWithItsHeadersAndBodyIntact) {
  const std::string subject = "Quorvane - OB-aangifte deadline Q1 2025 — Bakkerij Één";
  const std::string body = "Totaal: € 1.234,56\n.een regel die met een punt begint\n\nLog in.";
  auto sent = mail::send_email(db.pool(), "Jan de Vries <jan@example.nl>", subject, body);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();

  auto received = sink.wait_for(1);
  // Stops the test when nothing arrived within the time-out, since received[0] would then be out
  // of range.
  ASSERT_EQ(received.size(), 1u);
  const auto& mail = received[0];
  // The envelope carries bare addresses, while the From and To headers below keep the display
  // names.
  EXPECT_EQ(mail.mail_from, "boekhouding@example.nl");
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"jan@example.nl"});
  EXPECT_EQ(mail.header("From"), "Quorvane Boekhouding <boekhouding@example.nl>");
  EXPECT_EQ(mail.header("To"), "Jan de Vries <jan@example.nl>");
  EXPECT_EQ(decode_words(mail.header("Subject")), subject);
  EXPECT_EQ(mail.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(mail.header("MIME-Version"), "1.0");
  // Date and Message-ID differ from run to run, so only their presence is checked.
  EXPECT_FALSE(mail.header("Date").empty());
  EXPECT_FALSE(mail.header("Message-ID").empty());
  EXPECT_EQ(mail.header("Content-Transfer-Encoding"), "quoted-printable");
  // Each "\n" of the input arrives as CRLF, and a closing CRLF is added although the input has no
  // final line end.
  EXPECT_EQ(decode_quoted_printable(mail.body()),
            "Totaal: € 1.234,56\r\n.een regel die met een punt begint\r\n\r\nLog in.\r\n");
}

// The counterpart of the test above: with ASCII only, the subject stays unencoded and the body is
// sent as it is, apart from the added CRLF.
TEST_F(SendEmailTest, AsciiBodiesGoOutAsSevenBitText) {
  ASSERT_TRUE(mail::send_email(db.pool(), "jan@example.nl", "Backup", "Backup aangemaakt: x.db (10 bytes)").has_value());
  auto received = sink.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Subject"), "Backup");
  EXPECT_EQ(received[0].header("Content-Transfer-Encoding"), "7bit");
  EXPECT_EQ(received[0].body(), "Backup aangemaakt: x.db (10 bytes)\r\n");
}

TEST_F(SendEmailTest, RefusalsSendNothing) {
  struct Case {
    std::string name;
    // Overrides written on top of the three base settings of the loop below; an empty list keeps
    // the base.
    std::vector<std::pair<std::string, std::string>> settings;
    std::string to;
    std::string subject;
    // Only the start of the error is compared, because the text after it may hold details that
    // vary.
    std::string expected_prefix;
  };
  // Only "bad sender" writes smtp_from. The other cases expect a different error, so the absence
  // of that setting must not be what refuses them.
  const std::vector<Case> cases = {
      {"no host", {{"smtp_host", ""}}, "jan@example.nl", "s", "Email not configured (smtp_host is empty)"},
      {"list of recipients", {}, "jan@example.nl, piet@example.nl", "s", "Invalid to address: "},
      {"header injection in the recipient", {}, "jan@example.nl\r\nBcc: x@evil.example", "s", "Invalid to address: "},
      {"empty recipient", {}, "", "s", "Invalid to address: "},
      {"bad sender", {{"smtp_from", "not an address"}}, "jan@example.nl", "s", "Invalid from address: "},
      {"line break in the subject", {}, "jan@example.nl", "Hallo\r\nBcc: x@evil.example", "Failed to build email: "},
      {"password over plain SMTP", {{"smtp_username", "u"}, {"smtp_password", "geheim"}}, "jan@example.nl", "s",
       "Failed to send email: refusing to send SMTP credentials over an unencrypted connection"},
      // The sink offers no STARTTLS: a required upgrade must fail, never fall back to plain text.
      {"STARTTLS not offered", {{"smtp_tls", "starttls"}}, "jan@example.nl", "s", "Failed to send email: "},
      {"host that would change the URL", {{"smtp_host", "127.0.0.1/x@y"}}, "jan@example.nl", "s",
       "Failed to send email: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case keeps one case's overrides, such as an empty smtp_host, out
    // of the next.
    testing_support::TestDatabase own;
    set(own.pool(), "smtp_host", "127.0.0.1");
    set(own.pool(), "smtp_port", std::to_string(sink.port()));
    set(own.pool(), "smtp_tls", "none");
    // Must follow the base settings, so that an override of the same key wins: smtp_tls is first
    // "none", then "starttls".
    for (const auto& [key, value] : c.settings) set(own.pool(), key, value);
    auto sent = mail::send_email(own.pool(), c.to, c.subject, "body");
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().text().starts_with(c.expected_prefix)) << sent.error().text();
    // The password must not show up in an error text. One case sets it, but the check runs for
    // each of them.
    EXPECT_EQ(sent.error().text().find("geheim"), std::string::npos);
  }
  // The sink is shared by all the cases, so one check at the end covers them. It waits the full
  // 300 ms when nothing arrives, which gives a message still under way time to show up.
  EXPECT_TRUE(sink.wait_for(1, std::chrono::milliseconds(300)).empty());
}

TEST(SendEmailTimeoutTest, AServerThatNeverGreetsFailsWithinTheTotalTimeout) {
  // A listening socket that nobody accepts from: the TCP connect succeeds, no greeting follows.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the kernel pick a free port; getsockname reads the chosen one back
  // into the same struct, and ntohs turns it into host byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes handshakes for connections waiting in this backlog, so the client
  // connects without any accept call.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  mail::SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = ntohs(address.sin_port);
  settings.security = mail::SmtpSecurity::Plain;
  // Kept well under the 5 seconds allowed below, so a slow machine does not fail the test while a
  // send that ignores this limit and hangs does.
  settings.total_timeout = std::chrono::milliseconds(700);
  const auto started = std::chrono::steady_clock::now();
  auto sent = mail::send_email(settings, "jan@example.nl", "s", "b");
  // Taken right after the call, so that closing the socket does not count.
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().text().starts_with("Failed to send email: ")) << sent.error().text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A port is an optional '+' followed by digits, at most 65535; leading zeros are fine, so "0025"
// is 25. Anything else gives 587, including a trailing space, a minus sign and 70000. "0" is a
// valid number and stays 0.
TEST(SmtpSettingsTest, PortAndSecurityParsing) {
  const std::vector<std::pair<std::string, std::uint16_t>> ports = {
      {"+25", 25}, {"25", 25}, {"0", 0}, {"65535", 65535}, {"25 ", 587},  {"-25", 587},
      {"abc", 587}, {"", 587},  {"70000", 587}, {"+", 587}, {"0025", 25}, {"123456", 587}};
  for (const auto& [text, port] : ports) EXPECT_EQ(mail::parse_smtp_port(text), port) << text;
  EXPECT_EQ(mail::parse_smtp_security("ssl"), mail::SmtpSecurity::ImplicitTls);
  EXPECT_EQ(mail::parse_smtp_security("none"), mail::SmtpSecurity::Plain);
  // The match is exact and case-sensitive, and unknown text means StartTls. A misspelt "NONE"
  // therefore demands encryption instead of silently switching it off.
  for (const char* other : {"starttls", "", "SSL", "tls", "NONE"}) {
    EXPECT_EQ(mail::parse_smtp_security(other), mail::SmtpSecurity::StartTls) << other;
  }
}

// Checks parsing and writing together: header_text() must give a form that suits a header. A name
// with a comma is quoted, a non-ASCII name becomes an encoded word, and an address without a name
// loses its angle brackets.
TEST(MailboxTest, OneMailboxIsAcceptedAndEverythingElseRefused) {
  struct Accepted {
    std::string text, name, address, header;
  };
  for (const auto& c : std::vector<Accepted>{
           {"jan@example.nl", "", "jan@example.nl", "jan@example.nl"},
           {"  Jan <jan@example.nl> ", "Jan", "jan@example.nl", "Jan <jan@example.nl>"},
           {"\"De Vries, Jan\" <jan@example.nl>", "De Vries, Jan", "jan@example.nl", "\"De Vries, Jan\" <jan@example.nl>"},
           {"<jan@example.nl>", "", "jan@example.nl", "jan@example.nl"},
           {"Jöran <j.o+tag@sub.example.nl>", "Jöran", "j.o+tag@sub.example.nl", "=?UTF-8?B?SsO2cmFu?= <j.o+tag@sub.example.nl>"},
       }) {
    auto parsed = mail::parse_mailbox(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->display_name, c.name);
    EXPECT_EQ(parsed->address, c.address);
    EXPECT_EQ(parsed->header_text(), c.header);
  }
  for (const char* refused : {"", "   ", "jan", "jan@", "@example.nl", "a@b.nl, c@d.nl", "a@b.nl; c@d.nl",
                              "Jan, Piet <a@b.nl>", "a@b.nl\r\nBcc: c@d.nl", "Jan\n <a@b.nl>", "jan@exa mple.nl",
                              "jan..x@example.nl", "jån@example.nl", "Jan <a@b.nl", "a@-b.nl"}) {
    EXPECT_FALSE(mail::parse_mailbox(refused).has_value()) << refused;
  }
}

TEST(MessageTest, LongNonAsciiLinesAreWrappedWithinTheLineLimits) {
  // The 'é' forces the long subject into encoded words and the '€' forces the body into
  // quoted-printable. The spaces after "einde" must survive, although mail transport may strip
  // white space at a line end.
  mail::OutgoingMessage message{*mail::parse_mailbox("a@example.nl"), *mail::parse_mailbox("b@example.nl"),
                                std::string(200, 'x') + " é", std::string(300, 'y') + "€\n" + "einde   "};
  // A fixed time makes the Date header predictable: 1746093600 is 10:00:00 UTC on 1 May 2025.
  auto text = mail::build_message(message, core::Timestamp::from_unix_seconds(1'746'093'600));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Date: Thu, 01 May 2025 10:00:00 +0000\r\n"), std::string::npos);
  std::size_t start = 0;
  // Walks the headers and the body alike. Each line must end in CRLF, the last one too, and may
  // hold 78 bytes without counting that CRLF.
  while (start < text->size()) {
    auto end = text->find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 78u) << text->substr(start, end - start);
    start = end + 2;
  }
  // The first empty line ends the headers; adding 4 skips its two CRLF pairs.
  const auto body = text->substr(text->find("\r\n\r\n") + 4);
  EXPECT_EQ(decode_quoted_printable(body), std::string(300, 'y') + "€\r\neinde   \r\n");
}

}  // namespace
