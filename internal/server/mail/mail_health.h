#pragma once
// The mail health page (section "mail-health", "/app/mail-health"): on request ("Run health
// check") it checks one of the owner's mail domains end to end (its zone here, public DNS, the
// certificate served for its mail host) and, for administrators, the server's mail services,
// ports, SMTPS certificate and reverse DNS. A plain visit runs nothing.
//
//   MailHealthPage page({.health = health, .mail = mail, .scope = scope, .kit = kit, .cfg = cfg});
//   page.handleMailHealth(w, r, kit.appPageFor(&r, s, "mail-health", "Mail health"));

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/mail/health.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::config {
class Store;
}
namespace panel::mail {
class Manager;
}

namespace panel::server {

class MailScope;
class PageKit;

// One row as the page shows it, translated.
struct HealthRowView {
  std::string Label, Status, Detail, Fix;
};
struct MailHealthDomainView {
  std::string Domain, Mode;
  std::vector<HealthRowView> Rows;
  int64_t OK = 0, Warn = 0, Bad = 0;
};

// The body of the template "mailhealth".
struct MailHealthView {
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  std::vector<std::string> DomainNames;
  std::string SelectedDomain;
  bool Checked = false;
  std::optional<MailHealthDomainView> Domain;
  std::vector<HealthRowView> Global;
  std::string MailHost;
};
tmpl::Value ToValue(const MailHealthView& v);

// The rows translated into the page's language.
std::vector<HealthRowView> translateRows(const i18n::Catalog& T,
                                         const std::vector<mail::HealthRow>& rows);

struct MailHealthPageDeps {
  const mail::MailHealth& health;
  mail::Manager& mail;
  MailScope& scope;
  PageKit& kit;
  const config::Store& cfg;
};

class MailHealthPage {
 public:
  explicit MailHealthPage(MailHealthPageDeps deps) : deps(std::move(deps)) {}

  void handleMailHealth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Fills Domain (for the selected domain among domains), Global (administrators) and Checked.
  void runMailHealthChecks(const i18n::Catalog& T, MailHealthView& view,
                           const std::vector<model::MailDomain>& domains,
                           const std::string& selected, bool isAdmin) const;

 private:
  MailHealthPageDeps deps;
};

}  // namespace panel::server
