/*
 * Exercises the notifier against a real state store in a temporary directory, a real event bus
 * and, for mail, a local SMTP test server. A test builds a Panel, stores profiles with chosen
 * switches, triggers a delivery and then inspects the feed, the bus or the mail received.
 * Subscriptions are opened before the trigger, so that the events are already queued when drain
 * collects them. The last test needs none of this and works on a bare set of switches.
 */
#include "internal/notify/notify.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/notify/smtp_server_test.h"

namespace panel::notify {
namespace {

// A panel root with a state store, a configuration and a bus, removed afterwards.
struct Panel {
  // Members are destroyed in reverse order, so the notifier goes before the store, configuration
  // and bus it refers to, and the directory goes last, once the store is closed.
  base::TempDir root{"notify-test"};
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  events::Bus bus;
  std::unique_ptr<Notifier> notifier;

  explicit Panel(std::vector<std::string> admins = {"root", "ops"},
                 config::MailerConfig mailer = {}) {
    store = std::move(*state::Store::Open(root.path()));
    config::Config c = config::Default(root.path());
    c.Auth.AdminUsers = std::move(admins);
    c.Mailer = std::move(mailer);
    cfg.Set(std::move(c));
    notifier = std::make_unique<Notifier>(*store, cfg, bus);
  }

  // Gives user a profile with the switches of categories on and an e-mail address.
  void profile(const std::string& user, std::vector<std::string_view> categories,
               std::string email = "") {
    model::Profile p;
    p.Email = std::move(email);
    // The transparent comparator lets find take a string_view without building a string for it.
    std::map<std::string, std::string, std::less<>> form;
    // The names are form fields, not categories: "virus_found" here switches on the category
    // "virus".
    for (auto c : categories) form[std::string(c)] = "on";
    auto value = [&](std::string_view k) {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    // Both forms read the same map and each picks out its own fields, so one list can mix
    // account-user and administrator switches.
    applyUserNotify(p.Notify, value);
    applyAdminNotify(p.Notify, value);
    ASSERT_TRUE(state::Save(*store, "profiles", user, p).has_value());
  }

  // Titles come back in feed order, oldest first, and an empty list stands for an empty, missing
  // or unreadable feed alike.
  std::vector<std::string> titles(const std::string& user) {
    std::vector<std::string> out;
    for (const auto& ev : notifier->notifyLog(user).Events) out.push_back(ev.Title);
    return out;
  }
};

// Every switch's form field, for a profile that wants everything.
const std::vector<std::string_view> kEverything = {
    "limits_warn",      "site_down",    "virus_found",    "my_cert_expiry", "account_suspended",
    "account_security", "service_down", "disk_low",       "load_high",      "cert_expiry",
    "reboot",           "virus_any",    "admin_security", "account_audit",  "job_failed",
    "panel_health",     "web_problem",  "db_problem",     "dns_problem",    "mail_problem",
    "system_health",    "updates"};

job::Info finished(std::string id, std::string title, std::string owner, std::string state,
                   std::string err = "") {
  job::Info info;
  info.ID = std::move(id);
  info.Title = std::move(title);
  info.Owner = std::move(owner);
  info.State = std::move(state);
  // The result follows from the state, so a case only has to name the state.
  info.Result = info.State == job::kFailed ? "error" : "success";
  info.Err = std::move(err);
  return info;
}

// Collects what is queued and stops at the first empty receive. That is enough because the
// notifier publishes before its call returns.
std::vector<events::Event> drain(events::Subscription& sub) {
  std::vector<events::Event> out;
  while (auto ev = sub.TryReceive()) out.push_back(*ev);
  return out;
}

// Follows one delivery through all three outlets: feed, bus and mail.
TEST(Notify, WantedNotificationLandsInFeedOnTopicAndInMail) {
  test::SMTPServer srv("none", "", "", "");
  config::MailerConfig mailer;
  mailer.Transport = "smtp";
  mailer.Host = "127.0.0.1";
  // The port is taken from the running server, so the server has to be constructed before the
  // mailer is configured.
  mailer.Port = srv.port;
  mailer.Security = "none";
  mailer.From = "Panel <panel@example.com>";
  Panel p({"root"}, mailer);
  p.profile("bob", {"site_down"}, "bob@example.org");
  auto [sub, replay] = p.bus.Subscribe({"notify"}, "bob", 0);

  p.notifier->notifyUser("bob", "site_down", "error", "Site unavailable: a.example",
                         "a.example is not responding.");

  auto feed = p.notifier->notifyLog("bob").Events;
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "error");
  EXPECT_EQ(feed[0].Body, "a.example is not responding.");
  EXPECT_FALSE(feed[0].ID.empty());
  // The ID comes from the clock, so its value cannot be predicted; only its base 36 alphabet is
  // checked.
  EXPECT_EQ(feed[0].ID.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);

