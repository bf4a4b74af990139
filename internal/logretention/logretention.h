#pragma once
// How long the host keeps its service logs, tuned from one form: a size and an age cap for the
// systemd journal (a journald drop-in) and the rotation frequency, the number of rotations
// kept and the compression of the host's logrotate rules for six common services, rewritten in
// place. The first time a rules file is read its bytes are saved under the panel root, once
// and never again, so that a change logrotate refuses is put back to the file as it was before
// the panel first touched it. The chosen values are stored in the configuration section
// `log_retention`.
//
//   config::LogRetentionConfig want = logretention::FromForm(get);
//   std::string notice = TRY(logretention::Apply(want, logretention::HostDeps(cfgStore)));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace panel::logretention {

inline constexpr std::string_view kJournaldDropIn = "/etc/systemd/journald.conf.d/99-panel.conf";
// The rules files of /etc/logrotate.d that are tuned, in this order.
inline constexpr std::string_view kRulesFiles[] = {"nginx",        "apache2", "rsyslog",
                                                   "proftpd-core", "rspamd",  "mysql-server"};

// What an apply touches and runs. HostDeps gives the host's own.
struct Deps {
  std::string DropIn = std::string(kJournaldDropIn);
  std::string RulesDir = "/etc/logrotate.d";
  std::string LogrotateConf = "/etc/logrotate.conf";
  std::string SavedDir;  // the untouched copies: <root>/var/logrotate-orig
  // Runs a program; its combined output and whether it succeeded.
  std::function<std::pair<std::string, bool>(const std::string& name,
                                             const std::vector<std::string>& args)>
      Run;
  // Stores the section in the configuration.
  std::function<base::Result<void>(const config::LogRetentionConfig&)> Save;
};

// The host's files and commands, and the configuration store of the panel.
Deps HostDeps(config::Store& cfg);

// The settings form read into the section: freq ("daily", "weekly" or "monthly", else
// "weekly"), keep_n (1 to 365; missing or not a number reads as 0, so 1), compress ("on" when
// exactly "on", else "off"), journald_max_mb and journald_days (0 or more), configured true.
config::LogRetentionConfig FromForm(const std::function<std::string(std::string_view)>& value);

// The journald drop-in: the managed-file line, "[Journal]", and each cap above 0.
std::string DropInText(const config::LogRetentionConfig& c);

// One rules text with the settings in place: on each line that begins (after its indentation)
// with "rotate <n>", a frequency word (daily, weekly, monthly) or "compress"/"nocompress",
// that word (and count) is replaced, the indentation and the rest of the line kept. Directives
// a file lacks are not added; hourly, yearly, delaycompress and compresscmd stay.
std::string RetuneText(std::string_view text, const config::LogRetentionConfig& c);

// Writes the drop-in (journald restarted only when it changed), retunes the rules files
// (logrotate --debug checks the result; when it refuses, the changed files get their saved
// copies back and the apply fails with "logrotate rejected the changes, reverted: <its last
// line>"), then stores the section. The sentence for the settings page: "Log retention saved
// (no changes needed)." or "Log retention applied — <what changed>.".
base::Result<std::string> Apply(const config::LogRetentionConfig& c, const Deps& d);

}  // namespace panel::logretention
