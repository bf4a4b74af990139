#pragma once
// Test support: the panel with its cloud drives wired to a fake provider (token endpoint and
// Microsoft Graph over TLS on loopback) and a recording rclone stand-in whose drive is a
// directory, the connect states on a clock the test moves, and requests as the administrator
// root and the accounts bob and alice.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/backupdest/cloud.h"
#include "internal/backupdest/cloud_testing.h"
#include "internal/backupdest/oauth.h"
#include "internal/server/backups/backups.h"
#include "internal/server/backups/cloudtab.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server::servertest {

struct CloudPanel {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string bob = panel.Cookie("bob", "user");
  std::string alice = panel.Cookie("alice", "user");
  std::string drive = panel.tmp / "drive";
  system::testing::TempDir providerDir{"cloudpanel"};
  backupdest::testing::FakeProvider provider{providerDir.str()};
  backupdest::testing::FakeRclone rclone{panel.tmp / "rclone-state", drive};
  base::Time now = base::Time::Now();

  CloudPanel() {
    std::filesystem::create_directories(drive);
    panel.AddAccount("bob");
    panel.AddAccount("alice");
    backupdest::CloudEndpoints ends;
    ends.dropboxAuth = "https://dropbox.example/oauth2/authorize";
    ends.driveAuth = "https://accounts.example/o/oauth2/v2/auth";
    ends.onedriveAuth = "https://login.example/common/oauth2/v2.0/authorize";
    ends.dropboxToken = ends.driveToken = ends.onedriveToken = provider.url("/token");
    ends.graph = provider.url("");
    ends.caFile = provider.caFile;
    wireCloudDrives(*panel.srv, {.endpoints = ends, .rclone = rclone.program},
                    [this] { return now; });
    wireBackupPages(*panel.srv);
  }
  backupdest::CloudConns& clouds() { return *panel.srv->cloudConns; }

  Reply get(const std::string& cookie, const std::string& path) {
    return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  Reply post(const std::string& cookie, const std::string& path, std::vector<std::string> fields,
             bool script = false) {
    return PostForm(panel, cookie, path, std::move(fields), script);
  }
  // A stored connection of owner, made as the connect makes it.
  model::CloudConn connect(const std::string& owner, const std::string& provider) {
    model::CloudConn c;
    c.ID = clouds().newCloudConnID();
    c.Owner = owner;
    c.Provider = provider;
    c.Label = clouds().providerTable().displayName(provider);
    c.Token = R"({"access_token":"a"})";
    c.Created = base::Time::Now().UTC();
    EXPECT_TRUE(clouds().saveCloudConn(c));
    return c;
  }
};

}  // namespace panel::server::servertest
