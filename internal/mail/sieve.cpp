#include "internal/mail/sieve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/mail/checks.h"
#include "internal/mail/files.h"
#include "internal/mail/manager.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

// Whether s holds a control character (tab allowed) or a DEL: such a value never enters a
// script.
bool hasControlButTab(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

std::string quotedList(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty() || hasControlButTab(e)) continue;
    if (!out.empty()) out += ", ";
    out += sieveStr(e);
  }
  return out;
}

bool validDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
  }
  return true;
}

std::string renderVacation(const model::Vacation& v, sieveNeeds& needs) {
  std::string_view message = base::TrimSpace(v.Message);
  if (!v.Enabled || message.empty()) return "";
  std::string_view subject = base::TrimSpace(v.Subject);
  std::string cmd = "vacation :days " + std::to_string(v.Days > 0 ? v.Days : 7);
  if (!subject.empty() && !hasControlButTab(subject)) cmd += " :subject " + sieveStr(subject);
  cmd += " " + sieveText(v.Message) + "\n;\n";
  needs.vacation = true;
  std::vector<std::string> tests;
  if (std::string_view from = base::TrimSpace(v.From); validDate(from)) {
    tests.push_back("currentdate :value \"ge\" \"date\" " + sieveStr(from));
  }
  if (std::string_view until = base::TrimSpace(v.Until); validDate(until)) {
    tests.push_back("currentdate :value \"le\" \"date\" " + sieveStr(until));
  }
  if (tests.empty()) return cmd;
  needs.date = needs.relational = true;
  std::string test = tests.size() == 1 ? tests[0] : "allof(" + tests[0] + ", " + tests[1] + ")";
  return "if " + test + " {\n  " + cmd + "}\n";
}

// Opens dir as a directory handle, following no symbolic link anywhere on its path.
int openDirNoFollow(const std::string& dir) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

struct GlobalScripts {
  std::string spamToJunk, learnSpam, learnHam, learnSpamSh, learnHamSh, classifySh;
  // Where the learning programs go below the sieve directory: "bin", where the mailbox owner's
  // own process runs them, or kLearnDir, where Dovecot's learning services run them.
  std::string learnDir = "bin";
  std::vector<std::string> settings;
};

GlobalScripts rspamdScripts() {
  GlobalScripts g;
  g.spamToJunk =
      "require [\"fileinto\",\"mailbox\"];\n"
      "if header :contains \"X-Spam-Flag\" \"YES\" {\n"
      "  fileinto :create \"Junk\";\n"
      "  stop;\n"
      "}\n";
  g.learnSpam = "require [\"vnd.dovecot.pipe\",\"copy\"];\npipe :copy \"learn-spam.sh\";\n";
  g.learnHam =
      "require [\"vnd.dovecot.pipe\",\"copy\",\"environment\",\"variables\"];\n"
      "if environment :matches \"imap.mailbox\" \"*\" {\n"
      "  set \"mb\" \"${1}\";\n"
      "}\n"
      "if not anyof (string :is \"${mb}\" \"Trash\", string :is \"${mb}\" \"Junk\") {\n"
      "  pipe :copy \"learn-ham.sh\";\n"
      "}\n";
  // rspamd learns through its controller, which the mailbox owners do not reach: Dovecot's
  // learning services run these as rspamd's user (learnServices).
  g.learnSpamSh =
      fmt::format("#!/bin/sh\nexec /usr/bin/rspamc -h {} learn_spam\n", kRspamdController);
  g.learnHamSh =
      fmt::format("#!/bin/sh\nexec /usr/bin/rspamc -h {} learn_ham\n", kRspamdController);
  g.learnDir = std::string(kLearnDir);
  g.settings = {"sieve_plugins = sieve_extprograms",
                "sieve_extensions = +vnd.dovecot.pipe +vnd.dovecot.environment",
                "sieve_pipe_bin_dir = /etc/dovecot/sieve/bin"};
  return g;
}

