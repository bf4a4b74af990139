#include "internal/server/backups/batchrestore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/homearchives.h"
#include "internal/backup/manifest.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/job/manager.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::Panel;

// A gzip-compressed tar file whose only member is a manifest of kind and account.
std::string archiveBytes(const std::string& kind, const std::string& account) {
  // EXPECT is used rather than ASSERT throughout, because a fatal assertion returns without a
  // value and does not compile in a function that returns a string.
  base::TempDir d{"batch-archive"};
  backup::Manifest m;
  m.Kind = kind;
  m.Account = account;
  EXPECT_TRUE(m.Write(d.path()));
  // The archive lies beside the directory, not in it, so tar does not pack its own output. That
  // also puts it outside what the temporary directory covers, hence the separate removal below.
  std::string file = d.path() + ".tar.gz";
  EXPECT_EQ(std::system(("tar -czf " + file + " -C " + d.path() + " .").c_str()), 0);
  std::string bytes = system::testing::ReadText(file);
  fs::remove(file);
  return bytes;
}

// Builds a form body with one part per file, all under the field "archives". The request must name
// the same boundary, XyZ, in its content type. Bytes go in unencoded, so a file must not contain
// the delimiter, and a name must not contain a quote. An empty list leaves just the closing
// delimiter.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, bytes] : files) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"archives\"; filename=\"" + name +
            "\"\r\nContent-Type: application/gzip\r\n\r\n" + bytes + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The panel is declared first and so destroyed last, because batch keeps references to the panel's
// archives and job manager. The restore callback holds this, so the object has to stay where it
// was constructed.
struct BatchPanel {
  Panel panel;
  std::vector<std::string> restored;
  std::unique_ptr<BatchRestore> batch;

  BatchPanel() {
    batch = std::make_unique<BatchRestore>(BatchRestoreDeps{
        .homes = *panel.srv->homeArchives,
        .jobs = *panel.srv->jobs,
        .uploadDir = panel.srv->cfg.Path("var/restore-uploads"),
        .token = randToken,
        .analyze = [](const std::string& path) -> base::Result<restore::RestoreReport> {
          // The manifest is really read from the stored file, so an upload that is not gzip fails
          // here as it would with a real archive, while the findings below depend on the account
          // name alone.
          auto m = backup::InspectManifestFile(path);
          if (!m) return base::Err("not a valid backup archive: {}", m.error().message());
          restore::RestoreReport r;
          r.Manifest = *m;
          // Only bob counts as existing, which makes "overwrite" the default of his row where
          // alice gets "create".
          r.UserExists = m->Account == "bob";
          if (m->Account == "carol") {
            r.Compat.push_back({.level = "block",
                                .key = "disk",
                                .title = "Not enough disk",
                                .detail = "needs 2 GiB"});
          }
          return r;
        },
        .plan = [](const std::string&,
                   const restore::RestoreOptions& o) -> base::Result<restore::RestorePlanView> {
          restore::RestorePlanView v;
          // Meta repeats the target that reached the plan, so a test can see it in the preview: an
          // empty AsUser gives "into its own account", dave gives "into dave".
          v.Meta = "into " + (o.AsUser.empty() ? std::string("its own account") : o.AsUser);
          v.Steps.push_back({.Label = "Restore home"});
          return v;
        },
        .restoreAccount = [this](const std::string& path, base::Writer&,
                                 restore::RestoreOptions o) -> base::Result<void> {
          // Each call leaves one entry of target, clean mode and an optional override mark, for
          // example "dave|merge|override". It is recorded before the failure below, so a failed
          // restore is listed too.
          restored.push_back(o.AsUser + "|" + o.CleanMode + (o.Override ? "|override" : ""));
          if (o.AsUser == "dave") return base::Err("restore of {} failed", path);
          return {};
        }});
  }
  // Joins the fields with "&" without encoding them, so callers write values already encoded:
  // "target_x=+" sends a single space.
  std::unique_ptr<httpd::Request> form(const std::vector<std::string>& fields) {
    std::string body;
    for (const std::string& f : fields) body += (body.empty() ? "" : "&") + f;
    return servertest::Request("POST", "/app/backups", body);
  }
};

