#include "internal/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/php/registry.h"
#include "internal/stackmig/engine.h"

namespace panel::selfupdate {
namespace {

// A value in single quotes for bash: nothing in it expands.
std::string shQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The script after its data lines. Every expansion is quoted; language codes are checked
// before they name a package.
constexpr std::string_view kScriptBody = R"SH(
set -uo pipefail
mkdir -p "$(dirname "$LOG")"
exec >>"$LOG" 2>&1
export DEBIAN_FRONTEND=noninteractive
echo "=== self-update started $(date -u +%Y-%m-%dT%H:%M:%SZ) ==="

apt_get() { apt-get -o DPkg::Lock::Timeout=300 "$@"; }
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }

panel_ver="$(version_of brelvane-panel)"
webmail_ver="$(version_of brelvane-fernwick)"

codes=()
while IFS= read -r name; do
  [ -n "$name" ] && codes+=("${name#brelvane-lang-}")
done < <(dpkg-query -W -f='${Package}\n' 'brelvane-lang-*' 2>/dev/null || true)
for file in "$LANG_DIR"/*.json; do
  [ -e "$file" ] || continue
  codes+=("$(basename "$file" .json)")
done
lang_pkgs=()
installed_langs=()
if [ "${#codes[@]}" -gt 0 ]; then
  while IFS= read -r code; do
    [ "$code" = "en" ] && continue
    if ! [[ "$code" =~ ^[a-z]{2,3}$ ]]; then
      echo "!! skipping language $(printf '%q' "$code") — not a language code"
      continue
    fi
    lang_pkgs+=("brelvane-lang-$code")
    if [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "brelvane-lang-$code" 2>/dev/null || true)" == ii* ]]; then
      installed_langs+=("brelvane-lang-$code=$(version_of "brelvane-lang-$code")")
    fi
  done < <(printf '%s\n' "${codes[@]}" | LC_ALL=C sort -u)
fi
echo "current: brelvane-panel=$panel_ver webmail=$webmail_ver langs=[${lang_pkgs[*]}]"

# The installed versions' package files, kept before anything changes: the rollback must not
# depend on a registry that may no longer serve them.
rm -rf "$ROLLBACK_DIR"
mkdir -p "$ROLLBACK_DIR"
keep=("brelvane-panel=$panel_ver")
[ -n "$webmail_ver" ] && keep+=("brelvane-fernwick=$webmail_ver")
keep+=("${installed_langs[@]}")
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

apt_get update || true
if [ "${#lang_pkgs[@]}" -gt 0 ]; then
  echo "installing/upgrading languages: ${lang_pkgs[*]}"
  apt_get install -y "${lang_pkgs[@]}" || true
fi
core=(brelvane-panel)
if dpkg-query -W brelvane-fernwick >/dev/null 2>&1; then core+=(brelvane-fernwick); fi
echo "upgrading core: ${core[*]}"
apt_get install -y --only-upgrade "${core[@]}" || true

echo "installed; waiting for the panel to come back healthy…"
healthy=0
for ((i = 1; i <= PROBES; i++)); do
  sleep "$PROBE_WAIT"
  code="$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 "https://127.0.0.1:$PORT/app/login" 2>/dev/null)"
  [ -n "$code" ] || code=000
  echo "  health $i: $code"
  if [ "$code" = 303 ] || [ "$code" = 200 ]; then
    healthy=1
    break
  fi
done
if [ "$healthy" = 1 ]; then
  echo "=== self-update OK — panel healthy ==="
  exit 0
fi

echo "!! panel NOT healthy after update — ROLLING BACK to brelvane-panel=$panel_ver"
if dpkg -i "${rollback_debs[@]}"; then
  systemctl restart panel.service || true
  echo "=== rolled back ==="
  exit 0
fi
systemctl restart panel.service || true
echo "!! ROLLBACK FAILED — reinstall the packages kept in $ROLLBACK_DIR by hand (dpkg -i)"
exit 1
)SH";

// The first "E: " line of apt's output, else the fallback.
std::string firstErrorLine(std::string_view output, std::string fallback) {
  for (std::string_view line : stackmig::splitLines(output)) {
    if (line.starts_with("E: ")) return std::string(base::TrimSpace(line.substr(3)));
  }
  return fallback;
}

}  // namespace

std::string updaterScript(const ScriptParams& p) {
  std::string head =
      "#!/bin/bash\n# The panel's self-update, written by the panel at each start.\n";
  head += "LOG=" + shQuote(p.optRoot + "/var/log/self-update.log") + "\n";
  head += "LANG_DIR=" + shQuote(p.optRoot + "/lang") + "\n";
  head += "ROLLBACK_DIR=" + shQuote(p.optRoot + "/var/rollback") + "\n";
  head += fmt::format("PORT={}\nPROBES={}\n", p.port, p.probes);
  head += "PROBE_WAIT=" + shQuote(p.probeWait) + "\n";
  return head + std::string(kScriptBody);
}

base::Result<int> listenPort(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return base::Err("no port in listen address {}", listen);
  std::string_view digits = listen.substr(colon + 1);
  int port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
      return base::Err("invalid port in listen address {}", listen);
    port = port * 10 + (c - '0');
  }
  if (digits.empty() || port < 1 || port > 65535) {
    return base::Err("invalid port in listen address {}", listen);
  }
  return port;
}

std::vector<std::string> candidateSources(std::string_view policy) {
  std::string candidate;
  std::vector<std::string> out;
  bool table = false, inCandidate = false;
  for (std::string_view line : stackmig::splitLines(policy)) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("Candidate:")) candidate = std::string(base::TrimSpace(t.substr(10)));
    if (t == "Version table:") {
      table = true;
      continue;
    }
    if (!table || t.empty()) continue;
    // Version rows are indented by at most five blanks (" *** 1.0 100"), their sources deeper
    // ("        500 copy:/r panel/main amd64 Packages").
    size_t indent = line.find_first_not_of(' ');
    if (line.starts_with(" *** ") || indent <= 5) {
      std::string_view row = t.starts_with("***") ? base::TrimSpace(t.substr(3)) : t;
      inCandidate = row.substr(0, row.find(' ')) == candidate;
      continue;
    }
    if (!inCandidate) continue;
    size_t sp = t.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view desc = base::TrimSpace(t.substr(sp));
    if (desc != "/var/lib/dpkg/status") out.emplace_back(desc);
  }
  if (candidate.empty() || candidate == "(none)") return {};
  return out;
}

std::string sourcesEntryOf(std::string_view indextargets, std::string_view description) {
  bool match = false;
  for (std::string_view line : stackmig::splitLines(indextargets)) {
    if (base::TrimSpace(line).empty()) {
      match = false;
      continue;
    }
    if (line.starts_with("Description: ")) match = line.substr(13) == description;
    if (match && line.starts_with("Sourcesentry: ")) return std::string(line.substr(14));
  }
  return "";
}

std::string signedByOf(std::string_view sourceLine) {
  std::string_view t = base::TrimSpace(sourceLine);
  size_t open = t.find('[');
  size_t close = t.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  std::string keyring;
  for (const std::string& opt : base::Fields(t.substr(open + 1, close - open - 1))) {
    if (opt == "trusted=yes" || opt.starts_with("allow-insecure=yes") ||
        opt.starts_with("allow-weak=yes")) {
      return "";
    }
    if (opt.starts_with("signed-by=")) keyring = opt.substr(10);
  }
  return keyring;
}

bool dpkgInstalled(const updates::Commands& cmd, const std::string& pkg) {
  system::Output out = cmd.Output("dpkg-query", {"-W", "-f=${Status}", pkg});
  return out.text == "install ok installed";
}

Updater::Updater(UpdaterDeps d)
    : deps(std::move(d)), cmd(deps.commands ? *deps.commands : updates::SystemCommands()) {}

base::Result<void> Updater::checkPanelSource() const {
  std::string pinned = php::normalFingerprint(deps.keyFingerprint ? deps.keyFingerprint() : "");
  if (pinned.empty()) {
    return base::Err(
        "the registry's signing key fingerprint is not set — enter it with the registry's "
        "address before updating the panel");
  }
  std::vector<std::string> files = TRY(checkCandidateSources(pinned));
  // apt keeps the lists of a source whose release no longer verifies (a changed keyring, a
  // forged answer) from the last update that did: the sources offering the candidate are
  // refreshed, a refresh that fails stops the update, and the fresh candidate is checked again.
  for (const std::string& file : files) {
    base::StringWriter out;
    auto r = cmd.Run(out, "apt-get",
                     {"-o", "Dir::Etc::sourcelist=" + file, "-o", "Dir::Etc::sourceparts=-", "-o",
                      "APT::Get::List-Cleanup=0", "-q", "update", "--error-on=any"});
    if (!r) {
      return base::Err(
          "the package lists of {} could not be refreshed and verified — not updating: {}", file,
          firstErrorLine(out.str(), r.error().message()));
    }
  }
  TRY(checkCandidateSources(pinned));
  return {};
}

base::Result<std::vector<std::string>> Updater::checkCandidateSources(
    const std::string& pinned) const {
  std::vector<std::string> sources =
      candidateSources(cmd.Output("apt-cache", {"policy", "brelvane-panel"}).text);
  if (sources.empty()) return base::Err("no newer brelvane-panel is available from the registry");
  std::string targets = cmd.Output("apt-get", {"indextargets"}).text;
  std::vector<std::string> files;
  for (const std::string& desc : sources) {
    std::string entry = sourcesEntryOf(targets, desc);
    size_t colon = entry.rfind(':');
    std::string keyring;
    if (colon != std::string::npos) {
      std::string file = entry.substr(0, colon);
      int lineNo = std::atoi(entry.c_str() + colon + 1);
      std::ifstream in(file);
      std::string line;
      for (int i = 0; i < lineNo && std::getline(in, line); ++i) {
      }
      if (file.ends_with(".list")) keyring = signedByOf(line);
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    if (keyring.empty()) {
      return base::Err(
          "brelvane-panel would come from {}, which is not a source signed by the registry's key "
          "(signed-by) — not updating",
          desc);
    }
    auto fps = php::primaryFingerprints(keyring);
    bool ok = fps && std::find(fps->begin(), fps->end(), pinned) != fps->end();
    if (!ok) {
      return base::Err("the keyring {} of {} does not hold the registry's key {} — not updating",
                       keyring, desc, pinned);
    }
  }
  return files;
}

base::Result<void> Updater::startSelfUpdate() const {
  if (!dpkgInstalled(cmd, "brelvane-panel")) {
    return base::Err(
        "the panel isn't managed by the package manager yet — install it from the registry first "
        "(apt install brelvane-panel)");
  }
  TRY(checkPanelSource());
  int port = TRY(listenPort(deps.listen ? deps.listen() : "0.0.0.0:8443"));
  TRY(base::MkdirAll(deps.optRoot + "/var/log", 0755));
  std::string script = updaterScript(
      {.optRoot = deps.optRoot, .port = port, .probes = deps.probes, .probeWait = deps.probeWait});
  if (auto w = base::WriteFileAtomic(scriptPath(), script, 0700); !w) {
    return base::Err(w.error().Wrap("write updater"));
  }
  base::Ignore(base::WriteFileAtomic(logPath(), "==> starting panel self-update…\n", 0644));
  base::StringWriter out;
  if (auto r = cmd.Run(out, "systemd-run",
                       {"--collect", "--unit=panel-selfupdate", "/bin/bash", scriptPath()});
      !r) {
    return base::Err("launch updater: {}: {}", r.error().message(), base::TrimSpace(out.str()));
  }
  return {};
}

}  // namespace panel::selfupdate
