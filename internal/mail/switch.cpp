// Moving between the mail stacks with a rollback to the stack that ran before, removing the
// mail server, and adding ClamAV. Every step writes to the job log it is given.

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

base::Result<void> aptGet(base::Writer& log, bool downloadOnly,
                          const std::vector<std::string>& pkgs) {
  std::vector<std::string> args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "-o",
                                   "DPkg::Lock::Timeout=300", "install"};
  if (downloadOnly) args.push_back("-d");
  args.insert(args.end(), {"-y", "--no-install-recommends"});
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return system::RunStream(log, "env", args);
}

// The names dpkg has on the host, installed or removed with their configuration files kept
// (as an MTA another one replaced is): a name apt does not know would abort the whole purge,
// and one left with its configuration would not get its files back when installed again.
std::vector<std::string> installedOnly(const std::vector<std::string>& pkgs) {
  std::vector<std::string> out;
  for (const std::string& p : pkgs) {
    if (p.empty()) continue;
    auto st = system::RunOutput("dpkg-query", {"-W", "-f=${Status}", p});
    if (!st) continue;
    std::string_view status = base::TrimSpace(*st);
    if (status.ends_with(" installed") || status.ends_with(" config-files")) out.push_back(p);
  }
  return out;
}

base::Result<void> aptPurge(base::Writer& log, const std::vector<std::string>& pkgs) {
  std::vector<std::string> present = installedOnly(pkgs);
  if (present.empty()) return {};
  std::vector<std::string> args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "-o",
                                   "DPkg::Lock::Timeout=300",        "purge",   "-y"};
  args.insert(args.end(), present.begin(), present.end());
  return system::RunStream(log, "env", args);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void say(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line)); }

// The number of messages in the queue of the MTA ("postfix" or "exim"); 0 when that MTA is
// not installed.
base::Result<int64_t> queuedMessages(const std::string& mta) {
  if (mta == "postfix") {
    if (!postfixInstalled()) return 0;
    system::Output out = system::RunOutputFull("postqueue", {"-j"});
    if (!out.err && base::TrimSpace(out.text).empty()) return 0;  // an empty queue, silently
    if (!out.err) return base::Err(out.err.error().Wrap("read the Postfix queue"));
    int64_t n = 0;
    std::string_view rest = out.text;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      n += base::TrimSpace(rest.substr(0, lf)).starts_with('{');
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    return n;
  }
  if (!base::Exists("/usr/sbin/exim4")) return 0;
  system::Output out = system::RunOutputFull("exim4", {"-bpc"});
  if (!out.err) return base::Err(out.err.error().Wrap("read the Exim queue"));
  std::string_view text = base::TrimSpace(out.text);
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Err("read the Exim queue: {}", base::Quote(text));
    n = n * 10 + (c - '0');
  }
  if (text.empty()) return base::Err("read the Exim queue: no count");
  return n;
}

}  // namespace

