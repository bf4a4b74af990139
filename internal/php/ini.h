#pragma once
// An account's own php.ini directives, read the way PHP's own ini parser reads them, and kept
// only when every line is a comment, a blank line or a setting an account may make. The text
// is split at line feeds alone, so every other control character (a bare carriage return ends
// a line for PHP, as does a line feed inside quotes) refuses its line; sections, ${...}
// expansion and offsets refuse theirs too, and each value is checked as PHP will see it, after
// quotes, booleans and constant expressions. What passes is written back in one plain form
// that reads the same for PHP, the account's command-line PHP and PHP-FPM's pool files alike:
// the account's PHP-FPM master runs as root and must never read text the account wrote.
//
//   php::AccountIni ini = php::ParseAccountIni(text);
//   if (!ini.Problems.empty()) return base::Err("{}", php::JoinProblems(ini.Problems));
//   for (const auto& s : ini.Settings) out += "php_value[" + s.Key + "] = " + s.Text + "\n";

#include <string>
#include <string_view>
#include <vector>

namespace panel::php {

// One setting of an account's php.ini.
struct IniSetting {
  std::string Key;    // the setting's name, lower case
  std::string Value;  // what PHP sees: quotes removed, booleans and expressions evaluated
  std::string Text;   // the value in the form the panel writes it (bare or double-quoted)
  int Line = 0;       // 1-based line of the text it came from
};

struct AccountIni {
  // The settings in the order of their lines; a key set twice keeps its last line only.
  std::vector<IniSetting> Settings;
  // The text the panel stores: comments and blank lines as written, every setting line as
  // "key = Text" (with its comment, if it had one), one line feed after each line.
  std::string Text;
  // One message per refused line, each beginning "line N: "; empty when all lines passed.
  std::vector<std::string> Problems;
};

// Reads an account's php.ini text.
AccountIni ParseAccountIni(std::string_view text);

// The problems as one message.
std::string JoinProblems(const std::vector<std::string>& problems);

// Whether an account may set the directive: settings PHP lets a directory or a script change
// (per-directory or "all" settings) that neither load code nor name files, programs, logs or
// the limits of the sandbox the pool sets.
bool UserDirectiveAllowed(std::string_view key);

}  // namespace panel::php
