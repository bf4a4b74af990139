#include "internal/migration/homefetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/httpd/test_server.h"
#include "internal/migration/filetar.h"
#include "internal/migration/homesync.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

std::string md5Of(const std::string& text) {
  auto out = httpd::httptest::RunCommand("printf '%s' '" + text + "' | md5sum");
  return out.out.substr(0, 32);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A source that lists what the test says and serves each file's body, counting requests; a
// hook may act while a file is being answered.
struct hostileSource {
  std::mutex mu;  // guards listing, bodies, fetched and during
  std::vector<syncFile> listing;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> fetched;
  std::function<void(const std::string& path)> during;
  std::atomic<int> batches{0};
  // Set, a batch answer ends where it is, without its end marker: the members before are sent,
  // then goneAway runs.
  std::atomic<bool> cut{false};
  std::function<void()> goneAway;
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body = r.Body ? httpd::ReadAll(*r.Body).value_or("") : "";
    if (r.URL.Path == "/api/v1/migration/files") {
      std::scoped_lock lock(mu);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(codec::EncodeJSON(syncFileList{.Files = listing}));
      return;
    }
    if (r.URL.Path == "/api/v1/migration/files/tar") {
      // The batch: each asked path that has a body, as the source streams it.
      migReqFiles req;
      (void)codec::DecodeJSON(body, req);
      batches++;
      for (const std::string& path : req.Paths) {
        std::string content;
        std::function<void(const std::string&)> hook;
        {
          std::scoped_lock lock(mu);
          if (!bodies.contains(path)) continue;
          fetched[path]++;
          content = bodies[path];
          hook = during;
        }
        if (hook) hook(path);
        if (cut) {  // gone mid-answer
          (void)w.Flush();
          if (goneAway) goneAway();
          return;
        }
        if (!w.Write(tarMemberHead(path, static_cast<int64_t>(content.size()), 0644, 0) + content +
                     tarPad(static_cast<int64_t>(content.size()))))
          return;
      }
      (void)w.Write(tarEnd());
      return;
    }
    migReqFile req;
    (void)codec::DecodeJSON(body, req);
    std::string content;
    std::function<void(const std::string&)> hook;
    {
      std::scoped_lock lock(mu);
      fetched[req.Path]++;
      content = bodies[req.Path];
      hook = during;
    }
    if (hook) hook(req.Path);
    (void)w.Write(content);
  }};

  void add(const std::string& path, const std::string& content, int64_t mode = 0644) {
    syncFile f{.Path = path,
               .Size = static_cast<int64_t>(content.size()),
               .MTime = 1700000000,
               .Mode = mode,
               .MD5 = md5Of(content)};
    listing.push_back(f);
    bodies[path] = content;
  }
  void link(const std::string& path, const std::string& target) {
    listing.push_back({.Path = path, .Link = target});
  }
};

struct destination {
  base::TempDir dir{"migration-dest"};
  fs::path root{dir.path()};
  fs::path outside = root / "outside";
  HomeTarget home{.Home = (root / "home").string(), .UID = 65534, .GID = 65534};
  std::unique_ptr<state::Store> store = *state::Store::Open((root / "panel").string());
  job::Manager jobs{int64_t{0}};
  MigrationRuns runs{{.store = *store,
                      .root = (root / "panel").string(),
                      .sessionSecret = std::string(32, 'k'),
                      .jobs = jobs}};
  model::MigrationRun run;
  base::StringWriter log;
  destination() {
    fs::create_directories(home.Home);
    fs::create_directories(outside);
    run.SourceAccount = "alice";
    run.Owner = "root";
    EXPECT_TRUE(runs.saveMigrationRun(run));
  }
};

const RetryWaits kNoWaits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                             std::chrono::milliseconds(0)};

