/*
 * Turns the text printed by mail tools and the tail of the MTA log into counts and lines, and
 * joins them with the statistics collector's reports per domain. The free functions only parse
 * text they are given; the page's methods run the commands, read the log and the mail records, and
 * hand the text to those parsers. The active stack's MTA decides both the queue command and the
 * log path. A queue count of -1 means "not known", as distinct from 0, and a false err on a
 * command's output is handled as a failed run.
 */
#include "internal/server/mail/observability.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/server/respond.h"
#include "internal/state/state.h"
#include "internal/sysinfo/filesize.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// Outer blanks are dropped, but an empty word, a sign or another non-digit gives -1, so callers
// can tell "no number" from a real 0.
int64_t parseCount(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

svcHealth unitHealth(const std::string& name, const std::string& unit) {
  // The err field is not consulted: systemctl is-active exits non-zero for a unit that is not
  // active, yet still prints the state that belongs in the answer.
  system::Output out = system::RunOutputFull("systemctl", {"is-active", unit});
  return {name, std::string(base::TrimSpace(out.text))};
}

}  // namespace

int64_t postfixQueueCount(std::string_view listing) {
  // An empty queue has no summary line, so without this test the loop would end in -1 instead of
  // 0.
  if (listing.find("Mail queue is empty") != std::string_view::npos) return 0;
  while (!listing.empty()) {
    size_t lf = listing.find('\n');
    std::string_view line = base::TrimSpace(listing.substr(0, lf));
    // The last line may lack a newline. npos + 1 wraps to 0, so an unchecked substr would return
    // the same text again and the loop would not end.
    listing = lf == std::string_view::npos ? std::string_view() : listing.substr(lf + 1);
    if (!line.starts_with("--") || line.find("Request") == std::string_view::npos) continue;
    std::vector<std::string> words = base::Fields(line);
    // "-- 5 Kbytes in 1 Request." splits into six words; word 5 starts with "Request", so word 4,
    // "1", is the count. The prefix test accepts "Requests." too, and starting at 1 keeps words[i
    // - 1] in range.
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("Request")) return parseCount(words[i - 1]);
    }
  }
  return -1;
}

// The filter must already be in lower case, because only the line is lowered before the search. An
// empty filter keeps blank lines inside the text as well; trailing newlines are cut first so that
// they do not use up count.
std::string lastLogLines(std::string_view text, std::string_view filter, size_t count) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> kept;
  while (true) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (filter.empty() || base::ToLower(line).find(filter) != std::string::npos)
      kept.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  // With 500 kept lines and a count of 400 this starts at 100. The comparison comes first because
  // the unsigned difference would wrap when fewer lines are kept.
  size_t from = kept.size() > count ? kept.size() - count : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += "\n";
    out += kept[i];
  }
  return out;
}

// Entries follow the order of the input lines, not of the table, and a label missing from the text
// yields no entry rather than a zero.
std::vector<mailReasonAgg> parseRspamcStat(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"Messages scanned", "scanned"},
      {"Messages with action reject", "reject"},
      {"Messages with action add header", "add_header"},
      {"Messages with action greylist", "greylist"},
      {"Messages with action no action", "no_action"},
      {"Messages learned", "learned"},
      {"Spam learns", "spam_learns"},
      {"Ham learns", "ham_learns"},
      {"Connections count", "connections"},
  };
  std::vector<mailReasonAgg> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = base::TrimSpace(line.substr(0, colon));
    for (const auto& [l, key] : kLabels) {
      // The whole label has to match, so "Control connections count" is not taken for "Connections
      // count".
      if (label != l) continue;
      std::vector<std::string> ws = base::Fields(line.substr(colon + 1));
      // rspamc follows an action's count with ", " and its share.
      std::string word = ws.empty() ? "" : ws[0];
      if (!word.empty() && word.back() == ',') word.pop_back();
      // For "3, 25.00%" the first word is "3,", which loses its comma and parses as 3. A missing
      // or non-numeric value is reported as 0.
      int64_t n = word.empty() ? 0 : parseCount(word);
      out.push_back({std::string(key), n < 0 ? 0 : n});
    }
  }
  return out;
}

