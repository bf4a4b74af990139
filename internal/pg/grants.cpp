// Access levels: one record of assignments per account ("pggrants"/<account>), and the rebuild
// that makes a database's grants match it exactly: every right of the account's login roles
// there is stripped, then what the record says is granted, in one transaction.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"

namespace panel::pg {
namespace {

constexpr std::string_view kGrantKind = "pggrants";

std::string tablePrivs(const Privs& p) {
  std::vector<std::string> v;
  if (p.Select) v.emplace_back("SELECT");
  if (p.Insert) v.emplace_back("INSERT");
  if (p.Update) v.emplace_back("UPDATE");
  if (p.Delete) v.emplace_back("DELETE");
  if (p.Truncate) v.emplace_back("TRUNCATE");
  if (p.DDL) {
    v.emplace_back("REFERENCES");
    v.emplace_back("TRIGGER");
  }
  return join(v, ", ");
}

std::string seqPrivs(const Privs& p) {
  if (!p.Select && !p.Insert && !p.Update && !p.DDL) return "";
  if (p.Insert || p.Update || p.DDL) return "USAGE, SELECT, UPDATE";
  return "USAGE, SELECT";
}

}  // namespace

std::string Privs::summary() const {
  std::vector<std::string> v;
  if (Select) v.emplace_back("SELECT");
  if (Insert) v.emplace_back("INSERT");
  if (Update) v.emplace_back("UPDATE");
  if (Delete) v.emplace_back("DELETE");
  if (Truncate) v.emplace_back("TRUNCATE");
  if (DDL) v.emplace_back("DDL");
  if (Temp) v.emplace_back("TEMP");
  return join(v, ", ");
}

Privs privsFor(std::string_view level, const Privs& flags) {
  if (level == "owner") return {true, true, true, true, true, true, true};
  if (level == "readwrite") return {true, true, true, true, false, false, true};
  if (level == "readonly") return {.Select = true};
  return flags;
}

std::string DBGrant::Label() const {
  if (Level == "owner") return "Owner (full)";
  if (Level == "readwrite") return "Read & write";
  if (Level == "readonly") return "Read-only";
  std::string s = P.summary();
  return s.empty() ? "Custom" : "Custom: " + s;
}

std::string DBGrant::ShortLabel() const {
  if (Level == "owner") return "owner";
  if (Level == "readwrite") return "read/write";
  if (Level == "readonly") return "read-only";
  return "custom";
}

void writeStrip(std::string& out, std::string_view db, std::string_view role,
                const std::vector<std::string>& creators) {
  std::string r = quoteIdent(role);
  out += fmt::format(
      "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM {0};\n"
      "REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM {0};\n"
      "REVOKE ALL ON SCHEMA public FROM {0};\n"
      "REVOKE ALL ON DATABASE {1} FROM {0};\n",
      r, quoteIdent(db));
  for (const std::string& c : creators) {
    out += fmt::format(
        "ALTER DEFAULT PRIVILEGES FOR ROLE {0} IN SCHEMA public REVOKE ALL ON TABLES FROM {1};\n"
        "ALTER DEFAULT PRIVILEGES FOR ROLE {0} IN SCHEMA public REVOKE ALL ON SEQUENCES FROM "
        "{1};\n",
        quoteIdent(c), r);
  }
}

void writeGrant(std::string& out, std::string_view db, std::string_view role, const Privs& p,
                const std::vector<std::string>& owners) {
  std::string r = quoteIdent(role), d = quoteIdent(db);
  out += fmt::format("GRANT CONNECT ON DATABASE {} TO {};\n", d, r);
  if (p.Temp) out += fmt::format("GRANT TEMPORARY ON DATABASE {} TO {};\n", d, r);
  out += fmt::format("GRANT {} ON SCHEMA public TO {};\n", p.DDL ? "USAGE, CREATE" : "USAGE", r);
  if (std::string t = tablePrivs(p); !t.empty()) {
    out += fmt::format("GRANT {} ON ALL TABLES IN SCHEMA public TO {};\n", t, r);
    for (const std::string& o : owners) {
      out += fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT {} ON TABLES TO {};\n",
          quoteIdent(o), t, r);
    }
  }
  if (std::string s = seqPrivs(p); !s.empty()) {
    out += fmt::format("GRANT {} ON ALL SEQUENCES IN SCHEMA public TO {};\n", s, r);
    for (const std::string& o : owners) {
      out += fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT {} ON SEQUENCES TO {};\n",
          quoteIdent(o), s, r);
    }
  }
}

