// Access levels: one record of assignments per account ("pggrants"/<account>), and the rebuild
// that makes a database's grants match it exactly: every right of the account's login roles
// there is stripped, then what the record says is granted, in one transaction.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"

namespace panel::pg {
namespace {

// Turns an account's stored assignments into SQL and runs it in the database concerned.
// GrantDatabase and RevokeDatabase hold the account's lock while they load the record, change
// their copy, have reconcileDB rebuild the rights and, only when that succeeded, save the copy.
// reconcileScript puts the script together in a fixed order: ownership handed back, rights on
// schema, database and future objects stripped and granted anew, then existing tables and
// sequences compared by bit masks and corrected. The remove functions change the record alone and
// leave the cluster as it is.
constexpr std::string_view kGrantKind = "pggrants";

// The list serves both as SQL text and as the input of privMask, so its names must be those in
// kPrivBits. DDL has no table privilege of its own and becomes REFERENCES and TRIGGER; Temp adds
// nothing here, as it is a right on the database.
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

// A role that inserts into a table with a serial column has to call nextval on its sequence, so
// writing rights bring USAGE and UPDATE along. Delete, Truncate or Temp alone give no sequence
// rights, and the empty result makes writeGrant leave the statement out.
std::string seqPrivs(const Privs& p) {
  if (!p.Select && !p.Insert && !p.Update && !p.DDL) return "";
  if (p.Insert || p.Update || p.DDL) return "USAGE, SELECT, UPDATE";
  return "USAGE, SELECT";
}

}  // namespace

// This text is for display, not for SQL: DDL appears as one word here, where tablePrivs spells out
// the privileges.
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

// The positional values follow the field order of Privs: Select, Insert, Update, Delete, Truncate,
// DDL, Temp. Reordering those fields would silently change what the levels grant. "readwrite"
// therefore lacks Truncate and DDL, and flags count only for a level that is none of the three
// names.
Privs privsFor(std::string_view level, const Privs& flags) {
  if (level == "owner") return {true, true, true, true, true, true, true};
  if (level == "readwrite") return {true, true, true, true, false, false, true};
  if (level == "readonly") return {.Select = true};
  return flags;
}

// A custom entry with Select and Temp reads "Custom: SELECT, TEMP"; one with no flag set reads
// just "Custom".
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

// An empty list gives an empty string, which would break the statement around it, so callers check
// for emptiness before they use the result.
std::string identList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoteIdent(names[i]);
  }
  return out;
}

// Rights on existing tables and sequences are not touched here; writeObjectSync corrects those by
// difference.
void writeStrip(std::string& out, std::string_view db, const std::vector<std::string>& roles,
                const std::vector<std::string>& creators) {
  if (roles.empty()) return;
  std::string r = identList(roles);
  out += fmt::format(
      "REVOKE ALL ON SCHEMA public FROM {0};\n"
      "REVOKE ALL ON DATABASE {1} FROM {0};\n",
      r, quoteIdent(db));
  // PostgreSQL keeps default privileges per creating role, so a REVOKE reaches only the creators
  // named after FOR ROLE. A creator left out would go on giving the roles rights on its new
  // tables.
  if (creators.empty()) return;
  std::string c = identList(creators);
  out += fmt::format(
      "ALTER DEFAULT PRIVILEGES FOR ROLE {0} IN SCHEMA public REVOKE ALL ON TABLES FROM {1};\n"
      "ALTER DEFAULT PRIVILEGES FOR ROLE {0} IN SCHEMA public REVOKE ALL ON SEQUENCES FROM "
      "{1};\n",
      c, r);
}

void writeGrant(std::string& out, std::string_view db, const std::vector<std::string>& roles,
                const Privs& p, const std::vector<std::string>& owners) {
  if (roles.empty()) return;
  std::string r = identList(roles), d = quoteIdent(db), o = identList(owners);
  // CONNECT, and USAGE on the schema below, are granted whatever the flags say: an entry with no
  // flag set still lets the role into the database.
  out += fmt::format("GRANT CONNECT ON DATABASE {} TO {};\n", d, r);
  if (p.Temp) out += fmt::format("GRANT TEMPORARY ON DATABASE {} TO {};\n", d, r);
  out += fmt::format("GRANT {} ON SCHEMA public TO {};\n", p.DDL ? "USAGE, CREATE" : "USAGE", r);
  if (std::string t = tablePrivs(p); !t.empty()) {
    // FOR ROLE needs at least one name. These grants cover only objects the owners create later;
    // existing ones are left to writeObjectSync.
    if (!owners.empty()) {
      out += fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT {} ON TABLES TO {};\n", o, t,
          r);
    }
  }
  if (std::string s = seqPrivs(p); !s.empty()) {
    if (!owners.empty()) {
      out += fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT {} ON SEQUENCES TO {};\n", o,
          s, r);
    }
  }
}

