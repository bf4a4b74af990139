// The self-update from start to end: real apt fetching a signed repository over HTTPS from a
// local server, real dpkg replacing the panel's package, the updater started through the
// service-manager stand-in's systemd-run, and the real panel program, packaged as the releases,
// answering its sign-in page on the configured listen port (a broken build is one that never
// answers).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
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
// The panel's root, where its package puts it.
constexpr const char* kPanelRoot = "/opt/panel";

// The version the real program reports (its build version).
std::string realVersion() {
  return std::string(base::TrimSpace(ReadPipe(std::string(PANEL_BINARY) + " --version")));
}

// The version with its digit at pos moved by step: a version of the same length, so that it can
// take the real one's place in the program's text.
std::string shifted(std::string v, size_t pos, int step) {
  v[pos] = static_cast<char>(v[pos] + step);
  return v;
}
// A version that sorts before the real one, and one that sorts after it.
std::string olderVersion(const std::string& v) {
  return shifted(v, v.find_first_of("123456789"), -1);
}
std::string newerVersion(const std::string& v) {
  return shifted(v, v.find_last_of("012345678"), +1);
}

// A copy of the real program without its debugging data that reports version in place of the
// build's own (every copy of that text in the program changed), checked to say so; into dir.
std::string programReporting(const std::string& dir, const std::string& version) {
  std::string out = dir + "/panel-" + version;
  RunOrFail("objcopy --strip-debug " + std::string(PANEL_BINARY) + " " + out);
  std::string bytes = ReadText(out);
  std::string from = realVersion() + '\0', to = version + '\0';
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
    bytes.replace(at, to.size(), to);
  WriteFile(out, bytes, 0755);
  EXPECT_EQ(base::TrimSpace(ReadPipe(out + " --version")), version);
  return out;
}

// What the package's maintainer script does once the files are in place.
enum class Postinst { restarts, keepsRunning, fails };

