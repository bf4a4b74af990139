#include "internal/server/system/syssettings.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::jobOf;
using servertest::Panel;
using servertest::PostForm;
using servertest::Reply;

// The started panel with the kernel page's host replaced: 4 GiB, four cores, no BBR, no
// connection tracking, a few running values, and an apply whose drop-in lives in the test's
// directory and whose sysctl accepts everything (the real one runs in the kernel package's
// namespace test).
struct CorePanel {
  CorePanel() {
    CoreSettingsOps& ops = panel.srv->coreSettingsPage->ops();
    ops.host = {.ramKB = [] { return int64_t{4194304}; },
                .sysctlNow =
                    [](std::string_view key) {
                      static const std::map<std::string, std::string, std::less<>> running = {
                          {"net.core.somaxconn", "4096"}, {"net.ipv4.tcp_fin_timeout", "60"}};
                      auto it = running.find(key);
                      return it == running.end() ? std::string() : it->second;
                    },
                .bbrAvailable = [] { return false; },
                .conntrackLoaded = [] { return false; }};
    ops.cores = [] { return int64_t{4}; };
    ops.kernelRelease = [] { return std::string("6.1.0-test"); };
    dropIn = (panel.tmp.path / "99-panel-core.conf").string();
    ops.apply = [this] {
      kernel::ApplyDeps d;
      d.DropIn = dropIn;
      d.BBRModules = (panel.tmp.path / "panel-bbr.conf").string();
      d.Run = [this](const std::string& name, const std::vector<std::string>& args) {
        std::lock_guard l(mu);
        std::string line = name;
        for (const std::string& a : args) line += " " + a;
        runs.push_back(line);
        return std::pair<std::string, base::Result<void>>("", {});
      };
      d.Save = [this](const kernel::SysctlMap& m) {
        return panel.srv->cfg.Update([&](config::Config& c) { c.Kernel.Sysctl = m; });
      };
      return d;
    };
    admin = panel.Cookie("root", "admin");
  }

  Reply post(std::vector<std::string> fields, bool script = false) {
    return PostForm(panel, admin, "/app/syssettings", std::move(fields), script);
  }
  Reply get(const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + admin});
  }
  // Waits for the job the reply names and returns its log.
  std::string finished(const Reply& r) {
    std::string id = jobOf(r);
    EXPECT_FALSE(id.empty()) << r.status << " " << r.body.substr(0, 300);
    base::Ignore(panel.srv->jobs->Wait(id));
    return panel.srv->jobs->Log(id).value_or("");
  }
  const kernel::SysctlMap& applied() { return panel.srv->cfg.Get()->Kernel.Sysctl; }

  Panel panel;
  std::string admin;
  std::string dropIn;
  std::mutex mu;  // guards runs
  std::vector<std::string> runs;
};

// The page shows this machine's figures, the twelve rows with their presets, the disabled
// connection-tracking row and the no-BBR texts, all from the catalogue; the first view
// captures the running values as the kernel's defaults.
TEST(CoreSettingsPage, ShowsTheRowsSizedForThisMachine) {
  CorePanel p;
  Reply r = p.get("/app/syssettings");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "<h1>Kernel tuning</h1>"));
  EXPECT_TRUE(has(r, "4.0 GiB RAM · 4 cores · kernel 6.1.0-test"));
  EXPECT_TRUE(has(r,
                  "data-key=\"net.core.rmem_max\" data-def=\"212992\" data-cons=\"8388608\" "
                  "data-bal=\"8388608\" data-high=\"33554432\""));
  EXPECT_TRUE(has(r, "name=\"k_net_core_somaxconn\" value=\"4096\""));
  EXPECT_TRUE(has(r,
                  "name=\"k_net_netfilter_nf_conntrack_max\" value=\"\" "
                  "aria-describedby=\"core-k_net_netfilter_nf_conntrack_max-h\" "
                  "spellcheck=\"false\" autocomplete=\"off\" disabled>"));
  EXPECT_TRUE(has(r, "This becomes editable once the Firewall is set up."));
  EXPECT_TRUE(has(r, "Balanced/High stay on cubic."));
  EXPECT_TRUE(has(r, "it doesn&#39;t here, so they stay on cubic"));
  // The texts' keys all begin "core." followed by a word; the sysctl keys have "core." after a
  // dot.
  for (std::string_view key : {"core.r_", "core.how", "core.tuning", "core.raw", "core.apply",
                               "core.fill", "core.machine", "core.set", ">core.", "\"core."})
    EXPECT_FALSE(has(r, std::string(key))) << "a catalogue key shown raw: " << key;
  EXPECT_EQ(
      p.panel.srv->cfg.Get()->Kernel.Defaults,
      (kernel::SysctlMap{{"net.core.somaxconn", "4096"}, {"net.ipv4.tcp_fin_timeout", "60"}}));
}

