/*
 * Checks the registry's text helpers on literal input, then runs a Manager through connecting,
 * listing, installing, upgrading and purging against a signed repository built on the spot. The
 * apt tests publish their packages first and do the rest inside InAptSandbox, because Connect and
 * Install write under /etc/apt and /opt/panel. A config::Store carries the repository address and
 * fingerprint to the Manager, and its connected flag back. Within a test the steps build on each
 * other: later expectations rely on the files, packages and settings that earlier steps left.
 */
#include "internal/php/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/ledger/ledger.h"
#include "internal/osrel/osrel.h"
#include "internal/state/state.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::php {
namespace {

namespace fs = std::filesystem;
using system::testing::FailChild;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Three spellings of the base address must give one URL, since that URL is later searched for as
// plain text in apt's source files. A leftover "/" would make an existing source look like a
// different one.
TEST(RegistryNames, AddressSuiteAndSources) {
  config::PHPRepoConfig c;
  c.Owner = "brelvane";
  for (std::string base : {"https://r.example", "https://r.example/", "https://r.example///"}) {
    SCOPED_TRACE(base);
    c.BaseURL = base;
    EXPECT_EQ(debURL(c), "https://r.example/api/packages/brelvane/debian");
  }
  for (auto [dist, want] : {std::pair<std::string, std::string>{"", osrel::Current().Codename},
                            {"panel", osrel::Current().Codename},
                            {"trixie", "trixie"}}) {
    SCOPED_TRACE(dist);
    c.Distribution = dist;
    EXPECT_EQ(suite(c), want);
  }

  const std::string url = "https://r.example/api/packages/brelvane/debian";
  // The second case passes because lines are trimmed first. "# deb" and "deb-src" contain the URL
  // but do not begin with "deb " including its blank. The last case matches on its second line,
  // which also has no newline at its end.
  struct Case {
    const char* text;
    bool serves;
  } cases[] = {
      {"deb [signed-by=/k.gpg] https://r.example/api/packages/brelvane/debian bookworm main\n",
       true},
      {"   deb https://r.example/api/packages/brelvane/debian x main   \n", true},
      {"# deb https://r.example/api/packages/brelvane/debian x main\n", false},
      {"deb-src https://r.example/api/packages/brelvane/debian x main\n", false},
      {"deb https://r.example/api/packages/other/debian x main\n", false},
      {"deb http://deb.debian.org/debian bookworm main\n"
       "deb https://r.example/api/packages/brelvane/debian x main",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(aptContentServes(k.text, url), k.serves);
  }
  TempDir dir("php-test");
  WriteFile(dir / "a.list", "deb http://deb.debian.org/debian bookworm main\n");
  WriteFile(dir / "b.list", cases[0].text);
  WriteFile(dir / "c.list", cases[0].text);
  // missing.list is skipped rather than ending the search, a.list names another repository, and
  // b.list wins over the equal c.list because the files are tried in the order given.
  EXPECT_EQ(
      aptSourceForIn({dir / "missing.list", dir / "a.list", dir / "b.list", dir / "c.list"}, url),
      dir / "b.list");
  EXPECT_EQ(aptSourceForIn({dir / "a.list"}, url), std::nullopt);
}

TEST(RegistryNames, PackagesIndexKeepsTheNewestOfValidNames) {
  // 8.3.12 comes first and 8.3.9 last, so neither "last one wins" nor text order, where 8.3.9 is
  // greatest, gives the wanted result. panel-php8 has no minor digit, php8.3 lacks the prefix and
  // panel-php84 has no version, so all three are left out. The 8.10 block ends its lines with
  // CRLF, and the last block is closed by the end of the text.
  std::string index =
      "Package: panel-php83\nVersion: 8.3.12-1\nArchitecture: amd64\n\n"
      "Package: panel-php83\nVersion: 8.3.10-1\n\n"
      "Package: panel-php83\nVersion: 8.3.9-1\n\n"
      "Package: panel-php8\nVersion: 8.0.1-1\n\n"
      "Package: php8.3\nVersion: 8.3.1-1\n\n"
      "Package: panel-php810-zts\r\nVersion: 8.10.0~rc1-1\r\n\r\n"
      "Package: panel-php84\n\n"
      "Package: panel-php82\nVersion: 8.2.20-1\n";  // no blank line at the end
  std::map<std::string, std::string> want = {{"panel-php83", "8.3.12-1"},
                                             {"panel-php810-zts", "8.10.0~rc1-1"},
                                             {"panel-php82", "8.2.20-1"}};
  EXPECT_EQ(parsePackagesIndex(index), want);
  // Reading stops at an overlong line: what follows is not trusted to be the same index.
  std::string longLine = "Description: " + std::string(70 * 1024, 'x') + "\n";
  // panel-php83 is kept because its block was already closed by a blank line. The caller gets a
  // shorter map, not an error.
  EXPECT_EQ(parsePackagesIndex("Package: panel-php83\nVersion: 1\n\n" + longLine +
                               "\nPackage: panel-php84\nVersion: 1\n\n"),
            (std::map<std::string, std::string>{{"panel-php83", "1"}}));
  // Runs of digits compare as numbers, so 9 is below 10. A "~" sorts before even the end of the
  // string, which puts 8.10.0~rc1 before 8.10.0. Equal versions are not less, and Upgradable
  // depends on that.
  EXPECT_TRUE(versionLess("8.3.9-1", "8.3.10-1"));
  EXPECT_TRUE(versionLess("8.10.0~rc1-1", "8.10.0-1"));
  EXPECT_FALSE(versionLess("8.3.10-1", "8.3.10-1"));
  EXPECT_TRUE(versionLess("8.3", "8.10"));
}

TEST(RegistryNames, InvalidPackagesRunNothing) {
  // The configuration is loaded from an empty directory, so the registry starts out as not
  // connected.
  config::Store cfg;
  TempDir root("php-test");
  auto c = config::Load(root.str());
  ASSERT_TRUE(c);
  cfg.Set(*c);
  Manager reg(cfg);
  // The name ends up on an apt-get command line, so the whole string has to match. Two of these
  // begin with a valid name and go on with an option or a shell command.
  for (std::string bad : {"nginx", "panel-php83x", "panel-php83 --reinstall", "panel-php8",
                          "panel-php83-zts;reboot"}) {
    SCOPED_TRACE(bad);
    base::StringWriter log;
    auto i = reg.Install(bad, log);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().message(), "invalid package \"" + bad + "\"");
    auto u = reg.Uninstall(bad, log);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), i.error().message());
    // An empty log shows that the name is refused before a command is run or announced.
    EXPECT_EQ(log.str(), "");
  }
  // Not connected: nothing is fetched and nothing is listed.
  auto avail = reg.Available();
  // Not being connected counts as success with an empty list, so callers need no special case for
  // it.
  ASSERT_TRUE(avail);
  EXPECT_TRUE(avail->empty());
}

