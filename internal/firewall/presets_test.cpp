/*
 * Checks the profile cards, the values behind them and the reading of the protection form. A small
 * in-memory catalog stands in for the page's translator, so expected lines can be written out in
 * full. The form cases feed a map through the same field callback that protFromForm takes, with
 * missing keys read as empty strings.
 */
#include "internal/firewall/presets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace panel::firewall {
namespace {

// Labels as the English catalog has them; keys it lacks come back as themselves.
std::string tr(std::string_view key) {
  // The transparent comparator lets find take the string_view directly, without building a string
  // for each lookup.
  static const std::map<std::string, std::string, std::less<>> en = {
      {"fw.p_bruteforce", "Brute-force protection"},
      {"fw.p_portscan", "Port-scan protection"},
      {"fw.p_ratelimit", "Connection rate limit"},
      {"fw.p_recidive", "Repeat-offender bans"},
      {"fw.p_max_retry", "Failed attempts before a ban"},
      {"fw.p_ban_time", "Ban length (s)"},
      {"fw.p_syn_per_sec", "New connections per second"},
      {"fw.p_conn_limit", "Connections per address"},
      {"lp.f_on", "on"},
      {"lp.f_off", "off"}};
  auto it = en.find(key);
  return it == en.end() ? std::string(key) : it->second;
}

TEST(FirewallPresets, CardsAndResets) {
  auto cards = fwPresetsWithResets(tr, "balanced", presetProtection("balanced"));
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].Key, "basic");
  EXPECT_EQ(cards[0].Points.size(), 4u);
  // The catalog has no preset texts, so the key itself comes back and shows that the fifth point
  // is the last one.
  EXPECT_EQ(cards[2].Points.back(), "fw.preset.strict.p5");
  // Seven lines and not eight: the connection limit is 0 in both profiles, and equal values give
  // no line.
  EXPECT_EQ(cards[0].Resets,
            (std::vector<std::string>{
                "Brute-force protection: on → off", "Port-scan protection: on → off",
                "Connection rate limit: on → off", "Repeat-offender bans: on → off",
                "Failed attempts before a ban: 5 → 0", "Ban length (s): 3600 → 0",
                "New connections per second: 25 → 0"}));
  EXPECT_TRUE(cards[1].Resets.empty());
  // The four switches are on in both profiles, so only the numbers differ.
  EXPECT_EQ(cards[2].ResetsText(),
            "• Failed attempts before a ban: 5 → 3\n• Ban length (s): 3600 → 86400\n"
            "• New connections per second: 25 → 10\n• Connections per address: 0 → 50");

  // Fields that are not compared give no line.
  auto tuned = presetProtection("strict");
  // The compared values still equal strict's, so its card stays without changes although the
  // current profile is "balanced".
  tuned.SynBurst = 99;
  tuned.ScanBanSec = 1;
  EXPECT_TRUE(fwPresetsWithResets(tr, "balanced", tuned)[2].Resets.empty());
  FirewallPreset one, none;
  one.Resets = {"x"};
  EXPECT_EQ(one.ResetsText(), "• x");
  EXPECT_EQ(none.ResetsText(), "• ");
}

TEST(FirewallPresets, ProfileValues) {
  // An unknown name and a blank one both fall through to the balanced values.
  EXPECT_EQ(presetProtection("custom").SynPerSec, 25);
  EXPECT_EQ(presetProtection("").BanTimeSec, 3600);
  EXPECT_FALSE(presetProtection("off").Bruteforce);
  EXPECT_EQ(presetProtection("strict").RecidiveBanSec, 1209600);
}

TEST(FirewallPresets, ProtectionForm) {
  using Form = std::map<std::string, std::string, std::less<>>;
  auto read = [](const Form& f, std::string_view preset) {
    return protFromForm(
        [&](std::string_view k) {
          auto it = f.find(k);
          return it == f.end() ? std::string() : it->second;
        },
        preset);
  };
  // A profile card's form is the profile, whatever it carries.
  auto card = read({{"max_retry", "9"}}, "strict");
  // Without "prot" set to "1" the posted 9 is ignored and strict's own 3 stays.
  EXPECT_EQ(card.MaxRetry, 3);
  EXPECT_TRUE(card.Bruteforce);

  // Each case is read on top of "balanced", whose values are 5 retries, no connection limit and a
  // ban of 3600 seconds. An expected value equal to one of these means that the posted field was
  // absent or refused.
  struct Case {
    const char* name;
    Form form;
    int64_t maxRetry, connLimit, banTime;
    bool bruteforce;
  };
  // " 7 " is trimmed and accepted, while "-3" stops at the sign, "1e3" at the letter and "x" at
  // once, which leaves 5, 3600 and 0. Bruteforce is true only where the form carries "on".
  const Case cases[] = {
      {"unchecked switches turn off", {{"prot", "1"}}, 5, 0, 3600, false},
      {"zero retries keep the profile",
       {{"prot", "1"}, {"max_retry", "0"}, {"bruteforce", "on"}},
       5,
       0,
       3600,
       true},
      {"tuned values",
       {{"prot", "1"}, {"max_retry", " 7 "}, {"ban_time", "120"}, {"conn_limit", "30"}},
       7,
       30,
       120,
       false},
      {"bad numbers keep the profile",
       {{"prot", "1"}, {"max_retry", "-3"}, {"ban_time", "1e3"}, {"conn_limit", "x"}},
       5,
       0,
       3600,
       false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    auto p = read(c.form, "balanced");
    EXPECT_EQ(p.MaxRetry, c.maxRetry);
    EXPECT_EQ(p.ConnLimit, c.connLimit);
    EXPECT_EQ(p.BanTimeSec, c.banTime);
    EXPECT_EQ(p.Bruteforce, c.bruteforce);
  }
  // conn_limit 0 switches the strict profile's limit off.
  EXPECT_EQ(read({{"prot", "1"}, {"conn_limit", "0"}}, "strict").ConnLimit, 0);
}

}  // namespace
}  // namespace panel::firewall
