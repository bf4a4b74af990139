// One pass of the collector: the log read from where the previous pass stopped, each line
// parsed in the dialect of the active MTA, and the counts added to the day files they touch.

#include "internal/mailstats/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>

#include "internal/mailstats/civil.h"

namespace panel::mailstats {
namespace {

// Longest line in bytes that is still parsed, and so the bound on how much of an unfinished line
// ingest holds in memory between reads.
constexpr size_t kMaxLine = 1 << 20;
// Seconds a pending transaction may go without a new log line before Collect drops it.
constexpr int64_t kExpiry = 1800;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds only the text and only ASCII letters, so the needle must already be lower case. An empty
// needle matches any text.
bool containsFold(std::string_view text, std::string_view needleLower) {
  if (needleLower.size() > text.size()) return false;
  for (size_t i = 0; i + needleLower.size() <= text.size(); ++i) {
    size_t j = 0;
    for (; j < needleLower.size(); ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needleLower[j]) break;
    }
    if (j == needleLower.size()) return true;
  }
  return false;
}

std::string_view stripAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "512" gives 512, while "512b", an empty text or an overflowing
// value gives 0.
int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Returns a view into the parsed line. An absent key and an empty value both come back empty;
// present tells them apart.
std::string_view value(const std::vector<std::pair<std::string_view, std::string_view>>& kv,
                       std::string_view key, bool* present = nullptr) {
  for (const auto& [k, v] : kv) {
    if (k == key) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

// False for an empty text, so a field that passes can go straight to num.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Checks nothing itself: the text must have passed digits and be short enough for an int. The
// callers pass at most four characters.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Reads the fixed columns of "Jan  5 10:00:00 rest". when and rest are written only on success, so
// a caller must not use them after false.
bool splitSyslogTS(std::string_view line, int64_t nowUnix, int64_t& when, std::string_view& rest) {
  if (line.size() <= 15) return false;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string_view mon = line.substr(0, 3);
  size_t m = kMonths.find(mon);
  // The remainder test accepts matches only at the start of a month name; "anF" is found at index
  // 1 and refused. "Mar" is found at 6 and gives month 6 / 3 + 1 = 3.
  if (m == std::string_view::npos || m % 3 != 0 || line[3] != ' ') return false;
  std::string_view dd = line.substr(4, 2);
  if (dd[0] == ' ') dd.remove_prefix(1);
  if (!digits(dd) || line[6] != ' ') return false;
  std::string_view hh = line.substr(7, 2), mi = line.substr(10, 2), ss = line.substr(13, 2);
  if (!digits(hh) || line[9] != ':' || !digits(mi) || line[12] != ':' || !digits(ss)) {
    return false;
  }
  int month = static_cast<int>(m / 3) + 1, day = num(dd);
  // Second 60 is let through for leap seconds.
  if (day < 1 || day > 31 || num(hh) > 23 || num(mi) > 59 || num(ss) > 60) return false;
  // The stamp has no year, so the current one is tried first. Read on 1 January 2025, "Dec 31
  // 23:59:50" would fall in December 2025, more than a day ahead, and is therefore put in 2024.
  // The day of slack keeps lines slightly ahead of the clock in the current year.
  int64_t year = civilFromDays(floorDiv(nowUnix, 86400)).year;
  int64_t t = daysFromCivil(year, month, day) * 86400 + num(hh) * 3600 + num(mi) * 60 + num(ss);
  if (t > nowUnix + 86400) {
    t = daysFromCivil(year - 1, month, day) * 86400 + num(hh) * 3600 + num(mi) * 60 + num(ss);
  }
  when = t;
  rest = trim(line.substr(15));
  return true;
}

// Splits at each ", " and keeps pieces that have a key before "=". The pairs are views into text
// and are valid only as long as the line is.
void parseKV(std::string_view text,
             std::vector<std::pair<std::string_view, std::string_view>>& kv) {
  kv.clear();
  while (true) {
    size_t sep = text.find(", ");
    std::string_view piece = text.substr(0, sep);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view k = trim(piece.substr(0, eq));
      bool seen = false;
      for (const auto& p : kv) seen |= p.first == k;
      // The first value of a key wins. Free text at the end of a line, such as a server's reply,
      // can also contain ", status=..." and must not replace the real field.
      if (!seen) kv.emplace_back(k, trim(piece.substr(eq + 1)));
    }
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 2);
  }
}

bool qidAndKV(std::string_view text, std::string_view& qid,
              std::vector<std::pair<std::string_view, std::string_view>>& kv) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view id = text.substr(0, colon);
  // A space, "=" or "<" before the first colon means that the text opens with a sentence or a
  // field and not with a queue id.
  if (id.find_first_of(" =<") != std::string_view::npos) return false;
  qid = id;
  parseKV(trim(text.substr(colon + 1)), kv);
  return true;
}

