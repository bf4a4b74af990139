// The live monitoring views' routes through a started panel, in a network namespace of their
// own where the only connections are the test's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/ftp/ftp.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using servertest::Panel;

using servertest::Reply;
using system::testing::WriteFile;

// The loopback address at port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(LiveViewsPage, RoutesForAdministratorsOnly) {
  system::testing::InSandbox(
      [] {
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        Panel p;
        p.AddAccount("bob");
        std::string admin = p.Cookie("root", "admin"), user = p.Cookie("bob", "user");
        auto get = [&](const std::string& cookie, const std::string& path) {
          return p.Do("GET", path, {"-H", "Cookie: " + cookie});
        };
        for (const char* path : {"/app/observability-top", "/app/observability-syslog",
                                 "/app/observability-conns", "/app/observability-metrics"}) {
          SCOPED_TRACE(path);
          Reply r = get(user, path);
          EXPECT_EQ(r.status, 403);
          EXPECT_EQ(base::TrimSpace(r.body), "forbidden");
        }

        Reply top = get(admin, "/app/observability-top");
        auto t = base::ParseJSONText(top.body, false);
        ASSERT_TRUE(t.is_object()) << top.body;
        EXPECT_EQ(t["ncores"], static_cast<int64_t>(std::thread::hardware_concurrency()));
        for (const char* key : {"cpu", "cores", "memPct", "memUsed", "memTot", "load", "uptime",
                                "tasks", "running", "procs"})
          EXPECT_TRUE(t.contains(key)) << key;
        ASSERT_FALSE(t["procs"].empty());
        for (const char* key : {"pid", "cmd", "user", "cpu", "mem"})
          EXPECT_TRUE(t["procs"][0].contains(key)) << key;

        // Without a journal the system log's tail answers; without either, the note.
        Reply none = get(admin, "/app/observability-syslog");
        EXPECT_EQ(none.body, "No system log available.");
        WriteFile("/var/log/syslog", "one\ntwo\n");
        Reply syslog = get(admin, "/app/observability-syslog");
        EXPECT_EQ(syslog.header.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_NE(syslog.body.find("one\ntwo\n"), std::string::npos) << syslog.body;

        // The panel's own test connection is on its test port, not 80, 443 or 21.
        EXPECT_EQ(get(admin, "/app/observability-conns").body, "{\"ftp\":0,\"http\":0}\n");
        EXPECT_EQ(get(admin, "/app/observability-conns?d=http").body, "{\"list\":null}\n");
        EXPECT_EQ(get(admin, "/app/observability-conns?d=ftp").body, "{\"list\":null}\n");

        // A web client on port 80 whose address is not in any site's log shows "—".
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(80);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(s, 4), 0);
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(get(admin, "/app/observability-conns?d=http").body,
                  "{\"list\":[{\"ip\":\"127.0.0.1\",\"site\":\"—\"}]}\n");
        EXPECT_EQ(get(admin, "/app/observability-conns").body, "{\"ftp\":0,\"http\":1}\n");
        ::close(c);
        ::close(s);

        Reply metrics = get(admin, "/app/observability-metrics?from=5000&to=1000");
        auto m = base::ParseJSONText(metrics.body, false);
        ASSERT_TRUE(m.is_object()) << metrics.body;
        ASSERT_TRUE(m.contains("t")) << metrics.body;
        EXPECT_TRUE(m.contains("dbStorage")) << metrics.body;
      },
      true);
}

