/*
 * Manages the ini files that switch extensions on and hold directives, for a whole build or for
 * one account, and writes the command-line wrappers. The directories are the only record of what
 * is enabled: a file's name is the switch, and the listing functions read the directory afresh.
 * Server functions work on the build's ConfD, account functions on conf.d and user.d below the
 * account's PHP directory. Directives are filtered by StripExtLines for the server and checked by
 * ParseAccountIni for accounts before they are written.
 */
#include "internal/php/ext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/system/admin.h"

namespace panel::php {
namespace {

namespace fs = std::filesystem;

// These are loaded into the engine itself, which PHP does through zend_extension rather than
// extension.
bool isZend(std::string_view n) { return n == "opcache" || n == "xdebug" || n == "ioncube_loader"; }
// The ionCube loader has to come before other Zend extensions such as opcache.
bool loadsFirst(std::string_view n) { return n == "ioncube_loader"; }
bool notThreadSafe(std::string_view n) { return n == "snmp"; }

// PHP reads a scan directory in alphabetical order, so the prefix sets the load order:
// 00-ioncube_loader.ini comes before 10-opcache.ini and 20-curl.ini.
std::string iniFile(const std::string& dir, std::string_view name) {
  return dir + "/" + (loadsFirst(name) ? "00-" : "20-") + std::string(name) + ".ini";
}

// The bare file name leaves PHP to look in its own extension directory, so the line carries no
// build path: opcache gives "zend_extension=opcache.so".
std::string extLine(std::string_view name) {
  return std::string(isZend(name) ? "zend_extension=" : "extension=") + std::string(name) + ".so\n";
}

// The extension an ini file of a scan directory loads: "<NN>-<name>.ini" with two digits, as
// the panel writes them (00-, 20-) and the distribution's packages do (10-opcache, 20-curl).
// The panel's own files of other kinds (30-mysql, 50-panel-defaults) load no extension.
std::optional<std::string> extOfIni(std::string_view n) {
  // Three characters of prefix and four of ".ini" make seven, so a longer name has at least one
  // character left for the extension. The length test comes first because the others index into
  // the name.
  if (n.size() <= 7 || !n.ends_with(".ini") || n[2] != '-' || !std::isdigit((unsigned char)n[0]) ||
      !std::isdigit((unsigned char)n[1]))
    return std::nullopt;
  // For "20-curl.ini", 11 characters long, this takes 4 characters from position 3: "curl".
  std::string name(n.substr(3, n.size() - 7));
  // These files also match the pattern, so without this test "mysql" or "user" would be reported
  // as enabled extensions.
  if (name == "mysql" || name == "tls" || name == "panel-defaults" || name == "user")
    return std::nullopt;
  return name;
}

// Goes by file names alone and never opens the files. The set counts an extension once even if two
// files load it, and a missing or unreadable directory gives an empty set.
std::set<std::string> enabledIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = extOfIni(it->path().filename().string())) out.insert(*name);
  }
  return out;
}

// Every ini file of dir that loads the extension name, whatever its prefix.
std::vector<std::string> iniFilesOf(const std::string& dir, std::string_view name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A file that loads no extension yields nullopt, which compares unequal to every name.
    if (extOfIni(it->path().filename().string()) == name) out.push_back(it->path().string());
  }
  return out;
}

// A file that is already gone counts as removed, so switching off twice succeeds.
base::Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Err(base::ErrnoError("remove " + path));
  }
  return {};
}

// One of the account's directories of a series ("conf.d" or "user.d"), made when missing:
// root's, readable by the account's group.
base::Result<std::string> accountDir(std::string_view user, std::string_view series,
                                     std::string_view name) {
  // Both values become path components below, so they are checked before any directory is made; a
  // series such as "../x" stops here.
  if (!ValidSeries(series)) return base::Err("invalid argument");
  if (auto v = system::ValidUsername(user); !v) return base::Err("invalid argument");
  std::string dir = system::AccountPHPDir(user, series) + "/" + std::string(name);
  // The tree above is traversable, so the account's own command-line PHP can reach its files.
  TRY(base::MkdirAll(system::AccountPHPDir(user, series), 0755));
  // The parent exists by now, so the narrower mode applies to this last directory only.
  TRY(base::MkdirAll(dir, 0750));
  // Mode 0750 shuts out everyone but root and the group, so the account can read the directory
  // only through its group. The chmod that follows sets the mode whatever the umask or an already
  // existing directory had.
  if (auto ids = system::Lookup(user)) (void)::chown(dir.c_str(), 0, ids->GID);
  (void)::chmod(dir.c_str(), 0750);
  return dir;
}

