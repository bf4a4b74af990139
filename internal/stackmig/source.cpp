/*
 * Decides from apt's own text output whether packages would come only from sources signed by a
 * pinned key. For each package the path runs from its version to the index descriptions, from each
 * description to a file and line, and from that line to a keyring whose fingerprints are compared.
 * checkSignedSources walks this path twice, with a refresh of the accepted files in between, so
 * the final answer rests on lists that were just verified. Anything that cannot be resolved along
 * the way counts as a refusal.
 */
#include "internal/stackmig/source.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "internal/base/strings.h"
#include "internal/php/registry.h"

namespace panel::stackmig {
namespace {

// The line of a file, counted from 1; empty when it has fewer.
std::string lineOf(const std::string& file, int lineNo) {
  // A file that cannot be opened also gives an empty line, since the first getline fails; so does
  // line number 0, as the loop never runs.
  std::ifstream in(file);
  std::string line;
  for (int i = 0; i < lineNo; ++i) {
    if (!std::getline(in, line)) return "";
  }
  return line;
}

// Refuses unless every source of each package's version is signed by the pinned key; the
// sources.list files that name them otherwise.
base::Result<std::vector<std::string>> sourceFiles(oper& op,
                                                   const std::map<std::string, std::string>& pkgs,
                                                   const std::string& pinned) {
  // Taken once per pass, because the listing covers all indexes and serves every package.
  std::string targets = op.out("apt-get", {"indextargets"}).text;
  std::vector<std::string> files;
  for (const auto& [pkg, version] : pkgs) {
    std::vector<std::string> sources =
        versionSources(op.out("apt-cache", {"policy", pkg}).text, version);
    if (sources.empty()) {
      return base::Err("{}{} is not available from any source", pkg,
                       version.empty() ? "" : " " + version);
    }
    for (const std::string& desc : sources) {
      std::string entry = sourcesEntryOf(targets, desc);
      // The last colon separates path and line number: "/etc/apt/sources.list.d/x.list:1" gives
      // the path and 1.
      size_t colon = entry.rfind(':');
      std::string keyring;
      if (colon != std::string::npos) {
        std::string file = entry.substr(0, colon);
        // Only one-line ".list" files are read. An entry in any other format leaves keyring empty
        // and is refused below.
        if (file.ends_with(".list")) {
          // atoi gives 0 for text that is no number, which makes lineOf return an empty line and
          // so ends in a refusal.
          keyring = signedByOf(lineOf(file, std::atoi(entry.c_str() + colon + 1)));
        }
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
      }
      if (keyring.empty()) {
        return base::Err(
            "{} would come from {}, which is not a source signed by the registry's key "
            "(signed-by)",
            pkg, desc);
      }
      // A keyring that cannot be read is refused in the same way as one without the pinned key.
      auto fps = php::primaryFingerprints(keyring);
      if (!fps || std::find(fps->begin(), fps->end(), pinned) == fps->end()) {
        return base::Err("the keyring {} of {} does not hold the registry's key {}", keyring, desc,
                         pinned);
      }
    }
  }
  return files;
}

}  // namespace

std::vector<std::string> versionSources(std::string_view policy, std::string_view version) {
  std::string wanted(version);
  std::vector<std::string> out;
  bool table = false, inVersion = false;
  for (std::string_view line : base::Lines(policy)) {
    std::string_view t = base::TrimSpace(line);
    // The candidate is printed above the version table, so wanted is known before the first row is
    // compared.
    if (version.empty() && t.starts_with("Candidate:")) {
      wanted = std::string(base::TrimSpace(t.substr(10)));
    }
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
      // Compares the first word of the row: " *** 1.0 100" becomes "1.0 100" and then "1.0". The
      // source lines that follow belong to this version until the next row.
      inVersion = row.substr(0, row.find(' ')) == wanted;
      continue;
    }
    if (!inVersion) continue;
    size_t sp = t.find(' ');
    if (sp == std::string_view::npos) continue;
    // Drops the priority: "500 copy:/mirror panel/main amd64 Packages" leaves the text from
    // "copy:" on, the form in which indextargets describes the index.
    std::string_view desc = base::TrimSpace(t.substr(sp));
    if (desc != "/var/lib/dpkg/status") out.emplace_back(desc);
  }
  if (wanted.empty() || wanted == "(none)") return {};
  return out;
}

std::string sourcesEntryOf(std::string_view indextargets, std::string_view description) {
  bool match = false;
  for (std::string_view line : base::Lines(indextargets)) {
    if (base::TrimSpace(line).empty()) {
      match = false;
      continue;
    }
    // Compared whole, so a description that merely begins alike does not match. The match holds
    // until the blank line that ends the block, so the entry has to follow the description within
    // it.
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
    // Returns at once, so such an option voids the line whether it stands before or after
    // signed-by.
    if (opt == "trusted=yes" || opt.starts_with("allow-insecure=yes") ||
        opt.starts_with("allow-weak=yes")) {
      return "";
    }
    if (opt.starts_with("signed-by=")) keyring = opt.substr(10);
  }
  return keyring;
}

std::string aptError(std::string_view output, std::string fallback) {
  for (std::string_view line : base::Lines(output)) {
    if (line.starts_with("E: ")) return std::string(base::TrimSpace(line.substr(3)));
  }
  return fallback;
}

base::Result<void> checkSignedSources(oper& op, const std::map<std::string, std::string>& pkgs,
                                      const std::string& pinnedFingerprint) {
  // Normalised so that it can be compared with the fingerprints read from keyrings; an empty
  // result stops here, before apt is asked anything.
  std::string pinned = php::normalFingerprint(pinnedFingerprint);
  if (pinned.empty()) {
    return base::Err(
        "the registry's signing key fingerprint is not set — enter it with the registry's "
        "address first");
  }
  std::vector<std::string> files = TRY(sourceFiles(op, pkgs, pinned));
  for (const std::string& file : files) {
    base::StringWriter out;
    // Each file is refreshed by itself: sourceparts "-" leaves out the other source files, and
    // List-Cleanup=0 keeps their downloaded lists from being deleted as unused. "--error-on=any"
    // turns failures that apt would otherwise only warn about into an error.
    auto r = op.run(out, "apt-get",
                    {"-o", "Dir::Etc::sourcelist=" + file, "-o", "Dir::Etc::sourceparts=-", "-o",
                     "APT::Get::List-Cleanup=0", "-q", "update", "--error-on=any"});
    if (!r) {
      return base::Err("the package lists of {} could not be refreshed and verified: {}", file,
                       aptError(out.str(), r.error().message()));
    }
  }
  // The refresh may have brought a new candidate or another source for it, so the whole check is
  // repeated; the file names are no longer needed.
  TRY(sourceFiles(op, pkgs, pinned));
  return {};
}

}  // namespace panel::stackmig
