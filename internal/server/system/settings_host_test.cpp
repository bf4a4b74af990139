/*
 * Runs the host-level savers behind a real HTTPS server and checks the sentence they answer, the
 * tools they call and the configuration they leave. A fixture loads a configuration from a
 * temporary directory, builds the savers over it and routes each path to one of them. Requests go
 * out through curl, which writes body and headers to files that are read back. The password, host
 * name and time tests run in a sandbox with fake system tools, whose call log shows whether a
 * refused input changed anything. The logo test needs no tools and works on bytes alone.
 */
#include "internal/server/system/settings_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/httpd/test_server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using httpd::httptest::RunCommand;

// The savers behind a small HTTPS server: POST /<saver> answers the saver's message, and
// /branding/logo serves the logo. The current root password is "old-secret"; a throttled
// check refuses every guess.
struct HostSite {
  // The server's handler calls into host, so host is built first. Members are destroyed in reverse
  // order of declaration, which stops the server before the savers it uses go away.
  HostSite() {
    auto c = config::Load(dir.path());
    EXPECT_TRUE(c);
    c->Panel.MainIP = "192.0.2.10";
    cfg.Set(std::move(*c));
    host = std::make_unique<HostSettings>(HostSettingsDeps{
        .cfg = cfg,
        .checkPassword =
            [this](const httpd::Request&, std::string_view user, std::string_view pw) {
              ++pamCalls;
              // A throttled verdict is wrong even for the right password, so the saver can't tell
              // the two refusals apart by Right alone; Wait carries the difference.
              if (throttled) return auth::PasswordVerdict{.Right = false, .Wait = std::chrono::seconds(30)};
              return auth::PasswordVerdict{.Right = user == "root" && pw == "old-secret"};
            }});
    https = std::make_unique<httpd::httptest::TestServer>(
        [this](httpd::ResponseWriter& w, httpd::Request& r) {
          std::string path = r.URL.Path;
          if (path == "/branding/logo") return host->handleLogo(w, r);
          // A path that matches none of the named savers falls through to saveLogo, so a mistyped
          // path in a test ends up there instead of failing with a 404.
          std::string msg = path == "/hostname" ? host->saveHostname(r, "root")
                            : path == "/time"   ? host->saveTime(r)
                            : path == "/password" ? host->saveRootPassword(r, "root")
                                                  : host->saveLogo(r, "root");
          base::Ignore(w.Write(msg));
        });
  }
  // The answer's status line code, Content-Type, Cache-Control, nosniff and body.
  struct Answer {
    std::string status, type, cache, nosniff, body;
  };
  // Each call overwrites the same two files, so an Answer copies all it needs before returning.
  // The args go into the command line as they are; callers must quote them. HTTP/1.1 is forced
  // because the parsing below relies on its status line and on header names keeping their case.
  Answer curl(const std::string& path, const std::string& args) {
    std::string out = tmp / "out", hdr = tmp / "hdr";
    RunCommand("curl -sk --http1.1 -o " + out + " -D " + hdr + " " + args + " " + https->URL(path));
    Answer a;
    a.body = system::testing::ReadText(out);
    std::string h = system::testing::ReadText(hdr);
    auto header = [&](const std::string& name) {
      size_t at = h.find(name + ": ");
      if (at == std::string::npos) return std::string();
      size_t end = h.find("\r\n", at);
      // The 2 skips the colon and blank after the name: for "Content-Type: image/png" the value
      // starts 12 + 2 = 14 characters after the match.
      return h.substr(at + name.size() + 2, end - at - name.size() - 2);
    };
    // "HTTP/1.1 " takes nine characters, so the three digits of the code start at offset 9. A
    // shorter or empty header file gives an empty status.
    a.status = h.size() > 12 ? h.substr(9, 3) : "";
    a.type = header("Content-Type");
    a.cache = header("Cache-Control");
    a.nosniff = header("X-Content-Type-Options");
    return a;
  }
  std::string post(const std::string& path, const std::vector<std::string>& fields) {
    std::string args;
    // With name=value, curl encodes only the part after the first equals sign, so blanks and
    // multi-byte letters reach the saver exactly as the test wrote them.
    for (const std::string& f : fields) args += " --data-urlencode " + servertest::shellQuote(f);
    return curl(path, "-X POST" + args).body;
  }
  // The declared type is image/png whatever the bytes are, so a refusal can only come from the
  // content or its size.
  std::string upload(const std::string& name, const std::string& bytes) {
    std::string file = tmp.write(name, bytes);
    return curl("/logo", "-F " + servertest::shellQuote("logo=@" + file + ";type=image/png")).body;
  }

