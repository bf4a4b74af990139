#pragma once
// The OpenSSH server settings the panel manages: the fixed catalogue of 28 sshd directives in
// five groups, the rules that validate and normalise a submitted value, the page's presets, and
// the two renderers that turn chosen values into host files: the managed drop-in
// "/etc/ssh/sshd_config.d/00-panel-ssh.conf" and the socket-activation override of ssh.socket.
// Everything here is a pure function over constant tables; the apply (guard.h) writes the files.
//
//   auto [canon, msg] = option.ValidateValue(form.Get("maxauthtries"));
//   std::string text = sshd::Render(values, /*writePort=*/true, 2222, "");

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panel::sshd {

// How an option is edited; Word() is the page's name of the kind.
enum Kind { KindToggle = 0, KindChoice = 1, KindInt = 2, KindText = 3, KindList = 4 };
std::string_view Word(Kind k);

struct Choice {
  std::string Value;  // written to sshd_config
  std::string Label;  // English text of the select
};

// One sshd directive of the catalogue.
struct Option {
  std::string Key;  // as sshd_config spells it; forms and value maps use its lower-case form
  std::string Label;
  std::string Group;
  sshd::Kind Kind = KindText;
  std::string Explain;
  std::vector<Choice> Choices;
  int64_t Min = 0, Max = 0;
  std::string Unit;
  std::string Recommend;
  std::string Default;
  bool Danger = false;
  bool Multi = false;

  // The canonical value and an empty message, or a refusal message for the page. An empty
  // canonical value with an empty message means "not set". Beyond the catalogue's rules, text
  // and list values are held to the characters sshd reads as plain words, so that no quote,
  // comment sign, escape or control character reaches sshd_config.
  std::pair<std::string, std::string> ValidateValue(std::string_view value) const;
  std::string LowerKey() const;
};

struct Group {
  std::string Key, Title, Blurb;
};

// The catalogue in display order, and the groups in page and drop-in order.
const std::vector<Option>& Options();
const std::vector<Group>& Groups();
// Lower-case option key -> lower-case legacy value -> canonical value.
const std::map<std::string, std::map<std::string, std::string>>& ValueAliases();

// The canonical form of a value sshd reports (sshd -T), to pre-select the page's controls.
std::string CanonValue(std::string_view key, std::string_view value);

// A listen-address list without ports and wildcards; empty means all addresses.
std::string canonListenAddress(std::string_view value);

// The drop-in: header, an optional Port line, one block per group with its lines sorted, the
// algorithm lists ("ciphers", "macs", "kexalgorithms" of values) and the raw text.
std::string Render(const std::map<std::string, std::string>& values, bool writePort, int port,
                   std::string_view raw);

// The ssh.socket override listening on ports (1..65535 only) at address, or on 0.0.0.0 and
// [::] without one; empty when no port is usable.
std::string RenderSocketOverride(const std::vector<int>& ports, std::string_view address);

// The page's presets: they only fill the form in the browser.
struct Preset {
  std::string Key, Title, Blurb;
  std::map<std::string, std::string> Values;
};
struct CryptoPreset {
  std::string Key, Title, Blurb, Ciphers, MACs, Kex;
};
const std::vector<Preset>& Presets();
const std::vector<CryptoPreset>& CryptoPresets();

// The algorithm list as sshd may read it: only ASCII letters, digits and "@-.+,_" are kept.
std::string sanitizeAlgoList(std::string_view text);

}  // namespace panel::sshd
