#pragma once
// The panel's own mailer, for notification e-mails, the welcome e-mail of a new account and the
// settings page's test message. It hands one plain-text message either to the host's mail
// server on 127.0.0.1:25 (transport "local") or to a configured SMTP server (transport "smtp")
// with STARTTLS, TLS from the first byte or no encryption, optionally authenticating with SASL
// PLAIN or LOGIN. A Mailer is built from the `mailer` settings for every send and keeps no state
// between sends.
//
// The password never travels in clear text to another host: without TLS, Send authenticates
// only to a loopback server and refuses before connecting otherwise.
//
//   auto m = notify::Mailer::FromConfig(cfg.Get()->Mailer);
//   if (m.Enabled()) TRY(m.Send(profile.Email, title, body));

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/notify/smtp.h"

namespace panel::notify {

struct Mailer {
  std::string From;       // the From header as written: "Panel <panel@example.com>"
  std::string Transport;  // "local", "smtp", or anything else for off
  std::string Host;
  int64_t Port = 0;      // 0: 465 for "tls", 587 for "starttls", 25 otherwise
  std::string Security;  // "starttls", "tls" or "none"
  std::string Username;  // empty: no authentication
  std::string Password;  // credential
  // Time limits of the connection, each command and the message data.
  smtp::Limits Limits;

  static Mailer FromConfig(const config::MailerConfig& c);

  // Whether the transport, trimmed and in any case, is "smtp" or "local".
  bool Enabled() const;
  // Sends one plain-text message to one recipient.
  base::Result<void> Send(std::string_view to, std::string_view subject,
                          std::string_view body) const;
  // A connected client that has greeted the server as "localhost" and, for "starttls",
  // upgraded to TLS.
  base::Result<std::unique_ptr<smtp::Client>> dial() const;
};

// The bare address of one RFC 5322 address ("Panel <a@example.com>" gives "a@example.com"),
// after trimming the text; an error when the text is not exactly one address.
base::Result<std::string> addrOnly(std::string_view text);

// The message: From, To, Subject, Date, MIME-Version and Content-Type headers, an empty line and
// the body, every line ended by CRLF. Header values lose any CR and LF, so no value can start a
// header of its own.
std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body, base::Time date = base::Time::Now());

}  // namespace panel::notify
