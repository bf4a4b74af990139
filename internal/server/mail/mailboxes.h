#pragma once
// The mailboxes page (section "mailboxes", "/app/mailboxes"): an account owner, or an
// administrator for any owner, lists the owner's mailboxes (searched, in natural order, a page
// at a time) and creates, re-passwords, renames, re-quotas, filters and deletes them. Every change
// is one POST with a field "action", done in the request; the answer is the page with a success or
// an error text (422 with the form kept when refused). Records are the mail package's; Maildirs are
// made and moved here, below the owner's mail home, without following any link the owner placed
// there.
//
//   MailboxesPage page({.mail = mail, .scope = scope, .kit = kit, .cfg = cfg,
//                       .reload = [&](base::Writer& log) { return mail.Reload(log); }});
//   page.handleMailboxes(w, r, kit.appPageFor(&r, s, "mailboxes", "Mailboxes"));

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/model/mail.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::mail {
class Manager;
}

namespace panel::server {

class MailScope;
class PageKit;

struct MailboxRow {
  std::string Address, Dir, Domain;
  int64_t QuotaMB = 0;
  bool HasFilters = false;
  // Filled for the mailbox the editor shows only: the rules as the filter form edits them.
  std::string FiltersJSON;
  std::optional<model::Vacation> Vacation;

  // What a row of the list shows, read in place by the template; the editor adds the rest.
  template <class V>
  void fields(V& v) {
    v("Address", Address);
    v("Dir", Dir);
    v("Domain", Domain);
    v("QuotaMB", QuotaMB);
    v("HasFilters", HasFilters);
  }
};

// The body of the template "mailboxes". The list is searched, sorted and paged on the server,
// and a row carries no form of its own: its changes are made in the editor of one mailbox
// (the query's "edit", or the mailbox of a refused change, kept for correcting).
struct MailboxesView {
  std::vector<MailboxRow> Boxes;  // the rows of the page shown
  std::optional<MailboxRow> Editing;
  int64_t Count = 0;  // every mailbox of the owner, before the search
  ListSearch Search;
  Paging Pager;     // over the mailboxes the search finds
  int64_t Max = 0;  // the plan's max_mailboxes; 0: no limit
  bool Installed = false;
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  std::vector<std::string> Domains;
  std::string ServerHost;
  bool Webmail = false;
  std::string Flash, Err;
  // What the refused form sent, to fill it in again (never a password).
  std::map<std::string, std::string> Form;
  std::string FormAction;  // the action the refused form was
};
// The rows are moved into the value, which reads them in place.
tmpl::Value ToValue(MailboxesView v);

// Whether s is a local part: ^[a-z0-9][a-z0-9._-]{0,62}$.
bool validMailLocal(std::string_view s);
// Whether s is a mail domain: dot-joined labels of a-z, 0-9 and inner hyphens (1 to 63), the
// last of two or more letters.
bool validMailDomain(std::string_view s);
std::string lowerTrim(std::string_view s);

// Creates mail/<domain>/<local> with new, cur and tmp (0700) below home, following no link
// below home; the first error.
base::Result<void> makeMaildirDirs(const std::string& home, std::string_view domain,
                                   std::string_view local);
// Gives every entry below home/mail (and the directory itself) uid and gid; a link is re-owned
// itself and never descended. Failures of single entries are ignored.
void chownMailTree(const std::string& home, int64_t uid, int64_t gid);
// Moves the Maildir of box to mail/<domain>/<local> below home and re-owns the tree; the path
// the record must keep (the old one when it could not be moved).
std::string moveMaildir(const std::string& home, std::string_view domain, std::string_view local,
                        const model::Mailbox& box, int64_t uid, int64_t gid);

// Posted filter rules cleaned: known fields, operators and actions only, at most 10 conditions
// and 30 rules, invalid folder and redirect arguments dropped.
std::vector<model::MailCond> sanitizeConds(const std::vector<model::MailCond>& in);
bool ruleArgInvalid(const model::MailRule& rule);
std::vector<model::MailRule> sanitizeRules(const std::vector<model::MailRule>& in);

struct MailboxesPageDeps {
  mail::Manager& mail;
  MailScope& scope;
  PageKit& kit;
  const config::Store& cfg;
  // The mail server's mailbox files and a Dovecot reload; the mailbox's Sieve script.
  std::function<base::Result<void>(base::Writer& log)> reload;
  std::function<base::Result<void>(const model::Mailbox& box)> writeSieve;
};

class MailboxesPage {
 public:
  explicit MailboxesPage(MailboxesPageDeps deps) : deps(std::move(deps)) {}

  void handleMailboxes(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  using Outcome = std::pair<std::string, std::string>;  // flash, error
  // Each needs a catalog for its texts; page language of the request.
  Outcome mailboxCreate(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                        httpd::Request& r);
  Outcome mailboxSetPassword(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                             httpd::Request& r);
  Outcome mailboxRename(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                        httpd::Request& r);
  Outcome mailboxSaveFilters(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                             httpd::Request& r);
  Outcome mailboxSetQuota(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                          httpd::Request& r);
  Outcome mailboxDelete(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                        httpd::Request& r);

 private:
  // The mailbox named by the form's "address" when the user may act on it.
  std::optional<model::Mailbox> ownBox(const std::string& owner, bool isAdmin, httpd::Request& r);
  // "" when the reload went through, else the error saying that saved stands.
  std::string reloadErr(const i18n::Catalog& T, std::string_view saved);

  MailboxesPageDeps deps;
};

}  // namespace panel::server
