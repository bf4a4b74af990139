/*
 * Manages ModSecurity and the OWASP rule set (CRS) for Apache: it renders settings into
 * configuration text, keeps edited and added rule files, and switches the modules. Settings pass
 * through normalizeModSec(), the Render functions turn them into text, and commitFiles() writes
 * the files, has them tested and reloaded, and undoes the writes on failure. Saving or toggling a
 * single panel file does its own configtest and rollback instead. The package's rule loader is
 * moved aside with dpkg-divert before the panel's loader takes its path, and changes run under
 * ApplyMutex().
 */
#include "internal/webstack/modsecurity.h"

#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpc/client.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/lock.h"

namespace panel::webstack {
namespace {

// RenderCRSLoader() writes this as the first line and backupStockOwaspOnce() searches for it to
// recognise the panel's own loader. Changing the wording would leave loaders already on disk
// unrecognised by that search.
constexpr const char* kMarker =
    "# Disabled by Panel — CRS is loaded via /etc/modsecurity/zz-panel.conf";
constexpr const char* kDefaultAudit = "/var/log/apache2/modsec_audit.log";
constexpr const char* kDefaultDebug = "/var/log/apache2/modsec_debug.log";
// Outside the 900000-999999 range of the rule set, so that an uncommented crs-setup.conf
// (which uses 900000 and 900001 for the same settings) does not clash with them.
constexpr int kParanoiaActionID = 99990;
// Has to differ from the ID above, as ModSecurity refuses two rules with the same ID.
constexpr int kAnomalyActionID = 99991;

void modsecLog(base::Writer& w, std::string_view text) { (void)w.Write(text); }

// stat follows links, so a dangling symlink counts as absent; linkCRSData() relies on this.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The order of the list is the order of preference, and an empty string means that none of the
// paths exists.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (pathExists(p)) return p;
  }
  return "";
}

std::string crsSetup() {
  return firstExisting(
      {"/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/crs-setup.conf"});
}

std::string crsRuleDir() {
  return firstExisting({"/usr/share/modsecurity-crs/rules", "/etc/modsecurity/crs/rules"});
}

// The sorted order matters beyond display: RenderCRSLoader() includes the rule files in it, and
// their numbers give the sequence in which they have to load. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves out the ".data" word lists and ".conf.example" templates that can lie beside the rules.
// sanitizeCRS() uses the same test to accept names from callers.
bool isCRSRuleFile(std::string_view name) {
  return name.ends_with(".conf") && (name.starts_with("REQUEST-") || name.starts_with("RESPONSE-"));
}

// The initialization file sets variables the other rule files read, so it is kept loaded even when
// the settings list it as disabled.
bool lockedCRS(std::string_view name) {
  return name.find("901-INITIALIZATION") != std::string_view::npos;
}

