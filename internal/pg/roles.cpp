// Account objects in the cluster: the naming and ownership rule, the owner group role of each
// account, its databases and login roles, and the password file ~/.pgpass the panel keeps for
// the account's clients.

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"

namespace panel::pg {
namespace {

// Creates, lists and drops an account's databases and login roles, all named account, underscore,
// short name, and keeps their passwords in the account's password file. Each change first checks
// the names and ownedBy, then runs SQL as superuser, and only after that touches the password file
// or the stored grants, so these follow what the server accepted. The NOLOGIN group role named
// like the account must exist before a database or an orphaned object can be given to it.
// RemoveAccount therefore drops the login roles first, then the databases, and that group last.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Accepts s only when the whole of it is a number that fits T: "", "12x" and an overflowing value
// fail. As "12x" still leaves 12 in out, callers set their own default after a failure.
template <class T>
bool parseInt(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A password the panel can keep in ~/.pgpass and hand to libpq: no control character (a line
// break would split the file's line) and not empty.
base::Result<void> checkPassword(std::string_view pw) {
  for (unsigned char c : pw) {
    if (c < 0x20 || c == 0x7f) return base::Err("the password must not contain control characters");
  }
  return {};
}

// "/home/bob/" and "/home/bob" become the same string, while "/" stays. Both the lock name and
// openHome depend on this: with a trailing slash the last part would be resolved through a link
// despite O_NOFOLLOW.
std::string trimHome(const std::string& home) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// The home directory opened without following a link in its last part; -1 when it cannot be.
int openHome(const std::string& home) {
  // Later steps work relative to this descriptor, so they stay in the directory opened here even
  // if the path is renamed or replaced meanwhile.
  return ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The content of .pgpass under dirfd when it is a regular file with one name (and, with
// uid >= 0, owned by uid); empty otherwise. A link, a device or a hard link to another user's
// file is never read: the panel runs as root in a directory the account controls.
std::string readPgpassAt(int dirfd, int64_t uid) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
  // below then turns it away.
  int fd = ::openat(dirfd, ".pgpass", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  // The checks look at the opened descriptor, not at the name, so the file checked is the file
  // read. One of 1 MiB or more counts as empty.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_size < 1024 * 1024 && (uid < 0 || static_cast<int64_t>(st.st_uid) == uid)) {
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The lines of text other than role's own and empty ones.
std::vector<std::string> keptLines(std::string_view text, std::string_view role) {
  std::vector<std::string> kept;
  for (const std::string& line : split(text, '\n')) {
    if (line.empty()) continue;
    auto f = pgpassFields(line);
    // Only the role decides, whatever host, port or database the line names. Comments and lines
    // with fewer than five fields are not the panel's and stay as they are.
    if (f.size() >= 5 && f[3] == role) continue;
    kept.push_back(line);
  }
  return kept;
}

// Replaces .pgpass under dirfd with text: a new file beside it, owned by uid:gid with mode
// 0600, renamed over the old name (which replaces a link itself, never its target).
base::Result<void> replacePgpassAt(int dirfd, std::string_view text, int64_t uid, int64_t gid) {
  std::string tmp = ".pgpass.panel-" + base::HexEncode(base::RandomBytes(6));
  // O_EXCL with a random name means the file is new and no existing one is written through. It
  // lies in the same directory because the rename at the end must stay on one file system.
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("write ~/.pgpass"));
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the loop goes on from where it stopped; an
  // interrupted call is repeated.
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // errno is kept now, since the calls below may overwrite it.
  int err = ok ? 0 : errno;
  if (ok && uid >= 0) {
    // The owner is set on the file written, through its descriptor.
    if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      // Not fatal: the file stays the panel's, readable by no one else.
    }
  }
  // The mode is set again because libpq ignores a password file that group or others can read. The
  // data is flushed before the rename, so that a crash does not leave the final name on an
  // unwritten file.
  ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  if (!ok && err == 0) err = errno;
  ::close(fd);
  if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, ".pgpass") != 0) {
    ok = false;
    err = errno;
  }
  // The temporary file is removed on failure, and the old .pgpass is still in place because
  // nothing before the rename touches it.
  if (!ok) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::Err(base::ErrnoError("write ~/.pgpass", err));
  }
  return {};
}

}  // namespace

// Doubles each quote inside the name: a"b becomes "a""b".
std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Doubles quotes, and with a backslash also doubles that and switches to the E form: it's becomes
// 'it''s', a\b becomes E'a\\b'. In the E form the text means the same whatever
// standard_conforming_strings is set to.
std::string quoteLiteral(std::string_view s) {
  std::string body;
  bool backslash = false;
  for (char c : s) {
    if (c == '\'') body += '\'';
    if (c == '\\') {
      body += '\\';
      backslash = true;
    }
    body += c;
  }
  return (backslash ? "E'" : "'") + body + "'";
}

// 1 to 48 characters, starting with a lower-case letter. Full names are held to this as well,
// which keeps them under PostgreSQL's 63-byte limit, beyond which it would cut them short.
bool validName(std::string_view name) {
  static const RE2 re("^[a-z][a-z0-9_]{0,47}$");
  return RE2::FullMatch(name, re);
}

// An account's name is also the name of its group role, so the superuser's usual name and the
// prefix "pg_", which PostgreSQL reserves for its own roles, are excluded.
bool validAccount(std::string_view account) {
  return validName(account) && account != "postgres" && !account.starts_with("pg_");
}

bool isSystemDB(std::string_view name) {
  return name == "postgres" || name == "template0" || name == "template1";
}

// The name must have the account's prefix with something after it, and no account with a longer
// matching name may claim it. With accounts bob and bob_x, the name bob_x belongs to neither
// because it is the second account's own group, while bob_xy is still bob's. The result depends on
// the list of accounts passed in, so it has to be complete.
bool ownedBy(std::string_view name, std::string_view account,
             const std::vector<std::string>& accounts) {
  if (account.empty()) return false;
  std::string prefix = std::string(account) + "_";
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  for (const std::string& other : accounts) {
    if (other.size() <= account.size() || !std::string_view(other).starts_with(prefix)) continue;
    if (name == other || name.starts_with(other + "_")) return false;
  }
  return true;
}

bool Manager::owns(std::string_view account, std::string_view name) const {
  // The account list is fetched for each call; loops over many names fetch it once and call
  // ownedBy themselves.
  return ownedBy(name, account, accountNames());
}

base::Result<std::string> genPassword() {
  // Bytes of 248 and above are drawn again (248 = 4 * 62), so that each symbol is equally likely.
  std::string out;
  // A round draws 32 bytes and rejects few of them, so one round usually gives the 24 symbols.
  while (out.size() < 24) {
    std::string bytes;
    try {
      bytes = base::RandomBytes(32);
    } catch (const std::exception& e) {
      return base::Err("random source: {}", e.what());
    }
    for (unsigned char b : bytes) {
      if (b >= 248 || out.size() == 24) continue;
      // The remainder picks the symbol: 62 gives index 0, "A", and 247, the highest byte accepted,
      // gives 61, "9".
      out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

// ---- ~/.pgpass ----

std::string pgpassLine(std::string_view role, std::string_view password) {
  // Escapes the two characters that pgpassFields treats specially, so that it and libpq read back
  // the same text: a:b\c is written as a\:b\\c.
  auto esc = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  // Host and database are wildcards, so one line serves the role in every database on this port.
  return fmt::format("*:{}:*:{}:{}", kPort, esc(role), esc(password));
}

std::vector<std::string> pgpassFields(std::string_view line) {
  // libpq's reading: "\" escapes the next character; ":" ends a field (the last field takes the
  // rest of the line, colons included).
  std::vector<std::string> out(1);
  // The text *:1:*:bob:a\:b:c gives five fields, the last one a:b:c. A lone backslash at the end
  // is kept as a character, and an empty line gives one empty field.
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      out.back() += line[++i];
    } else if (c == ':' && out.size() < 5) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string pgpassPasswordIn(std::string_view text, std::string_view role) {
  for (const std::string& line : split(text, '\n')) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto f = pgpassFields(l);
    // The first line for the role wins, as it does in libpq when several would match.
    if (f.size() >= 5 && f[3] == role) return f[4];
  }
  return "";
}

// Every failure reads as "", the same as a role without a line. No lock is taken: the file is
// replaced by a rename, so a reader gets either the old content or the new, not a mixture.
std::string ReadPgpassPassword(const std::string& home, std::string_view role) {
  if (home.empty()) return "";
  int dirfd = openHome(trimHome(home));
  if (dirfd < 0) return "";
  std::string text = readPgpassAt(dirfd, -1);
  ::close(dirfd);
  return pgpassPasswordIn(text, role);
}

base::Result<void> Manager::writePgpass(const std::string& home, int64_t uid, int64_t gid,
                                        std::string_view role, std::string_view password) {
  if (home.empty()) return {};
  // The lock spans the read and the rename. Without it two roles saved at once would both start
  // from the old lines, and the later rename would lose the other's password.
  auto lock = lockAccount("pgpass:" + trimHome(home));
  int dirfd = openHome(trimHome(home));
  if (dirfd < 0) return base::Err(base::ErrnoError("open " + trimHome(home)));
  // The role's old lines go and one new line is added at the end, so repeated calls do not pile up
  // entries. With a uid given, a file that belongs to someone else counts as empty.
  std::vector<std::string> lines = keptLines(readPgpassAt(dirfd, uid), role);
  lines.push_back(pgpassLine(role, password));
  auto r = replacePgpassAt(dirfd, join(lines, "\n") + "\n", uid, gid);
  ::close(dirfd);
  return r;
}

// Works as far as it can and reports nothing, because the role is already gone when DropRole calls
// it. The owner and group are taken from the present file; once no line is left the file itself is
// removed.
void Manager::removePgpass(const std::string& home, std::string_view role) {
  if (home.empty()) return;
  auto lock = lockAccount("pgpass:" + trimHome(home));
  int dirfd = openHome(trimHome(home));
  if (dirfd < 0) return;
  struct stat st {};
  if (::fstatat(dirfd, ".pgpass", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::string> lines = keptLines(readPgpassAt(dirfd, st.st_uid), role);
    if (lines.empty()) {
      ::unlinkat(dirfd, ".pgpass", 0);
    } else {
      base::Ignore(replacePgpassAt(dirfd, join(lines, "\n") + "\n", st.st_uid, st.st_gid));
    }
  }
  ::close(dirfd);
}

// ---- owner groups, databases, login roles ----

base::Result<void> Manager::ensureOwnerGroup(base::Writer& out, std::string_view account) const {
  // The check also matters to the SQL below: a valid account has no "$" or quote, so it cannot end
  // the $$ block. The block tests pg_roles itself because CREATE ROLE has no IF NOT EXISTS, which
  // lets callers run this each time.
  if (!validAccount(account)) return base::Err("invalid name");
  return psqlSuper(
      out, fmt::format("DO $$ BEGIN\n  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) "
                       "THEN\n    CREATE ROLE {} NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                       "NOREPLICATION;\n  END IF;\nEND $$;\n",
                       quoteLiteral(account), quoteIdent(account)));
}

base::Result<void> Manager::CreateDatabase(std::string_view account, std::string_view shortName,
                                           base::Writer& out) {
  std::string full = std::string(account) + "_" + std::string(shortName);
  // Checking the parts alone is not enough: with accounts bob and bob_x, bob asking for "x_shop"
  // passes both name checks, but the full name bob_x_shop belongs to bob_x, and owns refuses it.
  if (!validAccount(account) || !validName(shortName) || !validName(full) || !owns(account, full)) {
    return base::Err("invalid name");
  }
  TRY(ensureOwnerGroup(out, account));
  std::string db = quoteIdent(full), owner = quoteIdent(account);
  // CREATE DATABASE runs as a script of its own, since PostgreSQL does not allow it inside a
  // transaction block.
  TRY(psqlSuper(out, fmt::format("CREATE DATABASE {} OWNER {};\n", db, owner)));
  // A new database lets PUBLIC connect and create temporary tables by default, which would open it
  // to the roles of other accounts.
  TRY(psqlSuper(
      out, fmt::format("REVOKE CONNECT, TEMPORARY ON DATABASE {0} FROM PUBLIC;\nGRANT CONNECT ON "
                       "DATABASE {0} TO {1};\n",
                       db, owner)));
  // The public schema exists separately in each database, so this part runs while connected to the
  // new one.
  return psqlSuperDB(out, full,
                     fmt::format("ALTER SCHEMA public OWNER TO {0};\nREVOKE ALL ON SCHEMA public "
                                 "FROM PUBLIC;\nGRANT ALL ON SCHEMA public TO {0};\n",
                                 owner));
}

base::Result<void> Manager::DropDatabase(std::string_view account, std::string_view shortName,
                                         base::Writer& out) {
  std::string full = std::string(account) + "_" + std::string(shortName);
  // The short name is not checked by itself, unlike in CreateDatabase, so bob_1shop, which could
  // not be created here, can still be dropped.
  if (!validAccount(account) || !validName(full) || !owns(account, full) || isSystemDB(full)) {
    return base::Err("refusing to drop {}", base::Quote(full));
  }
  // FORCE ends the sessions still connected, which would otherwise block the drop. The stored
  // grants go only once the server has dropped the database.
  TRY(psqlSuper(out, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE);\n", quoteIdent(full))));
  removeDBGrants(account, full);
  return {};
}

base::Result<std::vector<DB>> Manager::Databases(std::string_view account) const {
  return accountDatabases(account, true);
}

base::Result<std::vector<DB>> Manager::DatabaseNames(std::string_view account) const {
  return accountDatabases(account, false);
}

base::Result<std::vector<DB>> Manager::accountDatabases(std::string_view account,
                                                        bool sized) const {
  // Only the names with the account's prefix are sized: sizing walks a database's files.
  std::string like = std::string(account) + "\\_%";
  // For bob the pattern is bob\_%, so the separator matches only a real underscore; quoteLiteral
  // doubles the backslash so that LIKE receives one. Underscores in the account's own name remain
  // wildcards, and ownedBy below makes the final choice.
  auto rows = TRY(superRows("", std::string("SELECT datname") +
                                    (sized ? ", pg_database_size(datname)" : "") +
                                    " FROM pg_database WHERE datistemplate = false AND "
                                    "datname LIKE " +
                                    quoteLiteral(like)));
  std::vector<std::string> accounts = accountNames();
  std::vector<DB> out;
  for (const std::vector<std::string>& parts : rows) {
    if (parts.empty()) continue;
    const std::string& name = parts[0];
    if (isSystemDB(name) || !ownedBy(name, account, accounts)) continue;
    // ownedBy has proved that the name is longer than the prefix, so the cut is in range: bob_shop
    // gives "shop" as Name and bob_shop as Full.
    DB d{name.substr(account.size() + 1), name, 0};
    if (sized && (parts.size() != 2 || !parseInt(parts[1], d.SizeBytes))) d.SizeBytes = 0;
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const DB& a, const DB& b) { return a.Name < b.Name; });
  return out;
}

// Nothing is returned when the databases cannot be listed, which differs from an empty map. An
// account without databases has no entry, and a database that no given account owns is counted
// nowhere.
std::optional<std::map<std::string, int64_t>> Manager::StorageByOwner(
    const std::vector<std::string>& names) const {
  auto dbs = AllDatabases();
  if (!dbs) return std::nullopt;
  // The owner is the account the ownership rule names (the longest account prefix): with
  // accounts bob and bob_x, bob_x_shop is bob_x's, never billed to bob.
  std::map<std::string, int64_t> out;
  for (const DB& d : *dbs) {
    for (const std::string& account : names) {
      if (!ownedBy(d.Full, account, names)) continue;
      out[account] += d.SizeBytes;
      // At most one distinct account can own a name, so the search can stop at the first.
      break;
    }
  }
  return out;
}

base::Result<void> Manager::CreateRole(std::string_view account, std::string_view login,
                                       std::string_view password, int connLimit,
                                       const std::string& home, int64_t uid, int64_t gid,
                                       base::Writer& out) {
  std::string full = std::string(account) + "_" + std::string(login);
  if (!validAccount(account) || !validName(login) || !validName(full) || !owns(account, full)) {
    return base::Err("invalid name");
  }
  std::string pw(password);
  if (pw.empty()) pw = TRY(genPassword());
  TRY(checkPassword(pw));
  // Zero or less means no limit here and is sent as -1, because PostgreSQL itself takes 0 to mean
  // that no connection is allowed.
  std::string limit =
      connLimit > 0 ? fmt::format("CONNECTION LIMIT {}", connLimit) : "CONNECTION LIMIT -1";
  TRY(psqlSuper(out, fmt::format("CREATE ROLE {} LOGIN PASSWORD {}\n  NOSUPERUSER NOCREATEDB "
                                 "NOCREATEROLE NOREPLICATION NOBYPASSRLS {};\n",
                                 quoteIdent(full), quoteLiteral(pw), limit)));
  // The file is written last: an error from it means that the role already exists on the server.
  return writePgpass(home, uid, gid, full, pw);
}

base::Result<void> Manager::SetRolePassword(std::string_view account, std::string_view login,
                                            std::string_view password, const std::string& home,
                                            int64_t uid, int64_t gid, base::Writer& out) {
  std::string full = std::string(account) + "_" + std::string(login);
  if (!validAccount(account) || !validName(full) || !owns(account, full)) {
    return base::Err("not your role");
  }
  std::string pw(password);
  if (pw.empty()) pw = TRY(genPassword());
  TRY(checkPassword(pw));
  // The server changes first. If it refuses, the file keeps the password that still works.
  TRY(psqlSuper(out,
                fmt::format("ALTER ROLE {} PASSWORD {};\n", quoteIdent(full), quoteLiteral(pw))));
  return writePgpass(home, uid, gid, full, pw);
}

base::Result<void> Manager::DropRole(std::string_view account, std::string_view login,
                                     const std::string& home, base::Writer& out) {
  std::string full = std::string(account) + "_" + std::string(login);
  if (!validAccount(account) || !validName(full) || !owns(account, full)) {
    return base::Err("not your role");
  }
  // REASSIGN OWNED below needs the group as its target.
  TRY(ensureOwnerGroup(out, account));
  auto dbs = Databases(account);
  for (const DB& d : dbs ? *dbs : std::vector<DB>{}) {
    // PostgreSQL refuses to drop a role that still owns objects or holds privileges, and these two
    // commands reach only the connected database, hence the loop. REASSIGN must come first: DROP
    // OWNED alone would delete the role's tables, whereas after it only privileges remain to be
    // removed. Errors are passed over here, since DROP ROLE itself fails if something is left.
    base::Ignore(psqlSuperDB(out, d.Full,
                             fmt::format("REASSIGN OWNED BY {0} TO {1}; DROP OWNED BY {0};\n",
                                         quoteIdent(full), quoteIdent(account))));
  }
  TRY(psqlSuper(out, fmt::format("DROP ROLE IF EXISTS {};\n", quoteIdent(full))));
  removePgpass(home, full);
  removeRoleGrants(account, full);
  return {};
}

base::Result<std::vector<Role>> Manager::Roles(std::string_view account) const {
  // Only the names with the account's prefix: a cluster may hold thousands of roles.
  std::string like = std::string(account) + "\\_%";
  auto rows = TRY(superRows("",
                            "SELECT rolname, rolconnlimit FROM pg_roles WHERE rolcanlogin AND "
                            "rolname LIKE " +
                                quoteLiteral(like)));
  std::vector<std::string> accounts = accountNames();
  std::vector<Role> out;
  for (const std::vector<std::string>& parts : rows) {
    // The query already leaves out the account's group, which cannot log in; this check leaves out
    // roles of a longer-named account such as bob_x.
    if (parts.empty() || !ownedBy(parts[0], account, accounts)) continue;
    Role r{parts[0].substr(account.size() + 1), parts[0], 0};
    if (parts.size() != 2 || !parseInt(parts[1], r.ConnLim)) r.ConnLim = 0;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const Role& a, const Role& b) { return a.Name < b.Name; });
  return out;
}

base::Result<void> Manager::RemoveAccount(std::string_view account, const std::string& home,
                                          base::Writer& out) {
  if (!validAccount(account)) return base::Err("invalid name");
  // The roles go first: each one's objects pass to the owner group inside every database.
  for (const Role& r : TRY(Roles(account))) TRY(DropRole(account, r.Name, home, out));
  // The databases go before the group because it owns them, and PostgreSQL would refuse to drop
  // it. Names without sizes are enough for this.
  for (const DB& d : TRY(DatabaseNames(account))) TRY(DropDatabase(account, d.Name, out));
  if (!RemoteRulesFor(account).empty()) TRY(SetRemoteRules(account, {}, out));
  // An error above returns before this line, so the group stays and the call can be repeated: the
  // lists are read anew and the drops accept what is already gone.
  return psqlSuper(out, fmt::format("DROP ROLE IF EXISTS {};\n", quoteIdent(account)));
}

}  // namespace panel::pg
