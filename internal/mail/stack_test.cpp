#include "internal/mail/stack.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/state/state.h"

namespace panel::mail {
namespace {

TEST(MailStacks, CatalogueAndLookup) {
  auto all = MailStacks();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Key, "exim-rspamd");
  EXPECT_TRUE(all[0].Ready);
  EXPECT_EQ(all[0].MTAUnit(), "exim4");
  EXPECT_EQ(all[0].Packages,
            (std::vector<std::string>{"exim4-daemon-heavy", "rspamd", "redis-server",
                                      "dovecot-core", "dovecot-imapd", "dovecot-pop3d",
                                      "dovecot-lmtpd", "dovecot-sieve", "dovecot-managesieved"}));
  for (const MailStack& s : all) {
    SCOPED_TRACE(s.Key);
    EXPECT_EQ(s.Traits.size(), 4u);
    EXPECT_EQ(s.Packages.back(), "dovecot-managesieved");
    if (s.MTA == "postfix") {
      EXPECT_TRUE(s.Ready);
      EXPECT_EQ(s.MTAUnit(), "postfix");
    }
  }
  EXPECT_EQ(StackByKey("postfix-lean").Key, "postfix-lean");
  EXPECT_EQ(StackByKey("").Key, "exim-rspamd");
  EXPECT_EQ(StackByKey("Postfix-lean").Key, "exim-rspamd");
}

TEST(MailStacks, ActiveStackFollowsConfig) {
  base::TempDir root("mail-test");
  auto store = std::move(*state::Store::Open(root.path()));
  config::Store cfg;
  cfg.Set(config::Default(root.path()));
  Manager m(*store, cfg);
  EXPECT_EQ(m.ActiveStack().Key, "exim-rspamd");
  config::Config c = *cfg.Get();
  c.Mail.Stack = "postfix-rspamd";
  cfg.Set(c);
  EXPECT_EQ(m.ActiveStack().Key, "postfix-rspamd");
}

TEST(DovecotVersion, V24FromTheFirstWord) {
  struct Case {
    const char* version;
    bool v24;
  } cases[] = {
      {"2.4.0 (0f7e2c7b5d)", true},
      {"3.0", true},
      {"2.3.21 (47349e2482)", false},
      {"2.3.19.1\n", false},
      {"x.y", false},
      {"", false},
      {"2.10.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(DovecotVersionIsV24(c.version), c.v24);
  }
  EXPECT_FALSE(dovecotUsesV24([]() -> base::Result<std::string> { return base::Err("exit 1"); }));
  EXPECT_TRUE(dovecotUsesV24([]() -> base::Result<std::string> { return std::string("2.4.1"); }));
}

}  // namespace
}  // namespace panel::mail
