/*
 * Describes the three selectable mail stacks as plain data and probes the host for the mail
 * software present. The catalogue is rebuilt on each call, and a lookup by key takes its entry
 * from such a fresh copy, so callers share no mutable state. The probes are independent of the
 * catalogue: they look at program files, systemd units and the Dovecot version. That version
 * decides which configuration syntax the Sieve settings are written in.
 */
#include "internal/mail/stack.h"

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

const std::vector<std::string> kDovecotPackages = {"dovecot-core",  "dovecot-imapd",
                                                   "dovecot-pop3d", "dovecot-lmtpd",
                                                   "dovecot-sieve", "dovecot-managesieved"};

// Takes the list by value, so the caller's packages come first and the shared Dovecot ones are
// appended to a private copy.
std::vector<std::string> withDovecot(std::vector<std::string> pkgs) {
  pkgs.insert(pkgs.end(), kDovecotPackages.begin(), kDovecotPackages.end());
  return pkgs;
}

// Fixes the labels and their order, so the stacks can be compared row by row; the arguments must
// come in that same order.
std::vector<StackTrait> traits(std::string daemons, std::string memory, std::string learning,
                               std::string inbound) {
  return {{"Daemons", std::move(daemons)},
          {"Memory", std::move(memory)},
          {"Learning", std::move(learning)},
          {"Inbound", std::move(inbound)}};
}

const char* const kRspamdRedisCon =
    "Runs rspamd + a Redis daemon (~150 MB); Redis is locked to a private socket";

// Only the exact word counts once the trailing newline is trimmed: "activating", "inactive" or a
// failed command all give false.
bool active(const std::string& unit) {
  auto out = system::RunOutput("systemctl", {"is-active", unit});
  return out && base::TrimSpace(*out) == "active";
}

// Every character must be a digit: "24" gives 24, while "4rc1" and, like empty input, no digits at
// all give 0.
int leadingNumber(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Stops long before n * 10 could overflow an int.
    if (n > 100000) return 0;
  }
  return n;
}

}  // namespace

