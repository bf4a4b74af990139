/*
 * Turns a mail address or a Host header into an XML document that tells a mail program which host,
 * ports and encryption to use. Both handlers follow the same path: take a domain from the address,
 * fall back to the request's host when that gives none, look up the domain's record, then write
 * the settings around the host name picked for it. Text from the record or the request goes
 * through xmlEscape before it enters the document. A failed lookup ends in the shared 404 before
 * any XML is built.
 */
#include "internal/server/mail/autoconfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/strings.h"
#include "internal/mail/maildns.h"
#include "internal/mail/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// Upper bound in bytes on what is kept of a request body; a longer body is cut there, and an
// address beyond the cut is not found.
constexpr size_t kBodyLimit = 65536;

void writeXML(httpd::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The one answer for every address this server does not configure, whatever the reason, so
// that it tells nothing about which domains are served.
void notFound(httpd::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write("no mail configuration for this address\n");
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first <EMailAddress>A</EMailAddress> of body (tags in any case, white space around A).
std::string emailInBody(std::string_view body) {
  // Tags are searched in the lower-cased copy and the address is cut from body at the same
  // offsets, so the result keeps its case. This holds only while ToLower keeps the length of the
  // text.
  std::string low = base::ToLower(body);
  const std::string open = "<emailaddress>", close = "</emailaddress>";
  size_t pos = 0;
  while ((pos = low.find(open, pos)) != std::string::npos) {
    size_t i = pos + open.size();
    while (i < body.size() && space(body[i])) ++i;
    size_t start = i;
    while (i < body.size() && body[i] != '<' && !space(body[i])) ++i;
    size_t end = i;
    while (i < body.size() && space(body[i])) ++i;
    // An empty element or one with inner white space, such as "a b", fails here, and the search
    // goes on behind this opening tag for a later one.
    if (end > start && low.compare(i, close.size(), close) == 0)
      return std::string(body.substr(start, end - start));
    pos += open.size();
  }
  return "";
}

}  // namespace

std::string domainFromEmail(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return base::ToLower(base::TrimSpace(address.substr(at + 1)));
}

std::string domainFromHost(std::string_view host) {
  host = host.substr(0, host.find(':'));
  std::string h = base::ToLower(base::TrimSpace(host));
  // The two prefixes are tested in turn, so "autoconfig.autodiscover.example.test" loses both,
  // while in the reverse order only "autodiscover." goes.
  if (h.starts_with("autoconfig.")) h.erase(0, 11);
  if (h.starts_with("autodiscover.")) h.erase(0, 13);
  return h;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<model::MailDomain> MailAutoconfig::resolveMailDomain(std::string_view name) const {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty()) return std::nullopt;
  // A record that can't be loaded and one whose mail is not on this server both end as no domain.
  auto md = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, n);
  if (!md || !md->OnServer()) return std::nullopt;
  return *md;
}

std::string MailAutoconfig::mailAutoHost(const model::MailDomain& md) const {
  if (md.Mode == "own") return mail::ownHost(md);
  return mail::serverMailHost(*deps.cfg.Get());
}

void MailAutoconfig::handleAutoconfigTB(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string d = domainFromEmail(r.URL.Query().Get("emailaddress"));
  // The host counts only when the address yields no domain. An address on an unserved domain gives
  // 404 even if the host names a served one.
  if (d.empty()) d = domainFromHost(r.Host);
  auto md = resolveMailDomain(d);
  if (!md) return notFound(w);
  std::string h = xmlEscape(mailAutoHost(*md)), dom = xmlEscape(md->Domain);
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  body += "<clientConfig version=\"1.1\">\n";
  body += fmt::format("  <emailProvider id=\"{}\">\n", dom);
  body += fmt::format(
      "    <domain>{0}</domain>\n    <displayName>{0}</displayName>\n"
      "    <displayShortName>{0}</displayShortName>\n",
      dom);
  struct Server {
    const char *element, *type;
    int port;
    const char* socket;
  } servers[] = {{"incomingServer", "imap", 993, "SSL"},
                 {"incomingServer", "imap", 143, "STARTTLS"},
                 {"incomingServer", "pop3", 995, "SSL"},
                 {"outgoingServer", "smtp", 465, "SSL"},
                 {"outgoingServer", "smtp", 587, "STARTTLS"}};
  for (const Server& s : servers)
    body += fmt::format(
        "    <{0} type=\"{1}\">\n"
        "      <hostname>{2}</hostname><port>{3}</port><socketType>{4}</socketType>\n"
        "      <username>%EMAILADDRESS%</username><authentication>password-cleartext"
        "</authentication>\n"
        "    </{0}>\n",
        s.element, s.type, h, s.port, s.socket);
  body += "  </emailProvider>\n</clientConfig>\n";
  writeXML(w, body);
}

void MailAutoconfig::handleAutodiscoverMS(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string address;
  if (r.Method == "POST") {
    std::string body;
    char buf[8192];
    while (body.size() < kBodyLimit) {
      // Each read asks for no more than the room left: with 60000 bytes held, 5536 instead of
      // 8192, so body never passes kBodyLimit.
      auto n = r.Body->Read(buf, std::min(sizeof buf, kBodyLimit - body.size()));
      // An error and the end of the body both just stop the loop; what has arrived by then is
      // still searched.
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    address = emailInBody(body);
  }
  std::string d = domainFromEmail(address);
  if (d.empty()) d = domainFromHost(r.Host);
  auto md = resolveMailDomain(d);
  if (!md) return notFound(w);
  std::string h = xmlEscape(mailAutoHost(*md));
  // Without an address, as on a GET, the placeholder %EMAILADDRESS% goes out in its place;
  // otherwise the address goes out in the case it was sent in.
  std::string login = address.empty() ? "%EMAILADDRESS%" : xmlEscape(address);
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  body +=
      "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/"
      "responseschema/2006\">\n";
  body +=
      "  <Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/"
      "responseschema/2006a\">\n";
  body +=
      "    <Account>\n      <AccountType>email</AccountType>\n      <Action>settings</Action>\n";
  for (auto [type, port] : {std::pair{"IMAP", 993}, std::pair{"POP3", 995}, std::pair{"SMTP", 465}})
    body += fmt::format(
        "      <Protocol>\n"
        "        <Type>{}</Type><Server>{}</Server><Port>{}</Port>\n"
        "        <SSL>on</SSL><Encryption>SSL</Encryption><AuthRequired>on</AuthRequired>\n"
        "        <LoginName>{}</LoginName><SPA>off</SPA>\n"
        "      </Protocol>\n",
        type, h, port, login);
  body += "    </Account>\n  </Response>\n</Autodiscover>\n";
  writeXML(w, body);
}

}  // namespace panel::server
