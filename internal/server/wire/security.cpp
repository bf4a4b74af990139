// The security area: the SSH server's guarded changes, the browser shells and their pages, and
// the antivirus engine with its scheduled scans and page.

#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/schedule.h"
#include "internal/firewall/apply.h"
#include "internal/firewall/fail2ban.h"
#include "internal/mail/manager.h"
#include "internal/notify/notify.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/security/antivirus_page.h"
#include "internal/server/security/shell_page.h"
#include "internal/server/security/ssh_page.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/sshd/guard.h"
#include "internal/sshd/probes.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/webshell/webshell.h"

namespace panel::server {
namespace {

// Creates the SSH guard, shell manager, antivirus engine and scan schedules with their pages, and
// stores them as members of the Server. The order follows the dependencies: a page takes
// references to the objects made just before it. The callbacks mostly capture the Server by
// reference and look up its members when called, so the Server must outlive them. A finished scan
// comes back through the engine's completion callback, which feeds the schedules and the notifier.
// The class here answers two host questions, the fail2ban state and the effective sshd settings,
// for callers that know just the abstract interface.
class HostTools : public HostProtectionFacts {
 public:
  bool f2bActive() override { return firewall::f2bActive(); }

  // Copies the settings into a map with a transparent comparator, the type the interface promises,
  // so a caller can look up a key by string_view. An error from sshd is passed on unchanged.
  base::Result<std::map<std::string, std::string, std::less<>>> sshEffective() override {
    auto settings = TRY(sshd::sshEffective());
    return std::map<std::string, std::string, std::less<>>(settings.begin(), settings.end());
  }
};

// The SSH server's guarded changes and the browser shell, with their pages. A change that an
// earlier run left unconfirmed is rolled back here.
void newSSH(Server& s) {
  // The firewall is dereferenced inside the callback and not here, so the guard reaches whatever
  // s.firewall holds at the time of the call.
  s.sshGuard = std::make_unique<sshd::Guard>(sshd::GuardDeps{
      .cfg = s.cfg,
      .fwBootApply = [&s] { s.firewall->fwBootApply(); },
      .notifyAdmins =
          [&s](std::string_view level, std::string_view title, std::string_view text) {
            // The category is fixed here; the guard supplies the level, title and text.
            s.notifyAdmins("admin_security", level, title, text);
          },
      .serverIPs = [] { return system::ServerIPs(); },
      .pendingDir = s.cfg.Path("var/ssh-pending")});
  // The guard already holds its callbacks at this point, so anything they reach that recovery
  // needs, such as s.firewall, has to exist before this call.
  s.sshGuard->recoverAtStart();
  s.shells = std::make_unique<webshell::shellManager>();
  s.sshPage = std::make_unique<SSHPage>(SSHPageDeps{.cfg = s.cfg,
                                                    .kit = *s.kit,
                                                    .guard = *s.sshGuard,
                                                    .checkPassword = passwordRecheck(s),
                                                    .setPassword = system::SetPassword});
  s.shellPage =
      std::make_unique<ShellPage>(ShellPageDeps{.cfg = s.cfg,
                                                .kit = *s.kit,
                                                .accounts = *s.accounts,
                                                .shells = *s.shells,
                                                .sessions = *s.sessions,
                                                .sshPorts = [] { return sshd::sshRealPorts(); }});
}

}  // namespace

// Returns a callable that starts a scan and yields its ID, or the error of StartScan. The engine
// is looked up on the call, so the hook can be handed out before buildAntivirus has run.
std::function<base::Result<std::string>(const std::string& target, const std::string& label,
                                        const std::string& owner)>
avScanHook(Server& s) {
  return [&s](const std::string& target, const std::string& label,
              const std::string& owner) -> base::Result<std::string> {
    return TRY(s.antivirus->StartScan(target, label, owner)).ID;
  };
}

// The antivirus engine, its schedules and page. An account's scans stay in its file root (the
// file manager's) and run with its ids; a finished scan updates its schedule and notifies.
void buildAntivirus(Server& s, antivirus::Host host) {
  s.antivirus = std::make_unique<antivirus::Manager>(
      s.cfg, *s.store,
      antivirus::Options{
          .ownerRoot = [&s](std::string_view owner) -> base::Result<antivirus::OwnerRoot> {
            // An unknown owner ends here with the account manager's error, before a root is worked
            // out.
            model::Account a = TRY(s.accountMgr->Get(owner));
            auto root = accountFileRoot(a);
            // An id of 0 would mean a scan running as root, so both ids must be positive: UID 1001
            // with GID 1001 passes, UID 1001 with GID 0 is refused.
            if (!root || root->UID <= 0 || root->GID <= 0)
              return base::Err("account {} has no file root", owner);
            return antivirus::OwnerRoot{.Dir = root->Dir, .UID = root->UID, .GID = root->GID};
          },
          .host = std::move(host)});
  s.avScheds = std::make_unique<antivirus::Schedules>(antivirus::SchedulesDeps{
      .store = *s.store,
      .cfg = s.cfg,
      .av = *s.antivirus,
      .homes =
          [&s] {
            std::vector<std::pair<std::string, std::string>> out;
            // A failed listing gives an empty result, not an error. An account "web1" without a
            // recorded home is paired with "/home/web1".
            if (auto list = s.accountMgr->List())
              for (const model::Account& a : *list)
                out.emplace_back(a.Username, a.Home.empty() ? "/home/" + a.Username : a.Home);
            return out;
          },
      .startJob =
          [&s](std::string title, std::string lane,
               std::function<base::Result<void>(base::Writer&)> work) {
            // The work is moved into the job's own callable because the job may run after this
            // function has returned. The job itself serves as the writer, so the work's output
            // goes to it.
            s.jobs->StartRef(title, lane,
                             [work = std::move(work)](job::Job& j) { return work(j); });
          }});
  // Set after the schedules exist, since the callback dereferences them. The schedule's snapshot
  // is updated before the notice goes out.
  s.antivirus->OnComplete = [&s](antivirus::ScanResult r) {
    s.avScheds->updateSchedSnapshot(r.ID, r.Status, r.Infected);
    s.notifier->onScanComplete(r.Owner, r.Infected);
  };
  // The mail manager's pointer is taken now, unlike the members looked up through s elsewhere, so
  // s.mail must be built before this and not replaced later.
  s.avPage = std::make_unique<AntivirusPage>(
      AntivirusPageDeps{.av = *s.antivirus,
                        .scheds = *s.avScheds,
                        .store = *s.store,
                        .accounts = *s.accountMgr,
                        .cfg = s.cfg,
                        .jobs = *s.jobs,
                        .kit = *s.kit,
                        .mailApplyAntivirus = [m = s.mail.get()](base::Writer& log) {
                          return m->ApplyAntivirus(log);
                        }});
}

std::unique_ptr<HostProtectionFacts> newHostProtectionFacts() {
  return std::make_unique<HostTools>();
}

// The engine gets a default-constructed Host. The schedule migration comes last because it runs on
// the schedules object that buildAntivirus creates.
void wireSecurity(Server& s) {
  newSSH(s);
  buildAntivirus(s, {});
  s.avScheds->migrateAVSchedule();
}

}  // namespace panel::server
