/*
 * Turns the text that Postfix's and Exim's command-line tools print into one list of messages, and
 * turns console operations back into tool runs. A listing flows from a tool run through a parser
 * to queueView, which filters, counts and caps it for the JSON reply. For Exim a second pass over
 * the message logs decides which messages are deferred. The HTTP handlers check role, then method,
 * then identifier before any tool runs, and ask which MTA is active for each request. Nothing is
 * cached between requests. A tool's Output carries both its text and err, where err tests true on
 * success.
 */
#include "internal/server/mail/queue.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/mail/manager.h"
#include "internal/server/respond.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// Whitespace alone counts as no output, so a tool that prints just a newline is treated as silent.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The ASCII ranges are spelled out, so dots, slashes, blanks and shell signs all fail the test.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The words are views into s, so they are valid only as long as the text behind s.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    // Trailing blanks leave start equal to i at the end of the line; without this check they would
    // add an empty last word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The content type has to be set before WriteHeader sends the headers. The result of Write is
// dropped because the status is already out by then.
void writeText(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

void writeOK(httpd::ResponseWriter& w) { writeJSONText(w, 0, R"({"ok":true})"); }

// The message as the MTA's own tool prints it; nothing when it fails and prints nothing.
system::Output readMessage(bool postfix, const std::string& id, bool bodyAndHeader) {
  // With -bh postcat prints only headers and body, which is what learning needs; with plain -q it
  // also prints the envelope records. Exim's -Mvc prints the message itself, so the flag makes no
  // difference there.
  if (postfix) return system::RunOutputFull("postcat", {bodyAndHeader ? "-qbh" : "-q", id});
  return system::RunOutputFull("exim", {"-Mvc", id});
}

}  // namespace

// Only this function's own view is trimmed. A caller that goes on to use the identifier has to
// trim its copy too, as mailQueueAct and the handlers do.
bool validQueueID(std::string_view id) {
  id = base::TrimSpace(id);
  if (id.size() < 4 || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(), idChar);
}

std::vector<mailQueueMsg> parsePostqueueJSON(std::string_view text) {
  std::vector<mailQueueMsg> out;
  // Each line is an object of its own, so one that does not decode costs a single message and not
  // the listing. On a last line without a newline, lf is npos and the rest of the text is taken.
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.starts_with("{")) continue;
    auto j = base::ParseJSONText(line, false);
    if (j.is_discarded() || !j.is_object()) continue;
    mailQueueMsg m;
    // A field that is absent or of another type reads as an empty string, and as 0 in num below,
    // so an odd record still gives a message.
    auto str = [&](const nlohmann::json& o, const char* k) {
      auto it = o.find(k);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num = [&](const char* k) -> int64_t {
      auto it = j.find(k);
      return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    m.ID = str(j, "queue_id");
    m.Queue = str(j, "queue_name");
    m.Arrival = num("arrival_time");
    m.Size = num("message_size");
    m.Sender = str(j, "sender");
    // Postfix reports the null sender as an empty string; showing "<>" makes both MTAs look alike
    // to the filter and the page.
    if (m.Sender.empty()) m.Sender = "<>";
    if (auto it = j.find("recipients"); it != j.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_object()) continue;
        m.Rcpts.push_back(str(r, "address"));
        // A message has one Reason, so the first recipient with a non-empty delay_reason supplies
        // it and later ones are ignored.
        if (m.Reason.empty()) m.Reason = str(r, "delay_reason");
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<mailQueueMsg>> readPostfixQueue() {
  system::Output out = system::RunOutputFull("postqueue", {"-j"});
  if (!out.err) {
    // The tool can fail without printing anything when there is nothing to list. A failure that
    // did print something is reported as an error.
    if (blank(out.text)) return std::vector<mailQueueMsg>{};
    return base::Err("read queue: {}", out.err.error().message());
  }
  return parsePostqueueJSON(out.text);
}

// A small state machine: a head line starts a message, and the lines below it add to the last
// message until the next head. For " 2m 512 1vXyZb-000AbD-34 <>" the third word is the identifier
// and the fourth holds nothing between its brackets, so the sender becomes "<>".
std::vector<mailQueueMsg> parseEximBp(std::string_view text) {
  std::vector<mailQueueMsg> out;
  bool started = false;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // "<age> <size> <id> <sender>": the third word an identifier, the fourth "<...>".
    std::vector<std::string_view> ws = words(line);
    bool head = false;
    if (ws.size() >= 4 && ws[2].size() >= 6 && std::all_of(ws[2].begin(), ws[2].end(), idChar) &&
        ws[3].starts_with("<")) {
      size_t close = ws[3].find('>');
      if (close != std::string_view::npos) {
        mailQueueMsg m;
        m.ID = std::string(ws[2]);
        m.Sender = std::string(ws[3].substr(1, close - 1));
        if (m.Sender.empty()) m.Sender = "<>";
        // Exim marks a frozen message on its first line: it stays until it is thawed.
        m.Queue = line.find("*** frozen ***") != std::string_view::npos ? "hold" : "active";
        out.push_back(std::move(m));
        started = true;
        head = true;
      }
    }
    // Until a first head has been seen out is empty, and out.back() below would be undefined;
    // lines before it are therefore skipped.
    if (head || !started) continue;
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("***")) {
      out.back().Queue = "deferred";
    } else if (t.find('@') != std::string_view::npos) {
      // Exim puts "D" before a recipient already delivered to. The mark is dropped and the address
      // stays in the list.
      if (t.starts_with("D ")) t.remove_prefix(2);
      out.back().Rcpts.emplace_back(t);
    }
  }
  return out;
}