  base::TempDir dir{"host-settings"};
  base::TempDir tmp{"host-settings-tmp"};
  config::Store cfg;
  std::unique_ptr<HostSettings> host;
  std::unique_ptr<httpd::httptest::TestServer> https;
  std::atomic<int> pamCalls{0};
  std::atomic<bool> throttled{false};
};

TEST(HostSettings, RootPasswordRulesAndTheCurrentPassword) {
  system::testing::InSandbox([] {
    system::testing::FakeTools tools;
    // chpasswd takes the account and password on standard input; the fake reads it to the end so
    // that the writer can finish.
    tools.Add("chpasswd", "cat >/dev/null");
    HostSite site;
    struct Case {
      const char* name;
      std::string current, next, confirm;
      std::string want;
      bool changes;
    };
    // The minimum length counts code points, not bytes: four two-byte letters make 8 bytes and are
    // still refused, while eight of them (16 bytes) pass. The confirmation is compared untrimmed,
    // so one trailing blank is a mismatch.
    const Case cases[] = {
        {"7 ASCII letters", "old-secret", "abcdefg", "abcdefg",
         "New password must be at least 8 characters.", false},
        {"4 letters of two bytes each", "old-secret", "\u0105\u0107\u0119\u0142",
         "\u0105\u0107\u0119\u0142", "New password must be at least 8 characters.", false},
        {"a trailing blank", "old-secret", "abcdefgh", "abcdefgh ",
         "New password and confirmation do not match.", false},
        {"wrong current password", "guess", "abcdefgh", "abcdefgh",
         "Current root password is incorrect.", false},
        {"8 ASCII letters", "old-secret", "abcdefgh", "abcdefgh", "Root password changed.", true},
        {"8 code points", "old-secret", "\u0105\u0107\u0119\u0142\u0105\u0107\u0119\u0142",
         "\u0105\u0107\u0119\u0142\u0105\u0107\u0119\u0142", "Root password changed.", true},
    };
    for (const Case& c : cases) {
      // The call log grows over the whole test, so each case compares it with its own earlier
      // state instead of expecting it empty.
      std::string before = tools.calls();
      EXPECT_EQ(site.post("/password", {"current=" + c.current, "new=" + c.next,
                                        "confirm=" + c.confirm}),
                c.want)
          << c.name;
      EXPECT_EQ(tools.calls() != before, c.changes) << c.name;
    }
    // Past the sign-in's free guesses even the right password is refused, and nothing changes.
    site.throttled = true;
    std::string before = tools.calls();
    EXPECT_EQ(site.post("/password", {"current=old-secret", "new=abcdefgh", "confirm=abcdefgh"}),
              "Current root password is incorrect.");
    EXPECT_EQ(tools.calls(), before);
  });
}