// The FTP server the panel installs (ProFTPD through the service-manager stand-in, FTPS
// required) with one login held open by curl, an upload waiting for its data: the live counts
// and the FTP list name the session's address and login, a connection from the same address
// that has not logged in has none, and the count falls back to none once the clients have
// gone.
TEST(LiveViewsPage, SessionsOfThePanelsOwnFTPServer) {
  if (!ftp::Installed() || ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "proftpd or curl is not installed";
  servertest::InUserSandbox(
      49000,
      [] {
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        system::testing::MountTmpfs("/run");
        system::testing::TempDir svc("ftp-live-svc");
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        Panel p;
        ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
        p.AddAccount("bob");
        auto bob = system::Lookup("bob");
        ASSERT_TRUE(bob);
        ASSERT_EQ(::mkdir("/home/bob/www", 0750), 0);
        ASSERT_EQ(::chown("/home/bob/www", bob->UID, bob->GID), 0);
        auto cfg = p.srv->cfg.Get();
        const std::string cert = cfg->Path(cfg->TLS.Cert), key = cfg->Path(cfg->TLS.Key);
        ASSERT_TRUE(system::RunOutput(
            "sh", {"-c", "mkdir -p \"$(dirname " + cert +
                             ")\" && openssl req -x509 -newkey "
                             "rsa:2048 -nodes -subj /CN=ftp.test -days 2 -keyout " +
                             key + " -out " + cert + " 2>&1"}));
        auto login = p.srv->ftp->Create({.Owner = "bob",
                                         .OwnerHome = "/home/bob",
                                         .Name = "upload",
                                         .Password = "ftp-secret-1",
                                         .Directory = "www"});
        ASSERT_TRUE(login) << login.error().message();
        system::testing::FakeTools fake;
        fake.Add("apt-get");
        base::StringWriter log;
        ASSERT_TRUE(p.srv->ftp->Install(log)) << log.str();

        std::string admin = p.Cookie("root", "admin");
        auto get = [&](const std::string& path) {
          return p.Do("GET", path, {"-H", "Cookie: " + admin}).body;
        };
        // The upload's data never comes while the test looks: the session stays logged in.
        const std::string pidFile = svc.path() + "/client.pid";
        ASSERT_EQ(std::system(("setsid sh -c 'echo $$ > " + pidFile +
                               "; (sleep 120) | curl -s --ssl-reqd -k -u bob_upload:ftp-secret-1 "
                               "-T - ftp://127.0.0.1/x.txt' >/dev/null 2>&1 &")
                                  .c_str()),
                  0);
        const std::string want = R"({"list":[{"ip":"127.0.0.1","user":"bob_upload"}]})"
                                 "\n";
        std::string list;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until && list != want;
             std::this_thread::sleep_for(std::chrono::milliseconds(200)))
          list = get("/app/observability-conns?d=ftp");
        EXPECT_EQ(list, want) << system::RunOutputFull("ftpwho", {"-v"}).text;
        EXPECT_EQ(get("/app/observability-conns"), "{\"ftp\":1,\"http\":0}\n");
        // A second connection from the same address, not logged in: its row has no login,
        // and the logged-in session keeps its own.
        int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(21);
        ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        char banner[256];
        ASSERT_GT(::read(raw, banner, sizeof banner), 0);
        std::multiset<std::string> rows;
        const std::multiset<std::string> both = {R"({"ip":"127.0.0.1","user":"bob_upload"})",
                                                 R"({"ip":"127.0.0.1","user":"—"})"};
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until && rows != both;
             std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
          rows.clear();
          auto j = base::ParseJSONText(get("/app/observability-conns?d=ftp"), false);
          if (j.is_object() && j["list"].is_array())
            for (const auto& row : j["list"]) rows.insert(row.dump());
        }
        EXPECT_EQ(rows, both) << system::RunOutputFull("ftpwho", {"-v"}).text;
        EXPECT_EQ(get("/app/observability-conns"), "{\"ftp\":2,\"http\":0}\n");
        ::close(raw);

        base::Ignore(system::RunOutput("sh", {"-c", "kill -- -$(cat " + pidFile + ")"}));
        std::string counts;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until && counts != "{\"ftp\":0,\"http\":0}\n";
             std::this_thread::sleep_for(std::chrono::milliseconds(200)))
          counts = get("/app/observability-conns");
        EXPECT_EQ(counts, "{\"ftp\":0,\"http\":0}\n");
        EXPECT_EQ(get("/app/observability-conns?d=ftp"), "{\"list\":null}\n");
        base::StringWriter gone;
        EXPECT_TRUE(p.srv->ftp->Uninstall(gone)) << gone.str();
      },
      true);
}

}  // namespace
}  // namespace panel::server
