/*
 * Turns unit names into loaded units and parses the values inside them. LoadUnit is the centre: it
 * takes a name checked by ParseUnitName, searches the directories of Paths by precedence, follows
 * aliases, falls back to a SysV script, adds drop-ins and expands specifiers. The result is an
 * ordered list of assignments, which Unit::Get and GetAll read. The parsers for command lines,
 * environments, time spans and calendar events work on single values. QuoteExecWord goes the other
 * way and writes words that LoadUnit and ParseExecLine read back unchanged.
 */
#include "internal/svcman/unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/svcman/sysv.h"

namespace panel::svcman {

namespace {

// Only these endings count as a unit type; ParseUnitName treats other text after the last dot as
// part of a service's name.
constexpr std::string_view kSuffixes[] = {"service", "socket",    "target", "slice",
                                          "timer",   "mount",     "path",   "scope",
                                          "device",  "automount", "swap"};
constexpr size_t kMaxNameLength = 255;

bool isKnownSuffix(std::string_view s) {
  return std::find(std::begin(kSuffixes), std::end(kSuffixes), s) != std::end(kSuffixes);
}

// There is no "/" here, because a name is joined to directory paths and must stay a single file
// name. The backslash is needed for escapes such as "\x2d".
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '.' ||
         c == '\\' || c == '-' || c == '@';
}

// Trailing slashes of the root are dropped, so "/" and "/etc" give "/etc". The path has to bring
// its own leading slash.
std::string joinRoot(std::string_view root, std::string_view path) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

// "\x2d" escapes back to their bytes and "-" to "/", as systemd-escape --unescape does.
std::string unescapeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '-') {
      out += '/';
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Two hex digits make one byte: "\x2d" is a "-", which is how a real dash survives the rule
      // above.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isVarChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Decodes the C-style escapes that unit files allow inside and outside quotes.
size_t decodeEscape(std::string_view s, size_t i, std::string& out) {
  // s[i] is the backslash; returns the index of the last character consumed.
  if (i + 1 >= s.size()) {
    out += '\\';
    return i;
  }
  char c = s[i + 1];
  switch (c) {
    case 'n':
      out += '\n';
      return i + 1;
    case 't':
      out += '\t';
      return i + 1;
    case 'r':
      out += '\r';
      return i + 1;
    case 'a':
      out += '\a';
      return i + 1;
    case 'b':
      out += '\b';
      return i + 1;
    case 'f':
      out += '\f';
      return i + 1;
    case 'v':
      out += '\v';
      return i + 1;
    case 's':
      out += ' ';
      return i + 1;
    case 'x':
      if (i + 3 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
        return i + 3;
      }
      // Without two hex digits only the backslash is dropped; the characters after the "x" are
      // read as usual.
      out += 'x';
      return i + 1;
    default:
      // Any other character stands for itself, which covers the escaped quote and backslash that
      // QuoteExecWord writes.
      out += c;
      return i + 1;
  }
}

// One word of a command line and whether any of it was quoted.
struct Word {
  std::string text;
  bool quoted = false;
  bool separator = false;  // an unquoted ";"
};

using Env = std::map<std::string, std::string>;

std::string lookup(const Env& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Splits text into words with the quoting rules of Exec lines. With expand, "${NAME}" is
// replaced anywhere and a bare word "$NAME" becomes the white-space separated words of its value.
// With stop, splitting ends at an unquoted ";" word and *stop is set to the index after it
// (npos when the text ended).
base::Result<std::vector<Word>> splitWords(std::string_view s, const Env* env,
                                           size_t* stop = nullptr) {
  std::vector<Word> words;
  // npos stays in place unless a separator is met, and tells ParseExecLine that this was the last
  // command.
  if (stop) *stop = std::string_view::npos;
  size_t i = 0;
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i >= s.size()) break;
    // A bare "$NAME" word splits into the words of its value.
    if (env && s[i] == '$' && i + 1 < s.size() && isVarChar(s[i + 1])) {
      // The name must fill the whole word: "$OPTS" qualifies, while "$HOME/x" does not and keeps
      // its dollar sign as text.
      size_t j = i + 1;
      while (j < s.size() && isVarChar(s[j])) j++;
      if (j == s.size() || std::isspace(static_cast<unsigned char>(s[j]))) {
        // A value of "-a  -b" gives two words, and an unset or empty variable gives none. Quotes
        // inside the value are not interpreted.
        std::istringstream value(lookup(*env, std::string(s.substr(i + 1, j - i - 1))));
        for (std::string w; value >> w;) words.push_back(Word{w, true, false});
        i = j;
        continue;
      }
    }
    // Quotes may open and close within a word, so a"b c"d is the single word "ab cd".
    Word w;
    char quote = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) break;
      if (c == '\\' && quote != '\'') {
        // decodeEscape returns the last index it used, and the loop's i++ moves on from there.
        i = decodeEscape(s, i, w.text);
        continue;
      }
      if (c == '\\' && quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        w.text += '\'';
        i++;
        continue;
      }
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        w.quoted = true;
        continue;
      }
      if (quote != 0 && c == quote) {
        quote = 0;
        continue;
      }
      if (env && c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
        w.text += '$';
        i++;
        continue;
      }
      if (env && c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        size_t close = s.find('}', i + 2);
        if (close != std::string_view::npos) {
          // The value goes in without being split, so "${X}" with X unset yields an empty word
          // where a bare "$X" yields none.
          w.text += lookup(*env, std::string(s.substr(i + 2, close - i - 2)));
          i = close;
          continue;
        }
      }
      w.text += c;
    }
    if (quote != 0) return base::Err("unbalanced quotes in {}", std::string(s));
    w.separator = !w.quoted && w.text == ";";
    if (w.separator && stop) {
      *stop = i;
      break;
    }
    words.push_back(std::move(w));
  }
  return words;
}