GlobalScripts leanScripts() {
  GlobalScripts g = rspamdScripts();
  // The message being delivered is the input of the classifier.
  g.spamToJunk =
      "require [\"vnd.dovecot.execute\",\"fileinto\",\"mailbox\",\"variables\"];\n"
      "execute :pipe :output \"v\" \"bogo-classify.sh\";\n"
      "if string :contains \"${v}\" \"spam\" {\n"
      "  fileinto :create \"Junk\";\n"
      "  stop;\n"
      "}\n";
  g.learnSpamSh = "#!/bin/sh\nexec bogofilter -s\n";
  g.learnHamSh = "#!/bin/sh\nexec bogofilter -n\n";
  g.learnDir = "bin";
  g.classifySh =
      "#!/bin/sh\n"
      "bogofilter\n"
      "case $? in\n"
      "  0) echo spam ;;\n"
      "  1) echo ham ;;\n"
      "  *) echo unsure ;;\n"
      "esac\n"
      "exit 0\n";
  g.settings = {"sieve_plugins = sieve_extprograms",
                "sieve_extensions = +vnd.dovecot.pipe +vnd.dovecot.environment "
                "+vnd.dovecot.execute",
                "sieve_pipe_bin_dir = /etc/dovecot/sieve/bin",
                "sieve_execute_bin_dir = /etc/dovecot/sieve/bin"};
  return g;
}

std::atomic<unsigned> tmpCounter{0};

}  // namespace

std::string sieveStr(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string sieveText(std::string_view msg) {
  std::string text;
  text.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') continue;
    unsigned char c = static_cast<unsigned char>(msg[i]);
    // Other control characters have no place in a reply.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    text += msg[i];
  }
  std::string out = "text:\n";
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start);
    if (line.starts_with(".")) out += ".";
    out += line;
    out += "\n";
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out + ".";
}

std::string condTest(const model::MailCond& c) {
  if (base::TrimSpace(c.Value).empty() || hasControlButTab(c.Value)) return "";
  bool negated = c.Op == "isnot" || c.Op == "notcontains";
  std::string match = (c.Op == "is" || c.Op == "isnot") ? ":is" : ":contains";
  std::string test;
  if (c.Field == "from" || c.Field == "to" || c.Field == "cc") {
    test = "address " + match + " " + sieveStr(c.Field) + " " + sieveStr(c.Value);
  } else if (c.Field == "subject") {
    test = "header " + match + " \"subject\" " + sieveStr(c.Value);
  } else if (c.Field == "any") {
    test = "header " + match + " [\"from\", \"to\", \"cc\", \"subject\"] " + sieveStr(c.Value);
  } else {
    return "";
  }
  return negated ? "not " + test : test;
}

std::string ruleTest(const model::MailRule& r) {
  std::vector<std::string> tests;
  for (const model::MailCond& c : r.Conds) {
    if (std::string t = condTest(c); !t.empty()) tests.push_back(std::move(t));
  }
  if (tests.empty()) return "";
  if (tests.size() == 1) return tests[0];
  std::string out = r.Match == "any" ? "anyof(" : "allof(";
  for (size_t i = 0; i < tests.size(); ++i) out += (i ? ", " : "") + tests[i];
  return out + ")";
}

std::string ruleAction(const model::MailRule& r, sieveNeeds& needs) {
  std::string_view arg = base::TrimSpace(r.Arg);
  if (r.Action == "keep") return "  keep;";
  if (r.Action == "discard") return "  discard;";
  if (r.Action == "seen") {
    needs.imap4flags = true;
    return "  setflag \"\\\\Seen\";";
  }
  if (r.Action == "fileinto") {
    if (arg.empty() || hasControlButTab(arg)) return "";
    needs.fileinto = needs.mailbox = true;
    return "  fileinto :create " + sieveStr(arg) + ";";
  }
  if (r.Action == "redirect") {
    if (!PlainAddress(arg)) return "";
    return "  redirect " + sieveStr(arg) + ";";
  }
  return "";
}