std::string_view afterKey(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + key.size());
  return rest.substr(0, rest.find_first_of("> ,;"));
}

std::string trimTo(std::string_view addr) {
  while (!addr.empty() && (addr.front() == '<' || addr.front() == '>' || addr.front() == ' ')) {
    addr.remove_prefix(1);
  }
  while (!addr.empty() && (addr.back() == '<' || addr.back() == '>' || addr.back() == ' ')) {
    addr.remove_suffix(1);
  }
  return lower(addr);
}

// Cuts a status such as "sent (250 ok)" down to "sent".
std::string_view firstWord(std::string_view text) {
  text = trim(text);
  return text.substr(0, text.find(' '));
}

std::string domainOf(std::string_view addr) {
  addr = stripAngles(addr);
  // The last "@" is used because a quoted local part may contain one as well. An address without
  // "@", such as the empty sender "<>", has an empty domain.
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return "";
  return lower(addr.substr(at + 1));
}

Collector::Collector(std::string d, SourceFn src, LocalFn local)
    : dir(std::move(d)),
      srcFn(std::move(src)),
      localFn(std::move(local)),
      now([] { return base::Time::Now(); }) {
  // Needed before the first pass, since ingest starts at byte 0 of a file whose position it does
  // not know.
  loadOffsets();
}

void Collector::Run(std::chrono::seconds period, std::stop_token stop) {
  // A stop ends the wait between passes at once: the panel's shutdown waits for this loop.
  std::mutex mu;
  // This mutex is local and serves only the wait; Collect takes the member of the same name. The
  // _any variant is the one that can wait on a stop token.
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    Collect();
    std::unique_lock lock(mu);
    // The predicate is always false, so only the period or a stop ends the wait. The period runs
    // from the end of one pass, so passes of this loop do not overlap.
    cv.wait_for(lock, stop, period, [] { return false; });
  }
}

// Loads a day file on its first use in a pass and hands out the same Day in memory afterwards, so
// many lines cost one load and, in Collect, one save.
Day& Collector::touch(Touched& touched, const std::string& domain, int64_t when) {
  std::string date = dateText(when);
  std::string key = domain + "|" + date;
  auto it = touched.find(key);
  if (it != touched.end()) return it->second;
  return touched.emplace(key, loadDay(dayPath(domain, date))).first->second;
}

// Counts one delivery line for one domain: the recipient's if it is local, otherwise the sender's.
// Mail between two local domains therefore shows up on the receiving side only. Sizes and
// addresses are added for successful deliveries alone.
void Collector::deliver(Touched& touched, const std::set<std::string, std::less<>>& local,
                        const txn* t, const std::string& rcpt, std::string_view status,
                        int64_t when) {
  // Without a known transaction the delivery still counts for a local recipient, with size 0.
  int64_t size = t ? t->size : 0;
  // The UTC hour of the day: when = 90000 leaves 3600 seconds of its day, which is hour 1.
  int hour = static_cast<int>(floorMod(when, 86400) / 3600);
  bool ok = status == "sent" || status == "delivered";
  // A status outside these four raises no counter.
  auto count = [&](Day& d) {
    if (ok) {
      ++d.Delivered;
    } else if (status == "bounced") {
      ++d.Bounced;
    } else if (status == "deferred") {
      ++d.Deferred;
    }
  };
  std::string rdom = domainOf(rcpt);
  if (validDomain(rdom) && local.contains(rdom)) {
    Day& d = touch(touched, rdom, when);
    count(d);
    if (ok) d.addRecv(rcpt, size, hour);
    return;
  }
  std::string sender, sdom;
  // The mailbox that logged in takes precedence over the envelope sender, which a client can
  // choose freely.
  if (t && !t->box.empty()) {
    sender = t->box;
    sdom = domainOf(t->box);
  } else if (t) {
    sdom = domainOf(t->from);
    sender = lower(stripAngles(t->from));
  }
  if (!validDomain(sdom) || !local.contains(sdom)) return;
  Day& d = touch(touched, sdom, when);
  count(d);
  if (ok) d.addSent(sender, size, hour);
}

