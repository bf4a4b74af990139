// Checks of packages and of the versions of the panel's parts.

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/integrity/catalogue.h"

namespace panel::integrity {

namespace {

// Whether dpkg-query knows the package as installed ("ii").
bool pkgInstalled(Oper& op, const std::string& pkg) {
  // The abbreviation is printed with padding, as "ii ", hence the trim and the prefix test. A
  // removed package whose configuration files remain shows "rc" and counts as not installed.
  CmdOutput o = op.Run("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", pkg});
  return base::TrimSpace(o.text).starts_with("ii");
}

// The entries of pkgs that are not installed, in list order.
std::vector<std::string> pkgsMissing(Oper& op, const std::vector<std::string>& pkgs) {
  // This costs one dpkg-query run per package. Duplicates in pkgs stay duplicates here; callers
  // remove them for the message.
  std::vector<std::string> missing;
  for (const std::string& p : pkgs) {
    if (!pkgInstalled(op, p)) missing.push_back(p);
  }
  return missing;
}

// The major of a PostgreSQL server package name ("postgresql-15"), empty for any other name.
std::string pgServerMajor(std::string_view name) {
  constexpr std::string_view prefix = "postgresql-";
  // The size test rejects the bare prefix, which the digit loop would let through as an empty
  // major. "postgresql-client-15" and "postgresql-15-postgis-3" fail in the loop, on a letter and
  // on a dash.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return {};
  std::string_view rest = name.substr(prefix.size());
  for (char c : rest) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(rest);
}

}  // namespace

Result checkSharedLibs(Oper& op, const Input& in) {
  if (in.StackBinaries.empty()) return result("skip");
  std::vector<std::string> libs;
  for (const std::string& bin : in.StackBinaries) {
    // ldd runs once per binary and missingLibs picks the unresolved names out of its output. The
    // same library can come back for several binaries.
    for (std::string& l : missingLibs(op.Run("ldd", {bin}).text)) libs.push_back(std::move(l));
  }
  if (libs.empty()) {
    return result("ok", fmt::format("{} binaries, all libraries resolved", in.StackBinaries.size()));
  }
  // Duplicates go before both uses, so the message and the fix argument name each library once.
  libs = dedupSorted(std::move(libs));
  return result("fail", "missing: " + join(libs, ", ")).withFix("reinstall-libs", join(libs, " "));
}

// Two questions in order: whether dpkg has half-finished packages, then whether apt finds broken
// dependencies. The second is asked only when the first finds nothing, so the fix offered belongs
// to the earlier problem.
Result checkDpkgState(Oper& op, const Input&) {
  CmdOutput audit = op.Run("dpkg", {"--audit"});
  // dpkg --audit prints nothing when all is well, so the text decides here and not the exit
  // status.
  if (!base::TrimSpace(audit.text).empty()) {
    return result("fail", firstLine(base::TrimSpace(audit.text))).withFix("dpkg-configure");
  }
  CmdOutput check = op.Run("apt-get", {"check"});
  // err holds a value when the command succeeded, so !check.err means that it failed.
  if (!check.err) return result("fail", firstErrLine(check.text)).withFix("apt-fix");
  return result("ok", "no broken or half-configured packages");
}

Result checkBrelvaneInstalled(Oper& op, const Input& in) {
  if (in.BrelvanePkgs.empty()) return result("skip");
  std::vector<std::string> missing = pkgsMissing(op, in.BrelvanePkgs);
  if (missing.empty()) {
    return result("ok", fmt::format("{} Brelvane packages installed", in.BrelvanePkgs.size()));
  }
  // missing is not moved into dedupSorted because the fix argument reads it again. The message is
  // therefore sorted and free of duplicates, while the fix keeps the configured order.
  return result("fail", "not installed: " + join(dedupSorted(missing), ", "))
      .withFix("install-pkgs", join(missing, " "));
}

Result checkExpectedPackages(Oper& op, const Input& in) {
  if (in.ExpectedPkgs.empty()) return result("skip");
  std::vector<std::string> missing = pkgsMissing(op, in.ExpectedPkgs);
  if (missing.empty()) return result("ok", "support packages present");
  return result("fail", "missing: " + join(dedupSorted(missing), ", "))
      .withFix("install-pkgs", join(missing, " "));
}

