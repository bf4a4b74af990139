/*
 * Checks the reply helpers of respond.h, and the redirect, rejectForm and homeOf methods of the
 * page kit, against exact statuses, headers and bodies. A request built by NewRequest goes to the
 * function under test with a Recorder as its writer; Code, Sent and Body then hold what went out,
 * while Header() shows headers set but not yet sent. Kit methods need a whole panel, so those
 * tests build a servertest::Panel. Table tests name the failing row through SCOPED_TRACE. Several
 * tests use the machine itself: temporary files, a shell and its system users.
 */
#include "internal/server/respond.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/server/page_kit.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;
using httpd::httptest::TempDir;

// Each row is sent twice, as browser navigation and as an htmx request, and both must name the
// same address.
TEST(Redirect, CarriesItsParametersAsAQuery) {
  struct Case {
    const char* name;
    const char* url;
    const char *tab, *flash, *err, *job;
    std::string want;
  };
  // Parameters come out sorted by key, whatever their place in the call: job j7 is the last
  // argument yet stands before tab. An address that has a query is continued with "&", one that
  // has none starts with "?". With both flash and err given, err alone is sent.
  const Case cases[] = {
      {"flash only", "/app/users", "", "Saved", "", "", "/app/users?flash=Saved"},
      {"tab joins an existing query", "/app/x?sec=a", "b", "", "", "", "/app/x?sec=a&tab=b"},
      {"err wins over flash", "/app/x", "", "ok", "bad thing", "", "/app/x?err=bad+thing"},
      {"keys in order", "/p", "logs", "", "", "j7", "/p?job=j7&tab=logs"},
      {"nothing to add", "/app/x?y=1", "", "", "", "", "/app/x?y=1"},
      {"reserved bytes encoded", "/p", "", "a&b=c", "", "", "/p?flash=a%26b%3Dc"},
  };
  servertest::Panel p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = NewRequest("POST", "/app/x");
    p.srv->kit->redirect(rec, *r, c.url, c.tab, c.flash, c.err, c.job);
    EXPECT_EQ(rec.Code, 303);
    EXPECT_EQ(rec.Sent.Get("Location"), c.want);

    // A browser follows a 303 inside the htmx request by itself, so htmx would never see the
    // address. HX-Redirect on an empty 204 makes it navigate the whole page instead.
    Recorder hx;
    auto hr = NewRequest("POST", "/app/x", {"HX-Request: true"});
    p.srv->kit->redirect(hx, *hr, c.url, c.tab, c.flash, c.err, c.job);
    EXPECT_EQ(hx.Code, 204);
    EXPECT_EQ(hx.Sent.Get("HX-Redirect"), c.want);
    EXPECT_EQ(hx.Body, "");
  }
}

TEST(Redirect, TellsHtmxOnlyByTheExactHeaderValue) {
  servertest::Panel p;
  Recorder rec;
  // The capital T alone turns this into plain navigation.
  auto r = NewRequest("POST", "/", {"HX-Request: True"});
  p.srv->kit->redirect(rec, *r, "/app", "", "", "", "");
  EXPECT_EQ(rec.Code, 303);
  EXPECT_FALSE(rec.Sent.Has("HX-Redirect"));
}

TEST(IsHXTarget, ComparesTheTargetIdWithoutItsHash) {
  EXPECT_TRUE(isHXTarget(*NewRequest("GET", "/", {"HX-Request: true", "HX-Target: users-table"}),
                         "#users-table"));
  EXPECT_FALSE(isHXTarget(*NewRequest("GET", "/", {"HX-Request: true"}), "#users-table"));
  EXPECT_FALSE(isHXTarget(*NewRequest("GET", "/", {"HX-Request: true", "HX-Target: other"}),
                          "#users-table"));
  // A target header without HX-Request does not count, even though the id matches.
  EXPECT_FALSE(isHXTarget(*NewRequest("GET", "/", {"HX-Target: users-table"}), "#users-table"));
}

TEST(Toast, SetsTheTriggerForHtmxRequestsWithAMessage) {
  Recorder hx;
  toast(hx, *NewRequest("POST", "/", {"HX-Request: true"}), "ok", "Saved <b>");
  EXPECT_EQ(hx.Header().Get("HX-Trigger"),
            "{\"panel:toast\":{\"kind\":\"ok\",\"message\":\"Saved \\u003cb\\u003e\"}}");
  Recorder plain;
  toast(plain, *NewRequest("POST", "/"), "ok", "Saved");
  EXPECT_FALSE(plain.Header().Has("HX-Trigger"));
  Recorder empty;
  toast(empty, *NewRequest("POST", "/", {"HX-Request: true"}), "ok", "");
  EXPECT_FALSE(empty.Header().Has("HX-Trigger"));
}