TEST(HostSettings, HostNameAndTime) {
  system::testing::InSandbox([] {
    system::testing::FakeTools tools;
    tools.Add("hostnamectl");
    tools.Add("timedatectl");
    HostSite site;
    EXPECT_EQ(site.post("/hostname", {"hostname=   "}), "Hostname cannot be empty.");
    EXPECT_EQ(site.post("/hostname", {"hostname=bad_name.example"}),
              "Invalid hostname, or the change was rejected.");
    // 254 characters is one more than a DNS name may have, and the single label is also far over
    // the limit of 63.
    EXPECT_EQ(site.post("/hostname", {"hostname=" + std::string(254, 'a')}),
              "Invalid hostname, or the change was rejected.");
    EXPECT_EQ(tools.calls(), "");
    EXPECT_EQ(site.post("/hostname", {"hostname= panel.example.com "}),
              "Hostname updated to panel.example.com.");
    // The surrounding blanks are gone from the argument, and none of the three refused names has
    // left a call in the log.
    EXPECT_EQ(tools.calls(), "hostnamectl set-hostname panel.example.com\n");
    EXPECT_NE(system::testing::ReadText("/etc/hosts").find("192.0.2.10"), std::string::npos);
    EXPECT_EQ(site.cfg.Get()->Panel.Hostname, "panel.example.com");

    EXPECT_EQ(site.post("/time", {"timezone=", "ntp=on"}), "Time settings updated.");
    EXPECT_EQ(site.post("/time", {"timezone=Europe/Berlin"}), "Time settings updated.");
    EXPECT_EQ(site.post("/time", {"timezone=Bad Zone", "ntp=on"}), "Could not update timezone.");
    std::string calls = tools.calls();
    // An empty zone gives only set-ntp true. Europe/Berlin without the ntp field gives
    // set-timezone, then set-ntp false. "Bad Zone" never reaches set-timezone, yet its set-ntp
    // true still runs although the answer is the timezone failure.
    EXPECT_NE(calls.find("timedatectl set-ntp true\ntimedatectl set-timezone Europe/Berlin\n"
                         "timedatectl set-ntp false\ntimedatectl set-ntp true\n"),
              std::string::npos)
        << calls;
  });
}

TEST(HostSettings, LogoIsSniffedByItsBytes) {
  HostSite site;
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(40, 'p');
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;  // "" for none
  };
  // The uploads below pick the SVG and HTML entries by index 6 and 7, so new cases belong at the
  // end. Samples containing zero bytes pass an explicit length, since a plain literal would be cut
  // at the first zero.
  const Case cases[] = {
      {"PNG", png, "image/png"},
      {"GIF", "GIF89a" + std::string(20, 'g'), "image/gif"},
      {"JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF", "image/jpeg"},
      {"WebP", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"ICO", std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"BMP", "BM" + std::string(30, '\0'), "image/bmp"},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", ""},
      {"HTML", "<!DOCTYPE html><html><body>hi</body></html>", ""},
      {"RIFF without WEBPVP", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffImageType(c.bytes), c.type) << c.name;

  EXPECT_EQ(site.curl("/branding/logo", "").status, "404");
  EXPECT_EQ(site.upload("logo.png", png), "Logo updated.");
  auto served = site.curl("/branding/logo", "");
  EXPECT_EQ(served.status, "200");
  EXPECT_EQ(served.type, "image/png");
  EXPECT_EQ(served.cache, "no-cache");
  EXPECT_EQ(served.nosniff, "nosniff");
  EXPECT_EQ(served.body, png);

  // Refused uploads keep the logo that was there; the declared type and name play no part.
  EXPECT_EQ(site.upload("logo.png", cases[6].bytes), "That file is not an image.");
  EXPECT_EQ(site.upload("page.png", cases[7].bytes), "That file is not an image.");
  // The bytes start as a valid PNG and total 2097153, one over 2 MB, so only the size can cause
  // this refusal. The GIF further down has 6 + 2097146 = 2097152 bytes, exactly the limit, and is
  // accepted.
  EXPECT_EQ(site.upload("big.png", png + std::string((2 << 20) + 1 - png.size(), 'x')),
            "The logo must be at most 2 MB.");
  EXPECT_EQ(site.curl("/branding/logo", "").body, png);
  EXPECT_EQ(site.upload("edge.gif", "GIF87a" + std::string((2 << 20) - 6, 'x')), "Logo updated.");
  EXPECT_EQ(site.curl("/branding/logo", "").type, "image/gif");
  EXPECT_EQ(site.curl("/logo", "-X POST").body, "Choose an image file to upload.");

  EXPECT_EQ(site.curl("/logo", "-X POST --data remove=1").body, "Logo removed.");
  EXPECT_EQ(site.cfg.Get()->Panel.LogoType, "");
  EXPECT_EQ(site.curl("/branding/logo", "").status, "404");
  // Removing a logo that is already gone gives the same answer as the first removal.
  EXPECT_EQ(site.curl("/logo", "-X POST --data remove=1").body, "Logo removed.");
}

}  // namespace
}  // namespace panel::server
