#pragma once
// The forwarders page (section "forwarders", "/app/forwarders"): an account owner, or an
// administrator for any owner, sends the mail of an address on one of the owner's mail-enabled
// domains on to other addresses, optionally keeping a copy in the address's own mailbox. Each
// change is a POST with "action" done in the request and answered with the page (422 with the
// form kept when refused); the mail configuration is applied after each change.
//
//   ForwardersPage page({.mail = mail, .scope = scope, .kit = kit,
//                        .apply = [&](base::Writer& log) { return mail.Apply(log); }});
//   page.handleForwarders(w, r, kit.appPageFor(&r, s, "forwarders", "Forwarders"));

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

struct ForwardRow {
  std::string Source, Local, Domain;
  std::vector<std::string> Dests;
  bool KeepLocal = false;
};

// The body of the template "forwarders": the forwarders the search finds in their addresses
// and destinations, in natural order of their addresses, a page at a time.
struct ForwardersView {
  std::vector<ForwardRow> Rows;  // the rows of the page shown
  int64_t Count = 0;             // every forwarder of the owner, before the search
  ListSearch Search;
  Paging Pager;  // over the forwarders the search finds
  bool Installed = false;
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Domains;
  std::vector<std::string> Accounts;
  int64_t DestLimit = 10;
  std::string Flash, Err;
  std::map<std::string, std::string> Form;  // what a refused form sent
};
tmpl::Value ToValue(const ForwardersView& v);

// The destinations of a forwarder: one address per line, trimmed and lower-cased, blank and
// repeated lines skipped, in first order; the error text of the first bad line.
std::pair<std::vector<std::string>, std::string> parseForwardDests(std::string_view text,
                                                                   std::string_view source);
// For an account user: whether source is another account's forwarder or mailbox.
std::string forwardOwnershipErr(const mail::Manager& mail, std::string_view source,
                                std::string_view owner, bool isAdmin,
                                const std::optional<model::Forward>& existing);

struct ForwardersPageDeps {
  mail::Manager& mail;
  MailScope& scope;
  PageKit& kit;
  const config::Store& cfg;
  // Regenerates the mail configuration from the records.
  std::function<base::Result<void>(base::Writer& log)> apply;
};

class ForwardersPage {
 public:
  explicit ForwardersPage(ForwardersPageDeps deps) : deps(std::move(deps)) {}

  void handleForwarders(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  using Outcome = std::pair<std::string, std::string>;  // flash, error
  Outcome forwardSave(const std::string& owner, bool isAdmin, httpd::Request& r);
  Outcome forwardDelete(const std::string& owner, bool isAdmin, httpd::Request& r);

 private:
  ForwardersPageDeps deps;
};

}  // namespace panel::server