// A line reader and not a TOML parser: tables are not tracked, and the first line with the key
// wins wherever it stands. Both major = "15" and major = 15 give "15". A missing key and an empty
// value both give an empty string, which checkPGOrphanMajor treats as nothing tracked.
std::string tomlValue(std::string_view text, std::string_view key) {
  for (const std::string& line : splitLines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) != key) continue;
    // v points into line, which lives only for this round of the loop, so the return below makes a
    // copy.
    std::string_view v = base::TrimSpace(std::string_view(line).substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

std::vector<std::string> installedPGMajors(Oper& op) {
  // Each line holds a name and a state, such as "postgresql-15 ii". The pattern also matches
  // client and extension packages, which pgServerMajor sorts out below.
  CmdOutput o = op.Run("dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\n", "postgresql-*"});
  std::vector<std::string> majors;
  for (const std::string& line : splitLines(o.text)) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 2 || !f[1].starts_with("ii")) continue;
    std::string m = pgServerMajor(f[0]);
    if (!m.empty()) majors.push_back(std::move(m));
  }
  return dedupSorted(std::move(majors));
}

// Compares the major recorded in the panel's state file with the server packages installed. With
// "16" recorded and 15 and 16 installed, the warning and the fix argument name 15. An unreadable
// record or one without a major gives "skip", as there is nothing to compare with.
Result checkPGOrphanMajor(Oper& op, const Input&, const std::string& panelRoot) {
  auto rec = op.ReadFile(panelRoot + "/state/pg/server.toml");
  if (!rec) return result("skip");
  std::string tracked = tomlValue(*rec, "major");
  if (tracked.empty()) return result("skip");
  std::vector<std::string> others;
  for (std::string& m : installedPGMajors(op)) {
    // Majors are compared as text, which works because both sides are bare digits such as "16".
    if (m != tracked) others.push_back(std::move(m));
  }
  if (others.empty()) return result("ok", "PostgreSQL " + tracked + " only");
  return result("warn", fmt::format("active major is {}, but also installed: {} \u2014 untracked "
                                    "cluster(s)/packages",
                                    tracked, join(others, ", ")))
      .withFix("pg-remove-orphan", join(others, " "));
}

Result checkPHPOrphanBuilds(Oper& op, const Input&) {
  std::vector<std::string> builds = op.Glob("/opt/panel/php/*");
  if (builds.empty()) return result("skip");
  std::vector<std::string> orphans;
  for (const std::string& path : builds) {
    CmdOutput o = op.Run("dpkg-query", {"-S", path});
    // A build counts as owned only if the query succeeded, printed something and did not say that
    // no path was found. Any other outcome puts it among the orphans.
    bool owned = o.err.has_value() && !base::TrimSpace(o.text).empty() &&
                 o.text.find("no path found") == std::string::npos;
    if (owned) continue;
    size_t slash = path.rfind('/');
    // The message shows the last path component: "/opt/panel/php/8.1" becomes "8.1".
    orphans.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  if (orphans.empty()) {
    return result("ok", fmt::format("{} PHP builds, all package-owned", builds.size()));
  }
  return result("warn", "superseded PHP builds not owned by any package: " +
                            join(dedupSorted(std::move(orphans)), ", "))
      .withFix("php-prune-orphans");
}

Result checkLangVersions(Oper&, const Input& in) {
  if (in.LangPacks.empty()) return result("skip");
  std::vector<std::string> notes;
  for (const LangPack& p : in.LangPacks) {
    // Versions are compared as plain strings, so "1.2" and "1.2.0" count as different.
    if (p.Version != in.PanelVersion) notes.push_back(p.Code + " (" + p.Version + ")");
  }
  if (notes.empty()) return result("ok", "all language packs at " + in.PanelVersion);
  return result("warn", "behind panel " + in.PanelVersion + ": " + join(notes, ", "))
      .withFix("update-langs");
}

Result checkWebmailVersion(Oper&, const Input& in) {
  // An empty version means there is nothing to compare, so it gives "skip" and not a mismatch.
  if (in.WebmailVersion.empty()) return result("skip");
  if (in.WebmailVersion == in.PanelVersion) return result("ok", "webmail at " + in.PanelVersion);
  return result("warn", "webmail " + in.WebmailVersion + " \u2260 panel " + in.PanelVersion)
      .withFix("self-update");
}

Result checkStackProvider(Oper&, const Input& in) {
  if (in.Stacks.empty()) return result("skip");
  std::vector<std::string> notes;
  for (const StackState& s : in.Stacks) {
    // The provider must match exactly, letter case included; any other value, an empty one too, is
    // listed with its stack title.
    if (s.Provider != "brelvane") notes.push_back(s.Title + " (" + s.Provider + ")");
  }
  if (notes.empty()) return result("ok", "all stacks on Brelvane builds");
  return result("warn", "not migrated: " + join(notes, ", "));
}

}  // namespace panel::integrity
