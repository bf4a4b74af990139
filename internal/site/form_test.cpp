/*
 * Checks what posted form text turns into: the small parsers and the per-tab readers are called
 * directly, while whole-site building runs through a fixture. That fixture sets up a temporary
 * home, a store with a site manager on it, a configuration and a plan, and ties them together in
 * one form context. A test steers a build by changing the configuration, the plan or the
 * administrator flag and then building again. Refusals are compared by their full message, because
 * that text is what a failed job shows.
 */
#include "internal/site/form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/temp_dir_testing.h"
#include "internal/site/snippet.h"

namespace panel::site {
namespace {

// Goes through Add, so a name listed twice would keep both values in order, as a posted form does.
Form form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Form f;
  for (const auto& [k, v] : fields) f.Add(k, v);
  return f;
}

TEST(FormReadTest, TokensRunesAndIntegers) {
  // Mixed separators count as one gap: the comma and blank after the first name give no empty
  // token between them.
  EXPECT_EQ(SplitTokens("A.example.com, b.EXAMPLE.com\nc.example.com\td.example.com"),
            (std::vector<std::string>{"a.example.com", "b.example.com", "c.example.com",
                                      "d.example.com"}));
  EXPECT_TRUE(SplitTokens(" , ,\n\n,").empty());
  // Disallowed characters are removed singly and the text around them closes up. Here only the
  // semicolon goes, so "E_NOTICE;rm" becomes "E_NOTICErm"; the blanks inside stay because the
  // allowed set contains one.
  EXPECT_EQ(KeepRunes("  E_ALL & ~E_NOTICE;rm  ", 128, "EALNOTICrm_ &~"), "E_ALL & ~E_NOTICErm");
  EXPECT_EQ(KeepRunes("Europe/Berlin", 6, "EuropeBerlin/"), "Europe");
  struct Case {
    const char* in;
    int64_t def, want;
  } ints[] = {{" 42 ", 0, 42}, {"-3", 0, -3}, {"+7", 0, 7}, {"4x", 301, 301}, {"", 301, 301}};
  // The whole trimmed text must be a number. "4x" gives the default 301, not 4, and an empty field
  // gives the default too.
  for (const auto& c : ints) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormInt(c.in, c.def), c.want);
  }
}