TEST(BatchRestore, UploadRowsAndDecisions) {
  BatchPanel p;
  auto r = servertest::Request("POST", "/app/backups",
                               multipart({{"alice.tar.gz", archiveBytes("account", "alice")},
                                          {"notes.txt", "hello"},
                                          {"bob.TAR.GZ", archiveBytes("account", "bob")},
                                          {"carol.tar.gz", archiveBytes("account", "carol")},
                                          {"server.tar.gz", archiveBytes("system", "")},
                                          {"broken.tar.gz", "not gzip"}}),
                               "multipart/form-data; boundary=XyZ");
  auto [view, msg] = p.batch->analyzeBatchUpload(*r);
  ASSERT_TRUE(view) << msg;
  // Six files go in and five rows come out. notes.txt is dropped for its name, while broken.tar.gz
  // has an archive's name and gets a row that reports the problem. bob.TAR.GZ shows that the
  // ending is matched whatever its case.
  ASSERT_EQ(view->Rows.size(), 5u);
  // The expected rows, in upload order; an empty finding means the row has none. carol shows that
  // a blocked row can keep "create" as its default, whereas an archive that is no account backup
  // defaults to "skip".
  struct Want {
    std::string account, action;
    bool blocked;
    std::string finding;
  } want[] = {
      {"alice", "create", false, ""},
      {"bob", "overwrite", false, ""},
      {"carol", "create", true, "Not enough disk"},
      {"(system archive)", "skip", true, "Not an account backup"},
      {"?", "skip", true, "Not a valid account backup"},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].account);
    const BatchRestoreRow& row = view->Rows[i];
    EXPECT_TRUE(row.Ref.starts_with("upload:"));
    EXPECT_EQ(row.Account, want[i].account);
    EXPECT_EQ(row.DefaultAction, want[i].action);
    EXPECT_EQ(row.Blocked, want[i].blocked);
    EXPECT_EQ(row.Findings.empty() ? "" : row.Findings[0].Title, want[i].finding);
  }
  // Each archive lies in the upload area under its token, whatever its name was.
  std::string token = view->Rows[0].Ref.substr(7);
  // The token is what follows "upload:", which is 7 characters long.
  EXPECT_TRUE(fs::exists(p.panel.srv->cfg.Path("var/restore-uploads/" + token + ".tar.gz")));
  // A reference without a stored file still yields a row, with the reason as its first finding, so
  // the table can show it beside the others.
  EXPECT_EQ(p.batch->batchRow("upload:00ff").Findings[0].Title, "Archive not found");

  auto none = servertest::Request("POST", "/app/backups", multipart({{"notes.txt", "x"}}),
                                  "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(p.batch->analyzeBatchUpload(*none).second,
            "No valid .tar.gz account backups in the selection.");

  std::string a = view->Rows[0].Ref, b = view->Rows[1].Ref;
  // All set to skip: neither the restore nor the preview has anything to do.
  auto skip = p.form({"batch_ref=" + a, "batch_ref=" + b, "action_" + a + "=skip"});
  // Only the first archive has an action field. The second sends its reference alone and counts as
  // skipped too, so a missing decision never starts a restore here.
  EXPECT_EQ(p.batch->startBatchRestore(*skip).second,
            "Every account was set to skip — nothing to restore.");
  skip = p.form({"batch_ref=" + a, "batch_ref=" + b, "action_" + a + "=skip"});
  EXPECT_EQ(p.batch->batchDryRun(*skip).second,
            "Every account was set to skip — there is nothing to preview.");
  // Without any reference the message differs from the one for a form whose archives are all
  // skipped.
  EXPECT_EQ(p.batch->startBatchRestore(*p.form({})).second, "No account backups selected.");

  // "into" with a blank target keeps the archive's own account and its file name as label.
  auto into = p.form({"batch_ref=" + a, "batch_ref=" + b, "action_" + a + "=into",
                      "target_" + a + "=+", "clean_" + a + "=bogus", "action_" + b + "=into",
                      "target_" + b + "=dave", "clean_" + b + "=merge", "override_" + b + "=1"});
  auto [plan, pmsg] = p.batch->batchDryRun(*into);
  ASSERT_TRUE(plan) << pmsg;
  EXPECT_EQ(plan->Title, "Restore 2 account(s)");
  EXPECT_EQ(plan->Meta, "2 of 2 archive(s) selected");
  // Each archive adds a heading step, with the plan's Meta as its Detail, followed by the plan's
  // own steps. With one step per plan, two archives give 2 × (1 + 1) = 4, and the headings stand
  // at 0 and 2.
  ASSERT_EQ(plan->Steps.size(), 4u);
  EXPECT_EQ(plan->Steps[0].Label, "── " + token + ".tar.gz ──");
  EXPECT_EQ(plan->Steps[2].Label, "── dave ──");
  EXPECT_EQ(plan->Steps[2].Detail, "into dave");

  into = p.form({"batch_ref=" + a, "batch_ref=" + b, "action_" + a + "=into", "target_" + a + "=+",
                 "clean_" + a + "=bogus", "action_" + b + "=into", "target_" + b + "=dave",
                 "clean_" + b + "=merge", "override_" + b + "=1"});
  auto [id, smsg] = p.batch->startBatchRestore(*into);
  ASSERT_EQ(smsg, "");
  auto j = p.panel.srv->jobs->Get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Title, "Batch account restore");
  // A polled state with a deadline far beyond what two fake restores need.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!j->Done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The log and the list of restored accounts are read only once the job is done, since the job
  // itself fills that list through the callback.
  ASSERT_TRUE(j->Done());
  std::string log = j->Log();
  EXPECT_NE(log.find("===== restoring " + token + ".tar.gz ====="), std::string::npos) << log;
  EXPECT_NE(log.find("===== restoring dave ====="), std::string::npos);
  EXPECT_NE(log.find("1 of 2 account(s) failed — see the log above"), std::string::npos) << log;
  // The entries follow the form's order. The first archive's blank target becomes an empty AsUser
  // and its unknown clean mode "bogus" falls back to "replace", giving "|replace"; the second
  // keeps its target, its mode and the override.
  EXPECT_EQ(p.restored, (std::vector<std::string>{"|replace", "dave|merge|override"}));
}

