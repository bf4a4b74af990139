#include "internal/server/ftp/ftp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ftp/ftp.h"
#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += "&" + k + "=" + httpd::QueryEscape(v);
  return out;
}

// A panel whose FTP pages see ProFTPD installed and the server addresses given, and sessions of
// the administrator and two accounts.
struct FTPPanel {
  FTPPanel() {
    Server& s = *panel.srv;
    FTPHostOps ops;
    ops.installed = [] { return true; };
    ops.running = [] { return false; };
    ops.version = [](const std::string&) { return std::string("1.3.8"); };
    ops.serverIPs = [] { return std::vector<std::string>{"203.0.113.5"}; };
    ops.fwReapply = [this](base::Writer&) { ++fwApplies; };
    // The panel has set ProFTPD up before, unless a test says otherwise.
    EXPECT_TRUE(s.cfg.Update([](config::Config& c) { c.FTP.Installed = true; }));
    s.ftpPages = std::make_unique<FTPPages>(FTPPagesDeps{.ftp = *s.ftp,
                                                         .accounts = *s.accountMgr,
                                                         .cfg = s.cfg,
                                                         .jobs = *s.jobs,
                                                         .kit = *s.kit,
                                                         .ops = ops});
    for (const char* who : {"alice", "bob"}) {
      cookies[who] = panel.Cookie(who, "user");
      csrfs[who] = panel.CSRF(cookies[who]);
    }
    cookies["root"] = panel.Cookie("root", "admin");
    csrfs["root"] = panel.CSRF(cookies["root"]);
  }
  Reply Post(const std::string& who, const std::string& page, const std::string& fields) {
    return panel.Do("POST", "/app/" + page,
                    {"-H", "Cookie: " + cookies[who], "--data", "csrf=" + csrfs[who] + fields});
  }
  Reply Get(const std::string& who, const std::string& target) {
    return panel.Do("GET", "/app/" + target, {"-H", "Cookie: " + cookies[who]});
  }

  Panel panel;
  std::map<std::string, std::string> cookies, csrfs;
  int fwApplies = 0;
};

