/*
 * Runs the panel's SQL studio on PostgreSQL through libpq: listings, table browsing, row edits and
 * user scripts. An operation opens its own connection as the caller's role, or as postgres for an
 * administrator, and closes it when it returns. One deadline is fixed at connect time and shared
 * by everything sent on that connection; a statement that passes it is cancelled. Statements are
 * sent without blocking and their results read until libpq reports the end, which must happen
 * before the next one can be sent. Names are checked against the catalog or quoted and row values
 * travel as parameters, while filters and scripts are the user's own SQL.
 */
#include "internal/pg/sqlui.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/pg/manager.h"
#include "internal/sqlsplit/sqlsplit.h"

namespace panel::pg {

using namespace std::chrono_literals;

namespace {

// Only a cap: when the operation's own deadline comes sooner, that one ends the connecting.
constexpr auto kConnectTimeout = 5s;
// Covers connecting and every statement of one operation together, not each statement.
constexpr auto kOpTime = 30s;
// The budget of a whole script, so a slow first statement leaves less time for the later ones.
constexpr auto kScriptTime = 60s;
// How long a cancelled statement may take to answer before the call gives up on it.
constexpr auto kCancelGrace = 3s;

// PostgreSQL fixes the numbers of its built-in types, so they can be compared without asking the
// catalog.
constexpr unsigned kOidBool = 16, kOidBytea = 17, kOidDate = 1082, kOidTimestamp = 1114,
                   kOidTimestampTZ = 1184;

std::string uiOK(int64_t n) { return fmt::format("OK — {} row(s) affected", n); }

// The server's error of a result as "SEVERITY: message (SQLSTATE xxxxx)".
std::string resultError(const PGresult* r, PGconn* h) {
  // This field is not translated, so the severity reads the same whatever language the server
  // reports in.
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Errors raised by libpq itself, such as a lost connection, have no separate fields. The whole
  // message is used then, and the connection's own when there is no result at all.
  if (!msg) return std::string(base::TrimSpace(r ? PQresultErrorMessage(r) : PQerrorMessage(h)));
  std::string out = fmt::format("{}: {}", sev ? sev : "ERROR", msg);
  if (code) out += fmt::format(" (SQLSTATE {})", code);
  return out;
}

std::string connError(PGconn* h) { return std::string(base::TrimSpace(PQerrorMessage(h))); }

// The decimal number at the end of a command tag ("INSERT 0 5" gives 5).
int64_t tagCount(const char* tag) {
  // Walks back from the end over digits only. "CREATE TABLE" ends in a letter, so start stays
  // equal to end and the count is 0.
  std::string_view t = tag ? tag : "";
  size_t end = t.size(), start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(t[start - 1]))) --start;
  // 18 digits fit into an int64 whatever they are, so the loop below cannot overflow. A longer
  // number is given up as 0.
  if (start == end || end - start > 18) return 0;
  int64_t n = 0;
  for (size_t i = start; i < end; ++i) n = n * 10 + (t[i] - '0');
  return n;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns -1 for a short text or a non-digit, so callers can probe fixed positions before they
// have checked the length.
int readDigits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD hh:mm:ss[.f]" of a timestamp with time zone moved into the panel's zone, from
// the server's ISO text with its offset; the text unchanged when it has another shape.
std::string localTimestamp(std::string_view t) {
  // The server's ISO layout has fixed columns, so the fields are read by position. With the
  // panel's zone at +02, "2026-03-01 12:00:00.5+00" becomes "2026-03-01 14:00:00.5+02". Texts such
  // as "infinity" or a five-digit year miss a digit or separator and come back unchanged. The
  // length of at least 20 makes the look at position 19 valid.
  int y = readDigits(t, 0, 4), mo = readDigits(t, 5, 2), d = readDigits(t, 8, 2),
      h = readDigits(t, 11, 2), mi = readDigits(t, 14, 2), s = readDigits(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || t.size() < 20 || t[4] != '-' ||
      t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
    return std::string(t);
  size_t p = 19;
  std::string frac;
  // The fraction is kept as text with its dot and put back at the end, since moving between zones
  // does not touch it.
  if (t[p] == '.') {
    size_t q = p + 1;
    while (q < t.size() && std::isdigit(static_cast<unsigned char>(t[q]))) ++q;
    frac = std::string(t.substr(p, q - p));
    p = q;
  }
  if (p >= t.size() || (t[p] != '+' && t[p] != '-')) return std::string(t);
  int sign = t[p] == '-' ? -1 : 1;
  // The offset is hours with optional minutes and seconds. "+05:30" gives 5 and 30, thus 19800
  // seconds to subtract, and 12:00:00 there is 06:30:00 in UTC.
  int oh = readDigits(t, p + 1, 2), om = 0, os = 0;
  if (oh < 0) return std::string(t);
  size_t q = p + 3;
  if (q < t.size() && t[q] == ':') {
    om = readDigits(t, q + 1, 2);
    q += 3;
    if (q < t.size() && t[q] == ':') {
      os = readDigits(t, q + 1, 2);
      q += 3;
    }
  }
  // Anything left after the offset, for instance " BC", means that the year was not what it
  // seemed, so the text is returned as it came.
  if (om < 0 || os < 0 || q != t.size()) return std::string(t);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the process's zone is, while mktime would apply the
  // local offset a second time.
  time_t at = ::timegm(&tm) - sign * (oh * 3600 + om * 60 + os);
  std::tm local{};
  if (!::localtime_r(&at, &local)) return std::string(t);
  long off = local.tm_gmtoff;
  base::Time::Civil c{.year = local.tm_year + 1900,
                      .month = local.tm_mon + 1,
                      .day = local.tm_mday,
                      .hour = local.tm_hour,
                      .minute = local.tm_min,
                      .second = local.tm_sec};
  return base::Time::Wall(c, base::Clock::Seconds) +
         fmt::format("{}{}{:02d}", frac, off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600);
}

}  // namespace

// Naming the schema keeps the session's search_path from choosing a table of the same name
// elsewhere.
std::string uiTable(std::string_view table) {
  return quoteIdent("public") + "." + quoteIdent(table);
}

// Turns the server's text form of a value into the form the studio shows. It relies on the ISO
// date style and UTC zone set in uiConnect; a text of unexpected shape passes through unchanged.
std::string uiVal(unsigned oid, std::string_view text) {
  switch (oid) {
    case kOidBool:
      return text == "t" || text == "true" ? "t" : "f";
    case kOidDate:
      // A date is shown as midnight UTC: "2026-03-01" becomes "2026-03-01 00:00:00+00". Longer
      // forms and "infinity" fail the test and stay as they are.
      if (text.size() == 10 && text[4] == '-') return std::string(text) + " 00:00:00+00";
      return std::string(text);
    case kOidTimestamp:
      // The last character must be a digit, so a value ending in " BC" gets no offset appended to
      // it.
      if (text.size() >= 19 && text[4] == '-' && text[10] == ' ' &&
          std::isdigit(static_cast<unsigned char>(text.back())))
        return std::string(text) + "+00";
      return std::string(text);
    case kOidTimestampTZ:
      return localTimestamp(text);
    // The server sends bytea as escaped text: \x6869 turns into the two bytes "hi". The copy
    // provides the closing zero byte libpq expects, and the returned length keeps zero bytes
    // inside the data.
    case kOidBytea: {
      size_t n = 0;
      std::string in(text);
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(in.c_str()), &n);
      if (!raw) return std::string(text);
      std::string out(reinterpret_cast<char*>(raw), n);
      // The buffer was allocated by libpq and has to be released by libpq, after its bytes were
      // copied.
      PQfreemem(raw);
      return out;
    }
    default:
      return std::string(text);
  }
}

