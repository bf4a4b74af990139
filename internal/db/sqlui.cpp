/*
 * Runs a database studio's work on the local MySQL server under the login found in an account's
 * option file. An identity is the path of that file: it is parsed, checked against its owner and
 * turned into a connection, on which the listing, browsing and row-editing operations build their
 * SQL, passing values as bound parameters and names through ident. Scripts take another path: they
 * are split into statements, run in order on a connection that may be reused, and report to a
 * result sink. The pool of kept connections and the deadline watcher are shared by the whole
 * process. A script must be off the watcher's list before its connection goes back to the pool.
 */
#include "internal/db/sqlui.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/db/kept_conns.h"
#include "internal/db/manager.h"
#include "internal/sqlsplit/sqlsplit.h"
#include "internal/system/admin.h"

namespace panel::db {

namespace {

// Returns the file's text and fills st from the same descriptor, so mode and owner describe the
// file that was read. If the open fails, st is left as it was, so the caller has to pass it zeroed
// to tell failure from success.
std::string readNoFollow(const std::string& path, struct stat& st) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer; the regular-file test below then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  // Files of 1 MiB (1 << 20 bytes) or more are turned down like non-regular ones.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  } else {
    // A zero mode is how the caller learns of the refusal, since its S_ISREG test then fails.
    st.st_mode = 0;
  }
  ::close(fd);
  return text;
}

// Takes what follows the option's name and strips white space, one equals sign and the quotes at
// both ends: " = 'shop_db' " becomes shop_db. Quotes inside the value stay.
std::string cnfValue(std::string_view rest) {
  rest = base::TrimSpace(rest);
  if (rest.starts_with('=')) rest.remove_prefix(1);
  rest = base::TrimSpace(rest);
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!rest.empty() && quote(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && quote(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

// Gives an empty name when the uid has no entry or the lookup fails, for instance because the
// entry does not fit in buf.
std::string ownerName(uid_t uid) {
  struct passwd pw, *out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || !out) return {};
  return out->pw_name;
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Scans the file line by line without regard to sections, so a later user or password line
// replaces an earlier one. A file that cannot be read gives an empty MyCnf, which credentialsOf
// reports as missing credentials.
MyCnf parseMyCnf(const std::string& path) {
  struct stat st {};
  std::string text = readNoFollow(path, st);
  MyCnf out;
  if (!S_ISREG(st.st_mode)) return out;
  size_t pos = 0;
  // The last line needs no newline: nl then becomes the text's size and pos ends one past it,
  // which stops the loop. An empty text is one empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = base::TrimSpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with("user")) {
      out.User = cnfValue(line.substr(4));
    } else if (line.starts_with("password")) {
      out.Password = cnfValue(line.substr(8));
    }
  }
  // The superuser's file is root's whatever the user database calls uid 0, and its lookup
  // would read the whole user database for every query of the administrator.
  out.Owner = st.st_uid == 0 ? "root" : ownerName(st.st_uid);
  return out;
}

// Gives the path of the account's option file, or an empty string, which credentialsOf turns into
// an error.
std::string AccountIdentity(std::string_view account) {
  auto ids = system::Lookup(account);
  if (!ids) return "";
  std::string path = ids->Home + "/.my.cnf";
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test. The owner must
  // be the account too: credentialsOf trusts the file's owner to decide which database users it
  // may name.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_uid) != ids->UID)
    return "";
  return path;
}

namespace {

// The statement's first keyword in upper case, after white space, "(" and comments.
std::string leadingWord(std::string_view s) {
  for (;;) {
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '('))
      s.remove_prefix(1);
    if (s.starts_with("--") || s.starts_with("#")) {
      size_t nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    } else if (s.starts_with("/*")) {
      size_t end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      break;
    }
  }
  size_t n = 0;
  while (n < s.size() && wordChar(s[n])) ++n;
  // A word runs to white space, "(" or the statement's end.
  if (n < s.size() && !std::isspace(static_cast<unsigned char>(s[n])) && s[n] != '(') return "";
  std::string word(s.substr(0, n));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

// Whether a statement may leave the session in another database, or in none: USE, a DROP
// (of the database in use), and anything in a comment the server runs ("/*!").
bool mayChangeDatabase(std::string_view stmt) {
  std::string word = leadingWord(stmt);
  return word == "USE" || word == "DROP" || stmt.find("/*!") != std::string_view::npos;
}

}  // namespace

// Chooses how RunScript runs a statement: Stream, which passes rows to the sink, or Exec, which
// discards them and reports a count. CALL may return no rows; Stream copes with that by ending
// with the affected count.
bool rowReturning(std::string_view s) {
  static constexpr std::string_view kReading[] = {
      "SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH", "TABLE", "CALL", "ANALYZE", "CHECK"};
  std::string word = leadingWord(s);
  return std::find(std::begin(kReading), std::end(kReading), word) != std::end(kReading);
}