// Reads the link target of path when it is a symbolic link.
std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return std::nullopt;
  // readlink does not end the text with a zero byte, so its length has to be passed along.
  return std::string(buf, n);
}

// lstat does not follow the link, so one whose target cannot be reached still counts, such as an
// absolute link inside a relocated root.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Fragment {
  std::string path;   // where the file was found
  std::string alias;  // the unit it points to, when it is an alias
  bool masked = false;
};

// The first directory holding the file decides, so a file or mask under /etc hides the packaged
// one. A link to /dev/null is a mask, a link to another name is an alias for LoadUnit to follow,
// and a link to the same name only says where the file is kept.
std::optional<Fragment> findFragment(const Paths& paths, const std::string& file) {
  for (const auto& dir : paths.UnitDirs()) {
    std::string p = dir + "/" + file;
    if (!exists(p) || isDir(p)) continue;
    Fragment f{p, "", false};
    if (auto target = readLink(p)) {
      if (*target == "/dev/null") {
        f.masked = true;
      } else {
        std::string targetName = BaseName(*target);
        if (targetName != file) {
          f.alias = targetName;
        } else if (target->front() == '/' && paths.root != "/") {
          // An absolute link inside a relocated root points into that root.
          f.path = joinRoot(paths.root, *target);
        }
      }
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace

// An empty SVCMAN_ROOT or SVCMAN_STATE counts as unset. SVCMAN_CGROUP is taken even when empty;
// when it is unset, "/" applies only with the default state directory.
Paths Paths::FromEnvironment() {
  Paths p;
  const char* root = std::getenv("SVCMAN_ROOT");
  const char* state = std::getenv("SVCMAN_STATE");
  p.root = root && *root ? root : "/";
  p.state = state && *state ? state : "/run/svcman";
  const char* cgroup = std::getenv("SVCMAN_CGROUP");
  p.cgroup = cgroup ? cgroup : p.state == "/run/svcman" ? "/" : "";
  return p;
}

// The order is the precedence, for unit files and for drop-ins of the same name. The transient
// directory comes first and is not placed under root.
std::vector<std::string> Paths::UnitDirs() const {
  return {TransientDir(), EtcDir(), joinRoot(root, "/run/systemd/system"),
          joinRoot(root, "/lib/systemd/system"), joinRoot(root, "/usr/lib/systemd/system")};
}

std::string Paths::TransientDir() const { return state + "/transient"; }

std::string Paths::EtcDir() const { return joinRoot(root, "/etc/systemd/system"); }

// Undoes joinRoot. With root "/srv/r", "/srv/r/etc/x" becomes "/etc/x", while "/srv/r2/x" stays as
// it is, because a slash must follow the root. With root "/" paths come back unchanged.
std::string Paths::HostView(std::string_view path) const {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (!r.empty() && path.substr(0, r.size()) == r && path.size() > r.size() &&
      path[r.size()] == '/') {
    return std::string(path.substr(r.size()));
  }
  return std::string(path);
}

std::string UnitName::TemplateName() const {
  if (instance.empty()) return "";
  return prefix + "@." + suffix;
}

base::Result<UnitName> ParseUnitName(std::string_view raw) {
  std::string name(raw);
  if (name.empty() || name.size() > kMaxNameLength) {
    return base::Err("Unit name \"{}\" is not valid.", name);
  }
  size_t dot = name.rfind('.');
  // "php8.2-fpm" has a dot, but "2-fpm" is no unit type, so the name becomes php8.2-fpm.service.
  if (dot == std::string::npos || !isKnownSuffix(std::string_view(name).substr(dot + 1))) {
    name += ".service";
    dot = name.rfind('.');
  }
  std::string stem = name.substr(0, dot);
  bool valid = !stem.empty() && stem != "." && stem != ".." && stem.front() != '.' &&
               std::all_of(name.begin(), name.end(), isNameChar);
  if (!valid) return base::Err("Unit name \"{}\" is not valid.", std::string(raw));
  UnitName u;
  u.full = name;
  u.suffix = name.substr(dot + 1);
  size_t at = stem.find('@');
  if (at == std::string::npos) {
    u.prefix = stem;
  } else {
    u.prefix = stem.substr(0, at);
    u.instance = stem.substr(at + 1);
    u.isTemplate = u.instance.empty();
    if (u.prefix.empty() || u.instance.find('@') != std::string::npos) {
      return base::Err("Unit name \"{}\" is not valid.", std::string(raw));
    }
  }
  return u;
}

// The last assignment wins, so a drop-in overrides the main file. A missing key and one set to
// nothing both give an empty string.
std::string Unit::Get(std::string_view section, std::string_view key) const {
  std::string value;
  for (const auto& a : assignments) {
    if (a.section == section && a.key == key) value = a.value;
  }
  return value;
}

// For settings that add up. An empty assignment drops what came before it: ExecStart=a, ExecStart=
// and ExecStart=b leave only b, which lets a drop-in replace a list.
std::vector<std::string> Unit::GetAll(std::string_view section, std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& a : assignments) {
    if (a.section != section || a.key != key) continue;
    if (a.value.empty()) {
      values.clear();
    } else {
      values.push_back(a.value);
    }
  }
  return values;
}

bool Unit::HasInstallInfo() const {
  for (const char* key : {"WantedBy", "RequiredBy", "Alias", "Also"}) {
    if (!GetAll("Install", key).empty()) return true;
  }
  return false;
}

// Appends to out without clearing it; LoadUnit relies on this to put drop-ins behind the main
// file. The section starts empty for each text, so a drop-in needs its own header, and assignments
// before a header are skipped.
void ParseUnitText(std::string_view text, std::vector<Assignment>& out) {
  std::string section;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // A trailing backslash continues the line; the break becomes a blank.
    while (!line.empty() && line.back() == '\\') {
      line.back() = ' ';
      std::string next;
      if (!std::getline(in, next)) break;
      std::string t = std::string(base::TrimSpace(next));
      if (!t.empty() && (t[0] == '#' || t[0] == ';')) continue;
      line += next;
    }
    std::string t = std::string(base::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    // The first "=" divides, so Environment=A=b has the value A=b. Quotes, escapes and specifiers
    // are left in for the later steps.
    out.push_back(Assignment{section, std::string(base::TrimSpace(t.substr(0, eq))),
                             std::string(base::TrimSpace(t.substr(eq + 1)))});
  }
}

// Works in one pass, so inserted text is not expanded again. A "%" at the very end stays as it is.
std::string ExpandSpecifiers(std::string_view value, const UnitName& name) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '%' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    switch (c) {
      case '%':
        out += '%';
        break;
      case 'n':
        out += name.full;
        break;
      case 'N':
        out += name.full.substr(0, name.full.rfind('.'));
        break;
      case 'p':
        out += name.prefix;
        break;
      case 'P':
        out += unescapeName(name.prefix);
        break;
      case 'i':
        out += name.instance;
        break;
      case 'I':
        out += unescapeName(name.instance);
        break;
      case 'j':
        // Takes the part after the last dash. Without a dash, rfind gives npos and npos + 1 wraps
        // to 0, so the whole prefix is used.
        out += name.prefix.substr(name.prefix.rfind('-') + 1);
        break;
      case 'f':
        // The instance as an absolute path, or the prefix when there is no instance: home-data
        // becomes /home/data.
        out += "/" + unescapeName(name.instance.empty() ? name.prefix : name.instance);
        break;
      case 't':
        out += "/run";
        break;
      case 'H': {
        char host[256] = {};
        gethostname(host, sizeof(host) - 1);
        out += host;
        break;
      }
      default:  // unknown specifiers stay as written
        out += '%';
        out += c;
    }
  }
  return out;
}

