/*
 * Exercises cloud connections against a temporary store and a fake rclone program that works on a
 * local directory. The Clouds fixture joins the store, the fake, CloudConns and RemoteConns under
 * one root, so a test can compare what the calls return with the record files, recorded commands
 * and configurations on disk. The cases go from the bare configuration text through sealing,
 * ownership and app records to transports, token refresh and the picker list.
 */
#include "internal/backupdest/cloud.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/backupdest/cloud_testing.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/dest_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backupdest {
namespace {

using model::CloudConn;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// Member order matters: root comes first because the others take its path, and the fake precedes
// clouds, which copies its program path. Teardown runs in reverse, so the directory outlives the
// store.
struct Clouds {
  TempDir root{"cloudconns"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  testing::FakeRclone rclone{root.str(), root.str() + "/drive"};
  CloudConns clouds{*store, root.str(), {.endpoints = {}, .rclone = rclone.program}};
  RemoteConns remotes{*store, root.str()};

  // The drive directory has to exist for a top-level listing before any upload, and setClouds
  // gives the remotes their link to the cloud connections.
  Clouds() {
    ::mkdir((root.str() + "/drive").c_str(), 0755);
    remotes.setClouds(&clouds);
  }
  // Reads the record as it lies on disk, past CloudConns, so a test can see whether a token or
  // secret is sealed.
  std::string file(const std::string& kind, const std::string& id) const {
    return ReadText(root.str() + "/state/" + kind + "/" + id + ".toml");
  }
  // The returned copy still has the plain token, because saveCloudConn seals its own; it also
  // lacks the owner stamp set there.
  CloudConn add(std::string owner, std::string provider, std::string token = "{\"t\":1}") {
    CloudConn c{.ID = clouds.newCloudConnID(),
                .Owner = std::move(owner),
                .Provider = std::move(provider),
                .Label = "Drive",
                .Token = std::move(token),
                .DriveID = "",
                .DriveType = "",
                .Created = base::Time::Now().UTC()};
    EXPECT_TRUE(clouds.saveCloudConn(c));
    return c;
  }
};

CloudConfig section(std::string backend, std::string token, std::string driveID = "",
                    std::string driveType = "", std::string clientID = "",
                    std::string clientSecret = "") {
  CloudConfig cc;
  cc.backend = std::move(backend);
  cc.token = std::move(token);
  cc.driveID = std::move(driveID);
  cc.driveType = std::move(driveType);
  cc.clientID = std::move(clientID);
  cc.clientSecret = std::move(clientSecret);
  return cc;
}

TEST(CloudConfig, RcloneSectionPerProvider) {
  struct Case {
    const char* name;
    CloudConfig cc;
    const char* want;
  } cases[] = {
      {"dropbox with its app",
       section("dropbox", "{\"a\":1}", "", "", "id", "sec"),
       "[panelcloud]\ntype = dropbox\nclient_id = id\nclient_secret = sec\ntoken = {\"a\":1}\n"},
      {"drive without an app ends with its scope",
       section("drive", "{}"),
       "[panelcloud]\ntype = drive\ntoken = {}\nscope = drive.file\n"},
      {"onedrive with a drive id and no type",
       section("onedrive", "{}", "d1"),
       "[panelcloud]\ntype = onedrive\ntoken = {}\ndrive_id = d1\ndrive_type = personal\n"},
      {"onedrive with its type",
       section("onedrive", "{}", "d1", "business"),
       "[panelcloud]\ntype = onedrive\ntoken = {}\ndrive_id = d1\ndrive_type = business\n"},
      {"onedrive without a drive id",
       section("onedrive", "{}"),
       "[panelcloud]\ntype = onedrive\ntoken = {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.cc.rcloneConfig();
    ASSERT_TRUE(text) << text.error().message();
    // The whole text is compared, so these cases fix the order of the keys as well as their
    // values.
    EXPECT_EQ(*text, c.want);
  }
  // A value that would start a line of its own is refused, not written.
  EXPECT_FALSE(section("onedrive", "{}", "d\n[other]\ntype = local").rcloneConfig());
  EXPECT_EQ(CloudConfig{}.remote("archive.tar.gz"),
            "panelcloud:BrelvanePanel/backups/archive.tar.gz");
}

TEST(CloudConns, TokensSealedOwnersApartAndAppsKept) {
  Clouds t;
  CloudConn c = t.add("bob", "drive", "{\"access_token\":\"secret-token\"}");
  EXPECT_EQ(t.file("cloudconns", c.ID).find("secret-token"), std::string::npos);
  // The check above would also pass on a record with no token at all; the prefix shows that a
  // sealed one was written.
  EXPECT_NE(t.file("cloudconns", c.ID).find("token = \"enc1:"), std::string::npos);
  EXPECT_EQ(t.clouds.getCloudConn("bob", c.ID)->Token, "{\"access_token\":\"secret-token\"}");

  EXPECT_EQ(t.clouds.getCloudConn("eve", c.ID).error().message(), "no such cloud connection");
  EXPECT_EQ(t.clouds.getCloudConnAny("").error().message(), "no cloud connection");
  EXPECT_TRUE(t.clouds.cloudConnFor("admin", true, c.ID));
  EXPECT_FALSE(t.clouds.cloudConnFor("eve", false, c.ID));
  // The id holds a path, which must fail rather than lead to a record of another kind.
  EXPECT_FALSE(t.clouds.cloudConnFor("eve", false, "../remoteconns/x"));
  // A foreign delete reports nothing, so the proof is that bob's list still has its one row.
  t.clouds.deleteCloudConn("eve", c.ID);
  ASSERT_EQ(t.clouds.cloudConnRows("bob").size(), 1u);
  EXPECT_EQ(t.clouds.cloudConnRows("bob")[0].Provider, "Google Drive");
  EXPECT_TRUE(t.clouds.cloudConnRows("eve").empty());

  // A cloud record under an id that a saved connection holds is not the cloud's: it is neither
  // listed, reached nor overwritten.
  std::string shared = "abcabcabcabc";
  // Both records are written straight to the store, since saveCloudConn would refuse this id.
  ASSERT_TRUE(t.store->SaveText(kRemoteConnsKind, shared, "id = \"abcabcabcabc\"\n"));
  ASSERT_TRUE(t.store->SaveText(kCloudConnsKind, shared,
                                "id = \"abcabcabcabc\"\nowner = \"bob\"\nprovider = \"drive\"\n"));
  EXPECT_FALSE(t.clouds.getCloudConnAny(shared));
  // Two cloud records now name bob; a count of one shows that the one under the shared id is left
  // out.
  EXPECT_EQ(t.clouds.listCloudConns("bob").size(), 1u);
  // Owner and token stay those of a record that was accepted, so only the id differs.
  CloudConn taken = c;
  taken.ID = shared;
  EXPECT_FALSE(t.clouds.saveCloudConn(taken));
  EXPECT_NE(t.clouds.newCloudConnID(), shared);

  t.clouds.deleteCloudConn("bob", c.ID);
  EXPECT_TRUE(t.clouds.listCloudConns("bob").empty());

  // Apps: unknown keys refused, the secret sealed and kept when left blank, removal by a blank
  // client id.
  EXPECT_EQ(t.clouds.saveCloudApp("box", "id", "s").error().message(), "unknown provider");
  ASSERT_TRUE(t.clouds.saveCloudApp("drive", " cid ", " csecret "));
  EXPECT_EQ(t.file("cloudapps", "drive").find("csecret"), std::string::npos);
  // The blank secret trims to nothing, so the sealed one is carried over while the client id
  // changes from cid to cid2.
  ASSERT_TRUE(t.clouds.saveCloudApp("drive", "cid2", "  "));
  auto app = t.clouds.getCloudApp("drive");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->ClientID, "cid2");
  EXPECT_EQ(app->ClientSecret, "csecret");
  EXPECT_EQ(t.clouds.cloudConfigFrom(t.add("bob", "drive")).clientSecret, "csecret");
  // A blank client id means removal even when a secret comes with it, and the repeat below
  // succeeds with no app left to remove.
  ASSERT_TRUE(t.clouds.saveCloudApp("drive", " ", "whatever"));
  EXPECT_FALSE(t.clouds.getCloudApp("drive"));
  ASSERT_TRUE(t.clouds.saveCloudApp("drive", "", ""));
}

TEST(CloudConns, TransportRunsRcloneAndWritesTokensBack) {
  Clouds t;
  CloudConn c = t.add("bob", "dropbox", "{\"v\":1}");
  std::string stored = t.file("cloudconns", c.ID);
  WriteFile(t.root.str() + "/a.tar.gz", "archive");
  auto tr = t.remotes.resolveBackupTransport("bob", testing::Dest("cloud", {{"cloud_conn_id", c.ID}}),
                                             {});
  ASSERT_TRUE(tr) << tr.error().message();
  base::NullWriter log;
  for (const char* n : {"bob-20260101-000000.tar.gz", "bob-20260102-000000.tar.gz",
                        "alice-20260101-000000.tar.gz"}) {
    ASSERT_TRUE((*tr)->upload(t.root.str() + "/a.tar.gz", n, log));
  }
  EXPECT_EQ(ReadText(t.root.str() + "/drive/BrelvanePanel/backups/bob-20260101-000000.tar.gz"),
            "archive");
  ::mkdir((t.root.str() + "/drive/BrelvanePanel/backups/bob-folder").c_str(), 0755);
  // Four entries lie in the folder: alice's archive is dropped by the prefix, and bob-folder,
  // which has the prefix, by --files-only.
  auto names = (*tr)->list("bob-");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names,
            (std::vector<std::string>{"bob-20260101-000000.tar.gz", "bob-20260102-000000.tar.gz"}));
  ASSERT_TRUE((*tr)->remove("bob-20260101-000000.tar.gz"));
  EXPECT_FALSE(
      system::testing::PathExists(t.root.str() + "/drive/BrelvanePanel/backups/"
                                                  "bob-20260101-000000.tar.gz"));
  EXPECT_NE(t.rclone.calls().find(
                "[\"copyto\", \"" + t.root.str() +
                "/a.tar.gz\", \"panelcloud:BrelvanePanel/backups/bob-20260101-000000.tar.gz\"]"),
            std::string::npos)
      << t.rclone.calls();
  EXPECT_NE(t.rclone.calls().find(
                "[\"deletefile\", \"panelcloud:BrelvanePanel/backups/bob-20260101-000000.tar.gz\"]"),
            std::string::npos);
  // The fake copies the configuration aside before it changes the token, so call 0, the first
  // upload, shows what run wrote.
  EXPECT_NE(t.rclone.config(0).find("token = {\"v\":1}\n"), std::string::npos);
  // Every run left the same token: the record file is untouched.
  EXPECT_EQ(t.file("cloudconns", c.ID), stored);
  // A refresh is saved, sealed, into the same record, and later runs take it.
  t.rclone.refreshTo("{\"v\":2}");
  // The fake rewrites the token line of its configuration during this call; run reads the file
  // back, finds v 2 in place of v 1 and persists it.
  ASSERT_TRUE((*tr)->list("bob-"));
  EXPECT_NE(t.file("cloudconns", c.ID), stored);
  EXPECT_EQ(t.clouds.getCloudConn("bob", c.ID)->Token, "{\"v\":2}");
  EXPECT_EQ(t.file("cloudconns", c.ID).find("\"v\":2"), std::string::npos);
  // A connection under test that is not stored is never saved, even when rclone refreshed.
  CloudConn fresh = c;
  // The copy still carries v 1 while the fake hands out v 2, so the write-back does call persist,
  // which finds no record under this id and stops.
  fresh.ID = t.clouds.newCloudConnID();
  ASSERT_TRUE(t.clouds.testCloudConn(fresh));
  EXPECT_FALSE(t.store->Exists(kCloudConnsKind, fresh.ID));

