/*
 * Carries one message from settings to an SMTP server. Send checks the transport and both
 * addresses, builds the message text, decides whether the login may be used on such a connection,
 * and only then calls dial, which connects, greets and upgrades to TLS if asked. The helpers above
 * these methods parse addresses and format header lines without touching the network. Transport,
 * Host, Security, Username and From stay in the struct as they were typed and are trimmed where
 * they are read, so a new reader of them has to do the same.
 */
#include "internal/base/strings.h"
#include "internal/notify/mailer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace panel::notify {

namespace {

constexpr std::string_view kGreetName = "localhost";


std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char holding a UTF-8 byte can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether host names the machine itself: "localhost", 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool isLoopback(std::string_view host) {
  std::string h = lower(host);
  // A fully qualified "localhost." counts as "localhost", and "[::1]" loses its brackets below
  // because inet_pton accepts only the bare address.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// RFC 5322 atext, with UTF-8 allowed as RFC 6532 does.
bool isAtext(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr || c >= 0x80;
}

// Atext runs joined by single dots, with no dot at either end: "first.last" passes, "a..b" and
// ".a" do not.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '.') {
      // Reading one past i stays in bounds because the last character is known not to be a dot.
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!isAtext(c)) return false;
  }
  return true;
}

// A quoted string, quotes included: printable text, blanks and backslash escapes.
bool isQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\\') {
      // An escape must leave the closing quote in place. In the four characters "a\" the backslash
      // at 2 moves i to 3, the last index, so the string is rejected as unterminated.
      if (++i + 1 >= s.size()) return false;
      c = s[i];
      if (c < 0x20 && c != '\t') return false;
      continue;
    }
    if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Checks a bare local@domain and returns it unchanged.
base::Result<std::string> parseAddrSpec(std::string_view spec) {
  if (spec.empty()) return base::Err("mail: no address");
  // The last @ splits the address, since a quoted local part may hold others: "a@b"@example.com
  // has the domain example.com. An unquoted a@b@c still fails, because @ is not atext.
  size_t at = spec.rfind('@');
  if (at == std::string_view::npos) return base::Err("mail: missing @ in addr-spec");
  std::string_view local = spec.substr(0, at), domain = spec.substr(at + 1);
  if (!isDotAtom(local) && !isQuotedString(local)) return base::Err("mail: invalid local part");
  bool literal = domain.size() > 2 && domain.front() == '[' && domain.back() == ']' &&
                 std::all_of(domain.begin() + 1, domain.end() - 1, [](unsigned char c) {
                   return c > 0x20 && c < 0x7f && c != '[' && c != ']' && c != '\\';
                 });
  if (!literal && !isDotAtom(domain)) return base::Err("mail: invalid domain");
  return std::string(spec);
}

// A display name: a quoted string, or words of atext, dots and blanks.
bool isDisplayName(std::string_view name) {
  if (isQuotedString(name)) return true;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return isAtext(c) || c == '.' || c == ' ' || c == '\t';
  });
}

// The value without CR and LF, which would end the header line.
std::string headerValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 -0700" in the time's own offset.
std::string rfc5322Date(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Time::Civil c = t.ToCivil();
  int64_t localSeconds = t.Unix() + t.Offset();
  // Rounds down rather than toward zero, so that times before 1970 get the right day: -1 second
  // gives 0 - 1 = -1, and the next line turns that into (3 + 7) % 7 = 3, a Wednesday.
  int64_t days = localSeconds / 86400 - (localSeconds % 86400 < 0 ? 1 : 0);
  int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  int offsetMinutes = t.Offset() / 60;
  // The sign is taken before abs drops it: an offset of -16200 seconds is -270 minutes and prints
  // as -0430.
  char sign = offsetMinutes < 0 ? '-' : '+';
  offsetMinutes = std::abs(offsetMinutes);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, sign,
                     offsetMinutes / 60, offsetMinutes % 60);
}

}  // namespace

// Limits is not part of the settings copied here and keeps its defaults.
Mailer Mailer::FromConfig(const config::MailerConfig& c) {
  Mailer m;
  m.From = c.From;
  m.Transport = c.Transport;
  m.Host = c.Host;
  m.Port = c.Port;
  m.Security = c.Security;
  m.Username = c.Username;
  m.Password = c.Password;
  return m;
}

bool Mailer::Enabled() const {
  std::string t = lower(base::TrimSpace(Transport));
  return t == "smtp" || t == "local";
}