base::Result<std::optional<Unit>> LoadUnit(const Paths& paths, const UnitName& name) {
  // An error means that a name or file could not be read, an empty optional that there is neither
  // a unit file nor a script. unit.name is the name after following aliases and may differ from
  // the one asked for.
  UnitName current = name;
  std::optional<Fragment> frag;
  // Follow aliases a few links deep; a loop of links stops there.
  for (int depth = 0; depth < 8; depth++) {
    frag = findFragment(paths, current.full);
    if (!frag && !current.instance.empty()) frag = findFragment(paths, current.TemplateName());
    if (!frag || frag->alias.empty()) break;
    auto target = TRY(ParseUnitName(frag->alias));
    if (!current.instance.empty() && target.isTemplate) {
      target = TRY(ParseUnitName(target.prefix + "@" + current.instance + "." + target.suffix));
    }
    current = target;
  }
  Unit unit;
  unit.name = current;
  std::vector<Assignment> raw;
  if (frag) {
    unit.masked = frag->masked;
    // A masked unit carries its name and the flag but no assignments, so callers have to look at
    // masked first.
    if (unit.masked) return std::optional<Unit>(std::move(unit));
    unit.fragmentPath = frag->path;
    unit.transient = frag->path.rfind(paths.TransientDir() + "/", 0) == 0;
    ParseUnitText(TRY_WRAP(ReadFile(frag->path), "read {}", frag->path), raw);
  } else if (auto script = SysvScript(paths, current)) {
    // Reached only when no unit file was found, so a unit file takes precedence over the script.
    // The generated text goes through the same parser, and drop-ins apply to it as well.
    unit.sysvScript = *script;
    unit.generatedText = SysvUnitText(*script, TRY_WRAP(ReadFile(*script), "read {}", *script));
    ParseUnitText(unit.generatedText, raw);
  } else {
    return std::optional<Unit>();
  }

  // Drop-ins: by file name across every directory, the first directory winning a name; the
  // instance's own drop-ins win over the template's.
  std::map<std::string, std::string> dropIns;
  std::vector<std::string> dropInNames = {current.full};
  if (!current.instance.empty()) dropInNames.push_back(current.TemplateName());
  for (const auto& n : dropInNames) {
    for (const auto& dir : paths.UnitDirs()) {
      std::string d = dir + "/" + n + ".d";
      for (const auto& f : ListDir(d)) {
        // emplace leaves an existing entry alone, so the search order settles equal names. The map
        // sorts by file name, so 10-a.conf is parsed before 20-b.conf whatever their directories.
        if (f.size() > 5 && f.substr(f.size() - 5) == ".conf") dropIns.emplace(f, d + "/" + f);
      }
    }
  }
  for (const auto& [file, path] : dropIns) {
    auto text = ReadFile(path);
    if (!text) continue;  // a drop-in that vanished meanwhile
    unit.dropInPaths.push_back(path);
    ParseUnitText(*text, raw);
  }
  // Expanded after merging and with the resolved name, so that text from a template sees the
  // instance.
  for (auto& a : raw) a.value = ExpandSpecifiers(a.value, current);
  unit.assignments = std::move(raw);
  return std::optional<Unit>(std::move(unit));
}

