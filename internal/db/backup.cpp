#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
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
#include "internal/sqlsplit/sqlsplit.h"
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

// A temporary user with the grants given and nothing else, and its credentials file.
struct RestoreUser {
  std::string name, file;
};

// The user's sessions go before the user: the server goes on with the statement of a client
// that was killed halfway, with the user's rights, until its session is killed.
void dropRestoreUser(const std::string& name) {
  auto c = open();
  if (!c) return;
  if (auto ids =
          (*c)->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = " + quote(name)))
    for (const auto& row : *ids)
      if (!row.empty()) base::Ignore((*c)->Exec("KILL CONNECTION " + row[0]));
  base::Ignore((*c)->Exec("DROP USER IF EXISTS " + ident(name) + "@'localhost'"));
}

// Creates the user with each "PRIVILEGES ON target" of grants, and its credentials file in the
// scratch area, owned by the system user the client is to run as.
base::Result<RestoreUser> provisionConfinedUser(std::string_view systemUser,
                                                const std::vector<std::string>& grants) {
  RestoreUser u;
  u.name = "pnlrst_" + base::HexEncode(base::RandomBytes(9));
  std::string pw = base::HexEncode(base::RandomBytes(24));
  auto c = TRY(open());
  TRY(c->Exec("CREATE USER " + ident(u.name) + "@'localhost' IDENTIFIED BY " + quote(pw)));
  for (const std::string& grant : grants) {
    if (auto g = c->Exec("GRANT " + grant + " TO " + ident(u.name) + "@'localhost'"); !g) {
      dropRestoreUser(u.name);
      return base::Err(g.error());
    }
  }
  base::Ignore(c->Exec("FLUSH PRIVILEGES"));
  auto ids = system::Lookup(systemUser);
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

// A user that reaches the account's databases only, run as the account's system user. As the
// account's own users, it creates no database: it holds the pattern grant (patternPrivs, by
// default all privileges but CREATE), and all privileges on the database it restores into.
base::Result<RestoreUser> provisionRestoreUser(
    std::string_view account, std::string_view database,
    const std::string& patternPrivs = patternPrivileges()) {
  return provisionConfinedUser(account,
                               {patternPrivs + " ON " + ident(std::string(account) + "\\_%") + ".*",
                                "ALL PRIVILEGES ON " + ident(database) + ".*"});
}

// The login name of the owner of an account's credentials file, which must be a regular file
// with one name (as the import takes it), and empty when the owner has no name.
base::Result<std::string> ownerLogin(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Err("credentials file {}: not a regular file with one link", path);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::string();
  }
  return std::string(found->pw_name);
}

// An upload kept in a private file of the panel, so that it can be read twice; removed with
// the object.
class spooledUpload : public system::Reader {
 public:
  ~spooledUpload() {
    if (fd >= 0) ::close(fd);
  }
  base::Result<void> Fill(system::Reader& in) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/panel-upload-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return base::Err("spool the upload: {}", std::strerror(errno));
    // Nobody else ever sees the file: it has no name once open.
    ::unlink(path.c_str());
    std::vector<char> buf(256 << 10);
    for (;;) {
      size_t n = TRY(in.Read(std::span<char>(buf)));
      if (n == 0) break;
      for (size_t at = 0; at < n;) {
        ssize_t w = ::write(fd, buf.data() + at, n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return base::Err("spool the upload: {}", std::strerror(errno));
        at += static_cast<size_t>(w);
      }
    }
    return Rewind();
  }
  base::Result<void> Rewind() {
    if (::lseek(fd, 0, SEEK_SET) != 0)
      return base::Err("spool the upload: {}", std::strerror(errno));
    return {};
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Err("read the spooled upload: {}", std::strerror(errno));
    }
  }

 private:
  int fd = -1;
};

// The system user the client of a test import into a scratch database runs as: one that owns
// nothing, so that a client command slipping past the client's own sandbox reaches nothing.
constexpr std::string_view kScratchClientUser = "nobody";

// Imports input into the scratch database as a temporary user that holds all privileges on it
// and the extra grants, with its client run as systemUser; the user (and whatever session of
// it is still running) goes afterwards, whatever the import did.
base::Result<void> importIntoScratch(const Manager& m, const std::string& scratch,
                                     std::string_view systemUser, std::vector<std::string> grants,
                                     system::Reader& input) {
  grants.push_back("ALL PRIVILEGES ON " + ident(scratch) + ".*");
  auto user = provisionConfinedUser(systemUser, grants);
  if (!user) return base::Err("prepare the scratch import: {}", user.error().message());
  auto result = m.ImportSQL(scratch, user->file, input);
  ::unlink(user->file.c_str());
  dropRestoreUser(user->name);
  return result;
}