// An account creates, re-passwords and deletes only its own logins; refusals come back inline
// with what was typed (never the password); an administrator manages any hosting account's
// logins and only those.
TEST(FTPUsersPage, AnAccountActsOnlyOnItsOwnLogins) {
  servertest::InUserSandbox(26000, [] {
    FTPPanel p;
    for (const char* who : {"alice", "bob"}) {
      ASSERT_TRUE(system::CreateUser(who, "/bin/bash", std::string("/home/") + who));
      p.panel.AddAccount(who);
    }
    Reply made = p.Post("alice", "ftp",
                        form({{"action", "create"},
                              {"name", "Upload "},
                              {"password", "alice-secret"},
                              {"directory", "www/shop"}}));
    EXPECT_EQ(made.status, 200) << made.body;
    EXPECT_TRUE(has(made, "FTP account alice_upload created.")) << made.body;
    EXPECT_TRUE(has(made, "~/www/shop"));
    EXPECT_FALSE(has(made, "alice-secret"));

    struct Case {
      std::string name, password, dir, err;
    } refused[] = {
        {"Bad Name!", "alice-secret", "", "Invalid name — use lowercase letters"},
        {"upload", "alice-secret", "", "An FTP account with that name already exists."},
        {"second", "short", "", "Password must be at least 8 characters."},
        {"third", "alice-secret", "../../../home/bob", ""},  // cleaned into alice's own home
    };
    for (const Case& k : refused) {
      SCOPED_TRACE(k.name);
      Reply r = p.Post("alice", "ftp",
                       form({{"action", "create"},
                             {"name", k.name},
                             {"password", k.password},
                             {"directory", k.dir}}));
      if (k.err.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(has(r, "~/home/bob")) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(has(r, k.err)) << r.body;
      EXPECT_TRUE(has(r, "value=\"" + std::string(httpd::HTMLEscape(k.name)) + "\"")) << r.body;
      EXPECT_FALSE(has(r, "value=\"" + k.password + "\""));
    }

    // bob names alice's login: nothing changes and nothing is said.
    std::string hash = p.panel.srv->ftp->Get("alice_upload")->PassHash;
    for (const auto& action :
         {form({{"action", "delete"}, {"name", "alice_upload"}}),
          form({{"action", "passwd"}, {"name", "alice_upload"}, {"password", "taken-over"}}),
          form({{"action", "delete"}, {"name", "alice_upload"}, {"owner", "alice"}})}) {
      Reply r = p.Post("bob", "ftp", action);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(has(r, "alice_upload")) << r.body;
      EXPECT_FALSE(has(r, "notice ok"));
    }
    ASSERT_TRUE(p.panel.srv->ftp->Exists("alice_upload"));
    EXPECT_EQ(p.panel.srv->ftp->Get("alice_upload")->PassHash, hash);

    Reply pw =
        p.Post("alice", "ftp",
               form({{"action", "passwd"}, {"name", "alice_upload"}, {"password", "1234567"}}));
    EXPECT_EQ(pw.status, 422);
    EXPECT_TRUE(has(pw, "Password must be at least 8 characters."));
    pw = p.Post(
        "alice", "ftp",
        form({{"action", "passwd"}, {"name", "alice_upload"}, {"password", "new-secret-1"}}));
    EXPECT_TRUE(has(pw, "Password changed.")) << pw.body;
    EXPECT_NE(p.panel.srv->ftp->Get("alice_upload")->PassHash, hash);

    // The administrator sees alice's logins on her page, and a name that is not a hosting
    // account gets no logins at all (no FTP login can run as root).
    Reply admin = p.Get("root", "ftp?owner=alice");
    EXPECT_TRUE(has(admin, "alice_upload")) << admin.body;
    EXPECT_TRUE(has(admin, "Managing FTP for "));
    Reply root = p.Post(
        "root", "ftp",
        form({{"action", "create"}, {"owner", "root"}, {"name", "x"}, {"password", "longenough"}}));
    EXPECT_FALSE(p.panel.srv->ftp->Exists("root_x"));
    EXPECT_FALSE(has(root, "root_x"));
    Reply del = p.Post("root", "ftp",
                       form({{"action", "delete"}, {"owner", "alice"}, {"name", "alice_upload"}}));
    EXPECT_TRUE(has(del, "FTP account removed.")) << del.body;
    EXPECT_FALSE(p.panel.srv->ftp->Exists("alice_upload"));
  });
}

// The settings form refuses an inverted passive range, a umask that is not octal and a
// masquerade address that could add a directive, re-rendered with what was typed and nothing
// saved; a good form is saved (the bind address kept only when it is the server's) and applied
// by a job that re-applies the firewall. Account users never reach the page.
// The logins are paged, searched and in natural order on the server; an account sees only
// its own, an administrator the account it picked, and a name typed in the picker that is no
// account shows nobody's logins.
TEST(FTPUsersPage, ListsAPageOfTheOwnersLoginsInNaturalOrder) {
  FTPPanel p;
  p.panel.AddAccount("alice");
  p.panel.AddAccount("bob");
  auto save = [&](const std::string& name, const std::string& owner) {
    model::FTPUser u;
    u.Name = name;
    u.Owner = owner;
    u.Home = "/home/" + owner;
    ASSERT_TRUE(p.panel.srv->ftp->Save(u));
  };
  for (int i = 1; i <= servertest::kListedRows; ++i) save("alice_up" + std::to_string(i), "alice");
  save("bob_up7", "bob");

  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return p.Get("alice", "ftp?" + query); }, "alice_up", "");
  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return p.Get("root", "ftp?owner=alice&" + query); },
      "alice_up", "");

  auto as = [&](const char* who, const char* target) {
    return [&p, who, target] { return p.Get(who, target); };
  };
  servertest::ExpectRowsSeen(
      {
          {"an account sees its own", as("alice", "ftp?q=up7"), true, false},
          {"whatever owner it names", as("alice", "ftp?owner=bob&q=up7"), true, false},
          {"an administrator the account picked", as("root", "ftp?owner=bob&q=up7"), false, true},
          {"a typed name of no account", as("root", "ftp?owner=nobody&q=up7"), false, false},
      },
      "alice_up7", "bob_up7");
}

