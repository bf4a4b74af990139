/*
 * Runs the ledger against a real state store under a temporary directory. Entries go in through
 * Record, NoteHost and Forget, and most checks load the stored record itself, so they see what was
 * kept and not just what a call returned. The fixture opens the store, passes it to Init and swaps
 * in a clock that moves only when a test moves it, which makes UpdatedAt show whether a write took
 * place. The test without the fixture needs a process in which Init has not run yet, so it is
 * defined first.
 */
#include "internal/ledger/ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::ledger {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// An entry with the component, title and files given, every other list empty.
Entry entry(std::string component, std::string title = "", Strings files = {}) {
  Entry e;
  e.Component = std::move(component);
  e.Title = std::move(title);
  e.Files = std::move(files);
  return e;
}

// A fresh store under a temporary root, set as the ledger's store, with a clock the test moves.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::Store::Open(root.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    Init(*store);
    SetNow([this] { return clock; });
  }
  // The clock function captures the fixture, so the real clock is put back before the fixture is
  // destroyed.
  void TearDown() override { SetNow({}); }

  // Loads the record straight from the store, because List would silently leave out one that
  // cannot be read. A failed load is reported and gives an empty entry, so the test's later checks
  // still run.
  Entry stored(const std::string& component) {
    auto e = state::Load<Entry>(*store, "ledger", component);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Entry{};
  }
  // Counts the copies kept under var/backup for one record, used as a sign of writes; no directory
  // counts as 0.
  size_t snapshots(const std::string& component) {
    fs::path dir = fs::path(root.path()) / "var/backup/state/ledger" / component;
    if (!fs::exists(dir)) return 0;
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }

  // Declared before store: members are destroyed in reverse order, so the store goes before the
  // directory it works in.
  base::TempDir root{"ledger-test"};
  std::unique_ptr<state::Store> store;
  base::Time clock = base::Time::FromUnix(1'800'000'000);
};

