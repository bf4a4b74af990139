#pragma once
// Test fixture of the server tests: a panel built by New on a temporary root, served over HTTPS
// on a free loopback port, with session cookies minted by its own session manager and a curl
// client that reports status, headers and body.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/server_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/model/account.h"
#include "internal/pg/cluster_testing.h"
#include "internal/server/server.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

#ifndef PANEL_BINARY
#error "PANEL_BINARY names the panel program of the build tree"
#endif

namespace panel::server::servertest {

using httpd::httptest::Recorder;
using httpd::httptest::RunCommand;
using httpd::httptest::TempDir;

struct Reply {
  int status = 0;
  httpd::Header header;
  std::string body;
};

// InSandbox with useradd drawing 50 ids from base + a range of this process: tests side by
// side must not share ids, because deleting an account stops every process of its id. With net,
// also in a network namespace of its own.
inline void InUserSandbox(int64_t base, const std::function<void()>& body, bool net = false) {
  system::testing::InSandbox(
      [&] {
        int64_t first = base + (::getpid() % 400) * 50;
        std::string defs = system::testing::ReadText("/etc/login.defs");
        defs += fmt::format("\nUID_MIN {0}\nUID_MAX {1}\nGID_MIN {0}\nGID_MAX {1}\n", first,
                            first + 49);
        system::testing::WriteFile("/etc/login.defs", defs);
        body();
      },
      net);
}

// Whether the reply's body (or a text) holds text.
inline bool has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}
inline bool has(const Reply& r, std::string_view text) { return has(r.body, text); }

// The id of the job a JSON reply names ("job":"j7"); empty when it names none.
inline std::string jobOf(const Reply& r) {
  size_t at = r.body.find("\"job\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  return r.body.substr(at, r.body.find('"', at) - at);
}

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A request body read from a string.
class StringBody : public httpd::BodyReader {
 public:
  explicit StringBody(std::string s) : data(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    data.copy(buf, k, pos);
    pos += k;
    return k;
  }

 private:
  std::string data;
  size_t pos = 0;
};

// A request for target from remote with an optional body of the given content type.
inline std::unique_ptr<httpd::Request> Request(
    std::string method, std::string_view target, std::string body = "",
    std::string contentType = "application/x-www-form-urlencoded",
    std::string remote = "192.0.2.7:5555") {
  auto r = httpd::httptest::NewRequest(std::move(method), target);
  r->RemoteAddr = std::move(remote);
  if (!body.empty()) {
    r->Header.Set("Content-Type", contentType);
    r->ContentLength = static_cast<int64_t>(body.size());
    r->Body = std::make_unique<StringBody>(std::move(body));
  }
  return r;
}

class Panel {
 public:
  // opts are the application's options; the socket fixer is always this build tree's panel.
  explicit Panel(bool setupComplete = true, Options opts = {}) {
    auto cfg = config::Load(dir.path.string());
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
    cfg->Setup.Complete = setupComplete;
    cfg->Panel.IPs = {"192.0.2.10"};  // keeps the host's addresses out of the test
    // The socket permission services run the panel program of this build tree: the running
    // program is the test runner.
    opts.SocketFixer = PANEL_BINARY;
    auto built = New(std::move(*cfg), std::move(opts));
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    srv = std::move(*built);
    // A web server on the test host counts as an earlier installation and completes setup.
    if (!setupComplete) {
      EXPECT_TRUE(srv->cfg.Update([](config::Config& c) { c.Setup.Complete = false; }));
    }
    https = std::make_unique<httpd::httptest::TestServer>(srv->Handler());
  }

  // The Cookie header value of a fresh session.
  std::string Cookie(std::string_view user, std::string_view role) {
    Recorder rec;
    srv->sessions->Create(rec, user, role);
    std::string set = rec.Header().Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  std::string CSRF(const std::string& cookie) {
    auto r = httpd::httptest::NewRequest("GET", "/", {"Cookie: " + cookie});
    return srv->sessions->CSRFToken(*r);
  }
  // An account record for user.
  void AddAccount(std::string_view user, bool suspended = false, std::string shell = "") {
    model::Account a;
    a.Username = std::string(user);
    a.Plan = "Default";
    a.Suspended = suspended;
    a.Shell = std::move(shell);
    ASSERT_TRUE(state::Save(*srv->store, "accounts", user, a));
  }

  // One request through curl; extra are further curl arguments.
  Reply Do(std::string_view method, std::string_view path,
           const std::vector<std::string>& extra = {}) {
    std::string hdr = tmp / "headers", body = tmp / "body";
    std::string cmd = "curl -sk --http1.1 -o " + body + " -D " + hdr;
    cmd += method == "HEAD" ? std::string(" -I") : " -X " + std::string(method);
    for (const std::string& e : extra) cmd += " " + shellQuote(e);
    cmd += " " + shellQuote(https->URL(path));
    EXPECT_EQ(RunCommand(cmd).status, 0) << cmd;
    Reply rep;
    std::ifstream h(hdr);
    std::string line;
    while (std::getline(h, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("HTTP/")) {
        rep.status = std::stoi(line.substr(line.find(' ') + 1));
        rep.header = {};
      } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        rep.header.Add(line.substr(0, colon), line.substr(colon + 2));
      }
    }
    std::ifstream b(body);
    std::stringstream ss;
    ss << b.rdbuf();
    rep.body = ss.str();
    return rep;
  }

  TempDir dir;
  TempDir tmp;
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpd::httptest::TestServer> https;
};

// A form POST through curl as the session of cookie, its fields URL-encoded; script: as the page's
// script sends it, which takes a job's id in JSON.
inline Reply PostForm(Panel& panel, const std::string& cookie, const std::string& path,
                      std::vector<std::string> fields, bool script = false) {
  std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H",
                                   "X-CSRF-Token: " + panel.CSRF(cookie)};
  if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
  for (std::string& f : fields) {
    args.push_back("--data-urlencode");
    args.push_back(std::move(f));
  }
  return panel.Do("POST", path, args);
}