TEST(HomeFetch, AHostileListingPlacesNothingOutsideTheHome) {
  hostileSource src;
  destination d;
  fs::path home(d.home.Home);
  // Planted by the local account before the transfer: a link out of the home, a full folder.
  fs::create_symlink(d.outside, home / "planted");
  fs::create_directories(home / "full");
  std::ofstream(home / "full/keep") << "keep";
  fs::create_directories(home / "empty");
  std::ofstream(home / "was-file") << "old";

  src.add("www/index.php", "<?php echo 1;");
  src.add("../../etc/passwd", "root:x:0:0\n");
  src.add("planted/evil", "evil");
  src.add("bin/tool", "#!/bin/sh\n", 04755);
  // Large enough to be fetched alone, so that the folder is open here before the source
  // answers.
  src.add("swap/inner.txt", std::string(kAloneFrom, 'i'));
  src.link("full", "/etc");
  src.link("empty", "www");
  src.link("was-file", "www/index.php");
  {
    // A body longer than listed.
    syncFile big{.Path = "big", .Size = 3, .MD5 = md5Of("abcdef")};
    src.listing.push_back(big);
    src.bodies["big"] = "abcdef";
  }
  // While swap/inner.txt is answered, the account swaps its folder for a link out.
  fs::create_directories(home / "swap");
  src.during = [&](const std::string& path) {
    if (path != "swap/inner.txt" || fs::is_symlink(home / "swap")) return;
    fs::rename(home / "swap", home / "swap-old");
    fs::create_symlink(d.outside, home / "swap");
  };

  auto c = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
  ASSERT_TRUE(c);
  auto done = transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits);
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_TRUE(fs::is_empty(d.outside)) << d.log.str();
  EXPECT_EQ(readAll(home / "www/index.php"), "<?php echo 1;");
  EXPECT_EQ(readAll(home / "etc/passwd"), "root:x:0:0\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid bit
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::stat((home / "www").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readAll(home / "swap-old/inner.txt"),
            std::string(kAloneFrom, 'i'));  // the folder it opened
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "full")));
  EXPECT_EQ(readAll(home / "full/keep"), "keep");
  EXPECT_TRUE(fs::is_symlink(home / "empty"));
  EXPECT_TRUE(fs::is_symlink(home / "was-file"));
  EXPECT_FALSE(fs::exists(home / "big"));
  EXPECT_FALSE(fs::exists(home / "big.sync-tmp"));

  EXPECT_EQ(d.run.FailedFiles, (std::vector<std::string>{"planted/evil", "big"}));
  EXPECT_EQ(d.run.FilesTotal, 9);
  EXPECT_EQ(d.run.FilesDone, 7);
  EXPECT_NE(d.log.str().find("!! planted/evil: path escapes home"), std::string::npos);
  EXPECT_NE(d.log.str().find("!! symlink full: "), std::string::npos);
  EXPECT_NE(d.log.str().find("!! gave up on big after 4 attempts"), std::string::npos);
  EXPECT_NE(d.log.str().find("==> files: 7/9 in place, 2 failed"), std::string::npos);
  EXPECT_EQ(d.run.Warnings.size(), 2u);
}

// A name with a line break would write a journal line of the source's choosing, and one with
// a NUL would be cut short: both are refused, and every journal line stays one whole file.
TEST(HomeFetch, NamesWithLineBreaksOrNULAreRefusedAndTheJournalStaysWhole) {
  hostileSource src;
  destination d;
  src.add("ok.txt", "fine");
  const std::string forged = "evil\n" + md5Of("x") + " 1 victim";
  src.add(forged, "x");
  src.add(std::string("cut\0.php", 8), "y");
  src.add("cr\rname", "z");
  auto c = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits));

  EXPECT_EQ(d.run.FilesDone, 1);
  EXPECT_EQ(d.run.FailedFiles.size(), 3u);
  EXPECT_EQ(src.fetched.size(), 1u) << "a refused name was fetched";
  EXPECT_NE(d.log.str().find("!! evil?" + md5Of("x") + " 1 victim: the name holds a line break"),
            std::string::npos)
      << d.log.str();
  EXPECT_FALSE(fs::exists(fs::path(d.home.Home) / "cut"));
  std::string journal = readAll(d.runs.migProgressPath(d.run.ID));
  EXPECT_EQ(journal, md5Of("fine") + " 4 ok.txt\n");
}