base::Result<std::string> addrOnly(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Err("mail: no address");
  if (!s.ends_with('>')) return parseAddrSpec(s);
  // The last '<' opens the address, so a quoted display name may contain one; an unquoted name
  // with '<' is then refused by isDisplayName.
  size_t open = s.rfind('<');
  if (open == std::string_view::npos) return base::Err("mail: missing '<' in angle-addr");
  std::string_view name = base::TrimSpace(s.substr(0, open));
  // The 2 accounts for both angle brackets: in "P <a@b>" the size is 7 and open is 2, leaving 3
  // characters, "a@b".
  std::string_view spec = s.substr(open + 1, s.size() - open - 2);
  if (!isDisplayName(name)) return base::Err("mail: invalid display name");
  return parseAddrSpec(spec);
}

std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body, base::Time date) {
  std::string msg;
  msg += "From: " + headerValue(from) + "\r\n";
  msg += "To: " + headerValue(to) + "\r\n";
  msg += "Subject: " + headerValue(subject) + "\r\n";
  msg += "Date: " + rfc5322Date(date) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n";
  msg += "\r\n";
  for (size_t i = 0; i < body.size(); ++i) {
    // Only an LF without a CR before it gains one, so "a\nb\r\nc" becomes "a\r\nb\r\nc" and
    // existing CRLF pairs are not doubled. The i == 0 test keeps body[i - 1] in range.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) msg += '\r';
    msg += body[i];
  }
  return msg;
}

base::Result<std::unique_ptr<smtp::Client>> Mailer::dial() const {
  // These values stand for the local transport, which ignores Host, Port and Security.
  std::string host = "127.0.0.1";
  int port = 25;
  std::string security;
  if (lower(base::TrimSpace(Transport)) != "local") {
    host = std::string(base::TrimSpace(Host));
    if (host.empty()) return base::Err("no SMTP host configured");
    security = lower(base::TrimSpace(Security));
    port = Port != 0                ? static_cast<int>(Port)
           : security == "tls"      ? 465
           : security == "starttls" ? 587
                                    : 25;
  }
  auto client = TRY(smtp::Client::Dial(host, port, security == "tls", Limits));
  // The greeting comes before StartTLS because the server announces its extensions, STARTTLS among
  // them, in reply to it.
  TRY(client->Hello(kGreetName));
  if (security == "starttls") TRY(client->StartTLS());
  return client;
}

base::Result<void> Mailer::Send(std::string_view to, std::string_view subject,
                                std::string_view body) const {
  if (!Enabled()) return base::Err("email is turned off — set a transport in Settings → Email");
  std::string_view from = base::TrimSpace(From);
  if (from.empty()) return base::Err("no From address configured (Settings → Email)");
  // The envelope takes the bare addresses, while the From header below keeps the display name.
  std::string fromAddr = TRY_WRAP(addrOnly(from), "invalid From address");
  std::string toAddr = TRY_WRAP(addrOnly(to), "invalid recipient address");
  std::string message = buildMessage(from, toAddr, subject, body);

  std::string_view user = base::TrimSpace(Username);
  if (!user.empty()) {
    // Checked before connecting, so that the password never leaves for such a server.
    bool local = lower(base::TrimSpace(Transport)) == "local";
    std::string security = lower(base::TrimSpace(Security));
    // An unknown Security value counts as unencrypted here, matching dial, which connects in plain
    // text for it. The two have to agree on which values mean TLS.
    bool encrypted = !local && (security == "tls" || security == "starttls");
    if (!encrypted && !local && !isLoopback(base::TrimSpace(Host)))
      return base::Err(
          "refusing to send the SMTP password without encryption to {} — choose STARTTLS or TLS "
          "(Settings → Email)",
          base::TrimSpace(Host));
  }

  auto client = TRY(dial());
  if (!user.empty()) {
    // LOGIN is used only when the server offers it without PLAIN; a server offering neither is
    // still tried with PLAIN.
    auto authed = client->OffersAuth("LOGIN") && !client->OffersAuth("PLAIN")
                      ? client->AuthLogin(user, Password)
                      : client->AuthPlain(user, Password);
    if (!authed)
      return base::Err(authed.error().Wrap(
          "SMTP authentication failed — check the username (usually the FULL email address) and "
          "the password (some providers require an app-specific password)"));
  }
  // Wrapped in a lambda so that an early return from TRY lands in sent, and a failure of any of
  // the three steps gets the same "send failed" prefix.
  auto transfer = [&]() -> base::Result<void> {
    TRY(client->Mail(fromAddr));
    TRY(client->Rcpt(toAddr));
    return client->Data(message);
  };
  auto sent = transfer();
  if (!sent) return base::Err(sent.error().Wrap("send failed"));
  return {};
}

}  // namespace panel::notify
