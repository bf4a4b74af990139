/*
 * Pins the catalogue's validation rules and the text of both renderers by comparing whole strings,
 * then hands a rendered drop-in to a real sshd. The validation cases find an option by its
 * catalogue spelling, run ValidateValue and compare both halves of its pair. The last test chains
 * the same steps the other way round: values go through ValidateValue into a map with lower-case
 * keys, Render turns the map into the drop-in, and sshd tests and prints what it read. That test
 * needs root and an installed server and is skipped without them.
 */
#include "internal/sshd/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::sshd {
namespace {

// Matches the catalogue's exact spelling, so "maxauthtries" finds nothing. An unknown key records
// a failure and yields the first option, which gives the caller a valid reference to go on with.
const Option& opt(std::string_view key) {
  for (const Option& o : Options())
    if (o.Key == key) return o;
  ADD_FAILURE() << "no option " << key;
  return Options().front();
}

TEST(SSHOptions, CatalogueHasEveryOptionOnceInAKnownGroup) {
  // The size is pinned, so adding or dropping a directive has to be matched here.
  ASSERT_EQ(Options().size(), 28u);
  std::set<std::string> keys, groups;
  for (const Group& g : Groups()) groups.insert(g.Key);
  for (const Option& o : Options()) {
    // The second half of insert's result is false for a repeat. Lower-case keys are compared
    // because value maps use them: two entries differing only in case would share one slot.
    EXPECT_TRUE(keys.insert(o.LowerKey()).second) << o.Key;
    EXPECT_TRUE(groups.count(o.Group)) << o.Key;
    EXPECT_FALSE(o.Explain.empty()) << o.Key;
    // An empty default or recommendation means there is nothing to check. Otherwise just the
    // message is compared, so a value whose canonical form differs from its spelling still passes.
    if (!o.Default.empty()) {
      EXPECT_EQ(o.ValidateValue(o.Default).second, "") << o.Key;
    }
    if (!o.Recommend.empty()) {
      EXPECT_EQ(o.ValidateValue(o.Recommend).second, "") << o.Key;
    }
  }
}

TEST(SSHOptions, ValidateValue) {
  struct Case {
    const char* name;
    const char* key;
    const char* in;
    const char* canon;
    const char* msg;
  };
  // A refusal pairs an empty canonical value with a message, while "not set" leaves both empty.
  // Messages open with the option's label, not its key. For integers, "+030" loses sign and zeros
  // and becomes "30", "-1" counts as a number and fails the range, and "3x" fails as a number.
  const Case cases[] = {
      {"blank is unset", "PasswordAuthentication", "   ", "", ""},
      {"toggle any case", "PasswordAuthentication", " YeS ", "yes", ""},
      {"toggle refused", "PasswordAuthentication", "maybe", "",
       "Password authentication: \"maybe\" is not a valid choice"},
      {"refusal escapes", "PermitRootLogin", "a\"b", "",
       "Root login: \"a\\\"b\" is not a valid choice"},
      {"choice spelled as the table", "LogLevel", "verbose", "VERBOSE", ""},
      {"int below", "MaxAuthTries", "0", "", "Max auth tries must be between 1 and 20"},
      {"int above", "MaxAuthTries", "21", "", "Max auth tries must be between 1 and 20"},
      {"int not a number", "MaxAuthTries", "3x", "", "Max auth tries must be a number"},
      {"int plus and zeros", "LoginGraceTime", "+030", "30", ""},
      {"int negative", "ClientAliveCountMax", "-1", "",
       "Keep-alive count must be between 0 and 10"},
      {"text outer line break trimmed", "Banner", "/etc/issue\r", "/etc/issue", ""},
      {"text inner line break", "Banner", "/etc/is\rsue", "",
       "Pre-login banner can't contain line breaks"},
      {"text kept", "MaxStartups", " 10:30:60 ", "10:30:60", ""},
      {"maxstartups shape", "MaxStartups", "10:30", "",
       "Max unauthenticated must be a number or start:rate:full"},
      {"banner path", "Banner", "none", "none", ""},
      {"banner relative", "Banner", "issue.net", "",
       "Pre-login banner must be an absolute file path or none"},
      {"banner comment sign", "Banner", "/etc/issue#x", "",
       "Pre-login banner: \"/etc/issue#x\" holds a character sshd_config can't carry (\"#\")"},
      {"list joined", "AllowUsers", " alice\t bob@10.0.0.0/8  ", "alice bob@10.0.0.0/8", ""},
      {"list quote", "AllowUsers", "alice \"bob", "",
       "Allow only these users: \"alice \\\"bob\" holds a character sshd_config can't carry "
       "(\"\\\"\")"},
      {"list escape", "DenyGroups", "adm\\ wheel", "",
       "Deny these groups: \"adm\\\\ wheel\" holds a character sshd_config can't carry "
       "(\"\\\\\")"},
      {"list line feed", "AllowGroups", "a\nb", "",
       "Allow only these groups can't contain line breaks"},
      {"listen wildcards", "ListenAddress", "0.0.0.0:22 [::]:22 *", "", ""},
      {"listen ports stripped", "ListenAddress", "10.0.0.1:22  10.0.0.2", "10.0.0.1 10.0.0.2", ""},
      {"listen v6 with port", "ListenAddress", "[fe80::1]:2222 ::1", "fe80::1 ::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [canon, msg] = opt(c.key).ValidateValue(c.in);
    EXPECT_EQ(canon, c.canon);
    EXPECT_EQ(msg, c.msg);
  }
}

TEST(SSHOptions, CanonValue) {
  // The key may come in mixed case; the legacy word is matched without regard to case or the
  // trailing blank, then replaced by its current name.
  EXPECT_EQ(CanonValue("PermitRootLogin", "Without-Password "), "prohibit-password");
  EXPECT_EQ(CanonValue("loglevel", "  INFO "), "INFO");
  EXPECT_EQ(CanonValue("listenaddress", "0.0.0.0:22 10.1.1.1:22"), "10.1.1.1");
}

TEST(SSHOptions, RenderGolden) {
  const std::string header =
      "# Managed by Brelvane Panel — Administration → System → SSH.\n"
      "# The panel rewrites this file on Apply; edit the fields there, not here.\n"
      "# Directives here take precedence (sshd uses the first value it sees).\n\n";
  // With writePort false the port argument leaves no trace, and a group without values gets no
  // heading.
  EXPECT_EQ(Render({}, false, 2222, ""), header);
  EXPECT_EQ(Render({{"permitrootlogin", "no"}}, false, 0, ""),
            header + "# Access & login\nPermitRootLogin no\n\n");
  // The blank usedns and the unknown key produce no line. Within a group the lines are sorted, so
  // MaxAuthTries comes before PasswordAuthentication, and the raw text loses its outer blanks.
  EXPECT_EQ(Render({{"passwordauthentication", "no"},
                    {"maxauthtries", "3"},
                    {"usedns", "   "},
                    {"loglevel", "VERBOSE"},
                    {"ciphers", "aes128-ctr"},
                    {"nonsense", "x"}},
                   true, 2222, "  Foo bar  "),
            header +
                "Port 2222\n\n"
                "# Access & login\nMaxAuthTries 3\nPasswordAuthentication no\n\n"
                "# Logging & niceties\nLogLevel VERBOSE\n\n"
                "# Algorithms\nciphers aes128-ctr\n\n"
                "# Extra directives (raw)\nFoo bar\n");
}

TEST(SSHOptions, RenderSocketOverride) {
  const std::string head =
      "# Managed by Brelvane Panel — Administration → System → SSH.\n[Socket]\n"
      "# Empty ListenStream clears the vendor default (port 22), then bind the chosen\n"
      "# port(s) explicitly on IPv4 and IPv6.\nListenStream=\n";
  // Without an address each port needs two lines, one for IPv4 and one for IPv6.
  EXPECT_EQ(RenderSocketOverride({2222}, ""),
            head + "ListenStream=0.0.0.0:2222\nListenStream=[::]:2222\n");
  // A given address is trimmed and replaces both wildcards; the ports keep the caller's order,
  // here 2222 before 22.
  EXPECT_EQ(RenderSocketOverride({2222, 22}, " 10.0.0.5 "),
            head + "ListenStream=10.0.0.5:2222\nListenStream=10.0.0.5:22\n");
  // Both ports are out of range, so not even the head is returned: its empty ListenStream= alone
  // would clear the socket's addresses and add none.
  EXPECT_EQ(RenderSocketOverride({0, 70000}, ""), "");
}

TEST(SSHOptions, SanitizeAlgoList) {
  // Characters outside the allowed set are removed without leaving a separator, so the text on
  // both sides of the line feed and "#" joins into "comx".
  EXPECT_EQ(sanitizeAlgoList(" aes128-ctr, chacha20-poly1305@openssh.com\n#x\"é "),
            "aes128-ctr,chacha20-poly1305@openssh.comx");
}

// Every value the validation accepts, rendered into the drop-in, is one sshd itself accepts and
// reads back unchanged.
TEST(SSHOptions, RenderedDropInPassesSshd) {
  if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0)
    GTEST_SKIP() << "needs root and sshd";
  system::testing::InSandbox(
      [] {
        ::mkdir("/run/sshd", 0755);
        std::map<std::string, std::string> values;
        const std::map<std::string, std::string> picks = {
            {"AllowUsers", "root alice@10.0.0.0/8 !bob*"},
            {"AllowGroups", "wheel adm"},
            {"DenyUsers", "mallory"},
            {"DenyGroups", "nogroup"},
            {"MaxStartups", "10:30:60"},
            {"Banner", "/etc/issue.net"},
            {"ListenAddress", "127.0.0.1:22"}};
        for (const Option& o : Options()) {
          // The order is pick, recommendation, default, and then the last choice of a select. An
          // option with none of these stays empty, validates as "not set" and is left out of the
          // map.
          std::string in = picks.count(o.Key)    ? picks.at(o.Key)
                           : o.Recommend.empty() ? o.Default
                                                 : o.Recommend;
          if (in.empty()) in = o.Choices.empty() ? "" : o.Choices.back().Value;
          auto [canon, msg] = o.ValidateValue(in);
          ASSERT_EQ(msg, "") << o.Key;
          if (!canon.empty()) values[o.LowerKey()] = canon;
        }
        // Index 1 ties the test to the order of the crypto presets: the cipher prefix expected
        // below belongs to this entry.
        values["ciphers"] = CryptoPresets()[1].Ciphers;
        values["macs"] = CryptoPresets()[1].MACs;
        values["kexalgorithms"] = CryptoPresets()[1].Kex;
        system::testing::WriteFile("/etc/ssh/sshd_config.d/00-panel-ssh.conf",
                                   Render(values, true, 2222, ""));
        // sshd is run without a file argument and reads this main file, so the Include line is
        // what brings the drop-in into the test.
        system::testing::WriteFile("/etc/ssh/sshd_config",
                                   "Include /etc/ssh/sshd_config.d/*.conf\nUsePAM yes\n");
        auto t = system::RunOutput("sshd", {"-t"});
        ASSERT_TRUE(t) << t.error().message();
        auto out = system::RunOutput("sshd", {"-T"});
        ASSERT_TRUE(out) << out.error().message();
        // sshd prints one allowusers line for each pattern, so the joined list is looked for in
        // pieces. MaxAuthTries has no pick, so its 3 comes from the catalogue.
        for (const char* line :
             {"port 2222\n", "allowusers root\n", "allowusers alice@10.0.0.0/8\n",
              "maxstartups 10:30:60\n", "maxauthtries 3\n", "listenaddress 127.0.0.1:2222\n",
              "loglevel VERBOSE\n",
              "ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"})
          EXPECT_NE(out->find(line), std::string::npos) << line << "\n" << *out;
      },
      true);
}

}  // namespace
}  // namespace panel::sshd