// A fresh connection: the one that created the scratch database may have timed out during a
// long import.
void dropScratch(const std::string& scratch) {
  if (auto c = open()) base::Ignore((*c)->Exec("DROP DATABASE IF EXISTS " + ident(scratch)));
}

// Runs the upload once in a scratch database that nobody else can reach and that is dropped
// afterwards: a dump that fails there is refused before it has dropped or changed anything of
// the real database (the server's DDL commits at once, so a failure halfway cannot be rolled
// back). The dump runs as a temporary user of the account that may read the account's
// databases and change nothing but the scratch one, definers stripped, as the account's own
// system user: what it would write elsewhere is refused, not done twice.
base::Result<void> rehearseImport(const Manager& m, std::string_view account,
                                  system::Reader& input) {
  auto c = TRY(open());
  std::string scratch = "__import_" + base::HexEncode(base::RandomBytes(6));
  if (auto made = c->Exec("CREATE DATABASE " + ident(scratch)); !made) {
    return base::Err("create the scratch database: {}", made.error().message());
  }
  DefinerFilter filtered(&input);
  auto result = importIntoScratch(
      m, scratch, account, {"SELECT, SHOW VIEW ON " + ident(std::string(account) + "\\_%") + ".*"},
      filtered);
  dropScratch(scratch);
  return result;
}

// The test import of a dump from anywhere (another server's, chosen by whoever asks): into a
// scratch database of its own, by a user that reaches nothing else, so that the dump can
// neither read nor change any other database, nor grant, nor reach the host.
base::Result<void> dryRun(const Manager& m, system::Reader& input) {
  if (!m.Installed().second) return base::Err("no SQL server installed");
  auto c = TRY(open());
  std::string scratch = "__migcheck_" + base::HexEncode(base::RandomBytes(6));
  if (auto made = c->Exec("CREATE DATABASE " + ident(scratch)); !made)
    return base::Err("create scratch db: {}", made.error().message());
  auto result = importIntoScratch(m, scratch, kScratchClientUser, {}, input);
  dropScratch(scratch);
  return result;
}

}  // namespace