namespace {

// The tokens of a statement's code in order, for one reading of backslashes: words in upper
// case, every other character but white space as itself, a quoted text as its quote.
std::vector<std::string> codeWords(std::string_view s, bool backslashEscapes) {
  std::vector<std::string> words;
  size_t i = 0;
  auto nameChar = [](char c) {
    // A dollar sign and bytes from 0x80 up belong to names, so a multibyte name is not cut into
    // pieces that could look like keywords.
    return wordChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < s.size()) {
    char c = s[i];
    size_t mark = codeCommentMark(s, i);
    // Quoted text shrinks to its quote character, so the words inside a string or a quoted name
    // cannot match a keyword.
    if (c == '\'' || c == '"' || c == '`') {
      words.emplace_back(1, c);
      i = sqlsplit::scanQuoted(s, i, backslashEscapes);
    } else if (lineCommentAt(s, i)) {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (mark != i) {
      // Skips just the opening mark, so the comment's contents are read as code. This test has to
      // precede the plain comment branch, which would jump over the contents.
      i = mark;
    } else if (s.substr(i, 2) == "/*") {
      i = sqlsplit::scanBlockComment(s, i);
    } else if (s.substr(i, 2) == "*/") {
      i += 2;  // the end of a "/*!" comment, nothing between the code around it
    } else if (nameChar(c)) {
      size_t j = i;
      while (j < s.size() && nameChar(s[j])) ++j;
      std::string w(s.substr(i, j - i));
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      words.push_back(std::move(w));
      i = j;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) words.emplace_back(1, c);
      ++i;
    }
  }
  return words;
}

// Looks for two neighbouring tokens anywhere in the statement, because INTO OUTFILE can stand at
// its end. Writing the bound as i + 1 < size also keeps an empty list from wrapping around.
bool fileWords(const std::vector<std::string>& w) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "LOAD" && (w[i + 1] == "DATA" || w[i + 1] == "XML")) return true;
    if (w[i] == "INTO" && (w[i + 1] == "OUTFILE" || w[i + 1] == "DUMPFILE")) return true;
  }
  return false;
}

}  // namespace

// Whether a backslash escapes a quote depends on the session's SQL mode, so a match under either
// reading counts. In '\' INTO OUTFILE 'x' the first reading runs the string on to the quote before
// x and hides the words; the second ends it after the backslash and finds them.
bool touchesFiles(std::string_view stmt) {
  return fileWords(codeWords(stmt, true)) || fileWords(codeWords(stmt, false));
}

// Runs ident on the two names separately and adds the dot outside, so a dot within a name does not
// become a separator.
std::string qualified(std::string_view db, std::string_view table) {
  return ident(db) + "." + ident(table);
}

// Also frees a handle whose connect failed, since connect() wraps it before it tries to log in.
UIConn::~UIConn() { mysql_close(h); }

unsigned long UIConn::ThreadID() const { return mysql_thread_id(h); }