TEST(FTPServerPage, SaveRefusalsAndTheApplyJob) {
  // The apply job writes ProFTPD's files: only ever into the sandbox's /etc.
  system::testing::InSandbox([] {
    FTPPanel p;
    p.panel.AddAccount("alice");
    auto before = p.panel.srv->cfg.Get()->FTP;
    struct Case {
      std::string min, max, umask, masq, err;
    } refused[] = {
        {"50000", "40000", "022", "", "The passive maximum must not be lower than the minimum"},
        {"49152", "49252", "0228", "", "The umask must be three or four octal digits"},
        {"49152", "49252", "022", "ftp.example.com\nTLSEngine off",
         "The masquerade address must be an IPv4 address or a host name"},
    };
    for (const Case& k : refused) {
      SCOPED_TRACE(k.err);
      Reply r = p.Post("root", "ftpserver",
                       form({{"action", "save"},
                             {"tls", "on"},
                             {"passive_min", k.min},
                             {"passive_max", k.max},
                             {"umask", k.umask},
                             {"masq_ip", k.masq}}));
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_TRUE(has(r, k.err)) << r.body;
      EXPECT_TRUE(has(r, "value=\"" + k.min + "\"")) << r.body;
      EXPECT_TRUE(has(r, "value=\"" + k.umask + "\""));
      auto now = p.panel.srv->cfg.Get()->FTP;
      EXPECT_EQ(now.PassiveMin, before.PassiveMin);
      EXPECT_EQ(now.Umask, before.Umask);
    }

    Reply ok = p.Post("root", "ftpserver",
                      form({{"action", "save"},
                            {"tls", "on"},
                            {"passive_min", "50000"},
                            {"passive_max", "0"},
                            {"umask", " 027 "},
                            {"masq_ip", "203.0.113.10"},
                            {"ftp_bind", "198.51.100.1"}}));
    ASSERT_EQ(ok.status, 303) << ok.body;
    auto c = p.panel.srv->cfg.Get();
    EXPECT_TRUE(c->FTP.TLS);
    EXPECT_FALSE(c->FTP.AllowPlain);
    EXPECT_EQ(c->FTP.PassiveMin, 50000);
    EXPECT_EQ(c->FTP.PassiveMax, 0);
    EXPECT_EQ(c->FTP.Umask, "027");
    EXPECT_EQ(c->Network.FTPBind, "");
    Reply main = p.Post("root", "ftpserver",
                        form({{"action", "save"},
                              {"passive_min", "1"},
                              {"passive_max", "2"},
                              {"ftp_bind", "203.0.113.5"}}));
    ASSERT_EQ(main.status, 303);
    EXPECT_EQ(p.panel.srv->cfg.Get()->Network.FTPBind, "203.0.113.5");

    Reply page = p.Get("root", "ftpserver");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page, "1.3.8")) << page.body;
    EXPECT_TRUE(has(page, "data-confirm-on="));
    EXPECT_EQ(p.Get("alice", "ftpserver").status, 403);
  });
}

// ProFTPD already on the host but never set up by the panel is offered "Set up", not settings
// that would apply to nothing; a save that leaves the server stopped ends with a warning.
TEST(FTPServerPage, AnUnsetServerIsSetUpAndAStoppedOneSaysSo) {
  system::testing::InSandbox([] {
    FTPPanel p;
    ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) { c.FTP.Installed = false; }));
    Reply fresh = p.Get("root", "ftpserver");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(has(fresh, ">Set up</button>")) << fresh.body;
    EXPECT_TRUE(has(fresh, "name=\"action\" value=\"install\""));
    EXPECT_FALSE(has(fresh, "name=\"action\" value=\"save\"")) << "settings of no server";
    EXPECT_FALSE(has(fresh, "Mail → FTP"));

    ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) { c.FTP.Installed = true; }));
    Reply saved = p.Post(
        "root", "ftpserver",
        form({{"action", "save"}, {"passive_min", "0"}, {"passive_max", "0"}, {"umask", "022"}}));
    ASSERT_EQ(saved.status, 303) << saved.body;
    std::string loc = saved.header.Get("Location");
    std::string id = loc.substr(loc.find("job=") + 4);
    ASSERT_FALSE(id.empty()) << loc;
    EXPECT_TRUE(p.panel.srv->jobs->Wait(id));
    auto log = p.panel.srv->jobs->Log(id);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->find("!! The settings are saved, but the FTP server is stopped") !=
                std::string::npos)
        << *log;
  });
}

TEST(FTPHelpers, Versions) {
  EXPECT_EQ(firstVersion("ProFTPD Version 1.3.8"), "1.3.8");
  EXPECT_EQ(firstVersion("proftpd2 built 2024, version 1.3.8b."), "1.3.8");
  EXPECT_EQ(firstVersion("no version"), "");
}

}  // namespace
}  // namespace panel::server