base::Result<std::vector<ExecCommand>> ParseExecLine(std::string_view line, const Env& env) {
  // Splits one Exec value into commands: "-/bin/a x ; /bin/b" gives /bin/a with the argument x and
  // its failure ignored, then /bin/b. Prefixes are read afresh for each command.
  std::vector<ExecCommand> commands;
  size_t pos = 0;
  while (pos < line.size()) {
    // Prefixes of the command's first word: "-" ignores failure, "@" passes argv[0] apart,
    // ":" turns off variable expansion, "+" and "!" run it with root's privileges.
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) pos++;
    bool ignore = false, separateArgv0 = false, expand = true, privileged = false;
    for (; pos < line.size() && std::string_view("-@:+!").find(line[pos]) != std::string_view::npos;
         pos++) {
      if (line[pos] == '-') ignore = true;
      if (line[pos] == '@') separateArgv0 = true;
      if (line[pos] == ':') expand = false;
      if (line[pos] == '+' || line[pos] == '!') privileged = true;
    }
    // This command runs up to the next unquoted ";" word.
    size_t next = 0;
    // splitWords sees only the rest of the line, so next counts from pos and is added to it below.
    auto words = TRY(splitWords(line.substr(pos), expand ? &env : nullptr, &next));
    std::vector<std::string> argv;
    for (auto& w : words) argv.push_back(std::move(w.text));
    if (argv.empty() || (separateArgv0 && argv.size() < 2)) {
      return base::Err("empty command in {}", std::string(line));
    }
    ExecCommand cmd;
    cmd.ignoreFailure = ignore;
    cmd.privileged = privileged;
    cmd.path = argv[0];
    // "@/bin/sh -sh" runs /bin/sh with -sh as argv[0]. Without "@" the path itself stays in as
    // argv[0].
    if (separateArgv0) argv.erase(argv.begin());
    cmd.argv = std::move(argv);
    commands.push_back(std::move(cmd));
    if (next == std::string_view::npos) break;
    pos += next;
  }
  if (commands.empty()) return base::Err("empty command line");
  return commands;
}

