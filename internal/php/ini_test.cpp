/*
 * Checks ParseAccountIni and UserDirectiveAllowed with tables of php.ini texts, and measures the
 * parser against PHP itself where an 8.2 build is found. One test takes accepted texts and
 * compares the parsed settings, the stored text and what PHP reads from both. Another takes
 * refused texts, looks for the expected message and, for some rows, shows that PHP would have read
 * the refused key or section. The last asks for the verdict on single directive names. Without
 * that build the comparisons with PHP are skipped and the remaining checks still run.
 */
#include "internal/php/ini.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/php/build.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::php {
namespace {

using system::testing::WriteFile;

// What PHP's own ini parser (parse_ini_file in the normal scanner mode, the mode of php.ini
// and PHP-FPM's pool files) reads from text: "key" -> value, and "[name]" for a section or an
// offset key. Empty when there is no PHP 8.2 here; "!" when PHP refuses the text.
std::map<std::string, std::string> phpReads(const std::string& text) {
  // Both callers take an empty map as "nothing to compare with" and skip the check, so a machine
  // without the build still passes.
  auto b = ResolveBuild("8.2");
  if (!b) return {};
  system::testing::TempDir dir("php-ini-test");
  WriteFile(dir / "t.ini", text);
  // The -n switch keeps PHP from loading a php.ini of its own, so t.ini alone decides the result.
  // Values are printed in hex because a line feed or an equals sign inside a value would otherwise
  // break the one-record-per-line output that is taken apart below.
  auto out = system::RunOutput(b->CLI, {"-n", "-r",
                                        "$r = @parse_ini_file($argv[1], true, INI_SCANNER_NORMAL);"
                                        "if ($r === false) { echo \"!\\n\"; exit; }"
                                        "foreach ($r as $k => $v) {"
                                        "  if (is_array($v)) { echo '[', $k, \"]\\n\"; continue; }"
                                        "  echo $k, '=', bin2hex((string)$v), \"\\n\";"
                                        "}",
                                        dir / "t.ini"});
  std::map<std::string, std::string> got;
  // A PHP run that fails yields the "!" key and not an empty map, so it shows up as a failed
  // comparison instead of being skipped.
  if (!out) return {{"!", out.error().message()}};
  size_t start = 0;
  while (start < out->size()) {
    // The script ends each record with a line feed, so find succeeds here and start finally lands
    // on the size of the output, which ends the loop.
    size_t end = out->find('\n', start);
    std::string line = out->substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    // These records have to be handled before eq is used: a line without an equals sign leaves eq
    // at npos, and eq + 1 would wrap round to 0.
    if (line.starts_with('[') || line == "!") {
      got[line] = "";
      continue;
    }
    std::string hex = line.substr(eq + 1), value;
    // Two hex digits make one byte: "36344d" becomes "64M". A setting that is off arrives as
    // "key=" with no digits, so the loop doesn't run and the value stays empty.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    got[line.substr(0, eq)] = value;
  }
  return got;
}

// The error_reporting numbers follow from PHP 8.2's constants. E_ALL is 32767, and taking away
// E_DEPRECATED (8192) and E_STRICT (2048) leaves 22527. In the bracketed row 32767 ^ 8 gives
// 32759, which already holds 2048 and lacks 8, so the rest of the expression changes nothing. A
// boolean that is off has the empty string as its value, as in PHP, while its stored form is Off.
TEST(AccountIni, ReadsWhatPHPReadsAndWritesItBackPlainly) {
  struct Case {
    const char* name;
    std::string in;
    std::string text;                          // what the panel stores
    std::map<std::string, std::string> value;  // key -> what PHP sees
  } cases[] = {
      {"the account template",
       "; Per-user PHP 8.2 settings\n\nmemory_limit = 256M\nupload_max_filesize = 64M\n"
       "post_max_size = 64M\nmax_execution_time = 120\nmax_input_vars = 3000\n"
       "; display_errors = Off\n; date.timezone = UTC\n",
       "; Per-user PHP 8.2 settings\n\nmemory_limit = 256M\nupload_max_filesize = 64M\n"
       "post_max_size = 64M\nmax_execution_time = 120\nmax_input_vars = 3000\n"
       "; display_errors = Off\n; date.timezone = UTC\n",
       {{"memory_limit", "256M"},
        {"upload_max_filesize", "64M"},
        {"post_max_size", "64M"},
        {"max_execution_time", "120"},
        {"max_input_vars", "3000"}}},
      {"booleans, any case, a name in capitals",
       "Display_Errors=On\nlog_errors = no\nhtml_errors = TRUE  \n",
       "display_errors = On\nlog_errors = Off\nhtml_errors = On\n",
       {{"display_errors", "1"}, {"log_errors", ""}, {"html_errors", "1"}}},
      {"quotes, raw quotes and a comment after the value",
       "date.timezone = \"Europe/Berlin\" ; the office\nsession.name = 'SID2'\n"
       "default_charset=UTF-8\n",
       "date.timezone = \"Europe/Berlin\" ; the office\nsession.name = \"SID2\"\n"
       "default_charset = \"UTF-8\"\n",
       {{"date.timezone", "Europe/Berlin"},
        {"session.name", "SID2"},
        {"default_charset", "UTF-8"}}},
      {"error level expressions",
       "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT\n",
       "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT\n",
       {{"error_reporting", "22527"}}},
      {"brackets and operators of equal rank",
       "error_reporting=(E_ALL ^ E_NOTICE)|E_STRICT&~8\n",
       "error_reporting = (E_ALL ^ E_NOTICE) | E_STRICT & ~8\n",
       {{"error_reporting", "32759"}}},
      {"the last of two lines wins, words and lists",
       "memory_limit = 128M\ndisplay_errors = stderr\nmemory_limit = -1\n"
       "session.cookie_samesite = \"Lax\"\nxdebug.mode = debug,develop\n"
       "output_buffering = 4096\nsession.cache_limiter = nocache\n",
       "memory_limit = 128M\ndisplay_errors = \"stderr\"\nmemory_limit = -1\n"
       "session.cookie_samesite = \"Lax\"\nxdebug.mode = \"debug,develop\"\n"
       "output_buffering = 4096\nsession.cache_limiter = \"nocache\"\n",
       {{"display_errors", "stderr"},
        {"memory_limit", "-1"},
        {"session.cookie_samesite", "Lax"},
        {"xdebug.mode", "debug,develop"},
        {"output_buffering", "4096"},
        {"session.cache_limiter", "nocache"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountIni ini = ParseAccountIni(c.in);
    EXPECT_TRUE(ini.Problems.empty()) << JoinProblems(ini.Problems);
    // Text and Settings are compared separately because they treat repeats differently: with
    // memory_limit set to 128M and then to -1, the stored text keeps both lines but the settings
    // hold only -1.
    EXPECT_EQ(ini.Text, c.text);
    std::map<std::string, std::string> got;
    for (const auto& s : ini.Settings) got[s.Key] = s.Value;
    EXPECT_EQ(got, c.value);

    // PHP itself reads the same values from the text and from what the panel stores.
    for (const std::string& text : {c.in, ini.Text}) {
      // Reading c.in checks how values are evaluated; reading ini.Text checks that the rewriting,
      // such as added quotes or Off for "no", did not change a value.
      auto php = phpReads(text);
      if (php.empty()) continue;
      std::map<std::string, std::string> lowered;
      for (const auto& [k, v] : php) {
        // PHP reports a key as it was spelled, such as Display_Errors, while the parser lowers it,
        // so the keys are lowered before the maps are compared. The cast to unsigned char is
        // needed because std::tolower is undefined for negative values.
        std::string l = k;
        for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        lowered[l] = v;
      }
      EXPECT_EQ(lowered, c.value) << text;
    }
    // Stored text reads back as itself.
    EXPECT_EQ(ParseAccountIni(ini.Text).Text, ini.Text);
  }
}

// The problem column is matched as a part of the joined message, so a row may give only the
// telling piece. Messages quote the line with control characters escaped, which is why a carriage
// return is expected as a backslash and an r.
TEST(AccountIni, RefusesEveryLineThatCouldReachPastTheAllowList) {
  const std::string evil = "/home/alice/evil.so";
  // Two rows depend on how C++ reads literals. The text with a NUL gives its length, 29 (17
  // characters, the NUL and 11 more), because the string would otherwise end at the NUL. The
  // U+0085 row splits its literal since the "e" of "extension" would be taken as another hex digit
  // of the escape.
  struct Case {
    std::string in;
    std::string problem;   // expected in the message
    std::string phpReads;  // a key or "[section]" PHP reads from the text; empty: not checked
  } cases[] = {
      // The attack: a bare carriage return ends a line for PHP.
      {"memory_limit = 256M\rextension=" + evil,
       "line 1 (\"memory_limit = 256M\\rextension=/home/alice/evil.so\"): a carriage return",
       "extension"},
      {"memory_limit = 256M\r\nextension=" + evil, "line 1 (", "extension"},
      {"; comment\rextension=" + evil, "line 1 (\"; comment\\rextension", "extension"},
      {"memory_limit = 256M\nextension=" + evil,
       "line 2 (\"extension=/home/alice/evil.so\"): extensions can't be loaded", "extension"},
      {"  EXTENSION = " + evil, "line 1 (\"  EXTENSION = /home/alice/evil.so\"): extensions", ""},
      {"Extension\t= " + evil, "line 1 (\"Extension\\t= /home/alice/evil.so\"): a tab", ""},
      {"zend_extension=" + evil, "extensions can't be loaded", "zend_extension"},
      {"Zend_Extension = " + evil, "extensions can't be loaded", ""},
      // PHP takes no backslash continuation, so the next line is a line of its own.
      {"memory_limit = 256M \\\nextension=" + evil, "line 2 (\"extension=", "extension"},
      // Quotes run over line ends for PHP.
      {"date.timezone = \"UTC\nextension=" + evil + "\n\"",
       "line 1 (\"date.timezone = \\\"UTC\"): the quoted value does not end on its line", ""},
      {"session.name = 'x\nextension=" + evil + "'",
       "line 1 (\"session.name = 'x\"): the single-quoted value does not end", ""},
      {"memory_limit = ${HOME}", "line 1 (\"memory_limit = ${HOME}\"): \"$\" is not allowed", ""},
      {"date.timezone = \"${HOME}\"", "\"$\" is not allowed", ""},
      {"session.name = \"a\\\"b\"", "\"\\\" is not allowed in a quoted value", ""},
      {"[PATH=/]\nopen_basedir = /",
       "line 1 (\"[PATH=/]\"): sections such as [PATH=...] and [HOST=...] can't be used per "
       "account; line 2 (\"open_basedir = /\"): \"open_basedir\" can't be set per account",
       "[PATH=/]"},
      {"[HOST=x]\nmemory_limit=1G", "line 1 (\"[HOST=x]\"): sections", "[HOST=x]"},
      {"  [php]\nextension=" + evil, "line 1 (\"  [php]\"): sections", ""},
      {"disable_functions =", "\"disable_functions\" can't be set per account", ""},
      {"auto_prepend_file = /home/alice/x.php", "\"auto_prepend_file\" can't be set", ""},
      {"extension_dir = /home/alice", "\"extension_dir\" can't be set per account", ""},
      {"error_log = /etc/profile.d/x.sh", "\"error_log\" can't be set per account", ""},
      {"session.save_path = /etc", "\"session.save_path\" can't be set per account", ""},
      {"include_path = /", "\"include_path\" can't be set per account", ""},
      {"allow_url_include = On", "\"allow_url_include\" can't be set per account", ""},
      {"sendmail_path = /home/alice/pwn", "\"sendmail_path\" can't be set per account", ""},
      {"output_handler = system", "\"output_handler\" can't be set per account", ""},
      {"memory_limit[x] = 1", "\"memory_limit[...]\" can't be set per account", "[memory_limit]"},
      {"# memory_limit = 1G", "\"#\" does not start a comment in php.ini", ""},
      {"memory_limit", "\"memory_limit\" has no value", ""},
      {"memory_limit = 1G = 2", "a second \"=\" ends the setting", ""},
      {"memory_limit = 256M | 1", "only read in error_reporting", ""},
      {"display_errors = On Off", "next to other text", ""},
      {"memory_limit = lots", "\"lots\" is not a value for this setting (expected a size", ""},
      {"date.timezone = ../../etc/passwd", "is not a value for this setting", ""},
      {"error_reporting = E_ALL & ~PHP_INT_MAX", "error_reporting takes a number or E_*", ""},
      {"max_execution_time = 99999999999", "a whole number from 0 to 1000000000", ""},
      {std::string("memory_limit = 1G\0extension=x", 29), "the control character \"\\x00\"", ""},
      {"memory_limit = 1G\x1b", "the control character \"\\x1b\"", ""},
      {"memory_limit = 1G\x7f", "the control character \"\\x7f\"", ""},
      {"; next line\xc2\x85"
       "extension=x",
       "the control character \"\\u0085\"", ""},
      {"; \xff", "not valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    AccountIni ini = ParseAccountIni(c.in);
    std::string msg = JoinProblems(ini.Problems);
    EXPECT_NE(msg.find(c.problem), std::string::npos) << msg;
    // A text can have good lines beside refused ones, and the good ones may still be listed. Each
    // must be an allowed directive, and its Text must hold no line end, backslash or dollar sign,
    // since it is meant to be placed on a line of a pool file.
    for (const auto& s : ini.Settings) {
      EXPECT_TRUE(UserDirectiveAllowed(s.Key)) << s.Key;
      EXPECT_EQ(s.Text.find_first_of("\r\n\\$"), std::string::npos) << s.Text;
    }
    if (!c.phpReads.empty()) {
      // Keys are looked up in the spelling PHP reports, with no lowering here, so the phpReads
      // column must use the same letter case as the row's text.
      auto php = phpReads(c.in);
      if (!php.empty()) {
        EXPECT_TRUE(php.contains(c.phpReads)) << "PHP would not read it";
      }
    }
  }
}

TEST(AccountIni, AllowListIsOnlyPerDirectorySettings) {
  // Memory_Limit is in the list to show that letter case doesn't matter to the lookup.
  for (auto key : {"memory_limit", "Memory_Limit", "date.timezone", "error_reporting"}) {
    EXPECT_TRUE(UserDirectiveAllowed(key)) << key;
  }
  // Being changeable in PHP is not enough to be allowed: PHP lets scripts set include_path,
  // error_log and session.save_path, yet they are refused here because they name files or
  // directories. A directive added to the allow list has to meet both conditions.
  for (auto key : {"extension",
                   "zend_extension",
                   "open_basedir",
                   "disable_functions",
                   "auto_prepend_file",
                   "auto_append_file",
                   "include_path",
                   "extension_dir",
                   "error_log",
                   "session.save_path",
                   "session.save_handler",
                   "upload_tmp_dir",
                   "sys_temp_dir",
                   "sendmail_path",
                   "mail.log",
                   "allow_url_fopen",
                   "allow_url_include",
                   "file_uploads",
                   "user_ini.filename",
                   "opcache.file_cache",
                   "xdebug.output_dir",
                   "output_handler",
                   "unserialize_callback_func"}) {
    EXPECT_FALSE(UserDirectiveAllowed(key)) << key;
  }
}

}  // namespace
}  // namespace panel::php
