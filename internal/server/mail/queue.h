#pragma once
// The mail queue console, the queue tab of the mail server page: the MTA's queue listed with
// filters and deferral reasons, one message read, the queue worked (flush, requeue, hold,
// release, delete, one message or in bulk) and rspamd trained with a queued message. Every
// route serves administrators only; the two that change anything act on POST only. The MTA is
// Postfix exactly when the active stack's MTA is "postfix", else Exim.
//
//   MailQueuePage queue({.mail = mail});
//   routes.handle("/app/observability-mail-queue",
//                 requireAuth(guarded(queue, &MailQueuePage::handleObsMailQueue)));
//
// The tab's markup is the template "mailserver_queue" (its script is mailqueue.js), which the
// mail server page includes; it needs no data of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"

namespace panel::mail {
class Manager;
}

namespace panel::server {

struct mailQueueMsg {
  std::string ID;
  std::string Queue;  // "active", "deferred", "hold", "incoming", ...
  int64_t Arrival = 0;
  int64_t Size = 0;
  std::string Sender;  // "<>" for the null sender
  std::vector<std::string> Rcpts;
  std::string Reason;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id", {.json = "id"});
    v("Queue", Queue, "queue", {.json = "queue"});
    v("Arrival", Arrival, "arrival", {.json = "arrival"});
    v("Size", Size, "size", {.json = "size"});
    v("Sender", Sender, "sender", {.json = "sender"});
    v("Rcpts", Rcpts, "rcpts", {.json = "rcpts"});
    v("Reason", Reason, "reason", {.json = "reason"});
  }
};

struct mailReasonAgg {
  std::string Reason;
  int64_t Count = 0;

  template <class V>
  void fields(V& v) {
    v("Reason", Reason, "reason", {.json = "reason"});
    v("Count", Count, "count", {.json = "count"});
  }
};

struct mailQueueView {
  std::string MTA;
  int64_t Total = 0;
  int64_t Shown = 0;
  bool Capped = false;
  std::vector<mailQueueMsg> Msgs;
  std::vector<mailReasonAgg> Reasons;
  std::string Err;

  template <class V>
  void fields(V& v) {
    v("MTA", MTA, "mta", {.json = "mta"});
    v("Total", Total, "total", {.json = "total"});
    v("Shown", Shown, "shown", {.json = "shown"});
    v("Capped", Capped, "capped", {.json = "capped"});
    v("Msgs", Msgs, "msgs", {.json = "msgs"});
    v("Reasons", Reasons, "reasons", {.json = "reasons"});
    v("Err", Err, "err", {.json = "err", .jsonOmitEmpty = true});
  }
};

// The at most 2000 messages a listing sends.
inline constexpr size_t kQueueListCap = 2000;

// Whether id, trimmed, is a message identifier of either MTA: 4 to 40 letters, digits and
// hyphens. Nothing else ever reaches a queue command's arguments.
bool validQueueID(std::string_view id);

// The lines of "postqueue -j" as messages; lines that do not decode are skipped.
std::vector<mailQueueMsg> parsePostqueueJSON(std::string_view text);
// "postqueue -j": an empty queue when it fails silently.
base::Result<std::vector<mailQueueMsg>> readPostfixQueue();
// The text of "exim -bp" as messages.
std::vector<mailQueueMsg> parseEximBp(std::string_view text);
// The reason of the last deferral an Exim message log records; empty when it records none.
std::string eximDeferral(std::string_view msglog);
// "exim -bp", else "/usr/sbin/exim4 -bp"; a message whose log records a deferral (Exim has
// tried it and kept it) is "deferred", with that reason.
base::Result<std::vector<mailQueueMsg>> readEximQueue();

bool queueMsgMatches(std::string_view filter, const mailQueueMsg& m);
std::vector<mailQueueMsg> filterQueue(const std::vector<mailQueueMsg>& msgs,
                                      std::string_view filter, std::string_view status);
// The deferral reasons of the deferred messages, most frequent first, at most 12.
std::vector<mailReasonAgg> aggregateReasons(const std::vector<mailQueueMsg>& msgs);
std::string shortReason(std::string_view reason);

// The listing reply for the filter (lower-cased) and status.
mailQueueView queueView(bool postfix, std::string_view filter, std::string_view status);

// Runs an operation of the console ("flush", "requeue", "hold", "release", "delete",
// "flush-all", "delete-all", "delete-deferred", "requeue-deferred") on one message or the
// queue.
base::Result<void> mailQueueAct(bool postfix, std::string_view op, std::string_view id);
base::Result<void> eximBulk(std::string_view op);
// One queue command: on failure its name and the first line of its output.
base::Result<void> mailCmd(const std::string& name, const std::vector<std::string>& args);
std::string mailErrLine(std::string_view output, const base::Error& err);
// rspamc learn_spam or learn_ham on the message.
base::Result<void> rspamcLearn(const std::string& word, const std::string& message);

struct MailQueuePageDeps {
  mail::Manager& mail;
};

class MailQueuePage {
 public:
  explicit MailQueuePage(MailQueuePageDeps d) : deps(d) {}

  // "/app/observability-mail-queue": the listing as JSON.
  void handleObsMailQueue(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // "/app/observability-mail-action" (POST): op and id.
  void handleObsMailAction(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // "/app/observability-mail-msg": one message as plain text.
  void handleObsMailMsg(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // "/app/observability-mail-learn" (POST): id and kind.
  void handleObsMailLearn(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  bool postfix() const;
  MailQueuePageDeps deps;
};

}  // namespace panel::server
