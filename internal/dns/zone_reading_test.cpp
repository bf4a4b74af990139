// The kept readings of zones against BIND's own files: a view reads the zone as its file now
// holds it, whatever was done to the file since the last view, and an unchanged file is not
// read again.

#include "internal/dns/zone_reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

using testing::Capture;

constexpr const char* kZone = "kept.test";

// The zone's file as the panel writes it, with one address record per host.
std::string zoneText(const std::vector<std::pair<std::string, std::string>>& hosts) {
  ZoneDefaults d = ZoneDefaults{}.WithBuiltins();
  std::vector<RR> rows;
  for (const auto& [host, ip] : hosts) rows.push_back({host, "A", 300, ip});
  return buildMasterZoneFile(kZone, {{"ns1.panel.test", "192.0.2.1"}}, 2024010101, d) +
         recordLines(rows, d);
}

// Writes text over the file's own bytes, as an editor that saves in place does: the same
// inode, and with text of the file's size, the same size.
void writeInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

void setMtime(const std::string& path, struct timespec t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The zone's editable records in the order a view lists them, as "name content".
std::vector<std::string> shown(const ZoneReading& r) {
  std::vector<std::string> out;
  for (uint32_t i : r.Editable) out.push_back(r.Records[i].Name + " " + r.Records[i].Content);
  return out;
}

TEST(ZoneReadings, AViewReadsTheZoneFileAsItIsNowAndAnUnchangedOneOnce) {
  testing::InBindSandbox([] {
    base::TempDir root{"dns-test"};
    std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
    Record rec;
    rec.Family = "bind";
    ASSERT_TRUE(state::Save(*store, "dns", "server", rec));
    Manager m{*store};
    ASSERT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    bindProvider::ensureZonesDir();
    const std::string master = bindProvider::masterFile(kZone);
    const std::string secondary = bindProvider::slaveFile(kZone);
    writeInPlace(master, zoneText({{"host10", "198.51.100.1"}, {"host9", "198.51.100.2"}}));

    // Every text below is of the first one's size, so that the size never tells a change.
    struct Case {
      const char* name;
      std::function<void()> change;
      std::vector<std::string> want;
      bool kept = false;  // the reading of the view before is still the zone's
    };
    const Case cases[] = {
        {"the first view", [] {}, {"host9 198.51.100.2", "host10 198.51.100.1"}},
        {"the file unchanged", [] {}, {"host9 198.51.100.2", "host10 198.51.100.1"}, true},
        {"rewritten in place within the same second",
         [&] {
           struct timespec was = mtimeOf(master);
           writeInPlace(master, zoneText({{"host10", "198.51.100.3"}, {"host9", "198.51.100.2"}}));
           setMtime(master, {.tv_sec = was.tv_sec, .tv_nsec = (was.tv_nsec + 1) % 1000000000});
         },
         {"host9 198.51.100.2", "host10 198.51.100.3"}},
        {"rewritten in place with its time put back",
         [&] {
           struct timespec was = mtimeOf(master);
           writeInPlace(master, zoneText({{"host10", "198.51.100.4"}, {"host9", "198.51.100.2"}}));
           setMtime(master, was);
         },
         {"host9 198.51.100.2", "host10 198.51.100.4"}},
        {"replaced by another file of the same time",
         [&] {
           struct timespec was = mtimeOf(master);
           std::string next = master + ".new";
           writeInPlace(next, zoneText({{"host10", "198.51.100.5"}, {"host9", "198.51.100.2"}}));
           setMtime(next, was);
           ASSERT_EQ(std::rename(next.c_str(), master.c_str()), 0);
         },
         {"host9 198.51.100.2", "host10 198.51.100.5"}},
        {"deleted and made again under the same name",
         [&] {
           struct timespec was = mtimeOf(master);
           ASSERT_EQ(::unlink(master.c_str()), 0);
           writeInPlace(master, zoneText({{"host10", "198.51.100.6"}, {"host9", "198.51.100.2"}}));
           setMtime(master, was);
         },
         {"host9 198.51.100.2", "host10 198.51.100.6"}},
        {"a secondary's file of the same name in place of the master's",
         [&] {
           struct timespec was = mtimeOf(master);
           ASSERT_EQ(::unlink(master.c_str()), 0);
           writeInPlace(secondary,
                        zoneText({{"host10", "198.51.100.7"}, {"host9", "198.51.100.2"}}));
           setMtime(secondary, was);
         },
         {"host9 198.51.100.2", "host10 198.51.100.7"}},
        {"the master's file back beside the secondary's",
         [&] {
           writeInPlace(master, zoneText({{"host10", "198.51.100.8"}, {"host9", "198.51.100.2"}}));
           setMtime(master, mtimeOf(secondary));
         },
         {"host9 198.51.100.2", "host10 198.51.100.8"}},
    };
    std::shared_ptr<const ZoneReading> last;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      auto first = m.ReadZone(kZone);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(shown(**first), c.want);
      // The second view of the same file shares the first one's reading.
      auto second = m.ReadZone(kZone);
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, *first);
      EXPECT_EQ(*first == last, c.kept);
      last = *first;
      // The files written are ones named loads.
      for (const std::string& file : {master, secondary}) {
        if (::access(file.c_str(), F_OK) != 0) continue;
        EXPECT_EQ(Capture("named-checkzone -q " + std::string(kZone) + " " + file + "; echo rc=$?"),
                  "rc=0\n");
      }
    }
  });
}

// An engine that keeps no files gives no stamp: each view reads the zone, and shares the last
// reading only while the records read are the same.
TEST(ZoneReadings, AZoneOfAnEngineWithoutFilesIsReadAtEveryView) {
  base::TempDir root{"dns-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  testing::MemoryZones memory;
  Manager m{*store, memory.factory()};
  Record rec;
  rec.Family = "bind";
  ASSERT_TRUE(state::Save(*store, "dns", "server", rec));
  ASSERT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
  ASSERT_TRUE(m.CreateMasterZone(kZone, "alice"));
  ASSERT_TRUE(m.ApplyRecords(
      kZone, {{"host10", "A", 300, "198.51.100.1"}, {"host9", "A", 300, "198.51.100.2"}}));
  auto first = m.ReadZone(kZone);
  ASSERT_TRUE(first);
  EXPECT_EQ(shown(**first),
            (std::vector<std::string>{"host9 198.51.100.2", "host10 198.51.100.1"}));
  auto again = m.ReadZone(kZone);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  {
    // Changed behind the engine, to text of the same size.
    std::scoped_lock lock(memory.mu);
    std::string& text = memory.zones[kZone];
    size_t at = text.find("198.51.100.1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "198.51.100.3");
  }
  auto changed = m.ReadZone(kZone);
  ASSERT_TRUE(changed);
  EXPECT_EQ(shown(**changed),
            (std::vector<std::string>{"host9 198.51.100.2", "host10 198.51.100.3"}));
}

}  // namespace
}  // namespace panel::dns
