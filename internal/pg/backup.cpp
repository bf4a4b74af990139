// Dumps and imports of account databases, the backup of an account's login roles with their
// verifiers and access levels, and the studio's import. A client that reads SQL for an
// account's database runs as the account's own system user (setpriv: initgroups, setgid,
// setuid, exec) and logs in with one of the account's roles, whoever asked for the import; no
// psql client command of the input runs (GuardedScript), and the superuser never applies an
// account's dump.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"
#include "internal/system/admin.h"
#include "internal/system/watchdog.h"

namespace panel::pg {

using namespace std::chrono_literals;

namespace {

// A reader that yields a fixed text first and then another reader.
class PrefixReader : public system::Reader {
 public:
  PrefixReader(std::string prefix, system::Reader* rest) : prefix(std::move(prefix)), rest(rest) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos < prefix.size()) {
      size_t n = std::min(buf.size(), prefix.size() - pos);
      std::memcpy(buf.data(), prefix.data() + pos, n);
      pos += n;
      return n;
    }
    return rest->Read(buf);
  }

 private:
  std::string prefix;
  size_t pos = 0;
  system::Reader* rest;
};

// The client's input, which kills the client the moment a read fails and before its input
// ends: with --single-transaction psql commits at the end of its input, and a refused line or
// a broken upload must undo what came before it, never look like the end of the file.
class KillOnFailure : public system::Reader {
 public:
  KillOnFailure(system::Reader* in, std::function<void()> kill) : in(in), kill(std::move(kill)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = in->Read(buf);
    if (!n && failure) {
      failure = base::Err(n.error());
      kill();
    }
    return n;
  }
  // The failed read's error, or success.
  const base::Result<void>& status() const { return failure; }

 private:
  system::Reader* in;
  std::function<void()> kill;
  base::Result<void> failure;
};

}  // namespace

base::Result<void> Manager::importAs(std::string_view login, std::string_view password,
                                     std::string_view db, std::string_view preamble,
                                     std::string_view sysUser, system::Reader& in) const {
  std::vector<std::string> psql{"psql", "-h", std::string(kSocketDir), "-p", std::to_string(kPort),
                                "-U", std::string(login), "-v", "ON_ERROR_STOP=1", "-qX",
                                // One transaction: an import that fails leaves the database
                                // as it was, what its dump dropped included. Query results
                                // are nobody's output.
                                "--single-transaction", "-o", "/dev/null", "-d",
                                // The database as a connection string that names only it, so
                                // that a name that looks like one ("host=...") sends the
                                // client nowhere else.
                                "dbname=" + uiConnValue(db)};
  std::vector<std::string> env = system::inheritedEnv();
  std::string prog = "psql";
  std::vector<std::string> args(psql.begin() + 1, psql.end());
  if (!sysUser.empty()) {
    auto ids = system::Lookup(sysUser);
    if (!ids) return base::Err("system user {}: {}", base::Quote(sysUser), ids.error().message());
    if (ids->UID == 0) return base::Err("refusing to run the client as root");
    prog = "setpriv";
    args = {"--reuid",       std::to_string(ids->UID),
            "--regid",       std::to_string(ids->GID),
            "--init-groups", "--"};
    args.insert(args.end(), psql.begin(), psql.end());
    env = system::mergeEnv(env, {"HOME=" + ids->Home, "USER=" + std::string(sysUser),
                                 "LOGNAME=" + std::string(sysUser)});
  }
  if (!password.empty()) env = system::mergeEnv(env, {"PGPASSWORD=" + std::string(password)});
  GuardedScript script(&in);
  PrefixReader input(std::string(preamble), &script);
  system::CountingReader counted(&input);
  auto [ctx, kill] = base::Context().WithCancel();
  KillOnFailure guarded(&counted, kill);
  base::StringWriter out;
  system::Cmd cmd{.Path = prog,
                  .Args = args,
                  .Env = env,
                  .Stdin = &guarded,
                  .Stdout = &out,
                  .Stderr = &out,
                  .Ctx = ctx};
  auto r = system::RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 20s, 600s);
  if (!script.status()) return base::Err("import refused: {}", script.status().error().message());
  if (!guarded.status()) return base::Err(guarded.status().error());
  if (!r) {
    std::string_view said = base::TrimSpace(out.str());
    return base::Err("{}", said.empty() ? r.error().message() : std::string(said));
  }
  return {};
}

base::Result<void> Manager::UIImport(const Identity& id, std::string_view db, system::Reader& in,
                                     std::string_view sysUser) const {
  if (!id.Admin) {
    if (sysUser.empty()) return base::Err("an account's import needs its system user");
    return importAs(id.Role, id.Password, db, "", sysUser, in);
  }
  // An administrator's import into an account's database runs as that account, as its restore
  // does: what the dump makes belongs to the account, never to postgres.
  std::vector<std::string> accounts = accountNames();
  for (const std::string& account : accounts) {
    if (!ownedBy(db, account, accounts)) continue;
    if (!validAccount(account) || !validName(db))
      return base::Err("refusing to import into {}", base::Quote(db));
    return importConfined(account, account, db, in);
  }
  return importAs("postgres", "", db, "", "", in);
}