void run(const std::string& line) { system::testing::RunOrFail(line); }

// A signed apt repository laid out as the registry serves one, its PHP builds each installing
// one program into their build directory.
struct Repo : system::testing::AptRepo {
  // The path must equal what debURL() appends for the owner "brelvane"; the tests set that owner
  // so that base address and path meet here.
  Repo() : AptRepo("api/packages/brelvane/debian") {}
  // The build directory is passed separately from the version because a thread-safe build has the
  // same version as the plain one: 8.3.1 and 8.3.1-zts must not own the same file.
  void add(const std::string& name, const std::string& version, const std::string& buildDir) {
    AptRepo::add(
        name, version, "",
        {{"/opt/panel/php/" + buildDir + "/bin/php", "#!/bin/sh\necho " + version + "\n"}});
  }
  // The tests set this suite name as Distribution; apt would not find the index under another one.
  void publish() { AptRepo::publish("panel-test"); }
};

using system::testing::InAptSandbox;

TEST(RegistryApt, ConnectsInstallsUpgradesAndPurgesFromASignedRepository) {
  Repo repo;
  // 8.2.90 is what the registry should offer. 8.2.80 is there to be installed by hand later, as
  // the starting point of an upgrade.
  repo.add("panel-php82", "8.2.90-1", "8.2.90");
  repo.add("panel-php82", "8.2.80-1", "8.2.80");
  repo.publish();
  // The length matters below: the wrong fingerprint of 40 letters has the same form as the real
  // one, and the copied form is cut into groups of four.
  ASSERT_EQ(repo.fingerprint.size(), 40u) << repo.fingerprint;

  InAptSandbox([&] {
    TempDir root("php-test");
    auto store = state::Store::Open(root.str());
    ASSERT_TRUE(store);
    // The ledger is set up before the Manager works, since the entry of the install is read back
    // from it further down.
    ledger::Init(**store);
    auto loaded = config::Load(root.str());
    ASSERT_TRUE(loaded);
    // The added "/" must vanish again, as the list file is compared with debURL() below.
    loaded->PHPRepo.BaseURL = repo.base + "/";
    loaded->PHPRepo.Owner = "brelvane";
    loaded->PHPRepo.Distribution = "panel-test";
    loaded->PHPRepo.Component = "main";
    config::Store cfg;
    cfg.Set(*loaded);
    Manager reg(cfg);

    // A key that does not come over https is refused unless its fingerprint was entered.
    struct Refusal {
      // No fingerprint leaves the https rule in force, and this repository's address is not https.
      // Forty times "A" is well formed, so it gets as far as the comparison with the key. "not
      // hex" normalises to an empty string, which must be reported as invalid and not be taken for
      // "no fingerprint entered".
      std::string fingerprint, message;
    } refusals[] = {
        {"", "could not fetch repository key: refusing " + debURL(loaded->PHPRepo) +
                 "/repository.key: only https is trusted for this download"},
        {std::string(40, 'A'),
         "the repository key does not match the fingerprint " + std::string(40, 'A')},
        {"not hex", "invalid key fingerprint \"not hex\""},
    };
    // A refused connect leaves neither file nor flag behind, so the next round, and the good
    // connect after the loop, start from the same state.
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.fingerprint);
      ASSERT_TRUE(cfg.Update([&](config::Config& c) { c.PHPRepo.KeyFingerprint = r.fingerprint; }));
      base::StringWriter log;
      auto c = reg.Connect(log);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), r.message);
      EXPECT_FALSE(fs::exists(std::string(kAptList)));
      EXPECT_FALSE(fs::exists(std::string(kAptKeyring)));
      EXPECT_FALSE(reg.Connected());
    }

    // The fingerprint as people copy it: blanks and lower case.
    std::string spaced;
    // 40 digits become ten groups of four with nine blanks between them; i is 0 for the first
    // group, which gets no blank in front.
    for (size_t i = 0; i < repo.fingerprint.size(); i += 4) {
      spaced += (i ? " " : "") + repo.fingerprint.substr(i, 4);
    }
    std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::tolower);
    ASSERT_TRUE(cfg.Update([&](config::Config& c) { c.PHPRepo.KeyFingerprint = spaced; }));
    // A credentials file is planted here to see that Connect removes it.
    WriteFile(std::string(kAptAuth), "machine x login y password z\n");
    base::StringWriter log;
    auto c = reg.Connect(log);
    ASSERT_TRUE(c) << c.error().message() << "\n" << log.str();
    EXPECT_TRUE(reg.Connected());
    // signed-by ties the key to this one source, so it does not vouch for other repositories on
    // the host.
    EXPECT_EQ(ReadText(std::string(kAptList)), "deb [signed-by=/etc/apt/keyrings/panel-php.gpg] " +
                                                   debURL(loaded->PHPRepo) + " panel-test main\n");
    EXPECT_FALSE(fs::exists(std::string(kAptAuth)));
    EXPECT_THAT(log.str(), HasSubstr("==> repository connected\n"));
    EXPECT_TRUE(fs::is_directory("/etc/apt/keyrings"));
    // Loading from the directory again bypasses the Store's copy in memory.
    auto on = config::Load(root.str());
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->PHPRepo.Connected);  // saved, not only published

    auto avail = reg.Available();
    ASSERT_TRUE(avail) << avail.error().message();
    ASSERT_EQ(avail->size(), 1u);
    // Two builds are published but one row comes back, with the newer version.
    EXPECT_EQ((*avail)[0], (Version{"8.2", "", "panel-php82", "8.2.90-1", "", false, false}));

    // Installs the older build by hand first, so that the registry's one is an upgrade.
    base::StringWriter inst;
    ASSERT_EQ(std::system(
                  ("dpkg -i " + repo.root + "/pool/panel-php82_8.2.80-1_amd64.deb " + ">/dev/null")
                      .c_str()),
              0);
    // 8.2.80-1 is below 8.2.90-1 in dpkg's order, so the row is now both installed and upgradable.
    avail = reg.Available();
    ASSERT_TRUE(avail);
    EXPECT_EQ((*avail)[0], (Version{"8.2", "", "panel-php82", "8.2.90-1", "8.2.80-1", true, true}));

    // A keyring deleted by hand comes back before the install updates.
    fs::remove(std::string(kAptKeyring));
    // The fingerprint stored above is still set. Without it the key could not be accepted again
    // from this address.
    auto i = reg.Install("panel-php82", inst);
    ASSERT_TRUE(i) << i.error().message() << "\n" << inst.str();
    // The list file names the keyring in signed-by, so the keyring has to be back before apt-get
    // update can verify the index.
    EXPECT_THAT(inst.str(), HasSubstr("==> apt source incomplete (/etc/apt/keyrings/panel-php.gpg "
                                      "missing) — restoring\n"));
    EXPECT_THAT(inst.str(), HasSubstr("==> apt-get install -y --no-install-recommends "
                                      "panel-php82\n"));
    EXPECT_THAT(inst.str(), HasSubstr("==> panel-php82 installed\n"));
    EXPECT_TRUE(fs::exists("/opt/panel/php/8.2.90/bin/php"));
    avail = reg.Available();
    ASSERT_TRUE(avail);
    // Installed and offered version are equal now, so Upgradable drops back to false while
    // Installed stays true.
    EXPECT_EQ((*avail)[0],
              (Version{"8.2", "", "panel-php82", "8.2.90-1", "8.2.90-1", true, false}));
    EXPECT_EQ(reg.InstalledSeries(), (std::vector<std::string>{"8.2"}));

    auto entries = ledger::List();
    ASSERT_TRUE(entries);
    // A single entry is expected although the package was installed twice: the dpkg run went past
    // the Manager and recorded nothing.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Title, "PHP (panel registry)");
    EXPECT_EQ((*entries)[0].Packages, (std::vector<std::string>{"panel-php82"}));
    EXPECT_EQ((*entries)[0].Files.size(), 3u);

    base::StringWriter rm;
    ASSERT_TRUE(reg.Uninstall("panel-php82", rm)) << rm.str();
    EXPECT_THAT(rm.str(), HasSubstr("==> panel-php82 removed\n"));
    EXPECT_FALSE(fs::exists("/opt/panel/php/8.2.90/bin/php"));
    EXPECT_TRUE(reg.InstalledSeries().empty());
    avail = reg.Available();
    ASSERT_TRUE(avail);
    // The package stays in the offer after the purge; its row just loses the installed mark.
    EXPECT_FALSE((*avail)[0].Installed);
  });
}

