/*
 * Updates the panel through apt by way of a bash script that outlives the panel's own restart.
 * startSelfUpdate first has plan() refresh the package lists, simulate the install and check the
 * sources of the panel's packages against the pinned signing key. The checked versions become
 * exact specs in the script, which systemd-run then starts in a unit of its own. From there the
 * script works alone: it keeps the installed package files, installs, restarts the panel and
 * probes its login page, and rolls back if the new version doesn't answer. Its outcome reaches the
 * log, not the caller.
 */
#include "internal/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/php/registry.h"
#include "internal/stackmig/engine.h"
#include "internal/stackmig/source.h"

namespace panel::selfupdate {
namespace {

// A value in single quotes for bash: nothing in it expands.
std::string shQuote(std::string_view v) {
  // Inside single quotes bash treats each character literally except the single quote itself, so
  // that one alone needs handling.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      // Closes the string, adds an escaped quote and opens the string again: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The script after its data lines. Every expansion is quoted; the packages and versions to
// install were checked against the registry's key by the panel before it started the script.
constexpr std::string_view kScriptBody = R"SH(
set -uo pipefail
mkdir -p "$(dirname "$LOG")"
exec >>"$LOG" 2>&1
export DEBIAN_FRONTEND=noninteractive
echo "=== self-update started $(date -u +%Y-%m-%dT%H:%M:%SZ) ==="

apt_get() { apt-get -o DPkg::Lock::Timeout=300 "$@"; }
# The installed version of a package; empty when it is not installed.
installed_version() {
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == ii* ]] || return 0
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null
}

panel_ver="$(installed_version brelvane-panel)"
keep=("brelvane-panel=$panel_ver")
webmail_ver="$(installed_version brelvane-fernwick)"
[ -n "$webmail_ver" ] && keep+=("brelvane-fernwick=$webmail_ver")
while read -r name status; do
  [[ "$status" == ii* ]] && keep+=("$name=$(installed_version "$name")")
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' 'brelvane-lang-*' 2>/dev/null)
echo "current: ${keep[*]}"

# The installed versions' package files, kept before anything changes: the rollback must not
# depend on a registry that may no longer serve them.
rm -rf "$ROLLBACK_DIR"
mkdir -p "$ROLLBACK_DIR"
rollback_debs=()
for spec in "${keep[@]}"; do
  name="${spec%%=*}"
  ver="${spec#*=}"
  file_ver="${ver//:/%3a}"
  for cached in /var/cache/apt/archives/"${name}_${file_ver}"_*.deb; do
    [ -e "$cached" ] && cp -- "$cached" "$ROLLBACK_DIR/"
  done
  if ! compgen -G "$ROLLBACK_DIR/${name}_${file_ver}_*.deb" >/dev/null; then
    (cd "$ROLLBACK_DIR" && apt-get download "$spec")
  fi
  found=""
  for deb in "$ROLLBACK_DIR/${name}_${file_ver}"_*.deb; do
    [ -e "$deb" ] && found="$deb"
  done
  if [ -z "$found" ]; then
    echo "!! no rollback package for $spec — not updating"
    exit 1
  fi
  rollback_debs+=("$found")
done

# What dpkg holds of a package that is not installed: "none", or the version it holds with the
# state it is in ("2.1 (half-configured)").
held_version() {
  local state
  state="$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)"
  if [ -z "$state" ] || [ "$state" = not-installed ] || [ "$state" = config-files ]; then
    echo none
  else
    echo "$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) ($state)"
  fi
}

# The packages named in the specs that are not at their version now, as "name now→wanted".
off_version() {
  local spec name ver now
  for spec in "$@"; do
    name="${spec%%=*}"
    ver="${spec#*=}"
    now="$(installed_version "$name")"
    [ "$now" = "$ver" ] || printf '%s %s→%s\n' "$name" "${now:-$(held_version "$name")}" "$ver"
  done
}

# Probes the login page until the panel answers with the version; its page carries the
# version of the program that rendered it, so an old process still running does not pass.
answers_as() {
  local want="$1" i out code ver
  for ((i = 1; i <= PROBES; i++)); do
    sleep "$PROBE_WAIT"
    out="$(curl -skL --max-redirs 3 --max-time 5 -w '\n%{http_code}' "https://127.0.0.1:$PORT/app/login" 2>/dev/null)"
    code="${out##*$'\n'}"
    [[ "$code" =~ ^[0-9]{3}$ ]] || code=000
    ver="$(printf '%s' "$out" | sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' | head -n 1)"
    ver="${ver//\\u002b/+}"
    echo "  health $i: $code${ver:+ $ver}"
    if [ "$code" = 200 ] && { [ "$ver" = "$want" ] || [ "$ver" = "${want%-*}" ]; }; then
      return 0
    fi
  done
  return 1
}

rollback() {
  echo "!! $1 — ROLLING BACK to brelvane-panel=$panel_ver"
  local problems=()
  dpkg -i "${rollback_debs[@]}" || problems+=("dpkg -i of the kept packages failed")
  systemctl restart panel.service || problems+=("systemctl restart panel.service failed")
  while IFS= read -r off; do
    [ -n "$off" ] && problems+=("$off")
  done < <(off_version "${keep[@]}")
  if [ "${#problems[@]}" -eq 0 ] && ! answers_as "$panel_ver"; then
    problems+=("the panel does not answer as $panel_ver")
  fi
  if [ "${#problems[@]}" -eq 0 ]; then
    echo "!! self-update failed ($1) — rolled back to brelvane-panel=$panel_ver"
    exit 1
  fi
  local IFS=';'
  echo "!! ROLLBACK FAILED (${problems[*]}) — reinstall the packages kept in $ROLLBACK_DIR by hand (dpkg -i)"
  exit 1
}

echo "installing: ${INSTALL[*]}"
installed=1
apt_get install -y "${INSTALL[@]}" || installed=0
mapfile -t off < <(off_version "${INSTALL[@]}")
if [ "$installed" = 0 ] || [ "${#off[@]}" -gt 0 ]; then
  if [ -z "$(off_version "${keep[@]}")" ]; then
    echo "!! apt could not install ${INSTALL[*]} — not updating: brelvane-panel stays at $panel_ver"
    exit 1
  fi
  rollback "the install did not finish (${off[*]:-apt failed})"
fi

echo "installed ${INSTALL[*]}; restarting the panel and waiting for brelvane-panel $TARGET to answer…"
systemctl restart panel.service || echo "!! systemctl restart panel.service failed"
if answers_as "$TARGET"; then
  echo "=== self-update OK — brelvane-panel $TARGET installed and answering ==="
  exit 0
fi
rollback "the panel did not answer as brelvane-panel $TARGET"
)SH";

}  // namespace