bool listHas(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Plain pointers are enough because the catalog fills them with string literals, which live as
// long as the program.
struct crsInfo {
  const char* Name;
  const char* Desc;
  bool Core;
};

// Keyed by exact file name, so a rule file with another name gets a label from friendlyCRSName()
// instead. The keys also serve as the file list when no rule files are found on disk. The map is
// built once, on the first call.
const std::map<std::string, crsInfo>& crsCatalog() {
  static const std::map<std::string, crsInfo> c = {
      {"REQUEST-901-INITIALIZATION.conf",
       {"Firewall startup",
        "Sets up the firewall's core settings and detection sensitivity so it can start "
        "protecting your site.",
        true}},
      {"REQUEST-903.9001-DRUPAL-EXCLUSION-RULES.conf",
       {"Drupal compatibility",
        "Reduces false alarms on Drupal sites so normal actions like editing content and "
        "changing passwords are not blocked by mistake.",
        false}},
      {"REQUEST-903.9002-WORDPRESS-EXCLUSION-RULES.conf",
       {"WordPress compatibility",
        "Reduces false alarms on WordPress sites so normal actions like logins, password resets "
        "and file uploads are not blocked by mistake.",
        false}},
      {"REQUEST-903.9003-NEXTCLOUD-EXCLUSION-RULES.conf",
       {"Nextcloud compatibility",
        "Reduces false alarms on Nextcloud so normal file uploads and syncing are not blocked by "
        "mistake.",
        false}},
      {"REQUEST-903.9004-DOKUWIKI-EXCLUSION-RULES.conf",
       {"DokuWiki compatibility",
        "Reduces false alarms on DokuWiki so normal editing, saving and file uploads are not "
        "blocked by mistake.",
        false}},
      {"REQUEST-903.9005-CPANEL-EXCLUSION-RULES.conf",
       {"cPanel compatibility",
        "Reduces false alarms for the cPanel hosting control panel so its admin tasks are not "
        "blocked by mistake.",
        false}},
      {"REQUEST-903.9006-XENFORO-EXCLUSION-RULES.conf",
       {"XenForo compatibility",
        "Reduces false alarms on XenForo forums so normal posts, messages and embedded content "
        "are not blocked by mistake.",
        false}},
      {"REQUEST-905-COMMON-EXCEPTIONS.conf",
       {"Allow server health checks",
        "Lets the web server's own internal status and health checks run without setting off "
        "false alarms.",
        false}},
      {"REQUEST-910-IP-REPUTATION.conf",
       {"Block bad IP addresses",
        "Blocks visitors from IP addresses known for past attacks and from any countries you "
        "mark as high-risk.",
        false}},
      {"REQUEST-911-METHOD-ENFORCEMENT.conf",
       {"Limit request types",
        "Allows only normal kinds of web requests (viewing pages, submitting forms) and blocks "
        "unusual ones attackers often use.",
        false}},
      {"REQUEST-912-DOS-PROTECTION.conf",
       {"Block traffic floods",
        "Spots when one visitor suddenly sends a flood of requests and temporarily blocks them "
        "so your site is not overwhelmed.",
        false}},
      {"REQUEST-913-SCANNER-DETECTION.conf",
       {"Block scanning tools",
        "Detects and blocks automated tools that attackers use to scan your site for "
        "weaknesses.",
        false}},
      {"REQUEST-920-PROTOCOL-ENFORCEMENT.conf",
       {"Check request formatting",
        "Makes sure incoming requests follow proper web standards and blocks malformed ones "
        "that can signal an attack.",
        false}},
      {"REQUEST-921-PROTOCOL-ATTACK.conf",
       {"Block hidden request tricks",
        "Detects attempts to sneak hidden requests or fake headers into normal-looking traffic "
        "to trick your server.",
        false}},
      {"REQUEST-922-MULTIPART-ATTACK.conf",
       {"Check file uploads",
        "Inspects the structure of file uploads and blocks malformed ones designed to slip past "
        "the firewall.",
        false}},
      {"REQUEST-930-APPLICATION-ATTACK-LFI.conf",
       {"Block file snooping",
        "Blocks attempts to reach files on your server that should be off-limits, such as "
        "private settings or sensitive data.",
        false}},
      {"REQUEST-931-APPLICATION-ATTACK-RFI.conf",
       {"Block remote file loading",
        "Stops attackers from tricking your site into loading and running malicious code from "
        "another website.",
        false}},
      {"REQUEST-932-APPLICATION-ATTACK-RCE.conf",
       {"Block command injection",
        "Stops attackers from running their own system commands on your server through crafted "
        "requests.",
        false}},
      {"REQUEST-933-APPLICATION-ATTACK-PHP.conf",
       {"Block PHP code attacks",
        "Blocks attempts to inject harmful PHP code or upload dangerous PHP files through your "
        "site's forms.",
        false}},
      {"REQUEST-934-APPLICATION-ATTACK-NODEJS.conf",
       {"Block Node.js code attacks",
        "Blocks attempts to inject harmful JavaScript that could run on your server if your "
        "site uses Node.js.",
        false}},
      {"REQUEST-941-APPLICATION-ATTACK-XSS.conf",
       {"Block cross-site scripting",
        "Blocks attackers from injecting hidden scripts into your pages that could steal "
        "visitor data or accounts.",
        false}},
      {"REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
       {"Block database attacks",
        "Stops attackers from using form fields or web addresses to break into your database "
        "and steal or change data.",
        false}},
      {"REQUEST-943-APPLICATION-ATTACK-SESSION-FIXATION.conf",
       {"Block session hijacking",
        "Stops attackers from forcing a visitor to use a login session that the attacker "
        "secretly controls.",
        false}},
      {"REQUEST-944-APPLICATION-ATTACK-JAVA.conf",
       {"Block Java exploits",
        "Stops attackers from running commands on your server by abusing weaknesses in "
        "Java-based applications.",
        false}},
      {"REQUEST-949-BLOCKING-EVALUATION.conf",
       {"Block flagged requests",
        "Adds up all the warning signs from the earlier checks and blocks the request if it "
        "looks dangerous overall.",
        true}},
      {"RESPONSE-950-DATA-LEAKAGES.conf",
       {"Hide leaked content",
        "Stops your site from accidentally showing visitors things it should not, such as "
        "folder listings or raw source code.",
        false}},
      {"RESPONSE-951-DATA-LEAKAGES-SQL.conf",
       {"Hide database errors",
        "Stops database error messages from reaching visitors, since they reveal how your "
        "database is built.",
        false}},
      {"RESPONSE-952-DATA-LEAKAGES-JAVA.conf",
       {"Hide Java errors",
        "Stops Java error messages and code from reaching visitors, since they reveal how your "
        "application works.",
        false}},
      {"RESPONSE-953-DATA-LEAKAGES-PHP.conf",
       {"Hide PHP errors",
        "Stops PHP error messages and code snippets from reaching visitors, since they expose "
        "details attackers could use.",
        false}},
      {"RESPONSE-954-DATA-LEAKAGES-IIS.conf",
       {"Hide Windows server errors",
        "Stops Windows/IIS error messages and folder paths from reaching visitors, since they "
        "reveal system details.",
        false}},
      {"RESPONSE-959-BLOCKING-EVALUATION.conf",
       {"Block leaky responses",
        "Adds up the warning signs in your site's outgoing pages and blocks the response if it "
        "looks like it is leaking sensitive data.",
        true}},
      {"RESPONSE-980-CORRELATION.conf",
       {"Confirm real attacks",
        "Compares what came in with what went out to judge whether an attack actually "
        "succeeded, making alerts more accurate.",
        true}},
  };
  return c;
}

std::string onOff(bool b) { return b ? "On" : "Off"; }

std::string trimmedNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

struct kindInfo {
  std::string dir, ext;
};
// A kind other than "data" is treated as a rule, so an unknown kind gets the rule directory and
// the ".conf" extension.
kindInfo kindOf(std::string_view kind) {
  if (kind == "data") return {kPanelDataDir, ".data"};
  return {kPanelRulesDir, ".conf"};
}

void mkdirs(std::initializer_list<const char*> dirs) {
  for (const char* d : dirs) (void)base::MkdirAll(d, 0755);
}

// Gives the rule directory's data files a name beside the edited copies, whose rules look them
// up relative to their own directory.
void linkCRSData() {
  std::string dir = crsRuleDir();
  if (dir.empty()) return;
  mkdirs({kPanelCRSDir});
  for (const auto& n : dirEntries(dir)) {
    if (!n.ends_with(".data")) continue;
    std::string link = std::string(kPanelCRSDir) + "/" + n;
    // A working link or a real file stays as it is. A dangling link gets past this test and has to
    // be unlinked first, since symlink fails on a name that is taken.
    if (pathExists(link)) continue;
    ::unlink(link.c_str());  // a dangling link
    (void)::symlink((dir + "/" + n).c_str(), link.c_str());
  }
}

// dpkg-divert prints the diverting package, or LOCAL for a local diversion, and nothing when there
// is none. A failed call counts as not diverted.
bool loaderDiverted() {
  auto out = system::RunOutput("dpkg-divert", {"--listpackage", kCRSLoader});
  return out && !base::TrimSpace(*out).empty();
}

// Moves the package's own loader aside with dpkg-divert, once, so that the panel's loader in its
// place is no longer the package's file: an upgrade puts its version beside it instead of over
// it. The package's bytes stay at the path until the panel writes its loader there.
void backupStockOwaspOnce(base::Writer& log) {
  // The text is read before the diversion because --rename moves the file away. Callers run this
  // before commitFiles(), so that its snapshot of the loader path holds the package's text and a
  // rollback brings that back. With no loader, the panel's loader or an existing diversion there
  // is nothing to do.
  auto text = base::ReadFile(kCRSLoader);
  if (!text || text->find(kMarker) != std::string::npos || loaderDiverted()) return;
  if (!sh(log, "dpkg-divert",
          {"--local", "--rename", "--divert", kCRSLoaderStock, "--add", kCRSLoader})) {
    return;
  }
  (void)base::WriteFileAtomic(kCRSLoader, *text, 0644);
}

// Gives the loader back to the package: its own file returns byte for byte.
void restoreStockOwasp(base::Writer& log) {
  if (!loaderDiverted()) return;
  // dpkg-divert does not rename the package's file over a different one, so the panel's loader has
  // to go first. It goes only if the package's copy exists; otherwise neither would be left.
  if (pathExists(kCRSLoaderStock)) ::unlink(kCRSLoader);
  (void)sh(log, "dpkg-divert", {"--local", "--rename", "--remove", kCRSLoader});
}

base::Result<void> refuseWithoutApache() {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  return {};
}

}  // namespace

