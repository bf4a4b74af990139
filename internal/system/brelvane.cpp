/*
 * Turns lists of stock package names into the names to install on this host. BrelvaneStackPkgs
 * asks OwnStackAvailable once per call, and only on a yes sends each name through ownName, which
 * works from the fixed tables below. An empty string from ownName means that nothing is to be
 * installed for that name, and the caller's loop drops it.
 */
#include "internal/system/brelvane.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "internal/system/system.h"

namespace panel::system {

namespace {

// Several stock names may share one own package, so a mapped list can hold repeats that
// BrelvaneStackPkgs has to remove.
const std::map<std::string, std::string, std::less<>> kOwnPackage = {
    {"nginx", "brelvane-nginx"},
    {"apache2", "brelvane-apache"},
    {"dovecot-core", "brelvane-dovecot"},
    {"dovecot-imapd", "brelvane-dovecot"},
    {"dovecot-pop3d", "brelvane-dovecot"},
    {"dovecot-lmtpd", "brelvane-dovecot"},
    {"dovecot-sieve", "brelvane-dovecot"},
    {"dovecot-managesieved", "brelvane-dovecot"},
    {"postfix", "brelvane-postfix"},
    {"exim4-daemon-heavy", "brelvane-exim"},
    {"rspamd", "brelvane-rspamd"},
    {"bind9", "brelvane-bind"},
    {"bind9-utils", "brelvane-bind"},
    {"pdns-server", "brelvane-powerdns"},
    {"libapache2-mpm-itk", "brelvane-mpm-itk"},
    {"libapache2-mod-security2", "brelvane-modsecurity"},
};

// Stock packages whose content the own packages already carry.
const std::set<std::string, std::less<>> kBuiltIn = {"apache2-bin",
                                                     "postfix-pcre",
                                                     "pdns-backend-mysql",
                                                     "libapache2-mod-evasive",
                                                     "libapache2-mod-brotli",
                                                     "libnginx-mod-http-brotli-filter",
                                                     "libnginx-mod-http-brotli-static",
                                                     "libnginx-mod-http-cache-purge"};

constexpr std::string_view kModPHP = "libapache2-mod-php";

// The own package for one stock name; empty when it is built into one.
std::string ownName(const std::string& name) {
  if (kBuiltIn.contains(name)) return "";
  if (auto it = kOwnPackage.find(name); it != kOwnPackage.end()) return it->second;
  if (name.starts_with(kModPHP)) {
    // With nothing after the prefix the result is plain "brelvane-mod-php".
    std::string version = name.substr(kModPHP.size());
    std::erase(version, '.');
    return "brelvane-mod-php" + version;
  }
  // Names in neither table, such as "php8.3-fpm", keep their stock name.
  return name;
}

}  // namespace

bool OwnStackAvailable() {
  auto out = RunOutput("apt-cache", {"policy", "brelvane-nginx"});
  if (!out) return false;
  auto at = out->find("Candidate:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*out).substr(at + 10);
  rest = rest.substr(0, rest.find('\n'));
  auto first = rest.find_first_not_of(" \t");
  // The npos test must come first, since substr throws for a start past the end. "(none)" has six
  // characters, hence the cut: "1.26.2-1" becomes "1.26.2" and counts as a candidate.
  return first != std::string_view::npos && rest.substr(first, 6) != "(none)";
}

std::vector<std::string> BrelvaneStackPkgs(const std::vector<std::string>& pkgs) {
  bool own = OwnStackAvailable();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : pkgs) {
    std::string name = own ? ownName(p) : p;
    // Repeats are judged by the mapped name: "dovecot-core" and "dovecot-imapd" both become
    // "brelvane-dovecot", and the second insert fails.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace panel::system