bool uiRowReturning(std::string_view s) {
  for (;;) {
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '('))
      s.remove_prefix(1);
    if (s.starts_with("--")) {
      // A comment without an end takes the rest of the text, leaving an empty word that matches
      // nothing.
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
  while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
  std::string word = upper(s.substr(0, n));
  static constexpr std::string_view kReading[] = {"SELECT", "WITH",    "TABLE",  "VALUES",
                                                  "SHOW",   "EXPLAIN", "ANALYZE"};
  if (std::find(std::begin(kReading), std::end(kReading), word) == std::end(kReading)) return false;
  if (n == s.size()) return true;
  // The keyword has to end here: "VALUES(1)" passes, "show_x" does not, because an underscore
  // follows SHOW.
  char next = s[n];
  return std::isspace(static_cast<unsigned char>(next)) || next == '(';
}

// Statements that change data still yield rows with a RETURNING clause. The word counts only
// between white space, so a column named returning_at does not match. It is looked for in the raw
// text, quoted strings included; Query copes with a statement that then returns no rows.
bool uiReadsRows(std::string_view stmt) {
  if (uiRowReturning(stmt)) return true;
  std::string u = upper(stmt);
  for (size_t at = u.find("RETURNING"); at != std::string::npos; at = u.find("RETURNING", at + 1)) {
    size_t end = at + 9;
    if (at > 0 && std::isspace(static_cast<unsigned char>(u[at - 1])) && end < u.size() &&
        std::isspace(static_cast<unsigned char>(u[end])))
      return true;
  }
  return false;
}