TEST(HomeFetch, AContinuedRunFetchesOnlyWhatTheJournalLacks) {
  hostileSource src;
  destination d;
  for (int i = 0; i < 30; i++) src.add("f/" + std::to_string(i), "content " + std::to_string(i));
  auto c = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
  ASSERT_TRUE(c);
  // The first start got as far as ten files.
  for (int i = 0; i < 10; i++) {
    const syncFile& f = src.listing[static_cast<size_t>(i)];
    fs::create_directories(fs::path(d.home.Home) / "f");
    std::ofstream(fs::path(d.home.Home) / f.Path) << src.bodies[f.Path];
    d.runs.migProgressAppend(d.run.ID, f.Path, f.Size, f.MD5);
  }
  // One of them changed its size on the source since.
  src.add("f/3", "content 3 and more");
  src.listing.erase(src.listing.begin() + 3);
  ASSERT_TRUE(transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits));
  EXPECT_EQ(src.fetched.size(), 21u);
  EXPECT_EQ(src.fetched.count("f/0"), 0u);
  EXPECT_EQ(src.fetched["f/3"], 1);
  EXPECT_EQ(d.run.FilesDone, 30);
  EXPECT_NE(d.log.str().find("==> files: 30/30 in place, 0 failed"), std::string::npos);
  std::string journal = readAll(d.runs.migProgressPath(d.run.ID));
  EXPECT_NE(journal.find(md5Of("content 3 and more") + " 18 f/3\n"), std::string::npos);

  // The top-up finds nothing to repair, then one file changed locally.
  d.log = {};
  topupFiles(d.run, **c, nullptr, d.home, d.log, kNoWaits);
  EXPECT_NE(d.log.str().find("==> verify: repaired 0 file(s)"), std::string::npos) << d.log.str();
  std::ofstream(fs::path(d.home.Home) / "f/7") << "local change";
  topupFiles(d.run, **c, nullptr, d.home, d.log, kNoWaits);
  EXPECT_NE(d.log.str().find("==> verify: repaired 1 file(s)"), std::string::npos);
  EXPECT_EQ(readAll(fs::path(d.home.Home) / "f/7"), "content 7");
}