TEST(RegistryApt, AnotherSourceForTheRegistryIsReusedWithoutFetchingAKey) {
  Repo repo;
  // The packages are added in neither series nor variant order, so the sorted rows below cannot
  // come from the order of adding.
  repo.add("panel-php82", "8.2.90-1", "8.2.90");
  repo.add("panel-php810", "8.10.1-1", "8.10.1");
  repo.add("panel-php83-zts", "8.3.1-1", "8.3.1-zts");
  repo.add("panel-php83", "8.3.1-1", "8.3.1");
  repo.publish();
  // Without the key in the repository, a fetch would fail the connect.
  fs::remove(repo.root + "/repository.key");

  InAptSandbox([&] {
    TempDir root("php-test");
    auto loaded = config::Load(root.str());
    ASSERT_TRUE(loaded);
    loaded->PHPRepo.BaseURL = repo.base;
    loaded->PHPRepo.Owner = "brelvane";
    loaded->PHPRepo.Distribution = "panel-test";
    config::Store cfg;
    cfg.Set(*loaded);
    Manager reg(cfg);

    // Nothing has connected in this sandbox yet, so the directory is made by hand.
    fs::create_directories("/etc/apt/keyrings");
    // The export is the binary keyring of the key the repository was signed with, so apt can
    // verify the index through the other source.
    run("gpg --batch --homedir " + repo.gnupg + " --export > /etc/apt/keyrings/other.gpg");
    WriteFile("/etc/apt/sources.list.d/other.list", "deb [signed-by=/etc/apt/keyrings/other.gpg] " +
                                                        debURL(loaded->PHPRepo) +
                                                        " panel-test main\n");
    // These stand for files left by an earlier connect. The list has no "deb " line, so it does
    // not count as serving the registry, and Connect has to clear both away when it reuses the
    // other source.
    WriteFile(std::string(kAptList), "stale\n");
    WriteFile(std::string(kAptKeyring), "stale\n");
    base::StringWriter log;
    auto c = reg.Connect(log);
    ASSERT_TRUE(c) << c.error().message() << "\n" << log.str();
    EXPECT_THAT(log.str(), HasSubstr("==> registry already served by "
                                     "/etc/apt/sources.list.d/other.list — reusing it"));
    EXPECT_THAT(log.str(), Not(HasSubstr("fetching repository signing key")));
    // Reusing a source skips the key but not the update, which fetches the index that Available()
    // and Install() need.
    EXPECT_THAT(log.str(), HasSubstr("==> apt-get update\n"));
    EXPECT_FALSE(fs::exists(std::string(kAptList)));
    EXPECT_FALSE(fs::exists(std::string(kAptKeyring)));

    auto avail = reg.Available();
    ASSERT_TRUE(avail) << avail.error().message();
    std::vector<std::string> rows;
    // An empty variant leaves a blank at the end of the row, which the expected strings keep.
    for (const auto& v : *avail) rows.push_back(v.Package + " " + v.Series + " " + v.Variant);
    // Text order of the series: 8.10 sorts before 8.2.
    EXPECT_EQ(rows, (std::vector<std::string>{"panel-php810 8.10 ", "panel-php82 8.2 ",
                                              "panel-php83 8.3 ", "panel-php83-zts 8.3 zts"}));

    base::StringWriter inst;
    // 8.10 goes in first and 8.2 last, so the series order checked below is not the order of
    // installing.
    for (auto p : {"panel-php810", "panel-php83-zts", "panel-php82"}) {
      ASSERT_TRUE(reg.Install(p, inst)) << inst.str();
    }
    EXPECT_TRUE(fs::exists("/opt/panel/php/8.3.1-zts/bin/php"));
    // dpkg's order, and a thread-safe build shares its series with the plain one.
    EXPECT_EQ(reg.InstalledSeries(), (std::vector<std::string>{"8.2", "8.3", "8.10"}));
  });
}

}  // namespace
}  // namespace panel::php