bool UIConn::Sound() {
  // Nothing to read and no hang-up: an idle session's socket has neither. A connection whose
  // client let its socket go has none to ask.
  pollfd p{.fd = mysql_get_socket(h), .events = POLLIN | POLLRDHUP, .revents = 0};
  // The zero timeout makes poll return at once. Zero ready descriptors is the one good answer; an
  // event and a failed poll both count against the connection.
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// Clears session state such as open transactions, temporary tables and user variables while
// keeping the login. The remembered database is not touched here.
bool UIConn::Reset() { return mysql_reset_connection(h) == 0; }

// Skips the round trip when the session is already in db, which relies on RunScript forgetting the
// name before a statement that may change it.
base::Result<void> UIConn::Use(std::string_view db) {
  if (!database.empty() && database == db) return {};
  // Cleared before the USE is sent, so after a failure the next call sends it again instead of
  // trusting an old name.
  database.clear();
  TRY(Exec("USE " + ident(db)));
  database = std::string(db);
  return {};
}

namespace {

std::string okMessage(int64_t n) { return fmt::format("OK — {} row(s) affected", n); }

// A prepared statement with its parameters bound as text (NULL for an empty cell).
class Stmt {
 public:
  explicit Stmt(MYSQL* h) : st(mysql_stmt_init(h)) {}
  ~Stmt() {
    if (st) mysql_stmt_close(st);
  }
  base::Result<void> Run(std::string_view sql, const std::vector<Cell>& params) {
    if (!st) return base::Err("mysql: out of memory");
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail();
    // The library reads as many binds as the statement has placeholders, so a shorter list would
    // be read past its end.
    if (mysql_stmt_param_count(st) != params.size())
      return base::Err("statement takes {} parameters, {} given", mysql_stmt_param_count(st),
                       params.size());
    // Sized once and not grown afterwards: the binds hold pointers into nulls and lens, which a
    // reallocation would leave dangling. The three vectors must also live until the execute, which
    // is when the library reads them.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<my_bool> nulls(params.size());
    std::vector<unsigned long> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      binds[i] = MYSQL_BIND{};
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      nulls[i] = params[i] ? 0 : 1;
      binds[i].is_null = &nulls[i];
      if (params[i]) {
        // The cast is needed because MYSQL_BIND serves for input and output alike; the library
        // does not write to a parameter's buffer.
        binds[i].buffer = const_cast<char*>(params[i]->data());
        lens[i] = params[i]->size();
        binds[i].buffer_length = lens[i];
        binds[i].length = &lens[i];
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail();
    if (mysql_stmt_execute(st) != 0) return fail();
    return {};
  }
  // Must follow a successful Run. Keeps up to cap rows and counts the rest in Omitted; a statement
  // without a result set gives the affected count and leaves Columns and Rows unset.
  base::Result<QueryResult> Read(size_t cap) {
    QueryResult out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
      out.Affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      out.Message = okMessage(out.Affected);
      return out;
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    out.Columns.emplace();
    for (unsigned i = 0; i < n; ++i)
      out.Columns->emplace_back(fields[i].name, fields[i].name_length);
    // The names were copied just above because the field array belongs to meta and goes with it.
    mysql_free_result(meta);
    std::vector<MYSQL_BIND> binds(n);
    // A fixed 256 bytes per column avoids asking for the longest value in advance; longer cells
    // are fetched again one at a time below. As with parameters, these vectors must not be resized
    // once bound.
    std::vector<std::array<char, 256>> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      binds[i] = MYSQL_BIND{};
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = bufs[i].size();
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errs[i];
    }
    if (n && mysql_stmt_bind_result(st, binds.data()) != 0) return fail();
    out.Rows.emplace();
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Just 1 is an error. A row with a cell longer than its buffer returns MYSQL_DATA_TRUNCATED
      // and goes on to be stored.
      if (rc == 1) return fail();
      // Surplus rows are still fetched, because the count needs them and the connection cannot
      // take another command while rows are waiting.
      if (out.Rows->size() >= cap) {
        ++out.Omitted;
        continue;
      }
      std::vector<Cell> row(n);
      for (unsigned i = 0; i < n; ++i) {
        // The cell stays without a value, which keeps NULL apart from an empty string.
        if (nulls[i]) continue;
        if (lens[i] <= bufs[i].size()) {
          row[i].emplace(bufs[i].data(), lens[i]);
          continue;
        }
        // The length reported is the full one, even when the buffer was too small. A cell of 300
        // bytes leaves its first 256 in the buffer and 300 in lens, so it is read again from
        // offset 0 into a string of that size.
        std::string big(lens[i], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return fail();
        row[i] = std::move(big);
      }
      out.Rows->push_back(std::move(row));
    }
    return out;
  }

 private:
  // Copies the message into the error, since the text belongs to the statement handle that the
  // destructor closes.
  tl::unexpected<base::Error> fail() { return base::Err("{}", mysql_stmt_error(st)); }
  MYSQL_STMT* st;
};

}  // namespace

// Starts a new result that later Row calls fill, until End completes it or Drop removes it.
void ResultList::Columns(const std::vector<std::string>& names) {
  QueryResult& r = results.emplace_back();
  r.Columns = names;
  r.Rows.emplace();
  open = true;
}

// Needs an open result, so Columns must have come first. The cells are copied because Stream's
// views point into the client library's row, which the next fetch replaces.
void ResultList::Row(std::span<const CellView> cells) {
  std::vector<Cell>& row = results.back().Rows->emplace_back(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) row[i].emplace(*cells[i]);
  }
}

// Completes the open result, or adds one when Columns was not called. A SELECT thus gives one
// entry from Columns, Row and End, and an UPDATE one entry from End alone.
void ResultList::End(int64_t affected, std::string_view message, int64_t omitted) {
  if (!open) results.emplace_back();
  open = false;
  QueryResult& r = results.back();
  r.Affected = affected;
  r.Message = std::string(message);
  r.Omitted = omitted;
}

// Removes a result whose rows broke off midway. Without an open one it does nothing, so completed
// results stay.
void ResultList::Drop() {
  if (open) results.pop_back();
  open = false;
}

base::Result<QueryResult> UIConn::Query(std::string_view sql, const std::vector<Cell>& params,
                                        size_t cap) {
  // Parameters call for the prepared-statement protocol; plain text goes through Stream.
  if (!params.empty()) {
    Stmt st(h);
    TRY(st.Run(sql, params));
    return st.Read(cap);
  }
  ResultList list;
  TRY(Stream(sql, list, cap));
  // A successful Stream has called End, so the list holds at least one result and back() is valid.
  return std::move(list.results.back());
}

// Sends rows to the sink as they arrive, without holding the whole result in memory. An error can
// come after Columns and some rows have been delivered; End is then not called, and the caller has
// to drop the partial result.
base::Result<void> UIConn::Stream(std::string_view sql, ResultSink& sink, size_t cap) {
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return base::Err("{}", mysql_error(h));
  MYSQL_RES* res = mysql_use_result(h);
  if (!res) {
    // A null result has two meanings. If the statement has columns, reading the result failed; if
    // it has none, it was a statement such as INSERT and the affected count applies.
    if (mysql_field_count(h) != 0) return base::Err("{}", mysql_error(h));
    auto n = static_cast<int64_t>(mysql_affected_rows(h));
    sink.End(n, okMessage(n), 0);
    return {};
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> columns;
  columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
  sink.Columns(columns);
  // One buffer serves for each row in turn, so a sink must copy what it wants to keep.
  std::vector<CellView> cells(n);
  size_t kept = 0;
  int64_t omitted = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Reading on past the cap gives the number omitted and empties the connection for its next
    // command.
    if (kept >= cap) {
      ++omitted;
      continue;
    }
    ++kept;
    // Cell values may contain zero bytes, so their lengths come from the library and not from a
    // terminator.
    unsigned long* len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) {
      cells[i] = row[i] ? CellView(std::in_place, row[i], len[i]) : std::nullopt;
    }
    sink.Row(cells);
  }
  // mysql_fetch_row returns null both at the end and on a lost connection or a cancelled
  // statement, and the error number tells them apart. Its text is copied before further calls on
  // the handle can replace it.
  bool failed = mysql_errno(h) != 0;
  std::string err = failed ? mysql_error(h) : "";
  mysql_free_result(res);
  if (failed) return base::Err("{}", err);
  sink.End(0, "", omitted);
  return {};
}

