/*
 * Drives the file API with real requests and checks both the reply and what ends up on disk. Each
 * test builds its own FilesPanel inside a user sandbox, prepares files straight through the
 * filesystem, and then sends requests as alice, bob or the administrator root. Files that the test
 * process writes belong to that process, so the tests hand them to the account wherever the API
 * must later act on them with the account's ids. Within a test the steps build on one another: a
 * file uploaded early may be looked for again later.
 */
#include "internal/server/ftp/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/antivirus/antivirus.h"
#include "internal/base/strings.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

using FilesPanel = servertest::AccountsPanel;

// The file API works only on the caller's own root, never outside it, and as the account:
// climbing, links out of the home, others' accounts and pipes get the texts the explorer shows;
// uploads keep only the last name element and belong to the account; the editor's limit holds.
TEST(FilesAPI, AnAccountWorksOnlyInItsOwnRoot) {
  // The order of the steps matters here: x.txt, uploaded halfway through, is what the jailed
  // listing near the end looks for.
  servertest::InUserSandbox(27000, [] {
    FilesPanel p;
    auto alice = system::Lookup("alice");
    ASSERT_TRUE(alice);
    // The link lies inside alice's home but leads out of it; the requests below that go through
    // etclink must all be refused.
    fs::create_directory_symlink("/etc", "/home/alice/etclink");
    WriteFile("/home/bob/private.txt", "bob's\n", 0600);
    auto bob = system::Lookup("bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(::chown("/home/bob/private.txt", bob->UID, bob->GID), 0);
    // The two sizes pin the limit from both sides: a file of exactly kEditLimit bytes is still
    // read whole, and one byte more is answered with 413.
    WriteFile("/home/alice/big.txt", std::string(files::kEditLimit, 'a'));
    WriteFile("/home/alice/bigger.txt", std::string(files::kEditLimit + 1, 'a'));
    ASSERT_EQ(::chown("/home/alice/big.txt", alice->UID, alice->GID), 0);
    ASSERT_EQ(::chown("/home/alice/bigger.txt", alice->UID, alice->GID), 0);

    // Leading ".." elements stop at the root, so "../../etc" comes back as "etc" inside alice's
    // home. No such folder exists there, and the reply is an empty first page of one, not an
    // error.
    Reply climbed = p.Get("alice", "/app/files/list?path=../../etc");
    EXPECT_EQ(climbed.status, 200);
    EXPECT_EQ(base::TrimSpace(climbed.body),
              "{\"path\":\"etc\",\"entries\":[],\"total\":0,\"found\":0,\"page\":1,\"pages\":1}");
    Reply root = p.Get("alice", "/app/files/list");
    EXPECT_TRUE(has(root, "\"path\":\"\"")) << root.body;
    // The link is still listed by name; only going through it is refused.
    EXPECT_TRUE(has(root, "\"name\":\"etclink\",")) << root.body;

    struct Case {
      std::string who, target;
      int status;
      std::string body;
    } gets[] = {
        {"alice", "/app/files/list?path=etclink", 400, "path outside the site"},
        {"alice", "/app/files/read?path=etclink/passwd", 400, "path outside the site"},
        {"alice", "/app/files/list?user=bob", 403, "forbidden"},
        {"bob", "/app/files/read?path=../alice/big.txt", 400, "not a file"},
        {"alice", "/app/files/read?path=bigger.txt", 413, "file too large to edit"},
        {"alice", "/app/files/op", 405, "POST required"},
        {"alice", "/app/files/nope", 404, "404 page not found"},
    };
    // Bob's "../alice/big.txt" turns into "alice/big.txt" below his own home, where nothing lies,
    // hence "not a file" and not alice's text. Naming another account with user= is refused
    // outright with 403.
    for (const Case& k : gets) {
      SCOPED_TRACE(k.who + " " + k.target);
      Reply r = p.Get(k.who, k.target);
      EXPECT_EQ(r.status, k.status) << r.body;
      EXPECT_EQ(base::TrimSpace(r.body), k.body);
    }
    EXPECT_EQ(p.Get("alice", "/app/files/read?path=big.txt").body.size(),
              static_cast<size_t>(files::kEditLimit));
    // The same file asked for with download=1 comes as an attachment under its own name.
    Reply dl = p.Get("alice", "/app/files/read?path=big.txt&download=1");
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"big.txt\"");
    // An administrator picks the account with user=; the file has mode 0600, so its text can be
    // read only with bob's ids or root's.
    Reply admin = p.Get("root", "/app/files/read?user=bob&path=private.txt");
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.body, "bob's\n");

    WriteFile("/tmp/up.txt", "uploaded\n");
    Reply up =
        p.Post("alice", "/app/files/upload", {"path=", "files=@/tmp/up.txt;filename=../x.txt"});
    EXPECT_EQ(up.status, 204) << up.body;
    // The owner on disk shows that the file was created as alice and not as the panel's own user.
    struct stat st {};
    ASSERT_EQ(::stat("/home/alice/x.txt", &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(alice->UID));
    EXPECT_EQ(ReadText("/home/alice/x.txt"), "uploaded\n");
    Reply outside =
        p.Post("alice", "/app/files/upload", {"path=etclink", "files=@/tmp/up.txt;filename=x.txt"});
    EXPECT_EQ(outside.status, 400);
    // A refusal alone would not prove that nothing was written, so the link's target is checked
    // too.
    EXPECT_FALSE(fs::exists("/etc/x.txt"));

    Reply saved =
        p.Post("alice", "/app/files/op", {"op=save", "path=etclink/hostname", "content=pwned"});
    EXPECT_EQ(saved.status, 400);
    EXPECT_EQ(base::TrimSpace(saved.body), "path outside the site");
    // As with uploads, only the last element of the name counts: "a/b" makes b directly in the
    // home, with no folder a.
    Reply mk = p.Post("alice", "/app/files/op", {"op=mkdir", "path=", "name=a/b"});
    EXPECT_EQ(mk.status, 204) << mk.body;
    EXPECT_TRUE(fs::is_directory("/home/alice/b"));
    Reply scan = p.Post("alice", "/app/files/avscan", {"path="});
    // The scan is alice's own, of her root.
    size_t at = scan.body.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << scan.body;
    // The id starts after the 6 characters of the marker and runs to the next quote.
    std::string id = scan.body.substr(at + 6, scan.body.find('"', at + 6) - at - 6);
    auto started = p.panel.srv->antivirus->ScanState(id);
    ASSERT_TRUE(started) << id;
    EXPECT_EQ(started->Owner, "alice");
    EXPECT_EQ(started->Path, "/home/alice");
    Reply leaving = p.Post("alice", "/app/files/avscan", {"path=etclink"});
    EXPECT_EQ(leaving.status, 400) << leaving.body;
    EXPECT_EQ(base::TrimSpace(leaving.body), "path outside the site");

    // A jailed account whose cage is not built yet works on its home.
    auto rec = state::Load<model::Account>(*p.panel.srv->store, "accounts", "alice");
    ASSERT_TRUE(rec);
    // Only the record is marked as jailed and no cage is made, so the listing has to fall back to
    // the home and still show x.txt.
    rec->Jailed = true;
    ASSERT_TRUE(state::Save(*p.panel.srv->store, "accounts", "alice", *rec));
    EXPECT_TRUE(has(p.Get("alice", "/app/files/list"), "\"name\":\"x.txt\""));

    Reply page = p.Get("alice", "/app/files");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page, "data-fm-base=\"/app/files\"")) << page.body;
    // For an administrator the page carries the chosen account, which the explorer needs for its
    // user= parameter.
    Reply picker = p.Get("root", "/app/files?user=bob");
    EXPECT_TRUE(has(picker, "data-fm-user=\"bob\"")) << picker.body;
  });
}