base::Result<void> Manager::Switch(std::string_view key, base::Writer& log) {
  MailStack target = StackByKey(key);
  if (!target.Ready) return base::Err("mail stack {} is not available yet", base::Quote(key));
  MailStack current = ActiveStack();
  if (target.Key == current.Key) return Apply(log);
  // The old MTA's queue goes with its packages: mail it accepted must leave first.
  if (target.MTA != current.MTA) {
    std::string name = current.MTA == "postfix" ? "Postfix" : "Exim";
    int64_t queued = TRY_WRAP(queuedMessages(current.MTA), "switch not started");
    if (queued > 0) {
      return base::Err(
          "switch not started: the {} queue holds {} message(s); deliver or delete them in the "
          "queue console first",
          name, queued);
    }
  }

  say(log, fmt::format("==> switching mail stack: {} → {}\n", current.Title, target.Title));
  if (target.MTA == "postfix") {
    // Postfix's package would otherwise ask, or write a main.cf of its own over the panel's.
    if (auto r = system::SetDebconfSelections(
            "postfix postfix/main_mailer_type select No configuration\n");
        !r) {
      say(log, fmt::format("!! {}\n", r.error().message()));
    }
  }

  auto rollback = [&](const std::string& reason) -> base::Result<void> {
    say(log, fmt::format("!! {} — rolling back to {}\n", reason, current.Title));
    base::Ignore(aptGet(log, false, system::BrelvaneStackPkgs(current.Packages)));
    base::Ignore(cfg.Update([&](config::Config& c) { c.Mail.Stack = current.Key; }));
    base::Ignore(Apply(log));
    base::Ignore(system::RunStream(log, "systemctl", {"enable", "--now", current.MTAUnit()}));
    return base::Err("switch failed ({}) — rolled back to {}", reason, current.Title);
  };

  std::vector<std::string> pkgs = system::BrelvaneStackPkgs(target.Packages);
  say(log, "==> pre-downloading packages…\n");
  base::Ignore(aptGet(log, true, pkgs));
  say(log, fmt::format("==> stopping {} and installing {}\n", current.Title, target.Title));
  base::Ignore(system::RunStream(log, "systemctl", {"stop", current.MTAUnit()}));
  if (!aptGet(log, false, pkgs)) return rollback("package install failed");
  base::Ignore(system::RunStream(log, "systemctl", {"stop", target.MTAUnit()}));
  // The stack that Apply and every later apply follow: a switch that cannot record it is no
  // switch.
  if (auto r = cfg.Update([&](config::Config& c) { c.Mail.Stack = target.Key; }); !r) {
    return rollback("config save failed: " + r.error().message());
  }
  if (auto r = Apply(log); !r) return rollback("config apply failed: " + r.error().message());
  bool tested = target.MTA == "postfix"
                    ? static_cast<bool>(system::RunStream(log, "/usr/sbin/postfix", {"check"}))
                    : static_cast<bool>(system::RunStream(log, "/usr/sbin/exim4", {"-bV"}));
  if (!tested) return rollback("config test failed");
  base::Ignore(system::RunStream(log, "systemctl", {"restart", "dovecot"}));
  if (rspamdInstalled()) base::Ignore(system::RunStream(log, "systemctl", {"restart", "rspamd"}));
  base::Ignore(system::RunStream(log, "systemctl", {"enable", "--now", target.MTAUnit()}));

  // What the old stack used and the new one does not.
  if (current.MTA == "exim" && target.MTA != "exim") {
    say(log, "==> removing the old Exim stack\n");
    base::Ignore(
        aptPurge(log, {"exim4-daemon-heavy", "exim4-base", "exim4-config", "brelvane-exim"}));
    removeTree(opts.EximDir);
  }
  if (current.MTA == "postfix" && target.MTA != "postfix") {
    say(log, "==> removing the old Postfix stack\n");
    base::Ignore(aptPurge(log, {"postfix", "postfix-pcre", "brelvane-postfix"}));
    removeTree(opts.PostfixDir);
  }
  if (current.Redis && !target.Redis) {
    say(log, "==> removing rspamd + Redis (the new stack doesn't use them)\n");
    base::Ignore(aptPurge(log, {"rspamd", "redis-server", "brelvane-rspamd"}));
  }
  if (current.Antispam == "lean" && target.Antispam != "lean") {
    say(log,
        "==> removing the lean milters (opendkim/opendmarc/policyd-spf/postgrey/bogofilter)\n");
    base::Ignore(aptPurge(log, {"opendkim", "opendkim-tools", "opendmarc",
                                "postfix-policyd-spf-python", "postgrey", "bogofilter"}));
    removeTree(opts.MilterEtcDir + "/opendkim");
    removeTree(opts.MilterEtcDir + "/opendkim.conf");
    removeTree(opts.MilterEtcDir + "/opendmarc.conf");
  }
  // The ledger follows the stack that runs now, so that a later removal takes the right one.
  base::Ignore(ledger::Record(mailLedgerEntry(target)));
  say(log, fmt::format("==> switched to {}\n", target.Title));
  return {};
}

base::Result<void> Manager::Uninstall(base::Writer& log) {
  if (!Installed()) return base::Err("no mail server is installed");
  MailStack stack = ActiveStack();
  say(log, fmt::format("==> removing the {} mail stack\n", stack.Title));
  say(log, "==> mailboxes are NOT touched: each one is a Maildir in its owner's home\n");
  std::vector<std::string> units = {stack.MTAUnit(), "dovecot"};
  units.insert(units.end(), stack.Services.begin(), stack.Services.end());
  for (const std::string& u : units) {
    if (u.empty()) continue;
    say(log, fmt::format("==> stopping {}\n", u));
    base::Ignore(system::RunStream(log, "systemctl", {"disable", "--now", u}));
  }
  std::vector<std::string> pkgs = stack.Packages;
  std::vector<std::string> mapped = system::BrelvaneStackPkgs(stack.Packages);
  pkgs.insert(pkgs.end(), mapped.begin(), mapped.end());
  say(log, fmt::format("==> purging {} package(s)\n", pkgs.size()));
  if (auto r = aptPurge(log, pkgs); !r) {
    say(log, fmt::format("!! some packages could not be purged: {}\n", r.error().message()));
  }
  ledger::Entry entry = mailLedgerEntry(stack);
  for (const std::string& f : entry.Files) ::unlink(f.c_str());
  for (const std::string& d : entry.Dirs) removeTree(d);
  base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
  TRY(cfg.Update([](config::Config& c) {
    c.Mail.Stack.clear();
    c.Mail.Installed = false;
  }));
  say(log, "==> mail server removed\n");
  return {};
}

base::Result<void> Manager::ApplyAntivirus(base::Writer& log) {
  if (cfg.Get()->Mail.ClamAV && !ClamAVInstalled()) {
    say(log, "==> installing ClamAV (pulls ~1-2 GB of signatures into RAM)\n");
    std::vector<std::string> pkgs = {"clamav-daemon", "clamav-freshclam"};
    if (ActiveStack().Antispam == "lean") pkgs.push_back("clamav-milter");
    if (auto r = aptGet(log, false, pkgs); !r) {
      return base::Err(r.error().Wrap("install clamav"));
    }
    base::Ignore(system::RunStream(log, "systemctl",
                                   {"enable", "--now", "clamav-daemon", "clamav-freshclam"}));
  }
  return Apply(log);
}

}  // namespace panel::mail