namespace {

// The bit of each privilege in the masks the rebuild compares; SELECT and UPDATE are shared by
// tables and sequences.
constexpr std::pair<std::string_view, int> kPrivBits[] = {
    {"SELECT", 1},    {"INSERT", 2},      {"UPDATE", 4},   {"DELETE", 8},
    {"TRUNCATE", 16}, {"REFERENCES", 32}, {"TRIGGER", 64}, {"USAGE", 128},
};

// Adds up the bits of a comma-separated list: "USAGE, SELECT, UPDATE" gives 128 + 1 + 4 = 133. The
// trim removes the space after each comma, without which no name but the first would match. An
// empty list gives 0.
int privMask(const std::string& list) {
  int mask = 0;
  for (const std::string& p : split(list, ',')) {
    std::string_view name = base::TrimSpace(p);
    for (const auto& [n, bit] : kPrivBits)
      if (n == name) mask |= bit;
  }
  return mask;
}

}  // namespace

// Each object's held mask is compared with the wanted one. A role that should have SELECT and
// INSERT (3) but holds SELECT and DELETE (9) has 8 too many and lacks 2, so DELETE is revoked and
// INSERT granted. An object without a stored access list counts with its default one, which gives
// its owner full rights. Roles missing from pg_roles fall out in the join.
void writeObjectSync(std::string& out, const std::vector<std::pair<std::string, Privs>>& roles) {
  if (roles.empty()) return;
  std::string values;
  // Every role gives two rows, "t" for tables and "s" for sequences. Read-only becomes 1 and 129,
  // and a role without any privilege 0 and 0, which has all its listed rights revoked.
  for (const auto& [role, p] : roles) {
    if (!values.empty()) values += ",\n    ";
    values += fmt::format("({0}, 't', {1}), ({0}, 's', {2})", quoteLiteral(role),
                          privMask(tablePrivs(p)), privMask(seqPrivs(p)));
  }
  // The SQL gets its bits from the same table privMask uses, so both sides of the comparison
  // agree. The script below is a fmt format string: a literal brace in it must be doubled, while
  // its %s marks belong to PostgreSQL's own format().
  std::string bits;
  for (const auto& [name, bit] : kPrivBits) {
    if (!bits.empty()) bits += ", ";
    bits += fmt::format("('{}', {})", name, bit);
  }
  // What each role holds on each table and sequence of the schema, as a mask of privilege bits,
  // against what it should: only the differences are granted or revoked, each in one
  // statement over every object and role that differ alike, so that a rebuild with nothing to
  // change writes nothing (and a change rewrites only the rights it changes).
  out += fmt::format(R"(DO $panel$
DECLARE d record;
BEGIN
  FOR d IN
    WITH w(role, kind, want) AS (VALUES
    {0}),
    bits(name, bit) AS (VALUES {1}),
    wr AS (SELECT pr.oid AS roleid, w.role, w.kind, w.want FROM w JOIN pg_roles pr ON pr.rolname = w.role),
    rels AS (
      SELECT c.oid, CASE WHEN c.relkind = 'S' THEN 's' ELSE 't' END AS kind,
             COALESCE(c.relacl, acldefault(CASE WHEN c.relkind = 'S' THEN 's'::"char"
                                                ELSE 'r'::"char" END, c.relowner)) AS acl
      FROM pg_class c
      WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r','p','v','m','f','S')),
    cur AS (
      SELECT r.oid, a.grantee, bit_or(b.bit) AS have
      FROM rels r CROSS JOIN LATERAL aclexplode(r.acl) a JOIN bits b ON b.name = a.privilege_type
      WHERE a.grantee IN (SELECT roleid FROM wr)
      GROUP BY r.oid, a.grantee),
    diff AS (
      SELECT r.oid, r.kind, wr.role, COALESCE(c.have, 0) & ~wr.want AS extra,
             wr.want & ~COALESCE(c.have, 0) AS missing
      FROM rels r JOIN wr ON wr.kind = r.kind
      LEFT JOIN cur c ON c.oid = r.oid AND c.grantee = wr.roleid
      WHERE COALESCE(c.have, 0) <> wr.want),
    ops AS (
      SELECT oid, kind, 'REVOKE' AS op, extra AS mask, role FROM diff WHERE extra <> 0
      UNION ALL
      SELECT oid, kind, 'GRANT', missing, role FROM diff WHERE missing <> 0),
    per_rel AS (
      SELECT oid, kind, op, mask, array_agg(role ORDER BY role) AS roles
      FROM ops GROUP BY oid, kind, op, mask)
    SELECT kind, op, (SELECT string_agg(name, ', ' ORDER BY name) FROM bits WHERE mask & bit <> 0)
             AS privs, roles, string_agg(oid::regclass::text, ', ') AS rels
    FROM per_rel GROUP BY kind, op, mask, roles ORDER BY op DESC
  LOOP
    EXECUTE format('%s %s ON %s %s %s %s', d.op, d.privs,
                   CASE d.kind WHEN 's' THEN 'SEQUENCE' ELSE 'TABLE' END, d.rels,
                   CASE d.op WHEN 'GRANT' THEN 'TO' ELSE 'FROM' END,
                   (SELECT string_agg(quote_ident(x), ', ') FROM unnest(d.roles) x));
  END LOOP;
END $panel$;
)",
                     values, bits);
}