namespace {

bool userWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string upperWord(std::string_view w) {
  std::string out(w);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reading a DEFINER clause ahead of the scanner: where it ends, that it goes on beyond the text
// so far, or that it is unreadable.
struct Ahead {
  enum { Done, More, Bad } kind;
  size_t end = 0;
};

// Skips white space, comments and the marks of "/*!" comments from i; npos when a comment is
// not closed within t.
size_t skipBlank(std::string_view t, size_t i) {
  while (i < t.size()) {
    size_t mark = codeCommentMark(t, i);
    if (std::isspace(static_cast<unsigned char>(t[i]))) {
      ++i;
    } else if (lineCommentAt(t, i)) {
      size_t nl = t.find('\n', i);
      if (nl == std::string_view::npos) return std::string_view::npos;
      i = nl + 1;
    } else if (t.substr(i, 2) == "*/") {
      i += 2;
    } else if (mark != i) {
      i = mark;
    } else if (t.substr(i, 2) == "/*") {
      size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
    } else {
      break;
    }
  }
  return i;
}

// One name of a definer (the user or the host) at i: a quoted text or a bare run of name
// characters (and, for a host, ".", "-" and "%").
Ahead definerName(std::string_view t, size_t i, bool host, bool atEnd) {
  if (i >= t.size()) return {atEnd ? Ahead::Bad : Ahead::More};
  if (t[i] == '\'' || t[i] == '"' || t[i] == '`') {
    // Whole lines come in until the end, so a name that reaches the end of t may go on.
    size_t end = sqlsplit::scanQuoted(t, i);
    if (end == t.size() && !atEnd) return {Ahead::More};
    return {Ahead::Done, end};
  }
  size_t j = i;
  while (j < t.size() &&
         (userWordChar(t[j]) || (host && (t[j] == '.' || t[j] == '-' || t[j] == '%'))))
    ++j;
  if (j == i) return {Ahead::Bad};
  if (j == t.size() && !atEnd) return {Ahead::More};
  return {Ahead::Done, j};
}

// The clause after the word DEFINER, from i: "=" and a user; Bad for anything else.
Ahead definerClause(std::string_view t, size_t i, bool atEnd) {
  auto blank = [&](size_t at) { return skipBlank(t, at); };
  size_t p = blank(i);
  if (p == std::string_view::npos || p >= t.size()) return {atEnd ? Ahead::Bad : Ahead::More};
  if (t[p] != '=') return {Ahead::Bad};
  p = blank(p + 1);
  if (p == std::string_view::npos || p >= t.size()) return {atEnd ? Ahead::Bad : Ahead::More};
  Ahead user = definerName(t, p, false, atEnd);
  if (user.kind != Ahead::Done) return user;
  std::string word = upperWord(t.substr(p, user.end - p));
  size_t after = blank(user.end);
  if (after == std::string_view::npos || (after >= t.size() && !atEnd)) return {Ahead::More};
  if (word == "CURRENT_USER" || word == "CURRENT_ROLE") {
    if (after < t.size() && t[after] == '(') {
      size_t close = blank(after + 1);
      if (close == std::string_view::npos || (close >= t.size() && !atEnd)) return {Ahead::More};
      if (close >= t.size() || t[close] != ')') return {Ahead::Bad};
      return {Ahead::Done, close + 1};
    }
    return {Ahead::Done, user.end};
  }
  if (after >= t.size() || t[after] != '@') return {Ahead::Done, user.end};  // a role
  size_t h = blank(after + 1);
  if (h == std::string_view::npos) return {atEnd ? Ahead::Bad : Ahead::More};
  return definerName(t, h, true, atEnd);
}

}  // namespace

bool lineCommentAt(std::string_view t, size_t i) {
  if (t[i] == '#') return true;
  return t.substr(i, 2) == "--" &&
         (i + 2 >= t.size() || static_cast<unsigned char>(t[i + 2]) <= ' ');
}

size_t codeCommentMark(std::string_view t, size_t i) {
  if (t.substr(i, 2) != "/*") return i;
  size_t j = i + 2;
  if (t.substr(j, 2) == "M!") ++j;
  if (j >= t.size() || t[j] != '!') return i;
  ++j;
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
  return j;
}

bool DefinerScanner::clauseMayFollow() const {
  // CREATE or ALTER, then only OR REPLACE and ALGORITHM = ..., as the server's grammar puts
  // them ahead of the definer.
  if (head.empty() || (head[0] != "CREATE" && head[0] != "ALTER")) return false;
  static constexpr std::string_view kAhead[] = {"OR",        "REPLACE", "ALGORITHM",
                                                "UNDEFINED", "MERGE",   "TEMPTABLE"};
  for (size_t k = 1; k < head.size(); ++k) {
    if (std::find(std::begin(kAhead), std::end(kAhead), head[k]) == std::end(kAhead)) return false;
  }
  return true;
}

base::Result<size_t> DefinerScanner::Feed(std::string_view t, bool atEnd, std::string& out) {
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    char next = i + 1 < t.size() ? t[i + 1] : '\0';
    switch (st) {
      case S::Quote: {
        // Most of a dump is quoted data: the run up to the next quote or escape goes at once.
        size_t j = i;
        while (j < t.size() && t[j] != quote && (t[j] != '\\' || quote == '`')) ++j;
        out.append(t.data() + i, j - i);
        i = j;
        if (i == t.size()) continue;
        c = t[i];
        next = i + 1 < t.size() ? t[i + 1] : '\0';
        out += c;
        if (c == '\\' && quote != '`' && i + 1 < t.size()) {
          out += next;
          ++i;
        } else if (c == quote) {
          if (next == quote) {
            out += next;
            ++i;
          } else {
            st = S::Code;
          }
        }
        ++i;
        continue;
      }
      case S::LineComment:
        out += c;
        if (c == '\n') st = S::Code;
        ++i;
        continue;
      case S::BlockComment:
        if (c == '*' && next == '/') {
          out += "*/";
          i += 2;
          st = S::Code;
        } else {
          out += c;
          ++i;
        }
        continue;
      case S::Code:
        break;
    }
    if (c == '\'' || c == '"' || c == '`') {
      st = S::Quote;
      quote = c;
      out += c;
      ++i;
    } else if (lineCommentAt(t, i)) {
      st = S::LineComment;
      out += c;
      ++i;
    } else if (size_t mark = codeCommentMark(t, i); mark != i) {
      out.append(t.substr(i, mark - i));
      i = mark;
    } else if (c == '/' && next == '*') {
      st = S::BlockComment;
      out += "/*";
      i += 2;
    } else if (c == ';') {
      head.clear();
      last.clear();
      beforeLast.clear();
      out += c;
      ++i;
    } else if (userWordChar(c)) {
      size_t j = i;
      while (j < t.size() && userWordChar(t[j])) ++j;
      if (j == t.size() && !atEnd) return i;  // the word may go on
      std::string word = upperWord(t.substr(i, j - i));
      if (word == "DEFINER" && last == "SECURITY" && beforeLast == "SQL") {
        out += "INVOKER";
        i = j;
      } else if (word == "DEFINER" && clauseMayFollow()) {
        Ahead a = definerClause(t, j, atEnd);
        if (a.kind == Ahead::More) return i;
        if (a.kind == Ahead::Bad) {
          return base::Err("unreadable DEFINER clause: {}",
                           base::Quote(t.substr(i, std::min<size_t>(60, t.size() - i))));
        }
        i = a.end;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        continue;  // the clause is no word of the statement
      } else {
        out.append(t.substr(i, j - i));
        i = j;
      }
      if (head.size() < 8) head.push_back(word);
      beforeLast = std::move(last);
      last = std::move(word);
    } else {
      out += c;
      ++i;
    }
  }
  return i;
}

