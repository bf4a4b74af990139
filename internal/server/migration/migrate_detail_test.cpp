#include "internal/server/migration/migrate_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/web/templates_testing.h"

namespace panel::server {
namespace {

using web::webtest::contains;

// What the stacks of the detail show besides their form: the account's tabs, the web area's PHP
// modules per series and site certificates, the mail area's other certificates, each with its
// expiry marked when it is close or past.
TEST(MigrateDetail, TheStacksShowTheirTabsModulesAndCertificates) {
  migration::MigratePreview p;
  p.Account = "bob";
  p.ConnID = "c1";
  p.Detail.PHPModules = {{"8.2", {"intl", "redis"}}, {"7.4", {"imagick"}}};
  p.Access.Certs = {
      {.Domain = "soon.example", .Scope = "site", .Mode = "le", .Expiry = "2027-01-10", .Days = 10},
      {.Domain = "fine.example",
       .Scope = "site",
       .Mode = "custom",
       .Expiry = "2028-01-01",
       .Days = 400},
      {.Domain = "past.example",
       .Scope = "site",
       .Mode = "le",
       .Expiry = "2026-12-01",
       .Days = -17},
      {.Domain = "mail.example", .Scope = "mail", .Mode = "own"},
      {.Domain = "webmail.example",
       .Scope = "webmail",
       .Mode = "le",
       .Expiry = "2026-12-20",
       .Days = 1}};
  struct Case {
    const char* stack;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {"web",
       {"<dt>PHP 7.4</dt><dd class=\"mono\">imagick</dd>", "<dd class=\"mono\">intl, redis</dd>",
        "<strong>soon.example</strong>", "expires in 10 days (2027-01-10)", "expired 2026-12-01",
        "<span class=\"muted\">expires 2028-01-01</span>"},
       {"mail.example", "webmail.example"}},
      {"mail",
       {"<strong>mail.example</strong> <span class=\"muted\">mail · own</span> <span "
        "class=\"muted\">expiry unknown</span>",
        "expires in 1 day (2026-12-20)"},
       {"soon.example", "PHP 8.2"}},
      {"account",
       {"role=\"tab\"", ">Plan</button>", ">Access</button>", "x-show=\"tab === 'plan'\" x-cloak"},
       {"soon.example", "PHP 8.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    p.Stack = c.stack;
    std::string out = web::webtest::render(R"({{template "mig_stack" .}})",
                                           tmpl::Map{{"Body", previewValue(p)}, {"CSRF", "tok"}},
                                           {"mig_stack.html"});
    for (const std::string& want : c.shows) EXPECT_TRUE(contains(out, want)) << want << "\n" << out;
    for (const std::string& hidden : c.hides) EXPECT_FALSE(contains(out, hidden)) << hidden;
    EXPECT_FALSE(contains(out, "migsk.")) << out;
  }
}

// The plan the migrated account gets is chosen by administrators only: an owner's account tab
// names no local plan and offers no recreation, only that the account keeps its own plan.
TEST(MigrateDetail, OnlyAnAdministratorChoosesThePlan) {
  migration::MigratePreview p;
  p.Account = "bob";
  p.ConnID = "c1";
  p.Stack = "account";
  p.Plan.SourcePlan = "Bronze";
  p.Plan.LocalPlans = {"Gold", "Silver-internal"};
  p.Plan.SuggestName = "Bronze-2";
  struct Case {
    const char* name;
    bool admin;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {"an administrator",
       true,
       {R"(<select class="input" name="ov.plan">)", R"(<option value="plan:Silver-internal">)",
        "Recreate it under a new name", R"(name="ov.plannewname")", "Bronze-2"},
       {"keeps the plan it has here"}},
      {"an account owner",
       false,
       {"The account keeps the plan it has here; only an administrator can choose another."},
       {"name=\"ov.plan\"", "Silver-internal", "Gold", "Recreate it under a new name",
        "ov.plannewname", "Bronze-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.IsAdmin = c.admin;
    std::string out = web::webtest::render(R"({{template "mig_stack" .}})",
                                           tmpl::Map{{"Body", previewValue(p)}, {"CSRF", "tok"}},
                                           {"mig_stack.html"});
    for (const std::string& want : c.shows) EXPECT_TRUE(contains(out, want)) << want << "\n" << out;
    for (const std::string& hidden : c.hides) EXPECT_FALSE(contains(out, hidden)) << hidden;
  }
}

// The account's new password is asked in one field, typed twice: only the first copy has a
// name and is posted, both take at least 8 characters, and a password chosen before is never
// put back into the page, only said to be there.
TEST(MigrateDetail, TheNewPasswordIsOneFieldTypedTwice) {
  auto count = [](const std::string& out, const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  migration::MigratePreview p;
  p.Account = "bob";
  p.ConnID = "c1";
  p.Stack = "account";
  for (const char* stored : {"", "set"}) {
    SCOPED_TRACE(stored);
    p.Pass = stored;
    std::string out = web::webtest::render(R"({{template "mig_stack" .}})",
                                           tmpl::Map{{"Body", previewValue(p)}, {"CSRF", "tok"}},
                                           {"mig_stack.html"});
    EXPECT_EQ(count(out, "name=\"ov.passval\""), 1u) << out;
    EXPECT_EQ(count(out, "type=\"password\""), 2u) << out;
    EXPECT_EQ(count(out, "minlength=\"8\" autocomplete=\"new-password\""), 2u) << out;
    EXPECT_TRUE(contains(out,
                         "type=\"password\" minlength=\"8\" autocomplete=\"new-password\" "
                         "x-ref=\"again\" data-differ=\"The two copies differ"))
        << "the second copy has no name: " << out;
    EXPECT_EQ(count(out, "name=\"ov.pass\""), 1u);
    EXPECT_EQ(contains(out, "<option value=\"set\" selected>"), std::string(stored) == "set");
    EXPECT_EQ(contains(out, "leave both fields empty to keep it"), std::string(stored) == "set");
    EXPECT_FALSE(contains(out, "migw.")) << out;
  }
}

// With one address for the account here, every site's address answer is that address, sent
// with the account's other answers; with several, each site has its own choice.
TEST(MigrateDetail, TheAccountsSitesGetTheOneAddressThereIs) {
  migration::MigratePreview p;
  p.Account = "bob";
  p.ConnID = "c1";
  p.Stack = "account";
  p.Detail.Lists.Sites = {{.Domain = "bob.example"}, {.Domain = "shop.bob.example"}};
  p.Plan.SingleIP = "198.51.100.7";
  std::string out = web::webtest::render(R"({{template "mig_stack" .}})",
                                         tmpl::Map{{"Body", previewValue(p)}, {"CSRF", "tok"}},
                                         {"mig_stack.html"});
  for (const char* site : {"bob.example", "shop.bob.example"})
    EXPECT_TRUE(contains(out, std::string("<input type=\"hidden\" name=\"ov.ip.") + site +
                                  "\" value=\"198.51.100.7\">"))
        << site << "\n"
        << out;
  p.Plan.SingleIP.clear();
  p.Plan.Sites = {{.Domain = "bob.example", .Options = {"198.51.100.7", "198.51.100.8"}}};
  out = web::webtest::render(R"({{template "mig_stack" .}})",
                             tmpl::Map{{"Body", previewValue(p)}, {"CSRF", "tok"}},
                             {"mig_stack.html"});
  EXPECT_TRUE(contains(out, "<select class=\"input mono\" name=\"ov.ip.bob.example\">")) << out;
  EXPECT_FALSE(contains(out, "type=\"hidden\" name=\"ov.ip."));
}

}  // namespace
}  // namespace panel::server
