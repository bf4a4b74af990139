/*
 * Serves a guarded section scaffold for pages, and host protection facts asked of the firewall and
 * sshd packages at each call. HostTools stays local; callers hold it through the
 * HostProtectionFacts interface.
 */
#include "internal/server/pending.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/firewall/fail2ban.h"
#include "internal/httpd/mux.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/sshd/probes.h"
#include "internal/system/system.h"

namespace panel::server {

const char kNotBuiltText[] = "not implemented";

namespace {

// fail2ban is the firewall's answer; the SSH server's settings come from the sshd package.
class HostTools : public HostProtectionFacts {
 public:
  bool f2bActive() override {
    return firewall::f2bActive();
  }

  base::Result<std::map<std::string, std::string, std::less<>>> sshEffective() override {
    // TRY hands a failure straight to the caller; otherwise the settings are copied into the map
    // type the interface returns.
    auto settings = TRY(sshd::sshEffective());
    return std::map<std::string, std::string, std::less<>>(settings.begin(), settings.end());
  }
};

}  // namespace

std::unique_ptr<HostProtectionFacts> pendingHostProtectionFacts() {
  return std::make_unique<HostTools>();
}

httpd::Handler PendingPages::scaffold(const Routes& r, std::string key, std::string title,
                                      bool adminOnly) {
  // The handler outlives this call, so it owns key and title; it also keeps this, so the
  // PendingPages object must live as long as the route.
  return r.requireAuth([this, key = std::move(key), title = std::move(title), adminOnly](
                           httpd::ResponseWriter& w, httpd::Request& req, const Session& s) {
    if (adminOnly && !s.IsAdmin()) return renderError(kit, w, req, &s, 403);
    kit.renderSection(w, kit.appPageFor(&req, s, key, title));
  });
}

void PendingPages::routes(const Routes&) {}

}  // namespace panel::server
