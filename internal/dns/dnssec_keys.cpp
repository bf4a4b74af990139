#include "internal/dns/dnssec_keys.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace {

// The flag of a key that signs the zone's key set and is pointed at by the parent's DS.
constexpr long kSecureEntryPoint = 1;

std::vector<std::string> fieldsOf(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

bool decimal(const std::string& s, long& v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  v = std::stol(s);
  return true;
}

// The key size in bits that BIND records for a key of the DNSKEY data; 0 when unknown.
int keyBits(const std::vector<std::string>& f) {
  long alg;
  if (f.size() < 4 || !decimal(f[2], alg)) return 0;
  switch (alg) {
    case 13:
      return 256;
    case 14:
      return 384;
    case 15:
      return 256;
    case 16:
      return 456;
    default:
      break;
  }
  std::string b64;
  for (size_t i = 3; i < f.size(); ++i) b64 += f[i];
  auto key = base::Base64Decode(b64);
  if (!key || key->empty()) return 0;
  // RSA (RFC 3110): exponent length, exponent, modulus.
  size_t pos = 1, expLen = static_cast<unsigned char>((*key)[0]);
  if (expLen == 0 && key->size() >= 3) {
    expLen = (static_cast<unsigned char>((*key)[1]) << 8) | static_cast<unsigned char>((*key)[2]);
    pos = 3;
  }
  if (pos + expLen >= key->size()) return 0;
  std::string_view mod = std::string_view(*key).substr(pos + expLen);
  while (!mod.empty() && mod.front() == 0) mod.remove_prefix(1);
  if (mod.empty()) return 0;
  int bits = static_cast<int>(mod.size()) * 8;
  for (unsigned char top = static_cast<unsigned char>(mod.front()); !(top & 0x80); top <<= 1)
    --bits;
  return bits;
}

// The value of a "Name: value" line of a BIND private key, or fallback.
std::string privateField(std::string_view isc, std::string_view name, std::string fallback) {
  std::istringstream in{std::string(isc)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(name) + ": ")) {
      std::string v(base::TrimSpace(line.substr(name.size() + 2)));
      if (v.size() == 14 && v.find_first_not_of("0123456789") == std::string::npos) return v;
    }
  }
  return fallback;
}

// The private key file as BIND writes it: a key from another engine (PowerDNS exports the
// v1.2 format without timing) gets the timing lines, or BIND's key manager counts it as never
// published and makes a key of its own beside it.
std::string bindPrivate(const DNSSECKey& k) {
  if (privateField(k.ISC, "Activate", "").size() == 14) return k.ISC;
  std::string now = fmt::format("{:%Y%m%d%H%M%S}", fmt::gmtime(std::time(nullptr)));
  std::string created = privateField(k.ISC, "Created", now);
  std::string out;
  std::istringstream in{k.ISC};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private-key-format: v1.2")) line = "Private-key-format: v1.3";
    if (line.starts_with("Created: ") || line.starts_with("Publish: ")) continue;
    if (!base::TrimSpace(line).empty()) out += line + "\n";
  }
  out += "Created: " + created + "\nPublish: " + created + "\nActivate: " + created + "\n";
  return out;
}

// The flags field of DNSKEY data; 0 when missing or not a number.
long dnskeyFlags(std::string_view dnskey) {
  auto f = fieldsOf(dnskey);
  long flags = 0;
  return !f.empty() && decimal(f[0], flags) ? flags : 0;
}

// The role of one of a zone's keys, by its flags and those of the zone's other keys: a
// secure-entry-point key (257) signs the key set, and the zone's data too unless a zone-signing
// key (256) does that.
std::string keyRole(long flags, bool zoneHasZSK) {
  return flags != 257 ? "zsk" : zoneHasZSK ? "ksk" : "csk";
}

