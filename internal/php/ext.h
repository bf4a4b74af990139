#pragma once
// What goes into the ini directories a PHP build reads: the build's own scan directory
// (server-wide extension switches, the MySQL socket and CA bundle files, the administrator's
// default directives) and the account's directories of a series (its own extension switches,
// and its own directives), plus the command wrappers in /usr/local/bin through which shell
// users and cron jobs run the panel's PHP with their own settings. The account's directories
// live in the root-owned tree (/etc/panel/accounts/<user>/php/<series>/): the account reads
// them but cannot change them. Its PHP-FPM master runs as root and reads "conf.d", which only
// ever holds the panel's own extension files; the account's directives, checked line by line
// against an allow-list (ini.h), go to "user.d", which only the account's command-line PHP
// reads, and reach its pools as php_value lines the panel renders. Plain file operations: no
// jobs, no restarts.
//
//   auto b = *php::ResolveBuild("8.2");
//   TRY(php::EnableServer(b, "intl", true));
//   TRY(php::WriteUserIni("bob", "8.2", "memory_limit = 256M\n"));
//   TRY(php::InstallCLIWrappers({{"8.2", b.Dir, b.CLI}}, "8.2", jobLog));

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/php/build.h"
#include "internal/php/ini.h"

namespace panel::php {

// The default extension set of a fresh build, in order.
const std::vector<std::string>& DefaultExtensions();
// Whether an extension name is valid: ^[a-z0-9_]+$.
bool ValidExtension(std::string_view name);

// The shared extensions the build ships, sorted (those a thread-safe build never offers left
// out).
std::vector<std::string> AvailableExtensions(const Build& b);
// Extensions with a "20-" or "00-" file in the build's scan directory.
std::set<std::string> ServerEnabled(const Build& b);
base::Result<void> EnableServer(const Build& b, std::string_view name, bool on);
std::string ReadServerIni(const Build& b);
base::Result<void> WriteServerIni(const Build& b, std::string_view text);
base::Result<void> EnsureMySQLSocket(const Build& b);
base::Result<void> EnsureCACerts(const Build& b);
// The MySQL and CA files, and on a build without any enabled extension the default set that it
// ships; best effort, "==> enabled default extensions: ..." into log when given.
void EnableDefaults(const Build& b, base::Writer* log);

// The account's ini directory of a series: its extension files, read by its PHP-FPM master.
std::string UserIniDir(std::string_view user, std::string_view series);
// The account's directives directory of a series ("90-user.ini"), read only by the account's
// own command-line PHP.
std::string UserSettingsDir(std::string_view user, std::string_view series);
std::set<std::string> UserEnabled(std::string_view user, std::string_view series);
base::Result<void> EnableUser(std::string_view user, std::string_view series, std::string_view name,
                              bool on);
// The account's saved directives, or the text set aside from an earlier version that did not
// pass the checks, or the template.
std::string ReadUserIni(std::string_view user, std::string_view series);
// Saves the account's directives in the panel's own form (ini.h); a line that is not a
// comment, a blank line or an allowed setting refuses the whole text, with a message naming
// each such line. A text without settings removes the file.
base::Result<void> WriteUserIni(std::string_view user, std::string_view series,
                                std::string_view text);
// The account's saved settings of a series, for its pools. A directives file that an earlier
// version left in "conf.d", where the master would read it, is moved out first: to "user.d"
// in the panel's form when it passes the checks, else aside as "90-user.ini.refused" beside
// the directories, so that nothing is lost and no PHP reads it. Problems holds what was
// refused, for the caller's log.
AccountIni LoadUserIni(std::string_view user, std::string_view series);

// The administrator's saved directives without "extension" and "zend_extension" lines, split
// into lines where PHP splits them (line feed, carriage return, or both), each line otherwise
// as written, ending in one line feed; content tells whether a line that is not empty or a
// comment is left.
struct Stripped {
  std::string text;
  bool content = false;
};
Stripped StripExtLines(std::string_view text);

// A series and its build for the command wrappers; Program is the command-line PHP (empty:
// Prefix + "/bin/php").
struct CLIVersion {
  std::string Series;
  std::string Prefix;
  std::string Program;
};
inline constexpr std::string_view kWrapperDir = "/usr/local/bin";
// The wrapper script of one series.
std::string WrapperText(const CLIVersion& v);
// Writes php<series> for every non-thread-safe version, and php for the default series (or the
// last written one when the default is not among them).
base::Result<void> InstallCLIWrappers(const std::vector<CLIVersion>& versions,
                                      const std::string& defaultSeries, base::Writer& log);

}  // namespace panel::php