// Returns the number of affected rows, or 0 for a statement that returned rows, which are read and
// thrown away.
base::Result<int64_t> UIConn::Exec(std::string_view sql, const std::vector<Cell>& params) {
  if (!params.empty()) {
    Stmt st(h);
    TRY(st.Run(sql, params));
    // A cap of 0 stores no row but still reads them to the end, so that the connection is free
    // again.
    auto r = TRY(st.Read(0));
    return r.Columns ? 0 : r.Affected;
  }
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return base::Err("{}", mysql_error(h));
  if (MYSQL_RES* res = mysql_use_result(h)) {
    // An unbuffered result has to be read to its end before the connection accepts another
    // statement.
    while (mysql_fetch_row(res)) {
    }
    bool failed = mysql_errno(h) != 0;
    std::string err = failed ? mysql_error(h) : "";
    mysql_free_result(res);
    if (failed) return base::Err("{}", err);
    return 0;
  }
  if (mysql_field_count(h) != 0) return base::Err("{}", mysql_error(h));
  return static_cast<int64_t>(mysql_affected_rows(h));
}

namespace {

base::Result<std::unique_ptr<UIConn>> connect(const MyCnf& cnf) {
  MYSQL* h = mysql_init(nullptr);
  if (!h) return base::Err("mysql: out of memory");
  // Takes ownership at once, so the failing return below closes the handle as well.
  auto conn = std::make_unique<UIConn>(h);
  // Both are in seconds.
  unsigned connectTimeout = 5, readTimeout = 30;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  // Options take effect at connect time, so this has to come before mysql_real_connect.
  refuseLocalFiles(h);
  std::string socket(kSocket);
  // No option files and no multi-statement flag: exactly one statement per query.
  if (!mysql_real_connect(h, "localhost", cnf.User.c_str(), cnf.Password.c_str(), nullptr, 0,
                          socket.c_str(), 0)) {
    return base::Err("{}", mysql_error(h));
  }
  return conn;
}

// The credentials of an identity, refused when they would act beyond its owner: the panel
// connects as root, so a file of an account that named "root" would log in through the
// server's socket authentication of the system user root.
base::Result<MyCnf> credentialsOf(const std::string& identity) {
  if (identity.empty()) return base::Err("{}", kNoCredentials);
  MyCnf cnf = parseMyCnf(identity);
  if (cnf.User.empty()) return base::Err("{}", kNoCredentials);
  // For a file owned by alice, alice_shop passes while bob_shop and plain alice are refused. A
  // file owned by root may name any user.
  if (cnf.Owner != "root" && !cnf.User.starts_with(cnf.Owner + "_")) {
    return base::Err(
        "the credentials file names the database user {}, which is not one of "
        "account {}",
        cnf.User, cnf.Owner);
  }
  return cnf;
}

}  // namespace

namespace {

// The studio's kept connections. Each is kept under the account that owns the identity file it
// logged in with, the database user it names and a digest of its password: it is lent to a
// request of that account with that user and password alone, never to another account's, to
// another user of the same account, or after the file's password changed.
KeptConns<UIConn>& keptUIConns() {
  static auto* k = new KeptConns<UIConn>(2, 32);  // never destroyed: a lease may end at exit
  return *k;
}

// The parts are joined by newlines, for example alice, alice_shop and the digest. The user cannot
// contain a newline because parseMyCnf cuts the text there, so userOfKey can split the key again.
std::string keyOf(const MyCnf& cnf) {
  return cnf.Owner + '\n' + cnf.User + '\n' + base::HexEncode(base::SHA256(cnf.Password));
}

// The database user of a key.
std::string_view userOfKey(std::string_view key) {
  // With alice in front, the first newline is at 5 and from is 6; alice_shop then ends at the
  // newline at 16, giving 10 characters.
  size_t from = key.find('\n') + 1;
  return key.substr(from, key.find('\n', from) - from);
}

}  // namespace

// Compares just the user part of the key, so kept connections of that user go whatever password or
// file owner they were opened with.
void dropKeptAs(std::string_view user) {
  keptUIConns().Drop([user](const std::string& key) { return userOfKey(key) == user; });
}

// Opens a new connection that closes with the returned pointer. The listing and row operations use
// this; the pool serves scripts.
base::Result<std::unique_ptr<UIConn>> openAs(const std::string& identity) {
  return connect(TRY(credentialsOf(identity)));
}