// The names of a listing reply, in order.
std::vector<std::string> listedNames(const Reply& r) {
  // Takes the text between each name marker and the next quote, so it suits only names without an
  // escaped quote. Moving past the marker before the next search keeps the loop from finding the
  // same one again.
  std::vector<std::string> names;
  constexpr std::string_view kName = "\"name\":\"";
  for (size_t at = r.body.find(kName); at != std::string::npos; at = r.body.find(kName, at)) {
    at += kName.size();
    names.push_back(r.body.substr(at, r.body.find('"', at) - at));
  }
  return names;
}

// A big folder comes a page at a time, folders first in natural order; a page past the end is
// the last one, a search counts what it finds, and a size order reads every entry.
TEST(FilesAPI, ListsAFolderAPageAtATime) {
  servertest::InUserSandbox(27200, [] {
    FilesPanel p;
    auto alice = system::Lookup("alice");
    ASSERT_TRUE(alice);
    std::string dir = "/home/alice/many";
    fs::create_directory(dir);
    // File fN.txt holds N bytes, so the order by size is also the order by number. With the two
    // folders this makes 120 entries: pages of 50, 50 and 20.
    for (int i = 1; i <= 118; ++i)
      WriteFile(dir + "/f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
    // The mixed case is deliberate: by bytes "Sub10" would come before "sub9", while natural order
    // without regard to case puts sub9 first.
    fs::create_directory(dir + "/Sub10");
    fs::create_directory(dir + "/sub9");
    for (const auto& e : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(e.path().c_str(), alice->UID, alice->GID), 0);

    auto names = [](std::initializer_list<int> numbers) {
      std::vector<std::string> out;
      for (int n : numbers) out.push_back("f" + std::to_string(n) + ".txt");
      return out;
    };
    // Page 1 holds the two folders and f1 to f48, so page 2 starts at f49 and page 3 at f99. The
    // search "F11" finds f11 and f110 to f118, ten files, while the total stays 120. A search
    // without hits still has one page. By falling size the folders stay ahead of the files.
    struct Case {
      std::string query;
      std::string counts;  // the reply's tail
      std::vector<std::string> first;
    } cases[] = {
        {"",
         "\"total\":120,\"found\":120,\"page\":1,\"pages\":3}",
         {"sub9", "Sub10", "f1.txt", "f2.txt"}},
        {"&page=2", "\"total\":120,\"found\":120,\"page\":2,\"pages\":3}", names({49, 50})},
        {"&page=99", "\"total\":120,\"found\":120,\"page\":3,\"pages\":3}", names({99, 100})},
        {"&q=F11", "\"total\":120,\"found\":10,\"page\":1,\"pages\":1}", names({11, 110})},
        {"&q=nothing", "\"total\":120,\"found\":0,\"page\":1,\"pages\":1}", {}},
        {"&sort=size&dir=desc",
         "\"total\":120,\"found\":120,\"page\":1,\"pages\":3}",
         {"Sub10", "sub9", "f118.txt", "f117.txt"}},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.query);
      Reply r = p.Get("alice", "/app/files/list?path=many" + k.query);
      ASSERT_EQ(r.status, 200) << r.body;
      // The bracket closes the entries, so the counts must be the very end of the reply.
      EXPECT_TRUE(base::TrimSpace(r.body).ends_with("]," + k.counts)) << r.body;
      std::vector<std::string> got = listedNames(r);
      EXPECT_LE(got.size(), 50u);
      // Only the start of the page is compared. Taking the smaller size keeps resize from padding
      // a short listing with empty names. For the search without hits the check rests on the count
      // "found":0.
      got.resize(std::min(got.size(), k.first.size()));
      EXPECT_EQ(got, k.first);
    }
    Reply last = p.Get("alice", "/app/files/list?path=many&page=3");
    EXPECT_EQ(listedNames(last).size(), 20u);
    EXPECT_TRUE(has(last, "{\"name\":\"f118.txt\",\"size\":118,\"mtime\":\"")) << last.body;
  });
}