namespace {

// Bytes from 0x80 up count as letters, as in PostgreSQL's own lexer, so names in UTF-8 stay in one
// piece.
bool pgIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// A dollar sign may stand inside a name but not begin one, so a$b$ is a single word and opens no
// dollar quote.
bool pgIdentChar(char c) {
  return pgIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

// The tokens of a statement's code in order, for one setting of standard_conforming_strings:
// words in upper case, every other character but white space as itself, a string, quoted name
// or dollar-quoted text as its opening quote.
std::vector<std::string> pgCodeTokens(std::string_view s, bool standardStrings) {
  std::vector<std::string> out;
  size_t i = 0;
  // The scan starts at the opening quote, and the position it returns becomes the new i.
  auto quoted = [&](bool escapes) { i = sqlsplit::scanQuoted(s, i, escapes); };
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '-' && next == '-') {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && next == '*') {
      int depth = 0;
      while (i < s.size()) {
        if (s.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (s.substr(i, 2) == "*/") {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if (c == '\'') {
      out.emplace_back("'");
      // With standard_conforming_strings off a backslash can escape the closing quote, so the
      // string may end at a different place.
      quoted(!standardStrings);
    } else if (c == '"') {
      out.emplace_back("\"");
      quoted(false);
    } else if (c == '$' && (next == '$' || pgIdentStart(next))) {
      // Looks for the second dollar sign of a tag such as $$ or $fn$. A parameter like $1 does not
      // get here, since a digit cannot start a tag.
      size_t j = i + 1;
      while (j < s.size() && pgIdentChar(s[j]) && s[j] != '$') ++j;
      if (j < s.size() && s[j] == '$') {
        std::string_view tag = s.substr(i, j - i + 1);
        // The text runs to the next copy of the same tag, or to the end without one. What is
        // inside yields no words, so a TO in a function body is not taken for part of the
        // statement.
        size_t end = s.find(tag, j + 1);
        out.emplace_back("'");
        i = end == std::string_view::npos ? s.size() : end + tag.size();
      } else {
        // No tag after all: the sign is kept as a single character and scanning goes on right
        // behind it.
        out.emplace_back("$");
        ++i;
      }
    } else if (pgIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && pgIdentChar(s[j])) ++j;
      std::string w = upper(s.substr(i, j - i));
      i = j;
      // A word directly followed by a quote is a string prefix, so no word is emitted, only the
      // quote. With a blank between them they are two tokens.
      if (i < s.size() && s[i] == '\'') {
        // E'...' escapes with backslashes whatever the setting, B'' and X'' never.
        out.emplace_back("'");
        quoted(w == "E" || (w != "B" && w != "X" && !standardStrings));
        continue;
      }
      // In a U&'...' string the backslash starts a character code and does not escape the quote.
      if (w == "U" && s.substr(i, 2) == "&'") {
        ++i;
        out.emplace_back("'");
        quoted(false);
        continue;
      }
      out.push_back(std::move(w));
    } else {
      // Punctuation has to stay in the list, because copiesFile counts the parentheses.
      if (!std::isspace(static_cast<unsigned char>(c))) out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

// Finds the FROM or TO that belongs to COPY itself and looks at the next token. "COPY (SELECT a
// FROM b) TO STDOUT" skips the FROM at depth 1, reaches TO and gives false; "COPY t TO '/x'" has a
// quote there and gives true.
bool copiesFile(const std::vector<std::string>& t) {
  if (t.empty() || t[0] != "COPY") return false;
  int depth = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == "(") ++depth;
    if (t[i] == ")") --depth;
    if (depth != 0 || (t[i] != "FROM" && t[i] != "TO")) continue;
    // PROGRAM and quoted names count as files, and so does a missing target. The quoted 'stdin' is
    // a file name as well: its token is only the quote, which is not the word STDIN.
    return i + 1 >= t.size() || (t[i + 1] != "STDIN" && t[i + 1] != "STDOUT");
  }
  return false;
}

}  // namespace

// The setting in force is not known here and a script may change it, so the statement is read both
// ways. It is refused if either reading finds a file, as a backslash before a quote can move the
// end of a string.
bool uiCopiesFile(std::string_view stmt) {
  return copiesFile(pgCodeTokens(stmt, true)) || copiesFile(pgCodeTokens(stmt, false));
}

// Builds the condition that picks a row by its key. The counter n comes from the caller and is
// advanced, so numbering continues after earlier placeholders: with n at 2 the first condition
// uses $3. Columns the table does not have are skipped. If none is left the condition is empty,
// and the caller must not send its statement.
std::pair<std::string, std::vector<Cell>> uiKeyWhere(const std::vector<std::string>& columns,
                                                     const std::map<std::string, std::string>& key,
                                                     int& n) {
  std::string cond;
  std::vector<Cell> vals;
  for (const auto& [col, val] : key) {
    if (std::find(columns.begin(), columns.end(), col) == columns.end()) continue;
    if (!cond.empty()) cond += " AND ";
    cond += fmt::format("{}=${}", quoteIdent(col), ++n);
    vals.emplace_back(val);
  }
  return {cond, vals};
}

// ---- the connection ----

UIConn::~UIConn() { PQfinish(h); }

// Opens a connection over the local socket, as postgres without a password or as the account's
// role with its own. The handshake is driven by hand with poll, because libpq's blocking connect
// would not follow the deadline in milliseconds.
base::Result<std::unique_ptr<UIConn>> uiConnect(Deadline deadline, const Identity& id,
                                                std::string_view database) {
  if (!id.Admin && id.Role.empty()) return base::Err("{}", kNoLoginRole);
  std::string port = std::to_string(kPort);
  std::string dbname(database.empty() ? "postgres" : database);
  std::string user = id.Admin ? "postgres" : id.Role;
  // Keys and values are parallel lists, paired by position and closed by a null in both, so an
  // entry must be added to the two together. The values point into local strings, which have to
  // live until the connect call.
  std::vector<const char*> keys = {
      "host", "port", "dbname", "user", "options", "client_encoding", "application_name"};
  std::string socketDir(kSocketDir);
  std::vector<const char*> vals = {socketDir.c_str(),
                                   port.c_str(),
                                   dbname.c_str(),
                                   user.c_str(),
                                   "-c TimeZone=UTC -c DateStyle=ISO",
                                   "UTF8",
                                   "panel sql studio"};
  if (!id.Admin) {
    keys.push_back("password");
    vals.push_back(id.Password.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  // The last argument 0 makes libpq take dbname literally. Otherwise a database name containing
  // "=" would be parsed as a connection string of its own.
  PGconn* h = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!h) return base::Err("connect: out of memory");
  // From here on the object owns the handle, so the error returns below close it.
  auto c = std::make_unique<UIConn>(h, deadline);
  // The server's notices (WARNING, NOTICE) are not errors and go nowhere.
  PQsetNoticeProcessor(
      h, [](void*, const char*) {}, nullptr);
  if (PQstatus(h) == CONNECTION_BAD) return base::Err("{}", connError(h));
  Deadline until = std::min(deadline, uiDeadline(kConnectTimeout));
  // libpq asks its callers to start as if it had just requested to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::Err("{}", connError(h));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Err("connect: timeout");
    // The socket is fetched anew in each round, since libpq may replace it while connecting.
    pollfd p{.fd = PQsocket(h),
             .events = static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
             .revents = 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return base::Err("connect: poll: {}", std::strerror(errno));
    // A timeout or an interrupting signal leads back to the loop's head, where the remaining time
    // decides whether to go on.
    if (rc <= 0) continue;
    st = PQconnectPoll(h);
  }
  return c;
}

// Chooses the protocol. The simple one allows several statements in one text; the extended one
// takes parameters and accepts a single statement only. Asking for rows or passing parameters also
// selects the extended one. The method returns once the text is handed over, and the answer is
// read through next().
base::Result<void> UIConn::send(std::string_view sql, const std::vector<Cell>& params, bool rows,
                                bool extended) {
  std::string text(sql);
  int ok = 0;
  if (params.empty() && !rows && !extended) {
    ok = PQsendQuery(h, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    // A null cell becomes a null pointer, which libpq sends as SQL NULL. The pointers lead into
    // params, which outlives the call.
    for (const Cell& p : params) values.push_back(p ? p->c_str() : nullptr);
    ok = PQsendQueryParams(h, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0);
  }
  if (!ok) return base::Err("{}", connError(h));
  // Has to come right after sending, before a result is fetched. Rows then arrive one at a time,
  // so Query can drop those past its cap without libpq collecting the whole table first.
  if (rows) PQsetSingleRowMode(h);
  return {};
}

// Gives the next result, or null when the statement is finished. Callers have to read on until
// null, after an error too, or the connection stays busy. The caller owns the result.
base::Result<PGresult*> UIConn::next() {
  bool cancelled = false;
  Deadline giveUp{};
  while (PQisBusy(h)) {
    auto now = std::chrono::steady_clock::now();
    if (!cancelled && now >= deadline) {
      // Past the deadline: ask the server to cancel, and read what it answers.
      expired = true;
      cancelled = true;
      // The server gets a grace period to answer the cancel request, normally with an error result
      // that ends the wait. With a 30 second deadline the call gives up after about 33 seconds.
      giveUp = now + kCancelGrace;
      if (PGcancel* cn = PQgetCancel(h)) {
        char buf[256];
        if (!PQcancel(cn, buf, sizeof buf)) {
          // The grace period below ends the wait when the request did not get through.
        }
        PQfreeCancel(cn);
      }
    }
    if (cancelled && now >= giveUp) return base::Err("timeout: the server did not answer");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (cancelled ? giveUp : deadline) - now);
    pollfd p{.fd = PQsocket(h), .events = POLLIN, .revents = 0};
    // At least one millisecond: a smaller remainder is rounded to 0, and poll would return at once
    // again and again.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    if (rc < 0 && errno != EINTR) return base::Err("poll: {}", std::strerror(errno));
    if (rc > 0 && !PQconsumeInput(h)) return base::Err("{}", connError(h));
  }
  PGresult* r = PQgetResult(h);
  if (r) {
    // COPY has no client here: a COPY FROM STDIN is refused, COPY TO STDOUT is read and dropped.
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN) {
      PQclear(r);
      // The server waits for data in this state. Ending the copy with a message makes it fail the
      // statement, and the call below fetches that error.
      PQputCopyEnd(h, "COPY from the client is not supported in the studio");
      return next();
    }
    if (st == PGRES_COPY_OUT) {
      PQclear(r);
      char* buf = nullptr;
      while (PQgetCopyData(h, &buf, 0) > 0) PQfreemem(buf);
      return next();
    }
  }
  return r;
}

namespace {

// Ends a result on every way out.
struct ResultHolder {
  PGresult* r;
  ~ResultHolder() { PQclear(r); }
};

// Only an error is reworded, with the server's own text kept in brackets. A statement that still
// finished after its deadline counts as a success.
base::Error timedOut(bool expired, std::string why) {
  if (expired) why = "timeout: the statement ran past its time and was cancelled (" + why + ")";
  return base::Error(why);
}

}  // namespace

// Collects rows up to cap and counts the rest: 620 rows with a cap of 500 give 500 rows and 120
// omitted. It reads to the end in any case, which leaves the connection ready for the next
// statement.
base::Result<UIResult> UIConn::Query(std::string_view sql, const std::vector<Cell>& params,
                                     size_t cap) {
  TRY(send(sql, params, true));
  UIResult out;
  // Both lists are present even when empty, which distinguishes a query without rows from a
  // statement that only reports a count.
  out.Columns.emplace();
  out.Rows.emplace();
  std::vector<unsigned> oids;
  bool haveColumns = false;
  std::string err;
  for (;;) {
    PGresult* raw = TRY(next());
    if (!raw) break;
    ResultHolder r{raw};
    ExecStatusType st = PQresultStatus(raw);
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      // The first error is the cause, so later ones do not replace it. The loop goes on until the
      // results are used up.
      if (err.empty()) err = resultError(raw, h);
      continue;
    }
    // Column names and types are taken once, from the first result with rows. An empty table still
    // sends a closing result without rows, so its columns are known too.
    if (!haveColumns && st != PGRES_COMMAND_OK) {
      int nf = PQnfields(raw);
      for (int i = 0; i < nf; ++i) {
        out.Columns->emplace_back(PQfname(raw, i));
        oids.push_back(PQftype(raw, i));
      }
      haveColumns = true;
    }
    int nt = PQntuples(raw), nf = PQnfields(raw);
    for (int t = 0; t < nt; ++t) {
      if (out.Rows->size() >= cap) {
        ++out.Omitted;
        continue;
      }
      std::vector<Cell> row;
      row.reserve(nf);
      for (int f = 0; f < nf; ++f) {
        // Asked separately because libpq returns an empty string for a null value.
        if (PQgetisnull(raw, t, f)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(
              uiVal(oids[f], std::string_view(PQgetvalue(raw, t, f), PQgetlength(raw, t, f))));
        }
      }
      out.Rows->push_back(std::move(row));
    }
  }
  // Rows that came before the error are dropped, so a caller gets a complete answer or the error.
  if (!err.empty()) return base::Err(timedOut(expired, err));
  return out;
}

// Without parameters this uses the simple protocol, where the text may hold several statements.
base::Result<int64_t> UIConn::Exec(std::string_view sql, const std::vector<Cell>& params) {
  TRY(send(sql, params, false));
  return finishExec();
}

// Forces the extended protocol, so the server refuses a text with more than one statement.
base::Result<int64_t> UIConn::ExecOne(std::string_view sql) {
  TRY(send(sql, {}, false, true));
  return finishExec();
}

// Reads the results to the end and returns the count of the last successful one: an UPDATE of 3
// rows followed by a DELETE of 2 gives 2. An empty statement is no error and counts 0.
base::Result<int64_t> UIConn::finishExec() {
  int64_t n = 0;
  std::string err;
  for (;;) {
    PGresult* raw = TRY(next());
    if (!raw) break;
    ResultHolder r{raw};
    ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      n = tagCount(PQcmdStatus(raw));
    } else if (err.empty()) {
      err = resultError(raw, h);
    }
  }
  if (!err.empty()) return base::Err(timedOut(expired, err));
  return n;
}

// Takes the first column only and leaves null values out, so the list may be shorter than the
// result. No cap applies.
base::Result<std::vector<std::string>> UIConn::Strings(std::string_view sql,
                                                       const std::vector<Cell>& params) {
  auto r = TRY(Query(sql, params, SIZE_MAX));
  std::vector<std::string> out;
  for (const auto& row : *r.Rows) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

// ---- the operations ----

namespace {

// Statements that yield rows go through Query, the others report the number of affected rows. For
// text typed by a user, userText limits the second kind to one statement; Query has that limit
// already.
base::Result<UIResult> runOneUIStmt(UIConn& c, std::string_view stmt, bool userText = false) {
  if (uiReadsRows(stmt)) return c.Query(stmt);
  int64_t n = TRY(userText ? c.ExecOne(stmt) : c.Exec(stmt));
  UIResult r;
  r.Affected = n;
  r.Message = uiOK(n);
  return r;
}

// The rows of a listing as texts, a null cell as "".
base::Result<std::vector<std::vector<std::string>>> uiTextRows(UIConn& c, std::string_view sql,
                                                               const std::vector<Cell>& params) {
  auto r = TRY(c.Query(sql, params, SIZE_MAX));
  std::vector<std::vector<std::string>> out;
  out.reserve(r.Rows->size());
  for (const auto& row : *r.Rows) {
    std::vector<std::string> texts;
    for (const Cell& cell : row) texts.push_back(cell ? *cell : "");
    out.push_back(std::move(texts));
  }
  return out;
}

// An empty text or one with any other character gives 0, so "12a" is 0 and not 12. The sign
// matters because PostgreSQL uses -1 as the row estimate of a table it has not analysed.
int64_t uiNumber(std::string_view s) {
  int64_t v = 0;
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  for (char ch : s) {
    if (ch < '0' || ch > '9' || v > INT64_MAX / 10) return 0;
    v = v * 10 + (ch - '0');
  }
  return neg ? -v : v;
}

// Lists the columns in table order, with PRI marking those of the primary key. An unknown table
// gives an empty list, not an error. The row operations match names from the outside against this
// list before putting them into SQL.
base::Result<std::vector<UIColumn>> uiColumns(UIConn& c, std::string_view table) {
  auto rows = TRY(uiTextRows(
      c,
      "SELECT c.column_name, c.data_type, c.is_nullable, COALESCE(c.column_default,''), "
      "COALESCE(pgd.description,''), CASE WHEN pk.column_name IS NOT NULL THEN 'PRI' ELSE '' "
      "END, COALESCE(c.collation_name,'') FROM information_schema.columns c LEFT JOIN (SELECT "
      "kcu.column_name FROM information_schema.table_constraints tc JOIN "
      "information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name AND "
      "kcu.table_schema = tc.table_schema AND kcu.table_name = tc.table_name WHERE "
      "tc.table_schema=$1 AND tc.table_name=$2 AND tc.constraint_type='PRIMARY KEY') pk ON "
      "pk.column_name = c.column_name LEFT JOIN pg_catalog.pg_statio_all_tables st ON "
      "st.schemaname=c.table_schema AND st.relname=c.table_name LEFT JOIN "
      "pg_catalog.pg_description pgd ON pgd.objoid=st.relid AND pgd.objsubid=c.ordinal_position "
      "WHERE c.table_schema=$1 AND c.table_name=$2 ORDER BY c.ordinal_position",
      {"public", std::string(table)}));
  std::vector<UIColumn> out;
  for (auto& r : rows) {
    // The indexes follow the order of the SELECT list, which differs from the order of the fields
    // here.
    out.push_back({.Name = r[0],
                   .Type = r[1],
                   .Null = r[2],
                   .Key = r[5],
                   .Default = r[3],
                   .Comment = r[4],
                   .Collation = r[6]});
  }
  return out;
}

std::vector<std::string> columnNames(const std::vector<UIColumn>& cols) {
  std::vector<std::string> out;
  for (const UIColumn& c : cols) out.push_back(c.Name);
  return out;
}

}  // namespace

// Has no error to return: if connecting or reading fails, the three built-in names are still
// offered.
std::vector<std::string> Manager::UICollations(const Identity& id) const {
  std::vector<std::string> out = {"default", "C", "POSIX"};
  auto c = uiConnect(uiDeadline(kOpTime), id, "postgres");
  if (!c) return out;
  auto names = (*c)->Strings("SELECT DISTINCT collname FROM pg_collation ORDER BY collname");
  if (!names) return out;
  for (std::string& n : *names) {
    // The catalog lists the three built-in names as well, so without this test they would appear
    // twice.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

// An empty scope lists every database that is not a system one. Otherwise the name must start with
// the scope and an underscore: for "ann" that admits ann_main but not anna_main.
base::Result<std::vector<std::string>> Manager::UIDatabasesScoped(std::string_view scope) const {
  auto lines = TRY(psqlExec("",
                            "SELECT datname FROM pg_database WHERE datistemplate = false AND "
                            "datallowconn ORDER BY datname"));
  std::vector<std::string> out;
  for (const std::string& name : lines) {
    if (name.empty() || isSystemDB(name)) continue;
    if (!scope.empty() && !name.starts_with(std::string(scope) + "_")) continue;
    out.push_back(name);
  }
  return out;
}

// Lists ordinary and partitioned tables of the public schema with an estimated row count from the
// catalog, made exact for smaller tables.
base::Result<std::vector<UITable>> Manager::UITables(const Identity& id,
                                                     std::string_view db) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto rows = TRY(uiTextRows(
      *c,
      "SELECT c.relname, COALESCE(c.reltuples,0)::bigint, "
      "COALESCE(pg_total_relation_size(c.oid),0), COALESCE(obj_description(c.oid),'') FROM "
      "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
      "c.relkind IN ('r','p') ORDER BY c.relname",
      {"public"}));
  std::vector<UITable> out;
  for (auto& r : rows) {
    UITable t{.Name = r[0], .Rows = uiNumber(r[1]), .SizeBytes = uiNumber(r[2]), .Comment = r[3]};
    // An estimate of 1200 is replaced by a real count, while one of 2 million is shown as it is,
    // since counting would read the whole table. A table not yet analysed has a low or negative
    // estimate and is counted too. If counting fails, the estimate stays.
    if (t.Rows < 50000) {
      if (auto n = c->Strings("SELECT COUNT(*) FROM " + uiTable(t.Name)); n && !n->empty())
        t.Rows = uiNumber((*n)[0]);
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> Manager::UISchema(
    const Identity& id, std::string_view db) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto rows = TRY(uiTextRows(*c,
                             "SELECT table_name, column_name FROM information_schema.columns "
                             "WHERE table_schema = $1 ORDER BY table_name, ordinal_position",
                             {"public"}));
  std::map<std::string, std::vector<std::string>> out;
  // The query's order keeps the columns of a table in their defined order. Tables without columns
  // do not occur in the result.
  for (auto& r : rows) out[r[0]].push_back(r[1]);
  return out;
}

base::Result<std::pair<std::vector<UIColumn>, std::vector<UIIndex>>> Manager::UIStructure(
    const Identity& id, std::string_view db, std::string_view table) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto cols = TRY(uiColumns(*c, table));
  std::vector<UIIndex> idx;
  auto rows = uiTextRows(
      *c,
      "SELECT i.relname, a.attname, ix.indisunique::text FROM pg_index ix JOIN pg_class i ON "
      "i.oid = ix.indexrelid JOIN pg_class t ON t.oid = ix.indrelid JOIN pg_namespace n ON n.oid "
      "= t.relnamespace JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY(ix.indkey) "
      "WHERE n.nspname=$1 AND t.relname=$2 ORDER BY i.relname, a.attnum",
      {"public", std::string(table)});
  // The index list is an extra: if reading it fails, the columns are returned with an empty list.
  // An index over two columns gives two entries, in the table's column order. Expressions in an
  // index match no column and are not listed.
  if (rows) {
    for (auto& r : *rows) idx.push_back({.Name = r[0], .Column = r[1], .Unique = r[2] == "true"});
  }
  return std::pair{std::move(cols), std::move(idx)};
}

// Returns one page of a table together with its primary key and the number of rows that match the
// filter.
base::Result<Manager::UIPage> Manager::UIBrowse(const Identity& id, std::string_view db,
                                                std::string_view table, int64_t page, int64_t per,
                                                std::string_view sort, std::string_view dir,
                                                std::string_view filter) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto cols = TRY(uiColumns(*c, table));
  UIPage out;
  for (const UIColumn& col : cols) {
    if (col.Key == "PRI") out.PK.push_back(col.Name);
  }
  std::string where;
  // The filter is SQL written by the user and is inserted unchanged, so it runs with the rights of
  // the connected role. A blank one adds no WHERE at all.
  if (!base::TrimSpace(filter).empty()) where = " WHERE " + std::string(filter);
  // A failing count is not reported here. A faulty filter breaks the page query below in the same
  // way, and that error is returned.
  if (auto n = c->Strings("SELECT count(*) FROM " + uiTable(table) + where, {}); n && !n->empty())
    out.Total = uiNumber((*n)[0]);
  std::string q = "SELECT * FROM " + uiTable(table) + where;
  // A column name cannot be a parameter, so only an exact match with a real column is accepted.
  // Another sort value is ignored and the rows come in no fixed order.
  bool known = std::any_of(cols.begin(), cols.end(),
                           [&](const UIColumn& col) { return !sort.empty() && col.Name == sort; });
  if (known)
    q += " ORDER BY " + quoteIdent(sort) + " " + (base::EqualFold(dir, "desc") ? "DESC" : "ASC");
  // Out-of-range sizes fall back to 30 and are not cut to the limit: 501 gives 30 rows, not 500.
  if (per < 1 || per > 500) per = 30;
  if (page < 1) page = 1;
  // Pages count from 1, so page 3 with 30 rows a page becomes LIMIT 30 OFFSET 60.
  q += fmt::format(" LIMIT {} OFFSET {}", per, (page - 1) * per);
  // Sent with the extended protocol (as rows), so a filter cannot carry a second statement.
  out.Result = TRY(c->Query(q));
  return out;
}

// Runs the statements in order on one connection, so settings, temporary tables and an open
// transaction carry over. The method fails only before the first statement runs, on an empty
// script or a failed connect. Later errors become the last entry of the list.
base::Result<std::vector<UIResult>> Manager::UIScript(const Identity& id, std::string_view db,
                                                      std::string_view script) const {
  std::vector<std::string> stmts = sqlsplit::Split(script);
  if (stmts.empty()) return base::Err("empty query");
  auto c = TRY(uiConnect(uiDeadline(kScriptTime), id, db));
  std::vector<UIResult> out;
  for (const std::string& stmt : stmts) {
    // The check comes before sending, so a refused COPY does not reach the server, and it ends the
    // script like any other failure.
    auto r = uiCopiesFile(stmt) ? base::Result<UIResult>(base::Err("{}", kCopyFile))
                                : runOneUIStmt(*c, stmt, true);
    if (!r) {
      UIResult failed;
      failed.Message = "Error: " + r.error().message();
      out.push_back(std::move(failed));
      // Stops at the first failure. Results so far stay in the list, and no rollback is issued
      // here for statements that already ran.
      break;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<UIResult> Manager::UIQuery(const Identity& id, std::string_view db,
                                        std::string_view stmt) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  return runOneUIStmt(*c, stmt);
}

base::Result<void> Manager::UIInsertRow(const Identity& id, std::string_view db,
                                        const std::map<std::string, std::string>& vals,
                                        std::string_view table,
                                        const std::map<std::string, bool>& nulls) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto cols = TRY(uiColumns(*c, table));
  std::vector<std::string> names, items;
  std::vector<Cell> params;
  // Going through the table's columns, not through the given values, means that unknown names are
  // ignored. A column without an entry in vals is left out, even if it is marked as null.
  for (const UIColumn& col : cols) {
    auto v = vals.find(col.Name);
    if (v == vals.end()) continue;
    auto nl = nulls.find(col.Name);
    bool isNull = nl != nulls.end() && nl->second;
    // An empty field with a default is left out, so the server fills in the default. Without a
    // default the empty string is sent as the value.
    if (v->second.empty() && !isNull && !base::TrimSpace(col.Default).empty()) continue;
    names.push_back(quoteIdent(col.Name));
    if (isNull) {
      items.push_back("NULL");
    } else {
      params.emplace_back(v->second);
      // Numbers follow the parameters and not the columns, because NULL is written literally. The
      // values x, null and y give VALUES ($1,NULL,$2).
      items.push_back(fmt::format("${}", params.size()));
    }
  }
  if (names.empty()) return base::Err("no columns");
  TRY(c->Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", uiTable(table), fmt::join(names, ","),
                          fmt::join(items, ",")),
              params.empty() ? std::vector<Cell>{} : params));
  return {};
}

base::Result<void> Manager::UIUpdateRow(const Identity& id, std::string_view db,
                                        const std::map<std::string, std::string>& vals,
                                        std::string_view table,
                                        const std::map<std::string, bool>& nulls,
                                        const std::map<std::string, std::string>& key) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto names = columnNames(TRY(uiColumns(*c, table)));
  std::vector<std::string> items;
  std::vector<Cell> params;
  // One counter numbers the placeholders of SET and WHERE: two new values and a key of one column
  // give $1, $2 and $3. The parameters must be appended in that order.
  int n = 0;
  for (const auto& [col, val] : vals) {
    if (std::find(names.begin(), names.end(), col) == names.end()) continue;
    auto nl = nulls.find(col);
    if (nl != nulls.end() && nl->second) {
      items.push_back(quoteIdent(col) + "=NULL");
    } else {
      items.push_back(fmt::format("{}=${}", quoteIdent(col), ++n));
      params.emplace_back(val);
    }
  }
  auto [cond, keyVals] = uiKeyWhere(names, key, n);
  // Without a condition the update would not be tied to a row, so a key that matches no column is
  // an error.
  if (items.empty() || cond.empty()) return base::Err("nothing to update / missing key");
  params.insert(params.end(), keyVals.begin(), keyVals.end());
  // The affected count is dropped: success means that the statement ran, even if the key matched
  // no row.
  TRY(c->Exec(fmt::format("UPDATE {} SET {} WHERE {}", uiTable(table), fmt::join(items, ","), cond),
              params));
  return {};
}

base::Result<void> Manager::UIDeleteRow(const Identity& id, std::string_view db,
                                        const std::map<std::string, std::string>& key,
                                        std::string_view table) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto names = columnNames(TRY(uiColumns(*c, table)));
  int n = 0;
  auto [cond, params] = uiKeyWhere(names, key, n);
  // This check keeps a delete without a condition from being sent.
  if (cond.empty()) return base::Err("missing key");
  TRY(c->Exec("DELETE FROM " + uiTable(table) + " WHERE " + cond, params));
  return {};
}