// Puts the data lines before the fixed body, which reads them as shell variables. The body runs
// under "set -u", so a variable it uses but the head doesn't set would abort the script; keep the
// names here and in the body in step.
std::string updaterScript(const ScriptParams& p) {
  std::string head =
      "#!/bin/bash\n# The panel's self-update, written by the panel at each start.\n";
  head += "LOG=" + shQuote(p.optRoot + "/var/log/self-update.log") + "\n";
  // The body deletes and recreates this directory on each run, so nothing else may be kept in it.
  head += "ROLLBACK_DIR=" + shQuote(p.optRoot + "/var/rollback") + "\n";
  // PROBES bounds the script's health loop and PROBE_WAIT is slept before each probe, so their
  // product is the least time a failing update waits before it rolls back.
  head += fmt::format("PORT={}\nPROBES={}\n", p.port, p.probes);
  head += "PROBE_WAIT=" + shQuote(p.probeWait) + "\n";
  // Must be the full package version: the health check accepts it as it is or with the part from
  // the last "-" removed, so "2.1-1" also matches a panel that reports "2.1".
  head += "TARGET=" + shQuote(p.target) + "\n";
  head += "INSTALL=(";
  // Quoting each spec on its own keeps one array element per package, as in
  // INSTALL=('brelvane-panel=2.1' 'brelvane-lang-de=2.1').
  for (size_t i = 0; i < p.install.size(); ++i) head += (i ? " " : "") + shQuote(p.install[i]);
  head += ")\n";
  return head + std::string(kScriptBody);
}

// Cuts at the last colon, so an IPv6 address works too: "[::]:8443" gives 8443. The host part
// isn't checked.
base::Result<int> listenPort(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return base::Err("no port in listen address {}", listen);
  std::string_view digits = listen.substr(colon + 1);
  int port = 0;
  for (char c : digits) {
    // Testing the range before the next digit is added keeps the number from overflowing: port is
    // at most 65535 here, so the step below reaches 655359 at most.
    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
      return base::Err("invalid port in listen address {}", listen);
    port = port * 10 + (c - '0');
  }
  // Catches what the loop lets through: "host:" with no digits, port 0, and a value that passes
  // the limit on its last digit, such as 70000.
  if (digits.empty() || port < 1 || port > 65535) {
    return base::Err("invalid port in listen address {}", listen);
  }
  return port;
}

// Reads the output of a simulated apt install into package name and new version. Other lines are
// skipped, and an output without "Inst" lines gives an empty map.
std::map<std::string, std::string> simulatedInstalls(std::string_view output) {
  std::map<std::string, std::string> out;
  for (std::string_view line : base::Lines(output)) {
    // "Inst brelvane-panel [1.0] (2.1 panel:panel [amd64])"; a new package has no "[old]".
    if (!line.starts_with("Inst ")) continue;
    std::vector<std::string> words = base::Fields(line.substr(5));
    // Searching for the parenthesis steps over the optional old version in brackets, which would
    // shift a count by words.
    size_t paren = line.find(" (");
    if (words.empty() || paren == std::string_view::npos) continue;
    std::string_view rest = line.substr(paren + 2);
    // The version ends at the first space or closing parenthesis: the example line above gives
    // "brelvane-panel" and "2.1".
    out[words[0]] = std::string(rest.substr(0, rest.find_first_of(" )")));
  }
  return out;
}

