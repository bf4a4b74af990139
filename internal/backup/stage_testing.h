#pragma once
// Test support of the account archive: a panel root with a state store and every manager the
// stage builder reads (DNS over an in-memory engine), an account with a system user made inside
// the sandbox, and helpers that read an archive back with the host's own tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/account/account.h"
#include "internal/backup/account.h"
#include "internal/backup/archive_testing.h"
#include "internal/config/config.h"
#include "internal/cron/cron.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/ftp/ftp.h"
#include "internal/mail/manager.h"
#include "internal/pg/manager.h"
#include "internal/plan/plan.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup::testing {

// Every manager over one panel root. The database managers are the fixture's own (pointing at
// servers that do not run) unless a test hands it those of running servers.
struct StageFixture {
  system::testing::TempDir root{"backup-stage"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(root.str()));
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  std::unique_ptr<site::Manager> sites;
  std::unique_ptr<mail::Manager> mail;
  std::unique_ptr<ftp::Manager> ftp;
  std::unique_ptr<cron::Manager> crons;
  std::map<std::string, std::string> zones;
  std::mutex zonesMu;
  int zoneCalls = 0;
  std::unique_ptr<dns::Manager> dns;
  std::unique_ptr<db::Manager> ownMySQL;
  std::unique_ptr<pg::Manager> ownPG;
  std::unique_ptr<Stager> stager;

  explicit StageFixture(db::Manager* mysql = nullptr, pg::Manager* pgm = nullptr) {
    auto c = config::Load(root.str());
    EXPECT_TRUE(c) << c.error().message();
    c->Panel.Hostname = "panel.example.test";
    c->Panel.IPs = {"192.0.2.10"};
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    EXPECT_TRUE(plans->EnsureDefault());
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    sites = std::make_unique<site::Manager>(*store);
    mail = std::make_unique<mail::Manager>(*store, cfg);
    ftp = std::make_unique<ftp::Manager>(*store, cfg);
    crons = std::make_unique<cron::Manager>(
        *store, *accounts,
        cron::Options{.Root = root.str(), .CronDir = root / "cron.d", .JailsDir = root / "jails"});
    dns = std::make_unique<dns::Manager>(
        *store,
        [this](const dns::Record&,
               const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
          return std::unique_ptr<dns::Provider>(
              std::make_unique<dns::testing::MemoryEngine>(zones, zonesMu, zoneCalls));
        });
    dns::Record engine;
    engine.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", engine));
    EXPECT_TRUE(dns->AddNameserver("ns1.panel.test", "192.0.2.1"));
    ownMySQL = std::make_unique<db::Manager>(*store, root / "var/backup/db");
    ownPG = std::make_unique<pg::Manager>(*store, root / "var/backup/pg");
    stager =
        std::make_unique<Stager>(StagerDeps{.store = *store,
                                            .cfg = cfg,
                                            .accounts = *accounts,
                                            .sites = *sites,
                                            .mail = *mail,
                                            .ftp = *ftp,
                                            .crons = *crons,
                                            .dns = *dns,
                                            .mysql = mysql ? *mysql : *ownMySQL,
                                            .pg = pgm ? *pgm : *ownPG,
                                            .webVariant = [] { return std::string("nginx"); }});
  }

  // Inside a sandbox: the system user (home /home/<user>) and its account record.
  model::Account Plant(const std::string& user) {
    if (std::system(("useradd -m -s /bin/sh " + user + " >/dev/null 2>&1").c_str()) != 0)
      system::testing::FailChild("useradd");
    auto ids = system::Lookup(user);
    if (!ids) system::testing::FailChild("lookup");
    model::Account a;
    a.Username = user;
    a.UID = ids->UID;
    a.GID = ids->GID;
    a.Home = "/home/" + user;
    a.Plan = "Default";
    EXPECT_TRUE(state::Save(*store, "accounts", user, a));
    return a;
  }
};

// Runs a shell command line; its output (stdout and stderr), and a failure fails the test.
inline std::string sh(const std::string& line) { return run({"/bin/sh", "-c", line}); }

}  // namespace panel::backup::testing