void Collector::reject(Touched& touched, const std::set<std::string, std::less<>>& local,
                       const std::string& rcpt, bool spam, int64_t when) {
  std::string dom = domainOf(rcpt);
  if (!validDomain(dom) || !local.contains(dom)) return;
  Day& d = touch(touched, dom, when);
  ++d.Rejected;
  // Spam is a part of Rejected, not a separate count beside it.
  if (spam) ++d.Spam;
}

// Follows a message over several lines that share a queue id: smtpd gives the login, qmgr the
// sender and size, and a delivery agent the recipient and status. The first two are gathered in
// pending, which outlives the pass, so a message may begin in one pass and be delivered in a later
// one.
void Collector::parsePostfix(std::string_view line, const std::set<std::string, std::less<>>& local,
                             Touched& touched, int64_t nowUnix) {
  int64_t when = 0;
  std::string_view rest;
  if (!splitSyslogTS(line, nowUnix, when, rest)) return;
  size_t at = rest.find("postfix/");
  if (at == std::string_view::npos) return;
  // Skips the 8 characters of "postfix/". From "postfix/smtpd[12]: 4F2A1: client=h" the program
  // becomes "smtpd[12]" and the text "4F2A1: client=h".
  std::string_view prog = rest.substr(at + 8);
  size_t colon = prog.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view text = trim(prog.substr(colon + 1));
  prog = prog.substr(0, colon);
  // A service with a name of its own logs as "postfix/submission/smtpd[...]": the program is
  // the last part.
  if (size_t slash = prog.rfind('/'); slash != std::string_view::npos)
    prog.remove_prefix(slash + 1);
  // Kept between calls for its capacity only; parseKV clears it, and its views end with the line.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> kv;
  std::string_view qid;
  if (prog.starts_with("qmgr")) {
    if (!qidAndKV(text, qid, kv)) return;
    bool hasFrom = false;
    std::string_view from = value(kv, "from", &hasFrom);
    // The queue manager also writes lines such as "4F2A1: removed", which must not create a
    // transaction.
    if (!hasFrom) return;
    // Creates the entry or completes the one an smtpd line began; box stays untouched.
    txn& t = pending[std::string(qid)];
    t.seen = when;
    t.from = std::string(stripAngles(from));
    if (std::string_view size = value(kv, "size"); !size.empty()) t.size = parseInt(size);
  } else if (prog.starts_with("smtpd")) {
    if (text.starts_with("NOQUEUE: reject") || text.find(": reject:") != std::string_view::npos) {
      std::string rcpt = trimTo(afterKey(text, "to=<"));
      if (!rcpt.empty()) reject(touched, local, rcpt, containsFold(text, "spam"), when);
      return;
    }
    if (!qidAndKV(text, qid, kv)) return;
    std::string_view user = value(kv, "sasl_username");
    // Mail without a login gets its entry from the qmgr line alone.
    if (user.empty()) return;
    txn& t = pending[std::string(qid)];
    t.seen = when;
    t.box = lower(user);
  } else if (prog.starts_with("cleanup")) {
    bool milter = text.find("milter-reject") != std::string_view::npos;
    if (milter || text.find("reject:") != std::string_view::npos) {
      std::string rcpt = trimTo(afterKey(text, "to=<"));
      // A milter's rejection counts as spam whatever its text says; others need the word in the
      // line.
      if (!rcpt.empty()) reject(touched, local, rcpt, milter || containsFold(text, "spam"), when);
    }
  } else if (prog.starts_with("smtp") || prog.starts_with("lmtp") || prog.starts_with("pipe") ||
             prog.starts_with("virtual") || prog.starts_with("local")) {
    if (!qidAndKV(text, qid, kv)) return;
    std::string rcpt = trimTo(value(kv, "to"));
    std::string_view status = firstWord(value(kv, "status"));
    if (rcpt.empty() || status.empty()) return;
    // Looked up with find, because operator[] would leave an empty transaction for each unknown
    // id.
    auto it = pending.find(std::string(qid));
    txn* t = it == pending.end() ? nullptr : &it->second;
    // Keeps a message that is being retried from expiring, and never moves seen backwards.
    if (t) t->seen = std::max(t->seen, when);
    deliver(touched, local, t, rcpt, status, when);
  }
}