// Undoes in advance what ExpandSpecifiers and ParseExecLine will do: the word a$b 5% becomes "a$$b
// 5%%". An empty word needs quotes to exist at all, and ";" is not in the plain set, so it is
// quoted and does not end the command.
std::string QuoteExecWord(std::string_view word) {
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:=,+@%-").find(c) != std::string_view::npos;
  });
  std::string out;
  if (!plain) out += '"';
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        // Unit files are read line by line, so a break has to be written as an escape.
        out += "\\n";
        break;
      case '$':
        out += "$$";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  if (!plain) out += '"';
  // A leading prefix character would be read as a prefix of the command.
  if (plain && std::string_view("-@:+!").find(out[0]) != std::string_view::npos) {
    out = "\"" + out + "\"";
  }
  return out;
}

// Entries are words, so A=1 "B=x y" gives two variables. Unbalanced quotes give an empty list
// instead of an error, and words without a name before "=" are skipped.
std::vector<std::pair<std::string, std::string>> ParseEnvironment(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  auto words = splitWords(value, nullptr);
  if (!words) return out;
  for (const auto& w : *words) {
    size_t eq = w.text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(w.text.substr(0, eq), w.text.substr(eq + 1));
  }
  return out;
}

// Each line holds one assignment, and an unquoted value keeps its inner blanks and backslashes.
// Lines that are not assignments are skipped; failing to read the file is an error.
base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvironmentFile(
    const std::string& path) {
  std::string text = TRY(ReadFile(path));
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string t = std::string(base::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.rfind("export ", 0) == 0) t = std::string(base::TrimSpace(t.substr(7)));
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = std::string(base::TrimSpace(t.substr(0, eq)));
    std::string value = std::string(base::TrimSpace(t.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      auto words = splitWords(value, nullptr);
      // A value such as "a" "b" also begins and ends with a quote but is two words; then only the
      // outer quotes are removed.
      value = words && words->size() == 1 ? (*words)[0].text : value.substr(1, value.size() - 2);
    }
    out.emplace_back(key, value);
  }
  return out;
}

