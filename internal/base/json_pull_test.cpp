/*
 * Tests the pull reader from both sides: which texts it accepts or refuses and with what reason,
 * and what it hands to a caller walking the text. The refusal helper drives the first kind through
 * skip and atEnd, so that nearly every scanning path is reached without a document being built.
 * The other tests call the typed reads directly and compare decoded strings, number texts, the
 * order of members and the offset of a fault.
 */
#include "internal/base/json_pull.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace panel::base {
namespace {

// Passes over one whole text as a value; the reason of the refusal, empty when it reads.
std::string refusal(std::string_view text, JSONPullOptions opts = {}) {
  // A fault gives the reader's own reason. "left over" is this helper's word for a value that read
  // well with more text behind it, since skip alone does not look past the value.
  JSONPull in(text, opts);
  if (!in.skip()) return std::string(in.error());
  if (!in.atEnd()) return "left over";
  return "";
}

// Reasons are compared word for word, so rewording one in the reader means changing it here. Some
// follow from the order of the checks: in [1,] the comma promises an element, and the closing
// bracket is then tried as a number, hence "expected a number". The last case opens far more lists
// than the default depth of 512, so it must be refused at the 513th instead of recursing on.
TEST(JSONPull, ReadsJSONAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // the reason, empty when the text reads
  } cases[] = {
      {"every kind", R"({"a":[1,-2.5e3,0,-0,1E+2,true,false,null,"s",{},[]],"b":{"c":{}}})", ""},
      {"white space everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : null }\n ", ""},
      {"a bare value", "\"x\"", ""},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", ""},
      {"nothing", "", "expected a value"},
      {"only blanks", " \n", "expected a value"},
      {"cut short", R"({"a":1)", "expected ',' or '}'"},
      {"cut inside a list", "[1", "expected ',' or ']'"},
      {"a name that is no string", "{a:1}", "expected a member name"},
      {"no colon", R"({"a" 1})", "expected ':'"},
      {"a trailing comma", R"({"a":1,})", "expected a member name"},
      {"a trailing comma in a list", "[1,]", "expected a number"},
      {"a misspelt literal", "tru", "expected a value"},
      {"a bare minus", "-", "expected a number"},
      {"a leading zero", "01", "left over"},
      {"no integer digits", ".5", "expected a number"},
      {"no fraction digits", "1.", "invalid number"},
      {"no exponent digits", "1e+", "invalid number"},
      {"unterminated string", "\"abc", "unterminated string"},
      {"unterminated after an escape", "\"a\\", "unterminated string"},
      {"a control character", "\"a\x01\"", "control character in a string"},
      {"a raw line feed", "\"a\nb\"", "control character in a string"},
      {"an unknown escape", R"("\q")", "invalid escape"},
      {"a short unicode escape", R"("\u12")", "invalid escape"},
      {"a unicode escape that is no hex", R"("\u12g4")", "invalid escape"},
      {"a lone high surrogate", R"("\ud800")", "lone surrogate"},
      {"a lone low surrogate", R"("\udc00")", "lone surrogate"},
      {"a high surrogate with no low one", R"("\ud83d\u0041")", "lone surrogate"},
      {"a byte that begins no character", "\"\xff\"", "invalid UTF-8 in a string"},
      {"an overlong form", "\"\xc0\xaf\"", "invalid UTF-8 in a string"},
      {"an encoded surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in a string"},
      {"past the last character", "\"\xf4\x90\x80\x80\"", "invalid UTF-8 in a string"},
      {"a cut character", "\"\xe2\x82\"", "invalid UTF-8 in a string"},
      {"text after the value", "{} x", "left over"},
      {"nesting without end", std::string(100000, '[') + std::string(100000, ']'),
       "nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.text), c.refused);
  }
}

TEST(JSONPull, KeepsTheBytesOfStringsWhenTheyNeedNotBeText) {
  JSONPullOptions bytes{.checkUTF8 = false};
  for (std::string raw : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "a\xe2\x82"}) {
    SCOPED_TRACE(raw);
    // The escape at the end keeps the reader from returning a plain view of the text, so the odd
    // bytes have to survive the copy into its buffer as well.
    std::string text = "\"" + raw + "\\n\"";
    EXPECT_EQ(refusal(text), "invalid UTF-8 in a string");
    JSONPull in(text, bytes);
    std::string_view v;
    ASSERT_TRUE(in.string(v)) << in.error();
    EXPECT_EQ(v, raw + "\n");
  }
  // Escapes and control characters are refused either way.
  EXPECT_EQ(refusal("\"\xff\x01\"", bytes), "control character in a string");
  // The option covers raw bytes only; half of a surrogate pair written as an escape stands for no
  // character in either mode.
  EXPECT_EQ(refusal(R"("\ud83d")", bytes), "lone surrogate");
}

