#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/dbadmin.h"
#include "internal/db/dump.h"
#include "internal/db/grants.h"
#include "internal/db/manager.h"
#include "internal/system/admin.h"

namespace panel::db {
namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool hasUnsafeChar(std::string_view s) {
  return s.find_first_of("'\\`;\r\n") != std::string_view::npos;
}

// A temporary user that reaches the account's databases only, and its credentials file.
struct RestoreUser {
  std::string name, file;
};

void dropRestoreUser(const std::string& name) {
  if (auto c = open())
    base::Ignore((*c)->Exec("DROP USER IF EXISTS " + ident(name) + "@'localhost'"));
}

base::Result<RestoreUser> provisionRestoreUser(std::string_view account) {
  RestoreUser u;
  u.name = "pnlrst_" + base::HexEncode(base::RandomBytes(9));
  std::string pw = base::HexEncode(base::RandomBytes(24));
  auto c = TRY(open());
  TRY(c->Exec("CREATE USER " + ident(u.name) + "@'localhost' IDENTIFIED BY " + quote(pw)));
  if (auto g = c->Exec("GRANT ALL PRIVILEGES ON " + ident(std::string(account) + "\\_%") +
                       ".* TO " + ident(u.name) + "@'localhost'");
      !g) {
    dropRestoreUser(u.name);
    return base::Err(g.error());
  }
  base::Ignore(c->Exec("FLUSH PRIVILEGES"));
  auto ids = system::Lookup(account);
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/panel-rst-" +
                     base::HexEncode(base::RandomBytes(8)) + ".cnf";
  int fd =
      ids ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
  if (fd < 0) {
    dropRestoreUser(u.name);
    if (!ids) return base::Err(ids.error());
    return base::Err("{}: {}", path, std::strerror(errno));
  }
  std::string text = "[client]\nuser=" + u.name + "\npassword=" + pw + "\n";
  bool ok = ::fchown(fd, static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID)) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    dropRestoreUser(u.name);
    return base::Err("{}: {}", path, std::strerror(err));
  }
  u.file = path;
  return u;
}

}  // namespace

std::string stripDefinerLine(std::string_view line) {
  static const RE2 definer("DEFINER=`[^`]*`@`[^`]*`[ \\t]*");
  std::string out(line);
  RE2::GlobalReplace(&out, definer, "");
  return replaceAll(std::move(out), "SQL SECURITY DEFINER", "SQL SECURITY INVOKER");
}

base::Result<size_t> DefinerFilter::Read(std::span<char> buf) {
  while (outPos == out.size()) {
    out.clear();
    outPos = 0;
    if (eof && pending.empty()) return 0;
    size_t nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      char chunk[64 * 1024];
      size_t n = TRY(plain.Read(chunk));
      if (n == 0) {
        TRY(plain.status());
        eof = true;
      }
      pending.append(chunk, n);
      continue;
    }
    size_t take = nl == std::string::npos ? pending.size() : nl + 1;
    std::string_view piece(pending.data(), take);
    out = piece.find("DEFINER") != std::string_view::npos ? stripDefinerLine(piece)
                                                          : std::string(piece);
    pending.erase(0, take);
  }
  size_t n = std::min(buf.size(), out.size() - outPos);
  std::memcpy(buf.data(), out.data() + outPos, n);
  outPos += n;
  return n;
}

base::Result<void> Manager::ImportAsAccount(std::string_view account, std::string_view database,
                                            system::Reader& input) const {
  if (!validOwner(account)) return base::Err("invalid owner");
  if (ownerOf(database) != account)
    return base::Err("database {} is outside account {}'s namespace", base::Quote(database),
                     base::Quote(account));
  auto user = provisionRestoreUser(account);
  if (!user) return base::Err("prepare confined restore user: {}", user.error().message());
  DefinerFilter filtered(&input);
  auto result = ImportSQL(database, user->file, filtered);
  ::unlink(user->file.c_str());
  dropRestoreUser(user->name);
  return result;
}

std::vector<BackupUser> Manager::BackupUsers(std::string_view account) const {
  auto [rec, ok] = Installed();
  if (!ok || rec.Family.empty()) return {};
  std::vector<BackupUser> out;
  for (dbUser& u : captureGrants(rec.Family)) {
    if (!account.empty() && !u.User.starts_with(std::string(account) + "_")) continue;
    out.push_back({u.User, u.Host, u.Plugin, u.Auth, std::move(u.Grants)});
  }
  return out;
}

void Manager::RestoreUsers(std::string_view account, const std::vector<BackupUser>& users,
                           base::Writer& log) const {
  auto [rec, ok] = Installed();
  if (!ok || !validOwner(account)) return;
  std::string prefix = std::string(account) + "_";
  std::vector<dbUser> keep;
  for (const BackupUser& u : users) {
    if (!validName(u.Name) || !u.Name.starts_with(prefix) || hasUnsafeChar(u.Host) ||
        hasUnsafeChar(u.Auth))
      continue;
    dbUser d{u.Name, u.Host, u.Plugin, u.Auth, {}};
    for (const std::string& g : u.Grants) {
      std::string privs, dbPart;
      if (!parseGrant(g, privs, dbPart) || dbPart == "*") continue;
      // Table-level lines ("ON `db`.`t`") and server-wide ones are not account grants.
      if (g.find(".* TO ") == std::string::npos) continue;
      if (!replaceAll(dbPart, "\\_", "_").starts_with(prefix)) continue;
      std::string clean = safePrivs(privs);
      if (clean == "ALL PRIVILEGES" &&
          base::TrimSpace(privs).find("ALL PRIVILEGES") == std::string_view::npos)
        continue;  // nothing of the list was whitelisted
      d.Grants.push_back("GRANT " + clean + " ON " + ident(dbPart) + ".* TO " + quote(u.Name) +
                         "@" + quote(u.Host));
    }
    keep.push_back(std::move(d));
  }
  replayGrants(rec.Family, keep, log);
}

std::pair<std::string, bool> RemapIdent(std::string_view name, std::string_view oldAccount,
                                        std::string_view newAccount) {
  std::string prefix = std::string(oldAccount) + "_";
  if (oldAccount.empty() || newAccount.empty() || !name.starts_with(prefix))
    return {std::string(name), false};
  if (oldAccount == newAccount) return {std::string(name), true};
  return {std::string(newAccount) + "_" + std::string(name.substr(prefix.size())), true};
}

std::vector<BackupUser> RemapUsers(const std::vector<BackupUser>& users,
                                   std::string_view oldAccount, std::string_view newAccount) {
  if (oldAccount == newAccount || oldAccount.empty() || newAccount.empty()) return users;
  std::vector<BackupUser> out;
  std::string o(oldAccount), n(newAccount);
  for (BackupUser u : users) {
    u.Name = RemapIdent(u.Name, oldAccount, newAccount).first;
    for (std::string& g : u.Grants) {
      g = replaceAll(std::move(g), "`" + o + "_", "`" + n + "_");
      g = replaceAll(std::move(g), "`" + o + "\\_", "`" + n + "\\_");
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace panel::db
