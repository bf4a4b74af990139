// The last step of New: the background loops, the one-shot reconcilers at start and the data
// migrations, once every object they reach is built and the routes are registered.

#include <memory>
#include <thread>

#include "internal/account/account.h"
#include "internal/analytics/collector.h"
#include "internal/antivirus/schedule.h"
#include "internal/backup/schedule.h"
#include "internal/backup/staging.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/certs/renewal.h"
#include "internal/cron/cron.h"
#include "internal/reboot/reboot.h"
#include "internal/firewall/apply.h"
#include "internal/firewall/xdp.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mailstats/collector.h"
#include "internal/migrate/migrate.h"
#include "internal/server/accounts/account_facts.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/server.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/watchers.h"
#include "internal/server/wire/wire.h"
#include "internal/site/rotate.h"
#include "internal/system/system.h"
#include "internal/updates/upgrade.h"
#include "internal/usage/usage.h"

namespace panel::server {
namespace {

// One pass of the usage loop: count, enforce the traffic limits, warn near the plan limits.
void usagePass(Server& s, usage::LimitWatch& watch) {
  // A failed save is only logged and the pass goes on, so one bad write does not keep the limits
  // from being enforced.
  if (auto done = s.usage->Collect(); !done) base::Logf("usage: save: {}", done.error().message());
  usage::Hooks hooks = usageHooks(s);
  // Both checks get the same hooks, built anew for this pass. The watch belongs to the caller and
  // outlives the pass, so what it keeps is carried from one run to the next.
  usage::EnforceTraffic(*s.accountMgr, *s.usage, hooks);
  watch.Check(*s.accountMgr, *s.usage, s.cfg.Get()->Notify.LimitThreshold(), hooks);
}

}  // namespace

// Builds the callbacks through which the usage code acts on the panel. They capture the server by
// reference, so it must outlive them, and they look up its managers when called. Failures end in
// the log instead of going back to the caller.
usage::Hooks usageHooks(Server& s) {
  usage::Hooks hooks;
  // The apply's output is thrown away because a background pass has no reader for it; only the
  // error reaches the log.
  hooks.applyWeb = [&s] {
    base::StringWriter discard;
    if (auto applied = s.accountWork->applyWeb(discard); !applied)
      base::Logf("usage: web apply: {}", applied.error().message());
  };
  hooks.applyMailSuspension = [&s](const std::string& user, bool suspended) {
    base::StringWriter discard;
    if (auto applied = s.mail->ApplySuspension(user, suspended, discard); !applied)
      base::Logf("usage: mail after suspend change for {}: {}", base::Quote(user),
                 applied.error().message());
  };
  // The result is ignored on purpose: the kill is a best effort, and a unit that systemctl cannot
  // signal does not stop the pass.
  hooks.killUnit = [](const std::string& unit) {
    base::Ignore(system::RunOutput("systemctl", {"kill", unit}));
  };
  hooks.notifyUser = [&s](const std::string& user, const std::string& category,
                          const std::string& level, const std::string& title,
                          const std::string& text) {
    s.notifyUser(user, category, level, title, text);
  };
  hooks.log = [](std::string_view line) { base::Logf("usage: {}", line); };
  hooks.count = [&s](const std::string& user, std::string_view what) {
    return usageCount(static_cast<SiteServices&>(*s.sites).sites, user, what);
  };
  return hooks;
}

// Each thread is stored in a server member. A jthread asks its thread to stop and joins it when
// destroyed, so loops taking a stop token end there, while one-shot threads without one are waited
// for until they finish. Many capture bare manager pointers, so those managers must be destroyed
// after the threads.
void startLoops(Server& s) {
  s.jobs->StartRetention();
  s.cronReconcile = std::jthread([c = s.crons.get()] { c->reconcileCron(); });
  s.rebootReconcile = std::jthread([r = s.reboots.get()] { r->reconcileRebootTimer(); });
  // Scratch leftovers of interrupted backups and restores, at start and every 6 hours.
  s.stageSweep = std::jthread(
      [](std::stop_token st) { backup::stageSweepLoop(std::chrono::hours(6), std::move(st)); });
  // An upgraded host may still hold a unit from before the webmail program had its own user.
  s.webmailRefresh = std::jthread([w = s.webmail.get()] { w->refreshWebmailUnit(); });
  s.renewalLoop = std::jthread(
      [r = s.renewal.get()](std::stop_token st) { r->renewalLoop(std::chrono::hours(12), st); });
  startMonitoringLoops(s);
  s.mailStatsLoop = std::jthread(
      [c = s.mailStats.get()](std::stop_token st) { c->Run(std::chrono::seconds(120), st); });
  s.analyticsLoop = std::jthread(
      [c = s.analytics.get()](std::stop_token st) { c->Run(std::chrono::minutes(5), st); });
  // Until this is set, runCertHealthChecks returns at once, so a renewal pass that ends earlier
  // runs no certificate checks.
  s.watchers = startWatchers(s);
  s.firewallBoot = std::jthread([fw = s.firewall.get()] { fw->fwBootApply(); });
  // The output is gathered first and logged as one trimmed entry; when nothing was written,
  // nothing is logged.
  s.staleHolds = std::jthread([u = s.updatesMgr.get()] {
    base::StringWriter out;
    u->ReleaseStaleHolds(out);
    if (!out.str().empty()) base::LogLine(base::TrimSpace(out.str()));
  });
  s.xdpLoop = std::jthread([&s](std::stop_token st) {
    firewall::xdpLoop(st, std::chrono::seconds(30), firewallXDPHost(s));
  });
  s.avSchedLoop = std::jthread([sc = s.avScheds.get()](std::stop_token st) {
    sc->avScanSchedLoop(std::chrono::seconds(60), st);
  });
  s.backupSchedLoop = std::jthread([sc = s.backupSched.get()](std::stop_token st) {
    sc->backupSchedLoop(std::chrono::seconds(60), st);
  });
  // The watch is held by a shared pointer inside the lambda, so copies of the callback share one
  // watch and its state lasts across the 15-minute passes. Created inside usagePass, it would
  // start empty each time.
  s.usageLoop = std::make_unique<UsageLoop>(
      [&s, watch = std::make_shared<usage::LimitWatch>()] { usagePass(s, *watch); },
      std::chrono::minutes(15), [&s] { applyDiskQuotas(*s.accountMgr); });
  static_cast<PanelAccountWork&>(*s.accountWork).startReconcilers();
  if (!s.sites->standIn()) {
    s.logRotator = std::jthread([m = &static_cast<SiteServices&>(*s.sites).sites](
                                    std::stop_token st) { site::RotateLoop(*m, st); });
    s.appUnitsReconcile =
        std::jthread([a = &static_cast<SiteServices&>(*s.sites).apps] { a->reconcileAppUnits(); });
  }
}

std::vector<migrate::Step> startupMigrations(Server& s) {
  // A stand-in's hooks read no site: a migration over them would be recorded as done without
  // having moved anything.
  if (s.sites->standIn()) return {};
  migrate::Hooks hooks = s.sites->migrationHooks();
  // Forwards the done and total counts to the upgrade object, which must therefore live as long as
  // the hooks.
  hooks.progress = [p = s.upgrade.get()](int64_t done, int64_t of) { p->Items(done, of); };
  return migrate::Steps(hooks);
}

}  // namespace panel::server