// Each match overwrites the one before, so the last deferral wins. In "R=relay T=smtp defer (111):
// Connection refused" the text after "): " is kept, giving "Connection refused". A deferral
// without "): " yields "deferred", because an empty result would tell markEximDeferred that the
// message was not tried.
std::string eximDeferral(std::string_view msglog) {
  std::string reason;
  for (std::string_view line : base::Lines(msglog)) {
    size_t at = line.find(" defer (");
    if (at == std::string_view::npos) continue;
    size_t colon = line.find("): ", at);
    reason = colon == std::string_view::npos ? "deferred"
                                             : std::string(base::TrimSpace(line.substr(colon + 3)));
  }
  return reason;
}

namespace {

// Exim's spool directory, as its configuration names it.
std::string eximSpoolDir() {
  // The answer has the form "spool_directory = /path", and what follows the equals sign is the
  // path. If the tool fails or prints no equals sign, Debian's default directory is used.
  system::Output out = system::RunOutputFull("exim", {"-bP", "spool_directory"});
  std::string_view t = base::TrimSpace(out.text);
  size_t eq = t.find('=');
  if (!out.err || eq == std::string_view::npos) return "/var/spool/exim4";
  return std::string(base::TrimSpace(t.substr(eq + 1)));
}

// Exim's listing does not say whether a message was tried: its message log does, one line per
// deferred recipient with the reason. A message without one has not been tried yet.
void markEximDeferred(std::vector<mailQueueMsg>& msgs) {
  std::string msglog = eximSpoolDir() + "/msglog/";
  for (mailQueueMsg& m : msgs) {
    // Held messages keep their state even if their log shows a deferral. The identifier check
    // matters because the identifier becomes part of a file path. For 1vXyZa-000AbC-12 the paths
    // tried are msglog/1vXyZa-000AbC-12 and then msglog/a/1vXyZa-000AbC-12.
    if (m.Queue != "active" || !validQueueID(m.ID)) continue;
    auto text = base::ReadFile(msglog + m.ID);
    // A split spool keeps each log under the sixth character of its identifier.
    if (!text && m.ID.size() > 5) text = base::ReadFile(msglog + m.ID[5] + "/" + m.ID);
    if (!text) continue;
    std::string reason = eximDeferral(*text);
    if (reason.empty()) continue;
    m.Queue = "deferred";
    m.Reason = std::move(reason);
  }
}

}  // namespace

