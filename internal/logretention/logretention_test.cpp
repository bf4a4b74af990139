#include "internal/logretention/logretention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::logretention {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

TEST(FromForm, ReadsTheFormWithinItsLimits) {
  struct Case {
    std::map<std::string, std::string, std::less<>> form;
    config::LogRetentionConfig want;
  } cases[] = {
      {{{"freq", "daily"},
        {"keep_n", " 30 "},
        {"compress", "on"},
        {"journald_max_mb", "500"},
        {"journald_days", "14"}},
       {"daily", 30, "on", 500, 14, true}},
      {{}, {"weekly", 1, "off", 0, 0, true}},
      {{{"freq", "hourly"}, {"keep_n", "0"}, {"compress", "yes"}, {"journald_days", "-3"}},
       {"weekly", 1, "off", 0, 0, true}},
      {{{"freq", "monthly"}, {"keep_n", "abc"}}, {"monthly", 1, "off", 0, 0, true}},
      {{{"keep_n", "500"}, {"journald_max_mb", "x"}}, {"weekly", 365, "off", 0, 0, true}},
  };
  for (const auto& c : cases) {
    auto got = FromForm([&](std::string_view k) {
      auto it = c.form.find(k);
      return it == c.form.end() ? std::string() : it->second;
    });
    SCOPED_TRACE(c.want.Frequency + " " + std::to_string(c.want.KeepN));
    EXPECT_EQ(got.Frequency, c.want.Frequency);
    EXPECT_EQ(got.KeepN, c.want.KeepN);
    EXPECT_EQ(got.Compress, c.want.Compress);
    EXPECT_EQ(got.JournaldMaxMB, c.want.JournaldMaxMB);
    EXPECT_EQ(got.JournaldDays, c.want.JournaldDays);
    EXPECT_TRUE(got.Configured);
  }
  EXPECT_EQ(DropInText({"weekly", 1, "on", 0, 0, true}),
            "# Managed by Brelvane Panel (Observability → Logs). DO NOT EDIT.\n[Journal]\n");
  EXPECT_EQ(DropInText({"weekly", 1, "on", 500, 14, true}),
            "# Managed by Brelvane Panel (Observability → Logs). DO NOT EDIT.\n[Journal]\n"
            "SystemMaxUse=500M\nMaxRetentionSec=14day\n");
}

TEST(RetuneText, ReplacesOnlyTheDirectivesItHas) {
  const std::string text =
      "/var/log/nginx/*.log {\n\tdaily\n  rotate 52 # a year\n\tcompress\n\tdelaycompress\n"
      "\tcompresscmd /bin/gzip\n\tyearly\n\tmissingok\n}\n";
  EXPECT_EQ(RetuneText(text, {"weekly", 7, "off", 0, 0, true}),
            "/var/log/nginx/*.log {\n\tweekly\n  rotate 7 # a year\n\tnocompress\n"
            "\tdelaycompress\n\tcompresscmd /bin/gzip\n\tyearly\n\tmissingok\n}\n");
  EXPECT_EQ(RetuneText("x {\n  nocompress\n  monthly\n}", {"daily", 3, "on", 0, 0, true}),
            "x {\n  compress\n  daily\n}");
  // A file without a compress line gains none; an unknown compression value changes nothing.
  EXPECT_EQ(RetuneText("x {\n  rotate 4\n}\n", {"", 0, "on", 0, 0, true}), "x {\n  rotate 4\n}\n");
  EXPECT_EQ(RetuneText("x {\n  compress\n}\n", {"", 0, "", 0, 0, true}), "x {\n  compress\n}\n");
}

// The apply against the real logrotate on a rules directory of its own: the first apply saves
// each file as it was and rewrites it; the same values again change nothing and restart
// nothing; rules logrotate refuses put every changed file back to its first saved copy and
// store nothing.
TEST(Apply, RetunesChecksWithLogrotateAndRevertsWhatItRefuses) {
  system::testing::TempDir dir("logretention-test");
  std::string base = dir.path();
  ::chmod(base.c_str(), 0755);  // logrotate refuses logs below a world-writable directory
  std::filesystem::create_directories(base + "/rules");
  std::string conf = base + "/logrotate.conf";
  WriteFile(conf, "include " + base + "/rules\n");
  const std::string nginx = base +
                            "/logs/nginx.log {\n  missingok\n  daily\n  rotate 52\n"
                            "  compress\n  delaycompress\n}\n";
  const std::string apache = base + "/logs/apache.log {\n  missingok\n  weekly\n  rotate 4\n}\n";
  WriteFile(base + "/rules/nginx", nginx);
  WriteFile(base + "/rules/apache2", apache);

  std::vector<std::string> ran;
  std::vector<config::LogRetentionConfig> saved;
  Deps d;
  d.DropIn = base + "/journald.conf.d/99-panel.conf";
  d.RulesDir = base + "/rules";
  d.LogrotateConf = conf;
  d.SavedDir = base + "/var/logrotate-orig";
  d.Run = [&](const std::string& name, const std::vector<std::string>& args) {
    ran.push_back(name + " " + args.front());
    if (name != "logrotate") return std::pair<std::string, bool>("", true);
    system::Output o = system::RunOutputFull(name, args);
    return std::pair<std::string, bool>(o.text, bool(o.err));
  };
  d.Save = [&](const config::LogRetentionConfig& c) -> base::Result<void> {
    saved.push_back(c);
    return {};
  };

  config::LogRetentionConfig want{"weekly", 14, "off", 200, 30, true};
  auto r = Apply(want, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Log retention applied — journald caps updated; 2 logrotate config(s) retuned.");
  EXPECT_EQ(ran, (std::vector<std::string>{"systemctl restart", "logrotate --debug"}));
  EXPECT_EQ(ReadText(d.DropIn), DropInText(want));
  EXPECT_EQ(ReadText(base + "/rules/nginx"),
            base +
                "/logs/nginx.log {\n  missingok\n  weekly\n  rotate 14\n  nocompress\n"
                "  delaycompress\n}\n");
  EXPECT_EQ(ReadText(base + "/rules/apache2"),
            base + "/logs/apache.log {\n  missingok\n  weekly\n  rotate 14\n}\n");
  EXPECT_EQ(ReadText(d.SavedDir + "/nginx"), nginx);
  EXPECT_EQ(ReadText(d.SavedDir + "/apache2"), apache);
  struct stat st {};
  ::stat(d.SavedDir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat((d.SavedDir + "/nginx").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(d.SavedDir + "/rsyslog"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].KeepN, 14);

  ran.clear();
  r = Apply(want, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Log retention saved (no changes needed).");
  EXPECT_TRUE(ran.empty());

  // The next change meets a rules file logrotate cannot read (a stray closing brace).
  WriteFile(base + "/rules/apache2", ReadText(base + "/rules/apache2") + "}\n");
  r = Apply({"monthly", 3, "on", 200, 30, true}, d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("logrotate rejected the changes, reverted: "))
      << r.error().message();
  EXPECT_EQ(ReadText(base + "/rules/nginx"), nginx);
  EXPECT_EQ(ReadText(base + "/rules/apache2"), apache);
  EXPECT_EQ(ReadText(d.SavedDir + "/nginx"), nginx);  // the first copy, never overwritten
  EXPECT_EQ(saved.size(), 2u);                        // the refused values are not stored
}

}  // namespace
}  // namespace panel::logretention