// The page a browser shows after reply, as the session of cookie: the one a redirect names.
inline Reply Followed(Panel& panel, const std::string& cookie, Reply reply) {
  if (reply.status != 303) return reply;
  return panel.Do("GET", reply.header.Get("Location"), {"-H", "Cookie: " + cookie});
}

// A panel with the hosting accounts alice and bob as real users (made in an InUserSandbox),
// their sessions and an administrator's ("root"), and requests as each of them.
struct AccountsPanel {
  AccountsPanel() {
    for (const char* who : {"alice", "bob"}) {
      std::string home = std::string("/home/") + who;
      EXPECT_TRUE(system::CreateUser(who, "/bin/bash", home));
      auto ids = system::Lookup(who);
      model::Account a;
      a.Username = who;
      a.Plan = "Default";
      a.Home = home;
      a.UID = ids->UID;
      a.GID = ids->GID;
      EXPECT_TRUE(state::Save(*panel.srv->store, "accounts", who, a));
      cookies[who] = panel.Cookie(who, "user");
    }
    cookies["root"] = panel.Cookie("root", "admin");
    for (auto& [who, cookie] : cookies) csrfs[who] = panel.CSRF(cookie);
  }
  Reply Get(const std::string& who, const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + cookies[who]});
  }
  // Fields as name=value; one naming a file (name=@path) sends them all as a multipart body.
  Reply Post(const std::string& who, const std::string& target, std::vector<std::string> fields) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookies[who], "-H",
                                     "X-CSRF-Token: " + csrfs[who]};
    bool multipart = std::any_of(fields.begin(), fields.end(),
                                 [](const std::string& f) { return f.find("=@") != f.npos; });
    for (std::string& f : fields) {
      args.push_back(multipart ? "-F" : "--data-urlencode");
      args.push_back(f);
    }
    return panel.Do("POST", target, args);
  }

  Panel panel;
  // Post, then the page a browser shows after it (the one a redirect names).
  Reply PostFollowed(const std::string& who, const std::string& target,
                     std::vector<std::string> fields) {
    return Followed(panel, cookies[who], Post(who, target, std::move(fields)));
  }
  std::map<std::string, std::string> cookies, csrfs;
};

// Test support of the paged lists: the cases every list of names answers the same way over
// HTTP (the pages, the bad page numbers, the search in any case, a search that finds nothing),
// run against a list whose rows are named prefix + i + suffix for i from 1 to kListedRows.
// Rows enough for three pages, the last one short.
inline constexpr int kListedRows = 120;

// Where the row's name stands in the page: the text of an element of its own.
inline std::string RowMark(const std::string& name) { return ">" + name + "<"; }

