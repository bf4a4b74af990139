#pragma once
// A small SMTP client for the panel's own mail: plain text, TLS from the first byte, or an
// upgrade with STARTTLS; SASL PLAIN and LOGIN; one message per connection through MAIL FROM,
// RCPT TO and DATA. TLS verifies the server's certificate against the system's trusted roots
// (OpenSSL's default paths, which SSL_CERT_FILE overrides) and the host name or IP address
// that was dialled.
//
// Every step is bounded: Dial by its connect time limit (TLS handshake included), each command
// and its reply by the command limit, and the final acknowledgement of the message data by the
// data limit, so that a hung server costs a caller at most those times.
//
//   auto c = TRY(smtp::Client::Dial("mail.example.com", 587, false, limits));
//   TRY(c->Hello("localhost"));
//   TRY(c->StartTLS());
//   TRY(c->AuthPlain(user, pass));

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::notify::smtp {

struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds command = std::chrono::seconds(20);
  std::chrono::milliseconds data = std::chrono::minutes(12);
};

class Client {
 public:
  // Connects to host:port and reads the greeting; with implicitTLS the TLS handshake comes
  // first.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& host, int port,
                                                    bool implicitTLS, const Limits& limits);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // EHLO with name (HELO when the server refuses EHLO); remembers the offered extensions.
  base::Result<void> Hello(std::string_view name);
  // Whether the last Hello offered the extension (upper-case keyword, such as "STARTTLS").
  bool Extension(std::string_view keyword) const;
  // Whether the mechanism is among those the AUTH extension lists.
  bool OffersAuth(std::string_view mechanism) const;
  // Upgrades to TLS and greets again; fails with "smtp: server doesn't support STARTTLS" when
  // the extension is not offered.
  base::Result<void> StartTLS();
  bool TLS() const;

  base::Result<void> AuthPlain(std::string_view user, std::string_view password);
  base::Result<void> AuthLogin(std::string_view user, std::string_view password);

  base::Result<void> Mail(std::string_view from);
  base::Result<void> Rcpt(std::string_view to);
  // Sends message (lines ended by CRLF) as the DATA, dot-stuffing lines that begin with ".",
  // and waits for the acknowledgement.
  base::Result<void> Data(std::string_view message);

 private:
  struct Conn;
  Client(std::unique_ptr<Conn> conn, Limits limits);

  // Sends one command line and reads the reply; fails unless its code has the first digit of
  // expect.
  base::Result<std::string> cmd(int expect, std::string_view line);

  std::unique_ptr<Conn> conn;
  std::string helloName;  // what Hello greeted with, for the second greeting after STARTTLS
  Limits limits;
  std::map<std::string, std::string, std::less<>> ext;  // keyword -> parameters
};

}  // namespace panel::notify::smtp