TEST(HomeFetch, TheRunIsSavedEvery25EntriesAndLongVouchedStretchesRarely) {
  struct Case {
    const char* name;
    int entries;
    int journalled;                // the first entries, which the journal vouches for
    std::vector<int64_t> savedAt;  // files_done at each periodic save
  } cases[] = {
      {"nothing journalled: after each batch", 1100, 0, {500, 1000, 1100}},
      {"everything journalled", 60, 60, {}},
      {"fetches after a journalled start", 60, 30, {60}},
      {"a long journalled stretch", 5001, 5001, {5001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostileSource src;
    destination d;
    for (int i = 0; i < c.entries; i++) {
      std::string path = "f/" + std::to_string(i);
      if (i >= c.journalled) {
        src.add(path, "content " + std::to_string(i));
        continue;
      }
      syncFile f{.Path = path, .Size = 4, .MD5 = fmt::format("{:032x}", i)};
      src.listing.push_back(f);
      d.runs.migProgressAppend(d.run.ID, f.Path, f.Size, f.MD5);
    }
    auto c2 = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                           *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
    ASSERT_TRUE(c2);
    std::vector<int64_t> saved;
    ASSERT_TRUE(transferHome(d.run, **c2, nullptr, d.home, d.log, d.runs, kNoWaits,
                             [&] { saved.push_back(d.run.FilesDone); }));
    EXPECT_EQ(saved, c.savedAt);
    EXPECT_EQ(src.fetched.size(), static_cast<size_t>(c.entries - c.journalled));
    auto stored = d.runs.getMigrationRun("", d.run.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->FilesDone, c.entries);  // the last save has it all
  }
}

TEST(HomeFetch, AFileThatKeepsChangingIsGivenUpAfterFourAttempts) {
  hostileSource src;
  destination d;
  src.add("moving.txt", "version 1");
  src.bodies["moving.txt"] = "version 2";  // same size, another digest
  auto c = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
  ASSERT_TRUE(c);
  EXPECT_FALSE(fetchFileRetry(d.run, **c, d.home, d.log, src.listing[0], kNoWaits));
  for (int attempt = 1; attempt <= 4; attempt++) {
    EXPECT_NE(d.log.str().find("!! moving.txt: checksum mismatch (attempt " +
                               std::to_string(attempt) + "/4)"),
              std::string::npos);
  }
  EXPECT_NE(d.log.str().find("!! gave up on moving.txt after 4 attempts"), std::string::npos);
  EXPECT_EQ(d.run.Warnings, (std::vector<std::string>{
                                "could not verify moving.txt (changing on source, or repeated "
                                "errors)"}));
  EXPECT_EQ(src.fetched["moving.txt"], 4);
  // The last attempt's content stays.
  EXPECT_EQ(readAll(fs::path(d.home.Home) / "moving.txt"), "version 2");
}

std::unique_ptr<migClient> clientOf(const hostileSource& src) {
  std::string url = "https://127.0.0.1:" + src.srv.Port();
  return std::move(*newMigClient(url, "k", *probeFingerprint(url)));
}

// A source that goes away mid-run ends the transfer after a few requests that get no answer,
// not after every remaining file's attempts; a continue against the source once it is back
// fetches only what is missing and nothing is lost.
TEST(HomeFetch, ASourceThatGoesAwayEndsTheTransferAndAContinueFinishesIt) {
  destination d;
  std::thread closer;
  auto first = std::make_unique<hostileSource>();
  for (int i = 0; i < 40; i++)
    first->add(fmt::format("f/{:02}", i), "content " + std::to_string(i));
  // While f/10 is answered the source panel stops: every later request is refused.
  first->during = [&](const std::string& path) {
    if (path == "f/10") first->cut = true;
  };
  first->goneAway = [&] { closer = std::thread([&] { first->srv.server->Close(); }); };
  auto c = clientOf(*first);
  auto lost = transferHome(d.run, *c, nullptr, d.home, d.log, d.runs, kNoWaits);
  closer.join();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with(
      "the source stopped answering (8 requests in a row failed)"))
      << lost.error().message();
  auto stored = d.runs.getMigrationRun("", d.run.ID);
  ASSERT_TRUE(stored);
  EXPECT_LE(stored->FilesDone, 11);
  EXPECT_GE(stored->FilesDone, 10);
  // No more than the limit's requests went out after the source stopped: a few files' worth.
  EXPECT_LE(std::count(d.log.str().begin(), d.log.str().end(), '\n'), 8 + 4);

  hostileSource back;
  back.listing = first->listing;
  back.bodies = first->bodies;
  auto again = clientOf(back);
  model::MigrationRun resumed = *stored;
  resumed.FailedFiles.clear();  // as a new start of the run does
  auto done = transferHome(resumed, *again, nullptr, d.home, d.log, d.runs, kNoWaits);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(resumed.FilesDone, 40);
  EXPECT_TRUE(resumed.FailedFiles.empty());
  EXPECT_EQ(static_cast<int64_t>(back.fetched.size()), 40 - stored->FilesDone);
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(readAll(fs::path(d.home.Home) / fmt::format("f/{:02}", i)),
              "content " + std::to_string(i));
}

// A stop asked while the run's job goes ends it at the next batch or file, "failed" with the
// stop as its error and resumable; with no job going there is nothing to stop.
TEST(HomeFetch, AStopEndsARunningTransferAtTheNextBatch) {
  hostileSource src;
  destination d;
  for (int i = 0; i < 1200; i++) src.add(fmt::format("f/{:04}", i), "x");
  auto c = clientOf(src);
  MigrationRuns runs{{.store = *d.store,
                      .root = (d.root / "panel").string(),
                      .sessionSecret = std::string(32, 'k'),
                      .jobs = d.jobs,
                      .runMigration = [&](model::MigrationRun& run, job::Job& log) {
                        return transferHome(run, *c, nullptr, d.home, log, runs, kNoWaits);
                      }}};
  EXPECT_FALSE(runs.requestStop("", d.run.ID));
  std::atomic<bool> asked{false};
  src.during = [&](const std::string& path) {
    if (path == "f/0500") asked = runs.requestStop("", d.run.ID);
  };
  EXPECT_FALSE(runs.requestStop("alice", d.run.ID)) << "another owner's run";
  std::string job = runs.startMigration(d.run);
  EXPECT_FALSE(d.jobs.Wait(job));
  EXPECT_TRUE(asked);
  auto stored = runs.getMigrationRun("", d.run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->Error, kStopped);
  EXPECT_TRUE(stored->Resumable());
  // The batch under way when the stop came was finished, no later one was asked.
  EXPECT_EQ(src.fetched.size(), 2 * kBatchFiles);
  EXPECT_EQ(stored->FilesDone, static_cast<int64_t>(2 * kBatchFiles));
  // The next start is not stopped by the earlier request.
  src.during = nullptr;
  ASSERT_TRUE(d.jobs.Wait(runs.startMigration(*stored)));
  EXPECT_EQ(runs.getMigrationRun("", d.run.ID)->Status, "done");
}

// A batch answer from outside places only what was asked, as listed: a member not asked for or
// longer than listed ends the batch there, one shorter than listed or of another digest is not
// counted as placed (the transfer fetches it alone), and nothing lands outside the home.
TEST(HomeFetch, ABatchAnswerPlacesOnlyWhatWasAskedAsListed) {
  auto one = [](const std::string& path, const std::string& body) {
    return tarMemberHead(path, static_cast<int64_t>(body.size()), 0644, 0) + body +
           tarPad(static_cast<int64_t>(body.size()));
  };
  struct Case {
    const char* name;
    std::string answer;
    std::set<std::string> placed;
    bool ended;  // the batch ended early (logged)
  } cases[] = {
      {"as asked", one("a", "alpha") + one("b", "bravo") + tarEnd(), {"a", "b"}, false},
      {"a member not asked for",
       one("a", "alpha") + one("../outside/x", "evil") + one("b", "bravo") + tarEnd(),
       {"a"},
       true},
      {"longer than listed", one("a", "alpha!") + one("b", "bravo") + tarEnd(), {}, true},
      {"shorter than listed", one("a", "alp") + one("b", "bravo") + tarEnd(), {"b"}, false},
      {"another digest", one("a", "ALPHA") + one("b", "bravo") + tarEnd(), {"b"}, false},
      {"a name twice", one("a", "alpha") + one("a", "alpha") + tarEnd(), {"a"}, true},
      {"cut short", one("a", "alpha") + one("b", "bravo").substr(0, 600), {"a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destination d;
    httpd::httptest::TestServer src(
        [&](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write(c.answer); });
    std::string url = "https://127.0.0.1:" + src.Port();
    auto client = newMigClient(url, "k", *probeFingerprint(url));
    ASSERT_TRUE(client);
    std::vector<syncFile> listed = {{.Path = "a", .Size = 5, .MD5 = md5Of("alpha")},
                                    {.Path = "b", .Size = 5, .MD5 = md5Of("bravo")}};
    BatchResult got = fetchBatch(**client, "alice", d.home, {&listed[0], &listed[1]}, d.log);
    EXPECT_EQ(got.placed, c.placed) << d.log.str();
    EXPECT_FALSE(got.lost);
    EXPECT_EQ(d.log.str().find("at once: file batch: ") != std::string::npos, c.ended)
        << d.log.str();
    EXPECT_TRUE(fs::is_empty(d.outside));
    for (const std::string& p : c.placed)
      EXPECT_EQ(readAll(fs::path(d.home.Home) / p), p == "a" ? "alpha" : "bravo");
    for (const auto& e : fs::recursive_directory_iterator(d.home.Home))
      EXPECT_FALSE(e.path().string().ends_with(".sync-tmp")) << e.path();
  }
}

// Per-file copies refuse to start without the space for what they have to fetch.
TEST(HomeFetch, ACopyWithoutTheSpaceForItsFilesDoesNotStart) {
  struct statvfs s {};
  hostileSource src;
  destination d;
  src.add("a.txt", std::string(4096, 'a'));
  src.add("b.txt", std::string(4096, 'b'));
  ASSERT_EQ(::statvfs(d.home.Home.c_str(), &s), 0);
  int64_t avail = static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
  auto c = clientOf(src);
  struct Case {
    const char* name;
    int64_t keepFree;
    bool ok;
  } cases[] = {
      {"the free space kept is more than the disk has", avail + (int64_t(1) << 30), false},
      {"room to spare", std::max<int64_t>(0, avail - (int64_t(1) << 30)), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HomeTarget home = d.home;
    home.KeepFree = k.keepFree;
    auto got = transferHome(d.run, *c, nullptr, home, d.log, d.runs, kNoWaits);
    EXPECT_EQ(bool(got), k.ok) << (got ? "" : got.error().message());
    if (!k.ok) {
      EXPECT_EQ(got.error().message(), "not enough free space: the home copy needs 1 MB more");
      EXPECT_TRUE(src.fetched.empty());
    }
  }
  EXPECT_EQ(src.fetched.size(), 2u);
}

// A source over a real folder, answering the listing as the panel's source does and recording
// what each listing request asked for: quick, and the paths whose digests it wanted.
struct folderSource {
  base::TempDir dir{"migration-src"};
  std::string home = dir.path();
  std::mutex mu;  // guards asks and fetched
  std::vector<migReqListing> asks;
  std::map<std::string, int> fetched;
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body = r.Body ? httpd::ReadAll(*r.Body).value_or("") : "";
    if (r.URL.Path == "/api/v1/migration/files") {
      migReqListing req;
      (void)codec::DecodeJSON(body, req);
      {
        std::scoped_lock lock(mu);
        asks.push_back(req);
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(listingReply(home, req).value_or(""));
      return;
    }
    if (r.URL.Path == "/api/v1/migration/files/tar") {
      migReqFiles req;
      (void)codec::DecodeJSON(body, req);
      {
        std::scoped_lock lock(mu);
        for (const std::string& p : req.Paths) fetched[p]++;
      }
      (void)sendFilesTar(home, req.Paths, w);
      return;
    }
    w.WriteHeader(404);
  }};
  // Writes rel with text and the modification time ago seconds before now.
  void put(const std::string& rel, const std::string& text, int64_t ago) {
    fs::path p = fs::path(home) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    timespec t[2] = {{.tv_sec = ::time(nullptr) - ago, .tv_nsec = 0},
                     {.tv_sec = ::time(nullptr) - ago, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
};

// A continue of a copied home asks the source for a listing without digests, then for the
// digests of what changed by size or time alone, and fetches only what changed. A file whose
// time was the second of the listing that copied it (it could change again unseen) is hashed
// again, and not fetched while its content is the same.
TEST(HomeFetch, AContinueJudgesBySizeAndTimeAndHashesOnlyWhatChanged) {
  folderSource src;
  destination d;
  for (int i = 0; i < 20; i++) src.put(fmt::format("www/f{}", i), fmt::format("file {}", i), 600);
  src.put("www/racy", "written just now", 0);
  auto c = newMigClient("https://127.0.0.1:" + src.srv.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + src.srv.Port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits)) << d.log.str();
  ASSERT_EQ(src.asks.size(), 1u);
  EXPECT_FALSE(src.asks[0].Quick) << "the first copy has no journal to judge by";
  EXPECT_EQ(src.fetched.size(), 21u);

  struct Change {
    const char* path;
    const char* text;
    int64_t ago;
  } changes[] = {
      {"www/f3", "file 3 edited", 60},  // another size
      {"www/f4", "file X", 60},         // the same size, a later time
      {"www/new", "a new file", 60},
  };
  for (const Change& ch : changes) src.put(ch.path, ch.text, ch.ago);
  // The racy file's second lies behind the next listing's.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  src.asks.clear();
  src.fetched.clear();
  ASSERT_TRUE(transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits)) << d.log.str();
  ASSERT_EQ(src.asks.size(), 2u);
  EXPECT_TRUE(src.asks[0].Quick);
  EXPECT_TRUE(src.asks[0].Paths.empty());
  std::set<std::string> hashed(src.asks[1].Paths.begin(), src.asks[1].Paths.end());
  EXPECT_EQ(hashed, (std::set<std::string>{"www/f3", "www/f4", "www/new", "www/racy"}));
  std::set<std::string> fetched;
  for (const auto& [path, n] : src.fetched) fetched.insert(path);
  EXPECT_EQ(fetched, (std::set<std::string>{"www/f3", "www/f4", "www/new"}));
  for (const Change& ch : changes) EXPECT_EQ(readAll(fs::path(d.home.Home) / ch.path), ch.text);
  EXPECT_EQ(d.run.FilesDone, 22);
  EXPECT_TRUE(d.run.FailedFiles.empty());

  // Nothing changed since: one listing, nothing hashed or fetched; the racy file was journalled
  // with its time once its second had passed.
  src.asks.clear();
  src.fetched.clear();
  ASSERT_TRUE(transferHome(d.run, **c, nullptr, d.home, d.log, d.runs, kNoWaits)) << d.log.str();
  EXPECT_EQ(src.asks.size(), 1u);
  EXPECT_TRUE(src.fetched.empty());
  EXPECT_EQ(d.run.FilesDone, 22);
}

}  // namespace
}  // namespace panel::migration