std::vector<MailStack> MailStacks() {
  // Sized up front and never grown, so the references taken into it below stay valid.
  std::vector<MailStack> out(3);
  MailStack& exim = out[0];
  exim.Key = "exim-rspamd";
  exim.Title = "Exim + rspamd";
  exim.MTA = "exim";
  exim.Antispam = "rspamd";
  exim.Summary =
      "The familiar Exim MTA with rspamd for spam scoring, learnable Bayes, and full inbound "
      "SPF/DKIM/DMARC checks.";
  exim.Pros = {"Exim is widely used and well-known — the default in many hosting panels",
               "rspamd: strong all-in-one filter with Bayes learning, fuzzy hashing and DNSBLs",
               "Full inbound SPF / DKIM / DMARC verification"};
  exim.Cons = {"Exim has no milter support — DKIM is signed by Exim itself (no ARC)",
               kRspamdRedisCon};
  exim.Traits = traits("rspamd · redis", "≈ 150 MB", "Bayes, from Junk", "SPF · DKIM · DMARC");
  exim.Tradeoff = "Exim has no milter, so it signs DKIM itself — no ARC for forwarded mail.";
  exim.Packages = withDovecot({"exim4-daemon-heavy", "rspamd", "redis-server"});
  exim.Services = {"exim4", "dovecot", "rspamd", "redis-server"};
  // Has to agree with redis-server in the package and service lists above.
  exim.Redis = true;
  exim.Ready = true;

  MailStack& pr = out[1];
  pr.Key = "postfix-rspamd";
  pr.Title = "Postfix + rspamd (milter)";
  pr.MTA = "postfix";
  pr.Antispam = "rspamd";
  pr.Summary =
      "Postfix with rspamd as a milter — one engine handles spam, Bayes, DKIM signing, ARC, and "
      "inbound SPF/DKIM/DMARC.";
  pr.Pros = {"Cleanest rspamd integration (the milter can modify the message)",
             "rspamd signs DKIM and ARC — survives forwarding, keeps DMARC aligned",
             "One engine covers everything: no opendkim / opendmarc / policyd-spf needed"};
  pr.Cons = {kRspamdRedisCon, "Heavier than the lean stack"};
  pr.Traits = traits("rspamd · redis", "≈ 150 MB", "Bayes, from Junk", "SPF · DKIM · DMARC · ARC");
  pr.Tradeoff = "Heavier than the lean rig — keeps a Redis daemon resident.";
  pr.Packages = withDovecot({"postfix", "rspamd", "redis-server"});
  pr.Services = {"postfix", "dovecot", "rspamd", "redis-server"};
  pr.Redis = true;
  pr.Ready = true;

  MailStack& lean = out[2];
  lean.Key = "postfix-lean";
  lean.Title = "Postfix + lean milters";
  lean.MTA = "postfix";
  lean.Antispam = "lean";
  lean.Summary =
      "Postfix with small, single-purpose daemons: bogofilter (per-user Bayes), policyd-spf, "
      "opendmarc, opendkim, plus DNSBL and greylisting. No Redis.";
  lean.Pros = {"No Redis — the smallest memory footprint",
               "Per-user Bayes training (bogofilter), matching the panel's isolation model",
               "DNSBL + greylisting + SPF + DKIM + DMARC all present"};
  lean.Cons = {"Several small daemons instead of one engine",
               "No rspamd fuzzy-hashing / URL reputation; bogofilter's Bayes is simpler"};
  lean.Traits = traits("bogofilter · policyd\u2011spf · opendmarc", "minimal — no Redis",
                       "Bayes, per user", "SPF · DKIM · DMARC");
  lean.Tradeoff = "No fuzzy-hashing or URL reputation; bogofilter's Bayes is simpler.";
  lean.Packages = withDovecot({"postfix", "bogofilter", "opendkim", "opendkim-tools", "opendmarc",
                               "postfix-policyd-spf-python", "postgrey"});
  // bogofilter is a package but no service: the lean Sieve scripts start it for each message.
  lean.Services = {"postfix", "dovecot", "opendkim", "opendmarc", "postgrey"};
  lean.Redis = false;
  lean.Ready = true;
  return out;
}

// An unknown or empty key falls back to the first entry, exim-rspamd, so the order in MailStacks
// matters here.
MailStack StackByKey(std::string_view key) {
  std::vector<MailStack> all = MailStacks();
  for (MailStack& s : all) {
    if (s.Key == key) return std::move(s);
  }
  return std::move(all.front());
}

// Looks at files only: Dovecot plus any one of the MTA programs is enough, whether or not they
// run.
bool Installed() {
  return base::Exists("/usr/sbin/dovecot") &&
         (base::Exists("/usr/sbin/exim4") || base::Exists("/usr/sbin/postfix") ||
          base::Exists("/usr/lib/postfix/sbin/master"));
}

// The filter daemons are not considered, so a stopped rspamd or opendkim does not change the
// answer.
bool Running() { return active("dovecot") && (active("exim4") || active("postfix")); }

// Reads only the first word, so a build suffix after a space is ignored. "2.4.1 (abc)" gives major
// 2, minor 4 and true; "2.3.21" gives minor 3 and false; "3" has no dot, keeps minor 0 and is true
// by its major alone. Unreadable text gives 0 and 0, hence false.
bool DovecotVersionIsV24(std::string_view version) {
  version = base::TrimSpace(version);
  std::string_view word = version.substr(0, version.find_first_of(" \t\r\n"));
  size_t dot = word.find('.');
  int major = leadingNumber(word.substr(0, dot));
  int minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = word.substr(dot + 1);
    minor = leadingNumber(rest.substr(0, rest.find('.')));
  }
  return major >= 3 || (major == 2 && minor > 3);
}

// An empty function means asking the dovecot program itself. A failed query counts as the older
// syntax, so writeSieveCompileConf then writes a plugin block.
bool dovecotUsesV24(const std::function<base::Result<std::string>()>& version) {
  auto out = version ? version() : system::RunOutput("dovecot", {"--version"});
  return out && DovecotVersionIsV24(*out);
}

}  // namespace panel::mail