// The peak resident size of this process so far, in bytes.
int64_t peakRSS() {
  // VmHWM is the high-water mark in kB: "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152. Without
  // such a line the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A 1 GB upload streams through the panel: its memory grows by less than 100 MiB.
TEST(FilesAPI, AGigabyteUploadStreams) {
  servertest::InUserSandbox(27500, [] {
    FilesPanel p;
    constexpr int64_t kSize = int64_t(1) << 30;
    std::string src = p.panel.tmp.path.string() + "/big.bin";
    // Opening for writing creates the file, and truncate then stretches it to 1 GiB (1073741824
    // bytes) without writing any data.
    ASSERT_EQ(::truncate((std::fclose(std::fopen(src.c_str(), "w")), src.c_str()), kSize), 0);
    int64_t before = peakRSS();
    Reply up =
        p.Post("alice", "/app/files/upload", {"path=", "files=@" + src + ";filename=big.bin"});
    // A high-water mark does not fall back, so even a short peak during the upload is counted,
    // while memory used before it is not.
    int64_t grown = peakRSS() - before;
    EXPECT_EQ(up.status, 204) << up.body;
    EXPECT_EQ(fs::file_size("/home/alice/big.bin"), static_cast<uintmax_t>(kSize));
    EXPECT_LT(grown, int64_t(100) << 20);
  });
}

// An upload streams into the account's root as it arrives, never through a temporary file (with
// none to be had it still works), and brings no more than the account's plan has left of its
// disk space, whoever sends it: past that it is refused, at once when the body says its length
// and partway when it does not, and no part of the file is left.
TEST(FilesAPI, AnUploadStreamsIntoThePlansDiskSpace) {
  servertest::InUserSandbox(28000, [] {
    FilesPanel p;
    model::Plan small;
    small.Name = "Small";
    small.DiskMB = 50;
    ASSERT_TRUE(state::Save(*p.panel.srv->store, "plans", "small", small));
    auto alice = state::Load<model::Account>(*p.panel.srv->store, "accounts", "alice");
    ASSERT_TRUE(alice);
    // The account refers to the plan by its Name, "Small", not by the key "small" it is saved
    // under.
    alice->Plan = "Small";
    ASSERT_TRUE(state::Save(*p.panel.srv->store, "accounts", "alice", *alice));
    std::string fits = p.panel.tmp.path.string() + "/fits.bin";
    std::string tooBig = p.panel.tmp.path.string() + "/toobig.bin";
    // 40 MiB fits into the plan's 50 MB and 60 MiB does not; both files are stretched to size
    // without data.
    ASSERT_EQ(::truncate((std::fclose(std::fopen(fits.c_str(), "w")), fits.c_str()), 40 << 20), 0);
    ASSERT_EQ(::truncate((std::fclose(std::fopen(tooBig.c_str(), "w")), tooBig.c_str()), 60 << 20),
              0);
    const char* refusal = "This upload is larger than the 50 MB of disk space the plan has left.";
    struct Case {
      const char* name;
      std::string who, target, file, stored;
      bool chunked;
      int status;
      const char* body;
    } cases[] = {
        {"fits", "alice", "/app/files/upload", fits, "fits.bin", false, 204, ""},
        {"declared too large", "alice", "/app/files/upload", tooBig, "a.bin", false, 413, refusal},
        {"chunked past the cap", "alice", "/app/files/upload", tooBig, "b.bin", true, 413, refusal},
        {"an administrator for the account", "root", "/app/files/upload?user=alice", tooBig,
         "c.bin", true, 413, refusal},
    };
    // Nothing may be spooled: a temporary file cannot even be made.
    const char* tmpdir = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer getenv returned. The
    // panel and both source files already exist by now, so only the uploads meet the missing
    // folder.
    std::string savedTmp = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", "/nonexistent", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> fields = {"path=", "files=@" + c.file + ";filename=" + c.stored};
      // The chunked request brings its own cookie and CSRF token because it bypasses Post; without
      // a declared length the limit can only be noticed while the body arrives.
      Reply up = c.chunked
                     ? p.panel.Do("POST", c.target,
                                  {"-H", "Cookie: " + p.cookies[c.who], "-H",
                                   "X-CSRF-Token: " + p.csrfs[c.who], "-H",
                                   "Transfer-Encoding: chunked", "-F", fields[0], "-F", fields[1]})
                     : p.Post(c.who, c.target, fields);
      EXPECT_EQ(up.status, c.status) << up.body;
      EXPECT_EQ(base::TrimSpace(up.body), c.body);
      std::string at = "/home/alice/" + c.stored;
      // The file exists exactly when the upload was accepted, so a refusal partway must also
      // remove what had already been written.
      EXPECT_EQ(fs::exists(at), c.status == 204);
      if (c.status == 204) {
        EXPECT_EQ(fs::file_size(at), uintmax_t{40} << 20);
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(alice->UID));
      }
    }
    // An unset TMPDIR is unset again and not left empty; the pointer only tells which case it was,
    // the value comes from the copy.
    if (tmpdir != nullptr) {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  });
}

}  // namespace
}  // namespace panel::server
