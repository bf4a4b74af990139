/*
 * Reads database users with their stored hashes and grants from a running server, and writes them
 * back as an SQL script. captureGrants lists the user table and asks for each kept user's grants;
 * replayGrants turns those records into statements through buildCreateUserSQL and feeds them to
 * the client in one run. Both work with root's credentials file. Neither returns an error:
 * capturing falls back to less data, and replaying reports to the log.
 */
#include "internal/db/grants.h"

#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/system/process.h"

namespace panel::db {
namespace {

// As runSQLRoot, with the output unescaped: batch mode would print "bob\_%" as "bob\\_%".
base::Result<std::string> rawSQLRoot(std::string_view family, std::string_view sql) {
  base::StringWriter out, errs;
  system::StringReader in{std::string(sql)};
  // -N leaves out the column names and -B separates fields with tabs, the form that captureGrants
  // splits.
  system::Cmd cmd{.Path = clientFor(family),
                  .Args = {"--defaults-file=" + std::string(kRootMyCnf), "-N", "-B", "--raw"},
                  .Stdin = &in,
                  .Stdout = &out,
                  .Stderr = &errs};
  if (auto r = system::RunCmd(cmd); !r) {
    return base::Err("{}: {}", r.error().message(), base::TrimSpace(errs.str()));
  }
  return out.str();
}

}  // namespace

std::vector<dbUser> captureGrants(std::string_view family) {
  std::vector<dbUser> out;
  auto table = rawSQLRoot(family, "SELECT User,Host,plugin,authentication_string FROM mysql.user;");
  if (!table) return out;
  for (std::string_view line : base::Lines(*table)) {
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      // Without a further tab the rest of the line is the last field, even when empty, so a user
      // without a hash still yields four fields.
      f.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (f.size() < 4 || f[0].empty() || isProtectedUser(f[0])) continue;
    dbUser u{f[0], f[1], f[2], f[3], {}};
    auto grants =
        rawSQLRoot(family, "SHOW GRANTS FOR " + quote(u.User) + "@" + quote(u.Host) + ";");
    // A user whose grants cannot be read is still kept, with an empty list.
    if (grants) {
      for (std::string_view g : base::Lines(*grants)) {
        std::string_view t = base::TrimSpace(g);
        // A line with IDENTIFIED is left out whole; the hash travels in Auth instead.
        if (t.empty() || t.find("IDENTIFIED") != std::string_view::npos) continue;
        u.Grants.emplace_back(t);
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::pair<std::string, bool> buildCreateUserSQL(std::string_view family, std::string_view user,
                                                std::string_view host, std::string_view plugin,
                                                std::string_view auth) {
  // The statement is built whatever the plugin, so callers have to look at this flag before they
  // run it.
  bool portable = plugin.empty() || plugin == "mysql_native_password";
  std::string pw;
  if (!auth.empty()) {
    // The two families spell a ready-made hash differently; a plain IDENTIFIED BY would hash the
    // hash again.
    pw = family == "mariadb" ? " IDENTIFIED BY PASSWORD " + quote(auth)
                             : " IDENTIFIED WITH mysql_native_password AS " + quote(auth);
  }
  // On MariaDB an existing user is replaced, while on MySQL it stays as it is.
  std::string verb = family == "mariadb" ? "CREATE OR REPLACE USER" : "CREATE USER IF NOT EXISTS";
  return {fmt::format("{} {}@{}{};", verb, quote(user), quote(host), pw), portable};
}

void replayGrants(std::string_view family, const std::vector<dbUser>& users, base::Writer& log) {
  std::string script;
  for (const dbUser& u : users) {
    auto [stmt, portable] = buildCreateUserSQL(family, u.User, u.Host, u.Plugin, u.Auth);
    // A skipped user adds neither a CREATE USER nor grants to the script, and the others carry on.
    if (!portable || isProtectedUser(u.User) || u.User.empty()) {
      base::Ignore(log.Write(fmt::format(
          "!! user '{}'@'{}' uses auth plugin {} — not portable to {}; recreate it manually\n",
          u.User, u.Host, base::Quote(u.Plugin), family)));
      continue;
    }
    // The user has to exist before its grants, so each statement goes ahead of the lines that
    // depend on it.
    script += stmt + "\n";
    for (const std::string& g : u.Grants) script += g + ";\n";
  }
  // With no users, or none that can move, the client is not started.
  if (script.empty()) return;
  script += "FLUSH PRIVILEGES;\n";
  base::StringWriter out;
  system::StringReader in{script};
  // --force makes the client go on after a failing statement, so one bad grant does not stop those
  // behind it.
  system::Cmd cmd{.Path = clientFor(family),
                  .Args = {"--defaults-file=" + std::string(kRootMyCnf), "--force"},
                  .Stdin = &in,
                  .Stdout = &out,
                  .Stderr = &out};
  if (!system::RunCmd(cmd)) {
    base::Ignore(log.Write(
        fmt::format("!! some grants could not be applied: {}\n", base::TrimSpace(out.str()))));
  }
}

}  // namespace panel::db