// The key-state file BIND's key manager keeps beside a key. Without it BIND reads a key's role
// from its flags alone, takes a combined signing key for a key-signing key only, retires it and
// makes a new key, which would break the DS at the registrar. The adopted key is in use, so
// every state is omnipresent.
std::string keyState(const DNSSECKey& k, std::string_view zone, std::string_view role) {
  auto f = fieldsOf(k.Public);
  bool ksk = role == "csk" || role == "ksk";
  bool zsk = role == "csk" || role == "zsk";
  std::string now = fmt::format("{:%Y%m%d%H%M%S}", fmt::gmtime(std::time(nullptr)));
  std::string created = privateField(k.ISC, "Created", now);
  std::string publish = privateField(k.ISC, "Publish", created);
  std::string activate = privateField(k.ISC, "Activate", publish);
  std::string s =
      fmt::format("; This is the state of key {}, for {}.\n", dnskeyTag(k.Public), zone);
  s += "Algorithm: " + f[2] + "\n";
  s += fmt::format("Length: {}\n", keyBits(f));
  s += "Lifetime: 0\n";
  s += std::string("KSK: ") + (ksk ? "yes" : "no") + "\n";
  s += std::string("ZSK: ") + (zsk ? "yes" : "no") + "\n";
  s += "Generated: " + created + "\nPublished: " + publish + "\nActive: " + activate + "\n";
  s += "DNSKEYState: omnipresent\n";
  if (zsk) s += "ZRRSIGState: omnipresent\n";
  if (ksk) s += "KRRSIGState: omnipresent\nDSState: omnipresent\n";
  s += "GoalState: omnipresent\n";
  return s;
}

}  // namespace

int dnskeyTag(std::string_view dnskey) {
  auto f = fieldsOf(dnskey);
  if (f.size() < 4) return -1;
  long flags, proto, alg;
  if (!decimal(f[0], flags) || !decimal(f[1], proto) || !decimal(f[2], alg)) return -1;
  if (flags > 0xffff || proto > 0xff || alg > 0xff) return -1;
  std::string b64;
  for (size_t i = 3; i < f.size(); ++i) b64 += f[i];
  auto key = base::Base64Decode(b64);
  if (!key) return -1;
  std::string wire;
  wire += static_cast<char>(flags >> 8);
  wire += static_cast<char>(flags & 0xff);
  wire += static_cast<char>(proto);
  wire += static_cast<char>(alg);
  wire += *key;
  uint64_t ac = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    uint64_t b = static_cast<unsigned char>(wire[i]);
    ac += (i & 1) ? b : b << 8;
  }
  ac += (ac >> 16) & 0xffff;
  return static_cast<int>(ac & 0xffff);
}

std::string bindKeyName(std::string_view zone, std::string_view dnskey) {
  auto f = fieldsOf(dnskey);
  long alg;
  if (f.size() < 4 || !decimal(f[2], alg)) return "";
  int tag = dnskeyTag(dnskey);
  if (tag < 0) return "";
  return fmt::format("K{}.+{:03d}+{:05d}", zone, alg, tag);
}

std::string dnskeyRDATA(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("DNSKEY");
    if (p != std::string::npos) return std::string(base::TrimSpace(line.substr(p + 6)));
  }
  return "";
}

std::string dnskeyRDATAFromExport(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t p = t.find("DNSKEY"); p != std::string_view::npos) {
    return std::string(base::TrimSpace(t.substr(p + 6)));
  }
  return fieldsOf(t).size() >= 4 ? std::string(t) : "";
}

bool dsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto reduce = [](const std::string& ds) {
    auto f = fieldsOf(ds);
    size_t from = f.size() > 4 ? f.size() - 4 : 0;
    std::string out;
    for (size_t i = from; i < f.size(); ++i) out += (i > from ? " " : "") + f[i];
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::map<std::string, int> count;
  for (const auto& d : a) ++count[reduce(d)];
  for (const auto& d : b) --count[reduce(d)];
  return std::all_of(count.begin(), count.end(), [](const auto& kv) { return kv.second == 0; });
}