std::string renderSieve(const model::Mailbox& box) {
  sieveNeeds needs;
  std::string body;
  if (std::string allowed = quotedList(box.Allowed); !allowed.empty()) {
    body += "if address :contains \"from\" [" + allowed + "] {\n  keep;\n  stop;\n}\n";
  }
  if (std::string blocked = quotedList(box.Blocked); !blocked.empty()) {
    body += "if address :contains \"from\" [" + blocked +
            "] {\n  fileinto :create \"Junk\";\n  stop;\n}\n";
    needs.fileinto = needs.mailbox = true;
  }
  for (const model::MailRule& r : box.Rules) {
    std::string test = ruleTest(r);
    if (test.empty()) continue;
    sieveNeeds ruleNeeds;
    std::string action = ruleAction(r, ruleNeeds);
    if (action.empty()) continue;
    needs.fileinto |= ruleNeeds.fileinto;
    needs.mailbox |= ruleNeeds.mailbox;
    needs.imap4flags |= ruleNeeds.imap4flags;
    body += "if " + test + " {\n" + action + "\n" + (r.Stop ? "  stop;\n" : "") + "}\n";
  }
  if (box.Vacation) body += renderVacation(*box.Vacation, needs);
  if (body.empty()) return "";
  std::string require;
  const std::pair<bool, const char*> order[] = {
      {needs.fileinto, "fileinto"}, {needs.mailbox, "mailbox"}, {needs.imap4flags, "imap4flags"},
      {needs.vacation, "vacation"}, {needs.date, "date"},       {needs.relational, "relational"}};
  for (const auto& [need, name] : order) {
    if (!need) continue;
    if (!require.empty()) require += ", ";
    require += sieveStr(name);
  }
  std::string out = "# Generated by Panel — DO NOT EDIT (edit filters in the panel)\n";
  if (!require.empty()) out += "require [" + require + "];\n";
  return out + body;
}

std::string learnServices(bool v24) {
  // The sockets lie in Dovecot's own run directory, which it makes (not a directory below it).
  std::string out =
      std::string(v24 ? "" : "plugin {\n  ") + "sieve_pipe_socket_dir = ." + (v24 ? "\n" : "\n}\n");
  for (const char* name : {"learn-spam", "learn-ham"}) {
    out += fmt::format(
        "service panel-{0} {{\n  executable = script /etc/dovecot/sieve/{1}/{0}.sh\n"
        "  user = _rspamd\n  unix_listener {0}.sh {{\n    mode = 0666\n  }}\n}}\n",
        name, kLearnDir);
  }
  return out;
}

std::string sieveCompileBody(const std::vector<std::string>& settings, bool v24) {
  std::string out;
  if (!v24) {
    out = "plugin {\n";
    for (const std::string& s : settings) out += "  " + s + "\n";
    return out + "}\n";
  }
  out = "dovecot_config_version = 2.4.0\ndovecot_storage_version = 2.4.0\n";
  for (const std::string& s : settings) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      out += s + "\n";
      continue;
    }
    std::string name(base::TrimSpace(std::string_view(s).substr(0, eq)));
    std::string value(base::TrimSpace(std::string_view(s).substr(eq + 1)));
    if (name == "sieve_plugins" || name == "sieve_extensions" ||
        name == "sieve_global_extensions") {
      out += (name == "sieve_global_extensions" ? std::string("sieve_extensions") : name) + " {\n";
      for (std::string& w : base::Fields(value)) {
        if (w.starts_with("+")) w.erase(0, 1);
        if (!w.empty()) out += "  " + w + " = yes\n";
      }
      out += "}\n";
    } else {
      out += name + " = " + value + "\n";
    }
  }
  return out;
}

void Manager::writeSieveCompileConf(const std::vector<std::string>& settings) const {
  base::Ignore(writeAtomicOwned(opts.DovecotDir + "/sieve-compile.conf",
                                sieveCompileBody(settings, dovecotUsesV24(opts.DovecotVersion)),
                                0644, 0));
}