bool dpkgInstalled(const updates::Commands& cmd, const std::string& pkg) {
  system::Output out = cmd.Output("dpkg-query", {"-W", "-f=${Status}", pkg});
  // The full status is compared, so a removed package whose configuration remains, "deinstall ok
  // config-files", doesn't count as installed.
  return out.text == "install ok installed";
}

// cmd is set from the member deps, not from the moved-from parameter, so deps has to be declared
// before cmd in the class.
Updater::Updater(UpdaterDeps d)
    : deps(std::move(d)), cmd(deps.commands ? *deps.commands : updates::SystemCommands()) {}

namespace {

// The update's commands as the signed-source check runs them.
class commandsOper : public stackmig::oper {
 public:
  // Keeps a reference, so the Commands must outlive this object; plan() makes it as a local over
  // the updater's own cmd.
  explicit commandsOper(const updates::Commands& c) : cmd(c) {}
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    return cmd.Output(name, args);
  }
  base::Result<void> run(base::Writer& w, const std::string& name,
                         const std::vector<std::string>& args) override {
    return cmd.Run(w, name, args);
  }
  base::Result<void> shell(base::Writer& w, const std::string& line) override {
    // The line goes to a shell as one argument, so pipes and redirections in it work; callers must
    // quote any values they put into it.
    return cmd.Run(w, "/bin/sh", {"-c", line});
  }

 private:
  const updates::Commands& cmd;
};

constexpr std::string_view kLangPrefix = "brelvane-lang-";

// Accepts two or three lower-case ASCII letters, such as "de" or "fil". The code becomes part of a
// package name handed to apt, so file names like "pt-BR" or "x y" are refused.
bool languageCode(std::string_view code) {
  if (code.size() < 2 || code.size() > 3) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

// Collects languages from the installed packs and from the JSON files under lang, then keeps those
// the registry offers. A language that can't be served becomes a note and never stops the update.
std::vector<std::string> Updater::languagePacks(std::vector<std::string>& notes) const {
  // A set, because a language may be found both as a package and as a file; it also gives the
  // packages a stable order.
  std::set<std::string> codes;
  system::Output listed =
      cmd.Output("dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\\n", "brelvane-lang-*"});
  for (std::string_view line : base::Lines(listed.text)) {
    std::vector<std::string> words = base::Fields(line);
    // dpkg also lists packages that were removed but left configuration behind, with a status like
    // "rc"; "ii" selects the ones really installed.
    if (words.size() >= 2 && words[0].starts_with(kLangPrefix) && words[1].starts_with("ii")) {
      codes.insert(words[0].substr(kLangPrefix.size()));
    }
  }
  std::error_code ec;
  // With the error code passed in, a lang directory that doesn't exist gives an empty loop instead
  // of an exception.
  for (const auto& e : std::filesystem::directory_iterator(deps.optRoot + "/lang", ec)) {
    // The file name without its extension is the code: "de.json" gives "de".
    if (e.path().extension() == ".json") codes.insert(e.path().stem().string());
  }
  std::vector<std::string> pkgs;
  for (const std::string& code : codes) {
    // Dropped without a note, since no pack is looked for.
    if (code == "en") continue;
    if (!languageCode(code)) {
      notes.push_back(
          fmt::format("!! skipping language {} — not a language code", base::Quote(code)));
      continue;
    }
    std::string pkg = std::string(kLangPrefix) + code;
    // apt refuses the whole install when one named package has no candidate, so a pack is asked
    // for by name only once apt knows a version of it.
    if (stackmig::candidateFromPolicy(cmd.Output("apt-cache", {"policy", pkg}).text)) {
      pkgs.push_back(pkg);
    } else {
      notes.push_back("-- no " + pkg + " in the registry: that language stays as it is");
    }
  }
  return pkgs;
}

