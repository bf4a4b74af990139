// Refusals with a tool's output: the page's words in front, the tool's lines behind
// "Show details".

#include "internal/web/refusal.h"

#include <gtest/gtest.h>

#include "internal/web/templates_testing.h"

namespace panel::web {
namespace {

// Runs SplitRefusal over one message per row: tool output after the page's words, between them or
// alone, and text that merely resembles tool output. An empty text marks a row where the tool's
// output was the whole message.
TEST(Refusal, SplitsToolOutputFromThePagesWords) {
  struct Case {
    const char* name;
    const char* msg;
    const char* text;
    ToolKind kind;
  };
  const Case cases[] = {
      {"openssl code after the panel's words",
       "certificate and key do not match: no certificate: error:0680009B:asn1 encoding "
       "routines::too long",
       "certificate and key do not match: no certificate", ToolKind::kOpenSSL},
      {"openssl code in parentheses",
       "couldn't read the certificate (error:0480006C:PEM "
       "routines::no start line)",
       "couldn't read the certificate", ToolKind::kOpenSSL},
      {"openssl code alone", "error:0680009B:asn1 encoding routines::too long", "",
       ToolKind::kOpenSSL},
      {"psql result table before the server's error",
       "apply access level: set_config\n------------\n \n(1 row)\n\n"
       "psql:<stdin>:4: ERROR:  role \"alice_ro\" does not exist",
       "apply access level: role \"alice_ro\" does not exist", ToolKind::kPsql},
      {"psql result table alone", " set_config \n------------\n \n(1 row)\n", "", ToolKind::kPsql},
      {"plain words pass through", "error: the name is taken", "error: the name is taken",
       ToolKind::kNone},
      {"a rule without a row count is no table", "names:\n-----\nalice", "names:\n-----\nalice",
       ToolKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refusal r = SplitRefusal(c.msg);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.kind, c.kind);
    // The detail must be present exactly when a tool was recognised. Its wording is not compared
    // here, only printed when the check fails.
    EXPECT_EQ(r.detail.empty(), c.kind == ToolKind::kNone) << r.detail;
  }
}

// Follows the same split into the markup of ui/flash: the page's words stay in the notice and the
// tool's code moves into the details element.
TEST(Refusal, FlashKeepsTheToolsLineBehindShowDetails) {
  std::string html = webtest::render(
      R"({{template "ui/flash" (dict "err" "no certificate: error:0680009B:asn1 encoding routines::too long")}})");
  EXPECT_TRUE(webtest::contains(
      html,
      R"(<div class="notice err" role="alert">no certificate<details class="notice-details">)"))
      << html;
  EXPECT_TRUE(webtest::contains(html, "<summary>Show details</summary>")) << html;
  // The detail holds the whole message, with the page's own words in front of the OpenSSL code.
  EXPECT_TRUE(webtest::contains(
      html,
      R"(<pre class="notice-detail">no certificate: error:0680009B:asn1 encoding routines::too long</pre>)"))
      << html;

  // A code with no words before it leaves the text empty, so the notice needs a general sentence
  // to stand in front of the details.
  std::string bare = webtest::render(
      R"({{template "ui/flash" (dict "err" "error:0680009B:asn1 encoding routines::too long")}})");
  EXPECT_TRUE(webtest::contains(bare, "The request was refused; the details below say why."))
      << bare;
}

}  // namespace
}  // namespace panel::web