// Operations of the studio.

base::Result<std::vector<std::string>> Manager::UIListDatabases(const std::string& identity,
                                                                std::string_view scope) const {
  auto c = TRY(openAs(identity));
  auto r = TRY(c->Query("SHOW DATABASES"));
  std::vector<std::string> out;
  for (const auto& row : *r.Rows) {
    if (row.empty() || !row[0]) continue;
    const std::string& name = *row[0];
    // The server's own schemas are left out whatever the scope.
    if (name == "mysql" || name == "sys" || name == "information_schema" ||
        name == "performance_schema")
      continue;
    if (inScope(name, scope)) out.push_back(name);
  }
  return out;
}

namespace {

std::string text(const Cell& c) { return c ? *c : std::string(); }

// Text that is no number or does not fit in 64 bits becomes 0, like NULL, so one odd cell does not
// fail a listing.
int64_t number(const Cell& c) {
  if (!c) return 0;
  try {
    return std::stoll(*c);
  } catch (...) {
    return 0;
  }
}

// The rows of a listing, every cell as text (NULL as empty).
base::Result<std::vector<std::vector<std::string>>> textRows(UIConn& c, std::string_view sql,
                                                             const std::vector<Cell>& params) {
  // SIZE_MAX lifts the cap: a listing cut short would look complete to the caller.
  auto r = TRY(c.Query(sql, params, SIZE_MAX));
  std::vector<std::vector<std::string>> out;
  if (!r.Rows) return out;
  out.reserve(r.Rows->size());
  for (const auto& row : *r.Rows) {
    auto& o = out.emplace_back();
    for (const auto& cell : row) o.push_back(text(cell));
  }
  return out;
}

// The row's value in the reply column of that name (any case); empty when none.
std::string pick(const QueryResult& r, const std::vector<Cell>& row, std::string_view name) {
  // Matching by name keeps the callers independent of the order and number of columns in the
  // server's SHOW replies. A missing column and a NULL both give an empty string.
  for (size_t i = 0; i < r.Columns->size() && i < row.size(); ++i) {
    if (base::EqualFold((*r.Columns)[i], name)) return text(row[i]);
  }
  return {};
}

}  // namespace

base::Result<std::vector<TableInfo>> Manager::UIListTables(const std::string& identity,
                                                           std::string_view database) const {
  auto c = TRY(openAs(identity));
  auto rows =
      TRY(textRows(*c,
                   "SELECT table_name, COALESCE(table_rows,0), "
                   "COALESCE(data_length+index_length,0), COALESCE(table_comment,'') "
                   "FROM information_schema.tables WHERE table_schema=? ORDER BY table_name",
                   {std::string(database)}));
  std::vector<TableInfo> out;
  for (const auto& r : rows) {
    if (r.size() != 4) continue;
    out.push_back({r[0], number(r[1]), number(r[2]), r[3]});
  }
  for (TableInfo& t : out) {
    // For engines such as InnoDB, table_rows is an estimate. Small tables get an exact count,
    // while one estimated at 80000 keeps its figure, because counting it could mean a long scan.
    // If the count fails, the estimate also stays.
    if (t.Rows >= 50000) continue;
    auto n = c->Query("SELECT COUNT(*) FROM " + qualified(database, t.Name));
    if (n && !n->Rows->empty() && !n->Rows->front().empty()) t.Rows = number(n->Rows->front()[0]);
  }
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> Manager::Schema(
    const std::string& identity, std::string_view database) const {
  auto c = TRY(openAs(identity));
  auto rows = TRY(textRows(*c,
                           "SELECT table_name, column_name FROM information_schema.columns WHERE "
                           "table_schema=? ORDER BY table_name, ordinal_position",
                           {std::string(database)}));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : rows) {
    // The query orders by ordinal_position, so appending keeps the columns in table order.
    if (r.size() == 2) out[r[0]].push_back(r[1]);
  }
  return out;
}

namespace {

base::Result<std::vector<ColumnInfo>> columns(UIConn& c, std::string_view database,
                                              std::string_view table) {
  // A name cannot be a bound parameter, so it goes into the text through qualified. A table that
  // does not exist fails here, before the callers build their own statement.
  auto r = TRY(c.Query("SHOW FULL COLUMNS FROM " + qualified(database, table), {}, SIZE_MAX));
  std::vector<ColumnInfo> out;
  for (const auto& row : *r.Rows) {
    out.push_back({pick(r, row, "Field"), pick(r, row, "Type"), pick(r, row, "Null"),
                   pick(r, row, "Key"), pick(r, row, "Default"), pick(r, row, "Extra"),
                   pick(r, row, "Comment"), pick(r, row, "Collation")});
  }
  return out;
}

// Compares exactly, including case. Callers use it to let a column name from a request into SQL
// only if the table really has it.
bool hasColumn(const std::vector<ColumnInfo>& cols, std::string_view name) {
  return std::any_of(cols.begin(), cols.end(), [&](const ColumnInfo& c) { return c.Name == name; });
}

// "{c}=? AND ..." over the key's entries that name a column, with their values.
std::pair<std::string, std::vector<Cell>> keyWhere(const std::vector<ColumnInfo>& cols,
                                                   const std::map<std::string, std::string>& key) {
  // For a key of id 7 and lang de, both real columns, the condition is id=? AND lang=? with the
  // values 7 and de in the same order. When no entry names a column it is empty, and callers must
  // refuse that, since the statement would have no condition.
  std::string cond;
  std::vector<Cell> params;
  for (const auto& [col, value] : key) {
    if (!hasColumn(cols, col)) continue;
    if (!cond.empty()) cond += " AND ";
    cond += ident(col) + "=?";
    params.emplace_back(value);
  }
  return {cond, params};
}

}  // namespace