// An invalid name or a load without a value gives an empty record, so callers need no error
// branch.
grantStore Manager::loadGrants(std::string_view account) const {
  if (!validName(account)) return {};
  auto g = state::Load<grantStore>(store, kGrantKind, account);
  return g ? *g : grantStore{};
}

// Only builds the text and runs nothing, though it does ask the cluster for the account's roles.
base::Result<std::string> Manager::reconcileScript(std::string_view account, std::string_view db,
                                                   const std::vector<DBGrant>& list) const {
  if (!validAccount(account) || !owns(account, db)) {
    return base::Err("database must belong to the account");
  }
  auto roles = Roles(account);
  std::vector<Role> logins = roles ? *roles : std::vector<Role>{};
  // Entries of roles the cluster lacks are stale and left out; when the roles cannot be
  // listed, none is, so that the rebuild fails as the cluster does.
  auto present = [&](const std::string& role) {
    return !roles ||
           std::any_of(logins.begin(), logins.end(), [&](const Role& r) { return r.Full == role; });
  };
  // The pointers refer into list, which has to stay unchanged until the script is built.
  std::vector<const DBGrant*> entries;
  for (const DBGrant& g : list) {
    if (g.DB == db && present(g.Role)) entries.push_back(&g);
  }
  // Creators are all who may have made objects here, owners only those who may still do so. If ann
  // has ann_a with DDL and ann_b read-only, the creators are ann, ann_a and ann_b, the owners ann
  // and ann_a. Stripping by creators also clears the defaults left by a role that has since lost
  // DDL.
  std::vector<std::string> creators{std::string(account)}, owners{std::string(account)};
  for (const Role& r : logins) creators.push_back(r.Full);
  for (const DBGrant* g : entries) {
    if (g->P.DDL) owners.push_back(g->Role);
  }
  // Roles that may no longer change the schema hand what they created here to the owner group,
  // so that none keeps a right the record does not show.
  std::vector<std::string> all, noDDL;
  for (const Role& r : logins) {
    all.push_back(r.Full);
    bool ddl = std::any_of(entries.begin(), entries.end(),
                           [&](const DBGrant* g) { return g->Role == r.Full && g->P.DDL; });
    if (!ddl) noDDL.push_back(r.Full);
  }
  std::string script;
  if (!noDDL.empty()) {
    // This comes first because the object comparison at the end reads each object's owner, and
    // ownership brings rights of its own.
    script += fmt::format("REASSIGN OWNED BY {} TO {};\n", identList(noDDL), quoteIdent(account));
  }
  // The statements name every role at once, and the entries with the same rights together, so
  // that each table's rights are rewritten a few times, not once per role.
  writeStrip(script, db, all, creators);
  // Grouping compares the flags, not the level names, so a custom entry with only Select shares
  // its statements with the read-only ones.
  std::vector<std::pair<Privs, std::vector<std::string>>> groups;
  for (const DBGrant* g : entries) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& grp) { return grp.first == g->P; });
    if (it == groups.end()) {
      groups.push_back({g->P, {g->Role}});
    } else {
      it->second.push_back(g->Role);
    }
  }
  // Must follow writeStrip, which would otherwise take away the schema, database and default
  // rights granted here.
  for (const auto& [p, roles] : groups) writeGrant(script, db, roles, p, owners);
  // Every login role is listed, not only those with an entry: one without keeps the all-false
  // Privs, so its leftover rights on tables and sequences are revoked.
  std::vector<std::pair<std::string, Privs>> want;
  for (const std::string& r : all) {
    Privs p;
    for (const DBGrant* g : entries) {
      if (g->Role == r) p = g->P;
    }
    want.emplace_back(r, p);
  }
  writeObjectSync(script, want);
  // With neither roles nor entries there is nothing to run, and reconcileDB then skips the call to
  // psql.
  if (script.empty()) return script;
  // One transaction: a failing statement leaves the rights as they were, not half stripped.
  return "BEGIN;\n" + script + "COMMIT;\n";
}

