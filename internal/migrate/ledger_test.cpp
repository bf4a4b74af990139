/*
 * Exercises the start-up ledger recording, the job-log note and the host name file against
 * temporary directories. The fixture opens a new store for each of its tests and hands it to the
 * ledger, so results are read back through that same store. The base recording works with absolute
 * host paths, so its test runs in a private namespace with empty mounts over the folders
 * concerned.
 */
#include "internal/migrate/ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/migrate/migrate_test_util.h"

namespace panel::migrate {
namespace {

namespace fs = std::filesystem;
using testing::InPrivateNamespaces;
using testing::Lstat;
using testing::MountTmpfs;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

class StartupLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::Store::Open(root.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    // Must come before any recording: ledger::Record and ledger::NoteHost take no store argument,
    // so they depend on this call.
    ledger::Init(*store);
  }

  void footprintRecordedOnce();

  // Declared before store and so destroyed after it: the directory object outlives the store
  // opened in it.
  TempDir root{"migrate-test"};
  std::unique_ptr<state::Store> store;
};

// The footprints leave out what the host had before the panel, so the host's folders of the
// footprints' files are empty here: what this machine holds does not change the count.
TEST_F(StartupLedgerTest, PanelFootprintIsRecordedOnceAcrossStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  InPrivateNamespaces([&] {
    for (const char* dir : {"/etc/sysctl.d", "/etc/systemd/system", "/etc/systemd/journald.conf.d",
                            "/etc/apt/apt.conf.d", "/etc/apt/sources.list.d", "/etc/apt/keyrings",
                            "/etc/apt/auth.conf.d"})
      if (fs::is_directory(dir)) MountTmpfs(dir);
    footprintRecordedOnce();
  });
}

void StartupLedgerTest::footprintRecordedOnce() {
  recordPanelBase();
  auto first = state::Load<ledger::Entry>(*store, "ledger", "panel");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Title, "Brelvane Panel");
  EXPECT_EQ(first->Files.size(), 5u);
  EXPECT_EQ(first->Services, (std::vector<std::string>{"panel.service"}));
  auto settings = state::Load<ledger::Entry>(*store, "ledger", "host");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->Services, (std::vector<std::string>{"panel-net.service"}));
  // Five panel files plus eight host settings files; a settings file the host already had would be
  // left out and lower the sum.
  EXPECT_EQ(settings->Files.size() + first->Files.size(), 13u);
  EXPECT_TRUE(store->Exists("ledger-host", "host"));
  std::string text = *store->LoadText("ledger", "panel");
  std::string hostText = *store->LoadText("ledger-host", "host");

  // A second call stands for the next start: the panel's record and the host note must stay the
  // same to the byte.
  recordPanelBase();
  EXPECT_EQ(*store->LoadText("ledger", "panel"), text);
  EXPECT_EQ(*store->LoadText("ledger-host", "host"), hostText);
  EXPECT_FALSE(fs::exists(root / "var/backup/state/ledger/panel"));
}

TEST_F(StartupLedgerTest, RecordLedgerNotesAFailureInTheJobLog) {
  base::StringWriter log;
  ledger::Entry e;
  // The space makes the name invalid, which forces a failure while the store itself still works.
  e.Component = "bad name";
  recordLedger(log, e);
  EXPECT_EQ(log.str(),
            "==> note: could not journal bad name install for uninstall tracking: invalid name "
            "\"bad name\"\n");

  base::StringWriter quiet;
  e.Component = "ftp";
  recordLedger(quiet, e);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_TRUE(store->Exists("ledger", "ftp"));
}

TEST(StashPriorHostname, WritesTheHostNameOnlyOnce) {
  TempDir root("migrate-test");
  fs::create_directories(root / "etc");
  config::Config cfg = config::Default(root.path());
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  stashPriorHostname(cfg);
  EXPECT_EQ(ReadText(root / "etc/prior-hostname"), std::string(host) + "\n");
  EXPECT_EQ(Lstat(root / "etc/prior-hostname").st_mode & 07777, 0600u);

  // An emptied file shows that existence alone decides: the second call must not fill it again.
  WriteFile(root / "etc/prior-hostname", "", 0600);
  stashPriorHostname(cfg);
  EXPECT_EQ(ReadText(root / "etc/prior-hostname"), "");
}

}  // namespace
}  // namespace panel::migrate