// Decides what to install without installing anything. The order matters: pinned key, fresh lists,
// simulation, source check; the versions checked are the ones written into the plan.
base::Result<UpdatePlan> Updater::plan() const {
  // An unset callback counts as an empty fingerprint, so both end in the same refusal: without a
  // pinned key there is nothing to check the sources against.
  std::string pinned = php::normalFingerprint(deps.keyFingerprint ? deps.keyFingerprint() : "");
  if (pinned.empty()) {
    return base::Err(
        "the registry's signing key fingerprint is not set — enter it with the registry's "
        "address before updating the panel");
  }
  // The lists are refreshed before they are checked, and nothing refreshes them between the
  // check and the install: the script installs the versions checked here.
  base::StringWriter refreshed;
  // A failed refresh doesn't end the plan here. The simulation and the source check below work on
  // the lists as they then stand and decide whether to go on.
  base::Ignore(cmd.Run(refreshed, "apt-get", {"-o", "DPkg::Lock::Timeout=300", "-q", "update"}));
  UpdatePlan p;
  std::vector<std::string> names = {"brelvane-panel"};
  // Optional packages join only when already in use, so an update doesn't add the webmail to a
  // server without it.
  if (dpkgInstalled(cmd, "brelvane-fernwick")) names.push_back("brelvane-fernwick");
  for (std::string& pkg : languagePacks(p.notes)) names.push_back(std::move(pkg));
  // "-s" makes apt only simulate: it resolves dependencies and prints the "Inst" lines without
  // changing the system.
  std::vector<std::string> args = {"-s", "-q", "install", "-y"};
  args.insert(args.end(), names.begin(), names.end());
  system::Output sim = cmd.Output("apt-get", args);
  // err holds a result, so its false state is the failure.
  if (!sim.err) {
    return base::Err("apt cannot install the update — not updating: {}",
                     stackmig::aptError(sim.text, sim.err.error().message()));
  }
  // Every package of the panel's that the install brings, named as a dependency or not, comes
  // from the registry at the version checked.
  std::map<std::string, std::string> own;
  for (const auto& [name, version] : simulatedInstalls(sim.text)) {
    // Dependencies from outside the panel's packages are left out, so they are neither checked
    // against the pinned key nor fixed to a version in the script.
    if (name.starts_with("brelvane-")) own[name] = version;
  }
  auto panel = own.find("brelvane-panel");
  // apt prints no "Inst" line for a package that is already current, so this is the normal answer
  // when the panel is up to date, even if a language pack could be upgraded.
  if (panel == own.end())
    return base::Err("no newer brelvane-panel is available from the registry");
  p.target = panel->second;
  commandsOper op(cmd);
  // Takes the same map the specs are made from, so no package can enter the plan without having
  // been part of this check.
  if (auto r = stackmig::checkSignedSources(op, own, pinned); !r) {
    return base::Err("{} — not updating", r.error().message());
  }
  // An exact "name=version" makes apt install the version checked or fail, instead of choosing
  // another candidate by itself.
  for (const auto& [name, version] : own) p.install.push_back(name + "=" + version);
  return p;
}

// Success means that the updater was launched, not that the update worked. The checks come first,
// so a refusal by them leaves the previous script and log as they were.
base::Result<void> Updater::startSelfUpdate() const {
  if (!dpkgInstalled(cmd, "brelvane-panel")) {
    return base::Err(
        "the panel isn't managed by the package manager yet — install it from the registry first "
        "(apt install brelvane-panel)");
  }
  // TRY returns the error to the caller at once. The port is needed by the script's health check,
  // so an unusable listen address stops the update before any package work.
  int port = TRY(listenPort(deps.listen ? deps.listen() : "0.0.0.0:8443"));
  UpdatePlan p = TRY(plan());
  TRY(base::MkdirAll(deps.optRoot + "/var/log", 0755));
  std::string script = updaterScript({.optRoot = deps.optRoot,
                                      .port = port,
                                      .probes = deps.probes,
                                      .probeWait = deps.probeWait,
                                      .target = p.target,
                                      .install = p.install});
  // Written atomically so bash never starts on half a script, and with mode 0700 so that only its
  // owner can read, change or run it.
  if (auto w = base::WriteFileAtomic(scriptPath(), script, 0700); !w) {
    return base::Err(w.error().Wrap("write updater"));
  }
  std::string head = "==> starting panel self-update to brelvane-panel " + p.target + "…\n";
  for (const std::string& n : p.notes) head += n + "\n";
  // Replaces the previous run's log and must come before the launch: the script appends to its
  // log, and writing this later could wipe its first lines. A failure here doesn't hold up the
  // update.
  base::Ignore(base::WriteFileAtomic(logPath(), head, 0644));
  base::StringWriter out;
  // A transient unit of its own keeps the script alive when it restarts panel.service, which would
  // otherwise take its child processes down too. The fixed unit name makes a second start fail
  // while one is running, and "--collect" unloads the unit even after a failure, so the name is
  // free again.
  if (auto r = cmd.Run(out, "systemd-run",
                       {"--collect", "--unit=panel-selfupdate", "/bin/bash", scriptPath()});
      !r) {
    // systemd-run explains a refusal in its output, so that text is added to the bare error.
    return base::Err("launch updater: {}: {}", r.error().message(), base::TrimSpace(out.str()));
  }
  return {};
}

}  // namespace panel::selfupdate