  auto published = drain(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Scope, "bob");
  // The expected text is built from the ID and time read back from the feed. It matches only if
  // both survive storage unchanged, down to the nanoseconds, and the keys appear in the order in
  // which fields() visits them.
  EXPECT_EQ(published[0].Data, R"({"ID":")" + feed[0].ID +
                                   R"(","Kind":"error","Title":"Site unavailable: a.example",)"
                                   R"("Body":"a.example is not responding.","Time":")" +
                                   feed[0].Time.RFC3339Nano() + R"("})");

  auto mails = srv.delivered();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"<bob@example.org>"});
  EXPECT_NE(mails[0].data.find("Subject: Site unavailable: a.example\r\n"), std::string::npos);
  // The empty line before the body is the one that separates it from the mail headers.
  EXPECT_TRUE(mails[0].data.ends_with("\r\n\r\na.example is not responding.\r\n"));
}

TEST(Notify, NothingIsDeliveredWithoutTheSwitchOrForUnknownCategories) {
  Panel p;
  p.profile("bob", kEverything);
  p.profile("amy", {"limits_warn"});
  // Subscribing with an empty user gives the administrator's view, which also takes in events
  // scoped to a single account, so an event for one of these users would show up here.
  auto [sub, replay] = p.bus.Subscribe({"notify"}, "", 0);

  // Bob has every switch on, so the hyphen in the category is the only thing that can stop this
  // one.
  p.notifier->notifyUser("bob", "site-down", "error", "misspelt", "x");
  p.notifier->notifyUser("amy", "site_down", "error", "switched off", "x");
  // The category is a real one here, which leaves the missing profile as the only reason for
  // silence.
  p.notifier->notifyUser("carol", "limits", "warning", "no profile", "x");
  EXPECT_TRUE(p.titles("bob").empty());
  EXPECT_TRUE(p.titles("amy").empty());
  EXPECT_TRUE(p.titles("carol").empty());
  EXPECT_TRUE(drain(sub).empty());
}

TEST(Notify, FeedKeepsTheNewestFifty) {
  Panel p;
  p.profile("bob", {"limits_warn"});
  // One delivery more than kFeedSize: number 1 drops out, so the feed runs from "2" to "51".
  for (int i = 1; i <= 51; ++i)
    p.notifier->notifyUser("bob", "limits", "warning", std::to_string(i), "");
  auto titles = p.titles("bob");
  ASSERT_EQ(titles.size(), kFeedSize);
  EXPECT_EQ(titles.front(), "2");
  EXPECT_EQ(titles.back(), "51");
  ASSERT_TRUE(p.notifier->ClearLog("bob").has_value());
  EXPECT_TRUE(p.titles("bob").empty());
}