base::Result<std::string> userDir(std::string_view user, std::string_view series) {
  return accountDir(user, series, "conf.d");
}

constexpr std::string_view kUserIni = "90-user.ini";

// Where an earlier version kept the account's directives: inside the master's scan directory.
std::string legacyUserIni(std::string_view user, std::string_view series) {
  return UserIniDir(user, series) + "/" + std::string(kUserIni);
}
// Lies beside the two scan directories, and its name does not end in ".ini", so an ini scan passes
// over it.
std::string refusedUserIni(std::string_view user, std::string_view series) {
  return system::AccountPHPDir(user, series) + "/" + std::string(kUserIni) + ".refused";
}
std::string userIniPath(std::string_view user, std::string_view series) {
  return UserSettingsDir(user, series) + "/" + std::string(kUserIni);
}

// The directive name of a line, lower-cased: "  Extension = gd.so" gives "extension". A commented
// line keeps its semicolon in the key, so ";extension=gd" does not match an extension line.
std::string lowerKey(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  size_t end = t.find_first_of("= \t");
  std::string key(t.substr(0, end));
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c += 32;
  }
  return key;
}

// Every line is a comment, so saving this text unchanged makes WriteServerIni remove the file
// rather than write it.
std::string serverTemplate(std::string_view series) {
  return "; Server-wide PHP " + std::string(series) +
         " default directives — these override the\n"
         "; built-in php.ini. Any account can still override them on its PHP mods page.\n"
         "; Extensions are managed with the toggles, not here.\n\n"
         "; memory_limit = 256M\n; upload_max_filesize = 64M\n; post_max_size = 64M\n"
         "; max_execution_time = 120\n; date.timezone = UTC\n";
}

// Unlike the server template this one has live settings, but it is only shown: they take effect
// once the account saves them.
std::string userTemplate(std::string_view series) {
  return "; Per-user PHP " + std::string(series) +
         " settings — these override the server defaults.\n"
         "; Edit the values you need; extensions are managed with the toggles above.\n\n"
         "memory_limit = 256M\nupload_max_filesize = 64M\npost_max_size = 64M\n"
         "max_execution_time = 120\nmax_input_vars = 3000\n; display_errors = Off\n"
         "; date.timezone = UTC\n";
}