base::Result<void> Manager::DumpForBackup(std::string_view database, base::Writer& w) const {
  if (isSystemDB(database) || !validName(database)) {
    return base::Err("refusing to dump {}", base::Quote(database));
  }
  db::GzipWriter gz(&w);
  system::CountingWriter counted(&gz);
  base::StringWriter errs;
  system::Cmd cmd{.Path = "sudo",
                  // With its own DROP ... IF EXISTS statements, so that the dump goes back
                  // into the database it came from as well as into an empty one.
                  .Args = {"-u", "postgres", "--", "pg_dump", "--no-owner", "--no-privileges",
                           "--clean", "--if-exists", "--", std::string(database)},
                  .Stdout = &counted,
                  .Stderr = &errs};
  if (auto r = system::RunWithStallWatchdog(
          cmd, [&] { return counted.N(); }, 20s, 600s);
      !r) {
    std::string_view e = base::TrimSpace(errs.str());
    return base::Err("pg_dump {}: {}", database, e.empty() ? r.error().message() : std::string(e));
  }
  return gz.Finish();
}

std::vector<BackupRole> Manager::BackupRoles(std::string_view account) const {
  auto rows = psqlExec(
      "",
      "SELECT rolname, rolconnlimit, COALESCE(rolpassword,'') FROM pg_authid WHERE rolcanlogin");
  if (!rows) return {};
  std::vector<std::string> accounts = accountNames();
  grantStore g = loadGrants(account);
  std::vector<BackupRole> out;
  for (const std::string& row : *rows) {
    auto parts = split(row, '|', 3);
    if (!ownedBy(parts[0], account, accounts)) continue;
    BackupRole b;
    b.Login = parts[0].substr(account.size() + 1);
    if (parts.size() > 1) {
      try {
        b.ConnLim = std::stoi(parts[1]);
      } catch (...) {
        b.ConnLim = 0;
      }
    }
    if (parts.size() > 2) b.Password = parts[2];
    for (const DBGrant& e : g.Grants) {
      if (e.Role != parts[0] || !ownedBy(e.DB, account, accounts)) continue;
      b.Grants.push_back({e.DB.substr(account.size() + 1), e.Level, e.P});
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string backupRolesJSON(const std::vector<BackupRole>& roles) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const BackupRole& r : roles) {
    nlohmann::ordered_json o;
    o["login"] = r.Login;
    o["conn_lim"] = r.ConnLim;
    o["password"] = r.Password;
    if (!r.Grants.empty()) {
      nlohmann::ordered_json gs = nlohmann::ordered_json::array();
      for (const RoleGrant& g : r.Grants) {
        nlohmann::ordered_json j;
        j["db"] = g.DB;
        if (!g.Level.empty()) j["level"] = g.Level;
        j["privs"] = {{"Select", g.P.Select}, {"Insert", g.P.Insert},     {"Update", g.P.Update},
                      {"Delete", g.P.Delete}, {"Truncate", g.P.Truncate}, {"DDL", g.P.DDL},
                      {"Temp", g.P.Temp}};
        gs.push_back(j);
      }
      o["grants"] = gs;
    }
    arr.push_back(o);
  }
  return arr.dump(2);
}

base::Result<std::vector<BackupRole>> parseBackupRolesJSON(std::string_view text) {
  nlohmann::json j = base::ParseJSONText(text, false);
  if (j.is_discarded() || !j.is_array()) return base::Err("roles.json: not a JSON array");
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<BackupRole> out;
  for (const auto& o : j) {
    if (!o.is_object()) continue;
    BackupRole r;
    r.Login = str(o, "login");
    r.Password = str(o, "password");
    if (auto it = o.find("conn_lim"); it != o.end() && it->is_number_integer()) {
      r.ConnLim = it->get<int>();
    }
    if (auto gs = o.find("grants"); gs != o.end() && gs->is_array()) {
      for (const auto& g : *gs) {
        if (!g.is_object()) continue;
        RoleGrant rg{str(g, "db"), str(g, "level"), {}};
        if (auto p = g.find("privs"); p != g.end() && p->is_object()) {
          for (const auto& [k, v] : p->items()) {
            if (!v.is_boolean()) continue;
            bool b = v.get<bool>();
            std::string key = k;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == "select") rg.P.Select = b;
            if (key == "insert") rg.P.Insert = b;
            if (key == "update") rg.P.Update = b;
            if (key == "delete") rg.P.Delete = b;
            if (key == "truncate") rg.P.Truncate = b;
            if (key == "ddl") rg.P.DDL = b;
            if (key == "temp") rg.P.Temp = b;
          }
        }
        r.Grants.push_back(std::move(rg));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<void> Manager::EnsureDatabase(std::string_view account, std::string_view shortName,
                                           base::Writer& out) {
  if (!validAccount(account) || !validName(shortName)) return base::Err("invalid name");
  std::string full = std::string(account) + "_" + std::string(shortName);
  auto rows = TRY(psqlExec("", "SELECT 1 FROM pg_database WHERE datname = " + quoteLiteral(full)));
  if (!rows.empty()) return {};
  return CreateDatabase(account, shortName, out);
}

base::Result<void> Manager::RestoreImport(std::string_view account, std::string_view role,
                                          std::string_view database, const std::string& home,
                                          system::Reader& in) {
  if (!validAccount(account) || isSystemDB(database) || !owns(account, database)) {
    return base::Err("refusing to import into {}", base::Quote(database));
  }
  db::MaybeGunzipReader plain(&in);
  std::string sysUser(account);
  bool roleOK = !role.empty() && owns(account, role);
  if (roleOK) {
    if (std::string pw = ReadPgpassPassword(home, role); !pw.empty()) {
      auto r = importAs(role, pw, database, "", sysUser, plain);
      if (!plain.status()) return base::Err("{}", plain.status().error().message());
      return r;
    }
  }
  auto r = importConfined(account, roleOK ? role : account, database, plain);
  if (!plain.status()) return base::Err("{}", plain.status().error().message());
  return r;
}

base::Result<void> Manager::importConfined(std::string_view account, std::string_view target,
                                           std::string_view database, system::Reader& in) const {
  // A confined role: a temporary login that is a member of the target identity only, with a
  // name no account can own (no account name holds "-").
  base::NullWriter quietGroup;
  TRY(ensureOwnerGroup(quietGroup, account));
  std::string confined = "panel-import-" + base::HexEncode(base::RandomBytes(6));
  std::string pw = TRY(genPassword());
  base::NullWriter quietCreate;
  if (auto r = psqlSuper(
          quietCreate,
          fmt::format("CREATE ROLE {} LOGIN PASSWORD {} NOSUPERUSER NOCREATEDB "
                      "NOCREATEROLE NOREPLICATION NOBYPASSRLS CONNECTION LIMIT -1 IN ROLE "
                      "{};\n",
                      quoteIdent(confined), quoteLiteral(pw), quoteIdent(target)));
      !r) {
    return base::Err("confined import role: {}", r.error().message());
  }
  auto r = importAs(confined, pw, database, fmt::format("SET ROLE {};\n", quoteIdent(target)),
                    account, in);
  base::NullWriter quiet;
  base::Ignore(psqlSuperDB(quiet, database,
                           fmt::format("REASSIGN OWNED BY {0} TO {1}; DROP OWNED BY {0};\n",
                                       quoteIdent(confined), quoteIdent(target))));
  base::Ignore(psqlSuper(quiet, fmt::format("DROP ROLE IF EXISTS {};\n", quoteIdent(confined))));
  return r;
}

namespace {

// A DO block of body, dollar-quoted with a tag the body does not hold: a restored password
// with "$$" in it would otherwise end the block where it stands.
std::string doBlock(std::string_view body) {
  std::string tag = "$panel$";
  for (int i = 1; body.find(tag) != std::string_view::npos; ++i) tag = fmt::format("$panel{}$", i);
  return fmt::format("DO {0}{1}{0};\n", tag, body);
}

}  // namespace

base::Result<void> Manager::RestoreRoles(std::string_view account,
                                         const std::vector<BackupRole>& roles, base::Writer& out) {
  if (!validAccount(account)) return {};
  for (const BackupRole& r : roles) {
    std::string full = std::string(account) + "_" + r.Login;
    if (!validName(r.Login) || !validName(full) || !owns(account, full)) continue;
    std::string limit =
        r.ConnLim > 0 ? fmt::format("CONNECTION LIMIT {}", r.ConnLim) : "CONNECTION LIMIT -1";
    std::string pw = r.Password;
    if (pw.empty()) pw = TRY(genPassword());
    TRY(psqlSuper(out, doBlock(fmt::format(
                           "BEGIN\n  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) "
                           "THEN\n    CREATE ROLE {} LOGIN PASSWORD {}\n      NOSUPERUSER "
                           "NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS {};\n  END IF;\nEND",
                           quoteLiteral(full), quoteIdent(full), quoteLiteral(pw), limit))));
  }
  return {};
}

void Manager::RestoreGrants(std::string_view account, const std::vector<BackupRole>& roles,
                            base::Writer& out) {
  if (!validAccount(account)) return;
  for (const BackupRole& r : roles) {
    if (!validName(r.Login)) continue;
    std::string role = std::string(account) + "_" + r.Login;
    for (const RoleGrant& g : r.Grants) {
      std::string db = std::string(account) + "_" + g.DB;
      if (auto res = GrantDatabase(account, role, db, g.Level, g.P, out); !res) {
        logLine(out, fmt::format("!! grant {} → {}: {}", role, db, res.error().message()));
      }
    }
  }
}

}  // namespace panel::pg