// A title with bytes that are not UTF-8 must not make the feed unreadable, and a feed that cannot
// be read reads as empty: the next notification replaces it, and the one after joins that.
TEST(Notify, BadBytesNeverCostTheUserTheirFeed) {
  Panel p;
  p.profile("bob", {"limits_warn"});
  p.notifier->notifyUser("bob", "limits", "warning", "first", "");
  // Neither 0xE9 at the end of a string nor 0xFF is valid UTF-8. The title is expected back with
  // U+FFFD in place of the bad byte, and the events around it must stay readable.
  p.notifier->notifyUser("bob", "limits", "warning", "caf\xE9", "\xFF");
  p.notifier->notifyUser("bob", "limits", "warning", "third", "");
  EXPECT_EQ(p.titles("bob"), (std::vector<std::string>{"first", "caf\uFFFD", "third"}));

  const std::string unreadable = "[[events]]\nid = \"1\"\ntitle = \"\xE9\"\n";
  // Writing the raw text goes round the encoder, which would have replaced the bad byte and left a
  // readable feed.
  ASSERT_TRUE(p.store->SaveText("notifications", "bob", unreadable));
  // Subscribed only now, after three deliveries, so the single event counted below is the one for
  // "fourth".
  auto [sub, replay] = p.bus.Subscribe({"notify"}, "bob", 0);
  p.notifier->notifyUser("bob", "limits", "warning", "fourth", "");
  EXPECT_EQ(p.titles("bob"), std::vector<std::string>{"fourth"});
  EXPECT_EQ(drain(sub).size(), 1u);  // delivery goes on
  p.notifier->notifyUser("bob", "limits", "warning", "fifth", "");
  EXPECT_EQ(p.titles("bob"), (std::vector<std::string>{"fourth", "fifth"}));
}

// Four threads send five notifications each. The total of 20 stays under the feed limit of 50, so
// a shortfall can only mean a lost update and not trimming.
TEST(Notify, ConcurrentNotificationsAllLand) {
  Panel p;
  p.profile("bob", {"limits_warn"});
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        p.notifier->notifyUser("bob", "limits", "warning", fmt::format("{}-{}", t, i), "");
    });
  // Destroying a jthread joins it, so all senders have finished before the feed is read.
  senders.clear();
  EXPECT_EQ(p.titles("bob").size(), 20u);
}

// In the first case "root" is listed as well, but second, which shows that position decides and
// not the name.
TEST(Notify, EmptyUserMeansTheFirstAdministratorOrRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> admins;
    std::string want;
  } cases[] = {
      {"first administrator", {"ops", "root"}, "ops"},
      {"no administrators", {}, "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(c.admins);
    // Only the expected user gets a profile, so a delivery addressed to anyone else would leave no
    // trace and fail the check.
    p.profile(c.want, {"panel_health"});
    p.notifier->notifyUser("", "panel_health", "warning", "Restart loop", "");
    EXPECT_EQ(p.titles(c.want), std::vector<std::string>{"Restart loop"});
  }
}

TEST(Notify, AdministratorsDecideEachForThemselves) {
  Panel p({"root", "ops"});
  p.profile("root", {"disk_low"});
  // A different switch is on for "ops", so the empty feed below shows that its own choice was
  // applied and not that of "root".
  p.profile("ops", {"load_high"});
  p.notifier->notifyAdmins("disk_low", "warning", "Disk almost full", "");
  EXPECT_EQ(p.titles("root"), std::vector<std::string>{"Disk almost full"});
  EXPECT_TRUE(p.titles("ops").empty());
}