// A raw apply writes exactly the entries of the text and records them; a form apply replaces
// the twelve keys, drops a cleared one, ignores the disabled row and keeps the extra keys, which
// the page then lists.
TEST(CoreSettingsPage, AppliesTheRawTextAndTheForm) {
  CorePanel p;
  std::string log =
      p.finished(p.post({"action=apply-raw", "raw=a=1\n# x\n; y\nb=\n=z\nnoeq"}, true));
  EXPECT_EQ(base::ReadFile(p.dropIn).value_or(""),
            std::string(kernel::kDropInHeader) + "\na = 1\nb = \n");
  // The last line of the log is the "==> done" step (steps carry a time stamp).
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("==> ") && last.ends_with(" done\n")) << log;
  EXPECT_EQ(p.applied(), (kernel::SysctlMap{{"a", "1"}, {"b", ""}}));

  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) {
    c.Kernel.Sysctl = {{"vm.swappiness", "10"}, {"net.core.somaxconn", "4096"}};
  }));
  Reply form =
      p.post({"action=apply-form", "k_net_core_somaxconn=", "k_net_core_rmem_max= 8388608 ",
              "k_net_netfilter_nf_conntrack_max=99"},
             true);
  p.finished(form);
  EXPECT_EQ(p.applied(),
            (kernel::SysctlMap{{"net.core.rmem_max", "8388608"}, {"vm.swappiness", "10"}}));
  EXPECT_EQ(p.runs.back(), "systemd-run --pipe --quiet --collect sysctl -p " + p.dropIn);
  Reply page = p.get("/app/syssettings?job=" + jobOf(form));
  EXPECT_TRUE(has(page, "data-job-id=\"" + jobOf(form) + "\""));
  EXPECT_TRUE(has(page, "Apply kernel settings</strong>"));
  EXPECT_TRUE(has(page, "data-key=\"vm.swappiness\" data-val=\"10\""));
}

// An entry the drop-in may not hold starts no job: the page comes back with the reason and what
// was typed (the raw editor open for raw text), 200 for a plain post and 422 for the page
// script; an unknown action only redirects.
TEST(CoreSettingsPage, RefusesBadEntriesInlineWithTheInputKept) {
  CorePanel p;
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    bool script;
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {"a field's newline adds no key",
       {"action=apply-form", "k_net_core_somaxconn=1\nkernel.core_pattern=|/x"},
       false,
       200,
       "value=\"1\nkernel.core_pattern=|/x\""},
      {"a word for a number",
       {"action=apply-form", "k_net_ipv4_tcp_fin_timeout=soon"},
       true,
       422,
       "name=\"k_net_ipv4_tcp_fin_timeout\" value=\"soon\""},
      {"raw text with a key that is no sysctl name",
       {"action=apply-raw", "raw=a b = 1\nc = 2"},
       true,
       422,
       "data-kept=\"1\">a b = 1\nc = 2</textarea>"},
      {"raw text with a bad value, plain post",
       {"action=apply-raw", "raw=net.core.somaxconn = lots"},
       false,
       200,
       "lots</textarea>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.post(c.fields, c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r, "invalid sysctl entry")) << r.body.substr(0, 200);
    EXPECT_TRUE(has(r, c.shown));
    EXPECT_EQ(jobOf(r), "");
  }
  EXPECT_FALSE(base::ReadFile(p.dropIn)) << "nothing applied";
  Reply other = p.post({"action=reboot"});
  EXPECT_EQ(other.status, 303);
  EXPECT_EQ(other.header.Get("Location"), "/app/syssettings?tab=core");
}

}  // namespace
}  // namespace panel::server
