/*
 * Runs the saved-connection store against a throwaway panel root: records go in through
 * saveRemoteConn, come back through getRemoteConn, and are checked both as returned and as the raw
 * TOML on disk. Further tests cover validation, the display helpers, the rclone remote built from
 * a destination, and how a saved connection becomes a transport for its owner. A test that needs
 * the store builds its own Conns, so nothing passes from one test to the next. Within a test the
 * order matters, since later steps reuse the id and the record that earlier ones left.
 */
#include "internal/backupdest/conns.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/backupdest/dest_testing.h"
#include "internal/base/strings.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::backupdest {
namespace {

using model::RemoteConn;
using system::testing::ReadText;
using system::testing::TempDir;
using testing::Dest;

// Members are built in this order and destroyed in reverse: the store opens inside root, conns
// refers to the store, and the directory has to outlive both.
struct Conns {
  TempDir root{"backupdest"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  RemoteConns conns{*store, root.str()};

  // Reads the record as it lies on disk, so a test sees the sealed text that getRemoteConn would
  // hand back opened.
  std::string file(const std::string& id) const {
    return ReadText(root.str() + "/state/remoteconns/" + id + ".toml");
  }
};

// An empty id makes saveRemoteConn choose one; a given id names the record to edit, or to create
// again on a restore.
RemoteConn conn(std::string owner, std::string label, model::BackupDest d, std::string id = "") {
  RemoteConn c;
  c.ID = std::move(id);
  c.Owner = std::move(owner);
  c.Label = std::move(label);
  c.Dest = std::move(d);
  return c;
}

TEST(RemoteConns, KeepSecretsSealedAndOwnersApart) {
  Conns t;
  auto ftp = Dest("ftp", {{"host", "ftp.example"}, {"user", "u"}, {"password", "hunter2"}});
  ASSERT_TRUE(t.conns.saveRemoteConn(conn("bob", "Offsite", ftp)));
  auto list = t.conns.listRemoteConns("bob");
  ASSERT_EQ(list.size(), 1u);
  std::string id = list[0].ID;
  EXPECT_TRUE(validRecordID(id)) << id;
  EXPECT_FALSE(list[0].Created.IsZero());
  EXPECT_EQ(t.file(id).find("hunter2"), std::string::npos);
  // Finding the sealed form as well shows that the password was stored, not merely left out of the
  // file.
  EXPECT_NE(t.file(id).find("password = \"enc1:"), std::string::npos);
  EXPECT_EQ(t.conns.getRemoteConn("bob", id)->Dest.Password, "hunter2");

  // An edit with the secret left blank keeps it and the creation time; a new one replaces it;
  // a change of type drops it.
  auto edit = conn("bob", "Renamed", Dest("ftp", {{"host", "ftp2.example"}, {"user", "u"}}), id);
  // The second argument says that the id came from a form. Such an id must name an existing record
  // of the owner, while without the flag an unknown id may create one, as the restore step below
  // does.
  ASSERT_TRUE(t.conns.saveRemoteConn(edit, true));
  auto got = *t.conns.getRemoteConn("bob", id);
  EXPECT_EQ(got.Dest.Password, "hunter2");
  // list was read before the edit, so it still holds the first creation time.
  EXPECT_EQ(got.Created, list[0].Created);
  edit.Dest.Password = "new";
  ASSERT_TRUE(t.conns.saveRemoteConn(edit, true));
  EXPECT_EQ(t.conns.getRemoteConn("bob", id)->Dest.Password, "new");
  edit.Dest = Dest("sftp", {{"host", "h"}, {"user", "u"}});
  ASSERT_TRUE(t.conns.saveRemoteConn(edit, true));
  EXPECT_EQ(t.conns.getRemoteConn("bob", id)->Dest.Password, "");

  // Another owner can neither see, change nor delete it; a form never picks a new id.
  std::string before = t.file(id);
  // The three refusals share one message, so the caller cannot tell a foreign id from an unknown
  // or malformed one. The last row has formID false, so its refusal rests on the shape of the id:
  // a well-formed unknown id would be accepted there.
  struct Case {
    const char* name;
    RemoteConn rec;
    bool formID;
  } refused[] = {
      {"another owner's id", conn("eve", "Mine", ftp, id), true},
      {"an id the form made up", conn("bob", "New", ftp, "0123456789ab"), true},
      {"not an id", conn("bob", "New", ftp, "../../etc/x"), false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = t.conns.saveRemoteConn(c.rec, c.formID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such connection");
  }
  // Comparing the whole file would also show a refused save that had written part of its record.
  EXPECT_EQ(t.file(id), before);
  EXPECT_FALSE(t.conns.getRemoteConn("eve", id));
  // The outcome of the delete is not looked at here; the next line proves by its effect that bob's
  // record is still there.
  t.conns.deleteRemoteConn("eve", id);
  EXPECT_TRUE(t.conns.getRemoteConn("bob", id));
  EXPECT_EQ(t.conns.getRemoteConnAny("").error().message(), "no connection");
  // An id of the other kind of connection is refused too.
  ASSERT_TRUE(t.store->SaveText(kCloudConnsKind, "aaaaaaaaaaaa", "id = \"aaaaaaaaaaaa\"\n"));
  // The id is well formed and the form flag is off, so what bars it is the cloud record just
  // stored under the same id.
  EXPECT_FALSE(t.conns.saveRemoteConn(conn("bob", "X", ftp, "aaaaaaaaaaaa")));
  // A restored connection is re-created with its own id.
  ASSERT_TRUE(t.conns.saveRemoteConn(conn("bob", "Restored", ftp, "bbbbbbbbbbbb")));
  EXPECT_TRUE(t.conns.getRemoteConn("bob", "bbbbbbbbbbbb"));
  t.conns.deleteRemoteConn("bob", id);
  EXPECT_FALSE(t.conns.getRemoteConn("bob", id));
}

TEST(RemoteConns, SavedSMBPasswordReachesRcloneObscured) {
  // The test needs the real binary, because only "rclone reveal" can show that the obscured text
  // turns back into the password.
  if (!system::lookPath("rclone")) GTEST_SKIP() << "no rclone";
  Conns t;
  ASSERT_TRUE(t.conns.saveRemoteConn(conn(
      "admin", "NAS", Dest("smb", {{"host", "nas"}, {"share", "b"}, {"password", "secret"}}))));
  // getRemoteConn returns the password opened, so the remote is built from "secret" and not from
  // the sealed text.
  auto rec = *t.conns.getRemoteConn("admin", t.conns.listRemoteConns("admin")[0].ID);
  auto remote = connRemoteFor(rec.Dest, {.root = t.root.str()});
  ASSERT_TRUE(remote) << remote.error().message();
  size_t at = remote->configText.find("pass = ");
  ASSERT_NE(at, std::string::npos) << remote->configText;
  // Skips the 7 characters of "pass = " and stops before the line end: with at = 0 and the newline
  // at 10, the length is 10 - 0 - 7 = 3.
  std::string obscured =
      remote->configText.substr(at + 7, remote->configText.find('\n', at) - at - 7);
  EXPECT_NE(obscured, "secret");
  // The "--" keeps an obscured value that begins with a dash from being read as an option.
  EXPECT_EQ(base::TrimSpace(*system::RunOutput("rclone", {"reveal", "--", obscured})), "secret");
  EXPECT_EQ(remote->root(), "panelremote:b");
}

TEST(RemoteConns, ValidationAndViews) {
  // A default scope has no owner and is not restricted, so these cases meet the general rules
  // alone.
  DestScope admin;
  // want is the exact message, and an empty one means that the record is valid. The first row
  // shows that a label of blanks counts as no label.
  struct Case {
    const char* name;
    RemoteConn rec;
    std::string want;
  } cases[] = {
      {"label of spaces", conn("a", "  ", Dest("ftp", {{"host", "h"}, {"user", "u"}})),
       "Give the connection a name."},
      {"local", conn("a", "L", Dest("local", {{"path", "/x"}})),
       "unsupported connection type \"local\""},
      {"rclone", conn("a", "L", Dest("rclone", {{"path", "r:x"}})),
       "unsupported connection type \"rclone\""},
      {"empty type", conn("a", "L", Dest("")), "unsupported connection type \"\""},
      {"transport check", conn("a", "L", Dest("ftp", {{"host", "h"}})),
       "FTP destination needs a host and username"},
      {"fine", conn("a", "L", Dest("nfs", {{"host", "h"}, {"export", "/e"}})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateRemoteConn(c.rec, admin), c.want);
  }
  // An unknown type is shown by its own name in capitals instead of failing.
  EXPECT_EQ(connTypeName("weird"), "WEIRD");
  EXPECT_EQ(connTypeName("smb"), "SMB / Windows share");
  // The provider is put before the bucket only when it is not AWS.
  EXPECT_EQ(connTarget(Dest("s3", {{"bucket", "b"}, {"provider", "AWS"}})), "b");
  EXPECT_EQ(connTarget(Dest("s3", {{"bucket", "b"}, {"provider", "Wasabi"}})), "Wasabi b");
  // Unescaped, the expected text is \\h\s, the way Windows writes a share.
  EXPECT_EQ(connTarget(Dest("smb", {{"host", "h"}, {"share", "s"}})), "\\\\h\\s");
  // The outer slashes of the path go before it is joined to the bucket, so "/x/" gives "b/x"
  // without a doubled slash.
  EXPECT_EQ(rcloneBasePath(Dest("s3", {{"bucket", "b"}, {"path", "/x/"}})), "b/x");
  EXPECT_EQ(rcloneBasePath(Dest("ftp")), "");
  EXPECT_EQ(connRemoteFor(Dest("webdav", {{"url", "http://h/"}}), admin)->root(), "panelremote:");
  // FTP goes through the panel's own client, never rclone's.
  auto ftp = connRemoteFor(Dest("ftp", {{"host", "h"}, {"user", "u"}, {"path", "/a/"}}), admin);
  ASSERT_TRUE(ftp) << ftp.error().message();
  EXPECT_TRUE(ftp->ftp());
  EXPECT_EQ(ftp->configText, "");
  // For FTP this field carries the destination folder, with its outer slashes taken off.
  EXPECT_EQ(ftp->nfsBase, "a");
  // The same message as in the validation table above: building a remote repeats the check of the
  // settings.
  EXPECT_EQ(connRemoteFor(Dest("ftp", {{"host", "h"}}), admin).error().message(),
            "FTP destination needs a host and username");
  EXPECT_EQ(connRemoteFor(Dest("weird"), admin).error().message(),
            "unsupported connection type \"weird\"");
  EXPECT_EQ(connRemoteFor(Dest("nfs", {{"host", "h"}}), admin).error().message(),
            "NFS connection needs a host and an export path");
  auto form = destForm(Dest("", {{"password", "p"}, {"secret_key", "s"}, {"host", "h"}}));
  EXPECT_EQ(form.Type, "local");
  // The provider starts empty: a prefilled "AWS" sent an endpoint's calls to "bucket.endpoint".
  EXPECT_EQ(form.Provider, "");
  // Secrets are blanked before they reach a form. A blank secret that comes back on an edit means
  // "keep the stored one", as the first test shows.
  EXPECT_EQ(form.Password, "");
  EXPECT_EQ(form.SecretKey, "");
  EXPECT_EQ(form.Host, "h");
}

TEST(RemoteConns, ResolveSavedConnectionsForTheirOwners) {
  Conns t;
  ASSERT_TRUE(
      t.conns.saveRemoteConn(conn("bob", "Mine", Dest("ftp", {{"host", "h"}, {"user", "u"}}))));
  std::string id = t.conns.listRemoteConns("bob")[0].ID;
  DestScope user{.root = t.root.str(), .owner = "bob", .restricted = true};
  auto saved = Dest("saved", {{"conn_id", id}});
  // The scope still names bob, so the refusal comes from the first argument, the owner who asks.
  EXPECT_EQ(t.conns.resolveBackupTransport("eve", saved, user).error().message(),
            "saved connection not found");
  EXPECT_EQ(t.conns.resolveBackupTransport("bob", Dest("saved"), user).error().message(),
            "pick a saved connection");
  EXPECT_EQ(t.conns.resolveTaskTransport(Dest("cloud"), {}).error().message(),
            "cloud connection not found");
  // A task resolves by id alone, without naming an owner, so bob's connection is found here.
  EXPECT_TRUE(t.conns.resolveTaskTransport(saved, {.root = t.root.str()}));
  // A stored local connection (say, restored from an archive) is no way around the rules.
  ASSERT_TRUE(t.store->SaveText(
      kRemoteConnsKind, "cccccccccccc",
      "id = \"cccccccccccc\"\nowner = \"bob\"\n[dest]\ntype = \"local\"\npath = \"/etc\"\n"));
  // The record is bob's own, so the ownership check passes and the refusal has to come from the
  // restricted scope applied to the resolved destination.
  EXPECT_FALSE(
      t.conns.resolveBackupTransport("bob", Dest("saved", {{"conn_id", "cccccccccccc"}}), user));
  // These two types pass the test even for a restricted scope and with no settings given.
  EXPECT_TRUE(t.conns.testDest(Dest("local"), "bob", user));
  EXPECT_TRUE(t.conns.testDest(Dest("home"), "bob", user));
  EXPECT_FALSE(t.conns.testDest(Dest("rclone", {{"path", "r:x"}}), "bob", user));
  auto sftp = t.conns.testDest(
      Dest("sftp", {{"host", "127.0.0.1"}, {"user", "u"}, {"password", "p"}}), "bob", user);
  ASSERT_FALSE(sftp);
  // The wording matters: a plain connection failure would also make the test fail, but only this
  // text shows that the loopback address itself was refused.
  EXPECT_NE(sftp.error().message().find("private or internal"), std::string::npos);
}

}  // namespace
}  // namespace panel::backupdest
