/*
 * Turns a profile name into firewall protection values and builds what the page shows and reads
 * around them. presetProtection is the base of it all: the cards compare the caller's present
 * values with its result through protectionDiff, and protFromForm starts from its result and lays
 * the posted fields on top. Number parsing goes through one strict helper that leaves the
 * profile's value in place when the text is unusable. No state is kept between calls, and labels
 * are looked up through the translator passed in.
 */
#include "internal/firewall/presets.h"

#include <fmt/format.h>

#include <string>

#include "internal/base/strings.h"

namespace panel::firewall {

namespace {

// The limit of 18 digits keeps v below 10^18, so the multiplication cannot overflow int64_t. A
// sign, a point or an inner space fails the digit test. out is written only on success, so callers
// can pass a variable that already holds a fallback.
bool positive(std::string_view s, bool zeroOK, int64_t& out) {
  s = base::TrimSpace(s);
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v == 0 && !zeroOK) return false;
  out = v;
  return true;
}

}  // namespace

bool knownPreset(std::string_view preset) {
  return preset == "basic" || preset == "balanced" || preset == "strict" || preset == "off";
}

config::FirewallProtection presetProtection(std::string_view preset) {
  config::FirewallProtection p;
  // Both names return the struct's own defaults, so a change to those defaults changes these
  // profiles too.
  if (preset == "basic" || preset == "off") return p;
  bool strict = preset == "strict";
  p.Bruteforce = true;
  p.MaxRetry = strict ? 3 : 5;
  p.FindTimeSec = 600;
  p.BanTimeSec = strict ? 86400 : 3600;
  p.Recidive = true;
  p.RecidiveMax = strict ? 3 : 5;
  p.RecidiveFindSec = 86400;
  p.RecidiveBanSec = strict ? 1209600 : 604800;
  p.RateLimit = true;
  p.SynPerSec = strict ? 10 : 25;
  p.SynBurst = strict ? 20 : 50;
  // Zero means no limit per address, so only "strict" sets one here.
  p.ConnLimit = strict ? 50 : 0;
  p.Portscan = true;
  p.ScanPerSec = strict ? 5 : 10;
  p.ScanBanSec = strict ? 86400 : 3600;
  return p;
}

std::string FirewallPreset::ResetsText() const {
  std::string out = "• ";
  // An empty list still yields the leading bullet, so callers check Resets before showing the
  // text.
  for (size_t i = 0; i < Resets.size(); ++i) {
    if (i) out += "\n• ";
    out += Resets[i];
  }
  return out;
}

std::vector<FirewallPreset> firewallPresets(const Translator& tr) {
  std::vector<FirewallPreset> out;
  // The number is how many point texts are requested: "basic" asks for fw.preset.basic.p1 to p4.
  // It has to change together with the catalog.
  for (auto [key, points] :
       {std::pair{"basic", 4}, std::pair{"balanced", 5}, std::pair{"strict", 5}}) {
    FirewallPreset p;
    p.Key = key;
    std::string base = std::string("fw.preset.") + key;
    p.Title = tr(base + ".title");
    p.Summary = tr(base + ".summary");
    for (int i = 1; i <= points; ++i) p.Points.push_back(tr(fmt::format("{}.p{}", base, i)));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<FirewallPreset> fwPresetsWithResets(const Translator& tr, std::string_view current,
                                                const config::FirewallProtection& prot) {
  auto cards = firewallPresets(tr);
  // The current profile's card keeps an empty list even when its values were tuned. A current name
  // without a card, such as "off", gets all three cards compared.
  for (auto& c : cards)
    if (c.Key != current) c.Resets = protectionDiff(tr, prot, presetProtection(c.Key));
  return cards;
}

std::vector<std::string> protectionDiff(const Translator& tr, const config::FirewallProtection& a,
                                        const config::FirewallProtection& b) {
  std::vector<std::string> out;
  auto sw = [&](bool v) { return tr(v ? "lp.f_on" : "lp.f_off"); };
  auto flag = [&](const char* key, bool x, bool y) {
    if (x != y) out.push_back(tr(key) + ": " + sw(x) + " → " + sw(y));
  };
  auto num = [&](const char* key, int64_t x, int64_t y) {
    if (x != y) out.push_back(fmt::format("{}: {} → {}", tr(key), x, y));
  };
  // The order of these calls is the order of the lines on the card.
  flag("fw.p_bruteforce", a.Bruteforce, b.Bruteforce);
  flag("fw.p_portscan", a.Portscan, b.Portscan);
  flag("fw.p_ratelimit", a.RateLimit, b.RateLimit);
  flag("fw.p_recidive", a.Recidive, b.Recidive);
  num("fw.p_max_retry", a.MaxRetry, b.MaxRetry);
  num("fw.p_ban_time", a.BanTimeSec, b.BanTimeSec);
  num("fw.p_syn_per_sec", a.SynPerSec, b.SynPerSec);
  num("fw.p_conn_limit", a.ConnLimit, b.ConnLimit);
  return out;
}

void atoiInto(int64_t& target, std::string_view text) {
  int64_t v = 0;
  if (positive(text, false, v)) target = v;
}

config::FirewallProtection protFromForm(const std::function<std::string(std::string_view)>& field,
                                        std::string_view preset) {
  config::FirewallProtection p = presetProtection(preset);
  if (field("prot") != "1") return p;
  // Browsers leave an unchecked box out of the post, so an absent field has to mean off, even
  // where the profile has the switch on.
  p.Bruteforce = field("bruteforce") == "on";
  p.Portscan = field("portscan") == "on";
  p.RateLimit = field("rate_limit") == "on";
  p.Recidive = field("recidive") == "on";
  atoiInto(p.MaxRetry, field("max_retry"));
  atoiInto(p.FindTimeSec, field("find_time"));
  atoiInto(p.BanTimeSec, field("ban_time"));
  atoiInto(p.RecidiveMax, field("recidive_max"));
  atoiInto(p.RecidiveFindSec, field("recidive_find"));
  atoiInto(p.RecidiveBanSec, field("recidive_ban"));
  atoiInto(p.SynPerSec, field("syn_per_sec"));
  atoiInto(p.SynBurst, field("syn_burst"));
  atoiInto(p.ScanPerSec, field("scan_per_sec"));
  atoiInto(p.ScanBanSec, field("scan_ban"));
  // Zero is accepted here, unlike in the fields above, because it switches the limit off: "0"
  // turns strict's 50 into 0, while a blank keeps 50.
  int64_t conn = 0;
  if (positive(field("conn_limit"), true, conn)) p.ConnLimit = conn;
  return p;
}

}  // namespace panel::firewall