base::Result<std::pair<std::vector<ColumnInfo>, std::vector<IndexInfo>>> Manager::Structure(
    const std::string& identity, std::string_view database, std::string_view table) const {
  auto c = TRY(openAs(identity));
  auto cols = TRY(columns(*c, database, table));
  std::vector<IndexInfo> idx;
  auto r = c->Query("SHOW INDEX FROM " + qualified(database, table), {}, SIZE_MAX);
  // A failed index query leaves the list empty instead of failing the call, as the columns are
  // already known.
  if (r) {
    for (const auto& row : *r->Rows) {
      // SHOW INDEX returns a row per indexed column, so an index over two columns gives two
      // entries with the same name.
      idx.push_back({pick(*r, row, "Key_name"), pick(*r, row, "Column_name"),
                     pick(*r, row, "Non_unique") == "0"});
    }
  }
  return std::pair{std::move(cols), std::move(idx)};
}

base::Result<BrowsePage> Manager::Browse(const std::string& identity, std::string_view database,
                                         std::string_view table, int64_t page, int64_t per,
                                         std::string_view sort, std::string_view dir,
                                         std::string_view filter) const {
  auto c = TRY(openAs(identity));
  auto cols = TRY(columns(*c, database, table));
  BrowsePage out;
  for (const ColumnInfo& col : cols) {
    // A composite primary key adds several names, and a table without one leaves the list empty.
    if (col.Key == "PRI") out.PK.push_back(col.Name);
  }
  std::string source = qualified(database, table);
  // The filter is the user's text inside the panel's statement: it may not make it write a file
  // (a comment at its end would cut off the LIMIT).
  if (touchesFiles(filter)) return base::Err("{}", kFileStatement);
  std::string cond;
  if (!base::TrimSpace(filter).empty()) cond = " WHERE " + std::string(filter);
  // An error here, for example from a malformed filter, is passed over: the main query below
  // contains the same filter and reports it.
  auto total = c->Query("SELECT COUNT(*) FROM " + source + cond);
  if (total && !total->Rows->empty() && !total->Rows->front().empty())
    out.Total = number(total->Rows->front()[0]);
  std::string q = "SELECT * FROM " + source + cond;
  // An unknown or empty sort column simply means no ORDER BY. Any direction other than desc, in
  // whatever case, sorts ascending.
  if (hasColumn(cols, sort)) {
    q += " ORDER BY " + ident(sort) + " " + (base::EqualFold(dir, "desc") ? "DESC" : "ASC");
  }
  // A size out of range falls back to 30 and is not clamped, so 501 gives 30 and not 500.
  if (per < 1 || per > 500) per = 30;
  if (page < 1) page = 1;
  // Pages count from 1: page 3 of 30 rows gives LIMIT 30 OFFSET 60.
  q += fmt::format(" LIMIT {} OFFSET {}", per, (page - 1) * per);
  out.Result = TRY(c->Query(q));
  return out;
}

base::Result<std::vector<QueryResult>> Manager::RunScript(const std::string& identity,
                                                          std::string_view database,
                                                          std::string_view script,
                                                          std::chrono::seconds deadline) const {
  // Gathers the sink's output in memory. A failing statement does not make this call fail: its
  // message is the last result of the list.
  ResultList list;
  TRY(RunScript(identity, database, script, list, deadline));
  return std::move(list.results);
}

namespace {

// The deadlines of the scripts that run, watched by one thread for all of them: a thread of its
// own per script cost a small query more than reading its rows. When a script's deadline
// passes, its running statement is cancelled from a side connection.
class ScriptDeadlines {
 public:
  // Lives on the stack of the running script and is listed by address, so Forget has to be called
  // before it or the cnf it refers to goes away.
  struct Watch {
    std::chrono::steady_clock::time_point due;
    const MyCnf& cnf;      // the side connection logs in as the script's identity
    unsigned long thread;  // the script's connection on the server
    bool expired = false;  // guarded by mu
  };

