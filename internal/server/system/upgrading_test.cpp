/*
 * Requests pages from a started panel while its migrations are held halfway, and again once they
 * are done. Two promises keep the threads in step: one tells the test that the slow step is
 * running, the other lets that step end.
 */
#include "internal/server/system/upgrading.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/migrate/migrate.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Reply;

TEST(UpgradeGate, AnswersWithItsProgressWhileAMigrationRunsAndThePagesOnceItIsDone) {
  // Deferring the migrations leaves the gate closed until the test calls FinishUpgrade itself.
  servertest::Panel p(true, Options{.DeferMigrations = true});
  std::string admin = p.Cookie("root", "admin");
  std::promise<void> entered, release;
  std::future<void> inside = entered.get_future();
  std::shared_future<void> released = release.get_future().share();
  std::vector<migrate::Step> steps = {
      {"quick", [](base::Writer&) -> base::Result<void> { return {}; }},
      {"slow", [&](base::Writer&) -> base::Result<void> {
         // The count is reported before entered is set, so each request made after inside.wait()
         // finds 340 of 1000.
         p.srv->upgrade->Items(340, 1000);
         entered.set_value();
         released.wait();
         return {};
       }}};
  // FinishUpgrade returns only after the last step, so it needs a thread of its own while the test
  // sends requests.
  std::thread upgrading([&] { p.srv->FinishUpgrade(steps); });
  inside.wait();

  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"the sign-in page", "GET", "/login", {}},
      {"a signed-in page", "GET", "/app/dashboard", {"-H", "Cookie: " + admin}},
      {"a sign-in", "POST", "/login", {"--data", "username=root&password=x"}},
      {"an unknown path", "GET", "/nowhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Do(c.method, c.path, c.extra);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header.Get("Refresh"), std::to_string(kUpgradeReloadSeconds));
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    // The quick step is done and the slow one is running, hence step 2 of 2.
    for (const char* text : {"Finishing the upgrade", "bringing its data up to date", "Step 2 of 2",
                             "340 of 1000 sites done", R"(value="340")", "reloads by itself"}) {
      EXPECT_TRUE(servertest::has(r, text)) << text;
    }
    EXPECT_FALSE(servertest::has(r, "upgrade.")) << "a catalogue key shown raw";
  }
  // What the page itself loads is served meanwhile.
  EXPECT_EQ(p.Do("GET", "/static/app.css").status, 200);

  // Has to precede the join, since the slow step waits for it.
  release.set_value();
  upgrading.join();
  EXPECT_TRUE(p.srv->upgrade->Finished());
  // Both steps were completed, so the stored level is 2.
  EXPECT_EQ(migrate::migrationLevel(*p.srv->store), 2);
  Reply signIn = p.Do("GET", "/login");
  EXPECT_EQ(signIn.status, 200);
  EXPECT_TRUE(servertest::has(signIn, "Sign in to your control panel"));
  EXPECT_EQ(p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin}).status, 200);
}

TEST(UpgradeGate, PagesAnswerAtOnceWithoutAMigrationLeft) {
  servertest::Panel p;  // New ran the migrations before it returned
  EXPECT_TRUE(p.srv->upgrade->Finished());
  EXPECT_EQ(p.Do("GET", "/login").status, 200);
  // A later run with nothing left leaves the pages answering.
  p.srv->FinishUpgrade();
  EXPECT_EQ(p.Do("GET", "/login").status, 200);
}

}  // namespace
}  // namespace panel::server