void Collector::parseExim(std::string_view line, const std::set<std::string, std::less<>>& local,
                          Touched& touched) {
  if (line.size() < 20) return;
  std::string_view ts = line.substr(0, 19);
  if (!digits(ts.substr(0, 4)) || ts[4] != '-' || !digits(ts.substr(5, 2)) || ts[7] != '-' ||
      !digits(ts.substr(8, 2)) || ts[10] != ' ' || !digits(ts.substr(11, 2)) || ts[13] != ':' ||
      !digits(ts.substr(14, 2)) || ts[16] != ':' || !digits(ts.substr(17, 2))) {
    return;
  }
  int month = num(ts.substr(5, 2)), day = num(ts.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return;
  int64_t when = daysFromCivil(num(ts.substr(0, 4)), month, day) * 86400 +
                 num(ts.substr(11, 2)) * 3600 + num(ts.substr(14, 2)) * 60 + num(ts.substr(17, 2));
  std::string_view text = trim(line.substr(19));
  // A rejection line ends here even if it names no recipient, so it is not read as a delivery
  // below.
  if (text.find("rejected") != std::string_view::npos &&
      (text.find("RCPT") != std::string_view::npos ||
       text.find("after DATA") != std::string_view::npos)) {
    std::string rcpt = trimTo(afterKey(text, "rejected RCPT <"));
    if (!rcpt.empty()) reject(touched, local, rcpt, containsFold(text, "spam"), when);
    return;
  }
  thread_local std::vector<std::string_view> words;
  words.clear();
  for (std::string_view rest = text; !rest.empty();) {
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The second word must be a two-character mark such as "<=" or "=>"; lines like "id Completed"
  // drop out.
  if (words.size() < 2 || words[1].size() != 2) return;
  std::string id(words[0]);
  std::string_view mark = words[1];
  if (mark == "<=") {
    if (words.size() < 3) return;
    txn& t = pending[id];
    t.seen = when;
    t.from = std::string(stripAngles(words[2]));
    for (size_t i = 3; i < words.size(); ++i) {
      if (words[i].starts_with("S=")) {
        t.size = parseInt(words[i].substr(2));
      } else if (words[i].starts_with("A=dovecot") &&
                 words[i].find(':') != std::string_view::npos) {
        t.box = lower(words[i].substr(words[i].rfind(':') + 1));
      }
    }
    return;
  }
  if (words.size() < 3) return;
  // The marks are translated into the status words Postfix uses, so that deliver serves both
  // dialects.
  std::string_view status;
  if (mark == "==") {
    status = "deferred";
  } else if (mark == "**") {
    status = "bounced";
  } else if (mark == "=>" || mark == "->") {
    status = "sent";
  } else {
    return;
  }
  auto it = pending.find(id);
  txn* t = it == pending.end() ? nullptr : &it->second;
  if (t) t->seen = std::max(t->seen, when);
  // A local delivery names the address it was routed to ("info"), then the address the
  // message was sent to in angle brackets; that one carries the domain.
  std::string_view rcpt = words[2];
  if (rcpt.find('@') == std::string_view::npos && words.size() > 3 && words[3].starts_with("<")) {
    rcpt = words[3];
  }
  deliver(touched, local, t, trimTo(rcpt), status, when);
}

void Collector::ingest(const Source& src, Touched& touched) {
  int fd = ::open(src.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  logState saved = offsetOf(src.Path);
  int64_t start = saved.Off;
  // Device and inode tell whether the path still names the same file. After a rotation they
  // differ; after a truncation in place the size falls below the saved offset, say 1200 against
  // 5000. Both cases start from the top.
  if (saved.Dev != static_cast<uint64_t>(st.st_dev) ||
      saved.Ino != static_cast<uint64_t>(st.st_ino) || st.st_size < start) {
    start = 0;
  }
  if (::lseek(fd, start, SEEK_SET) != start) {
    ::close(fd);
    return;
  }
  // Fetched once, so that all lines of a pass are judged by the same set of local domains.
  auto local = localFn ? localFn() : std::set<std::string, std::less<>>{};
  bool exim = src.MTA == "exim";
  int64_t nowUnix = now().Unix();
  // The position reached: just behind the last whole line read, so that no line counts twice.
  // A line still being written (no line feed yet) is read by the next pass; one longer than the
  // limit is passed over whole, and the lines behind it are read.
  int64_t reached = start;
  std::string buf;
  buf.reserve(1 << 16);
  std::string chunk(1 << 16, '\0');
  bool skipping = false;  // inside an over-long line
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // End of file and a read error both end the loop; what was parsed so far keeps its counts and
    // its position.
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t pos = 0;
    while (true) {
      size_t lf = buf.find('\n', pos);
      if (lf == std::string::npos) break;
      std::string_view line(buf.data() + pos, lf - pos);
      if (skipping) {
        // This piece is the tail of an over-long line. It is not parsed, but its bytes are still
        // added to reached.
        skipping = false;
      } else if (line.size() <= kMaxLine) {
        if (exim) {
          parseExim(line, local, touched);
        } else {
          parsePostfix(line, local, touched, nowUnix);
        }
      }
      reached += static_cast<int64_t>(lf - pos + 1);
      pos = lf + 1;
    }
    // Leaves only the unfinished last line, to be joined with the next chunk; its bytes are not in
    // reached yet.
    buf.erase(0, pos);
    if (buf.size() > kMaxLine) {
      // Far too long to be a log line: dropped as it is read, counted as read once its line
      // feed comes.
      reached += static_cast<int64_t>(buf.size());
      buf.clear();
      skipping = true;
    }
  }
  ::close(fd);
  // Uses the identity of the descriptor that was read, so a rotation during the read cannot pair
  // this offset with the new file.
  offsets[src.Path] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), reached};
}

