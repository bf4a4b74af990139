#pragma once
// The mail view of the monitoring pages: one record of the mail server's state (also the
// payload of the event topic "mailq") and three diagnostics: the tail of the MTA log, rspamd's
// counters and the delivery trace of an address. Administrators only.
//
//   MailObsPage obs({.mail = mail, .store = store, .stats = collector});
//   routes.handle("/app/observability-mail",
//                 requireAuth(guarded(obs, &MailObsPage::handleObsMail)));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/server/mail/queue.h"

namespace panel::mail {
class Manager;
}
namespace panel::mailstats {
class Collector;
}

namespace panel::server {

struct mailMonPt {
  int64_t T = 0, Recv = 0, Sent = 0;
  template <class V>
  void fields(V& v) {
    v("T", T, "t", {.json = "t"});
    v("Recv", Recv, "recv", {.json = "recv"});
    v("Sent", Sent, "sent", {.json = "sent"});
  }
};

struct mailMonDom {
  std::string Domain;
  int64_t Recv = 0, Sent = 0;
  template <class V>
  void fields(V& v) {
    v("Domain", Domain, "domain", {.json = "domain"});
    v("Recv", Recv, "recv", {.json = "recv"});
    v("Sent", Sent, "sent", {.json = "sent"});
  }
};

struct svcHealth {
  std::string Name, State;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name", {.json = "name"});
    v("State", State, "state", {.json = "state"});
  }
};

struct mailMon {
  bool Installed = false;
  int64_t Queue = -1, Domains = 0, Mailboxes = 0;
  int64_t Recv = 0, Sent = 0, RecvBytes = 0, SentBytes = 0;
  int64_t Delivered = 0, Deferred = 0, Bounced = 0, Rejected = 0, Spam = 0;
  std::vector<mailMonPt> Series;
  std::vector<mailMonDom> TopDomains;
  std::vector<svcHealth> Services;
  int64_t QueueDeferred = -1, AuthFails = 0;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "installed", {.json = "installed"});
    v("Queue", Queue, "queue", {.json = "queue"});
    v("Domains", Domains, "domains", {.json = "domains"});
    v("Mailboxes", Mailboxes, "mailboxes", {.json = "mailboxes"});
    v("Recv", Recv, "recv", {.json = "recv"});
    v("Sent", Sent, "sent", {.json = "sent"});
    v("RecvBytes", RecvBytes, "recv_bytes", {.json = "recv_bytes"});
    v("SentBytes", SentBytes, "sent_bytes", {.json = "sent_bytes"});
    v("Delivered", Delivered, "delivered", {.json = "delivered"});
    v("Deferred", Deferred, "deferred", {.json = "deferred"});
    v("Bounced", Bounced, "bounced", {.json = "bounced"});
    v("Rejected", Rejected, "rejected", {.json = "rejected"});
    v("Spam", Spam, "spam", {.json = "spam"});
    v("Series", Series, "series", {.json = "series"});
    v("TopDomains", TopDomains, "top_domains", {.json = "top_domains"});
    v("Services", Services, "services", {.json = "services"});
    v("QueueDeferred", QueueDeferred, "queue_deferred", {.json = "queue_deferred"});
    v("AuthFails", AuthFails, "auth_fails", {.json = "auth_fails"});
  }
};

// The message count of a "postqueue -p" listing; -1 when it names none.
int64_t postfixQueueCount(std::string_view listing);
// The lines of text (at most count, the last ones) whose lower-cased text holds filter.
std::string lastLogLines(std::string_view text, std::string_view filter, size_t count);
// The counters of "rspamc stat" this view shows.
std::vector<mailReasonAgg> parseRspamcStat(std::string_view text);
// The number of authentication failures in a log text.
int64_t countAuthFailures(std::string_view text);

struct MailObsPageDeps {
  mail::Manager& mail;
  mailstats::Collector& stats;
};

class MailObsPage {
 public:
  explicit MailObsPage(MailObsPageDeps d) : deps(d) {}

  mailMon mailMonData();
  // The sentences that say where mail for addr goes.
  std::vector<std::string> traceAddress(std::string_view addr);

  void handleObsMail(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleObsMailLog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleObsMailSpam(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleObsMailTrace(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  bool postfix() const;
  std::string logPath() const;
  MailObsPageDeps deps;
};

}  // namespace panel::server