// Works on its own copy and replaces a bad value with the field's default instead of clamping it:
// a request body limit of 2000 MB becomes 13, not 1024. Running it on its own result changes
// nothing, so the Render functions can call it again. Custom rules, disabled files and disabled
// rule IDs pass through untouched.
config::ModSecuritySettings normalizeModSec(config::ModSecuritySettings s) {
  auto oneOf = [](std::string& v, std::initializer_list<const char*> ok, const char* fb) {
    for (const char* o : ok) {
      if (v == o) return;
    }
    v = fb;
  };
  // Both bounds are inclusive.
  auto range = [](int64_t& v, int64_t lo, int64_t hi, int64_t fb) {
    if (v < lo || v > hi) v = fb;
  };
  oneOf(s.Engine, {"On", "Off", "DetectionOnly"}, "DetectionOnly");
  range(s.RequestBodyLimitMB, 1, 1024, 13);
  range(s.NoFilesLimitKB, 1, 102400, 128);
  range(s.InMemoryLimitKB, 1, 102400, 128);
  range(s.PCREMatchLimit, 1000, 5000000, 100000);
  oneOf(s.AuditEngine, {"On", "Off", "RelevantOnly"}, "RelevantOnly");
  // With one accepted value in the list, everything except "Concurrent" ends up as "Serial". The
  // audit format below works the same way, with "JSON" as the result for everything but "Native".
  oneOf(s.AuditLogType, {"Concurrent"}, "Serial");
  s.AuditLogPath = cleanLogPath(s.AuditLogPath, kDefaultAudit);
  oneOf(s.AuditFormat, {"Native"}, "JSON");
  // Levels 0 to 5 and 9 are accepted. A 7 becomes 0, and RenderModSecurity() then writes no debug
  // directives.
  if (!((s.DebugLogLevel >= 0 && s.DebugLogLevel <= 5) || s.DebugLogLevel == 9)) {
    s.DebugLogLevel = 0;
  }
  s.DebugLogPath = cleanLogPath(s.DebugLogPath, kDefaultDebug);
  range(s.ParanoiaLevel, 1, 4, 1);
  range(s.AnomalyInbound, 1, 1000, 5);
  range(s.AnomalyOutbound, 1, 1000, 4);
  return s;
}

// The path goes unquoted into a directive, where a space would split it into two arguments and a
// newline would start another directive. "/var/log/a b.log" therefore gives the fallback, as does
// a relative path or a value that begins with a pipe.
std::string cleanLogPath(std::string_view v, std::string_view fallback) {
  std::string_view t = base::TrimSpace(v);
  if (t.empty() || t.front() != '/' || t.find_first_of(" \t\r\n\"'\\") != std::string_view::npos) {
    return std::string(fallback);
  }
  return std::string(t);
}

// "942100, abc;941100" gives 942100 and 941100: the empty piece between comma and space is
// dropped, and so is "abc". A range such as "942100-942200" is dropped as well, because the dash
// is not a digit.
std::vector<std::string> ruleIDList(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string_view t = base::TrimSpace(piece);
    if (!t.empty() &&
        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.emplace_back(t);
    }
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else {
      piece += c;
    }
  }
  // The last ID usually has no separator after it, so it is still waiting in piece.
  flush();
  return out;
}

// "REQUEST-942-APPLICATION-ATTACK-SQLI.conf" loses its ending, its prefix and the number up to the
// next dash, and becomes "Application Attack Sqli". A name without a dash left at that point is
// kept whole.
std::string friendlyCRSName(std::string_view file) {
  std::string_view s = file;
  if (s.ends_with(".conf")) s.remove_suffix(5);
  if (s.starts_with("REQUEST-")) s.remove_prefix(8);
  if (s.starts_with("RESPONSE-")) s.remove_prefix(9);
  if (size_t dash = s.find('-'); dash != std::string_view::npos) s.remove_prefix(dash + 1);
  std::string out;
  bool start = true;
  for (char c : s) {
    char ch = c == '-' ? ' ' : c;
    if (ch == ' ') {
      start = true;
      out += ch;
      continue;
    }
    // The cast is required because toupper and tolower are undefined for negative char values,
    // which bytes of UTF-8 text can have.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    start = false;
  }
  return out;
}