// Adds up pairs of number and unit: "1min 30s" is 60e6 + 30e6 = 90000000 microseconds. A number
// without a unit means seconds, and a sign is refused.
base::Result<std::chrono::microseconds> ParseTimespan(std::string_view text) {
  static const std::pair<std::string_view, double> kUnits[] = {
      {"usec", 1},        {"us", 1},        {"msec", 1e3},  {"ms", 1e3},
      {"seconds", 1e6},   {"second", 1e6},  {"sec", 1e6},   {"s", 1e6},
      {"minutes", 60e6},  {"minute", 60e6}, {"min", 60e6},  {"m", 60e6},
      {"hours", 3600e6},  {"hour", 3600e6}, {"hr", 3600e6}, {"h", 3600e6},
      {"days", 86400e6},  {"day", 86400e6}, {"d", 86400e6}, {"weeks", 604800e6},
      {"week", 604800e6}, {"w", 604800e6},
  };
  std::string s = std::string(base::TrimSpace(text));
  if (s == "infinity") return std::chrono::microseconds::max();
  if (s.empty()) return base::Err("invalid time span \"{}\"", s);
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (start == i) return base::Err("invalid time span \"{}\"", s);
    double number = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t unitStart = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) i++;
    std::string_view unit = std::string_view(s).substr(unitStart, i - unitStart);
    // Zero marks an unknown unit, as the factors in the table are all above zero. Names match
    // exactly, so "Min" is an error.
    double factor = 0;
    if (unit.empty()) {
      factor = 1e6;
    } else {
      for (const auto& [name, f] : kUnits) {
        if (unit == name) factor = f;
      }
    }
    if (factor == 0) return base::Err("invalid time span \"{}\"", s);
    total += number * factor;
  }
  return std::chrono::microseconds(static_cast<int64_t>(std::llround(total)));
}