// get(query) answers the list with query ("page=2", "q=x") added to its address.
inline void ExpectPagedSearchedInNaturalOrder(
    const std::function<servertest::Reply(const std::string& query)>& get,
    const std::string& prefix, const std::string& suffix) {
  auto row = [&](int i) { return RowMark(prefix + std::to_string(i) + suffix); };
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  struct Case {
    std::string name, query;
    std::vector<int> shown, hidden;
    std::string label;  // the pager's label; "" when the list is one page
  } cases[] = {
      {"first page", "", {1, 2, 9, 10, 50}, {51, 100, 120}, "Page 1 of 3"},
      {"second page", "page=2", {51, 99, 100}, {1, 50, 101}, "Page 2 of 3"},
      {"page 0 is the first", "page=0", {1, 50}, {51}, "Page 1 of 3"},
      {"a negative page is the first", "page=-3", {1, 50}, {51}, "Page 1 of 3"},
      {"a page that is no number is the first", "page=abc", {1, 50}, {51}, "Page 1 of 3"},
      {"a page past the end is the last", "page=99", {101, 120}, {1, 100}, "Page 3 of 3"},
      {"the search finds the name in any case",
       "q=" + httpd::QueryEscape(upper(prefix) + "11"),
       {11, 110, 119},
       {1, 12, 21},
       ""},
      {"the search keeps its page numbers",
       "q=" + httpd::QueryEscape(prefix) + "&page=3",
       {101, 120},
       {1, 100},
       "Page 3 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply rep = get(c.query);
    ASSERT_EQ(rep.status, 200) << rep.body;
    for (int i : c.shown) EXPECT_NE(rep.body.find(row(i)), std::string::npos) << row(i);
    for (int i : c.hidden) EXPECT_EQ(rep.body.find(row(i)), std::string::npos) << row(i);
    if (c.label.empty()) {
      EXPECT_EQ(rep.body.find("class=\"pager\""), std::string::npos);
    } else {
      EXPECT_NE(rep.body.find(c.label), std::string::npos);
    }
    // Digit runs compare by their value (as text, 10 would come before 2 and 110 before 11).
    for (auto [a, b] : {std::pair{2, 10}, std::pair{9, 10}, std::pair{11, 110}, std::pair{51, 100},
                        std::pair{101, 120}}) {
      size_t at = rep.body.find(row(a)), bt = rep.body.find(row(b));
      if (at != std::string::npos && bt != std::string::npos) {
        EXPECT_LT(at, bt) << a << " " << b;
      }
    }
  }
  servertest::Reply none = get("q=no-such-row");
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("Nothing in the list matches."), std::string::npos);
  EXPECT_NE(none.body.find("value=\"no-such-row\""), std::string::npos);  // the search kept
  EXPECT_EQ(none.body.find(row(1)), std::string::npos);
}

// Who sees which row: each case's answer holds the row named mine, and the one named theirs,
// as the case says.
struct SeenCase {
  std::string name;
  std::function<servertest::Reply()> get;
  bool mine, theirs;
};
inline void ExpectRowsSeen(const std::vector<SeenCase>& cases, const std::string& mine,
                           const std::string& theirs) {
  for (const SeenCase& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply rep = c.get();
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body.find(RowMark(mine)) != std::string::npos, c.mine);
    EXPECT_EQ(rep.body.find(RowMark(theirs)) != std::string::npos, c.theirs);
  }
}

// Test support: a started panel over both database engines of the host's packages, a real
// MariaDB on its socket and a PostgreSQL 15 cluster installed by the panel's manager, inside a
// private mount and network namespace whose login.defs hands out user ids of their own (so a
// test may add real users). The cluster is stopped afterwards. Skips without either server.
//
//   servertest::WithBothEngines(42000, [](Panel& p) { ... });
inline void WithBothEngines(int64_t uidBase, const std::function<void(Panel&)>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  InUserSandbox(
      uidBase,
      [&] {
        db::testing::StartMariaDBAsInstalled();
        if (::testing::Test::HasFatalFailure()) return;
        system::testing::TempDir svc("engines-test");
        system::testing::FakeTools tools;
        pg::testing::PrepareClusterSandbox(svc.path(), tools);

        Panel p;
        db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*p.srv->store, "db", "server", rec));
        base::StringWriter log;
        ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(*p.srv->pgMgr, *p.srv->store, log));
        body(p);
        base::NullWriter quiet;
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

}  // namespace panel::server::servertest
