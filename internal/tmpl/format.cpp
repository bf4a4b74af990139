/*
 * Renders template values as text in the style of Go's fmt and strconv. AppendPrintf walks a
 * format string, gathers a verb's flags, width and precision into a Spec, then hands it with the
 * next argument to FormatValue, which chooses a formatter by the value's kind and recurses into
 * lists, maps and records. The integer, text and float formatters build a body first and pass it
 * to Pad, because the fill depends on the finished length. A missing argument or an unfit verb
 * becomes marked text in the output, not an error. Results are appended to out, which keeps what
 * it already held.
 */
#include "internal/tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "internal/base/go_format.h"
#include "internal/tmpl/tmpl.h"

namespace panel::tmpl::detail {

// The caller must pass i < s.size(), as s[i] is read unchecked. U+FFFD is stored up front, so an
// early return of 1 reports one bad byte and lets the caller resume at the next.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  rune = 0xFFFD;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // Continuation bytes and 0xC0 or 0xC1, which could only start overlong forms, get length 0. A
  // sequence cut off by the end of s is refused before its missing bytes are read.
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > s.size()) return 1;
  // The mask keeps the payload bits of the lead byte: for E2 82 AC, n is 3, the mask 0x0F leaves
  // 2, and the loop makes 0x82 and then 0x20AC.
  char32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 1;
  rune = r;
  return n;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest (prec < 0) or rounded scientific form split into its digits and decimal exponent:
// d = 0.<digits> * 10^(exp+1), as strconv's decimal digits.
struct Digits {
  std::string digits;
  int exp = 0;  // exponent of the first digit
};

// Lets to_chars do the rounding and picks its output apart: 1234.5 prints as 1.2345e+03, which
// gives digits "12345" and exp 3. The sign is not kept, so AppendFloat writes it beforehand.
Digits Decompose(double d, int prec) {
  char buf[64];
  auto res = prec < 0
                 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
  std::string_view s(buf, res.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') out.digits += c;
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

// A negative prec writes the digits that exist; otherwise exactly prec digits follow the point,
// filled with zeros. The exponent has a sign and at least two digits, so "15" with exp 6 becomes
// 1.5e+06.
void AppendExp(std::string& out, const Digits& dg, int prec, char e) {
  out += dg.digits[0];
  int frac = prec < 0 ? static_cast<int>(dg.digits.size()) - 1 : prec;
  if (frac > 0) {
    out += '.';
    for (int i = 1; i <= frac; i++)
      out += i < static_cast<int>(dg.digits.size()) ? dg.digits[i] : '0';
  }
  out += e;
  int x = dg.exp;
  out += x < 0 ? '-' : '+';
  x = std::abs(x);
  if (x < 10) out += '0';
  out += std::to_string(x);
}

// Positions outside the digits read as '0', which supplies zeros on both sides. Digits "12" with
// exp 3 give 1200; digits "15" with exp -2 and frac 3 give 0.015, as dp is -1 and the first
// decimal falls before the digits.
void AppendFixed(std::string& out, const Digits& dg, int frac) {
  int dp = dg.exp + 1;  // digits before the point
  auto digit = [&](int i) {
    return i >= 0 && i < static_cast<int>(dg.digits.size()) ? dg.digits[i] : '0';
  };
  if (dp <= 0) {
    out += '0';
  } else {
    for (int i = 0; i < dp; i++) out += digit(i);
  }
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; i++) out += digit(dp + i);
  }
}

}  // namespace