// Each case runs one finished job through the hook and checks both outputs: the event on the topic
// "job", seen by the administrator in every case, and the feeds, which fill only on failure.
TEST(Notify, FinishedJobsAreAnnouncedAndFailuresReported) {
  struct Case {
    const char* name;
    job::Info info;
    const char* wantScope;
    std::vector<std::string> bobFeed, rootFeed;
    const char* wantBody;
  } cases[] = {
      {"success of an account's job",
       finished("j1", "Rebuild site", "bob", "success"),
       "bob",
       {},
       {},
       ""},
      {"failure of an account's job",
       finished("j2", "Rebuild site", "bob", "failed", "nginx -t failed"),
       "bob",
       {"Job failed: Rebuild site"},
       {},
       "A background job failed — nginx -t failed."},
      {"failure of a job without owner",
       finished("j3", "Apply mail", "", "failed"),
       events::kAdminScope.data(),
       {},
       {"Job failed: Apply mail"},
       "A background job failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p({"root"});
    // Both users want failed jobs reported, so which feed fills depends on the job's owner alone.
    p.profile("bob", {"job_failed"});
    p.profile("root", {"job_failed"});
    auto [bobSub, r1] = p.bus.Subscribe({"job"}, "bob", 0);
    auto [adminSub, r2] = p.bus.Subscribe({"job"}, "", 0);

    p.notifier->onJobFinish(c.info);

    auto seen = drain(adminSub);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Scope, c.wantScope);
    EXPECT_EQ(seen[0].Data, R"({"id":")" + c.info.ID + R"(","title":")" + c.info.Title +
                                R"(","state":")" + c.info.State + R"("})");
    // An account sees its own jobs only, never those without an owner.
    EXPECT_EQ(drain(bobSub).size(), c.info.Owner == "bob" ? 1u : 0u);
    EXPECT_EQ(p.titles("bob"), c.bobFeed);
    EXPECT_EQ(p.titles("root"), c.rootFeed);
    auto feed = p.notifier->notifyLog(c.info.Owner.empty() ? "root" : "bob").Events;
    // A successful job leaves the feed empty, so the body is compared for failures only; the feed
    // checks above already settle whether an entry should exist.
    if (!feed.empty()) {
      EXPECT_EQ(feed[0].Body, c.wantBody);
    }
  }
}

TEST(Notify, InfectedScansGoToTheOwnerAndTheAdministrators) {
  Panel p({"root"});
  p.profile("bob", {"virus_found"});
  p.profile("root", {"virus_found", "virus_any"});
  // A scan that found nothing must stay silent for the administrators too; the single entry
  // expected for "root" further down depends on it.
  p.notifier->onScanComplete("bob", 0);
  EXPECT_TRUE(p.titles("bob").empty());

  p.notifier->onScanComplete("bob", 3);
  auto bob = p.notifier->notifyLog("bob").Events;
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].Title, "Antivirus: 3 infected file(s) found");
  EXPECT_EQ(bob[0].Body,
            "An antivirus scan finished with 3 infected file(s) detected. Review them on the "
            "Antivirus page.");
  auto root = p.notifier->notifyLog("root").Events;
  // Root has both virus switches on and still gets one entry, because the "virus" message goes to
  // the owner, who is bob here.
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].Body, "A scan in bob found 3 infected file(s).");

  // A scan without an owner reaches the first administrator in both categories.
  p.notifier->onScanComplete("", 1);
  // The first entry is left over from bob's scan. The other two come from the scan without an
  // owner, in sending order: the owner's message, then the one for administrators.
  EXPECT_EQ(p.titles("root"), (std::vector<std::string>{"Antivirus: infected files found",
                                                        "Antivirus: 1 infected file(s) found",
                                                        "Antivirus: infected files found"}));
  EXPECT_EQ(p.notifier->notifyLog("root").Events.back().Body,
            "A scan in admin space found 1 infected file(s).");
}

TEST(Notify, EachFormSetsOnlyItsOwnSwitches) {
  model::Notifications n;
  // Both start switched on, one from each form, so that a form clearing its own switch can be told
  // from one touching the other's.
  n.ServiceDown = true;
  n.SiteDown = true;
  applyUserNotify(n, [](std::string_view k) { return k == "limits_warn" ? "on" : ""; });
  EXPECT_TRUE(n.LimitsWarn);
  EXPECT_FALSE(n.SiteDown);
  EXPECT_TRUE(n.ServiceDown);
  // "yes" is not "on", so it clears ServiceDown just as an empty value would.
  applyAdminNotify(n, [](std::string_view k) { return k == "updates" ? "on" : "yes"; });
  EXPECT_FALSE(n.ServiceDown);
  EXPECT_TRUE(n.Updates);
  EXPECT_TRUE(n.LimitsWarn);
  EXPECT_TRUE(notifyEnabled(n, "updates"));
  EXPECT_TRUE(notifyEnabled(n, "limits"));
  // This is the form field's name; lookups go by category, which is "limits".
  EXPECT_FALSE(notifyEnabled(n, "limits_warn"));
}

}  // namespace
}  // namespace panel::notify
