// Round trips of the user, mail, backup and migration records, and their small queries.
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/model/backup.h"
#include "internal/model/mail.h"
#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::model {
namespace {

base::Time at(const char* text) { return *base::Time::ParseRFC3339(text); }

// Saves rec, loads it back and returns the stored text; the reloaded record must encode the same.
template <class T>
std::string roundTrip(state::Store& store, const char* kind, const char* name, const T& rec) {
  EXPECT_TRUE(state::Save(store, kind, name, rec));
  auto back = state::Load<T>(store, kind, name);
  EXPECT_TRUE(back) << back.error().message();
  std::string text = codec::EncodeTOML(rec);
  if (back) {
    EXPECT_EQ(codec::EncodeTOML(*back), text);
  }
  return text;
}

TEST(UserRecords, RoundTripThroughTheStateStore) {
  base::TempDir root("records-test");
  auto store = *state::Store::Open(root.path());
  roundTrip(*store, "ftpusers", "alice_ftp",
            FTPUser{"alice_ftp", "alice", 1001, 1001, "/home/alice", "$6$x$y",
                    at("2026-01-01T00:00:00Z")});
  roundTrip(*store, "cronjobs", "c1",
            CronJob{"c1", "alice", "*/5 * * * *", "php cron.php", "d", true, 60,
                    at("2026-01-01T00:00:00Z")});
  roundTrip(*store, "jailprofiles", "default",
            JailProfile{"default", {"basicshell"}, {"/usr/bin/git"}});
  Profile p;
  p.FirstName = "Ada";
  p.Email = "ada@example.com";
  p.Notify.SiteDown = true;
  p.Notify.Updates = true;
  std::string text = roundTrip(*store, "profiles", "alice", p);
  EXPECT_NE(text.find("[notify]\n  limits_warn = false\n  site_down = true\n"), std::string::npos);
  roundTrip(*store, "userprefs", "alice",
            UserPrefs{true, "short", at("2026-02-03T04:05:06Z"), true});
}

TEST(UserRecords, APIKeyLeavesUnsetOptionalKeysOut) {
  base::TempDir root("records-test");
  auto store = *state::Store::Open(root.path());
  APIKey k{"k1", "alice", "ci", "h", "read", at("2026-01-01T00:00:00Z"), {}, {}, false};
  std::string text = roundTrip(*store, "apikeys", "k1", k);
  EXPECT_EQ(text,
            "id = \"k1\"\nowner = \"alice\"\nlabel = \"ci\"\nhash = \"h\"\naccess = \"read\"\n"
            "created = 2026-01-01T00:00:00Z\n");
  auto back = *state::Load<APIKey>(*store, "apikeys", "k1");
  EXPECT_TRUE(back.LastUsed.IsZero());
  EXPECT_TRUE(back.Expires.IsZero());
  EXPECT_FALSE(back.Revoked);

  k.LastUsed = at("2026-05-01T00:00:00Z");
  k.Revoked = true;
  text = roundTrip(*store, "apikeys", "k1", k);
  EXPECT_NE(text.find("last_used = 2026-05-01T00:00:00Z\nrevoked = true\n"), std::string::npos);
}

TEST(UserRecords, FullNameTrimsTheJoinedNames) {
  struct Case {
    const char* first;
    const char* last;
    const char* want;
  } cases[] = {{"Ada", "", "Ada"},
               {"", "Lovelace", "Lovelace"},
               {"", "", ""},
               {"Ada", "Lovelace", "Ada Lovelace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Profile p;
    p.FirstName = c.first;
    p.LastName = c.last;
    EXPECT_EQ(p.FullName(), c.want);
  }
}

TEST(MailRecords, RoundTripThroughTheStateStore) {
  base::TempDir root("records-test");
  auto store = *state::Store::Open(root.path());
  MailDomain d;
  d.Domain = "example.com";
  d.Mode = "external";
  d.ExtMX = {{"mx1.example.net", 10}, {"mx2.example.net", 20}};
  d.DKIMKey = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  d.SPF = true;
  roundTrip(*store, "maildomains", "example.com", d);

  Mailbox bare{"a@example.com",
               "a",
               "example.com",
               "alice",
               1001,
               1001,
               "/m",
               "{CRYPT}$6$x",
               0,
               at("2026-01-01T00:00:00Z"),
               std::nullopt,
               {},
               {},
               {}};
  std::string text = roundTrip(*store, "mailboxes", "a_at_example.com", bare);
  for (const char* key : {"vacation", "rules", "blocked", "allowed"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  auto back = *state::Load<Mailbox>(*store, "mailboxes", "a_at_example.com");
  EXPECT_FALSE(back.Vacation.has_value());

  Mailbox full = bare;
  full.Vacation = Vacation{true, "Away", "Back soon", 3, "2026-07-01", ""};
  full.Rules = {{"any", {{"from", "contains", "boss"}}, "fileinto", "Boss", true}};
  full.Blocked = {"spam@example.net"};
  full.Allowed = {"friend@example.org"};
  roundTrip(*store, "mailboxes", "a_at_example.com", full);
  std::string json = codec::EncodeJSON(full);
  EXPECT_NE(json.find(R"("Vacation":{"enabled":true,"subject":"Away")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("blocked":["spam@example.net"],"allowed":["friend@example.org"])"),
            std::string::npos)
      << json;
  EXPECT_NE(
      json.find(R"({"match":"any","conds":[{"field":"from","op":"contains","value":"boss"}])"),
      std::string::npos)
      << json;

  roundTrip(*store, "forwards", "f_at_example.com",
            Forward{"f@example.com", "f", "example.com", "alice", {"x@example.org"}, true, {}});
  roundTrip(*store, "webmailhosts", "webmail.example.com",
            WebmailHost{"webmail.example.com", "alice", "example.com", "le", true, {}});
}

TEST(MailRecords, OnServerIsExact) {
  for (auto [mode, want] : std::initializer_list<std::pair<const char*, bool>>{{"server", true},
                                                                               {"own", true},
                                                                               {"off", false},
                                                                               {"external", false},
                                                                               {"", false},
                                                                               {"Server", false}}) {
    SCOPED_TRACE(mode);
    MailDomain d;
    d.Mode = mode;
    EXPECT_EQ(d.OnServer(), want);
  }
}

TEST(MailRecords, ValidWebmailHost) {
  std::string label63(63, 'a'), label64(64, 'a');
  std::string long253, long254;
  while (long253.size() < 240) long253 += label63.substr(0, 9) + ".";
  long253 += std::string(253 - long253.size() - 3, 'b') + ".io";
  long254 = "a" + long253;
  ASSERT_EQ(long253.size(), 253u);
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"  WebMail.Example.COM. ", true},
      {"mail.example.com", true},
      {label63 + ".example.com", true},
      {long253, true},
      {"localhost", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {label64 + ".example.com", false},
      {"mail.example.c0m", false},
      {"mail.example.c", false},
      {long254, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ValidWebmailHost(c.host), c.want);
  }
}

TEST(BackupRecords, RoundTripThroughTheStateStore) {
  base::TempDir root("records-test");
  auto store = *state::Store::Open(root.path());
  BackupTask t;
  t.ID = "t1";
  t.Kind = "accounts";
  t.Accounts = {"alice", "bob"};
  t.Dest.Type = "sftp";
  t.Dest.Host = "backup.example.net";
  t.Dest.Port = 22;
  t.Dest.Password = "secret";
  t.Schedule = {"weekly", 3, 15, 0, 0};
  t.Retention = 7;
  t.NextRun = at("2026-06-07T03:15:00+02:00");
  std::string text = roundTrip(*store, "backuptasks", "t1", t);
  EXPECT_NE(
      text.find("[dest]\n  type = \"sftp\"\n  path = \"\"\n  host = \"backup.example.net\"\n"),
      std::string::npos)
      << text;
  roundTrip(*store, "remoteconns", "r1", RemoteConn{"r1", "admin", "NAS", t.Dest, {}});
  roundTrip(*store, "cloudconns", "c1",
            CloudConn{"c1", "admin", "onedrive", "Drive", "tok", "d1", "personal", {}});
  roundTrip(*store, "cloudapps", "onedrive", CloudApp{"onedrive", "id", "secret"});
  roundTrip(*store, "panelconns", "p1",
            PanelConn{"p1",
                      "admin",
                      "Old",
                      "https://old.example.net:8443",
                      "key",
                      "ab12",
                      "admin",
                      "full",
                      {}});
  AVScanSchedule av;
  av.ID = "homes";
  av.Name = "All home directories";
  av.Target = "homes";
  av.Schedule = {"daily", 2, 0, 0, 0};
  roundTrip(*store, "avscanscheds", "homes", av);
}

TEST(BackupRecords, MigrationRecordsRoundTripWithNestedTables) {
  base::TempDir root("records-test");
  auto store = *state::Store::Open(root.path());
  MigrationRun run;
  run.ID = "m1";
  run.Status = "running";
  run.FilesTotal = 4;
  run.Warnings = {"w"};
  std::string text = roundTrip(*store, "migrations", "m1", run);
  EXPECT_EQ(text.find("site_remap"), std::string::npos);
  EXPECT_EQ(text.find("resolutions"), std::string::npos);
  run.SiteRemap = {"a=b"};
  run.Resolutions = {{"db:x", "rename"}};
  text = roundTrip(*store, "migrations", "m1", run);
  EXPECT_NE(text.find("[resolutions]\n  \"db:x\" = \"rename\"\n"), std::string::npos) << text;

  MigrationBatch b;
  b.ID = "b1";
  b.Selected = {"alice"};
  b.Defaults = {{"clean", "merge"}};
  b.Overrides = {{"alice", {{"clean", "skip"}}}};
  b.Assessed = {{"alice", {true, true, 0, 2, 300, false}}};
  roundTrip(*store, "migbatches", "b1", b);
  auto back = *state::Load<MigrationBatch>(*store, "migbatches", "b1");
  EXPECT_EQ(back.Overrides.at("alice").at("clean"), "skip");
  EXPECT_EQ(back.Assessed.at("alice").Verdict(), "decide");
}

TEST(BackupRecords, DestinationLabels) {
  struct Case {
    const char* type;
    const char* host;
    const char* user;
    const char* path;  // also the share, export, URL or bucket, as the type uses it
    const char* provider;
    const char* want;
  } cases[] = {
      {"s3", "", "", "b", "AWS", "Cloud b"},
      {"s3", "", "", "b", "P", "Cloud P b"},
      {"s3", "", "", "b", "", "Cloud b"},
      {"ftp", "h", "u", "", "", "FTP u@h"},
      {"sftp", "h", "u", "", "", "SFTP u@h"},
      {"nfs", "h", "", "/e", "", "NFS h:/e"},
      {"smb", "h", "", "s", "", "SMB \\\\h\\s"},
      {"webdav", "", "", "https://d", "", "WebDAV https://d"},
      {"cloud", "", "", "", "dropbox", "Cloud (dropbox)"},
      {"cloud", "", "", "", "", "Cloud"},
      {"rclone", "", "", "r:x", "", "Cloud r:x"},
      {"rclone", "", "", "", "", "Cloud (rclone)"},
      {"saved", "", "", "", "", "Saved connection"},
      {"SFTP", "h", "u", "", "", "Local ~/backups"},
      {"", "", "", "", "", "Local ~/backups"},
      {"local", "", "", "/srv/b", "", "Local /srv/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    BackupDest d;
    d.Type = c.type;
    d.Host = c.host;
    d.User = c.user;
    d.Provider = c.provider;
    std::string_view type = c.type;
    if (type == "s3") {
      d.Bucket = c.path;
    } else if (type == "nfs") {
      d.Export = c.path;
    } else if (type == "smb") {
      d.Share = c.path;
    } else if (type == "webdav") {
      d.URL = c.path;
    } else {
      d.Path = c.path;
    }
    EXPECT_EQ(d.Label(), c.want);
  }
}

TEST(BackupRecords, MigrationProgressAndVerdicts) {
  MigrationRun r;
  EXPECT_EQ(r.Pct(), 0);
  r.FilesTotal = 4;
  r.FilesDone = 3;
  EXPECT_EQ(r.Pct(), 75);
  r.FilesDone = 9;
  EXPECT_EQ(r.Pct(), 100);
  for (auto [status, done, resumable] :
       std::initializer_list<std::tuple<const char*, bool, bool>>{{"done", true, true},
                                                                  {"failed", false, true},
                                                                  {"interrupted", false, true},
                                                                  {"running", false, false},
                                                                  {"", false, false}}) {
    SCOPED_TRACE(status);
    r.Status = status;
    EXPECT_EQ(r.Done(), done);
    EXPECT_EQ(r.Resumable(), resumable);
  }

  EXPECT_EQ((BatchReadiness{false, true, 3, 0, 0, false}).Verdict(), "unassessed");
  EXPECT_EQ((BatchReadiness{true, false, 1, 5, 0, false}).Verdict(), "blocked");
  EXPECT_EQ((BatchReadiness{true, true, 0, 0, 0, true}).Verdict(), "ready");
  EXPECT_EQ((BatchReadiness{true, true, 0, 2, 0, false}).Verdict(), "decide");
}

}  // namespace
}  // namespace panel::model
