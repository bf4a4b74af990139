// The parser against what the real web servers write: nginx with $request_time and Apache with
// %D after the combined format, each on a loopback port of its own, asked by curl with chosen
// agents.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/analytics/parse.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::analytics {
namespace {

int runStatus(const std::string& cmd) { return std::system(cmd.c_str()); }

// Stops the nginx of a pid file when the test ends, however it ends.
struct nginxStopper {
  std::string pidFile;
  ~nginxStopper() { runStatus("kill $(cat " + pidFile + ") 2>/dev/null"); }
};

// Starts a server on a loopback port that was free a moment ago (start writes its
// configuration for the port and starts it, true when it runs); another program on this busy
// machine may take the port in between, so a few ports are tried. The port, or 0.
template <typename Start>
int startOnFreePort(Start&& start) {
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = httpd::httptest::FreePort();
    if (start(port)) return port;
  }
  return 0;
}

std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AnalyticsRealLogs, NginxRequestTimeAfterTheCombinedFormat) {
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "nginx or curl missing";
  }
  base::TempDir tmp("analytics-nginx");
  std::string log = tmp / "access.log";
  int port = startOnFreePort([&](int port) {
    std::ofstream(tmp / "nginx.conf")
        << "daemon on; pid " << tmp / "nginx.pid" << "; error_log " << tmp / "error.log" << ";\n"
        << "events {}\nhttp {\n"
        << "  log_format timed '$remote_addr - $remote_user [$time_local] \"$request\" $status "
           "$body_bytes_sent \"$http_referer\" \"$http_user_agent\" $request_time';\n"
        << "  access_log " << log << " timed;\n"
        << "  client_body_temp_path " << tmp.path() << "; proxy_temp_path " << tmp.path()
        << "; fastcgi_temp_path " << tmp.path() << "; uwsgi_temp_path " << tmp.path()
        << "; scgi_temp_path " << tmp.path() << ";\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << tmp.path()
        << "; location / { return 200 'ok'; } }\n}\n";
    return runStatus("/usr/sbin/nginx -c " + tmp / "nginx.conf" + " -p " + tmp.path() +
                     " >/dev/null 2>&1") == 0;
  });
  ASSERT_NE(port, 0) << base::ReadFile(tmp / "error.log").value_or("no error log");
  nginxStopper stop{tmp / "nginx.pid"};
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p?q=1";
  // The server may take a moment to listen on a loaded machine.
  for (int i = 0; i < 200; i++) {
    if (runStatus("curl -s -o /dev/null -A 'Mozilla/5.0 Chrome/120' -e https://ref.test/x " + url) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(runStatus("curl -s -o /dev/null -A 'Googlebot/2.1' " + url), 0);
  // nginx writes a request's line once it has answered it, which may be just after curl
  // returned: wait for both lines rather than for a fixed time.
  std::vector<std::string> lines;
  for (int i = 0; i < 300 && lines.size() < 2; i++) {
    lines = logLines(log);
    if (lines.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(lines.size(), 2u);
  auto first = parseLine(lines[lines.size() - 2]);
  auto bot = parseLine(lines.back());
  ASSERT_TRUE(first) << lines[lines.size() - 2];
  ASSERT_TRUE(bot) << lines.back();
  EXPECT_EQ(first->Method, "GET");
  EXPECT_EQ(first->Path, "/p");
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Bytes, 2);
  EXPECT_EQ(first->Ref, "ref.test");
  EXPECT_FALSE(first->Bot);
  EXPECT_GE(first->ReqMs, 0);
  EXPECT_NE(lines.back().rfind(" 0."), std::string::npos) << "decimal seconds: " << lines.back();
  EXPECT_TRUE(bot->Bot);
  EXPECT_EQ(bot->Family, "Googlebot");
}

TEST(AnalyticsRealLogs, ApacheMicrosecondsAfterTheCombinedFormat) {
  if (::access("/usr/sbin/apache2", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "apache2 or curl missing";
  }
  base::TempDir tmp("analytics-apache");
  std::string log = tmp / "access.log";
  std::ofstream(tmp / "p") << "ok";
  int port = startOnFreePort([&](int port) {
    std::ofstream(tmp / "httpd.conf")
        << "ServerRoot " << tmp.path() << "\nServerName localhost\nPidFile " << tmp / "httpd.pid"
        << "\nErrorLog " << tmp / "error.log" << "\nMutex file:" << tmp.path() << " default\n"
        << "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
        << "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
        << "Listen 127.0.0.1:" << port << "\nDocumentRoot " << tmp.path() << "\n"
        << "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %D\" timed\n"
        << "CustomLog " << log << " timed\n"
        << "<Directory " << tmp.path() << ">\nRequire all granted\n</Directory>\n";
    return runStatus("APACHE_RUN_DIR=" + tmp.path() + " /usr/sbin/apache2 -f " +
                     tmp / "httpd.conf" + " -k start >/dev/null 2>&1") == 0;
  });
  ASSERT_NE(port, 0) << base::ReadFile(tmp / "error.log").value_or("no error log");
  struct apacheStopper {
    std::string pidFile;
    ~apacheStopper() { runStatus("kill $(cat " + pidFile + ") 2>/dev/null"); }
  } stop{tmp / "httpd.pid"};
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p?x=1";
  for (int i = 0; i < 200; i++) {
    if (runStatus("curl -sf -o /dev/null -A 'Mozilla/5.0 (iPad) Safari/604' " + url) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Apache writes the line as the request ends; wait for it rather than for a fixed time.
  std::vector<std::string> lines;
  for (int i = 0; i < 300 && lines.empty(); i++) {
    lines = logLines(log);
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(lines.empty());
  auto hit = parseLine(lines.back());
  ASSERT_TRUE(hit) << lines.back();
  EXPECT_EQ(hit->Path, "/p");
  EXPECT_EQ(hit->Status, 200);
  EXPECT_EQ(hit->Device, "Tablet");
  EXPECT_FALSE(hit->Bot);
  // %D is whole microseconds: no decimal point, read as integer microseconds.
  std::string last = lines.back().substr(lines.back().rfind(' ') + 1);
  EXPECT_EQ(last.find('.'), std::string::npos) << last;
  EXPECT_EQ(hit->ReqMs, parseReqTime(last));

  // Quotes inside the request, the referrer and the agent, which Apache writes as \": each
  // field keeps them and the line's status, referrer and agent stay its own.
  size_t before = lines.size();
  ASSERT_EQ(runStatus("curl -s -o /dev/null --path-as-is -e 'https://r.example/\" 500 9 \"' "
                      "-A 'Googlebot/2.1 \"x\"' 'http://127.0.0.1:" + std::to_string(port) +
                      "/ap/x\"999'"),
            0);
  for (int i = 0; i < 300 && lines.size() == before; i++) {
    lines = logLines(log);
    if (lines.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(lines.size(), before);
  ASSERT_NE(lines.back().find("\\\""), std::string::npos) << lines.back();
  hit = parseLine(lines.back());
  ASSERT_TRUE(hit) << lines.back();
  EXPECT_EQ(hit->Status, 404) << lines.back();
  EXPECT_EQ(hit->Path, "/ap/x\\\"999");
  EXPECT_EQ(hit->Ref, "r.example");
  EXPECT_EQ(hit->UA, "Googlebot/2.1 \\\"x\\\"");
  EXPECT_TRUE(hit->Bot);
}

}  // namespace
}  // namespace panel::analytics