// Runs one pass under the lock, which protects pending, offsets and sums. Days are gathered in
// memory, saved once each, and the offsets are saved last: a process that ends in between reads
// those lines again instead of skipping them.
void Collector::Collect() {
  std::lock_guard<std::mutex> lock(mu);
  Source src = srcFn ? srcFn() : Source{};
  if (src.Path.empty()) return;
  Touched touched;
  ingest(src, touched);
  for (const auto& [key, day] : touched) {
    size_t bar = key.find('|');
    std::string path = dayPath(key.substr(0, bar), key.substr(bar + 1));
    if (saveDay(path, day)) {
      // The counts are kept with the stamp of the file just written. After a failed save the entry
      // goes, so it cannot describe a file with other contents.
      sums[key] = {fileStamp(path), day.RecvCount, day.SentCount};
    } else {
      sums.erase(key);
    }
  }
  int64_t cutoff = now().Unix() - kExpiry;
  // seen is log time, not reading time. With the clock at 10000 the cutoff is 8200: an entry last
  // seen at 8199 goes, one at 8200 stays.
  std::erase_if(pending, [&](const auto& kv) { return kv.second.seen < cutoff; });
  saveOffsets();
}

logState Collector::offsetOf(const std::string& path) const {
  auto it = offsets.find(path);
  return it == offsets.end() ? logState{} : it->second;
}

std::string Collector::dayPath(std::string_view domain, std::string_view date) const {
  std::string name(domain);
  for (char& c : name) {
    // Separators become "_", so a domain like "a/b" stays one directory, "a_b", under domains.
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  }
  return dir + "/domains/" + name + "/" + std::string(date) + ".json.gz";
}

}  // namespace panel::mailstats
