/*
 * Tests the engine against a fake Oper instead of the real host. The tests cover sorting and
 * counting, the warning for a command that hangs, parallel runs with their progress callback, the
 * registered catalogue and the text routines. Most of them pass their own checks to runChecks and
 * so stay independent of the process-wide registry, which only the catalogue test fills.
 */
#include "internal/integrity/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/integrity/catalogue.h"
#include "internal/integrity/fake_oper_test.h"

namespace panel::integrity {
namespace {

using ::testing::ElementsAre;
using testing::FakeOper;

// Builds a check with a known status that also writes a false ID and category, so a test notices
// if the engine stops overwriting them. The lambda keeps the bare status pointer, so the text must
// outlive the check, as a string literal does.
Check fixed(std::string id, std::string cat, const char* status) {
  return {std::move(id), std::move(cat), [status](Oper&, const Input&) {
            Result r = result(status, status);
            r.ID = "wrong";
            r.Category = "nowhere";
            return r;
          }};
}

std::vector<std::string> ids(const std::vector<Result>& rs) {
  std::vector<std::string> out;
  for (const Result& r : rs) out.push_back(r.ID);
  return out;
}

TEST(IntegrityEngine, SortsByCategoryThenRankKeepingRegistrationOrder) {
  FakeOper op;
  // "network" has position 0, "services" 1 and "security" 7, while "elsewhere" gets 8 and comes
  // last. Within services both fails (rank 0) pass the warning (rank 1) registered before them and
  // keep their own order.
  std::vector<Check> checks = {
      fixed("sec-ok", "security", "ok"),       fixed("svc-warn", "services", "warn"),
      fixed("svc-fail-1", "services", "fail"), fixed("net-skip", "network", "skip"),
      fixed("svc-fail-2", "services", "fail"), fixed("net-ok", "network", "ok"),
      fixed("odd", "elsewhere", "fail"),
  };
  auto [rs, n] = runChecks(checks, op, Input{});
  EXPECT_THAT(ids(rs), ElementsAre("net-ok", "net-skip", "svc-fail-1", "svc-fail-2", "svc-warn",
                                   "sec-ok", "odd"));
  // The engine's own ID and category win over what a check wrote.
  EXPECT_EQ(rs[2].Category, "services");
  // An unknown category affects only the position; its name is kept as registered.
  EXPECT_EQ(rs[6].Category, "elsewhere");
  EXPECT_EQ(n.Total, 7);
  EXPECT_EQ(n.OK, 2);
  EXPECT_EQ(n.Warn, 1);
  EXPECT_EQ(n.Fail, 3);
  EXPECT_EQ(n.Skip, 1);
}

TEST(IntegrityEngine, ACommandAtItsTimeLimitTurnsTheCheckIntoAWarning) {
  FakeOper op;
  op.hangs.insert("dpkg --audit");
  std::vector<Check> checks = {{"dpkg-state", "packages", checkDpkgState}};
  auto [rs, n] = runChecks(checks, op, Input{});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Status, "warn");
  // Only the program is named, without the argument "--audit".
  EXPECT_EQ(rs[0].Detail, "dpkg did not answer within 20 s");
  // The warning replaces the check's whole result, so no repair is offered.
  EXPECT_EQ(rs[0].FixID, "");
  EXPECT_EQ(n.Warn, 1);
}

// Checks run width at once: each of the first four waits until all four are running, which a
// run of one at a time never reaches. The results are the same as one at a time, and each is
// told once as it comes.
TEST(IntegrityEngine, ChecksRunAtOnceAndAreToldAsTheyCome) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool allMet = true;
  // Captures status by value because the parameter is gone once this lambda returns; the shared
  // counters are captured by reference and live until the run has joined its threads.
  auto meeting = [&](std::string id, const char* status) {
    return Check{std::move(id), "services", [&, status](Oper&, const Input&) {
                   // The wait below releases this lock, which lets the other checks enter and
                   // raise the counter.
                   std::unique_lock lock(mu);
                   ++running;
                   cv.notify_all();
                   // Far more than four threads need to start on a loaded machine.
                   if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return running >= 4; })) {
                     // A timeout is noted instead of waiting forever, so a serial run ends in a
                     // failed expectation and not in a hang.
                     allMet = false;
                   }
                   return result(status, status);
                 }};
  };
  // The first four checks occupy all four workers, so "e" and "f" start only after one of them has
  // returned.
  std::vector<Check> checks = {meeting("a", "ok"),          meeting("b", "fail"),
                               meeting("c", "warn"),        meeting("d", "ok"),
                               fixed("e", "network", "ok"), fixed("f", "services", "fail")};
  FakeOper op;
  std::vector<std::string> told;
  std::vector<size_t> counts;
  auto [rs, n] =
      runChecks(checks, op, Input{},
                {.width = 4, .onResult = [&](const Result& r, size_t done, size_t total) {
                   // The engine calls onResult under its own lock, so these vectors need none.
                   told.push_back(r.ID);
                   counts.push_back(done);
                   EXPECT_EQ(total, 6u);
                 }});
  EXPECT_TRUE(allMet) << "the checks did not run at once";
  // "e" leads as the only network check. In services the fails "b" and "f" come first, then the
  // warning "c", then the passes "a" and "d", equal ranks in registration order.
  EXPECT_EQ(ids(rs), (std::vector<std::string>{"e", "b", "f", "c", "a", "d"}));
  EXPECT_EQ(n.Total, 6);
  EXPECT_EQ(n.Fail, 2);
  // The finishing order varies between runs, so the names are sorted before comparing. The counts
  // are not, because the number rises under the same lock as the callback.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
}