namespace {

// One field of a calendar event: a number, or any value for "*" (-1).
base::Result<int> calendarField(std::string_view text, int lo, int hi, std::string_view spec) {
  if (text == "*") return -1;
  // Four digits at most keep stoi within int. The callers' ranges start at 0 or higher, so -1
  // stays free for "*".
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return base::Err("invalid calendar specification \"{}\"", spec);
  int n = std::stoi(std::string(text));
  if (n < lo || n > hi) return base::Err("invalid calendar specification \"{}\"", spec);
  return n;
}

// Empty pieces are kept, so the number of pieces shows a missing or extra field. The pieces point
// into s, which has to outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

base::Result<std::optional<std::time_t>> NextCalendarElapse(std::string_view spec,
                                                            std::time_t after) {
  // Works in local time. An error means that the text is not understood; an empty optional means
  // that it is valid but no matching time was found, as with a whole date in the past.
  std::string norm(base::TrimSpace(spec));
  if (norm == "daily") norm = "*-*-* 00:00:00";
  if (norm == "weekly") norm = "Mon *-*-* 00:00:00";
  if (norm == "monthly") norm = "*-*-01 00:00:00";
  std::vector<std::string_view> words;
  for (std::string_view w : splitOn(norm, ' '))
    if (!w.empty()) words.push_back(w);
  auto bad = [&] { return base::Err("invalid calendar specification \"{}\"", spec); };
  if (words.size() < 2 || words.size() > 3) return bad();
  // Weekdays as a bit set, Sunday first; all days when none are named.
  int days = 0x7f;
  if (words.size() == 3) {
    static const char* const kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    days = 0;
    for (std::string_view d : splitOn(words[0], ',')) {
      auto it = std::find_if(std::begin(kNames), std::end(kNames),
                             [&](const char* n) { return d.substr(0, 3) == n; });
      if (it == std::end(kNames)) return bad();
      // The table follows the numbering of tm_wday, so "Mon,Fri" sets bits 1 and 5, which is 0x22,
      // and the day loop can test the bit directly.
      days |= 1 << (it - std::begin(kNames));
    }
    words.erase(words.begin());
  }
  std::vector<std::string_view> date = splitOn(words[0], '-');
  std::vector<std::string_view> clock = splitOn(words[1], ':');
  if (date.size() != 3 || clock.size() < 2 || clock.size() > 3) return bad();
  int year = TRY(calendarField(date[0], 1970, 2199, spec));
  int month = TRY(calendarField(date[1], 1, 12, spec));
  int day = TRY(calendarField(date[2], 1, 31, spec));
  int hour = TRY(calendarField(clock[0], 0, 23, spec));
  int minute = TRY(calendarField(clock[1], 0, 59, spec));
  int second = clock.size() == 3 ? TRY(calendarField(clock[2], 0, 59, spec)) : 0;
  if (second < 0) second = 0;
  std::tm start{};
  localtime_r(&after, &start);
  // A whole date is one day to look at; otherwise day by day from the day of `after` (ten years
  // hold every day a wildcard date names), each matching day's earliest matching second.
  bool fixed = year >= 0 && month >= 0 && day >= 0;
  for (int offset = 0; offset < (fixed ? 1 : 3700); ++offset) {
    std::tm d{};
    d.tm_year = fixed ? year - 1900 : start.tm_year;
    d.tm_mon = fixed ? month - 1 : start.tm_mon;
    // mktime normalizes the fields, so a day past the end of the month runs on: 31 January with
    // offset 1 is 1 February.
    d.tm_mday = fixed ? day : start.tm_mday + offset;
    // Noon keeps clear of clock changes around midnight, which could otherwise shift the calendar
    // day.
    d.tm_hour = 12;
    d.tm_isdst = -1;
    std::mktime(&d);
    // This also drops dates that do not exist: 2025-02-31 is normalized to 3 March and no longer
    // matches.
    if ((year >= 0 && d.tm_year + 1900 != year) || (month >= 0 && d.tm_mon + 1 != month) ||
        (day >= 0 && d.tm_mday != day) || !(days & (1 << d.tm_wday)))
      continue;
    // Hours and minutes run upwards, so the first hit is the earliest of the day. A fixed field
    // makes its loop run once.
    for (int h = hour < 0 ? 0 : hour; h <= (hour < 0 ? 23 : hour); ++h) {
      for (int m = minute < 0 ? 0 : minute; m <= (minute < 0 ? 59 : minute); ++m) {
        std::tm at = d;
        at.tm_hour = h;
        at.tm_min = m;
        at.tm_sec = second;
        at.tm_isdst = -1;
        std::time_t t = std::mktime(&at);
        // Strictly later, so asking again with the time just returned leads to the next one.
        if (t > after) return std::optional<std::time_t>(t);
      }
    }
  }
  return std::optional<std::time_t>();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(base::ErrnoError("open " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory that cannot be opened gives an empty list, so LoadUnit can ask for drop-in
// directories without checking that they exist. readdir promises no order, hence the sorting.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace panel::svcman