  void Add(Watch& w) {
    std::lock_guard lock(mu);
    // A forked child has no watcher thread, nor its parent's scripts.
    if (pid != ::getpid()) {
      // The pid starts at 0, so the first Add in a process also comes through here and starts the
      // thread.
      watched.clear();
      cancelling = nullptr;
      pid = ::getpid();
      std::thread([this] { run(); }).detach();
    }
    watched.push_back(&w);
    // The new deadline may be earlier than the one the watcher sleeps towards, so it has to choose
    // again.
    cv.notify_all();
  }
  bool Expired(const Watch& w) {
    std::lock_guard lock(mu);
    return w.expired;
  }
  // Stops watching w, once no cancel of its statement is under way (a cancel that came later
  // would hit the connection's next script); whether its deadline passed.
  bool Forget(Watch& w) {
    std::unique_lock lock(mu);
    // Finds nothing if the watcher has already taken w off the list, which is when the wait below
    // matters.
    std::erase(watched, &w);
    cv.wait(lock, [&] { return cancelling != &w; });
    return w.expired;
  }

 private:
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The earliest deadline is looked up anew after each wake, so additions, removals and
      // spurious wakes need no handling of their own.
      auto first = std::min_element(watched.begin(), watched.end(),
                                    [](const Watch* a, const Watch* b) { return a->due < b->due; });
      if (first == watched.end()) {
        cv.wait(lock);
        continue;
      }
      Watch& w = **first;
      if (std::chrono::steady_clock::now() < w.due) {
        cv.wait_until(lock, w.due);
        continue;
      }
      // Taken off the list before the lock is released, so a deadline fires once.
      watched.erase(first);
      // Set before the cancel goes out, so that by the time the statement fails the script can see
      // why.
      w.expired = true;
      cancelling = &w;
      // Connecting can take seconds. With the lock released, other scripts can meanwhile start,
      // check their state and finish; cancelling keeps w alive, because Forget waits for it.
      lock.unlock();
      // KILL QUERY ends the running statement and leaves the connection open. If the side
      // connection fails, the script still stops at its next check between statements.
      if (auto side = connect(w.cnf)) (void)(*side)->Exec(fmt::format("KILL QUERY {}", w.thread));
      lock.lock();
      cancelling = nullptr;
      // Wakes a Forget that waits for this cancel to end.
      cv.notify_all();
    }
  }

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  pid_t pid = 0;  // of the process whose thread watches
  std::vector<Watch*> watched;
  const Watch* cancelling = nullptr;
};

ScriptDeadlines& scriptDeadlines() {
  static auto* d = new ScriptDeadlines;  // never destroyed: its thread runs to the exit
  return *d;
}

}  // namespace

base::Result<void> Manager::RunScript(const std::string& identity, std::string_view database,
                                      std::string_view script, ResultSink& sink,
                                      std::chrono::seconds deadline) const {
  // The connection accepts one statement per query, so the script has to be split here.
  std::vector<std::string> stmts = sqlsplit::Split(script);
  if (stmts.empty()) return base::Err("empty query");
  MyCnf cnf = TRY(credentialsOf(identity));
  // A kept connection of the same identity where the script names its database, which its USE
  // makes the session's; one that names none starts without one, on a new connection.
  const std::string key = keyOf(cnf);
  auto [c, opened] = database.empty()
                         ? std::pair(std::unique_ptr<UIConn>(), KeptConns<UIConn>::Clock::now())
                         : keptUIConns().Take(key);
  if (!c) {
    c = TRY(connect(cnf));
    opened = KeptConns<UIConn>::Clock::now();
  }
  // If this fails, the connection is closed on return and does not go back to the pool.
  if (!database.empty()) TRY(c->Use(database));

  // The time starts here, so connecting and the USE do not count against the deadline.
  ScriptDeadlines::Watch watch{std::chrono::steady_clock::now() + deadline, cnf, c->ThreadID()};
  scriptDeadlines().Add(watch);
  auto fail = [&sink](std::string_view why) { sink.End(0, "Error: " + std::string(why), 0); };
  for (const std::string& stmt : stmts) {
    // Catches a deadline that passed between two statements, when there was nothing for the cancel
    // to interrupt.
    if (scriptDeadlines().Expired(watch)) {
      fail("the script ran out of its time");
      break;
    }
    if (touchesFiles(stmt)) {
      fail(kFileStatement);
      break;
    }
    // Done before the statement runs, and whatever its outcome, so the next Use sends its USE
    // again.
    if (mayChangeDatabase(stmt)) c->ForgetDatabase();
    base::Result<void> r =
        rowReturning(stmt) ? c->Stream(stmt, sink) : [&]() -> base::Result<void> {
      auto n = TRY(c->Exec(stmt));
      sink.End(n, okMessage(n), 0);
      return {};
    }();
    if (!r) {
      std::string why = r.error().message();
      if (scriptDeadlines().Expired(watch)) why += " (the script ran out of its time)";
      // Stream may have opened a result before it failed. Without the drop, the error message
      // would be written into that half-filled result instead of one of its own.
      sink.Drop();
      fail(why);
      break;
    }
  }
  // Comes before the reset, so a late cancel cannot strike the connection once it is in the pool.
  const bool expired = scriptDeadlines().Forget(watch);
  // Kept for the identity's next script once its session is reset; not after the deadline's
  // cancel, nor when the reset does not answer.
  if (!expired && c->Reset()) keptUIConns().Give(key, std::move(c), opened);
  // Success means the script was started; a statement that failed is reported through the sink
  // alone.
  return {};
}