TEST(TabOf, GivesAnAllowedTabOrTheDefault) {
  struct Case {
    const char* name;
    const char* target;
    std::string want;
  };
  const std::vector<std::string> allowed = {"logs", "settings"};
  // "%20logs%20" decodes to " logs " and matches after trimming. The default "main" is not in
  // allowed and is still returned, so the default itself is not checked against the list.
  const Case cases[] = {
      {"trimmed", "/p?tab=%20logs%20", "logs"},
      {"not allowed", "/p?tab=other", "main"},
      {"case matters", "/p?tab=Logs", "main"},
      {"none", "/p", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tabOf(*NewRequest("GET", c.target), "main", allowed), c.want);
  }
}

// A request body held in memory.
class StringBody : public httpd::BodyReader {
 public:
  explicit StringBody(std::string s) : s(std::move(s)) {}
  // Copies at most n bytes from where the last call stopped. Once the text is used up k is 0,
  // which is how the end of the body is told.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s.size() - off);
    std::copy_n(s.data() + off, k, buf);
    off += k;
    return k;
  }

 private:
  std::string s;
  // Bytes already handed out; it never passes s.size(), so the subtraction in Read cannot wrap.
  size_t off = 0;
};

TEST(TabOf, PrefersThePostedForm) {
  auto r = NewRequest("POST", "/p?tab=logs", {"Content-Type: application/x-www-form-urlencoded"});
  r->Body = std::make_unique<StringBody>("tab=settings");
  // The length of "tab=settings", 4 + 8 bytes; change it together with the text.
  r->ContentLength = 12;
  EXPECT_EQ(tabOf(*r, "main", {"logs", "settings"}), "settings");
}

TEST(PageNotice, ReadsTrimmedNoticesFromTheQuery) {
  web::Page page;
  pageNotice(*NewRequest("GET", "/p?flash=%20ok%20"), page);
  EXPECT_EQ(page.Flash, "ok");
  EXPECT_EQ(page.Err, "");
}

TEST(WriteJSON, EscapesMarkupAndEndsWithALineFeed) {
  Recorder rec;
  // Set beforehand to show that writeJSON replaces a type already chosen.
  rec.Header().Set("Content-Type", "text/html");
  writeJSON(rec, std::string("<b>"));
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body, "\"\\u003cb\\u003e\"\n");

  Recorder status;
  writeJSONStatus(status, 409, std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(status.Code, 409);
  EXPECT_EQ(status.Body, "{\"a\":1,\"b\":2}\n");
}

TEST(HttpErr, AnswersPlainTextWithNosniff) {
  Recorder rec;
  httpErr(rec, base::Error("bad input"));
  EXPECT_EQ(rec.Code, 400);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.Sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.Body, "bad input\n");
}

TEST(Atoi, ParsesTrimmedDecimalIntegers) {
  struct Case {
    const char* in;
    int64_t atoi, atoiDefault;
  };
  // The fallback passed below is 10, not 0, so that a rejected text can be told from one read as
  // zero: "0x10" gives 10, hence it is refused whole rather than read up to the x. Values beyond
  // int64_t also give the fallback and are not cut to the nearest limit.
  const Case cases[] = {
      {" 42 ", 42, 42},
      {"+5", 5, 5},
      {"-3", 0, -3},
      {"abc", 0, 10},
      {"1_000", 0, 10},
      {"0x10", 0, 10},
      {"", 0, 10},
      {"+", 0, 10},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"99999999999999999999", 0, 10},
      {"-99999999999999999999", 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi(c.in), c.atoi);
    EXPECT_EQ(atoiDefault(c.in, 10), c.atoiDefault);
    EXPECT_EQ(atoiOr(c.in, 10), c.atoiDefault);
  }
}

TEST(FileExists, FollowsLinksAndRejectsDirectories) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "file", "x", 0600));
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  // symlink does not look at its target, so a link to nothing can be made.
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(fileExists(dir / "file"));
  EXPECT_TRUE(fileExists(dir / "link"));
  EXPECT_FALSE(fileExists(dir / "dangling"));
  EXPECT_FALSE(fileExists(dir.path.string()));
  EXPECT_FALSE(fileExists(dir / "missing"));
}