grantStore Manager::loadGrants(std::string_view account) const {
  if (!validName(account)) return {};
  auto g = state::Load<grantStore>(store, kGrantKind, account);
  return g ? *g : grantStore{};
}

base::Result<std::string> Manager::reconcileScript(std::string_view account, std::string_view db,
                                                   const std::vector<DBGrant>& list) const {
  if (!validAccount(account) || !owns(account, db)) {
    return base::Err("database must belong to the account");
  }
  std::vector<const DBGrant*> entries;
  for (const DBGrant& g : list) {
    if (g.DB == db) entries.push_back(&g);
  }
  auto roles = Roles(account);
  std::vector<Role> logins = roles ? *roles : std::vector<Role>{};
  std::vector<std::string> creators{std::string(account)}, owners{std::string(account)};
  for (const Role& r : logins) creators.push_back(r.Full);
  for (const DBGrant* g : entries) {
    if (g->P.DDL) owners.push_back(g->Role);
  }
  std::string script;
  for (const Role& r : logins) {
    // A role that may no longer change the schema hands what it created here to the owner
    // group, so that it keeps no right the record does not show.
    bool ddl = std::any_of(entries.begin(), entries.end(),
                           [&](const DBGrant* g) { return g->Role == r.Full && g->P.DDL; });
    if (!ddl) {
      script += fmt::format("REASSIGN OWNED BY {} TO {};\n", quoteIdent(r.Full),
                            quoteIdent(account));
    }
    writeStrip(script, db, r.Full, creators);
  }
  for (const DBGrant* g : entries) writeGrant(script, db, g->Role, g->P, owners);
  if (script.empty()) return script;
  // One transaction: a failing statement leaves the rights as they were, not half stripped.
  return "BEGIN;\n" + script + "COMMIT;\n";
}

base::Result<void> Manager::reconcileDB(std::string_view account, std::string_view db,
                                        const std::vector<DBGrant>& list) {
  std::string script = TRY(reconcileScript(account, db, list));
  if (script.empty()) return {};
  base::StringWriter out;
  if (auto r = psqlSuperDB(out, db, script); !r) {
    return base::Err("{}: {}", r.error().message(), base::TrimSpace(out.str()));
  }
  return {};
}

base::Result<void> Manager::GrantDatabase(std::string_view account, std::string_view role,
                                          std::string_view db, std::string_view level,
                                          const Privs& flags, base::Writer&) {
  if (!validAccount(account) || !owns(account, role) || !owns(account, db)) {
    return base::Err("role and database must belong to the account");
  }
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  DBGrant entry{std::string(role), std::string(db), std::string(level), privsFor(level, flags)};
  auto it = std::find_if(g.Grants.begin(), g.Grants.end(),
                         [&](const DBGrant& e) { return e.Role == role && e.DB == db; });
  if (it != g.Grants.end()) {
    *it = entry;
  } else {
    g.Grants.push_back(entry);
  }
  TRY(reconcileDB(account, db, g.Grants));
  return state::Save(store, kGrantKind, account, g);
}

base::Result<void> Manager::RevokeDatabase(std::string_view account, std::string_view role,
                                           std::string_view db, base::Writer&) {
  if (!validAccount(account) || !owns(account, role) || !owns(account, db)) {
    return base::Err("role and database must belong to the account");
  }
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.Role == role && e.DB == db; });
  TRY(reconcileDB(account, db, g.Grants));
  return state::Save(store, kGrantKind, account, g);
}

std::vector<std::string> Manager::DatabasesForRole(std::string_view account,
                                                   std::string_view role) const {
  std::vector<std::string> out;
  for (const DBGrant& g : loadGrants(account).Grants) {
    if (g.Role == role) out.push_back(g.DB);
  }
  return out;
}

std::map<std::string, std::string> Manager::GrantLevels(std::string_view account,
                                                        std::string_view role) const {
  std::map<std::string, std::string> out;
  for (const DBGrant& g : loadGrants(account).Grants) {
    if (g.Role == role) out[g.DB] = g.ShortLabel();
  }
  return out;
}

void Manager::removeRoleGrants(std::string_view account, std::string_view role) {
  if (!validName(account)) return;
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.Role == role; });
  base::Ignore(state::Save(store, kGrantKind, account, g));
}

void Manager::removeDBGrants(std::string_view account, std::string_view db) {
  if (!validName(account)) return;
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.DB == db; });
  base::Ignore(state::Save(store, kGrantKind, account, g));
}

}  // namespace panel::pg