base::Result<void> Manager::InsertRow(const std::string& identity, std::string_view database,
                                      std::string_view table,
                                      const std::map<std::string, std::string>& values,
                                      const std::map<std::string, bool>& nulls) const {
  auto c = TRY(openAs(identity));
  auto cols = TRY(columns(*c, database, table));
  std::string names, items;
  std::vector<Cell> params;
  for (const ColumnInfo& col : cols) {
    auto v = values.find(col.Name);
    // Columns the caller did not mention are left out of the statement and get the server's
    // default.
    if (v == values.end()) continue;
    auto nm = nulls.find(col.Name);
    bool null = nm != nulls.end() && nm->second;
    bool serverFills = !base::TrimSpace(col.Default).empty() ||
                       col.Extra.find("auto_increment") != std::string::npos;
    // An empty field means "let the server fill it" where it can. With id (auto_increment) empty,
    // name Ann and note marked null, the statement lists name and note with VALUES (?,NULL) and
    // the single parameter Ann.
    if (v->second.empty() && !null && serverFills) continue;
    if (!names.empty()) {
      names += ",";
      items += ",";
    }
    names += ident(col.Name);
    if (null) {
      items += "NULL";
    } else {
      items += "?";
      params.emplace_back(v->second);
    }
  }
  if (names.empty()) return base::Err("no columns");
  TRY(c->Exec(
      "INSERT INTO " + qualified(database, table) + " (" + names + ") VALUES (" + items + ")",
      params));
  return {};
}

base::Result<void> Manager::UpdateRow(const std::string& identity, std::string_view database,
                                      std::string_view table,
                                      const std::map<std::string, std::string>& set,
                                      const std::map<std::string, bool>& nulls,
                                      const std::map<std::string, std::string>& key) const {
  auto c = TRY(openAs(identity));
  auto cols = TRY(columns(*c, database, table));
  std::string items;
  std::vector<Cell> params;
  for (const auto& [col, value] : set) {
    // Entries that name no column of the table are skipped, so request text does not reach the SQL
    // as a name.
    if (!hasColumn(cols, col)) continue;
    if (!items.empty()) items += ",";
    auto nm = nulls.find(col);
    if (nm != nulls.end() && nm->second) {
      items += ident(col) + "=NULL";
    } else {
      items += ident(col) + "=?";
      params.emplace_back(value);
    }
  }
  auto [cond, keyParams] = keyWhere(cols, key);
  // Refused because without a condition LIMIT 1 would still change some row.
  if (items.empty() || cond.empty()) return base::Err("nothing to update / missing key");
  // Placeholders are filled from left to right, so the SET values must come before the key's.
  // Setting name to Ann where id is 7 passes Ann, then 7.
  params.insert(params.end(), keyParams.begin(), keyParams.end());
  // The affected count is dropped, so a key that matches no row is a success as well.
  TRY(c->Exec(
      "UPDATE " + qualified(database, table) + " SET " + items + " WHERE " + cond + " LIMIT 1",
      params));
  return {};
}

base::Result<void> Manager::DeleteRow(const std::string& identity, std::string_view database,
                                      std::string_view table,
                                      const std::map<std::string, std::string>& key) const {
  auto c = TRY(openAs(identity));
  auto cols = TRY(columns(*c, database, table));
  auto [cond, params] = keyWhere(cols, key);
  // An empty condition would otherwise delete an arbitrary row.
  if (cond.empty()) return base::Err("missing key");
  TRY(c->Exec("DELETE FROM " + qualified(database, table) + " WHERE " + cond + " LIMIT 1", params));
  return {};
}

base::Result<std::map<std::string, FKTarget>> Manager::ForeignKeyMap(const std::string& identity,
                                                                     std::string_view database,
                                                                     std::string_view table) const {
  auto c = TRY(openAs(identity));
  auto rows = TRY(textRows(*c,
                           "SELECT COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
                           "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA=? AND "
                           "TABLE_NAME=? AND REFERENCED_TABLE_NAME IS NOT NULL",
                           {std::string(database), std::string(table)}));
  std::map<std::string, FKTarget> out;
  for (const auto& r : rows) {
    // Keyed by the referencing column: a foreign key over two columns gives two entries, and a
    // column in two constraints keeps the one read last.
    if (r.size() == 3) out[r[0]] = {r[1], r[2]};
  }
  return out;
}

base::Result<std::vector<std::string>> Manager::FKOptions(const std::string& identity,
                                                          std::string_view database,
                                                          std::string_view refTable,
                                                          std::string_view refColumn) const {
  // Checked before a connection is opened, so a bad name costs no login.
  if (!validName(refTable) || !validName(refColumn)) return base::Err("invalid reference");
  auto c = TRY(openAs(identity));
  // At most 500 distinct values, in order and without NULL, so a large referenced table does not
  // produce an endless list.
  auto r = TRY(c->Query("SELECT DISTINCT " + ident(refColumn) + " AS v FROM " +
                        qualified(database, refTable) + " WHERE " + ident(refColumn) +
                        " IS NOT NULL ORDER BY v LIMIT 500"));
  std::vector<std::string> out;
  for (const auto& row : *r.Rows) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

}  // namespace panel::db