// Adds brelvane-panel of the version to the repository's pool: the program (a build that never
// answers when program is empty), its unit, and a maintainer script that restarts the unit as
// the real package's does, leaves the old process running, or fails (a half-configured
// package), with further control lines.
void addPanel(AptRepo& repo, const std::string& version, const std::string& program,
              Postinst postinst = Postinst::restarts, const std::string& control = "") {
  repo.add("brelvane-panel", version, control,
           {{"/usr/bin/panel", "#!/bin/sh\nexec sleep 3600\n"},
            {"/usr/lib/systemd/system/panel.service",
             "[Unit]\nDescription=panel\n[Service]\nExecStart=/usr/bin/panel -root " +
                 std::string(kPanelRoot) + "\n"}});
  std::string build = repo.dir / ("build-brelvane-panel-" + version);
  if (!program.empty()) RunOrFail("cp " + program + " " + build + "/usr/bin/panel");
  const char* scripts[] = {
      "#!/bin/sh\nsystemctl daemon-reload || true\nsystemctl restart panel.service || true\n",
      "#!/bin/sh\nexit 0\n", "#!/bin/sh\necho 'postinst: cannot configure' >&2\nexit 1\n"};
  WriteFile(build + "/DEBIAN/postinst", scripts[static_cast<int>(postinst)], 0755);
  // The program is large: stored, not compressed, the package builds and unpacks quickly.
  RunOrFail("dpkg-deb -Znone --root-owner-group --build " + build + " " +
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

// The version the program answering the sign-in page on the panel's port puts in the page's
// boot data; empty when nothing answers.
std::string answeringVersion() {
  std::string page = ReadPipe("curl -skL --max-redirs 3 --max-time 5 https://127.0.0.1:" +
                              std::to_string(kPanelPort) + "/app/login 2>/dev/null");
  std::string boot = page.substr(std::min(page.size(), page.find("id=\"panel-boot\"")));
  static const std::string key = "\"version\": \"";
  size_t at = boot.find(key);
  if (at == std::string::npos) return "";
  std::string v = boot.substr(at + key.size());
  v = v.substr(0, v.find('"'));
  for (size_t plus; (plus = v.find("\\u002b")) != std::string::npos;) v.replace(plus, 6, "+");
  return v;
}
bool answersAs(const std::string& version) { return answeringVersion() == version; }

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
  // apt and dpkg on a loaded machine, a minute of probes and a rollback's: four minutes.
  bool done =
      eventually([&] { return finished(ReadText(u.logPath())); }, std::chrono::seconds(240));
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
  const std::string real = realVersion();
  const std::string older = olderVersion(real), newer = newerVersion(real);
  ASSERT_EQ(older.size(), real.size()) << real;
  system::testing::TempDir programs("panel-programs");
  AptRepo repo, impostor;
  const std::string oldRelease = older + "-1", release = real + "-1";
  addPanel(repo, oldRelease, programReporting(programs.str(), older));
  addPanel(repo, release, programReporting(programs.str(), real));
  addPanel(impostor, oldRelease, "");
  addPanel(impostor, "99.0-1", "");
  impostor.publish("panel");
  // The registry first serves the new release alone: the installed one can be kept from nowhere.
  std::string keptOld = repo.dir / "kept-old.deb";
  std::filesystem::rename(repo.debPath("brelvane-panel", oldRelease), keptOld);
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
        WriteFile(std::string(kPanelRoot) + "/etc/config.toml",
                  "[panel]\nlisten = \"127.0.0.1:" + std::to_string(kPanelPort) +
                      "\"\n[auth]\npam_service = \"\"\n",
                  0600);

        RunOrFail("dpkg -i " + keptOld + " >/dev/null 2>&1");
        // The first start makes the panel's keys and certificate: it is given two minutes.
        ASSERT_TRUE(eventually([&] { return answersAs(older); }, std::chrono::seconds(120)))
            << "the old release never answered: " << answeringVersion();

        Updater u({.optRoot = kPanelRoot,
                   .listen = [] { return "0.0.0.0:" + std::to_string(kPanelPort); },
                   .keyFingerprint = [&] { return repo.fingerprint; },
                   .probes = 240,  // a minute for the restarted program to answer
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
            EXPECT_EQ(installedVersion(), oldRelease);
            EXPECT_TRUE(answersAs(older));
          }
        }

        std::string source = "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] https://127.0.0.1:" +
                             std::to_string(https) + " panel main";
        {
          SCOPED_TRACE("no rollback package");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(
              log, "!! no rollback package for brelvane-panel=" + oldRelease + " — not updating\n"))
              << log;
          EXPECT_FALSE(has(log, "installing:"));
          EXPECT_EQ(installedVersion(), oldRelease);
          EXPECT_TRUE(answersAs(older));
        }

        {
          SCOPED_TRACE("the new release, restarted by its package");
          std::filesystem::copy_file(keptOld, repo.debPath("brelvane-panel", oldRelease));
          repo.publish("panel");
          useSource(source);
          WriteFile("/opt/panel/lang/x;reboot.json", "{}");
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(log, "!! skipping language \"x;reboot\" — not a language code\n")) << log;
          EXPECT_TRUE(has(log, "installing: brelvane-panel=" + release + "\n")) << log;
          EXPECT_TRUE(has(log, "=== self-update OK — brelvane-panel " + release +
                                   " installed and answering ===\n"))
              << log;
          EXPECT_FALSE(base::Exists("/run/rebooted"));
          EXPECT_EQ(installedVersion(), release);
          EXPECT_TRUE(answersAs(real)) << answeringVersion();
          EXPECT_TRUE(
              base::Exists("/opt/panel/var/rollback/brelvane-panel_" + oldRelease + "_amd64.deb"));
        }

        // After the update, the releases that fail are rolled back to it: the rollback's own
        // probe must know the program it put back.
        struct Failing {
          const char* name;
          std::string version;
          Postinst postinst;
          std::string reason;  // what the rollback line names
        };
        const Failing failing[] = {
            {"a build that never answers", real + "-2", Postinst::restarts,
             "the panel did not answer as brelvane-panel " + real + "-2"},
            {"a package that cannot be configured", real + "-3", Postinst::fails,
             "the install did not finish (brelvane-panel " + real + "-3 (half-configured)→" + real +
                 "-3)"},
        };
        for (const Failing& f : failing) {
          SCOPED_TRACE(f.name);
          addPanel(repo, f.version, "", f.postinst);
          repo.publish("panel");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(
              has(log, "!! " + f.reason + " — ROLLING BACK to brelvane-panel=" + release + "\n"))
              << log;
          EXPECT_TRUE(has(log, "!! self-update failed (" + f.reason +
                                   ") — rolled back to brelvane-panel=" + release + "\n"))
              << log;
          EXPECT_FALSE(has(log, "ROLLBACK FAILED")) << log;
          EXPECT_FALSE(has(log, "none→")) << log;
          EXPECT_EQ(installedVersion(), release);
          EXPECT_TRUE(eventually([&] { return answersAs(real); })) << answeringVersion();
          // The registry keeps serving the failed release; the next cases bring newer ones.
        }

        const std::string later = newer + "-1";
        {
          // The old program would go on answering: the updater restarts the panel itself.
          SCOPED_TRACE("a release whose package does not restart the panel");
          addPanel(repo, later, programReporting(programs.str(), newer), Postinst::keepsRunning);
          repo.publish("panel");
          useSource(source);
          std::string log = runUpdate(u);
          EXPECT_TRUE(has(log, "=== self-update OK — brelvane-panel " + later +
                                   " installed and answering ===\n"))
              << log;
          EXPECT_EQ(installedVersion(), later);
          EXPECT_TRUE(answersAs(newer)) << answeringVersion();
        }

        {
          SCOPED_TRACE("a release that needs a package nowhere to be had");
          addPanel(repo, newer + "-2", "", Postinst::restarts, "Depends: sa-missing-dependency\n");
          repo.publish("panel");
          useSource(source);
          auto r = u.startSelfUpdate();
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(),
                    "apt cannot install the update — not updating: Unable to correct problems, you "
                    "have held broken packages.");
          EXPECT_EQ(installedVersion(), later);
          EXPECT_TRUE(answersAs(newer));
        }
        RunOrFail("systemctl stop panel.service >/dev/null");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::selfupdate
