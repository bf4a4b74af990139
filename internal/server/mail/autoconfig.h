#pragma once
// Mail-client self-configuration, public and without a session: the autoconfiguration document
// (GET "/mail/config-v1.1.xml" or "/.well-known/autoconfig/mail/config-v1.1.xml" with the
// address in "emailaddress") and the autodiscover document (POST "/autodiscover/autodiscover.xml"
// or "/Autodiscover/Autodiscover.xml" naming the address in its body). Both tell the client the
// host, ports and encryption of one mail domain served here; every other request is a bare 404.
//
//   MailAutoconfig ac({.mail = mail, .cfg = cfg});
//   mux.Handle("/mail/config-v1.1.xml", [&](auto& w, auto& r) { ac.handleAutoconfigTB(w, r); });

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/model/mail.h"

namespace panel::mail {
class Manager;
}

namespace panel::server {

// The text after the last "@", trimmed and lower-cased; "" without an "@".
std::string domainFromEmail(std::string_view address);
// The host without its port, trimmed and lower-cased, less a leading "autoconfig." and then a
// leading "autodiscover.".
std::string domainFromHost(std::string_view host);
// & ' < > " as markup entities.
std::string xmlEscape(std::string_view s);

struct MailAutoconfigDeps {
  mail::Manager& mail;
  const config::Store& cfg;
};

class MailAutoconfig {
 public:
  explicit MailAutoconfig(MailAutoconfigDeps deps) : deps(deps) {}

  void handleAutoconfigTB(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAutodiscoverMS(httpd::ResponseWriter& w, httpd::Request& r);

  // The mail domain record of name when it is served here (mode "server" or "own").
  std::optional<model::MailDomain> resolveMailDomain(std::string_view name) const;
  // The host clients use: the own host in mode "own", else the server's mail host name.
  std::string mailAutoHost(const model::MailDomain& md) const;

 private:
  MailAutoconfigDeps deps;
};

}  // namespace panel::server