// A missing, an unreadable and an empty file all give the fallback.
std::string readOr(const std::string& path, const std::string& fallback) {
  auto text = base::ReadFile(path);
  return text && !text->empty() ? *text : fallback;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// EnableDefaults enables and logs in this order.
const std::vector<std::string>& DefaultExtensions() {
  static const std::vector<std::string> kSet = {
      "mysqli",  "pdo_mysql", "pdo_pgsql", "pgsql",   "pdo_sqlite", "sqlite3", "gd",      "curl",
      "intl",    "zip",       "exif",      "bcmath",  "gmp",        "soap",    "opcache", "sodium",
      "gettext", "ftp",       "calendar",  "sockets", "bz2",        "mbstring"};
  return kSet;
}

// The name ends up in a file name and in an ini line. With no slash, dot or line feed allowed, it
// can neither leave the directory nor add a second directive.
bool ValidExtension(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<std::string> AvailableExtensions(const Build& b) {
  std::vector<std::string> out;
  // An empty ExtDir means the build has no extension directory, so there is nothing to list.
  if (b.ExtDir.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(b.ExtDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!n.ends_with(".so")) continue;
    n.resize(n.size() - 3);
    if (b.ZTS && notThreadSafe(n)) continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> ServerEnabled(const Build& b) { return enabledIn(b.ConfD); }

// Switching on writes one panel file, unless another file already loads the extension. With
// 10-opcache.ini present, enabling opcache leaves the directory as it is, because the panel's own
// path would be 20-opcache.ini.
base::Result<void> EnableServer(const Build& b, std::string_view name, bool on) {
  if (!ValidExtension(name)) return base::Err("invalid argument");
  TRY(base::MkdirAll(b.ConfD, 0755));
  std::string path = iniFile(b.ConfD, name);
  if (!on) {
    // Files with any prefix go, the distribution's included, since one left behind would keep the
    // extension loaded.
    for (const std::string& f : iniFilesOf(b.ConfD, name)) TRY(removeFile(f));
    return {};
  }
  // Loaded already by a file of the distribution's (10-opcache.ini): a second one would load
  // it twice.
  for (const std::string& f : iniFilesOf(b.ConfD, name))
    if (f != path) return {};
  return base::WriteFileAtomic(path, "; Panel-managed\n" + extLine(name), 0644);
}

std::string ReadServerIni(const Build& b) {
  return readOr(b.ConfD + "/50-panel-defaults.ini", serverTemplate(b.Series));
}

base::Result<void> WriteServerIni(const Build& b, std::string_view text) {
  TRY(base::MkdirAll(b.ConfD, 0755));
  Stripped s = StripExtLines(text);
  std::string path = b.ConfD + "/50-panel-defaults.ini";
  // With nothing but comments or blank lines left, the file is dropped, and ReadServerIni shows
  // the template again.
  if (!s.content) return removeFile(path);
  return base::WriteFileAtomic(path, s.text, 0644);
}

// The prefixes 30 and 35 sort before 50-panel-defaults.ini, and PHP lets the later file win, so
// the administrator's directives can override the values written here and in EnsureCACerts.
base::Result<void> EnsureMySQLSocket(const Build& b) {
  TRY(base::MkdirAll(b.ConfD, 0755));
  return base::WriteFileAtomic(
      b.ConfD + "/30-mysql.ini",
      "; Panel-managed — local MySQL socket (also the bound socket inside a jail cage)\n"
      "mysqli.default_socket = /run/mysqld/mysqld.sock\n"
      "pdo_mysql.default_socket = /run/mysqld/mysqld.sock\n"
      "mysql.default_socket = /run/mysqld/mysqld.sock\n",
      0644);
}

base::Result<void> EnsureCACerts(const Build& b) {
  TRY(base::MkdirAll(b.ConfD, 0755));
  return base::WriteFileAtomic(
      b.ConfD + "/35-tls.ini",
      "; Panel-managed — CA bundle for outbound HTTPS (also works inside a jail cage)\n"
      "openssl.cafile = /etc/ssl/certs/ca-certificates.crt\n"
      "openssl.capath = /etc/ssl/certs\n"
      "curl.cainfo = /etc/ssl/certs/ca-certificates.crt\n",
      0644);
}

void EnableDefaults(const Build& b, base::Writer* log) {
  (void)EnsureMySQLSocket(b);
  (void)EnsureCACerts(b);
  // Any enabled extension, even one from a distribution file, means the set was already chosen, so
  // a later run does not bring back defaults that were switched off one by one.
  if (!ServerEnabled(b).empty()) return;
  std::vector<std::string> ships = AvailableExtensions(b);
  std::vector<std::string> done;
  for (const auto& n : DefaultExtensions()) {
    // Skips what the build does not ship, as PHP would warn at each start about a library it
    // cannot find.
    if (std::find(ships.begin(), ships.end(), n) == ships.end()) continue;
    if (EnableServer(b, n, true)) done.push_back(n);
  }
  if (log == nullptr) return;
  std::string names;
  for (const auto& n : done) names += (names.empty() ? "" : " ") + n;
  (void)log->Write("==> enabled default extensions: " + names + "\n");
}

std::string UserIniDir(std::string_view user, std::string_view series) {
  return system::AccountPHPDir(user, series) + "/conf.d";
}

// Lists only the account's own switches; extensions enabled for the whole server are not included.
std::set<std::string> UserEnabled(std::string_view user, std::string_view series) {
  return enabledIn(UserIniDir(user, series));
}

// Removes just the panel's own file name when switching off, unlike EnableServer, which searches
// for other prefixes. The directory is made and the user and series are checked in both cases.
base::Result<void> EnableUser(std::string_view user, std::string_view series, std::string_view name,
                              bool on) {
  if (!ValidExtension(name)) return base::Err("invalid argument");
  std::string dir = TRY(userDir(user, series));
  std::string path = iniFile(dir, name);
  if (!on) return removeFile(path);
  return base::WriteFileAtomic(path, "; Panel-managed (per-user)\n" + extLine(name), 0644);
}

std::string UserSettingsDir(std::string_view user, std::string_view series) {
  return system::AccountPHPDir(user, series) + "/user.d";
}

std::string ReadUserIni(std::string_view user, std::string_view series) {
  if (!ValidSeries(series) || !system::ValidUsername(user)) return userTemplate(series);
  // The first file with text wins: the saved settings, then the refused text, then the file still
  // in conf.d. An account thus sees its refused text again and can correct it.
  for (const std::string& path :
       {userIniPath(user, series), refusedUserIni(user, series), legacyUserIni(user, series)}) {
    if (auto text = base::ReadFile(path); text && !text->empty()) return *text;
  }
  return userTemplate(series);
}

base::Result<void> WriteUserIni(std::string_view user, std::string_view series,
                                std::string_view text) {
  // Parsing comes before any file operation, so a refused text leaves the saved settings
  // untouched.
  AccountIni ini = ParseAccountIni(text);
  if (!ini.Problems.empty()) return base::Err("{}", JoinProblems(ini.Problems));
  std::string dir = TRY(accountDir(user, series, "user.d"));
  std::string path = dir + "/" + std::string(kUserIni);
  if (ini.Settings.empty()) {
    TRY(removeFile(path));
  } else {
    // What is stored is the parser's own rendering, not the text as typed.
    TRY(base::WriteFileAtomic(path, ini.Text, 0644));
  }
  // What an earlier version left behind is replaced by what was saved now.
  TRY(removeFile(legacyUserIni(user, series)));
  // Reached only once the save has succeeded. After a text without settings, a file left here
  // would be what ReadUserIni shows next.
  return removeFile(refusedUserIni(user, series));
}

// Clears conf.d of directives before reading user.d, so a call may change files on disk. Trouble
// with the move is reported through Problems and does not stop the saved settings from being
// loaded.
AccountIni LoadUserIni(std::string_view user, std::string_view series) {
  AccountIni out;
  if (!ValidSeries(series) || !system::ValidUsername(user)) return out;
  std::string legacy = legacyUserIni(user, series);
  if (auto old = base::ReadFile(legacy)) {
    AccountIni checked = ParseAccountIni(*old);
    bool kept = false;
    std::error_code ec;
    // A file already in user.d takes precedence: the one from conf.d is then set aside, even if it
    // passes the checks.
    if (checked.Problems.empty() && !fs::exists(userIniPath(user, series), ec)) {
      auto dir = accountDir(user, series, "user.d");
      // A text without settings needs no new file, so it counts as kept once the directory is
      // there.
      kept = dir && (checked.Settings.empty() ||
                     base::WriteFileAtomic(userIniPath(user, series), checked.Text, 0644));
    }
    if (!kept) {
      (void)base::WriteFileAtomic(refusedUserIni(user, series), *old, 0600);
      // This list may be empty, when the text passed but user.d already had a file or the write
      // failed; the message below is then the only one.
      for (const auto& p : checked.Problems) out.Problems.push_back(p);
      out.Problems.push_back("the php.ini text saved before was set aside as " +
                             refusedUserIni(user, series) + " and is not in effect");
    }
    // Runs whether the text was kept or set aside, because the master would go on reading a file
    // left in conf.d.
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
      out.Problems.push_back(base::ErrnoError("remove " + legacy).message());
    }
  }
  auto text = base::ReadFile(userIniPath(user, series));
  if (!text) return out;
  AccountIni saved = ParseAccountIni(*text);
  // Puts the messages about the move ahead of those about the saved file.
  saved.Problems.insert(saved.Problems.begin(), out.Problems.begin(), out.Problems.end());
  return saved;
}

Stripped StripExtLines(std::string_view text) {
  Stripped out;
  size_t start = 0;
  // The bound includes the size, so empty input still makes one pass, giving a single line feed
  // and content false. The last line sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    // PHP ends a line at a line feed, a carriage return, or both together.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Takes both characters of a CR LF pair as one line end. In "a\r\nb" the first line ends at 1,
    // start moves to 2 and then to 3, so no empty line appears between a and b.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++start;
    std::string key = lowerKey(line);
    if (key == "extension" || key == "zend_extension") continue;
    out.text.append(line);
    out.text += '\n';
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && !t.starts_with(';')) out.content = true;
  }
  // Split at line ends, then joined with one final line feed.
  while (out.text.ends_with("\n\n")) out.text.pop_back();
  return out;
}

// The script runs as the calling user and finds that account's directories when it starts, so
// later switches need no new wrapper. The scan list begins with a colon, and PHP takes the empty
// first entry as its built-in scan directory, so the server-wide files are read first and the
// account's override them. With neither directory present, the script leaves PHP_INI_SCAN_DIR as
// it was. The final exec replaces the shell, so PHP's exit status reaches the caller directly.
std::string WrapperText(const CLIVersion& v) {
  // Debian's program is /usr/bin/php8.2, which the prefix alone would not give, hence the separate
  // field.
  std::string program = v.Program.empty() ? v.Prefix + "/bin/php" : v.Program;
  return "#!/bin/sh\n# Generated by Panel — php CLI wrapper (PHP " + v.Series +
         "). Runs the panel PHP with the\n"
         "# calling account's own extensions and settings, matching its FPM master. DO NOT "
         "EDIT.\n"
         "prefix='" +
         v.Prefix + "'\nseries='" + v.Series +
         "'\n"
         "user=\"$(id -un 2>/dev/null)\"\n"
         "base=\"/etc/panel/accounts/$user/php/$series\"\n"
         "scan=\"\"\n"
         "if [ -n \"$user\" ]; then\n"
         "  for dir in \"$base/conf.d\" \"$base/user.d\"; do\n"
         "    if [ -d \"$dir\" ]; then scan=\"$scan:$dir\"; fi\n"
         "  done\n"
         "fi\n"
         "if [ -n \"$scan\" ]; then\n"
         "  export PHP_INI_SCAN_DIR=\"$scan\"\n"
         "fi\n"
         "exec '" +
         program + "' \"$@\"\n";
}

base::Result<void> InstallCLIWrappers(const std::vector<CLIVersion>& versions,
                                      const std::string& defaultSeries, base::Writer& log) {
  std::string dir(kWrapperDir);
  TRY(base::MkdirAll(dir, 0755));
  std::vector<std::string> written;
  bool defaultWritten = false;
  for (const auto& v : versions) {
    // Skipped versions do not enter the written list either, so they cannot become the plain php
    // command.
    if (v.Series.ends_with("-zts") || !ValidSeries(v.Series)) continue;
    std::string text = WrapperText(v);
    // A failed write ends the run here, with the wrappers written so far left in place.
    TRY(base::WriteFileAtomic(dir + "/php" + v.Series, text, 0755));
    if (v.Series == defaultSeries) {
      TRY(base::WriteFileAtomic(dir + "/php", text, 0755));
      defaultWritten = true;
    }
    written.push_back(v.Series);
  }
  std::string used = defaultSeries;
  if (!defaultWritten && !written.empty()) {
    // The last in the caller's order, not the highest version: with 8.2 and 8.3 given and 8.1 as
    // the default, php runs 8.3.
    used = written.back();
    for (const auto& v : versions) {
      if (v.Series == used) (void)base::WriteFileAtomic(dir + "/php", WrapperText(v), 0755);
    }
  }
  (void)log.Write("==> php CLI wrappers installed for " + base::FormatList(written) +
                  " (default php → " + used + ")\n");
  return {};
}

}  // namespace panel::php