TEST(FirstVersionToken, FindsTheFirstDottedNumber) {
  struct Case {
    const char* output;
    int exit;
    std::string want;
  };
  // Only the ends of a field are stripped, so "9.18.28-1-Debian" keeps its suffix. "2024" starts
  // with a digit but has no dot, and "1.2" is dropped because the command exits with 1.
  const Case cases[] = {
      {"BIND 9.18.28-1-Debian (Extended Support Version)", 0, "9.18.28-1-Debian"},
      {"Exim version 4.96 #2", 0, "4.96"},
      {"ProFTPD Version 1.3.8", 0, "1.3.8"},
      {"node v20.11.1", 0, "20.11.1"},
      {"version 2024", 0, ""},
      {"tool 1.2", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The text stands in single quotes for the shell, which keeps "#2" and the parentheses
    // literal; a row must not hold a single quote.
    EXPECT_EQ(firstVersionToken({"sh", "-c", fmt::format("echo '{}'; exit {}", c.output, c.exit)}),
              c.want);
  }
  EXPECT_EQ(firstVersionToken({"/nonexistent/tool", "--version"}), "");
}

TEST(UnitActive, IsFalseForABlankUnitName) {
  EXPECT_FALSE(unitActive(""));
  EXPECT_FALSE(unitActive("   "));
}

TEST(RejectForm, Answers422OnlyToHtmx) {
  servertest::Panel p;
  web::Page page;
  page.Title = "Form";
  Recorder hx;
  auto hr = NewRequest("POST", "/", {"HX-Request: true"});
  p.srv->kit->rejectForm(hx, *hr, "section", "section", page);
  EXPECT_EQ(hx.Code, 422);
  EXPECT_EQ(hx.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  Recorder plain;
  auto r = NewRequest("POST", "/");
  p.srv->kit->rejectForm(plain, *r, "section", "section", page);
  EXPECT_EQ(plain.Code, 200);
  EXPECT_NE(plain.Body.find("Form"), std::string::npos);
}

TEST(HomeOf, PrefersTheAccountHomeAndNeedsASystemUser) {
  servertest::Panel p;
  // No account is saved yet, so this answer comes from the system user alone.
  auto root = p.srv->kit->homeOf("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0);
  model::Account a;
  a.Username = "root";
  a.Home = "/srv/hosted/root";
  ASSERT_TRUE(state::Save(*p.srv->store, "accounts", "root", a));
  EXPECT_EQ(p.srv->kit->homeOf("root")->home, "/srv/hosted/root");
  // The record exists under this key, but the system has no such user, so the lookup fails.
  ASSERT_TRUE(state::Save(*p.srv->store, "accounts", "nosuchuser-x", a));
  EXPECT_FALSE(p.srv->kit->homeOf("nosuchuser-x"));
}

// A kept natural order holds only while the names are those it was sorted for: a list of the
// same length with one name changed, added or gone is sorted afresh, as naturalShown sorts it.
TEST(NaturalOrder, IsKeptOnlyForTheSameNames) {
  struct Row {
    std::string name, owner;
  };
  // One object serves the whole table, so each row meets the order kept from the row before it;
  // the sequence of rows is part of the test.
  NaturalOrder order;
  auto shown = [&](const std::vector<Row>& rows, std::string_view q) {
    // The same text fills Text and Lowered, so a query in the table has to be lower case.
    ListSearch search{std::string(q), std::string(q)};
    auto name = [](const Row& r) -> std::string_view { return r.name; };
    // Returns a temporary list; the const reference in searchFinds keeps it alive while it is
    // searched.
    auto texts = [](const Row& r) { return std::vector<std::string>{r.name, r.owner}; };
    std::vector<std::string> kept, sorted;
    for (const Row* r : naturalShown(order, rows, search, name, texts)) kept.push_back(r->name);
    for (const Row* r : naturalShown(rows, search, name, texts)) sorted.push_back(r->name);
    EXPECT_EQ(kept, sorted);
    return kept;
  };
  // Out of order on purpose: the natural order is places 2, 1, 0, while plain text order would put
  // z10 before z2.
  std::vector<Row> rows = {{"z10.test", "bob"}, {"z2.test", "ann"}, {"z1.test", "bob"}};
  // The row with one name changed keeps the length at three. Had the old places 2, 1, 0 been
  // reused there, the result would be z30, z2, z10 instead of z2, z10, z30.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"first view", rows, "", {"z1.test", "z2.test", "z10.test"}},
      {"the same names again", rows, "", {"z1.test", "z2.test", "z10.test"}},
      {"searched by owner", rows, "bob", {"z1.test", "z10.test"}},
      {"one name changed",
       {{"z10.test", "bob"}, {"z2.test", "ann"}, {"z30.test", "bob"}},
       "",
       {"z2.test", "z10.test", "z30.test"}},
      {"one added",
       {{"z10.test", "bob"}, {"z2.test", "ann"}, {"z30.test", "bob"}, {"a.test", "ann"}},
       "",
       {"a.test", "z2.test", "z10.test", "z30.test"}},
      {"one gone", {{"z10.test", "bob"}, {"z2.test", "ann"}}, "", {"z2.test", "z10.test"}},
      {"none", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.rows, c.q), c.want);
  }
}

}  // namespace
}  // namespace panel::server