void AppendFloat(std::string& out, double d, char verb, int prec) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches negative zero, which d < 0 would miss, so it prints with its minus.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  char buf[400];
  if (verb == 'f') {
    auto res = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                        : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
    out.append(buf, res.ptr);
    return;
  }
  if (verb == 'e') {
    Digits dg = Decompose(d, prec);
    if (d == 0) dg.exp = 0;
    AppendExp(out, dg, prec, 'e');
    return;
  }
  // 'g': Go's rules for choosing between the two forms and for trailing zeros.
  bool shortest = prec < 0;
  // For 'g' the precision counts significant digits, while Decompose wants those after the first,
  // hence prec - 1 below. Zero is raised to 1 because at least one digit must remain.
  if (prec == 0) prec = 1;
  Digits dg = Decompose(d, shortest ? -1 : prec - 1);
  if (d == 0) dg.exp = 0;
  while (dg.digits.size() > 1 && dg.digits.back() == '0') dg.digits.pop_back();
  int nd = static_cast<int>(dg.digits.size());
  // The shortest form turns to an exponent at 10^6: 123456 has exp 5 and stays as it is, while
  // 1000000 has exp 6 and prints as 1e+06. At the small end 0.0001 stays fixed and 0.00001 becomes
  // 1e-05.
  int eprec = shortest ? 6 : prec;
  if (!shortest && eprec > nd && nd >= dg.exp + 1) eprec = nd;
  if (dg.exp < -4 || dg.exp >= eprec) {
    AppendExp(out, dg, nd - 1, 'e');
    return;
  }
  // Digits may end before the decimal point, as in 1200 with "12", where the difference is -2; the
  // clamp then asks for no decimals.
  AppendFixed(out, dg, std::max(nd - (dg.exp + 1), 0));
}

namespace {

// One parsed verb with its options. A width or prec of -1 means none was given, which differs from
// an explicit precision of 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Pads body (which may begin with a sign) to the width the verb asks for.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  // Width is counted in code points, so UTF-8 continuation bytes are skipped.
  int len = 0;
  for (size_t i = 0; i < body.size(); i++)
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) len++;
  int fill = sp.width > len ? sp.width - len : 0;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric && fill > 0) {
    // Zeros go between the sign and the digits: -42 at width 6 becomes -00042.
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.IsNull() || v.IsMissing()) {
    out += "<nil>";
  } else {
    out.append(v.TypeName());
    out += '=';
    v.AppendText(out);
  }
  out += ')';
}

