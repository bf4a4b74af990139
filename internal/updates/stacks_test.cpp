/*
 * Runs the row builders, the update plan and the jobs' error paths against a host held in memory.
 * RowsHost answers dpkg-query from a list of packages and calls every unit active; RowsBench joins
 * it to a temporary directory, a state store and a map of running jobs, and makes a StackJobs on
 * request. The fake reads its list at each call, so a test fills host->pkgs before it asks for
 * rows.
 */
#include "internal/updates/stacks.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <array>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::updates {
namespace {

// dpkg's database as a list of "name version status" and every unit active.
struct RowsHost : stackmig::oper {
  std::vector<std::array<std::string, 3>> pkgs;
  // Counts listings of the whole database, while otherDpkg records the packages asked for one by
  // one. Together they show whether a page view got by with a single dpkg call.
  int fullListings = 0;
  std::vector<std::string> otherDpkg;

  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    // The kinds of query are told apart by shape: two arguments are the snapshot's full listing,
    // the format with a version comes from dpkgListInstalled, and the rest is taken as a question
    // about the last argument.
    if (name == "dpkg-query" && args.size() == 2) {
      ++fullListings;
      std::string text;
      // The statuses in pkgs carry dpkg's trailing blank, so a line reads "nginx ii " and the code
      // under test has to cope with it.
      for (const auto& p : pkgs) text += p[0] + " " + p[2] + "\n";
      return {text, {}};
    }
    if (name == "dpkg-query" && args[1] == "-f=${Package} ${Version} ${db:Status-Abbrev}\\n") {
      std::string text;
      for (const auto& p : pkgs)
        if (::fnmatch(args[2].c_str(), p[0].c_str(), 0) == 0)
          text += p[0] + " " + p[1] + " " + p[2] + "\n";
      return {text, {}};
    }
    if (name == "dpkg-query") {
      otherDpkg.push_back(args.back());
      for (const auto& p : pkgs)
        if (p[0] == args.back()) return {p[2], {}};
      return {"", base::Err("exit status 1")};
    }
    if (name == "systemctl") return {"active\n", {}};
    // Any other command gets an error, so the rows cannot quietly come to depend on one.
    return {"", base::Err("unexpected")};
  }
  base::Result<void> run(base::Writer&, const std::string&,
                         const std::vector<std::string>&) override {
    return {};
  }
  base::Result<void> shell(base::Writer&, const std::string&) override { return {}; }
};

struct RowsBench {
  // dir comes before store because members are initialised in order and the store is opened inside
  // the directory. Destruction runs the other way, so the store goes before its directory is
  // removed.
  base::TempDir dir{"updates-test"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(dir / "state"));
  std::shared_ptr<RowsHost> host = std::make_shared<RowsHost>();
  std::map<std::string, std::string> running;

  // The result refers to this object's store and its callback captures this, so the bench has to
  // outlive the StackJobs it returns.
  StackJobs jobs() {
    return StackJobs(StackJobsDeps{
        .store = *store,
        .catalogue = {.nginxInstalled = [] { return true; },
                      .apacheInstalled = [] { return true; },
                      .mailInstalled = [] { return true; },
                      .mailStack =
                          [] {
                            return std::pair<std::string, std::string>{"exim", "rspamd"};
                          },
                      .dnsEngine = [] { return std::string("bind"); },
                      .nginxModsDir = dir / "nginx-mods",
                      .apacheModsDir = dir / "apache-mods"},
        .op = host,
        .paths = stackmig::HostPaths::Under(dir.path()),
        .runningRef = [this](const std::string& lane) -> std::optional<std::string> {
          // Lanes are looked up by their full name, such as "migrate:mail"; one without an entry
          // has no running job.
          auto it = running.find(lane);
          if (it == running.end()) return std::nullopt;
          return it->second;
        },
        .langName = [](const std::string& code) { return code == "pl" ? "Polski" : code; }});
  }
};

