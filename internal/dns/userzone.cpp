/*
 * Decides whether a user may create a zone under a given name, using libpsl's public suffix data
 * and the zones already stored. Manager::ValidateUserZone first looks for clashes with existing
 * zones, then hands the name to ValidateZoneNameRules for syntax, public suffix and blocklist
 * checks. Names pass through canon before they are compared or looked up.
 */
#include "internal/dns/userzone.h"

#include <libpsl.h>

#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

namespace panel::dns {

namespace {

// The newest of the library's built-in list and the system's publicsuffix data, loaded once.
const psl_ctx_t* pslContext() {
  // Shared by all callers and never freed. It can still be null when neither source gives a list,
  // so callers test for that.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c != nullptr ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace

// Without a list, no name counts as a public suffix.
bool isPublicSuffix(std::string_view name) {
  std::string n = canon(name);
  return pslContext() != nullptr && psl_is_public_suffix2(pslContext(), n.c_str(), PSL_TYPE_ANY);
}

std::string Registrable(std::string_view name) {
  std::string n = canon(name);
  if (pslContext() == nullptr) return n;
  const char* r = psl_registrable_domain(pslContext(), n.c_str());
  return r != nullptr ? std::string(r) : n;
}

base::Result<void> ValidateZoneNameRules(std::string_view name,
                                         const std::vector<std::string>& blocklist) {
  std::string n = canon(name);
  if (n.empty()) return base::Err("zone name is required");
  if (!ValidHostname(n)) return base::Err("invalid zone name");
  if (isPublicSuffix(n)) return base::Err("{} is a public suffix and can't be hosted as a zone", n);
  for (const auto& entry : blocklist) {
    std::string b = canon(entry);
    if (b.empty()) continue;
    // An entry blocks itself and everything below it.
    if (n == b || n.ends_with("." + b))
      return base::Err("{} is not allowed by the administrator", n);
  }
  return {};
}

base::Result<void> Manager::ValidateUserZone(std::string_view name, std::string_view user) const {
  std::string n = canon(name);
  if (auto z = ZoneMeta(n)) {
    if (z->Owner == user) return base::Err("you already manage {}", n);
    return base::Err("zone {} already exists", n);
  }
  // Names of another owner are theirs: neither a subdomain of their zone nor a parent of one.
  for (const auto& z : Zones("")) {
    // With an empty user no zone is skipped, not even one whose owner is empty too.
    if (z.Owner == user && !user.empty()) continue;
    if (n.ends_with("." + z.Name))
      return base::Err("{} lies within a zone managed by someone else", n);
    if (z.Name.ends_with("." + n)) {
      return base::Err("{} holds a zone managed by someone else", n);
    }
  }
  return ValidateZoneNameRules(n, Defaults().Blocklist);
}

}  // namespace panel::dns