namespace {

base::Result<void> writeGlobal(const Manager& m, const GlobalScripts& g, base::Writer& log,
                               const std::string& dovecotDir) {
  std::string dir = dovecotDir + "/sieve";
  TRY(base::MkdirAll(dir + "/bin", 0755));
  TRY(base::MkdirAll(dir + "/" + g.learnDir, 0755));
  TRY(writeAtomicOwned(dir + "/spam-to-junk.sieve", g.spamToJunk, 0644, 0));
  TRY(writeAtomicOwned(dir + "/learn-spam.sieve", g.learnSpam, 0644, 0));
  TRY(writeAtomicOwned(dir + "/learn-ham.sieve", g.learnHam, 0644, 0));
  for (const char* name : {"learn-spam.sh", "learn-ham.sh"}) {
    // A program of the same name in the other place would be run in place of this one.
    for (const char* other : {"bin", kLearnDir}) {
      if (g.learnDir != other) ::unlink((dir + "/" + other + "/" + name).c_str());
    }
  }
  TRY(writeAtomicOwned(dir + "/" + g.learnDir + "/learn-spam.sh", g.learnSpamSh, 0755, 0));
  TRY(writeAtomicOwned(dir + "/" + g.learnDir + "/learn-ham.sh", g.learnHamSh, 0755, 0));
  if (!g.classifySh.empty()) {
    TRY(writeAtomicOwned(dir + "/bin/bogo-classify.sh", g.classifySh, 0755, 0));
  }
  m.writeSieveCompileConf(g.settings);
  for (const char* name : {"spam-to-junk", "learn-spam", "learn-ham"}) {
    auto r = system::RunStream(
        log, "sievec", {"-c", dovecotDir + "/sieve-compile.conf", dir + "/" + name + ".sieve"});
    if (!r)
      base::Ignore(log.Write(std::string("!! sievec ") + name + ": " + r.error().message() + "\n"));
  }
  return {};
}

}  // namespace

base::Result<void> Manager::writeSieve(base::Writer& log) const {
  return writeGlobal(*this, rspamdScripts(), log, opts.DovecotDir);
}

base::Result<void> Manager::writeSieveLean(base::Writer& log) const {
  return writeGlobal(*this, leanScripts(), log, opts.DovecotDir);
}

base::Result<void> Manager::WriteMailboxSieve(const model::Mailbox& box) const {
  std::string script = renderSieve(box);
  if (!SafePath(box.Maildir))
    return base::Err("filter script: Maildir {} is not usable", base::Quote(box.Maildir));
  // The Maildir belongs to the account: everything below goes through its directory handle,
  // so that no link the account placed is followed.
  int dir = openDirNoFollow(box.Maildir);
  if (dir < 0) return base::Err(base::ErrnoError("open " + box.Maildir));
  auto done = [&](base::Result<void> r) {
    ::close(dir);
    return r;
  };
  if (script.empty()) {
    ::unlinkat(dir, ".dovecot.svbin", 0);
    if (::unlinkat(dir, ".dovecot.sieve", 0) != 0 && errno != ENOENT) {
      return done(base::Err(base::ErrnoError("remove " + box.Maildir + "/.dovecot.sieve")));
    }
    return done({});
  }
  // A new file renamed into place: a link planted under the script's name is replaced, never
  // written through.
  std::string tmp =
      ".dovecot.sieve.panel-" + std::to_string(::getpid()) + "-" + std::to_string(++tmpCounter);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return done(base::Err(base::ErrnoError("create " + box.Maildir + "/" + tmp)));
  std::string_view rest = script;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error e = base::ErrnoError("write " + box.Maildir + "/.dovecot.sieve");
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
      return done(base::Err(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (box.UID > 0) {
    (void)!::fchown(fd, static_cast<uid_t>(box.UID), static_cast<gid_t>(box.GID));
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0 || ::renameat(dir, tmp.c_str(), dir, ".dovecot.sieve") != 0) {
    base::Error e = base::ErrnoError("write " + box.Maildir + "/.dovecot.sieve");
    ::unlinkat(dir, tmp.c_str(), 0);
    return done(base::Err(e));
  }
  ::unlinkat(dir, ".dovecot.svbin", 0);
  return done({});
}

}  // namespace panel::mail