TEST(UpdatesStacks, MigrationRowsAskDpkgOnce) {
  RowsBench b;
  // Each stack shows one provider: nginx has only the distribution's package, Apache has both,
  // mail only brelvane packages. bind9 is "rc", removed with its configuration left, so DNS counts
  // as absent.
  b.host->pkgs = {{"nginx", "1.22", "ii "},
                  {"apache2", "2.4", "ii "},
                  {"brelvane-apache", "2.4.62", "ii "},
                  {"brelvane-exim", "4.98", "ii "},
                  {"brelvane-dovecot", "2.3", "ii "},
                  {"brelvane-rspamd", "3.10", "ii "},
                  {"bind9", "9.18", "rc "}};
  // A stack whose packages are still pinned while it is only half migrated.
  b.dir.write("etc/apt/preferences.d/98-panel-frozen-web-apache.pref", "x");
  // The file name ends in the stack's key, and the frozen flag is expected for the keys named this
  // way and no others.
  b.dir.write("etc/apt/preferences.d/98-panel-frozen-mail.pref", "x");
  // This is the lane that migrateLane builds for the key "mail", so the job may appear on that row
  // only.
  b.running["migrate:mail"] = "job-7";

  std::vector<MigrationRow> rows = b.jobs().buildMigrationRows();
  struct Want {
    std::string key, provider;
    bool frozen;
    std::string job;
    bool canMigrate;
  };
  const Want want[] = {
      {"web-nginx", "distro", false, "", true},
      {"web-apache", "mixed", true, "", true},
      {"mail", "brelvane", true, "job-7", false},
      {"dns", "absent", false, "", false},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(rows[i].Key, want[i].key);
    EXPECT_EQ(rows[i].Provider, want[i].provider);
    EXPECT_EQ(rows[i].Frozen, want[i].frozen);
    EXPECT_EQ(rows[i].RunningJob, want[i].job);
    EXPECT_EQ(rows[i].CanMigrate, want[i].canMigrate);
    // This holds even for the absent DNS stack, because the fake host reports every unit as
    // active.
    EXPECT_TRUE(rows[i].Running);
  }
  EXPECT_EQ(rows[3].Title, "DNS (BIND)");
  EXPECT_EQ(b.host->fullListings, 1);
  // A query the snapshot does not recognise would fall through to the host and be recorded here,
  // so this fails if the formats used by the catalogue or the engine drift from those in
  // dpkgSnapshot.
  EXPECT_TRUE(b.host->otherDpkg.empty());
}

