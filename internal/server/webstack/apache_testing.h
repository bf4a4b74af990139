/*
 * Drives the Apache page in tests without touching the host. The page calls hooks that either
 * answer from constants and the bench's fields or write one line through note() and return
 * success, so a test sets fields, sends a request and compares the lines. Recording hooks do not
 * feed the answering ones: a saved, toggled or deleted file looks unchanged to later reads unless
 * the test edits the fields itself. InApacheSandbox is the other route, where Apache's own tools
 * work on overlaid system directories and configAccepted asks Apache for its verdict.
 */
#pragma once
// Test bench of the Apache and firewall pages: the web stack bench's started panel with an
// Apache page whose toolkit is a recorder (each change notes itself and succeeds) over a small
// module catalog, three CRS rule files and the panel files the test puts in `files`. Tests that
// need the host's real toolkit use realApacheToolkit() instead.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/webstack/apache.h"
#include "internal/server/webstack/stack_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::server::apachetest {

using stacktest::Reply;

// The comma goes in only once something has been written, so {"mime", "ssl"} gives "mime,ssl" and
// an empty list gives "".
inline std::string joinedList(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The hooks capture the bench by pointer and read its fields when they run, so a test may change
// installed, files or crsAll after the page has been built. The page must not be used once the
// bench is gone.
class ApacheBench : public stacktest::Bench {
 public:
  ApacheBench() { useApache(apacheDeps()); }

  // Gives a fresh set of dependencies on the panel's own config, jobs and kit. A test that needs
  // one hook to behave differently takes this value, replaces the hook and passes the result to
  // useApache().
  ApachePageDeps apacheDeps() {
    ApachePageDeps d{.cfg = panel.srv->cfg,
                     .jobs = *panel.srv->jobs,
                     .kit = *panel.srv->kit,
                     .engine = *engine,
                     .tk = recorder()};
    // Stands in for the full web apply: it leaves only the line "applyWeb", which lets a test
    // check whether and in what order the page asked for it.
    d.applyWeb = [this](base::Writer&) -> base::Result<void> {
      note("applyWeb");
      return {};
    };
    return d;
  }
  void useApache(ApachePageDeps d) {
    // Assigning the pointer destroys the page that was there, so references to the earlier one
    // must not be kept.
    panel.srv->apachePage = std::make_unique<ApachePage>(std::move(d));
  }

  // Installs the web module's arrangement (the test's own variants, none of which runs).
  void arrangement(const std::string& variant) {
    // Works on a copy, so the bench's own module keeps its variants. The copy offers just the one
    // variant, with nothing but its key set.
    webstack::Module m = web;
    webstack::Variant v;
    v.Key = variant;
    m.Variants = {v};
    base::StringWriter log;
    // A failed assertion leaves only this function; the calling test carries on unless it checks
    // for fatal failures.
    ASSERT_TRUE(engine->Install(m, variant, log));
  }

  ApacheToolkit recorder() {
    ApacheToolkit t;
    t.installed = [this] { return installed; };
    t.running = [] { return true; };
    t.version = [] { return std::string("2.4.62"); };
    t.currentMPM = [] { return std::string("event"); };
    // Ignores the role, so a test sees the same catalog whichever arrangement is installed.
    t.modulesFor = [](std::string_view, const webstack::Role&) {
      auto row = [](std::string key, std::string group, bool enabled) {
        webstack::ApacheModuleInfo m;
        m.Key = key;
        m.Title = "mod_" + key;
        m.Desc = key + " module";
        m.Group = std::move(group);
        m.Enabled = enabled;
        m.Available = true;
        return m;
      };
      // The rows differ in the states a page has to tell apart: locked, required, not needed, with
      // settings, on by default, plain and not available. rows.back() edits the row pushed just
      // before it, so each extra field must stay directly under its row.
      std::vector<webstack::ApacheModuleInfo> rows;
      rows.push_back(row("mime", "core", true));
      rows.back().Locked = true;
      rows.push_back(row("proxy_fcgi", "role", true));
      rows.back().Relevance = "required";
      rows.push_back(row("http2", "role", false));
      rows.back().Relevance = "not-needed";
      rows.push_back(row("ssl", "role", true));
      rows.back().Relevance = "required";
      rows.push_back(row("headers", "recommended", true));
      rows.back().Settings = "headers";
      rows.push_back(row("rewrite", "recommended", true));
      rows.back().DefaultOn = true;
      rows.push_back(row("dav", "optional", false));
      rows.push_back(row("geoip", "optional", false));
      rows.back().Package = "libapache2-mod-geoip";
      rows.back().Available = false;
      return rows;
    };
    t.applyModules = [this](const std::vector<std::string>& selected, std::string_view mpm,
                            const webstack::Role& role, const std::set<std::string>& allowed,
                            base::Writer&) -> base::Result<void> {
      // The selected modules keep the caller's order, while the allowed ones come out of a set and
      // are therefore sorted. Selecting ssl then mime with cgi allowed starts with "modules
      // ssl,mime" and ends with "allowed=cgi".
      note("modules " + joinedList(selected) + " mpm=" + std::string(mpm) + " role=" + role +
           " allowed=" + joinedList({allowed.begin(), allowed.end()}));
      return {};
    };
    // With both switches on and version "8.2" the set is {"cgi", "php8.2"}; with both off it is
    // empty.
    t.handlerAllowed = [](bool cgi, bool itk, std::string_view php) {
      std::set<std::string> out;
      if (cgi) out.insert("cgi");
      if (itk) out.insert("php" + std::string(php));
      return out;
    };
    t.applyDropin = [this](std::string_view action, const config::ApacheSettings& s,
                           base::Writer&) -> base::Result<void> {
      // Keeps the whole settings value because the noted line carries only the action. A second
      // call overwrites it.
      lastApplied = s;
      note("dropin " + std::string(action));
      return {};
    };
    t.applyExtra = [this](std::string_view text, base::Writer&) -> base::Result<void> {
      note("extra " + std::string(text));
      return {};
    };
    t.applyCGI = [this](bool on, base::Writer&) -> base::Result<void> {
      note(std::string("cgi ") + (on ? "on" : "off"));
      return {};
    };
    t.applyITK = [this](bool on, std::string_view version, base::Writer&) -> base::Result<void> {
      // The version follows a space even when it is empty, so switching off without a version
      // notes "itk off " with a trailing space.
      note(std::string("itk ") + (on ? "on " : "off ") + std::string(version));
      return {};
    };
    t.availableModPHP = [this] { return modPHP; };
    t.secEnabled = [this] { return secEnabled; };
    t.secAvailable = [] { return true; };
    t.crsAvailable = [] { return true; };
    t.crsAllFiles = [this] { return crsAll; };
    // Reports the files in crsAll order, with the state worked out from the disabled list the
    // caller passes.
    t.crsFiles = [this](const std::vector<std::string>& disabled) {
      std::vector<webstack::CRSFileState> out;
      for (const std::string& f : crsAll) {
        webstack::CRSFileState s;
        s.File = f;
        s.Name = f;
        s.Locked = f.find("901-INITIALIZATION") != std::string::npos;
        s.Present = true;
        // A locked file stays on even if the list names it. With the default files and both the
        // 901 and 913 files disabled, 901 is on, 913 is off and 950 is on.
        s.On = s.Locked || std::find(disabled.begin(), disabled.end(), f) == disabled.end();
        out.push_back(s);
      }
      return out;
    };
    t.readCRSFile = [this](std::string_view name) -> base::Result<std::string> {
      // The name goes through the real sanitizer before the lookup, so the match and the returned
      // text both use its result and not the raw input.
      std::string n = webstack::sanitizeCRS(name);
      if (std::find(crsAll.begin(), crsAll.end(), n) == crsAll.end()) return base::Err("missing");
      return "# rules of " + n + "\n";
    };
    // Builds the list from the map, so it is sorted by name. The kind depends on the suffix alone:
    // "bots.data" is "data", any other ending is "rule".
    t.panelFiles = [this] {
      std::vector<webstack::PanelFile> out;
      for (const auto& [name, content] : files)
        out.push_back({.Name = name,
                       .Kind = name.ends_with(".data") ? "data" : "rule",
                       .Size = static_cast<int64_t>(content.size()),
                       .Disabled = false});
      return out;
    };
    // Looks up by name only; the kind is ignored, so asking with the wrong kind still finds the
    // file.
    t.readPanelFile = [this](std::string_view, std::string_view name) -> base::Result<std::string> {
      auto it = files.find(std::string(name));
      if (it == files.end()) return base::Err("file not found");
      return it->second;
    };
    t.applyModSecurity = [this](bool on, base::Writer&,
                                const config::ModSecuritySettings& s) -> base::Result<void> {
      // Records the settings but leaves secEnabled alone. A test that wants the page to see
      // ModSecurity switched on afterwards has to set that field.
      lastModSec = s;
      note(std::string("modsecurity ") + (on ? "on" : "off"));
      return {};
    };
    t.saveCRSFile = [this](std::string_view name, std::string_view content, base::Writer&,
                           const config::ModSecuritySettings&) -> base::Result<void> {
      // Notes the content in full, unlike savePanelFile, which notes only its size.
      note("crsedit " + std::string(name) + " " + std::string(content));
      return {};
    };
    t.resetCRSFile = [this](std::string_view name, base::Writer&,
                            const config::ModSecuritySettings&) -> base::Result<void> {
      note("crsreset " + std::string(name));
      return {};
    };
    t.savePanelFile = [this](std::string_view kind, std::string_view name, std::string_view content,
                             base::Writer&) -> base::Result<void> {
      // The last number is the length in bytes: saving "abc" as rule x.conf notes "save rule
      // x.conf 3". The files map is not updated.
      note("save " + std::string(kind) + " " + std::string(name) + " " +
           std::to_string(content.size()));
      return {};
    };
    t.testRules = [this](std::string_view text, base::Writer&) -> base::Result<void> {
      note("test " + std::string(text));
      return {};
    };
    t.fetchRules = [this](std::string_view url, std::string_view name,
                          base::Writer&) -> base::Result<void> {
      // Nothing is downloaded; only the address and the target name are noted.
      note("fetch " + std::string(url) + " " + std::string(name));
      return {};
    };
    t.togglePanelFile = [this](std::string_view kind, std::string_view name, bool disable,
                               base::Writer&) -> base::Result<void> {
      // The flag means disable, so true is written as "off" and false as "on".
      note("toggle " + std::string(kind) + " " + std::string(name) + (disable ? " off" : " on"));
      return {};
    };
    t.deletePanelFile = [this](std::string_view kind, std::string_view name,
                               base::Writer&) -> base::Result<void> {
      note("delete " + std::string(kind) + " " + std::string(name));
      return {};
    };
    return t;
  }

  // The job a reply started: the script answer's, else the redirect's `job` value.
  static std::string jobIn(const Reply& r) {
    if (std::string id = jobOf(r); !id.empty()) return id;
    std::string loc = r.header.Get("Location");
    size_t at = loc.find("job=");
    // Takes everything after "job=" up to the end, so the job must be the last query value:
    // "?tab=notfound&job=7" gives "7". Without a job the result is empty.
    return at == std::string::npos ? "" : loc.substr(at + 4);
  }

  // Returns a copy of the current settings, so a value taken before a request can be compared with
  // one taken after it.
  config::ApacheSettings stored() { return panel.srv->cfg.Get()->Web.Apache; }

  bool installed = true;
  bool secEnabled = false;
  std::vector<std::string> modPHP = {"8.2", "7.4"};
  // The first name contains "901-INITIALIZATION", which crsFiles reports as locked; the other two
  // can be switched off.
  std::vector<std::string> crsAll = {"REQUEST-901-INITIALIZATION.conf",
                                     "REQUEST-913-SCANNER-DETECTION.conf",
                                     "RESPONSE-950-DATA-LEAKAGES.conf"};
  // Maps a panel file's name to its content; panelFiles and readPanelFile both answer from here.
  std::map<std::string, std::string> files;
  config::ApacheSettings lastApplied;
  config::ModSecuritySettings lastModSec;
};

// Runs body in a private mount namespace over writable overlays of /etc, /var, /run and the
// rule set's directory, with Apache's modules in a known state (the event MPM; no PHP, ITK,
// ModSecurity or anti-DoS module) and fake systemctl (succeeds) and apt-get (fails) in front of
// the service-manager stand-in, so that "apache2ctl configtest" judges what the pages write
// while no server starts.
inline void InApacheSandbox(const std::function<void()>& body) {
  system::testing::TempDir scratch("server-apache");
  system::testing::InPrivateNamespaces([&] {
    // An overlay needs its upper and work directories on one filesystem that supports them, so a
    // fresh tmpfs is mounted before any of them is made.
    system::testing::MountTmpfs(scratch.path());
    int n = 0;
    for (const char* dir : {"/etc", "/var", "/run", "/usr/share/modsecurity-crs"}) {
      std::string upper = scratch.path() + "/u" + std::to_string(n),
                  work = scratch.path() + "/w" + std::to_string(n);
      ++n;
      ::mkdir(upper.c_str(), 0755);
      ::mkdir(work.c_str(), 0755);
      // The directory is both the lower layer and the mount point: existing files stay readable
      // while writes land in the upper one. The first pass pairs /etc with u0 and w0, the third
      // /run with u2 and w2.
      std::string opts = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) system::testing::FailChild(dir);
    }
    // The exit status of the disabling step is dropped by the semicolon, since some of those
    // modules may not be there. Only enabling the event MPM must succeed, and it comes second
    // because Apache can load just one MPM. If it fails, the body does not run.
    ASSERT_EQ(std::system("a2dismod -q -f php8.2 mpm_itk security2 evasive unique_id mpm_prefork "
                          ">/dev/null 2>&1; a2enmod -q mpm_event >/dev/null"),
              0);
    system::testing::FakeTools tools;
    tools.Add("systemctl");
    tools.Add("apt-get", "exit 100");
    // Remembered and put back after the body, because the replacement path belongs to tools, which
    // ends with this lambda.
    std::string previous = system::ServiceManagerStandIn();
    system::SetServiceManagerStandIn(tools.path().str());
    body();
    system::SetServiceManagerStandIn(previous);
  });
}

// Whether Apache accepts the configuration as it is now.
inline bool configAccepted() { return std::system("apache2ctl configtest >/dev/null 2>&1") == 0; }

}  // namespace panel::server::apachetest