// Scans for the leftmost match of the three phrases, counts it and resumes behind it, so
// overlapping phrases in one message count once.
int64_t countAuthFailures(std::string_view text) {
  // (?i)authentication fail|sasl [a-z]+ authentication failed|login authenticator failed
  std::string t = base::ToLower(text);
  int64_t n = 0;
  size_t i = 0;
  while (i < t.size()) {
    size_t best = std::string::npos, len = 0;
    // Keeps the earliest candidate; on an equal position the one offered first stays.
    auto consider = [&](size_t at, size_t l) {
      if (at != std::string::npos && (best == std::string::npos || at < best)) {
        best = at;
        len = l;
      }
    };
    consider(t.find("authentication fail", i), 19);
    consider(t.find("login authenticator failed", i), 26);
    for (size_t s = t.find("sasl ", i); s != std::string::npos; s = t.find("sasl ", s + 1)) {
      // A later "sasl " cannot beat a match already found further left, so the search stops here.
      if (best != std::string::npos && s >= best) break;
      size_t j = s + 5;
      while (j < t.size() && t[j] >= 'a' && t[j] <= 'z') ++j;
      // At least one letter must stand between "sasl " and the phrase. In "sasl authentication
      // failed" the letters run over "authentication" itself, this test fails, and the plain
      // phrase found above is counted instead.
      if (j > s + 5 && t.compare(j, 22, " authentication failed") == 0) {
        consider(s, j + 22 - s);
        break;
      }
    }
    if (best == std::string::npos) break;
    ++n;
    i = best + len;
  }
  return n;
}

// An MTA with another name takes the Exim branches in logPath and mailMonData.
bool MailObsPage::postfix() const { return deps.mail.ActiveStack().MTA == "postfix"; }

std::string MailObsPage::logPath() const {
  return postfix() ? "/var/log/mail.log" : "/var/log/exim4/mainlog";
}

mailMon MailObsPage::mailMonData() {
  mailMon m;
  m.Installed = mail::Installed();
  // Without a mail server the record keeps its defaults: both queue counts -1, the totals 0 and
  // the lists empty.
  if (!m.Installed) return m;
  bool pf = postfix();
  system::Output listing;
  if (pf) {
    listing = system::RunOutputFull("postqueue", {"-p"});
    m.Queue = listing.err ? postfixQueueCount(listing.text) : -1;
    m.QueueDeferred = -1;
    if (listing.err) {
      int64_t n = 0;
      // The deferred figure is the number of times "(deferred" occurs in the listing; it stays -1
      // if postqueue failed or Exim is active.
      for (size_t at = listing.text.find("(deferred"); at != std::string::npos;
           at = listing.text.find("(deferred", at + 1)) {
        ++n;
      }
      m.QueueDeferred = n;
    }
  } else {
    system::Output out = system::RunOutputFull("exim", {"-bpc"});
    // The second call runs only when "exim" failed, and its result replaces the first.
    if (!out.err) out = system::RunOutputFull("/usr/sbin/exim4", {"-bpc"});
    m.Queue = out.err ? parseCount(out.text) : -1;
  }
  auto boxes = deps.mail.List();
  m.Mailboxes = boxes ? static_cast<int64_t>(boxes->size()) : 0;
  std::vector<std::string> domains = deps.mail.Domains();
  m.Domains = static_cast<int64_t>(domains.size());
  base::Time now = base::Time::Now();
  // The window is the last 30 days, 30 * 86400 = 2592000 seconds.
  base::Time from = base::Time::FromUnix(now.Unix() - 30 * 86400);
  std::map<int64_t, mailMonPt> days;
  for (const std::string& d : domains) {
    mailstats::Report r = deps.stats.Query(d, from, now);
    m.Recv += r.Recv;
    m.Sent += r.Sent;
    m.RecvBytes += r.RecvBytes;
    m.SentBytes += r.SentBytes;
    m.Delivered += r.Delivered;
    m.Deferred += r.Deferred;
    m.Bounced += r.Bounced;
    m.Rejected += r.Rejected;
    m.Spam += r.Spam;
    if (r.Recv + r.Sent > 0) m.TopDomains.push_back({d, r.Recv, r.Sent});
    for (const mailstats::Point& p : r.Series) {
      // Points of different domains with the same T are added into one. The map also sorts by T,
      // so Series comes out in ascending time.
      mailMonPt& pt = days[p.T];
      pt.T = p.T;
      pt.Recv += p.Recv;
      pt.Sent += p.Sent;
    }
  }
  for (const auto& [t, pt] : days) m.Series.push_back(pt);
  // Busiest first by received plus sent, so 3 + 4 goes before 5 + 0; ties keep the order of
  // Domains(). Sorting has to precede the cut to 12.
  std::stable_sort(
      m.TopDomains.begin(), m.TopDomains.end(),
      [](const mailMonDom& a, const mailMonDom& b) { return a.Recv + a.Sent > b.Recv + b.Sent; });
  if (m.TopDomains.size() > 12) m.TopDomains.resize(12);
  m.Services = {pf ? unitHealth("Postfix", "postfix") : unitHealth("Exim", "exim4"),
                unitHealth("Dovecot", "dovecot"), unitHealth("Rspamd", "rspamd"),
                unitHealth("ClamAV", "clamav-daemon")};
  // Covers the log's tail, not the 30-day window above. A log that cannot be read shows as 0
  // failures.
  auto tail = sysinfo::readTail(logPath(), 4194304);
  m.AuthFails = tail ? countAuthFailures(*tail) : 0;
  return m;
}

