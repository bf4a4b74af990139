#pragma once
// The three protection profiles ("basic", "balanced", "strict"), the profile cards of the
// firewall page, the changes a card would make to tuned values, and the protection form read
// into a FirewallProtection. Texts come through the caller's translator.
//
//   auto cards = firewall::fwPresetsWithResets(tr, "balanced", cfg.Firewall.Protection);

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace panel::firewall {

// The catalog lookup of the page's language.
using Translator = std::function<std::string(std::string_view key)>;

// The values of a profile: "off" takes "basic", every other name (blank included) "balanced".
config::FirewallProtection presetProtection(std::string_view preset);
// Whether a profile name is one the page offers ("basic", "balanced", "strict") or the older "off".
bool knownPreset(std::string_view preset);

struct FirewallPreset {
  std::string Key, Title, Summary;
  std::vector<std::string> Points;
  std::vector<std::string> Resets;

  // "• " before the first change, "\n• " between them.
  std::string ResetsText() const;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "Key");
    v("Title", Title, "Title");
    v("Summary", Summary, "Summary");
    v("Points", Points, "Points");
    v("Resets", Resets, "Resets");
  }
};

std::vector<FirewallPreset> firewallPresets(const Translator& tr);
std::vector<FirewallPreset> fwPresetsWithResets(const Translator& tr, std::string_view current,
                                                const config::FirewallProtection& prot);
// "label: current → profile" for each of the eight compared fields that differ.
std::vector<std::string> protectionDiff(const Translator& tr, const config::FirewallProtection& cur,
                                        const config::FirewallProtection& next);

// Stores the value of text when it is, trimmed, a positive decimal integer.
void atoiInto(int64_t& target, std::string_view text);
// The protection of the named preset, tuned by the form when its field "prot" is "1". field
// gives a posted form value ("" when absent).
config::FirewallProtection protFromForm(const std::function<std::string(std::string_view)>& field,
                                        std::string_view preset);

}  // namespace panel::firewall
