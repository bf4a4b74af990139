#pragma once
// Where service certificates come from: Let's Encrypt for the server's host name (with its
// wildcard through DNS-01 when the panel serves its zone), a signing request and the
// certificate a CA issued for it, a self-signed certificate and a pasted pair. Each body runs
// in a service certificate job; acme.sh runs outside svcCertMu, which is taken only to store
// and activate the result, so that web rebuilds never wait for a CA.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/challenge.h"
#include "internal/certs/pool.h"

namespace panel::certs {

struct SourcesDeps {
  config::Store& cfg;
  Pool& pool;
  acme::Client& client;
  Challenges& challenges;
  dns::Manager& dns;
  // The DNS callback's URL and the process's token.
  std::function<acme::Callback()> callback;
};

struct LERequest {
  std::string Service;  // "all" or a target
  std::string Host;
  bool Wildcard = false;  // asked for; taken only when the panel serves the host's zone
  bool Activate = false;
  bool AutoRenew = true;
};

class Sources {
 public:
  explicit Sources(SourcesDeps d) : deps(std::move(d)) {}

  // The names to issue for: the host name, and its wildcard when asked for and possible.
  std::vector<std::string> leNames(const LERequest& r) const;
  // Each body takes svcCertMu itself where it touches the pool.
  base::Result<void> svcLECertRun(base::Writer& log, const LERequest& r);
  base::Result<void> svcCSRJob(base::Writer& log, std::string_view host, std::string_view org,
                               std::string_view country);
  base::Result<void> svcCompleteRun(base::Writer& log, std::string_view svc, std::string_view id,
                                    std::string_view cert, std::string_view chain);
  base::Result<void> svcSelfSignedJob(base::Writer& log, std::string_view host,
                                      std::string_view svc);
  base::Result<void> svcCustomJob(base::Writer& log, std::string_view cert, std::string_view key,
                                  std::string_view chain, std::string_view svc);

 private:
  SourcesDeps deps;
};

}  // namespace panel::certs