// Runs before any other test of this file calls Init (tests run in the order they are defined,
// and CTest runs each in its own process).
TEST(LedgerUninitialized, RecordAndListFail) {
  auto r = Record(entry("web"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ledger: not initialized");
  auto l = List();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "ledger: not initialized");
  EXPECT_FALSE(NoteHost({}));
  EXPECT_FALSE(Forget(entry("web")));
}

TEST_F(LedgerTest, MergesFootprintsAndWritesOnlyOnChange) {
  // The duplicate "a" and the empty string are dropped and the rest sorted, giving {"a", "b"}.
  ASSERT_TRUE(Record(entry("web", "Web", {"b", "a", "a", ""})));
  Entry first = stored("web");
  EXPECT_EQ(first.Files, (Strings{"a", "b"}));
  EXPECT_EQ(first.UpdatedAt, clock);

  clock = clock.Add(std::chrono::hours(1));
  // The empty title must leave "Web" in place, while "c" joins the stored files and Dirs gets its
  // first member.
  Entry more = entry("web", "", {"c"});
  more.Dirs = {"/srv/web"};
  ASSERT_TRUE(Record(more));
  Entry second = stored("web");
  EXPECT_EQ(second.Title, "Web");
  EXPECT_EQ(second.Files, (Strings{"a", "b", "c"}));
  EXPECT_EQ(second.Dirs, (Strings{"/srv/web"}));
  EXPECT_EQ(second.UpdatedAt, clock);
  EXPECT_EQ(second.UpdatedAt.Offset(), 0);
  EXPECT_EQ(snapshots("web"), 1u);

  base::Time secondWrite = clock;
  clock = clock.Add(std::chrono::hours(1));
  // "b" is already stored and no title is given, so nothing changes. The clock has moved an hour,
  // so a needless write would show in UpdatedAt as well as in the snapshots.
  ASSERT_TRUE(Record(entry("web", "", {"b"})));
  EXPECT_EQ(stored("web").UpdatedAt, secondWrite);
  EXPECT_EQ(snapshots("web"), 1u) << "an unchanged footprint must not be written";

  // A new title alone is a change worth writing, and the empty file list takes nothing away.
  ASSERT_TRUE(Record(entry("web", "Web server")));
  EXPECT_EQ(stored("web").Title, "Web server");
  EXPECT_EQ(stored("web").Files, (Strings{"a", "b", "c"}));
}

TEST_F(LedgerTest, FirstRecordOfEmptyFootprintIsWritten) {
  // There is nothing to merge, but the component had no entry yet, and that alone must cause a
  // write.
  ASSERT_TRUE(Record(entry("acme")));
  ASSERT_TRUE(store->Exists("ledger", "acme"));
  Entry e = stored("acme");
  EXPECT_EQ(e.Component, "acme");
  EXPECT_TRUE(e.Title.empty());
  EXPECT_TRUE(e.Packages.empty());
  EXPECT_EQ(e.UpdatedAt, clock);
}

TEST_F(LedgerTest, RefusesBadComponents) {
  auto empty = Record(entry("", "Nameless"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ledger: entry has no component id");

  // A component id becomes a record name, so one that would climb out of the kind's directory is
  // refused. The empty list below shows that neither call stored anything.
  auto invalid = Record(entry("../etc", "", {"x"}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid name \"../etc\"");
  EXPECT_TRUE(store->List("ledger")->empty());
}

TEST_F(LedgerTest, ListSortsByComponentAndSkipsDamagedRecords) {
  for (const char* c : {"web", "acme", "panel"}) ASSERT_TRUE(Record(entry(c)));
  fs::path ledgerDir = fs::path(root.path()) / "state/ledger";
  // Written past the store, so that a record named "broken" exists whose text does not parse.
  std::ofstream(ledgerDir / "broken.toml") << "component = [unclosed\n";

  auto listed = List();
  ASSERT_TRUE(listed) << listed.error().message();
  Strings components;
  for (const Entry& e : *listed) components.push_back(e.Component);
  EXPECT_EQ(components, (Strings{"acme", "panel", "web"}));

  // Record must read the old entry to merge into it. Overwriting an unreadable one would lose the
  // footprint it held, so the call fails and the text stays as it was.
  auto r = Record(entry("broken", "", {"/x"}));
  EXPECT_FALSE(r);
  EXPECT_EQ(*base::ReadFile((ledgerDir / "broken.toml").string()), "component = [unclosed\n");
}

TEST_F(LedgerTest, ConcurrentRecordsOfOneComponentKeepEveryMember) {
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread adds a path of its own. If two calls read the same old entry and then both
    // wrote, one path would be lost and the count would fall below 8.
    threads.emplace_back(
        [i] { base::Ignore(Record(entry("php", "", {"/etc/php/" + std::to_string(i)}))); });
  }
  // Destroying a jthread joins it, so every Record has returned before the entry is read.
  threads.clear();
  EXPECT_EQ(stored("php").Files.size(), static_cast<size_t>(kThreads));
}

// A host that had a service of its own before the panel: dpkg's status and file lists under a
// directory of the test, and paths that did or did not exist when the panel first started.
TEST_F(LedgerTest, RecordsOnlyWhatTheHostDidNotHaveBeforeThePanel) {
  base::TempDir host("ledger-host");
  fs::path dpkg = host / "dpkg";
  fs::create_directories(dpkg / "info");
  // Only hostsvc and hostlib count as present: a held, half-configured package is on the host,
  // while one with just its config files left, or not installed, is not.
  std::ofstream(dpkg / "status") << "Package: hostsvc\nStatus: install ok installed\n\n"
                                    "Package: hostlib\nStatus: hold ok half-configured\n\n"
                                    "Package: purgedpkg\nStatus: deinstall ok config-files\n\n"
                                    "Package: gonepkg\nStatus: purge ok not-installed\n";
  std::string own = (host / "etc/hostsvc");
  // The list name carries an architecture suffix, which must still be matched to hostsvc. Its
  // paths decide which files, directories and units are the host's, with units under both /lib and
  // /usr/lib.
  std::ofstream(dpkg / "info/hostsvc:amd64.list")
      << "/.\n/etc\n"
      << own << "\n"
      << own
      << "/main.conf\n/lib/systemd/system/hostsvc.service\n/usr/lib/systemd/system/"
         "hostsvc-extra.timer\n";
  // newpkg has a file list but no status entry yet, so its paths must not pass for the host's.
  std::ofstream(dpkg / "info/newpkg.list") << (host / "etc/newsvc") << "\n";
  fs::create_directories(host / "var/lib/hostdata");
  std::string hostData = (host / "var/lib/hostdata");
  std::string laterData = (host / "var/lib/laterdata");
  std::string earlier = (host / "etc/earlier");
  fs::create_directories(earlier);
  // Recorded before the host's record is taken: this path and package exist by then, yet the
  // ledger already claims them, so NoteHost leaves them out.
  Entry before = entry("earlier", "", {earlier});
  before.Packages = {"earlierpkg"};
  ASSERT_TRUE(Record(before));
  std::ofstream(dpkg / "status", std::ios::app)
      << "\nPackage: earlierpkg\nStatus: install ok installed\n";
  ASSERT_TRUE(NoteHost({hostData, laterData, earlier}, dpkg.string()));

  // What the host has later does not change what it had: the record is taken once.
  fs::create_directories(laterData);
  std::ofstream(dpkg / "status", std::ios::app)
      << "\nPackage: newpkg\nStatus: install ok installed\n";
  ASSERT_TRUE(NoteHost({hostData, laterData}, dpkg.string()));
  Host had = HostBefore();
  EXPECT_EQ(had.Packages, (Strings{"hostlib", "hostsvc"}));
  EXPECT_EQ(had.Paths, (Strings{hostData}));
  EXPECT_EQ(had.TakenAt, clock);

  // main.conf is in hostsvc's list and is dropped; panel.conf stays although it lies in a
  // directory of the host's.
  Entry e = entry("mail", "Mail", {own + "/main.conf", own + "/panel.conf", (host / "etc/newsvc")});
  e.Packages = {"hostsvc", "hostlib", "newpkg", "purgedpkg", "gonepkg"};
  // "hostsvc" matches hostsvc.service without its suffix. hostsvc.socket stays, since the host's
  // package lists no such unit.
  e.Services = {"hostsvc", "hostsvc-extra.timer", "newsvc", "hostsvc.socket"};
  e.Dirs = {own, (host / "etc/newsvc")};
  e.DataDirs = {hostData, laterData};
  ASSERT_TRUE(Record(e));
  Entry got = stored("mail");
  EXPECT_EQ(got.Packages, (Strings{"gonepkg", "newpkg", "purgedpkg"}));
  EXPECT_EQ(got.Files, (Strings{own + "/panel.conf", host / "etc/newsvc"}));
  EXPECT_EQ(got.Dirs, (Strings{(host / "etc/newsvc")}));
  EXPECT_EQ(got.DataDirs, (Strings{laterData}));
  EXPECT_EQ(got.Services, (Strings{"hostsvc.socket", "newsvc"}));
}

TEST_F(LedgerTest, ForgetStrikesWhatWasTakenBackAndTheEntryWhenNothingIsLeft) {
  Entry e = entry("db", "Database", {"/etc/mysql/panel.cnf", "/root/.my.cnf"});
  e.Packages = {"mariadb-server", "galera-4"};
  e.Services = {"mariadb"};
  e.DataDirs = {"/var/lib/mysql"};
  ASSERT_TRUE(Record(e));

  // A path that was never recorded is ignored, and the empty title does not clear the stored one.
  Entry taken = entry("db", "", {"/root/.my.cnf", "/etc/never-recorded"});
  taken.Packages = {"mariadb-server", "galera-4"};
  taken.Services = {"mariadb"};
  clock = clock.Add(std::chrono::hours(1));
  ASSERT_TRUE(Forget(taken));
  Entry left = stored("db");
  EXPECT_EQ(left.Title, "Database");
  EXPECT_EQ(left.Files, (Strings{"/etc/mysql/panel.cnf"}));
  EXPECT_TRUE(left.Packages.empty());
  EXPECT_TRUE(left.Services.empty());
  EXPECT_EQ(left.DataDirs, (Strings{"/var/lib/mysql"}));
  EXPECT_EQ(left.UpdatedAt, clock);

  // These are the last members. The title is still stored at this point, but it does not keep an
  // entry alive.
  Entry rest = entry("db", "", {"/etc/mysql/panel.cnf"});
  rest.DataDirs = {"/var/lib/mysql"};
  ASSERT_TRUE(Forget(rest));
  EXPECT_FALSE(store->Exists("ledger", "db"));
  EXPECT_TRUE(Forget(rest)) << "a component already gone has nothing to strike";
}

}  // namespace
}  // namespace panel::ledger