TEST(IntegrityEngine, RegistryHoldsTheCatalogueInOrder) {
  RegisterCatalogue("/nonexistent-root");
  // A second call, even with another root, must add no checks, or the size below would be wrong.
  RegisterCatalogue("/second-call-does-nothing");
  const auto& reg = checkRegistry();
  // Stops the test on a wrong size, so the loop below cannot index past the end of the registry.
  ASSERT_EQ(reg.size(), 29u);
  std::vector<std::string> want = {
      "config-tests",      "dovecot-config",   "network-interfaces", "ip-bound",
      "dns-resolver",      "reply-routing",    "pg-orphan-major",    "php-orphan-builds",
      "jail-mount-health", "shared-libs",      "dpkg-state",         "brelvane-installed",
      "expected-packages", "firewall-applied", "fail2ban-running",   "panel-nonewprivs",
      "service-units",     "services-active",  "services-enabled",   "service-ports",
      "logrotate",         "runtime-dirs",     "disk-space",         "disk-quota",
      "cert-expiry",       "cert-hostname",    "lang-versions",      "webmail-version",
      "stack-provider"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(reg[i].ID, want[i]) << i;

  FakeOper op;
  op.paths.insert("/var/lib/panel/jails");
  auto [rs, n] = runWith(op, Input{});
  EXPECT_EQ(n.Total, 29);
  EXPECT_EQ(n.OK + n.Warn + n.Fail + n.Skip, 29);
  // Grouped in the page's order; within the services group two passes keep registration order.
  for (size_t i = 1; i < rs.size(); ++i) {
    // Neighbours may share a category, hence less or equal.
    EXPECT_LE(catIndex(rs[i - 1].Category), catIndex(rs[i].Category));
  }
  std::vector<std::string> order = ids(rs);
  // An absent id gives end(), so the comparison below also fails when "jail-mount-health" is
  // missing.
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id); };
  EXPECT_LT(at("jail-mount-health"), at("logrotate"));
}

TEST(IntegrityEngine, TextRoutines) {
  // " b" and "b" become one entry after trimming, and "16" precedes "9" because the order is by
  // bytes, not by number.
  EXPECT_THAT(dedupSorted({" b", "a", "", "b", "16", "9"}), ElementsAre("16", "9", "a", "b"));
  struct Case {
    std::string in, want;
  } vers[] = {{"2.4.0 (7b2d4bd8b8)", "2.4"},
              {"", ""},
              {"2.3rc1", "2.3"},
              {"7", "7"},
              {" 2.3.19.1 ", "2.3"}};
  for (const Case& c : vers) EXPECT_EQ(verMajorMinor(c.in), c.want) << c.in;
  EXPECT_TRUE(systemctlEnabled("static\n"));
  EXPECT_TRUE(systemctlEnabled("indirect"));
  EXPECT_FALSE(systemctlEnabled("masked"));
  EXPECT_FALSE(systemctlEnabled("generated"));
  EXPECT_FALSE(systemctlEnabled(""));
  // The first line has no "not found" and is passed over; the repeated library shows that
  // duplicates are kept.
  EXPECT_THAT(missingLibs("\tlinux-vdso.so.1 (0x00007ffd)\n"
                          "\tlibicu72.so => not found\n"
                          "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f)\n"
                          "\tlibicu72.so => not found\n"),
              ElementsAre("libicu72.so", "libicu72.so"));
  // The first line matches none of the markers, so the search goes on to the second, which is
  // returned in its own case.
  EXPECT_EQ(
      firstErrLine("Reading package lists...\nE: Unmet dependencies. Try 'apt --fix-broken'\n"),
      "E: Unmet dependencies. Try 'apt --fix-broken'");
  // No line matches here, so the trimmed first line is the fallback.
  EXPECT_EQ(firstErrLine("  plain first  \nsecond"), "plain first");
  EXPECT_EQ(catIndex("security"), 7);
  // Equals the number of categories, one past "security".
  EXPECT_EQ(catIndex("bogus"), 8);
}

}  // namespace
}  // namespace panel::integrity