TEST(UpdatesStacks, StackUpdatePlans) {
  RowsBench b;
  b.host->pkgs = {{"bind9", "9.18", "ii "}};
  // Apache is left out, so the catalogue holds web-nginx, mail and dns, in that order.
  stackmig::CatalogueDeps cd{.op = b.host,
                             .nginxInstalled = [] { return true; },
                             .mailInstalled = [] { return true; },
                             .dnsEngine = [] { return std::string("bind"); },
                             .nginxModsDir = b.dir / "none"};
  std::vector<stackmig::Stack> catalogue = stackmig::Catalogue(cd).migrationStacks();
  // planStackUpdate reads only the names, so one candidate version serves for all.
  auto pkgs = [](std::vector<std::string> names) {
    std::vector<UpdatePkg> out;
    for (auto& n : names) out.push_back(UpdatePkg{.Name = n, .Candidate = "2"});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<UpdatePkg> upgradable;
    std::string named;
    std::vector<std::string> packages, stacks;
    std::string note;
  };
  // In the sorted case brelvane-panel is filtered out and the packages come in byte order, bind
  // before nginx, while the stacks keep the catalogue's order, web-nginx before dns. The
  // brelvane-tools case has a package to update but no stack to bring up again, which is still a
  // plan and not a note.
  const Case cases[] = {
      {"openssl affects every stack",
       pkgs({"brelvane-openssl", "curl"}),
       "",
       {"brelvane-openssl"},
       {"web-nginx", "mail", "dns"},
       ""},
      {"dovecot only mail",
       pkgs({"brelvane-dovecot", "brelvane-nginx"}),
       "brelvane-dovecot",
       {"brelvane-dovecot"},
       {"mail"},
       ""},
      {"sorted, two stacks",
       pkgs({"brelvane-nginx", "brelvane-bind", "brelvane-panel"}),
       "",
       {"brelvane-bind", "brelvane-nginx"},
       {"web-nginx", "dns"},
       ""},
      {"a package of no stack", pkgs({"brelvane-tools"}), "", {"brelvane-tools"}, {}, ""},
      {"named but not pending",
       pkgs({"brelvane-panel"}),
       "brelvane-panel",
       {},
       {},
       "brelvane-panel is already up to date."},
      {"nothing pending",
       pkgs({"brelvane-lang-pl", "brelvane-fernwick"}),
       "",
       {},
       {},
       "All Brelvane service packages are already up to date."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackUpdatePlan plan = planStackUpdate(c.upgradable, c.named, catalogue);
    EXPECT_EQ(plan.packages, c.packages);
    std::vector<std::string> keys;
    for (const auto& st : plan.stacks) keys.push_back(st.Key);
    EXPECT_EQ(keys, c.stacks);
    EXPECT_EQ(plan.note, c.note);
  }
}

TEST(UpdatesStacks, OwnPackageAndLanguageRows) {
  RowsBench b;
  // Two of these seven are stack rows: the panel, the webmail and the language packs are excluded
  // by name, brelvane-old by its "rc" status.
  b.host->pkgs = {{"brelvane-panel", "1.4", "ii "},    {"brelvane-fernwick", "2.0", "ii "},
                  {"brelvane-nginx", "1.27.2", "ii "}, {"brelvane-bind", "9.20", "ii "},
                  {"brelvane-old", "1.0", "rc "},      {"brelvane-lang-pl", "1.1", "ii "},
                  {"brelvane-lang-de", "1.0", "ii "}};
  StackJobs jobs = b.jobs();
  // Only nginx has a candidate here, so the bind row must show an empty one.
  std::vector<UpdatePkg> own = jobs.installedBrelvaneStack({{"brelvane-nginx", "1.27.3"}});
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].Name, "brelvane-bind");
  EXPECT_EQ(own[0].Candidate, "");
  EXPECT_EQ(own[1].Name, "brelvane-nginx");
  EXPECT_EQ(own[1].Current, "1.27.2");
  EXPECT_EQ(own[1].Candidate, "1.27.3");
  EXPECT_TRUE(own[1].Ours);

  std::vector<LangUpdRow> langs = jobs.installedLangRows({{"brelvane-lang-pl", "1.2"}});
  ASSERT_EQ(langs.size(), 2u);
  // "de" comes first although the host lists "pl" before it, since rows are sorted by code. The
  // fake langName knows only "pl" and returns other codes unchanged.
  EXPECT_EQ(langs[0].Code, "de");
  EXPECT_EQ(langs[0].Name, "de");
  EXPECT_EQ(langs[1].Name, "Polski");
  EXPECT_EQ(langs[1].Candidate, "1.2");

  struct Case {
    std::string_view name;
    bool want;
  } names[] = {{"brelvane-nginx", true},
               {"brelvane-openssl", true},
               {"brelvane-panel", false},
               {"brelvane-fernwick", false},
               {"brelvane-lang-pl", false},
               {"panel-php83", false},
               {"nginx", false}};
  for (const auto& c : names) EXPECT_EQ(isBrelvaneStackPkg(c.name), c.want) << c.name;

  // The lines of a and e count. The others fail on the status "rc", a fourth word, the status "iU"
  // and an empty line; the last line counts without a newline at its end.
  EXPECT_EQ(dpkgRowsFrom("a 1 ii\nb 2 rc\nc 3 ii extra\nd 4 iU\n\ne 5 ii").size(), 2u);
}

TEST(UpdatesStacks, JobsOfAStackThatIsNotInstalled) {
  RowsBench b;
  base::StringWriter log;
  // No stack in the catalogue has this key, so the job fails at the lookup, before an engine
  // exists.
  auto r = b.jobs().runStackMigration("web-caddy", log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stack \"web-caddy\" is not installed");
  // An empty key has no special meaning here, unlike the empty package name of a stack update,
  // which stands for all.
  auto u = b.jobs().runStackUnfreeze("", log);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "stack \"\" is not installed");
  EXPECT_EQ(migrateLane("dns"), "migrate:dns");
  EXPECT_EQ(updateBrelvaneLane(""), "update_brelvane:all");
  EXPECT_EQ(updateBrelvaneLane("brelvane-bind"), "update_brelvane:brelvane-bind");
}

}  // namespace
}  // namespace panel::updates