std::vector<std::string> bindKeyFiles(std::string_view zone) {
  std::string pattern = std::string(kBindKeyDir) + "/K" + std::string(zone) + ".+*.key";
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

base::Result<std::vector<std::string>> bindProvider::DSRecords(const std::string& zone) {
  std::vector<std::string> out;
  for (const auto& file : bindKeyFiles(zone)) {
    // The parent holds a DS for the keys that sign the key set only: a DS of a zone-signing
    // key would ask the registrar for a record that validates nothing.
    if ((dnskeyFlags(dnskeyRDATA(file)) & kSecureEntryPoint) == 0) continue;
    auto text = system::RunOutput("dnssec-dsfromkey", {"-2", file});
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      std::string l(base::TrimSpace(line));
      if (!l.empty() && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
  }
  return out;
}

std::vector<DNSSECKey> bindZoneKeys(std::string_view zone) {
  std::vector<DNSSECKey> out;
  bool hasZSK = false;
  for (const auto& file : bindKeyFiles(zone)) {
    std::string pub = dnskeyRDATA(file);
    long flags = dnskeyFlags(pub);
    if (flags == 0) continue;
    std::string base = file.substr(0, file.size() - 4);
    auto priv = base::ReadFile(base + ".private");
    if (!priv) continue;
    out.push_back(DNSSECKey{.ISC = *priv, .Public = pub, .Name = base.substr(base.rfind('/') + 1)});
    hasZSK = hasZSK || flags == 256;
  }
  for (auto& k : out) k.Type = keyRole(dnskeyFlags(k.Public), hasZSK);
  return out;
}

std::string bindKeyPolicy(std::string_view zone) {
  std::string keys;
  for (const DNSSECKey& k : bindZoneKeys(zone)) {
    // A key BIND is taking out of the zone is no longer one the zone is signed with.
    auto state = base::ReadFile(std::string(kBindKeyDir) + "/" + k.Name + ".state");
    if (state && state->find("\nGoalState: hidden") != std::string::npos) continue;
    auto f = fieldsOf(k.Public);
    long alg = 0;
    if (f.size() < 4 || !decimal(f[2], alg)) continue;
    keys += fmt::format(" {} lifetime unlimited algorithm {}", k.Type, alg);
    // BIND matches an RSA key by its size too; the other algorithms have one size each.
    if (alg == 5 || alg == 7 || alg == 8 || alg == 10) keys += fmt::format(" {}", keyBits(f));
    keys += ";";
  }
  if (keys.empty()) return "";
  return fmt::format("dnssec-policy \"{}\" {{ keys {{{} }}; }};", bindPolicyName(zone), keys);
}

std::string bindPolicyName(std::string_view zone) { return "panel-" + std::string(zone); }

std::vector<DNSSECKey> bindProvider::ExportDNSSECKeys(const std::string& zone) {
  return bindZoneKeys(zone);
}

base::Result<void> bindProvider::AdoptDNSSECKeys(const std::string& zone,
                                                 const std::vector<DNSSECKey>& keys) {
  ensureKeyDir();
  uid_t uid = 0;
  gid_t gid = 0;
  if (struct passwd* pw = ::getpwnam("bind")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::vector<const DNSSECKey*> usable;
  bool hasZSK = false;
  for (const auto& k : keys) {
    if (k.ISC.empty() || k.Public.empty() || k.Name.empty()) continue;
    // Only a key named for this zone and its own DNSKEY data: any other name would put files
    // outside the zone's key set (or outside the directory) or sign the zone with a key whose
    // file name lies about it.
    if (k.Name != bindKeyName(zone, k.Public)) continue;
    usable.push_back(&k);
    hasZSK = hasZSK || dnskeyFlags(k.Public) == 256;
  }
  int written = 0;
  for (const DNSSECKey* k : usable) {
    // The role follows the keys the zone comes with, whatever the other engine called them: a
    // combined key beside a zone-signing key signs the key set only.
    std::string role = keyRole(dnskeyFlags(k->Public), hasZSK);
    std::string base = std::string(kBindKeyDir) + "/" + k->Name;
    TRY(writeInPlace(base + ".key", zone + ". IN DNSKEY " + k->Public + "\n", 0644));
    TRY(writeInPlace(base + ".private", bindPrivate(*k), 0600));
    TRY(writeInPlace(base + ".state", keyState(*k, zone, role), 0644));
    if (uid > 0) {
      for (const char* ext : {".key", ".private", ".state"}) {
        (void)!::chown((base + ext).c_str(), uid, gid);
      }
    }
    ++written;
  }
  if (written == 0) return base::Err("no usable keys to adopt");
  return SetDNSSEC(zone, true);
}

}  // namespace panel::dns
