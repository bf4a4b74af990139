#pragma once
// Test bench of the web stack pages: a started panel whose stack page runs over a module
// catalog of the test's own (variants without packages, whose setup and teardown only note
// themselves), an engine whose commands all succeed, and recorders in place of the web apply,
// the Apache toolkit and the password re-check. The default pages are published into a
// temporary directory.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/i18n/i18n.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/webstack/stack.h"
#include "internal/testkit/regex.h"
#include "internal/webstack/engine.h"

namespace panel::server::stacktest {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// The English text of a translation key.
inline std::string T(std::string_view key) { return i18n::For("en")->T(key); }

// The engine's commands: none of them runs.
class Succeeding : public webstack::Runner {
 public:
  base::Result<void> Run(base::Writer&, std::string_view,
                         const std::vector<std::string>&) override {
    return {};
  }
};

class Bench {
 public:
  Bench() {
    for (std::string key : {"nginx", "nginx-apache"}) {
      webstack::Variant v;
      v.Key = key;
      v.Title = key;
      v.Setup = [this, key](base::Writer& log) -> base::Result<void> {
        (void)log.Write("setting up " + key + "\n");
        note("setup " + key);
        return {};
      };
      v.Teardown = [this, key](base::Writer&) -> base::Result<void> {
        note("teardown " + key);
        return {};
      };
      web.Variants.push_back(std::move(v));
    }
    web.Key = "web";
    web.Title = "Web server";
    web.Exclusive = true;
    modules = {web};
    engine =
        std::make_unique<webstack::Engine>(*panel.srv->store, std::make_unique<Succeeding>(),
                                           [](const std::vector<std::string>& p) { return p; });
    use(deps());
  }

  // Deps over the bench's recorders; tests change what they need before use().
  StackDeps deps() {
    StackDeps d{
        .cfg = panel.srv->cfg, .jobs = *panel.srv->jobs, .kit = *panel.srv->kit, .engine = *engine};
    d.modules = &modules;
    d.applyWeb = [this](base::Writer& log) -> base::Result<void> {
      (void)log.Write("applying the web configuration\n");
      note("applyWeb");
      return {};
    };
    d.siteDomains = [this] { return domains; };
    // "busy" stands for a password guess the sign-in throttle holds back for 30 seconds.
    d.checkPassword = [](const httpd::Request&, std::string_view user,
                         std::string_view password) -> auth::PasswordVerdict {
      if (password == "busy") return {.Right = false, .Wait = std::chrono::seconds(30)};
      return {.Right = user == "root" && password == "right"};
    };
    d.serverIPs = [] { return std::vector<std::string>{"192.0.2.10"}; };
    d.apacheInstalled = [] { return true; };
    d.nginxInstalled = [] { return true; };
    d.haproxyInstalled = [] { return false; };
    d.traefikInstalled = [] { return false; };
    d.currentMPM = [] { return std::string("event"); };
    d.setMPM = [this](std::string_view mpm, base::Writer&) -> base::Result<void> {
      note("mpm " + std::string(mpm));
      return {};
    };
    d.docRoot = (published.path / "docroot").string();
    return d;
  }
  void use(StackDeps d) { panel.srv->stackPage = std::make_unique<StackPage>(std::move(d)); }

  void note(std::string call) {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> noted() {
    std::scoped_lock lock(mu);
    return calls;
  }

  // A POST to path with the session's CSRF token; script adds the page script's header.
  Reply post(const std::string& path, const std::string& form, bool script = false,
             const std::string& cookie = "") {
    const std::string& c = cookie.empty() ? admin : cookie;
    std::vector<std::string> args = {"-H", "Cookie: " + c, "--data",
                                     "csrf=" + panel.CSRF(c) + "&" + form};
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return panel.Do("POST", path, args);
  }
  Reply get(const std::string& path, const std::string& cookie = "") {
    return panel.Do("GET", path, {"-H", "Cookie: " + (cookie.empty() ? admin : cookie)});
  }
  // The job a script answer names; "" when none.
  static std::string jobOf(const Reply& r) {
    static const testkit::Regex kJob(R"re(^\{"job":"([^"]*)"\}\s*$)re");
    testkit::Groups m = kJob.Match(r.body);
    return m.empty() ? "" : m[1];
  }
  // The job's outcome once it has finished, with its log.
  base::Result<void> wait(const std::string& id) { return panel.srv->jobs->Wait(id); }
  std::string log(const std::string& id) { return panel.srv->jobs->Log(id).value_or(""); }
  std::string title(const std::string& id) {
    auto j = panel.srv->jobs->Get(id);
    return j ? j->Title : "";
  }
  size_t jobCount() { return panel.srv->jobs->AllJobs().size(); }
  std::string override(const std::string& name) {
    return base::ReadFile(panel.srv->cfg.Root() + "/etc/web/" + name + ".html").value_or("<none>");
  }
  std::string publishedPage(const std::string& name) {
    return base::ReadFile((published.path / "docroot" / (name + ".html")).string())
        .value_or("<none>");
  }

  Panel panel;
  servertest::TempDir published;
  webstack::Module web;
  std::vector<webstack::Module> modules;
  std::unique_ptr<webstack::Engine> engine;
  std::vector<std::string> domains;
  std::string admin = panel.Cookie("root", "admin");
  std::string user = [this] {
    panel.AddAccount("alice");
    return panel.Cookie("alice", "user");
  }();

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace panel::server::stacktest