// The checks run in order of precedence: mailbox, forwarder, domain catch-all, rejection. A
// forwarder without destinations counts as none and falls through to the catch-all.
std::vector<std::string> MailObsPage::traceAddress(std::string_view raw) {
  std::string addr = base::ToLower(base::TrimSpace(raw));
  // The last "@" splits the address, and both sides must be non-empty: "x@" has at + 1 equal to
  // the size and is turned away.
  size_t at = addr.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == addr.size()) {
    return {"Enter a full email address (user@domain)."};
  }
  std::string domain = addr.substr(at + 1);
  auto rec = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, domain);
  if (!rec) {
    return {domain + " is not a mail domain on this server — mail for it is not accepted locally."};
  }
  std::vector<std::string> out = {"Domain " + domain + " is hosted here (owner: " +
                                  (base::TrimSpace(rec->Owner).empty() ? "—" : rec->Owner) + ")."};
  if (deps.mail.Get(addr)) {
    out.push_back("Delivers to the mailbox " + addr + " (Maildir in the owner's home).");
  } else if (auto f = deps.mail.GetForward(addr); f && !f->Dests.empty()) {
    std::string dests;
    for (const std::string& d : f->Dests) dests += (dests.empty() ? "" : ", ") + d;
    out.push_back("Forwards to: " + dests + ".");
  } else if (!base::TrimSpace(rec->CatchAll).empty()) {
    out.push_back("No mailbox/forwarder — caught by the domain catch-all → " + rec->CatchAll + ".");
  } else {
    out.push_back(
        "No mailbox, forwarder, or catch-all matches — mail would be rejected (user "
        "unknown).");
  }
  return out;
}

// The role is tested before the data is gathered, so a refused request starts no command; the
// other handlers do the same.
void MailObsPage::handleObsMail(httpd::ResponseWriter& w, httpd::Request&, const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSON(w, mailMonData());
}

void MailObsPage::handleObsMailLog(httpd::ResponseWriter& w, httpd::Request& r,
                                   const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  // A log the MTA has not written yet holds no lines; one that cannot be read is a failure.
  std::string path = logPath();
  struct stat st {};
  // errno is read only after stat has failed. Another error, such as a denied path, leaves missing
  // false, and readTail's own failure then leads to the 502.
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  auto tail = missing ? base::Result<std::string>(std::string()) : sysinfo::readTail(path, 2097152);
  if (!tail) return httpd::Error(w, "could not read the mail log", 502);
  // Lowered here because lastLogLines expects it. The 400 lines are picked from matches within the
  // tail that was read, not from the whole log.
  std::string filter = base::ToLower(base::TrimSpace(r.URL.Query().Get("q")));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(lastLogLines(*tail, filter, 400));
}

void MailObsPage::handleObsMailSpam(httpd::ResponseWriter& w, httpd::Request&,
                                    const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  system::Output out =
      system::RunOutputFull("rspamc", {"-h", std::string(mail::kRspamdController), "stat"});
  nlohmann::ordered_json j;
  if (!out.err) {
    j["err"] = "rspamd is not reachable";
  } else {
    j["raw"] = out.text;
    // Starting from an explicit array makes an answer without known counters read [] instead of
    // null.
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const mailReasonAgg& a : parseRspamcStat(out.text)) {
      fields.push_back({{"reason", a.Reason}, {"count", a.Count}});
    }
    j["fields"] = std::move(fields);
  }
  // The raw tool output may hold invalid UTF-8, on which a default dump would throw; the replace
  // handler substitutes those bytes.
  writeJSONText(w, 0, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void MailObsPage::handleObsMailTrace(httpd::ResponseWriter& w, httpd::Request& r,
                                     const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  nlohmann::ordered_json j;
  // The sentences can repeat text from the query, hence the same replace handler below.
  j["lines"] = traceAddress(r.URL.Query().Get("addr"));
  writeJSONText(w, 0, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace panel::server