// The slash is not among the characters kept, so the result is a single file name. Characters are
// filtered first and double dots removed afterwards, because filtering can create them: "a./.b"
// becomes "a..b" and then "ab". The loop repeats since an erase can bring two more dots together.
std::string keepFilenameChars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') out += c;
  }
  size_t at;
  while ((at = out.find("..")) != std::string::npos) out.erase(at, 2);
  return out;
}

namespace {
// Accepts a full path as well as a name; text that ends in a slash gives an empty result.
std::string_view lastElement(std::string_view s) {
  s = base::TrimSpace(s);
  if (size_t slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return s;
}
}  // namespace

// An empty result means the name is refused, and callers test for it before building a path.
std::string sanitizeCRS(std::string_view name) {
  std::string n = keepFilenameChars(lastElement(name));
  return isCRSRuleFile(n) ? n : "";
}

// Dropping ".disabled" makes both forms of a file lead to one name: "block.conf.disabled" and
// "block.conf" give the same result.
std::string sanitizeBase(std::string_view name) {
  std::string_view s = lastElement(name);
  if (s.ends_with(".disabled")) s.remove_suffix(9);
  return keepFilenameChars(s);
}

// "block" becomes "block.conf" for a rule, and "list.data" becomes "list.data.conf". If nothing is
// left of the name, the result is the bare extension, which SavePanelFile() refuses.
std::string ensurePanelExt(std::string_view kind, std::string_view name) {
  std::string n = sanitizeBase(name);
  std::string ext = kindOf(kind).ext;
  if (!n.ends_with(ext)) n += ext;
  return n;
}

bool SecurityModuleAvailable() { return pathExists("/etc/apache2/mods-available/security2.load"); }
bool SecurityModuleEnabled() { return pathExists("/etc/apache2/mods-enabled/security2.load"); }

// One hit is enough here, while RenderCRSLoader() asks for both a setup file and a rule directory
// before it includes anything.
bool CRSAvailable() {
  return !firstExisting({"/etc/modsecurity/crs/crs-setup.conf",
                         "/usr/share/modsecurity-crs/crs-setup.conf", kCRSLoader,
                         "/usr/share/modsecurity-crs/rules", "/etc/modsecurity/crs/rules"})
              .empty();
}

std::vector<std::string> CRSAllFiles() {
  std::vector<std::string> out;
  if (std::string dir = crsRuleDir(); !dir.empty()) {
    for (const auto& n : dirEntries(dir)) {
      if (isCRSRuleFile(n) && !isDir(dir + "/" + n)) out.push_back(n);
    }
  }
  // With no rule files on disk the catalog stands in, so a list can be shown before the package is
  // installed; CRSFilesFor() then marks the entries as not present.
  if (out.empty()) {
    for (const auto& [name, info] : crsCatalog()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<CRSFileState> CRSFilesFor(const std::vector<std::string>& disabled) {
  std::string dir = crsRuleDir();
  std::vector<CRSFileState> out;
  for (const auto& f : CRSAllFiles()) {
    CRSFileState st;
    st.File = f;
    if (auto it = crsCatalog().find(f); it != crsCatalog().end()) {
      st.Name = it->second.Name;
      st.Desc = it->second.Desc;
      st.Core = it->second.Core;
    } else {
      st.Name = friendlyCRSName(f);
      st.Desc = "OWASP Core Rule Set protection.";
    }
    st.Locked = lockedCRS(f);
    st.Present = !dir.empty() && pathExists(dir + "/" + f);
    // A locked file is shown as on even if the disabled list names it, which matches what
    // RenderCRSLoader() does with it.
    st.On = st.Locked || !listHas(disabled, f);
    // The existence of a copy in the panel's directory is the whole record of an edit; the loader
    // then includes that copy in place of the package's file.
    st.Edited = pathExists(std::string(kPanelCRSDir) + "/" + f);
    out.push_back(std::move(st));
  }
  return out;
}

base::Result<std::string> ReadCRSFile(std::string_view name) {
  std::string n = sanitizeCRS(name);
  if (n.empty()) return base::Err("invalid file name");
  // The edited copy comes first, as in the loader, so the text returned is the text Apache is
  // given. It can be read even when the rule set itself is not installed.
  if (auto edited = base::ReadFile(std::string(kPanelCRSDir) + "/" + n)) return edited;
  std::string dir = crsRuleDir();
  if (dir.empty()) return base::Err("CRS is not installed");
  return base::ReadFile(dir + "/" + n);
}

std::vector<PanelFile> ListPanelFiles() {
  std::vector<PanelFile> out;
  for (const char* kind : {"rule", "data"}) {
    kindInfo k = kindOf(kind);
    for (const auto& n : dirEntries(k.dir)) {
      std::string path = k.dir + "/" + n;
      if (isDir(path)) continue;
      PanelFile f;
      f.Kind = kind;
      f.Name = n;
      // The suffix of 9 characters is cut before the extension test, otherwise
      // "block.conf.disabled" would not count as a ".conf" file and would vanish from the list.
      if (f.Name.ends_with(".disabled")) {
        f.Disabled = true;
        f.Name.resize(f.Name.size() - 9);
      }
      if (!f.Name.ends_with(k.ext)) continue;
      struct stat st {};
      f.Size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
      out.push_back(std::move(f));
    }
  }
  // Rule and data names differ in their extension, so two equal names mean that "x.conf" and
  // "x.conf.disabled" both exist. The stable sort keeps the enabled one first, as dirEntries()
  // delivered it.
  std::stable_sort(out.begin(), out.end(),
                   [](const PanelFile& a, const PanelFile& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> ReadPanelFile(std::string_view kind, std::string_view name) {
  std::string n = sanitizeBase(name);
  // The local variable does not get in the way of the namespace: name lookup before "::" ignores
  // variables, so base::ReadFile(base) is well formed.
  std::string base = kindOf(kind).dir + "/" + n;
  if (n.empty()) return base::Err("file not found");
  if (auto t = base::ReadFile(base)) return t;
  if (auto t = base::ReadFile(base + ".disabled")) return t;
  return base::Err("file not found");
}

// Builds the text from the settings alone, without looking at the disk, and normalizes them first
// so that a caller can pass raw values.
std::string RenderModSecurity(const config::ModSecuritySettings& in) {
  config::ModSecuritySettings s = normalizeModSec(in);
  std::string o = "# Generated by Panel — mod_security (WAF). Edit in Apache → WAF.\n";
  o += "# Loads last so its directives override the package defaults.\n\n";
  // Apache skips the whole block while the module is not loaded, so these directives do not stop
  // it from starting then.
  o += "<IfModule security2_module>\n";
  auto line = [&](const std::string& l) { o += l.empty() ? "\n" : "  " + l + "\n"; };
  line("SecRuleEngine " + s.Engine);
  line("SecDataDir /var/cache/modsecurity");
  line("SecTmpDir /tmp");
  line("");
  line("SecRequestBodyAccess " + onOff(s.RequestBodyAccess));
  line("SecResponseBodyAccess " + onOff(s.ResponseBodyAccess));
  // The setting is in MB and the directive in bytes: 13 gives 13631488. The two limits below are
  // in KB, so 128 gives 131072.
  line(fmt::format("SecRequestBodyLimit {}", s.RequestBodyLimitMB * 1048576));
  line(fmt::format("SecRequestBodyNoFilesLimit {}", s.NoFilesLimitKB * 1024));
  line(fmt::format("SecRequestBodyInMemoryLimit {}", s.InMemoryLimitKB * 1024));
  line("SecRequestBodyLimitAction Reject");
  // These limits matter only when response bodies are inspected, so they are left out otherwise.
  if (s.ResponseBodyAccess) {
    line("SecResponseBodyMimeType text/plain text/html text/xml application/json");
    line("SecResponseBodyLimit 524288");
    line("SecResponseBodyLimitAction ProcessPartial");
  }
  line("");
  line("SecAuditEngine " + s.AuditEngine);
  line("SecAuditLogType " + s.AuditLogType);
  // Matches each 5xx status and each 4xx status except 404: 403 and 500 are relevant, 404 is not.
  // The pattern takes effect when the audit engine is RelevantOnly.
  line("SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"");
  line("SecAuditLogParts ABIJDEFHZ");
  // No line is written for Native, which is the module's own default.
  if (s.AuditFormat == "JSON") line("SecAuditLogFormat JSON");
  line("SecAuditLog " + s.AuditLogPath);
  if (s.DebugLogLevel > 0) {
    line("SecDebugLog " + s.DebugLogPath);
    line(fmt::format("SecDebugLogLevel {}", s.DebugLogLevel));
  }
  line("");
  line(fmt::format("SecPcreMatchLimit {}", s.PCREMatchLimit));
  line(fmt::format("SecPcreMatchLimitRecursion {}", s.PCREMatchLimit));
  line("SecArgumentSeparator &");
  line("SecCookieFormat 0");
  line("");
  // The pattern is what makes disabling work: "block.conf.disabled" does not end in ".conf" and is
  // not loaded. IncludeOptional accepts a directory with no match, where Include would fail.
  line(std::string("IncludeOptional ") + kPanelRulesDir + "/*.conf");
  line("");
  // Custom rules come after the generated directives and the panel's rule files, so they can refer
  // to or override what was set above. They are added without indentation, exactly as entered
  // apart from trailing newlines.
  if (!base::TrimSpace(s.CustomRules).empty()) {
    line("# --- custom rules (panel) ---");
    o += trimmedNewlines(s.CustomRules) + "\n";
  }
  o += "</IfModule>\n";
  return o;
}

// Looks at the disk as well as the settings, so it has to run after edited copies have been
// written or removed. The order of the output is fixed: setup file, the panel's two settings,
// exclusions, rule files by number, later exclusions, and last the removal of single rules.
std::string RenderCRSLoader(const config::ModSecuritySettings& in) {
  config::ModSecuritySettings s = normalizeModSec(in);
  std::string o = std::string(kMarker) + "\n";
  // Switched off still means a file, made of comments only: it occupies the loader path and loads
  // nothing.
  if (!s.CRS) return o + "# CRS is disabled in the panel.\n";
  std::string setup = crsSetup(), dir = crsRuleDir();
  if (setup.empty() || dir.empty()) {
    return o +
           "# CRS is disabled in the panel.\n"
           "# CRS enabled but rule files were not found — install the CRS package.\n";
  }
  o += "# Panel-controlled OWASP CRS load (replaces Debian's stock auto-loader).\n";
  o += "Include " + setup + "\n";
  // Both variable names are set because older rule sets read paranoia_level and newer ones
  // blocking_paranoia_level. This has to stand before the 901 file, which fills in defaults only
  // for variables that are still unset.
  o += fmt::format(
      "SecAction \"id:{},phase:1,nolog,pass,t:none,setvar:tx.paranoia_level={},setvar:tx."
      "blocking_paranoia_level={}\"\n",
      kParanoiaActionID, s.ParanoiaLevel, s.ParanoiaLevel);
  o += fmt::format(
      "SecAction \"id:{},phase:1,nolog,pass,t:none,setvar:tx.inbound_anomaly_score_threshold={},"
      "setvar:tx.outbound_anomaly_score_threshold={}\"\n",
      kAnomalyActionID, s.AnomalyInbound, s.AnomalyOutbound);
  o += "IncludeOptional /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf\n";
  for (const auto& n : dirEntries(dir)) {
    if (!isCRSRuleFile(n) || isDir(dir + "/" + n)) continue;
    // A disabled file leaves a comment line in the loader, so a reader of the configuration can
    // see why it is absent. For a locked file the setting is ignored.
    if (listHas(s.DisabledCRSFiles, n) && !lockedCRS(n)) {
      o += "# (disabled in panel) " + n + "\n";
      continue;
    }
    std::string edited = std::string(kPanelCRSDir) + "/" + n;
    o += "IncludeOptional " + (pathExists(edited) ? edited : dir + "/" + n) + "\n";
  }
  o += "IncludeOptional /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf\n";
  // SecRuleRemoveById affects only rules that are already defined, so it has to follow the
  // includes.
  if (auto ids = ruleIDList(s.DisabledRuleIDs); !ids.empty()) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
    o += "SecRuleRemoveById " + joined + "\n";
  }
  return o;
}

// Examines the text line by line, trimmed and in lower case, and stops at the first refused line
// with its number, counted from 1. It looks for particular directives and does not judge syntax;
// that is left to Apache's own configtest.
base::Result<void> CheckRuleText(std::string_view text) {
  size_t lineNo = 0, start = 0;
  // With "<=" the loop also visits the empty piece after a final newline and runs once for empty
  // text. At the end start becomes size + 1, which finishes the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = base::ToLower(base::TrimSpace(text.substr(start, end - start)));
    start = end + 1;
    ++lineNo;
    if (line.empty() || line.starts_with('#')) continue;
    auto refuse = [&](std::string_view why) {
      return base::Err("rules line {}: {} is not allowed", lineNo, why);
    };
    // The search covers the whole line, so the word is refused inside a message or a pattern too.
    if (line.find("exec:") != std::string::npos) return refuse("running a program (exec:)");
    for (const char* d : {"include", "loadmodule", "loadfile"}) {
      // The comparison is by prefix, so "include" also catches IncludeOptional.
      if (line.starts_with(d)) return refuse("Include or LoadModule");
    }
    // An ordinary log path is accepted; only an argument that begins with a pipe is refused, with
    // or without an opening quote. Prefix matching brings in related names such as
    // SecAuditLogParts, which pass because their argument is no pipe.
    for (const char* d : {"secauditlog", "secdebuglog", "secguardianlog", "customlog", "errorlog",
                          "transferlog", "globallog"}) {
      if (!line.starts_with(d)) continue;
      size_t arg = line.find_first_of(" \t");
      if (arg == std::string::npos) continue;
      std::string_view rest = base::TrimSpace(std::string_view(line).substr(arg));
      if (rest.starts_with('"')) rest.remove_prefix(1);
      if (rest.starts_with('|')) return refuse("a piped log");
    }
  }
  return {};
}

// Treats the operations as one unit: either the whole list stays in place or the earlier contents
// and module states return. Operations run in list order, and callers depend on that. revert may
// be null when no modules were switched.
base::Result<void> commitFiles(const std::vector<fileOp>& ops, const ModuleRevert& revert,
                               base::Writer& log, const std::vector<std::string>& mustLoad) {
  std::scoped_lock lock(ApplyMutex());
  struct old {
    bool existed;
    std::string data;
  };
  std::vector<old> before;
  // Every old content is read before the first write, so a failure at any point can restore the
  // complete set.
  for (const auto& op : ops) {
    auto d = base::ReadFile(op.path);
    before.push_back({bool(d), d ? *d : std::string()});
  }
  // Goes through all operations, including those not reached yet; for these it just writes the old
  // content again or unlinks a file that is not there. Modules are reverted after the files.
  auto restore = [&] {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (before[i].existed) {
        (void)base::WriteFileAtomic(ops[i].path, before[i].data, 0644);
      } else {
        ::unlink(ops[i].path.c_str());
      }
    }
    if (revert) revert(log);
  };
  for (const auto& op : ops) {
    if (!op.write) {
      ::unlink(op.path.c_str());
      continue;
    }
    // contentFn is called only when its turn comes, so its text reflects the operations before it.
    // SaveCRSFile() and ResetCRSFile() need this, because the loader depends on whether the edited
    // copy exists.
    auto w = base::WriteFileAtomic(op.path, op.contentFn ? op.contentFn() : op.content, 0644);
    if (!w) {
      modsecLog(log, "!! write " + op.path + " failed — reverting\n");
      restore();
      return base::Err(w.error());
    }
  }
  return testAndReload(restore, log, mustLoad);
}

base::Result<void> ApplyModSecurity(bool enable, base::Writer& log,
                                    const config::ModSecuritySettings& in) {
  TRY(refuseWithoutApache());
  std::scoped_lock lock(ApplyMutex());
  if (!enable) {
    // write = false asks for the file to be removed.
    std::vector<fileOp> ops = {{.path = kModSecPanelConf, .write = false}};
    bool diverted = loaderDiverted();
    // The package's text goes through commitFiles() first, so the configuration that gets tested
    // is the one that will apply once the diversion is gone.
    if (diverted) {
      if (auto stock = base::ReadFile(kCRSLoaderStock)) {
        ops.push_back({.path = kCRSLoader, .content = *stock});
      }
    }
    ModuleRevert revert = ensureModules(false, {"security2"}, log);
    TRY(commitFiles(ops, revert, log));
    // Ends the diversion only after the commit has succeeded. While the commit can still fail, its
    // rollback needs the panel's loader and the diversion to be as they were.
    if (diverted) restoreStockOwasp(log);
    modsecLog(log, "==> web application firewall switched off\n");
    return {};
  }
  config::ModSecuritySettings s = normalizeModSec(in);
  // Refuses bad custom rules before any package is installed or module switched.
  TRY_WRAP(CheckRuleText(s.CustomRules), "custom rules");
  if (!SecurityModuleAvailable()) {
    std::vector<std::string> pkgs = {"libapache2-mod-security2"};
    if (apacheIsBrelvane()) pkgs = system::BrelvaneStackPkgs(pkgs);
    modsecLog(log, fmt::format("==> installing {}\n", base::FormatList(pkgs)));
    std::vector<std::string> args = {"install", "-y", "--no-install-recommends"};
    args.insert(args.end(), pkgs.begin(), pkgs.end());
    (void)sh(log, "apt-get", args);
  }
  // The result of the install is ignored above; whether the module's load file now exists is what
  // counts.
  if (!SecurityModuleAvailable()) {
    return base::Err("mod_security2 is not available (package failed to install)");
  }
  if (s.CRS && !CRSAvailable()) {
    modsecLog(log, "==> installing modsecurity-crs (OWASP Core Rule Set)\n");
    (void)sh(log, "apt-get", {"install", "-y", "--no-install-recommends", "modsecurity-crs"});
  }
  // A missing rule set is not fatal: the flag is cleared in the local copy, and the firewall goes
  // on with its engine and the panel's own rules. The caller's settings are not altered.
  if (s.CRS && !CRSAvailable()) {
    modsecLog(log, "!! CRS package unavailable — applying without CRS\n");
    s.CRS = false;
  }
  mkdirs({"/var/cache/modsecurity", kPanelRulesDir, kPanelDataDir});
  if (s.CRS) linkCRSData();
  backupStockOwaspOnce(log);
  // unique_id is included because ModSecurity depends on it for its transaction IDs. The returned
  // function is passed to commitFiles(), so that a rejected configuration also undoes the module
  // changes.
  ModuleRevert revert = ensureModules(true, {"security2", "unique_id"}, log);
  std::vector<fileOp> ops = {{.path = kModSecPanelConf, .content = RenderModSecurity(s)}};
  // An existing loader is replaced even with the rule set switched off; left alone, the package's
  // loader would go on loading the rules.
  if (pathExists(kCRSLoader) || s.CRS) {
    ops.push_back({.path = kCRSLoader, .content = RenderCRSLoader(s)});
  }
  TRY(commitFiles(ops, revert, log, {"security2", "unique_id"}));
  modsecLog(log, fmt::format("==> web application firewall on (engine {}{})\n", s.Engine,
                             s.CRS ? ", OWASP CRS" : ""));
  return {};
}

base::Result<void> SaveCRSFile(std::string_view name, std::string_view content, base::Writer& log,
                               const config::ModSecuritySettings& s) {
  TRY(refuseWithoutApache());
  std::string n = sanitizeCRS(name);
  if (n.empty()) return base::Err("invalid file name");
  TRY(CheckRuleText(content));
  std::scoped_lock lock(ApplyMutex());
  mkdirs({kPanelCRSDir});
  linkCRSData();
  backupStockOwaspOnce(log);
  // The edited copy has to come first: when the loader is rendered after it, RenderCRSLoader()
  // finds the copy and includes it. The lambda holds its own copy of the settings.
  std::vector<fileOp> ops = {
      {.path = std::string(kPanelCRSDir) + "/" + n, .content = std::string(content)},
      {.path = kCRSLoader, .contentFn = [s] { return RenderCRSLoader(s); }},
  };
  if (!commitFiles(ops, nullptr, log)) return base::Err("edited rule failed validation — reverted");
  modsecLog(log, "==> saved edited rule " + n + "\n");
  return {};
}

base::Result<void> ResetCRSFile(std::string_view name, base::Writer& log,
                                const config::ModSecuritySettings& s) {
  TRY(refuseWithoutApache());
  std::string n = sanitizeCRS(name);
  if (n.empty()) return base::Err("invalid file name");
  std::scoped_lock lock(ApplyMutex());
  backupStockOwaspOnce(log);
  // The removal comes first, so the loader rendered after it no longer finds the edited copy and
  // includes the package's file again. If there was no copy, the loader is still written and
  // tested.
  std::vector<fileOp> ops = {
      {.path = std::string(kPanelCRSDir) + "/" + n, .write = false},
      {.path = kCRSLoader, .contentFn = [s] { return RenderCRSLoader(s); }},
  };
  TRY(commitFiles(ops, nullptr, log));
  modsecLog(log, "==> reset " + n + " to the default rules\n");
  return {};
}

base::Result<void> SavePanelFile(std::string_view kind, std::string_view name,
                                 std::string_view content, base::Writer& log) {
  TRY(refuseWithoutApache());
  // The shift by 20 turns bytes into MiB for the message.
  if (static_cast<int64_t>(content.size()) > kMaxRuleFileBytes) {
    return base::Err("the file is larger than {} MiB — not saved", kMaxRuleFileBytes >> 20);
  }
  kindInfo k = kindOf(kind);
  std::string n = ensurePanelExt(kind, name);
  // A bare extension means that nothing usable was left of the name, as with "../".
  if (n == k.ext) return base::Err("invalid file name");
  if (k.ext == ".conf") TRY(CheckRuleText(content));
  std::scoped_lock lock(ApplyMutex());
  mkdirs({k.dir.c_str()});
  std::string path = k.dir + "/" + n;
  // Data files are word lists and not directives, so they are written without a rule check,
  // configtest or reload. Apache reads such lists while loading its configuration, so new content
  // counts from the next reload.
  if (k.ext == ".data") return base::WriteFileAtomic(path, content, 0644);
  // Has to be read before the write below replaces it, for use if configtest fails.
  auto old = base::ReadFile(path);
  TRY(base::WriteFileAtomic(path, content, 0644));
  if (!sh(log, "apache2ctl", {"configtest"})) {
    // An overwritten file gets its old text back and a new one is removed. No reload is needed, as
    // this function has not yet made Apache read the rejected text.
    if (old) {
      (void)base::WriteFileAtomic(path, *old, 0644);
    } else {
      ::unlink(path.c_str());
    }
    return base::Err("rule file invalid — not saved");
  }
  (void)sh(log, "systemctl", {"reload", "apache2"});
  modsecLog(log, "==> saved " + n + "\n");
  return {};
}

base::Result<void> TestPanelRules(std::string_view text, base::Writer& log) {
  TRY(refuseWithoutApache());
  TRY(CheckRuleText(text));
  std::scoped_lock lock(ApplyMutex());
  // The text is judged from a private directory, included after the live configuration, so a
  // reload by anyone else in the meantime never loads it.
  char dir[] = "/tmp/panel-waf-test-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array. The
  // directory it creates is open to its owner only.
  if (!::mkdtemp(dir)) return base::Err(base::ErrnoError("create test directory"));
  std::string file = std::string(dir) + "/_panel_test.conf";
  std::string body = "<IfModule security2_module>\n" + std::string(text) + "\n</IfModule>\n";
  // The result is kept in a variable so that the file and its directory are removed on success and
  // on failure alike. The file has to go first, since rmdir works only on an empty directory.
  bool ok = false;
  if (base::WriteFileAtomic(file, body, 0600)) {
    // -t only checks the syntax, and -c adds the Include after the regular configuration has been
    // read, so the running server is not affected.
    ok = bool(sh(log, "apache2ctl", {"-t", "-c", "Include " + file}));
  }
  ::unlink(file.c_str());
  ::rmdir(dir);
  if (!ok) return base::Err("rules did NOT pass validation");
  modsecLog(log, "==> rules are valid\n");
  return {};
}

base::Result<void> TogglePanelFile(std::string_view kind, std::string_view name, bool disable,
                                   base::Writer& log) {
  TRY(refuseWithoutApache());
  std::scoped_lock lock(ApplyMutex());
  std::string path = kindOf(kind).dir + "/" + ensurePanelExt(kind, name);
  // Disabling the rule "block" renames "block.conf" to "block.conf.disabled", and enabling it does
  // the reverse. The rename fails if the file is missing or already in the wanted state, and that
  // is returned as the error.
  std::string from = disable ? path : path + ".disabled", to = disable ? path + ".disabled" : path;
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Err(base::ErrnoError("rename " + from));
  // A data file that an active rule still reads makes this test fail once it is renamed, and the
  // old name is then put back.
  if (!sh(log, "apache2ctl", {"configtest"})) {
    (void)::rename(to.c_str(), from.c_str());
    return base::Err("config invalid — reverted");
  }
  (void)sh(log, "systemctl", {"reload", "apache2"});
  return {};
}

base::Result<void> DeletePanelFile(std::string_view kind, std::string_view name,
                                   base::Writer& log) {
  TRY(refuseWithoutApache());
  std::scoped_lock lock(ApplyMutex());
  // Both the enabled and the disabled form are unlinked, because the caller does not say which one
  // is on disk. A form that does not exist is ignored.
  std::string path = kindOf(kind).dir + "/" + ensurePanelExt(kind, name);
  ::unlink(path.c_str());
  ::unlink((path + ".disabled").c_str());
  if (!sh(log, "apache2ctl", {"configtest"})) return base::Err("config invalid after delete");
  (void)sh(log, "systemctl", {"reload", "apache2"});
  return {};
}

namespace detail {

base::Result<void> fetchRemoteRules(std::string_view url, std::string_view name, base::Writer& log,
                                    const httpc::Client& client) {
  TRY(refuseWithoutApache());
  // Rules become part of Apache's configuration: they come only over a verified connection.
  if (!url.starts_with("https://")) return base::Err("URL must start with https://");
  std::string fileName(base::TrimSpace(name));
  if (fileName.empty()) {
    std::string_view path = url.substr(8);
    path = path.substr(0, path.find_first_of("?#"));
    size_t slash = path.rfind('/');
    fileName = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  }
  modsecLog(log, "==> downloading " + std::string(url) + "\n");

  // Counts the body as it arrives and stops the transfer past the limit.
  class limitedWriter : public base::Writer {
   public:
    base::Result<void> Write(std::string_view data) override {
      // Checked before appending, so the body in memory never grows past the limit.
      if (static_cast<int64_t>(body.size() + data.size()) > kMaxRuleFileBytes) {
        tooLarge = true;
        return base::Err("body larger than the limit");
      }
      body.append(data);
      return {};
    }
    std::string body;
    bool tooLarge = false;
  };
  std::string current(url);
  // Redirects are followed here one at a time so that each target can be checked for https. Ten
  // are followed; the eleventh is refused, when hop is 10.
  for (int hop = 0;; ++hop) {
    // A new sink for each request keeps the content of one response out of the next.
    limitedWriter sink;
    httpc::Request req;
    req.url = current;
    req.timeouts = httpc::Timeouts{.total = std::chrono::seconds(30)};
    req.sink = [&](const httpc::Response& head) -> base::Writer* {
      return head.status == 200 ? &sink : nullptr;
    };
    auto resp = client.Do(req);
    // Asked before the general error, because a transfer stopped by the sink would otherwise be
    // reported without its real cause.
    if (sink.tooLarge) {
      return base::Err("download failed: the file is larger than {} MiB", kMaxRuleFileBytes >> 20);
    }
    if (!resp) return base::Err(resp.error().Wrap("download failed"));
    int status = resp->status;
    if (status >= 300 && status < 400 && !resp->headers.Get("Location").empty()) {
      std::string next = resp->headers.Get("Location");
      if (next.starts_with('/') && !next.starts_with("//")) {
        size_t hostEnd = current.find('/', 8);
        next = current.substr(0, hostEnd) + next;
      }
      if (!next.starts_with("https://")) {
        return base::Err("download failed: redirected away from https ({})", base::Quote(next));
      }
      if (hop >= 10) return base::Err("download failed: too many redirects");
      current = next;
      continue;
    }
    if (status != 200) return base::Err("download failed: HTTP {}", status);
    // Goes through the same name, size and rule checks as a file saved by hand. The lock is taken
    // only in there, so a slow download does not hold up other configuration changes.
    return SavePanelFile("rule", fileName, sink.body, log);
  }
}

}  // namespace detail

// Supplies a client that verifies certificates against the system's store and allows 30 seconds in
// total; the detail function takes the client as a parameter, so another one can be passed in.
base::Result<void> FetchRemoteRules(std::string_view url, std::string_view name,
                                    base::Writer& log) {
  httpc::Client client(
      {.tls = {.verify = httpc::Verify::kSystem}, .timeouts = {.total = std::chrono::seconds(30)}});
  return detail::fetchRemoteRules(url, name, log, client);
}

}  // namespace panel::webstack