base::Result<std::vector<mailQueueMsg>> readEximQueue() {
  system::Output out = system::RunOutputFull("exim", {"-bp"});
  // If both names fail, the error reported is the one from this second run.
  if (!out.err) out = system::RunOutputFull("/usr/sbin/exim4", {"-bp"});
  if (!out.err) return base::Err("read queue: {}", out.err.error().message());
  std::vector<mailQueueMsg> msgs = parseEximBp(out.text);
  markEximDeferred(msgs);
  return msgs;
}

// The filter must already be lower case, since only the addresses are lowered here. Sender and
// recipients are searched, the identifier is not.
bool queueMsgMatches(std::string_view filter, const mailQueueMsg& m) {
  if (filter.empty()) return true;
  if (base::ToLower(m.Sender).find(filter) != std::string::npos) return true;
  for (const std::string& r : m.Rcpts) {
    if (base::ToLower(r).find(filter) != std::string::npos) return true;
  }
  return false;
}

std::vector<mailQueueMsg> filterQueue(const std::vector<mailQueueMsg>& msgs,
                                      std::string_view filter, std::string_view status) {
  std::vector<mailQueueMsg> out;
  for (const mailQueueMsg& m : msgs) {
    // Both an empty status and "all" let every state through; any other value must equal Queue
    // exactly, case included.
    if (!status.empty() && status != "all" && status != m.Queue) continue;
    if (!queueMsgMatches(filter, m)) continue;
    out.push_back(m);
  }
  return out;
}

std::string shortReason(std::string_view reason) {
  size_t semi = reason.find(';');
  if (semi != std::string_view::npos && semi != 0) reason = reason.substr(0, semi);
  std::string out;
  for (size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] == '[') {
      size_t close = reason.find(']', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    out += reason[i];
  }
  std::string trimmed(base::TrimSpace(out));
  if (trimmed.size() > 80) trimmed.resize(80);
  return trimmed;
}

