#include "internal/model/site.h"

#include <gtest/gtest.h>

#include "internal/codec/codec.h"

namespace panel::model {
namespace {

using namespace std::chrono_literals;

Site fullSite() {
  Site s;
  s.ID = "example.com";
  s.Owner = "alice";
  s.Kind = "main";
  s.Domain = "example.com";
  s.Aliases = {"www.example.com"};
  s.Enabled = true;
  s.BindIPs = {"192.0.2.1"};
  s.Created = *base::Time::ParseRFC3339("2026-03-04T05:06:07+02:00");
  s.Root = "/home/alice/www/example.com";
  s.Index = {"index.php", "index.html"};
  s.Backend = {"php-fpm", "8.3", "fpm", "", false, "", 301};
  s.TLS.Mode = "letsencrypt";
  s.TLS.HSTSMaxAge = 15552000;
  s.TLS.Certs = {{"c1", "letsencrypt", "LE", "/c.pem", "/k.pem", "", "", {}}};
  s.TLS.ActiveID = "c1";
  s.HTTP.Canonical = "nonwww";
  s.HTTP.Redirects = {{"/old", "/new", 301}};
  s.HTTP.ErrorPages = {{404, "/404.html"}, {500, "/500.html"}};
  s.HTTP.Headers = {{"X-A", "1"}};
  s.PHP.MemoryLimitMB = 256;
  s.Logs = {true, "/a.log", "/e.log", "combined", "day", 7, {}};
  s.Limits.StaticExts = "css|js";
  s.Security.ModSecurity = true;
  s.Custom.NginxCustom = "location /x {}\n";
  s.Traefik.AllowIPs = {"10.0.0.0/8"};
  s.App = {"python",  "3.12", "wsgi",       "app:app",          3,
           {"flask"}, {},     {{"K", "V"}}, {{"/s", "static"}}, ""};
  s.Build.Output = "dist";
  s.AppDisabled = true;
  return s;
}

TEST(Site, RoundTripsAndNeverStoresAppDisabled) {
  Site in = fullSite();
  std::string text = codec::EncodeTOML(in);
  EXPECT_EQ(text.find("AppDisabled"), std::string::npos);
  EXPECT_EQ(text.find("app_disabled"), std::string::npos);
  EXPECT_NE(text.find("[http.error_pages]\n    404 = \"/404.html\"\n"), std::string::npos) << text;
  Site out;
  ASSERT_TRUE(codec::DecodeTOML(text, out));
  EXPECT_FALSE(out.AppDisabled);
  EXPECT_EQ(codec::EncodeTOML(out), text);
  EXPECT_EQ(out.HTTP.ErrorPages.at(500), "/500.html");
  EXPECT_EQ(out.App.EnvVars.at(0).Value, "V");

  // A file without app or build tables reads with empty settings.
  Site bare;
  ASSERT_TRUE(codec::DecodeTOML("id = \"a\"\n[backend]\ntype = \"proxy\"\n", bare));
  EXPECT_TRUE(bare.App.Runtime.empty());
  EXPECT_TRUE(bare.Build.Command.empty());
  EXPECT_FALSE(bare.IsApp());
}

TEST(Site, ServedRootJoinsTheBuildOutputOfStaticSites) {
  struct Case {
    const char* name;
    const char* type;
    const char* output;
    const char* want;
  } cases[] = {
      {"static with output", "static", "dist", "/srv/a/dist"},
      {"dotted output", "static", "./dist/", "/srv/a/dist"},
      {"no output", "static", "", "/srv/a"},
      {"php site ignores output", "php-fpm", "dist", "/srv/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    s.Root = "/srv/a";
    s.Backend.Type = c.type;
    s.Build.Output = c.output;
    EXPECT_EQ(s.ServedRoot(), c.want);
  }
}

TEST(Site, ApplicationAndBuildQueries) {
  Site s;
  s.Backend.Type = "proxy";
  EXPECT_FALSE(s.IsApp());  // a plain reverse proxy
  s.App.Runtime = "node";
  EXPECT_TRUE(s.IsApp());
  EXPECT_FALSE(s.AppReady());
  s.App.Series = "22";
  EXPECT_FALSE(s.AppReady());
  s.App.Entry = "server.js";
  EXPECT_TRUE(s.AppReady());

  s.Backend.Type = "static";
  EXPECT_FALSE(s.IsStaticBuild());
  s.Build.Command = "npm run build";
  EXPECT_TRUE(s.IsStaticBuild());

  s.Domain = "a.example";
  EXPECT_EQ(s.ServerNames(), std::vector<std::string>{"a.example"});
  s.Aliases = {"b", "c"};
  EXPECT_EQ(s.ServerNames(), (std::vector<std::string>{"a.example", "b", "c"}));
}

TEST(SiteLogs, RotationPeriodAndKeep) {
  struct Case {
    const char* period;
    std::chrono::nanoseconds want;
  } cases[] = {{"hour", 1h},   {"day", 24h}, {"month", 720h},
               {"week", 168h}, {"", 168h},   {"Day", 168h}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    SiteLogs l;
    l.RotatePeriod = c.period;
    EXPECT_EQ(l.RotateEvery(), c.want);
  }
  SiteLogs l;
  EXPECT_EQ(l.KeepN(), 5);
  l.RotateKeep = -1;
  EXPECT_EQ(l.KeepN(), 5);
  l.RotateKeep = 9;
  EXPECT_EQ(l.KeepN(), 9);
}

TEST(PHPSettings, WithDefaultsFillsOnlyUnsetValues) {
  PHPSettings site;
  site.MemoryLimitMB = -1;
  site.DisplayErrors = false;
  site.DateTimezone = "UTC";
  PHPSettings defaults;
  defaults.UploadMaxMB = 64;
  defaults.DefaultCharset = "UTF-8";
  defaults.MemoryLimitMB = 128;
  defaults.DisplayErrors = true;
  defaults.DateTimezone = "Europe/Berlin";
  PHPSettings got = site.WithDefaults(defaults);
  EXPECT_EQ(got.UploadMaxMB, 64);
  EXPECT_EQ(got.DefaultCharset, "UTF-8");
  EXPECT_EQ(got.MemoryLimitMB, -1);  // negative numbers stay
  EXPECT_FALSE(got.DisplayErrors);
  EXPECT_EQ(got.DateTimezone, "UTC");
}

TEST(PHPSettings, DirectivesListOnlyTheSetValuesInOrder) {
  EXPECT_EQ(PHPSettings{}.Directives(), (std::vector<PHPDirective>{{"display_errors", "Off"}}));

  PHPSettings p;
  p.MemoryLimitMB = 256;
  p.DisplayErrors = true;
  EXPECT_EQ(p.Directives(),
            (std::vector<PHPDirective>{{"memory_limit", "256M"}, {"display_errors", "On"}}));

  PHPSettings all{64, 65, 66, false, "E_ALL", 30, "UTF-8", 2, "UTC", 9};
  EXPECT_EQ(all.Directives(), (std::vector<PHPDirective>{
                                  {"upload_max_filesize", "64M"},
                                  {"post_max_size", "65M"},
                                  {"memory_limit", "66M"},
                                  {"display_errors", "Off"},
                                  {"error_reporting", "E_ALL"},
                                  {"max_input_time", "30"},
                                  {"default_charset", "UTF-8"},
                                  {"opcache.revalidate_freq", "2"},
                                  {"date.timezone", "UTC"},
                              }));
}

}  // namespace
}  // namespace panel::model
