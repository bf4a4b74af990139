#pragma once
// Unit files as the service-manager stand-in reads them: unit names (suffixes, templates and
// their instances), the search path with drop-in directories, the specifiers (%i, %I, %n, ...),
// the command-line quoting of Exec lines, environment files and time spans.
//
// Nothing here starts a process; runtime.h does that from a loaded Unit.

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::svcman {

// Where the stand-in finds unit files and keeps its state; tests point both at temporary trees.
struct Paths {
  std::string root;   // prefix of the unit search path and of enablement links ("/" by default)
  std::string state;  // runtime state, captured output and transient units ("/run/svcman")
  // The group under which units get control groups of their own in each hierarchy, "/" for its
  // top; empty for none.
  std::string cgroup;

  // From SVCMAN_ROOT, SVCMAN_STATE and SVCMAN_CGROUP, with the defaults above. Without
  // SVCMAN_CGROUP only the host's own state directory puts units in groups at the top: a
  // stand-in with a state of its own (a test's) would otherwise share them with the host's.
  static Paths FromEnvironment();
  // The unit directories in the order they are searched (transient units first).
  std::vector<std::string> UnitDirs() const;
  // The directory that holds the transient units that systemd-run creates.
  std::string TransientDir() const;
  // The administrator's unit directory under the root, where enable creates its links.
  std::string EtcDir() const;
  // A path under the root as the host sees it ("/lib/systemd/system/x.service").
  std::string HostView(std::string_view path) const;
};

// Parts of a unit name "prefix@instance.suffix".
struct UnitName {
  std::string full;         // "php8.2-fpm@alice.service"
  std::string prefix;       // "php8.2-fpm"
  std::string instance;     // "alice" (empty when not an instance)
  std::string suffix;       // "service"
  bool isTemplate = false;  // "foo@.service"

  // The template this instance comes from ("foo@.service"), or empty.
  std::string TemplateName() const;
};

// Parses a name as given on the command line; a name without a known suffix means ".service".
// Fails for names that are empty, too long or hold characters a unit name cannot have (a name
// becomes part of file paths, so "/" and ".." never pass).
base::Result<UnitName> ParseUnitName(std::string_view name);

// One "Key=Value" assignment of a unit file, in file order.
struct Assignment {
  std::string section;
  std::string key;
  std::string value;
};

// A unit file with its drop-ins, specifiers already expanded.
struct Unit {
  UnitName name;
  std::string fragmentPath;  // the main file; empty when only drop-ins exist
  std::vector<std::string> dropInPaths;
  bool masked = false;     // the unit file is a link to /dev/null
  bool transient = false;  // created by systemd-run
  // For a unit generated from a SysV init script: the script, and the unit text made of it.
  std::string sysvScript;
  std::string generatedText;
  std::vector<Assignment> assignments;

  // The last value of a key (empty when unset or reset by an empty assignment).
  std::string Get(std::string_view section, std::string_view key) const;
  // Every value of a list-valued key; an empty assignment clears what came before.
  std::vector<std::string> GetAll(std::string_view section, std::string_view key) const;
  // Whether the unit file has an [Install] section that enable can act on.
  bool HasInstallInfo() const;
};

// Finds and reads a unit with its drop-ins. An alias (a link to a unit file of another name)
// loads as the unit it points to. A service without a unit file whose name has an init script
// in /etc/init.d loads as the generator makes it (sysv.h). Returns nothing when neither exists.
base::Result<std::optional<Unit>> LoadUnit(const Paths& paths, const UnitName& name);

// Parses the text of a unit file or drop-in, appending to out.
void ParseUnitText(std::string_view text, std::vector<Assignment>& out);

// Expands the specifiers of a value for the given unit (%n, %N, %p, %P, %i, %I, %f, %t, %H, %%).
std::string ExpandSpecifiers(std::string_view value, const UnitName& name);

// One command of an Exec line after its prefixes.
struct ExecCommand {
  std::string path;               // program to run
  std::vector<std::string> argv;  // argv[0] first
  bool ignoreFailure = false;     // "-" prefix
  bool privileged = false;        // "+" or "!" prefix: runs as root, whatever User= says
};

// Splits an Exec line into commands (";" as a separate word separates them), with systemd's
// quoting and "$NAME"/"${NAME}" expansion from env. Fails on unbalanced quotes or an empty command.
base::Result<std::vector<ExecCommand>> ParseExecLine(std::string_view line,
                                                     const std::map<std::string, std::string>& env);

// Quotes one word so that ParseExecLine reads it back unchanged ("$" and "%" escaped too).
std::string QuoteExecWord(std::string_view word);

// Splits an Environment= value into NAME=VALUE assignments (quotes allowed).
std::vector<std::pair<std::string, std::string>> ParseEnvironment(std::string_view value);

// Reads an EnvironmentFile: NAME=VALUE lines, "#" and ";" comments, optional quotes, "export ".
base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvironmentFile(
    const std::string& path);

// Parses a time span ("90", "1min 30s", "500ms", "2h"); a bare number means seconds.
base::Result<std::chrono::microseconds> ParseTimespan(std::string_view text);

// The first moment after `after` that a calendar event ("OnCalendar=") names, in local time:
// "[Dow[,Dow...]] Y-M-D H:M[:S]" where each of year, month, day, hour, minute and second is a
// number or "*", and the shorthands "daily", "weekly" and "monthly". Fails for any other
// form; nothing when no such moment comes (within ten years, unless the date is a whole one).
base::Result<std::optional<std::time_t>> NextCalendarElapse(std::string_view spec,
                                                            std::time_t after);

// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

// The names in dir without "." and "..", sorted; none when dir cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// The last element of a slash-separated path.
std::string BaseName(std::string_view path);

}  // namespace panel::svcman
