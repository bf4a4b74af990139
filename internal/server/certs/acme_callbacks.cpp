/*
 * Answers the callbacks of acme.sh. Both handlers start with admit, which checks the token and the
 * peer and sends the 403 itself, so a handler must return at once when it gives false. The DNS
 * handler then maps the result of applyChallenge to a status, and the deploy handler runs the
 * callback for the given kind.
 */
#include "internal/server/certs/acme_callbacks.h"

#include <arpa/inet.h>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"

namespace panel::server {

bool tokenEqual(std::string_view want, std::string_view got) {
  if (want.empty() || got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // Differing bits accumulate in diff, so the loop has no early exit.
    diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  }
  return diff == 0;
}

bool loopbackPeer(const httpd::Request& r) {
  for (const char* h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded", "X-Forwarded-Host"}) {
    if (!r.Header.Get(h).empty()) return false;
  }
  std::string_view addr = r.RemoteAddr;
  std::string host;
  if (addr.starts_with('[')) {
    host = std::string(addr.substr(1, addr.find(']') - 1));
  } else {
    host = std::string(addr.substr(0, addr.rfind(':')));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool ACMECallbacks::admit(httpd::ResponseWriter& w, httpd::Request& r) {
  (void)r.ParseForm();
  bool ok = tokenEqual(deps.token, r.FormValue("token"));
  ok = loopbackPeer(r) && ok;
  if (!ok) httpd::Error(w, "forbidden", 403);
  return ok;
}

void ACMECallbacks::handleACMEDNS(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!admit(w, r)) return;
  auto res = certs::applyChallenge(deps.dns, deps.challenges, r.FormValue("op"),
                                   r.FormValue("fqdn"), r.FormValue("value"));
  switch (res.code) {
    case certs::ChallengeResult::OK:
      w.WriteHeader(200);
      return;
    case certs::ChallengeResult::Forbidden:
      return httpd::Error(w, "forbidden", 403);
    case certs::ChallengeResult::NoZone:
      return httpd::Error(w, res.text, 404);
    case certs::ChallengeResult::BadValue:
      return httpd::Error(w, res.text, 400);
    case certs::ChallengeResult::Failed:
      return httpd::Error(w, res.text, 500);
  }
}

void ACMECallbacks::handleACMEDeploy(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!admit(w, r)) return;
  std::string kind = r.FormValue("kind");
  if (kind == "web") {
    if (deps.reloadWeb) deps.reloadWeb();
  } else if (kind == "mail") {
    if (deps.applyMail) deps.applyMail();
  } else if (kind == "svcssl") {
    base::NullWriter discard;
    if (deps.redeployServiceCerts) deps.redeployServiceCerts(discard);
  }
  // An unknown kind or an unset callback also gets 200, with nothing run.
  w.WriteHeader(200);
}

}  // namespace panel::server
