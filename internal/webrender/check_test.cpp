/*
 * Runs tables of inputs through CheckCustomDirectives and CheckSite and compares the error text
 * that comes back. The two directive tables pass owner text in the nginx or Apache dialect and
 * expect either acceptance or one exact message. The site table starts from a site that passes,
 * copies it for each row, spoils the copy through a small function and expects the message to
 * begin with the spoiled field. Rows share no state that changes, so their order doesn't matter
 * and a new row can be added on its own.
 */
#include "internal/webrender/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/webrender/sandbox_testing.h"

namespace panel::webrender {
namespace {

using ::testing::HasSubstr;

// Each directive is read as the server reads it and kept only when it is on the list; the
// attacks below all ran a program as root, wrote a root file or reached beyond the site before.
TEST(CustomDirectives, KeepOnlyAllowedDirectivesAsTheServersReadThem) {
  struct Case {
    // Tells the rows apart in a failure report, since every row fails at the same source line of
    // the loop.
    const char* name;
    // Decides how the same characters are split. For Apache a backslash before a line feed joins
    // two lines, so "Error\" and "Log" become ErrorLog; for nginx the words end at ";" or at a
    // brace that opens a block, and line feeds are plain blanks.
    Dialect dialect;
    // A std::string and not a C string because the NUL row needs its length: 14 characters, a line
    // feed and the NUL make 16 bytes. Built from a plain pointer, the text would end after 15
    // bytes and the control character would never reach the check.
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"nginx ordinary", Dialect::kNginx,
       "# headers\nadd_header X-A \"1\";\nlocation /x {\n    return 204;\n}\n"
       "location ~* \\.(css|js)$ { expires 7d; add_header Cache-Control \"public\"; }\n"
       "location /old { rewrite ^/old/(.*)$ /new/$1 permanent; }\n"
       "if ($http_user_agent ~* \"bot\") { return 403; }\n"
       "location /a { limit_except GET { deny all; } }\n"
       "add_header X-B '${host} #not-a-comment';  # a comment } {\n",
       ""},
      {"apache ordinary", Dialect::kApache,
       "Header set X-A \"1\"\n<Location \"/x\">\n    Require all granted\n</Location>\n"
       "<IfModule mod_expires.c>\n  ExpiresActive On\n  ExpiresByType text/css \"access plus 1 "
       "week\"\n</IfModule>\nRedirect 301 /old https://example.org/new\n"
       "ErrorDocument 404 /404.html\nOptions -Indexes +SymLinksIfOwnerMatch\n"
       "AddOutputFilterByType DEFLATE text/html\n<FilesMatch \"\\.(ini|log)$\">\n"
       "    Require all denied\n</FilesMatch>\n# a comment: ErrorLog |/bin/sh\n",
       ""},
      // The attacks of the issue: continuation and carriage return hid a piped log.
      {"apache piped log after a continuation", Dialect::kApache,
       "Header set X 1\nErrorLog \\\n|/home/alice/pwn",
       "custom directives line 2: ErrorLog is not allowed"},
      {"apache continuation joins a directive name", Dialect::kApache,
       "Error\\\nLog |/home/alice/pwn", "custom directives line 1: ErrorLog is not allowed"},
      {"apache continuation inside a comment stays a comment", Dialect::kApache,
       "# note \\\nErrorLog |/home/alice/pwn\nHeader set X 1", ""},
      {"apache doubled backslash at the end", Dialect::kApache,
       "Header set X a\\\\\nHeader set Y b", "custom directives line 1: ends in two backslashes"},
      {"apache carriage return", Dialect::kApache, "ErrorLog\r|/home/alice/pwn",
       "custom directives line 1: holds a carriage return"},
      {"nginx carriage return", Dialect::kNginx, "add_header X 1;\r\naccess_log /etc/x;",
       "custom directives line 1: holds a carriage return"},
      {"nginx log into a root login script", Dialect::kNginx,
       "access_log /etc/profile.d/zz-panel.sh;",
       "custom directives line 1: access_log is not allowed"},
      {"nginx log hidden in a quoted name", Dialect::kNginx,
       "add_header X 1;\n\"access_log\" /etc/x;",
       "custom directives line 2: access_log is not allowed"},
      {"nginx log split by an escape", Dialect::kNginx, "access\\_log /etc/x;",
       "custom directives line 1: access\\_log is not allowed"},
      {"nginx log inside a location", Dialect::kNginx, "location / {\n  error_log /etc/x;\n}",
       "custom directives line 2: error_log is not allowed"},
      {"nginx log after a quoted brace", Dialect::kNginx, "add_header X \"}\";\nerror_log /etc/x;",
       "custom directives line 2: error_log is not allowed"},
      {"apache piped log", Dialect::kApache, "Header set X 1\nCustomLog \"|/bin/sh -c id\" common",
       "custom directives line 2: CustomLog is not allowed"},
      {"nginx piped log", Dialect::kNginx, "access_log \"|/bin/sh\";",
       "custom directives line 1: access_log is not allowed"},
      {"Include", Dialect::kApache, "Include /etc/shadow",
       "custom directives line 1: Include is not allowed"},
      {"IncludeOptional", Dialect::kApache, "  includeoptional /home/x/*.conf",
       "custom directives line 1: includeoptional is not allowed"},
      {"nginx include", Dialect::kNginx, "include /etc/nginx/x.conf;",
       "custom directives line 1: include is not allowed"},
      {"LoadModule", Dialect::kApache, "LoadModule x_module /tmp/x.so",
       "custom directives line 1: LoadModule is not allowed"},
      {"LoadFile", Dialect::kApache, "LoadFile /tmp/x.so",
       "custom directives line 1: LoadFile is not allowed"},
      {"nginx load_module", Dialect::kNginx, "load_module /tmp/x.so;",
       "custom directives line 1: load_module is not allowed"},
      {"Directory /", Dialect::kApache, "<Directory />\nRequire all granted\n</Directory>",
       "custom directives line 1: <Directory> is not allowed"},
      {"DirectoryMatch", Dialect::kApache, "<DirectoryMatch \"^/\">",
       "custom directives line 1: <DirectoryMatch> is not allowed"},
      {"apache expression reads a file", Dialect::kApache,
       "<If \"file('/home/bob/www/wp-config.php') =~ /DB/\">\n</If>",
       "custom directives line 1: <If> is not allowed"},
      {"apache header expression", Dialect::kApache,
       "Header set X \"expr=file('/home/bob/www/wp-config.php')\"",
       "custom directives line 1: an expression (expr=) is not allowed"},
      {"apache variable", Dialect::kApache, "${X}Log /tmp/x",
       "custom directives line 1: a ${...} variable is not allowed"},
      {"apache another account's pool", Dialect::kApache,
       "<FilesMatch \"\\.php$\">\nSetHandler "
       "\"proxy:unix:/run/panel/php/bob/b.sock|fcgi://localhost\"\n</FilesMatch>",
       "custom directives line 2: SetHandler is not allowed"},
      {"apache FastCGI parameter", Dialect::kApache,
       "ProxyFCGISetEnvIf \"true\" PHP_ADMIN_VALUE \"open_basedir=/\"",
       "custom directives line 1: ProxyFCGISetEnvIf is not allowed"},
      {"apache rewrite names a file outside the site", Dialect::kApache,
       "RewriteEngine On\nRewriteRule ^/x$ /home/bob/www/wp-config.php",
       "custom directives line 1: RewriteEngine is not allowed"},
      {"apache alias", Dialect::kApache, "Alias /x /home/bob",
       "custom directives line 1: Alias is not allowed"},
      {"nginx alias", Dialect::kNginx, "location /x { alias /home/bob/; }",
       "custom directives line 1: alias is not allowed"},
      {"nginx another account's pool", Dialect::kNginx,
       "location ~ \\.php$ { fastcgi_pass unix:/run/panel/php/bob/b.sock; }",
       "custom directives line 1: fastcgi_pass is not allowed"},
      {"nginx FastCGI parameter", Dialect::kNginx,
       "fastcgi_param PHP_ADMIN_VALUE \"open_basedir=/\";",
       "custom directives line 1: fastcgi_param is not allowed"},
      {"nginx exec", Dialect::kNginx, "perl_set $x 'sub { exec(\"id\") }';",
       "custom directives line 1: perl_set is not allowed"},
      {"apache ExecCGI", Dialect::kApache, "Options +ExecCGI",
       "custom directives line 1: Options +ExecCGI is not allowed"},
      {"apache Includes", Dialect::kApache, "Options Indexes Includes",
       "custom directives line 1: Options Includes is not allowed"},
      {"apache links to any owner's file", Dialect::kApache,
       "<Location \"/\">\n  Options +FollowSymLinks\n</Location>",
       "custom directives line 2: Options +FollowSymLinks is not allowed"},
      {"nginx links to any owner's file", Dialect::kNginx, "disable_symlinks off;",
       "custom directives line 1: disable_symlinks is not allowed"},
      {"apache filter program", Dialect::kApache, "SetOutputFilter DEFLATE;myfilter",
       "custom directives line 1: the output filter myfilter is not allowed"},
      {"apache program rewrite map", Dialect::kApache, "RewriteMap m prg:/bin/sh",
       "custom directives line 1: RewriteMap is not allowed"},
      {"apache external filter", Dialect::kApache, "ExtFilterDefine f cmd=/bin/sh",
       "custom directives line 1: ExtFilterDefine is not allowed"},
      {"apache CGI alias", Dialect::kApache, "ScriptAlias /c/ /usr/bin/",
       "custom directives line 1: ScriptAlias is not allowed"},
      // A "{" after an escaped "$", or after a blank, opens a block for nginx.
      {"nginx block behind an escaped dollar", Dialect::kNginx,
       "location ~ \\${\nfastcgi_pass unix:/run/panel/php/bob/b.sock;\n}\nlocation /ok/ {\n}",
       "custom directives line 2: fastcgi_pass is not allowed"},
      {"nginx directive behind a variable's brace", Dialect::kNginx,
       "add_header X ${ a;\nfastcgi_param PHP_VALUE x;\n}\nlocation /ok/ { }",
       "custom directives line 2: fastcgi_param is not allowed"},
      {"nginx braces inside a word", Dialect::kNginx,
       "add_header X-A ${request_id};\nadd_header X-B a}b;", ""},
      {"nginx closes the server block", Dialect::kNginx, "}\nserver {",
       "custom directives line 1: closing the site's server block is not allowed"},
      {"nginx unclosed block", Dialect::kNginx, "location / {\n  return 204;\n",
       "custom directives: unbalanced braces"},
      {"nginx directive without its end", Dialect::kNginx, "add_header X 1",
       "custom directives line 1: a directive ends without ;"},
      {"nginx open quote", Dialect::kNginx, "add_header X \"1;\n}\nserver {",
       "custom directives: a quote is never closed"},
      {"nginx block on a plain directive", Dialect::kNginx, "add_header X 1 { }",
       "custom directives line 1: add_header takes no block"},
      {"apache closes the vhost", Dialect::kApache, "</VirtualHost>",
       "custom directives line 1: <VirtualHost> is not allowed"},
      {"apache closes a section it did not open", Dialect::kApache, "</Location>",
       "custom directives line 1: closing a block it did not open is not allowed"},
      {"apache crossed sections", Dialect::kApache, "<Location /a>\n<Files x>\n</Location>",
       "custom directives line 3: closing a block it did not open is not allowed"},
      {"apache unclosed section", Dialect::kApache, "<Location /a>\nRequire all denied",
       "custom directives: <location> is never closed"},
      {"control character", Dialect::kNginx, "add_header X \"a\x01b\";",
       "custom directives line 1: holds a control character"},
      {"NUL", Dialect::kApache, std::string("Header set X 1\n\0", 16),
       "custom directives line 2: holds a control character"},
  };
  for (const auto& c : cases) {
    // The trace lives until the end of this pass of the loop, so a failure carries the name of its
    // own row only.
    SCOPED_TRACE(c.name);
    auto r = CheckCustomDirectives(c.text, c.dialect);
    // An empty string marks acceptance, so a row that expects a refusal must spell out its
    // message; left empty, it would demand the opposite.
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result. The loop then goes on to the next row.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Ends the whole test at the first text that is accepted against expectation, because the
      // next line may read error() only from a failed result. Rows after it are not run in that
      // case.
      ASSERT_FALSE(r);
      // Compares the full message, so wording, line number and spelling are all fixed here, and a
      // reworded message needs its rows changed too. Names keep the owner's spelling
      // (includeoptional stays in lower case), and a quoted nginx name is shown without its
      // quotes. Faults found only at the end of the text, such as unbalanced braces, carry no line
      // number.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The owner's directives reach no file outside the site: an expression that reads a file, a
// path that climbs out of the root, and a variable that could carry "../" into one.
TEST(CustomDirectives, ReachNoFileOutsideTheSite) {
  // Most refusals here concern an argument of a directive that is otherwise allowed, so the
  // message names both: "rewrite ^ /$arg_p break;" gives "rewrite /$arg_p is not allowed". In the
  // Apache path messages the directive name comes out in lower case, as in "errordocument", unlike
  // the refused names of the first table.
  struct Case {
    const char* name;
    // Selects which expansions count. For Apache it is "%{", found even when a continuation splits
    // it, while the lone percent sign in "100% down" passes. For nginx it is "$" variables, judged
    // by where they stand in the path.
    Dialect dialect;
    // The position of a variable matters as much as its name. "/index.php?$query_string" passes as
    // the last argument of try_files, which is a URI, but "/x?$arg_p" before "=404" is a file name
    // and is refused. "/store/$1" passes when the rewrite's own pattern captures $1; after
    // "rewrite ^" the value comes from the enclosing if and is refused.
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"apache error text reads a file", Dialect::kApache,
       "ErrorDocument 404 \"%{file:/home/bob/backup.sql}\"",
       "custom directives line 1: a %{...} expression is not allowed"},
      {"apache expression after a continuation", Dialect::kApache,
       "ErrorDocument 404 \"%\\\n{file:/home/bob/backup.sql}\"",
       "custom directives line 1: a %{...} expression is not allowed"},
      {"apache redirect by expression", Dialect::kApache,
       "<Location /t>\n  Redirect \"https://x.test/%{file:/home/bob/backup.sql}\"\n</Location>",
       "custom directives line 2: a %{...} expression is not allowed"},
      {"apache header format", Dialect::kApache, "Header set X \"%{HOME}e\"",
       "custom directives line 1: a %{...} expression is not allowed"},
      {"apache error page above the root", Dialect::kApache,
       "ErrorDocument 404 /../../../../home/bob/backup.sql",
       "custom directives line 1: errordocument /../../../../home/bob/backup.sql (..) is not "
       "allowed"},
      {"apache fallback above the root", Dialect::kApache, "FallbackResource /../x.php",
       "custom directives line 1: fallbackresource /../x.php (..) is not allowed"},
      {"apache ordinary error pages", Dialect::kApache,
       "ErrorDocument 404 /404.html\nErrorDocument 500 \"Sorry, 100% down\"", ""},
      {"nginx try_files above the root", Dialect::kNginx,
       "location /t { try_files /../../../../home/bob/backup.sql =404; }",
       "custom directives line 1: try_files /../../../../home/bob/backup.sql is not allowed"},
      {"nginx rewrite above the root", Dialect::kNginx,
       "rewrite ^ /../../../../home/bob/backup.sql break;",
       "custom directives line 1: rewrite /../../../../home/bob/backup.sql is not allowed"},
      {"nginx rewrite from the query", Dialect::kNginx, "rewrite ^ /$arg_p break;",
       "custom directives line 1: rewrite /$arg_p is not allowed"},
      {"nginx rewrite from an if capture", Dialect::kNginx,
       "if ($args ~ p=(.*)) { rewrite ^ /$1 last; }",
       "custom directives line 1: rewrite /$1 is not allowed"},
      {"nginx try_files from a header", Dialect::kNginx, "try_files /${http_x_p} =404;",
       "custom directives line 1: try_files /${http_x_p} is not allowed"},
      {"nginx try_files file named with a query", Dialect::kNginx, "try_files /x?$arg_p =404;",
       "custom directives line 1: try_files /x?$arg_p is not allowed"},
      {"nginx dots made around the URI", Dialect::kNginx, "try_files $uri..$uri.. =404;",
       "custom directives line 1: try_files $uri..$uri.. is not allowed"},
      {"nginx error page above the root", Dialect::kNginx,
       "error_page 404 /../../home/bob/backup.sql;",
       "custom directives line 1: error_page /../../home/bob/backup.sql is not allowed"},
      {"nginx index above the root", Dialect::kNginx, "index ../../../home/bob/backup.sql;",
       "custom directives line 1: index ../../../home/bob/backup.sql is not allowed"},
      {"nginx URI variable overwritten", Dialect::kNginx, "set $uri /../x;",
       "custom directives line 1: set $uri is not allowed"},
      {"nginx file test outside the site", Dialect::kNginx,
       "if (-f /home/bob/backup.sql) { return 204; }",
       "custom directives line 1: if (-f /home/bob/backup.sql is not allowed"},
      {"nginx ordinary paths", Dialect::kNginx,
       "location / { try_files $uri $uri.html $uri/ /index.php?$query_string; }\n"
       "rewrite ^/shop/(.*)$ /store/$1 permanent;\n"
       "rewrite ^/api/(.*)$ /index.php?route=$1 last;\n"
       "rewrite ^ https://$host$request_uri redirect;\n"
       "error_page 404 /404.html;\nerror_page 500 = @oops;\nindex index.html home.php;\n"
       "location @oops { return 500; }\n"
       "if (!-f $request_filename) { return 404; }\n",
       ""},
  };
  // Works like the loop of the first table; each row brings its own dialect, so nginx and Apache
  // rows can be mixed freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows of ordinary paths put several directives into one text, so a rule that becomes too
    // strict for one of them fails the whole row. The printed message then tells which directive
    // and line it was.
    auto r = CheckCustomDirectives(c.text, c.dialect);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Guards the read of error() below and stops the test, as in the first table.
      ASSERT_FALSE(r);
      // The path is expected exactly as the owner wrote it, with its ".." steps and variables
      // unresolved, so that the owner can find it in the text.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// One bad value in each field the vhosts carry; the error names that field.
TEST(CheckSite, NamesTheFieldOfTheBadValue) {
  // The baseline has to pass in every field, because CheckSite reports the first offending one.
  // Its root is /var/www/test/site.test, which the static directory rows below rely on in their
  // expected messages.
  model::Site good = testing::PHPSite("site.test");
  // Shows that a wildcard label at the front of an alias is accepted along with a plain name.
  good.Aliases = {"www.site.test", "*.site.test"};
  good.HTTP.Headers = {{"X-Frame-Options", "DENY"}};
  // The order is source path, target and status code. The rows below spoil one of the three at a
  // time and leave the other two well formed.
  good.HTTP.Redirects = {{"/old", "https://site.test/new", 301}};
  good.HTTP.ErrorPages = {{404, "/errors/404.html"}};
  // Double quotes are allowed inside a log format, as around %r here, although a header value with
  // one is refused. The log format row is refused for its line feed.
  good.Logs.Format = "%h %l %u %t \"%r\" %>s";
  // Must hold before the table runs: with a bad baseline, rows could report the baseline's fault
  // instead of their own. ASSERT ends the test here in that case.
  ASSERT_TRUE(CheckSite(good));

  // One row: a change to a good site and the start of the message it must cause.
  struct Case {
    const char* name;
    // Takes the site by reference and changes the loop's copy in place. A function rather than a
    // field and value lets a row touch members of different types, or several at once where a
    // fault needs a setting beside it.
    std::function<void(model::Site&)> spoil;
    // Usually ends right after the field and its value, which leaves the reason free to be
    // reworded. Some rows add the reason because it is what they test, such as "outside the site's
    // folder". Values are expected escaped: a"b appears as a\"b, and a line feed as a backslash
    // and an n.
    std::string error;
  } cases[] = {
      {"domain", [](model::Site& s) { s.Domain = "a.test;"; }, "domain \"a.test;\": "},
      {"domain label", [](model::Site& s) { s.Domain = "a..test"; }, "domain \"a..test\": "},
      {"alias",
       [](model::Site& s) {
         // The good name comes first, so the check has to go through the list and quote the entry
         // that fails rather than the first one.
         s.Aliases = {"ok.test", "a b.test"};
       },
       "alias \"a b.test\": "},
      {"owner", [](model::Site& s) { s.Owner = "al/ice"; }, "owner \"al/ice\": "},
      {"redirect target",
       [](model::Site& s) {
         s.Backend.Type = "redirect";
         // nginx would replace $host with a value from the request, so a dollar sign is refused
         // even in a complete https address.
         s.Backend.RedirectTo = "https://x.test/$host";
       },
       "redirect target \"https://x.test/$host\": "},
      {"redirect target path",
       [](model::Site& s) {
         s.Backend.Type = "redirect";
         // A bare path is refused as the target of a whole-site redirect, though its characters
         // are harmless to the syntax.
         s.Backend.RedirectTo = "/x";
       },
       "redirect target \"/x\": "},
      {"redirect code",
       [](model::Site& s) {
         s.Backend.Type = "redirect";
         // A valid target leaves the code as the only fault, so the message can't come from the
         // target.
         s.Backend.RedirectTo = "https://x.test/";
         s.Backend.RedirectCode = 200;
       },
       "redirect code 200: "},
      {"site id", [](model::Site& s) { s.ID = "../x"; }, "site id \"../x\": "},
      {"bind address", [](model::Site& s) { s.BindIPs = {"1.2.3"}; }, "bind address \"1.2.3\": "},
      {"document root relative", [](model::Site& s) { s.Root = "www"; }, "document root \"www\": "},
      {"document root syntax", [](model::Site& s) { s.Root = "/var/www/a;b"; },
       "document root \"/var/www/a;b\": "},
      {"index",
       [](model::Site& s) {
         // In a server's index list a blank separates names, so "a b.html" would be read as two
         // files.
         s.Index = {"index.php", "a b.html"};
       },
       "index \"a b.html\": "},
      {"access log", [](model::Site& s) { s.Logs.Access = "/var/log/a{.log"; },
       "access log \"/var/log/a{.log\": "},
      {"error log", [](model::Site& s) { s.Logs.Error = "|/bin/sh"; }, "error log \"|/bin/sh\": "},
      {"log format", [](model::Site& s) { s.Logs.Format = "%h\n"; }, "log format \"%h\\n\": "},
      {"certificate", [](model::Site& s) { s.TLS.CertFile = "/etc/ssl/a b.crt"; },
       "certificate \"/etc/ssl/a b.crt\": "},
      {"key", [](model::Site& s) { s.TLS.KeyFile = "key.pem"; }, "key \"key.pem\": "},
      {"header name",
       [](model::Site& s) {
         s.HTTP.Headers = {{"X A", "1"}};
       },
       "header name \"X A\": "},
      {"header value",
       [](model::Site& s) {
         // The quote would end the quoted value in the configuration. The message names the header
         // itself, X-A, so that one of several headers can be found.
         s.HTTP.Headers = {{"X-A", "a\"b"}};
       },
       "header X-A \"a\\\"b\": "},
      {"redirect from",
       [](model::Site& s) {
         s.HTTP.Redirects = {{"old", "/new", 301}};
       },
       "redirect from \"old\": "},
      {"redirect to",
       [](model::Site& s) {
         // The blank would split the target into two arguments of the directive.
         s.HTTP.Redirects = {{"/old", "/n w", 301}};
       },
       "redirect to \"/n w\": "},
      {"redirect code",
       [](model::Site& s) {
         // Both paths are well formed, and the message identifies the redirect by its source path,
         // unlike the whole-site code row, which has no path to name.
         s.HTTP.Redirects = {{"/old", "/new", 200}};
       },
       "redirect \"/old\": code 200 is not a redirect"},
      {"error page code",
       [](model::Site& s) {
         s.HTTP.ErrorPages = {{200, "/e.html"}};
       },
       "error page code 200: "},
      {"error page",
       [](model::Site& s) {
         // nginx would expand $uri, so the page would depend on the request instead of being one
         // fixed path.
         s.HTTP.ErrorPages = {{404, "/e$uri"}};
       },
       "error page \"/e$uri\": "},
      {"allow override", [](model::Site& s) { s.HTTP.AllowOverride = "All\n</Directory>"; },
       "allow override \"All\\n</Directory>\": "},
      {"static URL",
       [](model::Site& s) {
         // /srv/s lies outside the site's root as well, so the expected message also fixes the
         // order: the URL is judged before the directory.
         s.App.StaticDirs = {{"static", "/srv/s"}};
       },
       "static URL \"static\": "},
      {"static directory",
       [](model::Site& s) {
         // The path has a bad character and lies outside the root too. The expected text stops
         // before the reason, so the row holds whichever of the two is reported.
         s.App.StaticDirs = {{"/s", "/srv/s;"}};
       },
       "static directory \"/srv/s;\": "},
      {"static directory of another tree",
       [](model::Site& s) {
         // The first entry lies inside the root and passes, which shows that the second is judged
         // on its own and that the rule doesn't refuse static directories as such.
         s.App.StaticDirs = {{"/s/", s.Root + "/static/"}, {"/leak/", "/etc/"}};
       },
       "static directory \"/etc/\": outside the site's folder"},
      {"static directory up out of the site",
       [](model::Site& s) {
         // The text begins with the root and a slash but leads to /var/www/test/other.test/, so
         // comparing beginnings is not enough: the ".." has to count. The message still quotes the
         // path as given.
         s.App.StaticDirs = {{"/up/", s.Root + "/../other.test/"}};
       },
       "static directory \"/var/www/test/site.test/../other.test/\": outside the site's folder"},
      {"static directory beside the site with the same start",
       [](model::Site& s) {
         // Here the root is a prefix of the text but not a parent folder: site.test-backup is a
         // sibling of site.test. The comparison has to end at a slash to tell them apart.
         s.App.StaticDirs = {{"/b/", s.Root + "-backup/"}};
       },
       "static directory \"/var/www/test/site.test-backup/\": outside the site's folder"},
      {"proxy buffer", [](model::Site& s) { s.Limits.ProxyBuffers = "8 4k;"; },
       "proxy buffer \"8 4k;\": "},
      {"static extensions", [](model::Site& s) { s.Limits.StaticExts = "css|js;"; },
       "static extensions \"css|js;\": "},
      {"php value", [](model::Site& s) { s.PHP.DateTimezone = "UTC\"\nx=1"; },
       "php value date.timezone \"UTC\\\"\\nx=1\": "},
      {"allowed address", [](model::Site& s) { s.Traefik.AllowIPs = {"10.0.0.0/8 x"}; },
       "allowed address \"10.0.0.0/8 x\": "},
      {"basic auth entry", [](model::Site& s) { s.Traefik.BasicAuth = {"u:\"p"}; },
       "basic auth entry \"u:\\\"p\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh copy. Were the damage to stay in one shared site, an earlier row's
    // fault could be reported first and hide the one under test.
    model::Site s = good;
    c.spoil(s);
    auto r = CheckSite(s);
    // Stops the test if a spoiled site is accepted, since error() is read next.
    ASSERT_FALSE(r);
    // Matches only the beginning, so the field name and the quoted value are fixed while the
    // explanation after them may change, except in the rows that spell it out.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace panel::webrender