base::Result<std::string> stripDefinerText(std::string_view text) {
  DefinerScanner scan;
  std::string out;
  TRY(scan.Feed(text, true, out));
  return out;
}

base::Result<size_t> DefinerFilter::Read(std::span<char> buf) {
  // What waits for the end of its line may not grow past this: the dump tool writes a row on
  // one line however large it is (a picture in a column), so the bound is that of a line, as
  // the conversion of a dump has it.
  constexpr size_t kLineLimit = 16 << 20;
  while (outPos == out.size()) {
    out.clear();
    outPos = 0;
    if (eof && pending.empty()) return 0;
    // Whole lines go in (everything at the end); the scanner keeps back only a clause that is
    // not complete yet, which waits for more lines.
    size_t nl = pending.rfind('\n');
    size_t upTo = eof ? pending.size() : (nl == std::string::npos ? 0 : nl + 1);
    if (upTo > 0) {
      size_t took = TRY(scan.Feed(std::string_view(pending).substr(0, upTo), eof, out));
      pending.erase(0, took);
      if (!out.empty() || eof) continue;
    }
    if (pending.size() > kLineLimit) return base::Err("line too long (over 16 MiB)");
    char chunk[64 * 1024];
    size_t n = TRY(plain.Read(chunk));
    if (n == 0) {
      TRY(plain.status());
      eof = true;
    }
    pending.append(chunk, n);
  }
  size_t n = std::min(buf.size(), out.size() - outPos);
  std::memcpy(buf.data(), out.data() + outPos, n);
  outPos += n;
  return n;
}

bool selectsOwnDatabase(std::string_view line) {
  static const RE2 use("USE `(?:[^`]|``)+`;");
  static const RE2 create(
      "CREATE DATABASE (?:/\\*!32312 IF NOT EXISTS\\*/ )?`(?:[^`]|``)+`(?: /\\*![0-9]+ "
      "[^*]*\\*/)?;");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  return RE2::FullMatch(line, use) || RE2::FullMatch(line, create);
}

LineRewriter::Rewrite withoutOwnDatabase() {
  return [](std::string_view line, std::string& out) {
    // Only a short line can be one of them: long ones (rows) pass without a look.
    if (line.size() > 512 || !selectsOwnDatabase(line)) out.append(line);
  };
}

LineRewriter::Rewrite dropBeforeCreate() {
  return [](std::string_view line, std::string& out) {
    static const RE2 create("CREATE DATABASE (?:/\\*!32312 IF NOT EXISTS\\*/ )?(`(?:[^`]|``)+`).*");
    std::string name;
    if (line.size() <= 512 && RE2::FullMatch(line.substr(0, line.find('\n')), create, &name)) {
      std::string plain = replaceAll(name.substr(1, name.size() - 2), "``", "`");
      if (!isSystemDB(plain)) out += "DROP DATABASE IF EXISTS " + name + ";\n";
    }
    out.append(line);
  };
}

base::Result<size_t> LineRewriter::Read(std::span<char> buf) {
  while (outPos == out.size()) {
    out.clear();
    outPos = 0;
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
    if (pending.empty()) return 0;
    // Every whole line that has arrived goes through at once.
    size_t upTo = eof ? pending.size() : pending.rfind('\n') + 1;
    for (size_t at = 0; at < upTo;) {
      size_t e = pending.find('\n', at);
      e = e == std::string::npos || e >= upTo ? upTo : e + 1;
      rewrite(std::string_view(pending.data() + at, e - at), out);
      at = e;
    }
    pending.erase(0, upTo);
  }
  size_t n = std::min(buf.size(), out.size() - outPos);
  std::memcpy(buf.data(), out.data() + outPos, n);
  outPos += n;
  return n;
}