// The script has to run inside db itself, since the public schema, its objects and REASSIGN OWNED
// are seen from the connected database. It takes no lock; GrantDatabase and RevokeDatabase hold
// the account's lock around it.
base::Result<void> Manager::reconcileDB(std::string_view account, std::string_view db,
                                        const std::vector<DBGrant>& list) {
  std::string script = TRY(reconcileScript(account, db, list));
  if (script.empty()) return {};
  base::NullWriter quiet;
  return psqlSuperDB(quiet, db, script);
}

base::Result<void> Manager::GrantDatabase(std::string_view account, std::string_view role,
                                          std::string_view db, std::string_view level,
                                          const Privs& flags, base::Writer&) {
  if (!validAccount(account) || !owns(account, role) || !owns(account, db)) {
    return base::Err("role and database must belong to the account");
  }
  // When the roles cannot be listed the check is passed over, and the rebuild further down reports
  // what the cluster says.
  if (auto roles = Roles(account);
      roles &&
      std::none_of(roles->begin(), roles->end(), [&](const Role& r) { return r.Full == role; })) {
    return base::Err("role {} does not exist", base::Quote(role));
  }
  // Held from the load to the save, so that two changes of one account cannot both start from the
  // same record and lose one of them.
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  // The entry stores the resolved privileges beside the level name, and the rebuild reads only the
  // privileges.
  DBGrant entry{std::string(role), std::string(db), std::string(level), privsFor(level, flags)};
  // An entry for the same role and database is replaced, which keeps one entry per pair.
  auto it = std::find_if(g.Grants.begin(), g.Grants.end(),
                         [&](const DBGrant& e) { return e.Role == role && e.DB == db; });
  if (it != g.Grants.end()) {
    *it = entry;
  } else {
    g.Grants.push_back(entry);
  }
  // The rebuild runs before the save: when it fails, TRY returns here and the stored record still
  // holds the earlier assignments.
  TRY(reconcileDB(account, db, g.Grants));
  return state::Save(store, kGrantKind, account, g);
}

// Unlike GrantDatabase this does not ask whether the role exists, so the entry of a dropped role
// can still be removed.
base::Result<void> Manager::RevokeDatabase(std::string_view account, std::string_view role,
                                           std::string_view db, base::Writer&) {
  if (!validAccount(account) || !owns(account, role) || !owns(account, db)) {
    return base::Err("role and database must belong to the account");
  }
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  // When no entry matches, the rebuild still runs and brings the database back to the record.
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.Role == role && e.DB == db; });
  // A database the cluster lacks has no grants to rebuild: its entry only leaves the record.
  auto exists = TRY(psqlExec("", "SELECT 1 FROM pg_database WHERE datname = " + quoteLiteral(db)));
  if (!exists.empty()) TRY(reconcileDB(account, db, g.Grants));
  return state::Save(store, kGrantKind, account, g);
}

// Answers from the record without asking the cluster, so stale entries are listed too.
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

// Takes the account's lock itself, a plain std::mutex, so a caller already holding it would
// deadlock. A failed save is ignored: an entry left behind for a role that is gone is skipped by
// reconcileScript.
void Manager::removeRoleGrants(std::string_view account, std::string_view role) {
  if (!validName(account)) return;
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.Role == role; });
  base::Ignore(state::Save(store, kGrantKind, account, g));
}

// Locks like removeRoleGrants and must not be called with the account's lock held. Nothing is
// rebuilt in the database.
void Manager::removeDBGrants(std::string_view account, std::string_view db) {
  if (!validName(account)) return;
  auto lock = lockAccount(account);
  grantStore g = loadGrants(account);
  std::erase_if(g.Grants, [&](const DBGrant& e) { return e.DB == db; });
  base::Ignore(state::Save(store, kGrantKind, account, g));
}

}  // namespace panel::pg
