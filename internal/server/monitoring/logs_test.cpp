// The log viewer's routes through a started panel, over a private /var/log and the service
// manager stand-in's journal.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logview/logview.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using system::testing::WriteFile;

// Both ends are included: numberedLines(1, 30) gives "entry 1" to "entry 30", each with its
// newline, and from above to gives an empty string.
std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "entry " + std::to_string(i) + "\n";
  return out;
}

// Checks the role first, then a table of requests with their exact bodies, then the rotation list
// and the download headers, all over three small files written before the panel starts.
TEST(LogsPage, RefusalsReadsAndSearch) {
  system::testing::InSandbox([] {
    WriteFile("/var/log/syslog", numberedLines(1, 30));
    // Rotation 3 exists without 1 or 2, so the list and the read must cope with a gap in the
    // numbers.
    WriteFile("/var/log/syslog.3", "plain three\n");
    // This file is not empty but holds only white space, which must read as the same note as a
    // missing one.
    WriteFile("/var/log/auth.log", " \n\t\n");
    Panel p;
    // Only the files of this sandbox; no journal unit counts as installed.
    *p.srv->logCatalog =
        logview::Catalog({.root = "", .unitFound = [](std::string_view) { return false; }});
    std::string admin = p.Cookie("root", "admin"), user = p.Cookie("bob", "user");
    p.AddAccount("bob");
    auto get = [&](const std::string& cookie, const std::string& path) {
      return p.Do("GET", path, {"-H", "Cookie: " + cookie});
    };

    // Each request is otherwise valid, so the 403 can only come from the role check.
    for (const char* path : {"/app/logs/stream?src=syslog", "/app/logs/rotations?src=syslog",
                             "/app/logs/read?src=syslog", "/app/logs/search?q=entry"}) {
      SCOPED_TRACE(path);
      Reply r = get(user, path);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(base::TrimSpace(r.body), "forbidden");
    }

    struct Case {
      const char* name;
      const char* path;
      int status;
      std::string body;
    };
    // Bodies are compared whole. JSON keys appear in alphabetical order (label, line, src) because
    // nlohmann::json sorts them, and the newline after each JSON body is not part of what dump
    // returns. With lines=3 the expected text has two entries, 29 and 30: the file ends in a
    // newline, and the empty piece after it takes up the third place. The value "abc" is no count
    // and falls back to the default, which is more than the 30 lines there are, so the whole file
    // comes back.
    const Case cases[] = {
        {"unknown source", "/app/logs/read?src=nope", 400, "unknown log source\n"},
        {"unknown source streams nothing", "/app/logs/stream?src=nope", 400,
         "unknown log source\n"},
        {"bad rotation", "/app/logs/read?src=syslog&rot=x", 200, "(bad rotation)"},
        {"trimmed parameters", "/app/logs/read?src=%20syslog%20&rot=%203&lines=5", 200,
         "plain three\n"},
        {"last lines", "/app/logs/read?src=syslog&lines=3", 200, "entry 29\nentry 30\n"},
        {"bad count reads 1000", "/app/logs/read?src=syslog&lines=abc", 200, numberedLines(1, 30)},
        {"white space only", "/app/logs/read?src=auth", 200, "(no log entries)"},
        {"missing file", "/app/logs/read?src=kern", 200, "(no log entries)"},
        {"short query", "/app/logs/search?q=%20a%20", 200,
         R"({"hits":[],"note":"Enter at least 2 characters."})"
         "\n"},
        {"unknown source has no rotations", "/app/logs/rotations?src=nope", 200,
         R"({"rotations":[]})"
         "\n"},
        {"no hits", "/app/logs/search?q=absent", 200,
         R"({"hits":[],"truncated":false})"
         "\n"},
        {"hits of one source", "/app/logs/search?q=entry%2030&src=syslog", 200,
         R"j({"hits":[{"label":"System log (syslog)","line":"entry 30","src":"syslog"}],)j"
         R"j("truncated":false})j"
         "\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = get(admin, c.path);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }

    Reply rots = get(admin, "/app/logs/rotations?src=syslog");
    auto j = base::ParseJSONText(rots.body, false);
    ASSERT_TRUE(j.is_object()) << rots.body;
    EXPECT_EQ(j["kind"], "file");
    // syslog and syslog.3 make two entries. The size is asserted first because the checks below
    // read element 1.
    ASSERT_EQ(j["rotations"].size(), 2u) << rots.body;
    EXPECT_EQ(j["rotations"][1]["key"], "3");
    EXPECT_EQ(j["rotations"][1]["live"], false);

    Reply dl = get(admin, "/app/logs/read?src=syslog&lines=1&download=1");
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"syslog.log\"");
    EXPECT_EQ(dl.header.Get("Content-Type"), "text/plain; charset=utf-8");
    // An empty download value counts as absent, so the same read comes without the attachment
    // header.
    Reply plain = get(admin, "/app/logs/read?src=syslog&lines=1&download=");
    EXPECT_EQ(plain.header.Get("Content-Disposition"), "");
  });
}

// The journal sources read the service manager's journal: the stand-in's here.
TEST(LogsPage, JournalReadsAndTheLiveTailOfAFile) {
  base::TempDir dir("logs-test");
  system::testing::InSandbox([&] {
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    ::setenv("SVCMAN_STATE", (dir.path() + "/state").c_str(), 1);
    ::setenv("SVCMAN_ROOT", (dir.path() + "/root").c_str(), 1);
    WriteFile(dir.path() + "/root/etc/systemd/system/panel.service",
              "[Service]\nType=oneshot\n"
              "ExecStart=/bin/sh -c 'for i in 1 2 3 4 5 6 7 8 9; do echo journal line $i; done'\n");
    auto started = system::RunOutputFull("systemctl", {"start", "panel"});
    ASSERT_TRUE(started.err) << started.text;
    Panel p;
    std::string admin = p.Cookie("root", "admin");

    Reply five = p.Do("GET", "/app/logs/read?src=panel&lines=5", {"-H", "Cookie: " + admin});
    EXPECT_EQ(five.status, 200);
    EXPECT_NE(five.body.find("journal line 9"), std::string::npos) << five.body;
    EXPECT_EQ(five.body.find("journal line 4"), std::string::npos) << five.body;
    EXPECT_EQ(logview::capLines(five.body, 100).size(), 5u) << five.body;

    // The unit is known to the service manager, so it is listed; an unknown unit is not.
    std::vector<std::string> ids;
    for (const logview::LogGroup& g : logview::logSourceGroups(*p.srv->logCatalog))
      for (const logview::LogSourceRow& r : g.Sources) ids.push_back(r.ID);
    // kern is not in this list, yet the stream below is opened with src=kern: the catalogue finds
    // a source by its ID even when it is not listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"panel", "journal"}));

    Reply found = p.Do("GET", "/app/logs/search?q=line%207&src=panel", {"-H", "Cookie: " + admin});
    EXPECT_NE(found.body.find("journal line 7"), std::string::npos) << found.body;

    // A live tail of a file that does not exist yet: created, appended to, then truncated.
    std::string cmd = "curl -skN --http1.1 -H " + servertest::shellQuote("Cookie: " + admin) + " " +
                      servertest::shellQuote(p.https->URL("/app/logs/stream?src=kern"));
    // The -N in the command turns off curl's output buffering, without which short events could
    // stay in curl while WaitFor waits for them.
    httpd::httptest::Follow stream(cmd);
    WriteFile("/var/log/kern.log", "first\r\nsecond\n");
    ASSERT_TRUE(stream.WaitFor("data: second\n")) << stream.Text();
    // The first line was written with \r\n and must arrive without the carriage return. It
    // precedes "second", so it is already in the text once that has been seen.
    EXPECT_NE(stream.Text().find("data: first\n"), std::string::npos) << stream.Text();
    std::ofstream("/var/log/kern.log", std::ios::app) << "third\n";
    ASSERT_TRUE(stream.WaitFor("data: third\n")) << stream.Text();
    // The file held 20 bytes and now holds 4, so a follower that stayed at its old offset would
    // not see "new"; it has to notice the shrinking and read from the start.
    WriteFile("/var/log/kern.log", "new\n");
    ASSERT_TRUE(stream.WaitFor("data: new\n")) << stream.Text();

    std::string jcmd = "curl -skN --http1.1 -H " + servertest::shellQuote("Cookie: " + admin) +
                       " " + servertest::shellQuote(p.https->URL("/app/logs/stream?src=panel"));
    httpd::httptest::Follow journal(jcmd);
    ASSERT_TRUE(journal.WaitFor("journal line 9")) << journal.Text();
  });
}

}  // namespace
}  // namespace panel::server