// The hidden values of a field in a page, in page order.
std::vector<std::string> btFieldValues(const servertest::Reply& r, const std::string& name) {
  // Searches the page text rather than parsing it, so it depends on name and value standing next
  // to each other in exactly this order. Values come back as they stand in the page, with entities
  // left undecoded, which suits references and plain paths.
  std::vector<std::string> out;
  std::string at = "name=\"" + name + "\" value=\"";
  for (size_t i = r.body.find(at); i != std::string::npos; i = r.body.find(at, i)) {
    // Moving past the matched text puts i at the value's first character, and the next search
    // starts from there, so a match is not found twice.
    i += at.size();
    out.push_back(r.body.substr(i, r.body.find('"', i) - i));
  }
  return out;
}

// An administrator uploads two account archives and a note through the page, decides per
// archive, previews and restores them in one job (one restore failing), and analyses an
// archive that lies on the server's disk; refusals keep their form.
TEST(BatchRestorePage, AnAdministratorRestoresSeveralAccountsInOneJob) {
  // The whole test body runs inside the sandbox call, because the restore writes to a home
  // directory under /home.
  servertest::InUserSandbox(134000, [] {
    servertest::AccountsPanel p;
    Server& srv = *p.panel.srv;
    system::testing::TempDir dir{"batch-page-test"};
    restore::testing::ArchiveBuilder bob("bob");
    // This file is the evidence used later: it must be absent after the preview and present after
    // the restore.
    bob.homeFile("notes.txt", "bob's notes from the archive");
    std::string bobArchive = bob.write(dir.str() + "/bob.tar.gz");
    restore::testing::ArchiveBuilder dave("dave");
    std::string daveArchive = dave.write(dir.str() + "/dave.tar.gz");
    system::testing::WriteFile(dir.str() + "/notes.txt", "not an archive");

    // The archive sent here is a valid one, so the refusal comes from bob's role and not from the
    // upload.
    servertest::Reply forbidden = p.Post("bob", "/app/backups?tab=restore",
                                         {"action=analyze-batch", "archives=@" + bobArchive});
    EXPECT_EQ(forbidden.status, 403);

    servertest::Reply table =
        p.Post("root", "/app/backups?tab=restore",
               {"action=analyze-batch", "archives=@" + bobArchive, "archives=@" + daveArchive,
                "archives=@" + dir.str() + "/notes.txt"});
    ASSERT_EQ(table.status, 200) << table.body;
    std::vector<std::string> refs = btFieldValues(table, "batch_ref");
    // Three files were sent, but the note gets no row. This has to stop the test on failure, as
    // both references are taken by index below.
    ASSERT_EQ(refs.size(), 2u) << table.body;
    for (const char* want : {"Restore several accounts", "Overwrite the existing account",
                             "Create the account", "value=\"restore-batch-dryrun\""})
      EXPECT_TRUE(servertest::has(table, want)) << want;
    EXPECT_FALSE(servertest::has(table, "bkr.")) << "a raw catalogue key";
    std::string b = refs[0], d = refs[1];

    // Every row skipped: the message above the table as it was sent.
    servertest::Reply skipped = p.Post("root", "/app/backups",
                                       {"action=restore-batch", "batch_ref=" + b, "batch_ref=" + d,
                                        "action_" + b + "=skip", "action_" + d + "=skip"});
    EXPECT_TRUE(servertest::has(skipped, "Every account was set to skip — nothing to restore."))
        << skipped.body;
    // The refused form returns the same references in the same order, so the decisions can be
    // changed without uploading again.
    EXPECT_EQ(btFieldValues(skipped, "batch_ref"), refs);
    EXPECT_TRUE(servertest::has(skipped, "<option value=\"skip\" selected>"));
    EXPECT_TRUE(p.Post("root", "/app/backups",
                       {"action=restore-batch-dryrun", "batch_ref=" + b, "action_" + b + "=skip"})
                    .body.find("Every account was set to skip — there is nothing to preview.") !=
                std::string::npos);

    servertest::Reply dry =
        p.Post("root", "/app/backups",
               {"action=restore-batch-dryrun", "batch_ref=" + b, "batch_ref=" + d,
                "action_" + b + "=overwrite", "action_" + d + "=skip"});
    EXPECT_TRUE(servertest::has(dry, "Restore 1 account(s)")) << dry.body;
    EXPECT_TRUE(servertest::has(dry, "1 of 2 archive(s) selected"));
    // The preview must not write anything, so bob's file still reads as empty here.
    EXPECT_EQ(system::testing::ReadText("/home/bob/notes.txt"), "");

    // bob over his own account; dave into a name no account can have, which fails alone.
    servertest::Reply started = p.panel.Do("POST", "/app/backups",
                                           {"-H",
                                            "Cookie: " + p.cookies["root"],
                                            "-H",
                                            "X-CSRF-Token: " + p.csrfs["root"],
                                            "-H",
                                            "X-Requested-With: fetch",
                                            "--data-urlencode",
                                            "action=restore-batch",
                                            "--data-urlencode",
                                            "batch_ref=" + b,
                                            "--data-urlencode",
                                            "batch_ref=" + d,
                                            "--data-urlencode",
                                            "action_" + b + "=overwrite",
                                            "--data-urlencode",
                                            "clean_" + b + "=merge",
                                            "--data-urlencode",
                                            "action_" + d + "=into",
                                            "--data-urlencode",
                                            "target_" + d + "=Not A Name"});
    std::string id = servertest::jobOf(started);
    ASSERT_FALSE(id.empty()) << started.body;
    // This job is meant to end with an error, so the result of waiting is dropped and the outcome
    // is read from the job's record below.
    base::Ignore(srv.jobs->Wait(id));
    std::string log = srv.jobs->Log(id).value_or("");
    auto info = srv.jobs->JobInfo(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Title, "Batch account restore");
    EXPECT_EQ(info->Err, "1 of 2 account(s) failed — see the log above") << log;
    // The label depends on the decision: an overwritten account is announced by the archive's
    // stored file name, an archive restored into another name by that target.
    EXPECT_NE(log.find("===== restoring " + b.substr(7) + ".tar.gz ====="), std::string::npos)
        << log;
    EXPECT_NE(log.find("===== restoring Not A Name ====="), std::string::npos) << log;
    EXPECT_NE(log.find("\n!! "), std::string::npos) << log;
    // bob's files are in place although the other account of the same job failed.
    EXPECT_EQ(system::testing::ReadText("/home/bob/notes.txt"), "bob's notes from the archive");

    // A file on the server's disk, by its path.
    servertest::Reply server = p.PostFollowed("root", "/app/backups?tab=restore",
                                              {"action=analyze-server", "path=" + bobArchive});
    EXPECT_TRUE(servertest::has(server, "Restore bob")) << server.body;
    // An archive on the server's disk is referred to by "file:" and its path, where an uploaded
    // one has "upload:" and a token.
    EXPECT_EQ(btFieldValues(server, "ref"), std::vector<std::string>{"file:" + bobArchive});
    // A relative path and a file without an archive's name share one message, even though
    // notes.txt exists; only an acceptable path is reported as missing. The apostrophe is compared
    // in its escaped form, as the page prints it.
    struct Refused {
      const char* name;
      std::string path, want;
    } refused[] = {
        {"relative", "tmp/bob.tar.gz", "That file can&#39;t be used for restore."},
        {"no archive name", dir.str() + "/notes.txt", "That file can&#39;t be used for restore."},
        {"missing", dir.str() + "/gone.tar.gz", "File not found."},
    };
    for (const Refused& c : refused) {
      SCOPED_TRACE(c.name);
      servertest::Reply r = p.PostFollowed("root", "/app/backups?tab=restore",
                                           {"action=analyze-server", "path=" + c.path});
      EXPECT_TRUE(servertest::has(r, c.want)) << r.body;
      // The refused path is put back into the field, so it can be corrected instead of typed
      // again.
      EXPECT_TRUE(servertest::has(r, "name=\"path\" value=\"" + c.path + "\"")) << r.body;
    }
  });
}

}  // namespace
}  // namespace panel::server