base::Result<void> Manager::ImportUpload(std::string_view database, const std::string& credentials,
                                         const std::vector<std::string>& accounts,
                                         system::Reader& upload) const {
  if (!Installed().second) return base::Err("no SQL server installed");
  if (database.empty() || isSystemDB(database)) return base::Err("invalid database");
  std::string owner = ownerOf(database);
  bool ofAccount =
      !owner.empty() && std::find(accounts.begin(), accounts.end(), owner) != accounts.end();
  if (credentials != kRootMyCnf) {
    // An account's upload is tried as that account, which the identity file's owner is.
    std::string login = TRY(ownerLogin(credentials));
    if (login.empty() || owner != login) {
      return base::Err("database {} is outside account {}'s namespace", base::Quote(database),
                       base::Quote(login));
    }
    ofAccount = true;
  }
  LineRewriter rewritten(&upload, withoutOwnDatabase());
  // An administrator's upload into a database of no account runs as root at once: as root a
  // dump may create databases and users, which a trial run would leave the real one to trip on.
  if (!ofAccount) return ImportSQL(database, credentials, rewritten);
  spooledUpload input;
  TRY(input.Fill(rewritten));
  if (auto tried = rehearseImport(*this, owner, input); !tried) {
    return base::Err("{} — nothing in {} was changed", tried.error().message(), database);
  }
  TRY(input.Rewind());
  if (credentials != kRootMyCnf) {
    DefinerFilter filtered(&input);
    return ImportSQL(database, credentials, filtered);
  }
  return ImportForAccount(owner, database, input);
}

base::Result<void> Manager::ImportForAccount(std::string_view account, std::string_view database,
                                             system::Reader& input) const {
  std::string identity = AccountIdentity(account);
  if (identity.empty()) return ImportAsAccount(account, database, input);
  if (!validOwner(account)) return base::Err("invalid owner");
  if (ownerOf(database) != account)
    return base::Err("database {} is outside account {}'s namespace", base::Quote(database),
                     base::Quote(account));
  DefinerFilter filtered(&input);
  return ImportSQL(database, identity, filtered);
}

base::Result<void> Manager::ImportAsAccount(std::string_view account, std::string_view database,
                                            system::Reader& input) const {
  if (!validOwner(account)) return base::Err("invalid owner");
  if (ownerOf(database) != account)
    return base::Err("database {} is outside account {}'s namespace", base::Quote(database),
                     base::Quote(account));
  auto user = provisionRestoreUser(account, database);
  if (!user) return base::Err("prepare confined restore user: {}", user.error().message());
  DefinerFilter filtered(&input);
  auto result = ImportSQL(database, user->file, filtered);
  ::unlink(user->file.c_str());
  dropRestoreUser(user->name);
  return result;
}

base::Result<void> Manager::DryRunAsIs(system::Reader& input) const {
  DefinerFilter filtered(&input);
  return dryRun(*this, filtered);
}

base::Result<void> Manager::DryRunImport(system::Reader& input) const {
  return dryRun(*this, input);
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

namespace {

// Whether the database part of a grant line reaches the account's databases alone.
bool accountGrantPart(std::string_view dbPart, std::string_view account) {
  std::string prefix = std::string(account) + "_";
  if (dbPart == std::string(account) + "\\_%") return true;
  // For the server "_" and "%" are wildcards: "alice_%" covers alice2_shop. Only the pattern
  // above is one of the panel's; any other part must be one database name, as the panel's own
  // grants write it ("_" written plainly or escaped).
  std::string name;
  for (size_t i = 0; i < dbPart.size(); ++i) {
    if (dbPart[i] == '\\' && i + 1 < dbPart.size() && dbPart[i + 1] == '_') ++i;
    name += dbPart[i];
  }
  return validName(name) && name.size() > prefix.size() && name.starts_with(prefix);
}

}  // namespace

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
      if (!accountGrantPart(dbPart, account)) continue;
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
  // Pattern grants of older backups still carry CREATE.
  auto c = open();
  if (auto synced = c ? syncOwnerGrants(**c, account) : base::Result<void>(base::Err(c.error()));
      !synced) {
    base::Ignore(log.Write(
        fmt::format("!! warning: grants of {}'s users: {}\n", account, synced.error().message())));
  }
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