  // Another owner's "cloud" is not found; an administrator's task reaches it, and "saved" finds
  // the cloud connection after the saved ones.
  EXPECT_EQ(t.remotes
                .resolveBackupTransport("eve", testing::Dest("cloud", {{"cloud_conn_id", c.ID}}),
                                        {})
                .error()
                .message(),
            "cloud connection not found — connect a cloud first");
  EXPECT_TRUE(t.remotes.resolveTaskTransport(testing::Dest("cloud", {{"cloud_conn_id", c.ID}}), {}));
  EXPECT_TRUE(t.remotes.resolveBackupTransport("bob", testing::Dest("saved", {{"conn_id", c.ID}}),
                                               {}));
  EXPECT_FALSE(t.remotes.resolveBackupTransport("eve", testing::Dest("saved", {{"conn_id", c.ID}}),
                                                {}));
  // rclone's failure is reported with its last line.
  t.rclone.failWith("NOTICE: x\nFailed to lsd: couldn't list: 401 unauthorized\n");
  // The text starts with a notice and ends in a line break; only the last line with content goes
  // into the message.
  EXPECT_EQ(t.clouds.testCloudConn(c).error().message(),
            "cloud: Failed to lsd: couldn't list: 401 unauthorized");
}

}  // namespace
}  // namespace panel::backupdest

namespace panel::backupdest {
namespace {

TEST(CloudConns, PickersOfferDrivesBeforeSavedConnections) {
  Clouds t;
  ASSERT_TRUE(t.remotes.saveRemoteConn(
      {.ID = "", .Owner = "bob", .Label = "Offsite",
       .Dest = testing::Dest("ftp", {{"host", "ftp.example"}, {"user", "u"}}), .Created = {}}));
  CloudConn drive = t.add("bob", "onedrive");
  t.add("eve", "drive");
  auto opts = t.remotes.savedConnOpts("bob");
  // Three connections are stored, and eve's drive must be missing from bob's options.
  ASSERT_EQ(opts.size(), 2u);
  // The FTP connection was saved before the drive, yet the drive is offered first, so the order is
  // not that of saving.
  EXPECT_EQ(opts[0].ID, drive.ID);
  EXPECT_EQ(opts[0].Kind, "OneDrive");
  EXPECT_EQ(opts[1].Label, "Offsite");
}

}  // namespace
}  // namespace panel::backupdest