std::vector<mailReasonAgg> aggregateReasons(const std::vector<mailQueueMsg>& msgs) {
  std::map<std::string, int64_t> counts;
  for (const mailQueueMsg& m : msgs) {
    if (m.Queue != "deferred" || m.Reason.empty()) continue;
    ++counts[shortReason(m.Reason)];
  }
  std::vector<mailReasonAgg> out;
  for (const auto& [r, n] : counts) out.push_back({r, n});
  // The map hands the reasons over in alphabetical order and the stable sort keeps that order
  // among equal counts, so the reply does not change order between requests.
  std::stable_sort(out.begin(), out.end(), [](const mailReasonAgg& a, const mailReasonAgg& b) {
    return a.Count > b.Count;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

// Total counts the whole queue, Shown what passed the filter before the cap. With 2100 matching
// messages Shown is 2100, Capped is true and Msgs holds 2000. Reasons are taken from the whole
// queue, whatever the filter. If the queue cannot be read, Err is set and the counts stay 0.
mailQueueView queueView(bool postfix, std::string_view filter, std::string_view status) {
  mailQueueView v;
  v.MTA = postfix ? "postfix" : "exim";
  auto msgs = postfix ? readPostfixQueue() : readEximQueue();
  if (!msgs) {
    v.Err = msgs.error().message();
    return v;
  }
  v.Total = static_cast<int64_t>(msgs->size());
  std::vector<mailQueueMsg> shown = filterQueue(*msgs, filter, status);
  v.Shown = static_cast<int64_t>(shown.size());
  if (shown.size() > kQueueListCap) {
    v.Capped = true;
    shown.resize(kQueueListCap);
  }
  v.Msgs = std::move(shown);
  v.Reasons = aggregateReasons(*msgs);
  return v;
}

// Prefers the tool's own first line, which usually names the cause, and falls back to the run's
// error when the tool printed nothing.
std::string mailErrLine(std::string_view output, const base::Error& err) {
  std::string_view t = base::TrimSpace(output);
  if (t.empty()) return err.message();
  return std::string(base::TrimSpace(t.substr(0, t.find('\n'))));
}

base::Result<void> mailCmd(const std::string& name, const std::vector<std::string>& args) {
  system::Output out = system::RunOutputFull(name, args);
  if (out.err) return {};
  return base::Err("{}: {}", name, mailErrLine(out.text, out.err.error()));
}

// Expects one of the three bulk operations that mailQueueAct lets through. Anything other than
// "requeue-deferred" is treated as a removal, and anything other than "delete-all" is limited to
// deferred messages.
base::Result<void> eximBulk(std::string_view op) {
  // The messages come from Exim's own listing, every one of them for "delete-all": Debian's
  // exiqgrep lists nothing without a selection.
  std::vector<std::string> ids;
  for (const mailQueueMsg& m : TRY(readEximQueue())) {
    if ((op == "delete-all" || m.Queue == "deferred") && validQueueID(m.ID)) ids.push_back(m.ID);
  }
  bool removes = op != "requeue-deferred";
  const char* flag = removes ? "-Mrm" : "-M";
  // Exim takes many identifiers in one run; a batch keeps the command line short.
  constexpr size_t kBatch = 100;
  std::optional<base::Error> failed;
  for (size_t i = 0; i < ids.size(); i += kBatch) {
    std::vector<std::string> args = {flag};
    args.insert(args.end(), ids.begin() + i, ids.begin() + std::min(ids.size(), i + kBatch));
    // A failed batch does not stop the following ones. The first error is kept for the final
    // message.
    if (auto r = mailCmd("exim", args); !r && !failed) failed = r.error();
  }
  // A retried message may be refused again and stay queued, so a requeue gets no verdict from what
  // is left.
  if (!removes) return {};
  // The verdict is the queue's: a message delivered meanwhile is gone all the same, one that
  // is still listed was not removed.
  std::set<std::string> asked(ids.begin(), ids.end());
  size_t left = 0;
  // Only identifiers asked for are counted, so mail that arrived in the meantime does not look
  // like a failed removal.
  for (const mailQueueMsg& m : TRY(readEximQueue())) left += asked.count(m.ID);
  if (left == 0) return {};
  return base::Err("{} of {} messages could not be removed: {}", left, ids.size(),
                   failed ? failed->message() : std::string("they are still queued"));
}

base::Result<void> mailQueueAct(bool postfix, std::string_view op, std::string_view rawID) {
  std::string id(base::TrimSpace(rawID));
  // The identifier is checked only for operations on one message. Bulk operations ignore it, and
  // an unknown operation gets "unknown action" rather than a complaint about the identifier.
  bool one = op == "flush" || op == "requeue" || op == "hold" || op == "release" || op == "delete";
  if (one && !validQueueID(id)) return base::Err("invalid message id");
  if (postfix) {
    if (op == "flush") return mailCmd("postqueue", {"-i", id});
    if (op == "requeue") return mailCmd("postsuper", {"-r", id});
    if (op == "hold") return mailCmd("postsuper", {"-h", id});
    if (op == "release") return mailCmd("postsuper", {"-H", id});
    if (op == "delete") return mailCmd("postsuper", {"-d", id});
    if (op == "flush-all") return mailCmd("postqueue", {"-f"});
    if (op == "delete-all") return mailCmd("postsuper", {"-d", "ALL"});
    if (op == "delete-deferred") return mailCmd("postsuper", {"-d", "ALL", "deferred"});
    if (op == "requeue-deferred") return mailCmd("postsuper", {"-r", "ALL", "deferred"});
    return base::Err("unknown action");
  }
  // Both operations force a delivery attempt in Exim, whereas Postfix has separate commands for
  // them.
  if (op == "flush" || op == "requeue") return mailCmd("exim", {"-M", id});
  // A frozen message stays in the queue, never delivered, until it is thawed.
  if (op == "hold") return mailCmd("exim", {"-Mf", id});
  if (op == "release") return mailCmd("exim", {"-Mt", id});
  if (op == "delete") return mailCmd("exim", {"-Mrm", id});
  if (op == "flush-all") return mailCmd("exim", {"-qf"});
  if (op == "delete-all" || op == "delete-deferred" || op == "requeue-deferred") {
    return eximBulk(op);
  }
  return base::Err("unknown action");
}

base::Result<void> rspamcLearn(const std::string& word, const std::string& message) {
  base::StringWriter out;
  system::StringReader in(message);
  // The command points at in and out, so both must outlive the run. Standard output and error
  // share one buffer, which lets mailErrLine find the message on either.
  system::Cmd cmd{.Path = "rspamc",
                  .Args = {"-h", std::string(mail::kRspamdController), word},
                  .Stdin = &in,
                  .Stdout = &out,
                  .Stderr = &out};
  if (auto r = system::RunCmd(cmd); !r) {
    return base::Err("rspamc {}: {}", word, mailErrLine(out.str(), r.error()));
  }
  return {};
}

bool MailQueuePage::postfix() const { return deps.mail.ActiveStack().MTA == "postfix"; }

void MailQueuePage::handleObsMailQueue(httpd::ResponseWriter& w, httpd::Request& r,
                                       const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  httpd::Values q = r.URL.Query();
  std::string filter = base::ToLower(base::TrimSpace(q.Get("filter")));
  std::string status(base::TrimSpace(q.Get("status")));
  // A queue that cannot be read is not an HTTP error here: the reply is still the JSON view, with
  // its err field filled.
  writeJSON(w, queueView(postfix(), filter, status));
}

void MailQueuePage::handleObsMailAction(httpd::ResponseWriter& w, httpd::Request& r,
                                        const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  if (r.Method != "POST") return httpd::Error(w, "method not allowed", 405);
  std::string op = r.PostFormValue("op");
  std::string id = r.PostFormValue("id");
  if (auto res = mailQueueAct(postfix(), op, id); !res) {
    return httpd::Error(w, res.error().message(), 400);
  }
  writeOK(w);
}

void MailQueuePage::handleObsMailMsg(httpd::ResponseWriter& w, httpd::Request& r,
                                     const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  std::string id(base::TrimSpace(r.URL.Query().Get("id")));
  if (!validQueueID(id)) return httpd::Error(w, "invalid message id", 400);
  system::Output out = readMessage(postfix(), id, false);
  // Text printed by a failing tool is still shown, since it may explain the failure. Learning
  // below is stricter and demands success, or an error text could be trained as mail.
  if (!out.err && blank(out.text)) return httpd::Error(w, "could not read the message", 502);
  writeText(w, 200, out.text);
}

void MailQueuePage::handleObsMailLearn(httpd::ResponseWriter& w, httpd::Request& r,
                                       const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  if (r.Method != "POST") return httpd::Error(w, "method not allowed", 405);
  std::string id(base::TrimSpace(r.PostFormValue("id")));
  if (!validQueueID(id)) return httpd::Error(w, "invalid message id", 400);
  // Only the exact word "spam" selects learn_spam; every other value, an absent one included,
  // trains as ham.
  std::string word = r.PostFormValue("kind") == "spam" ? "learn_spam" : "learn_ham";
  system::Output msg = readMessage(postfix(), id, true);
  if (!msg.err || blank(msg.text)) return httpd::Error(w, "could not read the message", 502);
  if (auto res = rspamcLearn(word, msg.text); !res) {
    return httpd::Error(w, res.error().message(), 502);
  }
  writeOK(w);
}

}  // namespace panel::server
