/*
 * Checks the splitter on two levels: whole scripts through Split, compared statement by statement,
 * and the scanners behind it by the position they return. Both tests loop over a table of named
 * rows, and a mismatch is reported with the row's name while the remaining rows still run.
 */
#include "internal/sqlsplit/sqlsplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel::sqlsplit {
namespace {

using List = std::vector<std::string>;

// Several rows pin down what follows from reading MySQL and PostgreSQL syntax at once. In a$b$c
// the scanner takes $b$ as a tag, finds no second one and swallows the rest, so the semicolon
// after t does not cut. In the DELIMITER row the two $$ form one dollar quote that hides the
// semicolon after SELECT 1, and the last semicolon alone ends the statement. In 5--3; the comment
// hides the first semicolon, as it runs up to the newline.
TEST(Split, EdgeCases) {
  struct Case {
    const char* name;
    std::string script;
    List want;
  } cases[] = {
      {"empty", "", {}},
      {"only blanks and semicolons", " \n;\t;; \r\n", {}},
      {"two statements, the last without ;", "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"empty statements add nothing", "SELECT 1;;\n;SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"; in quotes", "SELECT 'a;b', \"c;d\", `e;f`; X", {"SELECT 'a;b', \"c;d\", `e;f`", "X"}},
      {"doubled and escaped quotes",
       "SELECT 'It''s;', 'a\\';b'; Y",
       {"SELECT 'It''s;', 'a\\';b'", "Y"}},
      {"doubled backtick", "SELECT `a``;b`; Z", {"SELECT `a``;b`", "Z"}},
      {"backslash in backticks is plain", "SELECT `a\\`; SELECT 2", {"SELECT `a\\`", "SELECT 2"}},
      {"comment line stays before its statement",
       "-- first\nSELECT 1; SELECT 2",
       {"-- first\nSELECT 1", "SELECT 2"}},
      {"comment after the last ;", "SELECT 1;\n-- done", {"SELECT 1", "-- done"}},
      {"dashes begin a comment without a blank",
       "SELECT 5--3;\nSELECT 2;",
       {"SELECT 5--3;\nSELECT 2"}},
      {"single dash is plain", "SELECT 5-3; SELECT 2", {"SELECT 5-3", "SELECT 2"}},
      {"hash comment, also for PostgreSQL",
       "SELECT 1 # x; y\nSELECT 2;",
       {"SELECT 1 # x; y\nSELECT 2"}},
      {"hash in a word", "SELECT a#b; c\nd", {"SELECT a#b; c\nd"}},
      {"block comment with ;",
       "/* a; b */ SELECT 1; SELECT 2",
       {"/* a; b */ SELECT 1", "SELECT 2"}},
      {"block comments do not nest", "/* a /* b */ c */; d", {"/* a /* b */ c */", "d"}},
      {"/*/ does not close", "/*/ ; */ SELECT 1; 2", {"/*/ ; */ SELECT 1", "2"}},
      {"slash alone is plain", "SELECT 4/2; SELECT 3", {"SELECT 4/2", "SELECT 3"}},
      {"function body between $$",
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 'x;'; END $$ LANGUAGE plpgsql; SELECT "
       "f()",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 'x;'; END $$ LANGUAGE plpgsql",
        "SELECT f()"}},
      {"named tag", "SELECT $q$a;$$;b$q$; 2", {"SELECT $q$a;$$;b$q$", "2"}},
      {"parameter is no dollar quote", "SELECT $1, $2 ; SELECT $1", {"SELECT $1, $2", "SELECT $1"}},
      {"$1$ is a tag", "SELECT $1$;$1$; 2", {"SELECT $1$;$1$", "2"}},
      {"$ in a word opens an unclosed quote",
       "SELECT a$b$c FROM t; SELECT 2",
       {"SELECT a$b$c FROM t; SELECT 2"}},
      {"$ at the end", "SELECT $", {"SELECT $"}},
      {"PostgreSQL 'C:\\' escapes the quote",
       "SELECT 'C:\\'; SELECT 1'; SELECT 2",
       {"SELECT 'C:\\'; SELECT 1'", "SELECT 2"}},
      {"no client commands",
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;",
       {"DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER"}},
      {"unclosed quote takes the rest", "SELECT 1; SELECT 'a; b", {"SELECT 1", "SELECT 'a; b"}},
      {"unclosed block comment", "SELECT 1; /* x; y", {"SELECT 1", "/* x; y"}},
      {"trailing backslash", "SELECT 'a\\", {"SELECT 'a\\"}},
      {"bad UTF-8 becomes U+FFFD",
       "SELECT '\xff'; SELECT 'é\xc3'",
       {"SELECT '\xEF\xBF\xBD'", "SELECT 'é\xEF\xBF\xBD'"}},
      {"unicode spaces trimmed", "\xC2\xA0\xE2\x80\x83SELECT 1\xE3\x80\x80\xC2\x85;", {"SELECT 1"}},
      {"multi-byte text kept", "SELECT 'ü;ß' ; SELECT '日本'", {"SELECT 'ü;ß'", "SELECT '日本'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.script), c.want);
  }
}

// Calls the scanners directly, since Split shows their results only through where it cuts. For
// 'a\'b'c with escapes on, the scan jumps from the backslash at 2 to 4 and ends after the quote at
// 5, giving 6; with escapes off the quote at 3 closes the run, giving 4.
TEST(Split, Scanners) {
  struct Case {
    const char* name;
    // A plain function pointer with two parameters. scanQuoted has three, and a default argument
    // is not part of a function's type, so it goes in through the captureless lambdas below, which
    // convert to this pointer.
    size_t (*scan)(std::string_view, size_t);
    std::string text;
    // want equals from when no dollar tag starts there, and the text's size when the run is
    // unclosed.
    size_t from, want;
  };
  auto quoted = [](std::string_view s, size_t p) { return scanQuoted(s, p); };
  auto plain = [](std::string_view s, size_t p) { return scanQuoted(s, p, false); };
  const Case cases[] = {
      {"quoted run ends after its quote", quoted, "x'ab'c", 1, 5},
      {"unclosed quoted run", quoted, "'ab", 0, 3},
      {"a backslash escapes the quote", quoted, "'a\\'b'c", 0, 6},
      {"a backslash that does not escape", plain, "'a\\'b'c", 0, 4},
      {"block comment", scanBlockComment, "/* a */b", 0, 7},
      {"no tag", scanDollar, "$1, x", 0, 0},
      {"empty tag", scanDollar, "$$a$$b", 0, 5},
      {"tag never closed", scanDollar, "$t$abc", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scan(c.text, c.from), c.want);
  }
}

}  // namespace
}  // namespace panel::sqlsplit