void FormatInt(std::string& out, int64_t i, const Spec& sp) {
  std::string body;
  // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t as a signed
  // value would overflow.
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  int base = 10;
  switch (sp.verb) {
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  char buf[70];
  auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (sp.verb == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count here, so 42 with precision 5 becomes 00042. An explicit
  // precision also turns off zero padding in the Pad call below, and any remaining width is filled
  // with spaces.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, sp.prec - digits.size(), '0');
  if (i < 0)
    body += '-';
  else if (sp.plus)
    body += '+';
  else if (sp.space)
    body += ' ';
  if (sp.sharp && base == 16) body += sp.verb == 'X' ? "0X" : "0x";
  if (sp.sharp && base == 8) body += '0';
  body += digits;
  Pad(out, body, sp, sp.prec < 0);
}

void FormatText(std::string& out, std::string_view s, const Spec& sp) {
  std::string body;
  switch (sp.verb) {
    case 'q':
      body += base::Quote(s);
      break;
    case 'x':
    case 'X':
      for (unsigned char c : s) {
        body += sp.verb == 'x' ? kHex[c >> 4] : static_cast<char>(std::toupper(kHex[c >> 4]));
        body += sp.verb == 'x' ? kHex[c & 0xF] : static_cast<char>(std::toupper(kHex[c & 0xF]));
      }
      break;
    default:
      if (sp.prec >= 0) {
        // Precision limits runes, not bytes, and the cut falls between whole sequences. An invalid
        // byte counts as one rune.
        size_t i = 0;
        for (int runes = 0; i < s.size() && runes < sp.prec; runes++) {
          char32_t r;
          i += DecodeRune(s, i, r);
        }
        body.append(s.substr(0, i));
      } else {
        body.append(s);
      }
  }
  Pad(out, body, sp, false);
}

void FormatFloat(std::string& out, double d, const Spec& sp) {
  std::string body;
  if (!std::signbit(d) || std::isnan(d)) {
    if (sp.plus)
      body += '+';
    else if (sp.space)
      body += ' ';
  }
  switch (sp.verb) {
    case 'e':
    case 'E':
      // The e and f verbs default to six decimals, while the default case passes -1 on and gets
      // the shortest form.
      AppendFloat(body, d, 'e', sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'f':
    case 'F':
      AppendFloat(body, d, 'f', sp.prec < 0 ? 6 : sp.prec);
      break;
    default:
      AppendFloat(body, d, 'g', sp.prec);
      break;
  }
  if (sp.verb == 'E')
    for (char& c : body) c = c == 'e' ? 'E' : c;
  Pad(out, body, sp, std::isfinite(d));
}

// 'T' is answered before the switch, so it works for any kind. A kind that does not accept the
// verb goes to BadVerb.
void FormatValue(std::string& out, const Value& v, const Spec& sp) {
  using K = Value::Kind;
  char verb = sp.verb;
  if (verb == 'T') {
    Pad(out, v.TypeName(), sp, false);
    return;
  }
  switch (v.kind()) {
    case K::kInt:
      if (verb == 'c') {
        std::string body;
        AppendRune(body, static_cast<char32_t>(v.AsInt()));
        Pad(out, body, sp, false);
      } else if (verb == 'q') {
        std::string body = "'";
        AppendRune(body, static_cast<char32_t>(v.AsInt()));
        body += '\'';
        Pad(out, body, sp, false);
      } else if (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g') {
        // Numbers from JSON data carry no declared type, so a whole number is accepted
        // where a float verb asks for one.
        FormatFloat(out, static_cast<double>(v.AsInt()), sp);
      } else if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' ||
                 verb == 'b') {
        FormatInt(out, v.AsInt(), sp);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case K::kFloat:
      if (verb == 'v' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g')
        FormatFloat(out, v.AsFloat(), sp);
      else
        BadVerb(out, verb, v);
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't')
        Pad(out, v.AsBool() ? "true" : "false", sp, false);
      else
        BadVerb(out, verb, v);
      return;
    case K::kString:
    case K::kHTML:
    case K::kJS:
    case K::kURL:
    case K::kHTMLAttr:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')
        FormatText(out, v.AsString(), sp);
      else
        BadVerb(out, verb, v);
      return;
    case K::kList: {
      // The Spec applies to each element, not to the list as a whole: %3d on 1 and 2 gives [  1
      // 2].
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, e, sp);
      }
      out += ']';
      return;
    }
    case K::kRecord:
      FormatValue(out, Value(v.Fields()), sp);
      return;
    case K::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [key, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        FormatText(out, key, sp);
        out += ':';
        FormatValue(out, e, sp);
      }
      out += ']';
      return;
    }
    case K::kNull:
    case K::kMissing:
      if (verb == 'v')
        Pad(out, "<nil>", sp, false);
      else
        BadVerb(out, verb, v);
      return;
    case K::kFunc:
      if (verb == 'v')
        Pad(out, "func", sp, false);
      else
        BadVerb(out, verb, v);
      return;
  }
}

}  // namespace

// argi counts the arguments used by verbs and by '*', and it may run past the end when some are
// missing; each read of args is therefore guarded by a size check.
void AppendPrintf(std::string& out, std::string_view f, std::span<const Value> args) {
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    // Reads a width or precision, either as digits or from an argument through '*', and leaves the
    // default if neither is present. A '*' uses up its argument even when that is not an integer.
    auto number = [&](int& into) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == Value::Kind::kInt)
          into = static_cast<int>(std::min<int64_t>(args[argi].AsInt(), 1 << 20));
        argi++;
        return;
      }
      if (i >= f.size() || f[i] < '0' || f[i] > '9') return;
      into = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Clamping at every digit keeps the next multiplication by ten within int, however long
        // the number is.
        into = std::min(into * 10 + (f[i] - '0'), 1 << 20);
        i++;
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A point with no digits after it means precision 0, so %.f prints no decimals.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    size_t n = DecodeRune(f, i, verb);
    i += n;
    // Tested before the argument check, so %% neither needs nor uses an argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[argi++];
    // The range test comes first so that isalpha only sees ASCII and the later cast to char loses
    // nothing. The argument is already consumed, so later verbs keep their places.
    if (verb > 0x7F || !std::isalpha(static_cast<int>(verb))) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADVERB)";
      continue;
    }
    sp.verb = static_cast<char>(verb);
    FormatValue(out, arg, sp);
  }
  // Arguments no verb used are listed with type and text, also after the loop stopped at a missing
  // verb.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out.append(args[k].TypeName());
      out += '=';
      args[k].AppendText(out);
    }
    out += ')';
  }
}

}  // namespace panel::tmpl::detail