TEST(JSONPull, DecodesStringsAndNumbers) {
  struct Case {
    std::string text;
    std::string want;
  } strings[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00E9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
      {"\"caf\xc3\xa9 \\n \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \n \xf0\x9f\x98\x80"},
  };
  for (const Case& c : strings) {
    SCOPED_TRACE(c.text);
    JSONPull in(c.text);
    std::string_view v;
    ASSERT_TRUE(in.string(v)) << in.error();
    EXPECT_EQ(v, c.want);
    // Reaching the end shows that the closing quote was consumed too, both for plain views and for
    // decoded strings.
    EXPECT_TRUE(in.atEnd());
  }
  struct Num {
    const char* text;
    std::string_view want;
    bool integral;
  } numbers[] = {
      {" 0", "0", true},           {"-12", "-12", true},
      {"18446744073709551616", "18446744073709551616", true},
      {"1.5", "1.5", false},       {"-0.0e-7", "-0.0e-7", false},
      {"2E10", "2E10", false},
  };
  for (const Num& n : numbers) {
    SCOPED_TRACE(n.text);
    JSONPull in(n.text);
    std::string_view v;
    // Starts as the opposite of the expected answer, so the check below passes only if number
    // really sets it.
    bool integral = !n.integral;
    ASSERT_TRUE(in.number(v, integral)) << in.error();
    EXPECT_EQ(v, n.want);
    EXPECT_EQ(integral, n.integral);
  }
  // The typed reads do not convert: a quoted 5 is no number and a bare 5 is no string.
  JSONPull word("\"5\"");
  std::string_view v;
  bool integral = false;
  EXPECT_FALSE(word.number(v, integral));
  EXPECT_EQ(word.error(), "expected a number");
  JSONPull num("5");
  EXPECT_FALSE(num.string(v));
  EXPECT_EQ(num.error(), "expected a string");
}

// A member's name stays as it was read while its value, escaped strings and all, is read.
TEST(JSONPull, WalksObjectsAndListsInOrder) {
  // The first member has an escape in both its name and its value, so both are decoded. With one
  // buffer for the two, the value would overwrite the name that key still views when the pair is
  // stored.
  JSONPull in(R"({"k\u00e9y":"v\u00e9","list":[ "a\n", "b" ],"n":null,"o":{"x\"":1}})");
  std::vector<std::pair<std::string, std::string>> got;
  bool ok = in.object([&](std::string_view key) {
    std::string name(key);
    if (name == "list") {
      return in.array([&] {
        std::string_view v;
        if (!in.string(v)) return false;
        got.emplace_back(std::string(key), std::string(v));
        return true;
      });
    }
    // When the value is something else, null leaves it unread, so the checks below can still try
    // an object and then a string.
    if (in.null()) {
      got.emplace_back(std::string(key), "null");
      return true;
    }
    if (in.peek() == '{') {
      // The pair is stored before skip runs, because the names inside the nested object are read
      // in turn and end the time for which key is valid.
      got.emplace_back(std::string(key), "{");
      return in.skip();
    }
    std::string_view v;
    if (!in.string(v)) return false;
    got.emplace_back(std::string(key), std::string(v));
    return true;
  });
  ASSERT_TRUE(ok) << in.error();
  EXPECT_TRUE(in.atEnd());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"k\xc3\xa9y", "v\xc3\xa9"},
                                                                    {"list", "a\n"},
                                                                    {"list", "b"},
                                                                    {"n", "null"},
                                                                    {"o", "{"}}));
}

// An object counts towards the depth like a list: {"a":[{}]} opens three containers and just fits
// a limit of three, while one more inside it is refused.
TEST(JSONPull, RefusesNestingPastItsDepth) {
  JSONPullOptions three{.maxDepth = 3};
  EXPECT_EQ(refusal("[[[]]]", three), "");
  EXPECT_EQ(refusal(R"({"a":[{}]})", three), "");
  EXPECT_EQ(refusal("[[[[]]]]", three), "nesting too deep");
  EXPECT_EQ(refusal(R"({"a":[{"b":[]}]})", three), "nesting too deep");
  // Closed containers count no more: siblings reach the same depth again.
  EXPECT_EQ(refusal("[[[]],[[]],[[1]]]", three), "");
}

// The first fault is the one reported, with where the reader stood; a caller's refusal goes
// the same way.
TEST(JSONPull, ReportsTheFirstFaultAndWhere) {
  JSONPull in(R"({"a":1,"b":tru})");
  EXPECT_FALSE(in.skip());
  // A later fail returns false as well but does not replace the reason already recorded.
  EXPECT_FALSE(in.fail("the caller's"));
  EXPECT_EQ(in.error(), "expected a value");
  // The misspelt literal begins at byte 11, counting from 0, and a failed literal does not move
  // the position.
  EXPECT_EQ(in.offset(), 11u);

  JSONPull own(R"({"size":"3"})");
  bool ok = own.object([&](std::string_view) {
    // peek passes only white space, so the kind of the value can be tested repeatedly before any
    // of it is read.
    if (own.peek() != '-' && (own.peek() < '0' || own.peek() > '9'))
      return own.fail("a size that is no number");
    return own.skip();
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(own.error(), "a size that is no number");
  // The caller refused before reading the value, so the position is still on its opening quote,
  // just after the colon at 7.
  EXPECT_EQ(own.offset(), 8u);
}

}  // namespace
}  // namespace panel::base
