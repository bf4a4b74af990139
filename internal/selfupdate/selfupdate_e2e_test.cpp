// The self-update from start to end: real apt fetching a signed repository over HTTPS from a
// local server, real dpkg replacing the panel's package, the updater started through the
// service-manager stand-in's systemd-run, and a stand-in panel program that answers (or, in the
// broken build, never answers) the login page on the configured listen port.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/system/apt_sandbox_test.h"

namespace panel::selfupdate {
namespace {

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::ReadPipe;
using system::testing::ReadText;
using system::testing::RunOrFail;
using system::testing::WriteFile;

constexpr int kPanelPort = 9443;  // not the default 8443: the probe must follow panel.listen
// The test builds' certificate, repository server and ports, in the sandbox's /etc.
constexpr const char* kTestBuildsDir = "/etc/panel-test-builds";

// The panel program of a healthy build: answers the login page over TLS on the panel's port.
std::string healthyProgram(const std::string& version) {
  return "#!/usr/bin/python3\n"
         "import http.server, ssl\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        self.send_response(200 if self.path == '/app/login' else 404)\n"
         "        self.end_headers()\n"
         "        self.wfile.write(b'<script type=\"application/json\" id=\"panel-boot\">"
         "{\"version\": \"" +
         version + "\"}</script>Sign in " + version +
         "')\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "s = http.server.HTTPServer(('127.0.0.1', " +
         std::to_string(kPanelPort) +
         "), H)\n"
         "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
         "ctx.load_cert_chain('" +
         std::string(kTestBuildsDir) +
         "/server.pem')\n"
         "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
         "s.serve_forever()\n";
}

// Adds brelvane-panel of the version to the repository's pool: the program, its unit, and a
// maintainer script that restarts the unit, as the real package's does (unless restarts is
// false), with further control lines.
void addPanel(AptRepo& repo, const std::string& version, bool healthy, bool restarts = true,
              const std::string& control = "") {
  repo.add("brelvane-panel", version, control,
           {{"/usr/bin/panel", healthy ? healthyProgram(version) : "#!/bin/sh\nexec sleep 3600\n"},
            {"/usr/lib/systemd/system/panel.service",
             "[Unit]\nDescription=panel\n[Service]\nExecStart=/usr/bin/panel\n"}});
  std::string build = repo.dir / ("build-brelvane-panel-" + version);
  WriteFile(build + "/DEBIAN/postinst",
            restarts
                ? "#!/bin/sh\nsystemctl daemon-reload || true\nsystemctl restart panel.service "
                  "|| true\n"
                : "#!/bin/sh\nexit 0\n",
            0755);
  RunOrFail("dpkg-deb --root-owner-group --build " + build + " " +
            repo.debPath("brelvane-panel", version) + " >/dev/null");
}

// A python3 file server over the directory (TLS with the certificate file when one is given),
// left running until the sandbox ends; returns its port.
int serveDirectory(const std::string& dir, const std::string& certFile, const std::string& name) {
  std::string script = std::string(kTestBuildsDir) + "/serve.py";
  WriteFile(script,
            "import functools, http.server, ssl, sys\n"
            "H = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
            "if len(sys.argv) > 2:\n"
            "    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "    ctx.load_cert_chain(sys.argv[2])\n"
            "    s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n");
  std::string portFile = std::string(kTestBuildsDir) + "/" + name + ".port";
  RunOrFail("/usr/bin/python3 " + script + " " + dir + " " + certFile + " >" + portFile +
            " 2>/dev/null &");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string port = ReadText(portFile);
    if (port.ends_with("\n")) return std::stoi(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the " << name << " server did not start";
  return 0;
}

// A throw-away CA and a certificate it signs for 127.0.0.1; apt trusts the CA.
void makeCertificates() {
  std::string d = kTestBuildsDir;
  RunOrFail("cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -days 2 -subj '/CN=Panel Test CA' -keyout ca.key -out ca.pem 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' >server.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -days 2 -extfile server.ext -out server.crt 2>/dev/null"
            " && cat server.crt server.key >server.pem");
  WriteFile("/etc/apt/apt.conf.d/99panel-test", "Acquire::https::CAInfo \"" + d + "/ca.pem\";\n");
}

// The service-manager stand-in in place of the host's commands, in this mount namespace only
// (its command directory and /usr/bin). systemctl asks a manager outside every unit, as the
// real one asks PID 1: the stand-in would otherwise count a service that a unit's process
// restarts (dpkg inside the updater's unit) as a process of that unit, and end it with it.
void useServiceManager() {
  std::string bin = SVCMAN_BIN_DIR;
  std::string program = std::filesystem::canonical(bin + "/systemctl");
  std::string real = "/run/systemctl-queue/bin/systemctl";
  std::filesystem::create_directories("/run/systemctl-queue/bin");
  std::filesystem::create_symlink(program, real);
  std::string shims = "/run/systemctl-queue/shims";
  std::filesystem::create_directories(shims);
  for (const char* name : {"systemd-run", "journalctl"}) {
    std::filesystem::create_symlink(program, shims + "/" + name);
  }
  WriteFile(shims + "/systemctl", R"SH(#!/bin/bash
req="$(mktemp -d /run/systemctl-queue/req.XXXXXX)" || exit 1
printf '%s\0' "$@" >"$req/args.tmp" && mv "$req/args.tmp" "$req/args"
while [ ! -e "$req/status" ]; do sleep 0.02; done
cat "$req/out"; cat "$req/err" >&2
status="$(cat "$req/status")"; rm -rf "$req"; exit "$status"
)SH",
            0755);
  if (::mount(shims.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    system::testing::FailChild("bind the stand-in's commands");
  }
  for (const char* name : {"systemctl", "systemd-run", "journalctl"}) {
    std::string host = std::string("/usr/bin/") + name;
    std::filesystem::remove(host);
    std::filesystem::create_symlink(bin + "/" + name, host);
  }
  WriteFile("/run/systemctl-queue/manager.sh", "#!/bin/bash\nREAL='" + real + "'\n" + R"SH(
while :; do
  for req in /run/systemctl-queue/req.*; do
    [ -e "$req/args" ] && [ ! -e "$req/taken" ] || continue
    touch "$req/taken"
    mapfile -d '' args <"$req/args"
    "$REAL" "${args[@]}" >"$req/out" 2>"$req/err"
    echo "$?" >"$req/status.tmp" && mv "$req/status.tmp" "$req/status"
  done
  sleep 0.02
done
)SH",
            0755);
  RunOrFail("/run/systemctl-queue/manager.sh </dev/null >/dev/null 2>&1 &");
}

std::string installedVersion() {
  return ReadPipe("dpkg-query -W -f='${Version}' brelvane-panel 2>/dev/null");
}

std::string loginPage() {
  return ReadPipe("curl -sk --max-time 5 https://127.0.0.1:" + std::to_string(kPanelPort) +
                  "/app/login 2>/dev/null");
}

// Waits for the condition for up to 30 s.
bool eventually(const std::function<bool()>& cond,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

bool finished(const std::string& log) {
  for (const char* end :
       {"=== self-update OK", "!! self-update failed", "!! ROLLBACK FAILED", "— not updating"}) {
    if (log.find(end) != std::string::npos) return true;
  }
  return false;
}

// Starts the update and waits for the updater's unit to end; returns its log.
std::string runUpdate(const Updater& u) {
  auto started = u.startSelfUpdate();
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return "";
  }
  // apt and dpkg on a loaded machine: the whole run is given two minutes.
  bool done =
      eventually([&] { return finished(ReadText(u.logPath())); }, std::chrono::seconds(120));
  EXPECT_TRUE(done) << ReadText(u.logPath());
  EXPECT_TRUE(eventually([] {
    return std::system("systemctl is-active --quiet panel-selfupdate") != 0;
  })) << "the updater's unit did not end";
  return ReadText(u.logPath());
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SelfUpdateEndToEnd, SignedReleaseOverHttpsHealthyRolledBackOrRefused) {
  AptRepo repo, impostor;
  addPanel(repo, "1.0", true);
  addPanel(repo, "2.0", true);
  addPanel(impostor, "1.0", true);
  addPanel(impostor, "9.0", true);
  impostor.publish("panel");
  // The registry first serves 2.0 alone: the installed 1.0 can be kept from nowhere.
  std::string kept1 = repo.dir / "kept-1.0.deb";
  std::filesystem::rename(repo.debPath("brelvane-panel", "1.0"), kept1);
  repo.publish("panel");

  InAptSandbox(
      [&] {
        useServiceManager();
        std::filesystem::create_directories(kTestBuildsDir);
        makeCertificates();
        int https = serveDirectory(repo.root, std::string(kTestBuildsDir) + "/server.pem", "https");
        int plain = serveDirectory(impostor.root, "", "plain");
        repo.exportKeyring("/etc/apt/keyrings/brelvane.gpg");
        impostor.exportKeyring("/etc/apt/keyrings/other.gpg");
        // A reboot would show that a file name ran as a command.
        std::filesystem::create_directories("/usr/local/sbin");
        WriteFile("/usr/local/sbin/reboot", "#!/bin/sh\ntouch /run/rebooted\n", 0755);

        RunOrFail("dpkg -i " + kept1 + " >/dev/null 2>&1");
        ASSERT_TRUE(eventually([] { return has(loginPage(), "Sign in 1.0"); }))
            << "the 1.0 stand-in never answered";

        Updater u({.optRoot = "/opt/panel",
                   .listen = [] { return "0.0.0.0:" + std::to_string(kPanelPort); },
                   .keyFingerprint = [&] { return repo.fingerprint; },
                   .probes = 80,  // 20 s for the restarted program to answer
                   .probeWait = "0.25"});
        auto useSource = [](const std::string& line) {
          WriteFile("/etc/apt/sources.list.d/brelvane.list", line + "\n");
          RunOrFail("apt-get -qq update >/dev/null 2>&1 || true");
        };

        {
          SCOPED_TRACE("refused sources change nothing");
          std::string plainURL = "http://127.0.0.1:" + std::to_string(plain);
          struct Case {
            const char* name;
            std::string source;
            std::string error;  // a prefix
          };
          const Case cases[] = {
              // Another registry, signed by a key of its own.
              {"another key",
               "deb [signed-by=/etc/apt/keyrings/other.gpg] " + plainURL + " panel main",
               "the keyring /etc/apt/keyrings/other.gpg of " + plainURL},
              // Someone on the way answering plain HTTP with packages of their own: their
              // release does not verify against the registry's key. apt still holds the lists
              // the case above fetched from that address; they must not count.
              {"plain HTTP impostor",
               "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] " + plainURL + " panel main",
               "the package lists of /etc/apt/sources.list.d/brelvane.list could not be "
               "refreshed and verified: "},
          };
          for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            useSource(c.source);
            auto r = u.startSelfUpdate();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
            EXPECT_FALSE(base::Exists(u.scriptPath()));
            EXPECT_FALSE(base::Exists(u.logPath()));
            EXPECT_EQ(installedVersion(), "1.0");
            EXPECT_TRUE(has(loginPage(), "Sign in 1.0"));
          }
        }

        std::string source = "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] https://127.0.0.1:" +
                             std::to_string(https) + " panel main";
        {
          SCOPED_TRACE("no rollback package");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(log, "!! no rollback package for brelvane-panel=1.0 — not updating\n"))
              << log;
          EXPECT_FALSE(has(log, "upgrading core"));
          EXPECT_EQ(installedVersion(), "1.0");
          EXPECT_TRUE(has(loginPage(), "Sign in 1.0"));
        }

        {
          SCOPED_TRACE("2.0 healthy");
          std::filesystem::copy_file(kept1, repo.debPath("brelvane-panel", "1.0"));
          repo.publish("panel");
          useSource(source);
          WriteFile("/opt/panel/lang/x;reboot.json", "{}");
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(log, "!! skipping language \"x;reboot\" — not a language code\n")) << log;
          EXPECT_TRUE(has(log, "installing: brelvane-panel=2.0\n")) << log;
          EXPECT_TRUE(
              has(log, "=== self-update OK — brelvane-panel 2.0 installed and answering ===\n"))
              << log;
          EXPECT_FALSE(base::Exists("/run/rebooted"));
          EXPECT_EQ(installedVersion(), "2.0");
          EXPECT_TRUE(eventually([] { return has(loginPage(), "Sign in 2.0"); }));
          EXPECT_TRUE(base::Exists("/opt/panel/var/rollback/brelvane-panel_1.0_amd64.deb"));
        }

        {
          SCOPED_TRACE("2.1 rolled back to 1.0");
          RunOrFail("dpkg -i " + kept1 + " >/dev/null 2>&1");
          ASSERT_TRUE(eventually([] { return has(loginPage(), "Sign in 1.0"); }));
          addPanel(repo, "2.1", false);
          repo.publish("panel");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(log,
                          "  health 80: 000\n!! the panel did not answer as brelvane-panel "
                          "2.1 — ROLLING BACK to brelvane-panel=1.0\n"))
              << log;
          EXPECT_TRUE(has(log,
                          "!! self-update failed (the panel did not answer as brelvane-panel "
                          "2.1) — rolled back to brelvane-panel=1.0\n"))
              << log;
          EXPECT_FALSE(has(log, "ROLLBACK FAILED")) << log;
          EXPECT_EQ(installedVersion(), "1.0");
          EXPECT_TRUE(eventually([] { return has(loginPage(), "Sign in 1.0"); }));
        }

        {
          // The old program would go on answering: the updater restarts the panel itself.
          SCOPED_TRACE("2.2 whose package does not restart the panel");
          addPanel(repo, "2.2", true, /*restarts=*/false);
          repo.publish("panel");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(
              has(log, "=== self-update OK — brelvane-panel 2.2 installed and answering ===\n"))
              << log;
          EXPECT_EQ(installedVersion(), "2.2");
          EXPECT_TRUE(has(loginPage(), "Sign in 2.2"));
        }

        {
          SCOPED_TRACE("2.3 that needs a package nowhere to be had");
          addPanel(repo, "2.3", true, true, "Depends: sa-missing-dependency\n");
          repo.publish("panel");
          useSource(source);
          auto r = u.startSelfUpdate();
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(),
                    "apt cannot install the update — not updating: Unable to correct problems, you "
                    "have held broken packages.");
          EXPECT_EQ(installedVersion(), "2.2");
          EXPECT_TRUE(has(loginPage(), "Sign in 2.2"));
        }
        RunOrFail("systemctl stop panel.service >/dev/null");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::selfupdate
