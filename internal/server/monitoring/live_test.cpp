// The live monitoring views' routes through a started panel, in a network namespace of their
// own where the only connections are the test's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using system::testing::WriteFile;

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
        auto t = nlohmann::json::parse(top.body, nullptr, false);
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
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        auto m = nlohmann::json::parse(metrics.body, nullptr, false);
        ASSERT_TRUE(m.is_object()) << metrics.body;
        ASSERT_TRUE(m.contains("t")) << metrics.body;
        EXPECT_TRUE(m.contains("dbStorage")) << metrics.body;
      },
      true);
}

}  // namespace
}  // namespace panel::server