// Maps a column to the table and column it refers to. The positions of both key lists are paired,
// so a key (a, b) on (x, y) gives a to x and b to y.
base::Result<std::map<std::string, UIFKTarget>> Manager::UIForeignKeyMap(
    const Identity& id, std::string_view db, std::string_view table) const {
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  auto rows = TRY(uiTextRows(
      *c,
      "SELECT att.attname, cl2.relname, att2.attname FROM pg_constraint con JOIN pg_class cl ON "
      "cl.oid=con.conrelid JOIN pg_namespace n ON n.oid=cl.relnamespace JOIN pg_class cl2 ON "
      "cl2.oid=con.confrelid JOIN unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord) ON true "
      "JOIN unnest(con.confkey) WITH ORDINALITY AS fk(attnum, ord) ON fk.ord=k.ord JOIN "
      "pg_attribute att ON att.attrelid=con.conrelid AND att.attnum=k.attnum JOIN pg_attribute "
      "att2 ON att2.attrelid=con.confrelid AND att2.attnum=fk.attnum WHERE con.contype='f' AND "
      "n.nspname=$1 AND cl.relname=$2",
      {"public", std::string(table)}));
  std::map<std::string, UIFKTarget> out;
  // A column that is part of several foreign keys keeps the last one read.
  for (auto& r : rows) out[r[0]] = {.Table = r[1], .Column = r[2]};
  return out;
}

base::Result<std::vector<std::string>> Manager::UIFKOptions(const Identity& id, std::string_view db,
                                                            std::string_view refTable,
                                                            std::string_view refColumn) const {
  std::string t = lower(refTable), col = lower(refColumn);
  // Checked before connecting, since these names go into the SQL text and cannot be sent as
  // parameters.
  if (!validName(t) || !validName(col)) return base::Err("invalid reference");
  auto c = TRY(uiConnect(uiDeadline(kOpTime), id, db));
  // At most 500 distinct values in sorted order, without null, so a larger referenced table is
  // offered only in part.
  return c->Strings(
      fmt::format("SELECT DISTINCT {0} AS v FROM {1} WHERE {0} IS NOT NULL ORDER "
                  "BY v LIMIT 500",
                  quoteIdent(col), uiTable(t)));
}

}  // namespace panel::pg