TEST(FormReadTest, DomainFromZoneAndHost) {
  // A typed domain wins over the zone. Without it, host and zone are joined with a dot, a zone
  // alone stands for itself, and a host without a zone gives no domain at all.
  struct Case {
    Form f;
    const char* want;
  } cases[] = {
      {form({{"domain", " Shop.Example.com "}, {"domain_zone", "z.example"}}), "shop.example.com"},
      {form({{"domain_zone", "Z.example"}, {"host", "Blog"}}), "blog.z.example"},
      {form({{"domain_zone", "z.example"}}), "z.example"},
      {form({{"host", "blog"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ResolveFormDomain(c.f), c.want);
  }
}

TEST(FormReadTest, TabReaders) {
  auto php = ParsePHP(form({{"upload_max", "64"},
                            {"display_errors", "1"},
                            {"error_reporting", "E_ALL;"},
                            {"date_timezone", "Europe/Ber lin"},
                            {"fpm_max_children", "x"}}));
  EXPECT_EQ(php.UploadMaxMB, 64);
  EXPECT_TRUE(php.DisplayErrors);
  EXPECT_EQ(php.ErrorReporting, "E_ALL");
  EXPECT_EQ(php.DateTimezone, "Europe/Berlin");
  // Text that is no number reads as 0 instead of failing the form.
  EXPECT_EQ(php.FPMMaxChildren, 0);

  auto opt =
      ParseOptions(form({{"gzip", "true"}, {"static_nginx", "on"}, {"proxy_buffers", " 8 16k "}}));
  // A checkbox counts as set for "on", and for "1" as in the PHP form above, but not for "true".
  EXPECT_FALSE(opt.Gzip);
  EXPECT_TRUE(opt.StaticNginx);
  EXPECT_EQ(opt.ProxyBuffers, "8 16k");

  auto tk = ParseSiteTraefik(
      form({{"tk_allow_ips", " 10.0.0.0/8\n\nFE80::/10 "}, {"tk_basic_auth", "Admin:$apr1$Xy\n"}}));
  // Address ranges are lower-cased, but the basic-auth line below must keep its case, since user
  // names and password hashes are case-sensitive.
  EXPECT_EQ(tk.AllowIPs, (std::vector<std::string>{"10.0.0.0/8", "fe80::/10"}));
  EXPECT_EQ(tk.BasicAuth, (std::vector<std::string>{"Admin:$apr1$Xy"}));

  // The two repeated fields are paired by position. "/a" meets "/x" and is kept; the empty source
  // opposite "/y", "/c" opposite blanks and "/d" with no partner are each dropped. An empty row
  // must still hold its place, or later sources would shift onto the wrong targets.
  Form r;
  for (auto v : {"/a", "", "/c", "/d"}) r.Add("redirect_from", v);
  for (auto v : {"/x", "/y", "  "}) r.Add("redirect_to_path", v);
  auto red = ParseRedirects(r);
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0].From, "/a");
  EXPECT_EQ(red[0].To, "/x");
  EXPECT_EQ(red[0].Code, 301);

  auto app = ParseAppForm(form({{"app_runtime", "node"},
                                {"app_kind", "wsgi"},
                                {"app_env", "=x\nNOEQ\n NAME = a=b \nK=v"},
                                {"app_deploy_cmds", " npm ci \n\n npm run build"}}));
  // A kind that doesn't belong to the runtime falls back: "wsgi" with node becomes "custom".
  EXPECT_EQ(app.Kind, "custom");
  // Lines with an empty name or without an equals sign are skipped. The split is at the first
  // equals sign, so " NAME = a=b " gives the name "NAME" and the value " a=b": the name is
  // trimmed, while the value keeps its leading blank.
  ASSERT_EQ(app.EnvVars.size(), 2u);
  EXPECT_EQ(app.EnvVars[0].Key, "NAME");
  EXPECT_EQ(app.EnvVars[0].Value, " a=b");
  EXPECT_EQ(app.DeployCmds, (std::vector<std::string>{"npm ci", "npm run build"}));
}

// Braces inside quotes or after # are not counted for Nginx, and a quote left open is reported as
// unbalanced. Apache sections must close in order, with names compared regardless of case; a
// commented closing tag closes nothing, and a tag ending in "/>" opens nothing. An unknown kind is
// accepted unchecked.
TEST(SnippetTest, Checks) {
  struct Case {
    const char* kind;
    const char* text;
    const char* err;  // empty: accepted
  } cases[] = {
      {"nginx", "location /a {\n  return 200;\n}", ""},
      {"nginx", "}", "the Nginx directives have unbalanced { } braces"},
      {"nginx", "add_header X \"{\"; # }", ""},
      {"nginx", "return 200 'open", "the Nginx directives have unbalanced { } braces"},
      {"nginx", "set $a \"x\\\"}\";", ""},
      {"apache", "<IfModule mod_rewrite.c>\nRewriteEngine On\n</ifmodule>", ""},
      {"apache", "<Directory /x>\n</Files>",
       "Apache directives: <Directory> is closed by </Files>"},
      {"apache", "</Location>", "Apache directives: unexpected </Location> with no open section"},
      {"apache", "<Location /a>\n# </Location>", "Apache directives: unclosed <Location> section"},
      {"apache", "<Foo bar/>", ""},
      {"traefik", "\n  \n", ""},
      {"traefik", "http:\n  middlewares: {}", ""},
      {"other", "}}}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ValidateSnippet(c.kind, c.text);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  // Only the fixed start of this message is compared, so the test doesn't depend on the wording of
  // the detail after it.
  auto bad = ValidateSnippet("traefik", "a: [b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the Traefik config is not valid YAML: "));
  // Line ends become plain line feeds, and blanks and empty lines at the end are dropped.
  EXPECT_EQ(NormSnippet("a\r\nb \t\n\n"), "a\nb");
}

class BuildFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *state::Store::Open(dir.path());
    sites = std::make_unique<Manager>(*store);
    // The symlink test creates its link in this directory, so it has to exist beforehand.
    std::filesystem::create_directories(home + "/www");
    cfg.Web.PHP.CGIEnabled = false;
    cfg.Web.PHP.ITKEnabled = true;
    cfg.Web.PHP.ModPHPVersion = "8.2";
    cfg.Applications.Enabled = true;
    cfg.Applications.Node.Enabled = true;
    cfg.Applications.Node.Series = {{"22", "22.1.0"}};
    // The context holds pointers to the configuration and the manager, and its plan and home
    // callbacks read the fixture's fields when called. A test can therefore change cfg or plan
    // after this point and the next build sees it.
    ctx = FormContext{
        .IsAdmin = false,
        .ActingAs = "bob",
        .Cfg = &cfg,
        .Sites = sites.get(),
        .Plan = [this](const std::string&) { return plan; },
        .AllowedIPs =
            [](const std::string&) {
              return std::vector<std::string>{"192.0.2.10", "192.0.2.11"};
            },
        .AllowedIP6s = [](const std::string&) { return std::vector<std::string>{}; },
        .Home = [this](const std::string&) { return home; },
    };
  }

  // Declaration order matters: home is built from dir, and members are destroyed in reverse, so
  // the manager goes before the store it was built on and the directory goes last.
  base::TempDir dir{"site-test"};
  std::string home = dir / "home/bob";
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> sites;
  config::Config cfg;
  model::Plan plan;
  FormContext ctx;
};

