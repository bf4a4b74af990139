#include "internal/php/ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "internal/base/go_format.h"
#include "internal/base/utf8.h"

namespace panel::php {
namespace {

// How the reader below follows PHP's ini scanner in its normal mode (the mode of php.ini and
// of PHP-FPM's pool files):
//  - a line is a comment (";" after optional blanks), a section ("["), or a name made of any
//    bytes but = ; & | ^ $ ~ ( ) { } ! " [ ] (blanks around it dropped) followed by "=" and a
//    value; a name followed by "[" is an offset ("name[x] = v");
//  - a value is a sequence of tokens whose texts PHP joins: runs of plain bytes, blanks
//    inside the value, "double-quoted" text (which may run over line ends and expands ${...}
//    and backslash escapes), 'single-quoted' text (over line ends too, taken as written) and
//    the operators & | ^ ~ ! ( ), which make the value a number expression;
//  - a plain run that is exactly true, on, yes (1) or false, off, no, none, null (empty),
//    in any case, is a boolean and must be the whole value; one that looks like a constant
//    name is replaced by the constant's value when PHP knows one;
//  - ";" starts a comment that runs to the end of the line; blanks before the line end, and
//    before and after double-quoted text and operators, are dropped.
// Anything this reader does not follow exactly is refused rather than guessed.

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxProblems = 10;

enum class Kind { Size, Int, Bool, BoolOrSize, DisplayErrors, Reporting, Enum, Word, List };

struct Rule {
  Kind kind;
  int64_t min = 0, max = 0;             // Int
  std::string_view chars;               // Word: the bytes allowed
  size_t maxLen = 0;                    // Word, List
  bool empty = false;                   // Word, Enum: whether "" is a value
  std::vector<std::string_view> words;  // Enum, List
  std::string_view hint;                // what the value should be, for messages
};

constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Rule makeRule(Kind kind, std::string_view hint) {
  Rule r;
  r.kind = kind;
  r.hint = hint;
  return r;
}
Rule size() { return makeRule(Kind::Size, "a size such as 256M, or -1"); }
Rule integer(int64_t min, int64_t max) {
  Rule r = makeRule(Kind::Int, "a whole number");
  r.min = min;
  r.max = max;
  return r;
}
Rule boolean() { return makeRule(Kind::Bool, "On or Off"); }
Rule word(std::string_view chars, size_t maxLen, bool empty, std::string_view hint) {
  Rule r = makeRule(Kind::Word, hint);
  r.chars = chars;
  r.maxLen = maxLen;
  r.empty = empty;
  return r;
}
Rule oneOf(std::vector<std::string_view> words, bool empty = false) {
  Rule r = makeRule(Kind::Enum, "");
  r.words = std::move(words);
  r.empty = empty;
  return r;
}
Rule listOf(std::vector<std::string_view> words, size_t maxLen) {
  Rule r = makeRule(Kind::List, "");
  r.words = std::move(words);
  r.maxLen = maxLen;
  return r;
}

// Settings PHP lets a directory or a script change. Left out on purpose, among others: every
// setting that names a file, directory, program, log or callback (extension_dir,
// auto_prepend_file, include_path, error_log, session.save_path, sendmail_path,
// output_handler, ...), the sandbox and policy the administrator or the pool sets
// (open_basedir, disable_functions, allow_url_fopen, allow_url_include, file_uploads, ...) and
// settings PHP only takes from the server's own php.ini.
const std::map<std::string, Rule, std::less<>>& rules() {
  static const auto* kRules = [] {
    const std::string_view printable =
        " !#%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz"
        "{|}~";
    static const std::string charset = std::string(kAlnum) + "_.:-";
    static const std::string zone = std::string(kAlnum) + "_+-/";
    static const std::string nameChars = std::string(kAlnum) + "_";
    static const std::string pathChars = std::string(kAlnum) + "/_.~%+-";
    static const std::string hostChars = std::string(kAlnum) + ".-";
    static const std::string clientChars = std::string(kAlnum) + ".:-";
    static const std::string mime = std::string(kAlnum) + "!#&^_.+-/";
    static const std::string locale = std::string(kAlnum) + "_@=.-";
    auto* m = new std::map<std::string, Rule, std::less<>>{
        {"memory_limit", size()},
        {"upload_max_filesize", size()},
        {"post_max_size", size()},
        {"max_execution_time", integer(0, 1'000'000'000)},
        {"max_input_time", integer(-1, 1'000'000'000)},
        {"max_input_vars", integer(0, 100'000'000)},
        {"max_input_nesting_level", integer(0, 100'000)},
        {"max_file_uploads", integer(0, 100'000)},
        {"default_socket_timeout", integer(-1, 1'000'000'000)},
        {"display_errors", makeRule(Kind::DisplayErrors, "On, Off, stderr or stdout")},
        {"display_startup_errors", boolean()},
        {"error_reporting",
         makeRule(Kind::Reporting, "a number or E_* constants joined by & | ^ ~ ! and brackets")},
        {"log_errors", boolean()},
        {"html_errors", boolean()},
        {"report_memleaks", boolean()},
        {"ignore_repeated_errors", boolean()},
        {"ignore_repeated_source", boolean()},
        {"short_open_tag", boolean()},
        {"implicit_flush", boolean()},
        {"auto_detect_line_endings", boolean()},
        {"output_buffering", makeRule(Kind::BoolOrSize, "On, Off or a size")},
        {"zlib.output_compression", makeRule(Kind::BoolOrSize, "On, Off or a size")},
        {"zlib.output_compression_level", integer(-1, 9)},
        {"precision", integer(-1, 50)},
        {"serialize_precision", integer(-1, 50)},
        {"date.timezone", word(zone, 64, false, "a time zone such as Europe/Berlin")},
        {"default_charset", word(charset, 64, true, "a character set such as UTF-8")},
        {"default_mimetype", word(mime, 127, false, "a media type such as text/html")},
        {"user_agent", word(printable, 255, true, "text")},
        {"arg_separator.output", word(printable, 8, false, "one to eight characters")},
        {"arg_separator.input", word(printable, 8, false, "one to eight characters")},
        {"variables_order", word("EGPCS", 5, true, "letters of EGPCS")},
        {"request_order", word("GPC", 3, true, "letters of GPC")},
        {"pcre.backtrack_limit", integer(0, 1'000'000'000)},
        {"pcre.recursion_limit", integer(0, 1'000'000'000)},
        {"pcre.jit", boolean()},
        {"assert.active", boolean()},
        {"zend.assertions", integer(-1, 1)},
        {"mbstring.language", word(charset, 32, false, "a language such as neutral")},
        {"mbstring.internal_encoding", word(charset, 64, true, "an encoding such as UTF-8")},
        {"mbstring.http_input", word(charset, 64, true, "an encoding such as UTF-8")},
        {"mbstring.http_output", word(charset, 64, true, "an encoding such as UTF-8")},
        {"mbstring.substitute_character", word(kAlnum, 16, true, "none, long, entity or a number")},
        {"intl.default_locale", word(locale, 64, true, "a locale such as de_DE")},
        {"session.gc_maxlifetime", integer(0, 1'000'000'000)},
        {"session.gc_probability", integer(0, 1'000'000'000)},
        {"session.gc_divisor", integer(1, 1'000'000'000)},
        {"session.name", word(nameChars, 64, false, "letters, digits and _")},
        {"session.cookie_lifetime", integer(0, 1'000'000'000)},
        {"session.cookie_path", word(pathChars, 255, false, "a URL path such as /")},
        {"session.cookie_domain", word(hostChars, 253, true, "a domain name")},
        {"session.cookie_secure", boolean()},
        {"session.cookie_httponly", boolean()},
        {"session.cookie_samesite", oneOf({"Strict", "Lax", "None"}, true)},
        {"session.use_strict_mode", boolean()},
        {"session.use_cookies", boolean()},
        {"session.use_only_cookies", boolean()},
        {"session.cache_limiter",
         oneOf({"nocache", "private", "private_no_expire", "public"}, true)},
        {"session.cache_expire", integer(0, 1'000'000'000)},
        {"session.sid_length", integer(22, 256)},
        {"session.sid_bits_per_character", integer(4, 6)},
        {"session.lazy_write", boolean()},
        {"session.serialize_handler", word("abcdefghijklmnopqrstuvwxyz0123456789_", 32, false,
                                           "php, php_binary or php_serialize")},
        {"opcache.revalidate_freq", integer(0, 1'000'000'000)},
        {"opcache.validate_timestamps", boolean()},
        {"xdebug.mode",
         listOf({"off", "develop", "coverage", "debug", "gcstats", "profile", "trace"}, 128)},
        {"xdebug.start_with_request", oneOf({"yes", "no", "trigger", "default"})},
        {"xdebug.client_host", word(clientChars, 253, false, "a host name or address")},
        {"xdebug.client_port", integer(1, 65535)},
    };
    return m;
  }();
  return *kRules;
}

// PHP's error level constants, the only constants a value may use.
std::optional<int64_t> errorConstant(std::string_view name) {
  static const std::map<std::string_view, int64_t> kLevels = {
      {"E_ERROR", 1},
      {"E_WARNING", 2},
      {"E_PARSE", 4},
      {"E_NOTICE", 8},
      {"E_CORE_ERROR", 16},
      {"E_CORE_WARNING", 32},
      {"E_COMPILE_ERROR", 64},
      {"E_COMPILE_WARNING", 128},
      {"E_USER_ERROR", 256},
      {"E_USER_WARNING", 512},
      {"E_USER_NOTICE", 1024},
      {"E_STRICT", 2048},
      {"E_RECOVERABLE_ERROR", 4096},
      {"E_DEPRECATED", 8192},
      {"E_USER_DEPRECATED", 16384},
      {"E_ALL", 32767},
  };
  auto it = kLevels.find(name);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool allOf(std::string_view s, std::string_view chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

bool isDigits(std::string_view s) { return !s.empty() && allOf(s, "0123456789"); }

// ^-?[0-9]{1,12}$
bool isInteger(std::string_view s) {
  std::string_view d = s.starts_with('-') ? s.substr(1) : s;
  return isDigits(d) && d.size() <= 12;
}

// ^[0-9]{1,12}[KMGkmg]?$, as PHP's size settings read it.
bool isSize(std::string_view s) {
  if (!s.empty() && std::strchr("KMGkmg", s.back()) != nullptr) s.remove_suffix(1);
  return isDigits(s) && s.size() <= 12;
}

std::optional<bool> boolValue(std::string_view v) {
  std::string l = lower(v);
  if (l == "1" || l == "on" || l == "yes" || l == "true") return true;
  if (l.empty() || l == "0" || l == "off" || l == "no" || l == "false" || l == "none") {
    return false;
  }
  return std::nullopt;
}

std::string inDoubleQuotes(std::string_view v) { return "\"" + std::string(v) + "\""; }

enum class Tok { Plain, Constant, Quoted, Raw, Blank, Op, Boolean };

struct Token {
  Tok kind;
  std::string text;   // as written
  std::string value;  // as PHP reads it
};

// Where a run of plain value bytes ends in PHP's scanner.
bool endsPlain(char c) { return std::strchr("$= \t\n\r;&|^~()!\"'", c) != nullptr || c == 0; }

bool isConstantName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return allOf(s, std::string(kAlnum) + "_");
}

Token plain(std::string run) {
  std::string l = lower(run);
  if (l == "true" || l == "on" || l == "yes") return {Tok::Boolean, run, "1"};
  if (l == "false" || l == "off" || l == "no" || l == "none" || l == "null") {
    return {Tok::Boolean, run, ""};
  }
  if (isConstantName(run)) {
    auto level = errorConstant(run);
    return {Tok::Constant, run, level ? std::to_string(*level) : run};
  }
  return {Tok::Plain, run, run};
}

constexpr std::string_view kDollar =
    "\"$\" is not allowed in a value (PHP expands ${...} from its own settings and the "
    "environment)";

// The tokens of a value (the text after "="), and the comment that ends the line, if any.
// Returns why PHP's reading can't be followed, or nothing.
std::optional<std::string> lexValue(std::string_view s, std::vector<Token>& toks,
                                    std::string& comment) {
  auto blanksFrom = [&](size_t j) {
    while (j < s.size() && s[j] == ' ') ++j;
    return j;
  };
  size_t i = blanksFrom(0);
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ') {
      size_t j = blanksFrom(i);
      if (j == s.size()) break;  // blanks before the line end are dropped
      if (s[j] == '"' || s[j] == ';') {
        i = j;  // PHP's rules for quotes and comments take the blanks before them
        continue;
      }
      toks.push_back(
          {Tok::Blank, std::string(s.substr(i, j - i)), std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == ';') {
      comment = s.substr(i);
      break;
    }
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) {
        return "the quoted value does not end on its line (PHP would read on into the lines "
               "after it)";
      }
      std::string_view body = s.substr(i + 1, end - i - 1);
      if (body.find('\\') != std::string_view::npos) {
        return "\"\\\" is not allowed in a quoted value";
      }
      if (body.find('$') != std::string_view::npos) return std::string(kDollar);
      toks.push_back({Tok::Quoted, std::string(s.substr(i, end - i + 1)), std::string(body)});
      i = blanksFrom(end + 1);
      continue;
    }
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return "the single-quoted value does not end on its line (PHP would read on into the "
               "lines after it)";
      }
      if (end == i + 1) return "PHP does not read '' as a value; write \"\"";
      toks.push_back({Tok::Raw, std::string(s.substr(i, end - i + 1)),
                      std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
      continue;
    }
    if (c == '$') return std::string(kDollar);
    if (c == '=') return "a second \"=\" ends the setting for PHP";
    if (std::strchr("&|^~()!", c) != nullptr) {
      toks.push_back({Tok::Op, std::string(1, c), std::string(1, c)});
      i = blanksFrom(i + 1);
      continue;
    }
    size_t j = i;
    while (j < s.size() && !endsPlain(s[j])) ++j;
    toks.push_back(plain(std::string(s.substr(i, j - i))));
    i = j;
  }
  return std::nullopt;
}

// An error_reporting expression as PHP's ini parser evaluates it: & | ^ of equal precedence
// from the left, ~ and ! binding closer, brackets, and operands that are numbers or error
// level constants. PHP computes in a C int.
class Expression {
 public:
  explicit Expression(const std::vector<Token>& toks) {
    for (const auto& t : toks) {
      if (t.kind != Tok::Blank) this->toks.push_back(&t);
    }
  }

  // The value and the text the panel writes, or nothing when it is not such an expression.
  std::optional<std::pair<int32_t, std::string>> Read() {
    auto e = expr();
    if (!e || pos != toks.size()) return std::nullopt;
    return e;
  }

 private:
  std::optional<std::pair<int32_t, std::string>> expr() {
    auto left = unary();
    if (!left) return std::nullopt;
    while (pos < toks.size() && toks[pos]->kind == Tok::Op &&
           std::strchr("&|^", toks[pos]->text[0]) != nullptr) {
      char op = toks[pos++]->text[0];
      auto right = unary();
      if (!right) return std::nullopt;
      int32_t v = op == '&'   ? left->first & right->first
                  : op == '|' ? left->first | right->first
                              : left->first ^ right->first;
      left = std::pair{v, left->second + " " + op + " " + right->second};
    }
    return left;
  }

  std::optional<std::pair<int32_t, std::string>> unary() {
    if (pos >= toks.size()) return std::nullopt;
    const Token& t = *toks[pos];
    if (t.kind == Tok::Op && (t.text == "~" || t.text == "!")) {
      ++pos;
      auto inner = unary();
      if (!inner) return std::nullopt;
      int32_t v = t.text == "~" ? ~inner->first : static_cast<int32_t>(!inner->first);
      return std::pair{v, t.text + inner->second};
    }
    if (t.kind == Tok::Op && t.text == "(") {
      ++pos;
      auto inner = expr();
      if (!inner || pos >= toks.size() || toks[pos]->text != ")") return std::nullopt;
      ++pos;
      return std::pair{inner->first, "(" + inner->second + ")"};
    }
    if (t.kind == Tok::Constant) {
      auto level = errorConstant(t.text);
      if (!level) return std::nullopt;
      ++pos;
      return std::pair{static_cast<int32_t>(*level), t.text};
    }
    if (t.kind == Tok::Plain && isInteger(t.text)) {
      ++pos;
      return std::pair{static_cast<int32_t>(std::stoll(t.text)), t.text};
    }
    return std::nullopt;
  }

  std::vector<const Token*> toks;
  size_t pos = 0;
};

struct Checked {
  std::string value, text;
};

// The value PHP will see for key, checked against its rule, and the text to write it as.
std::optional<Checked> checkValue(const Rule& rule, const std::vector<Token>& toks,
                                  std::string& why) {
  bool anyOp = false, anyBool = false;
  for (const auto& t : toks) {
    anyOp = anyOp || t.kind == Tok::Op;
    anyBool = anyBool || t.kind == Tok::Boolean;
  }
  if (rule.kind == Kind::Reporting) {
    auto e = Expression(toks).Read();
    if (!e) {
      why = "error_reporting takes " + std::string(rule.hint);
      return std::nullopt;
    }
    return Checked{std::to_string(e->first), e->second};
  }
  if (anyOp) {
    why = "the operators & | ^ ~ ! and brackets are only read in error_reporting; quote the value";
    return std::nullopt;
  }
  std::string v;
  if (anyBool) {
    if (toks.size() != 1) {
      why =
          "PHP can't read On, Off, yes, no, true, false, none or null next to other text; "
          "quote the value";
      return std::nullopt;
    }
    v = toks[0].value;
  } else {
    for (const auto& t : toks) v += t.value;
  }

  auto fail = [&]() -> std::optional<Checked> {
    why =
        fmt::format("{} is not a value for this setting (expected {})", base::Quote(v), rule.hint);
    return std::nullopt;
  };
  switch (rule.kind) {
    case Kind::Size:
      if (v == "-1" || isSize(v)) return Checked{v, v};
      return fail();
    case Kind::Int:
      if (isInteger(v)) {
        int64_t n = std::stoll(v);
        if (n >= rule.min && n <= rule.max) return Checked{v, v};
      }
      why = fmt::format(
          "{} is not a value for this setting (expected a whole number from {} to "
          "{})",
          base::Quote(v), rule.min, rule.max);
      return std::nullopt;
    case Kind::Bool:
    case Kind::BoolOrSize:
    case Kind::DisplayErrors: {
      if (auto b = boolValue(v)) return Checked{v, *b ? "On" : "Off"};
      if (rule.kind == Kind::BoolOrSize && isSize(v)) return Checked{v, v};
      std::string l = lower(v);
      if (rule.kind == Kind::DisplayErrors && (l == "stderr" || l == "stdout")) {
        return Checked{l, inDoubleQuotes(l)};
      }
      return fail();
    }
    case Kind::Enum: {
      if (v.empty() && rule.empty) return Checked{v, "\"\""};
      for (auto w : rule.words) {
        if (lower(w) == lower(v)) return Checked{std::string(w), inDoubleQuotes(w)};
      }
      // An unquoted yes or no reaches PHP as 1 or "", which such settings read as yes and no.
      auto b = boolValue(v);
      for (std::string_view w : {"yes", "no"}) {
        if (b && *b == (w == "yes") &&
            std::find(rule.words.begin(), rule.words.end(), w) != rule.words.end()) {
          return Checked{std::string(w), inDoubleQuotes(w)};
        }
      }
      std::string list;
      for (auto w : rule.words) list += (list.empty() ? "" : ", ") + std::string(w);
      why = fmt::format("{} is not a value for this setting (expected one of {})", base::Quote(v),
                        list);
      return std::nullopt;
    }
    case Kind::Word:
      if ((v.empty() && !rule.empty) || v.size() > rule.maxLen || !allOf(v, rule.chars)) {
        return fail();
      }
      return Checked{v, inDoubleQuotes(v)};
    case Kind::List: {
      std::string canon;
      std::string l = lower(v);
      if (l.empty()) l = "off";  // an unquoted off reaches PHP as ""
      size_t start = 0;
      while (start <= l.size()) {
        size_t end = l.find(',', start);
        if (end == std::string::npos) end = l.size();
        std::string item(l.substr(start, end - start));
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (std::find(rule.words.begin(), rule.words.end(), item) == rule.words.end()) {
          std::string list;
          for (auto w : rule.words) list += (list.empty() ? "" : ", ") + std::string(w);
          why = fmt::format(
              "{} is not a value for this setting (expected a comma-separated list "
              "of {})",
              base::Quote(v), list);
          return std::nullopt;
        }
        canon += (canon.empty() ? "" : ",") + item;
        start = end + 1;
      }
      if (canon.size() > rule.maxLen) return fail();
      return Checked{canon, inDoubleQuotes(canon)};
    }
    case Kind::Reporting:
      break;
  }
  return fail();
}

// The first byte that may not stand in a line, described; nothing when there is none.
std::optional<std::string> badByte(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == '\r') {
      return "a carriage return (\"\\r\") is not allowed: PHP ends a line there, so what "
             "follows it would be read as a line of its own";
    }
    if (c == '\t') return "a tab (\"\\t\") is not allowed; use blanks";
    if (c < 0x20 || c == 0x7f) {
      return fmt::format("the control character {} is not allowed",
                         base::Quote(std::string_view(line).substr(i, 1)));
    }
    // C1 control characters, U+0080 to U+009F, as UTF-8.
    if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      return fmt::format("the control character {} is not allowed",
                         base::Quote(std::string_view(line).substr(i, 2)));
    }
  }
  if (!base::ValidUTF8(line)) return std::string("the line is not valid UTF-8 text");
  return std::nullopt;
}

struct LineOut {
  std::optional<IniSetting> setting;
  std::string text;  // the line as the panel writes it
};

// One line: its setting (if it is one) and its written form, or why it is refused.
std::optional<LineOut> readLine(std::string_view line, int n, std::string& why) {
  if (auto bad = badByte(line)) {
    why = *bad;
    return std::nullopt;
  }
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return LineOut{};
  std::string_view t = line.substr(start);
  if (t[0] == ';') return LineOut{std::nullopt, std::string(line)};
  if (t[0] == '[') {
    why = "sections such as [PATH=...] and [HOST=...] can't be used per account";
    return std::nullopt;
  }
  if (t[0] == '#') {
    why = "\"#\" does not start a comment in php.ini; use \";\"";
    return std::nullopt;
  }
  size_t end = 0;
  while (end < t.size() && std::strchr("=;&|^$~(){}!\"[]", t[end]) == nullptr) ++end;
  std::string_view name = t.substr(0, end);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) {
    why = "this is not a php.ini setting (\"name = value\")";
    return std::nullopt;
  }
  std::string key = lower(name);
  if (key == "extension" || key == "zend_extension") {
    why = "extensions can't be loaded from php.ini; switch them on with the extension toggles";
    return std::nullopt;
  }
  auto rule = rules().find(key);
  if (rule == rules().end()) {
    why = fmt::format("{} can't be set per account", base::Quote(name));
    return std::nullopt;
  }
  if (end == t.size() || t[end] == ';') {
    why = fmt::format("{} has no value (write {} = value)", base::Quote(name), key);
    return std::nullopt;
  }
  if (t[end] == '[') {
    why = fmt::format("{} can't be set per account", base::Quote(std::string(name) + "[...]"));
    return std::nullopt;
  }
  if (t[end] != '=') {
    why = "this is not a php.ini setting (\"name = value\")";
    return std::nullopt;
  }
  std::vector<Token> toks;
  std::string comment;
  if (auto bad = lexValue(t.substr(end + 1), toks, comment)) {
    why = *bad;
    return std::nullopt;
  }
  auto checked = checkValue(rule->second, toks, why);
  if (!checked) return std::nullopt;
  IniSetting s;
  s.Key = key;
  s.Value = checked->value;
  s.Text = checked->text;
  s.Line = n;
  std::string text = key + " = " + checked->text + (comment.empty() ? "" : " " + comment);
  return LineOut{std::move(s), std::move(text)};
}

}  // namespace

bool UserDirectiveAllowed(std::string_view key) { return rules().contains(lower(key)); }

AccountIni ParseAccountIni(std::string_view text) {
  AccountIni out;
  if (text.size() > kMaxText) {
    out.Problems.push_back(fmt::format("the text is longer than {} KiB", kMaxText / 1024));
    return out;
  }
  std::vector<std::string> lines;
  std::map<std::string, size_t, std::less<>> at;  // key -> index in Settings
  int n = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++n;
    std::string why;
    auto got = readLine(line, n, why);
    if (!got) {
      std::string shown(line.substr(0, 120));
      out.Problems.push_back(fmt::format("line {} ({}): {}", n, base::Quote(shown), why));
      continue;
    }
    lines.push_back(std::move(got->text));
    if (!got->setting) continue;
    if (auto it = at.find(got->setting->Key); it != at.end()) {
      out.Settings.erase(out.Settings.begin() + static_cast<std::ptrdiff_t>(it->second));
      for (auto& [k, i] : at) {
        if (i > it->second) --i;
      }
    }
    at[got->setting->Key] = out.Settings.size();
    out.Settings.push_back(std::move(*got->setting));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& l : lines) out.Text += l + "\n";
  return out;
}

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size() && i < kMaxProblems; ++i) {
    out += (i == 0 ? "" : "; ") + problems[i];
  }
  if (problems.size() > kMaxProblems) {
    out += fmt::format("; and {} more", problems.size() - kMaxProblems);
  }
  return out;
}

}  // namespace panel::php
