#pragma once
// Where apt would take a package from, and whether that source is the panel's registry: a
// one-line source whose "signed-by" keyring holds the key the administrator pinned. The panel's
// own packages replace running programs as root, so the self-update and the stack migration
// install one only from such a source; apt then verifies it before dpkg unpacks anything.
//
// apt keeps the lists of a source whose release no longer verifies (a changed keyring, a forged
// answer) from the last update that did, so the check refreshes the sources it accepted, with
// any failure an error, and checks again on the fresh lists.
//
//   TRY(stackmig::checkSignedSources(op, {{"brelvane-nginx", ""}}, fingerprint));

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/stackmig/engine.h"

namespace panel::stackmig {

// The sources of the version in "apt-cache policy" output (the candidate when version is empty),
// as apt names its indexes ("copy:/r panel/main amd64 Packages"); the dpkg status is none.
std::vector<std::string> versionSources(std::string_view policy, std::string_view version = "");
// The sources.list entry ("/etc/apt/sources.list.d/x.list:1") of the index named description in
// "apt-get indextargets" output; empty when none.
std::string sourcesEntryOf(std::string_view indextargets, std::string_view description);
// The "signed-by" keyring of a one-line source; empty when it has none or trusts without
// checking ("trusted=yes", "allow-insecure=yes", "allow-weak=yes").
std::string signedByOf(std::string_view sourceLine);

// The first "E: " line of apt's output without its mark, else the fallback.
std::string aptError(std::string_view output, std::string fallback);

// Refuses unless every package (name → version, "" for the candidate) comes only from sources
// signed by the pinned key, on lists refreshed from those sources and verified.
base::Result<void> checkSignedSources(oper& op, const std::map<std::string, std::string>& pkgs,
                                      const std::string& pinnedFingerprint);

}  // namespace panel::stackmig