TEST_F(BuildFormTest, UserCannotChooseOwnerRootOrAddresses) {
  auto s = BuildSiteFromForm(form({{"owner", "alice"},
                                   {"domain", "Bob.Example"},
                                   {"type", "php-fpm"},
                                   {"php_handler", "cgi"},
                                   {"ip", "all"},
                                   {"enabled", "1"},
                                   {"aliases", "WWW.bob.example, x.bob.example"}}),
                             ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Owner, "bob");
  EXPECT_EQ(s->Domain, "bob.example");
  // With no root posted, the root is derived from the home and the lower-cased domain.
  EXPECT_EQ(s->Root, home + "/www/bob.example");
  EXPECT_EQ(s->Backend.PHPHandler, "fpm");  // CGI is off
  // For an ordinary account "all" doesn't mean every address: the site gets the first allowed one.
  EXPECT_EQ(s->BindIPs, (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(s->Aliases, (std::vector<std::string>{"www.bob.example", "x.bob.example"}));
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->HTTP.Canonical, "nonwww");

  // An ITK site runs the Apache module's PHP version.
  auto itk = BuildSiteFromForm(form({{"domain", "i.example"},
                                     {"type", "php-fpm"},
                                     {"php_handler", "itk"},
                                     {"php_version", "8.3"}}),
                               ctx);
  ASSERT_TRUE(itk);
  EXPECT_EQ(itk->Backend.PHPVersion, "8.2");

  // A redirect is permanent unless the form asks for a temporary one.
  for (auto [code, want] : {std::pair{"302", 302}, {"307", 301}, {"", 301}}) {
    // Only "302" is taken as temporary; "307" and an empty code both end as 301.
    auto red = BuildSiteFromForm(form({{"domain", "r.example"},
                                       {"type", "redirect"},
                                       {"redirect_to", "https://target.example/a%20b?x=1"},
                                       {"redirect_code", code}}),
                                 ctx);
    ASSERT_TRUE(red) << red.error().message();
    EXPECT_EQ(red->Backend.RedirectCode, want);
    EXPECT_EQ(red->Backend.RedirectTo, "https://target.example/a%20b?x=1");
  }

  // The "sibling" root begins with the same characters as the home ("bob2" after "bob"), so a bare
  // text prefix check would let it through. "root outside" needs the ".." resolved before
  // comparing. The "ctrl" case shows that a semicolon falls under the same rule as line breaks.
  // "node plan" is refused because the fixture's plan is left at its defaults.
  struct Case {
    const char* name;
    Form f;
    const char* err;
  } cases[] = {
      {"root outside", form({{"domain", "a.example"}, {"root", home + "/../other"}}),
       "document root must be inside your home directory"},
      {"sibling", form({{"domain", "a.example"}, {"root", home + "2/www"}}),
       "document root must be inside your home directory"},
      {"ip", form({{"domain", "a.example"}, {"ip", "198.51.100.1"}}),
       "IP 198.51.100.1 is not allowed for your account"},
      {"ctrl", form({{"domain", "a.example"}, {"type", "proxy"}, {"proxy_pass", "http://x;"}}),
       "configuration values can't contain line breaks or control characters"},
      {"node plan", form({{"domain", "a.example"}, {"type", "app"}, {"app_runtime", "node"}}),
       "your plan doesn't allow Node applications — ask the administrator"},
      {"runtime", form({{"domain", "a.example"}, {"type", "app"}}),
       "choose an application runtime"},
      {"redirect without target", form({{"domain", "a.example"}, {"type", "redirect"}}),
       "the redirect target must be an address starting with http:// or https://"},
      {"redirect to a path",
       form({{"domain", "a.example"}, {"type", "redirect"}, {"redirect_to", "/elsewhere"}}),
       "the redirect target must be an address starting with http:// or https://"},
      {"redirect target with a variable",
       form({{"domain", "a.example"}, {"type", "redirect"}, {"redirect_to", "https://x/$host"}}),
       "the redirect target must be an address starting with http:// or https://"},
      {"output", form({{"domain", "a.example"}, {"type", "static"}, {"build_output", "a/../.."}}),
       "output directory must be a subfolder of the site (no leading / and no ..)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BuildSiteFromForm(c.f, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// An application site is never stored without the runtime that runs it, nor without an installed
// version of it: a site of type "app" with no runtime (or one of blanks) would save and start no
// application at all. The administrator is held to this as an account is.
TEST_F(BuildFormTest, AnApplicationSiteNeedsItsRuntimeAndAVersion) {
  // The default plan refuses Node to an ordinary account, so the administrator flag is what lets
  // these cases get as far as the version check.
  ctx.IsAdmin = true;
  ctx.ActingAs = "root";
  struct Case {
    const char* name;
    const char* runtime;
    bool installed;
    const char* err;  // empty: saved
  } cases[] = {
      {"no runtime", "", true, "choose an application runtime"},
      {"a blank runtime", " ", true, "choose an application runtime"},
      {"an unknown runtime", "ruby", true, "choose an application runtime"},
      {"node without a version installed", "node", false,
       "no node version is installed — add one under Web Stack → Applications"},
      {"node", "node", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because an earlier one may have emptied the list.
    cfg.Applications.Node.Series = c.installed
                                       ? std::vector<config::InstalledSeries>{{"22", "22.1.0"}}
                                       : std::vector<config::InstalledSeries>{};
    auto r = BuildSiteFromForm(form({{"domain", "n.example"},
                                     {"owner", "bob"},
                                     {"type", "app"},
                                     {"app_runtime", c.runtime},
                                     {"app_entry", "server.js"}}),
                               ctx);
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->App.Runtime, "node");
    // The form posts no series, so the installed one is filled in.
    EXPECT_EQ(r->App.Series, "22");
    // The posted type "app" comes back as a proxy backend; the runtime in App is what still marks
    // the site as an application.
    EXPECT_EQ(r->Backend.Type, "proxy");
  }
}

TEST_F(BuildFormTest, SymlinkRootAndAdministrator) {
  // As text, the root below lies inside the home, but the link leads to /etc, so the check has to
  // follow links and not just compare paths.
  std::filesystem::create_symlink("/etc", home + "/www/escape");
  auto f = form({{"domain", "a.example"}, {"root", home + "/www/escape/x"}});
  auto r = BuildSiteFromForm(f, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "document root must be inside your home directory");

  ctx.IsAdmin = true;
  ctx.ActingAs = "root";
  // Added only after the account's attempt, these fields now count because the administrator flag
  // is set.
  f.Add("owner", "bob");
  f.Add("ip", "all");
  auto admin = BuildSiteFromForm(f, ctx);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Owner, "bob");
  // The administrator's root is kept as typed, with the link not replaced by its target.
  EXPECT_EQ(admin->Root, home + "/www/escape/x");
  // For an administrator "all" is stored as an empty list, where an ordinary account got a single
  // address.
  EXPECT_TRUE(admin->BindIPs.empty());
}

TEST_F(BuildFormTest, EditingLoadsAndChecksOwner) {
  model::Site s;
  s.Owner = "root";
  s.Domain = "owned.example";
  ASSERT_TRUE(sites->Create(s));
  // A posted id loads the stored site, and its owner is checked against the account acted for:
  // "bob" may not edit a site of "root".
  auto other = BuildSiteFromForm(form({{"id", "owned.example"}, {"domain", "x.example"}}), ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "forbidden");

  // ActingAs stays "bob", so it is the flag alone that opens the other owner's site.
  ctx.IsAdmin = true;
  auto edit = BuildSiteFromForm(form({{"id", "owned.example"},
                                      {"domain", "x.example"},
                                      {"type", "app"},
                                      {"app_runtime", "node"},
                                      {"app_workers", "9"}}),
                                ctx);
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ(edit->Domain, "owned.example");  // the form never renames a site
  EXPECT_EQ(edit->Backend.Type, "proxy");
  EXPECT_EQ(edit->App.Series, "22");
  // The plan's worker limit binds an administrator's edit as well. The posted 9 is lowered to 4
  // and the build still succeeds, with no error raised.
  plan.MaxAppWorkers = 4;
  edit = BuildSiteFromForm(form({{"id", "owned.example"},
                                 {"type", "app"},
                                 {"app_runtime", "node"},
                                 {"app_workers", "9"}}),
                           ctx);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->App.Workers, 4);
}

}  // namespace
}  // namespace panel::site
