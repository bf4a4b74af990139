/*
 * Builds the mail health page: it picks the owner and one of the owner's domains, runs the checks
 * if the form asked for them, and turns the result into template values. The handler fills one
 * view in order, since the selection needs the list of domains and the checks need the selection.
 * Results arrive as language-neutral texts and are translated before they enter the view.
 */
#include "internal/server/mail/mail_health.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lowerTrimmed(std::string_view v) {
  std::string s(base::TrimSpace(v));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A text without a key is shown raw, untranslated. Otherwise the arguments are flattened to name,
// value, name, value; the views borrow from t, which outlives the call.
std::string say(const i18n::Catalog& T, const mail::HealthText& t) {
  if (t.Key.empty()) return t.Raw;
  std::vector<std::string_view> args;
  for (const auto& [k, v] : t.Args) {
    args.push_back(k);
    args.push_back(v);
  }
  return T.T(t.Key, std::span<const std::string_view>(args.data(), args.size()));
}

tmpl::List rowsValue(const std::vector<HealthRowView>& rows) {
  tmpl::List out;
  for (const HealthRowView& r : rows)
    out.push_back(
        tmpl::Map{{"Label", r.Label}, {"Status", r.Status}, {"Detail", r.Detail}, {"Fix", r.Fix}});
  return out;
}

}  // namespace

std::vector<HealthRowView> translateRows(const i18n::Catalog& T,
                                         const std::vector<mail::HealthRow>& rows) {
  std::vector<HealthRowView> out;
  for (const mail::HealthRow& r : rows)
    out.push_back({say(T, r.Label), r.Status, say(T, r.Detail), say(T, r.Fix)});
  return out;
}

tmpl::Value ToValue(const MailHealthView& v) {
  tmpl::Map m{{"IsAdmin", v.IsAdmin},
              {"SelectedUser", v.SelectedUser},
              {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
              {"DomainNames", tmpl::List(v.DomainNames.begin(), v.DomainNames.end())},
              {"SelectedDomain", v.SelectedDomain},
              {"Checked", v.Checked},
              {"Global", rowsValue(v.Global)},
              {"MailHost", v.MailHost}};
  // The key "Domain" is set only when a domain was checked, so the template has to cope with its
  // absence.
  if (v.Domain) {
    m["Domain"] = tmpl::Map{
        {"Domain", v.Domain->Domain}, {"Mode", v.Domain->Mode}, {"Rows", rowsValue(v.Domain->Rows)},
        {"OK", v.Domain->OK},         {"Warn", v.Domain->Warn}, {"Bad", v.Domain->Bad}};
  }
  return m;
}

void MailHealthPage::runMailHealthChecks(const i18n::Catalog& T, MailHealthView& view,
                                         const std::vector<model::MailDomain>& domains,
                                         const std::string& selected, bool isAdmin) const {
  for (const model::MailDomain& d : domains) {
    // If no domain matches, as with an owner without mail domains, view.Domain simply stays empty.
    if (d.Domain != selected) continue;
    mail::MailHealthDomain checked = deps.health.checkMailDomain(d);
    view.Domain = MailHealthDomainView{.Domain = checked.Domain,
                                       .Mode = checked.Mode,
                                       .Rows = translateRows(T, checked.Rows),
                                       .OK = checked.OK,
                                       .Warn = checked.Warn,
                                       .Bad = checked.Bad};
    break;
  }
  if (isAdmin) view.Global = translateRows(T, deps.health.checkMailServer());
  // Set even when no domain matched, so the page can tell a finished run from a plain visit.
  view.Checked = true;
}

void MailHealthPage::handleMailHealth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  MailHealthView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  std::vector<model::MailDomain> domains;
  if (!owner.empty())
    for (model::MailDomain& d : deps.mail.ListDomainsByOwner(owner))
      if (d.Mode == "server" || d.Mode == "own") {
        // The name is copied first, because the next line moves d away.
        view.DomainNames.push_back(d.Domain);
        domains.push_back(std::move(d));
      }
  std::string selected = lowerTrimmed(r.FormValue("domain"));
  if (selected.empty()) selected = lowerTrimmed(r.URL.Query().Get("domain"));
  // A name outside the list falls back to the first entry: "zz.example" with a.example and
  // b.example listed selects a.example. This keeps the checks on the chosen owner's domains. With
  // an empty list the name stays as sent and matches nothing.
  if (!view.DomainNames.empty() && std::find(view.DomainNames.begin(), view.DomainNames.end(),
                                             selected) == view.DomainNames.end())
    selected = view.DomainNames.front();
  view.SelectedDomain = selected;
  if (r.Method == "POST" && r.PostFormValue("action") == "check")
    runMailHealthChecks(*catalog, view, domains, selected, page.IsAdmin);
  // A blank mail host name in the configuration falls back to the panel's own.
  auto cfg = deps.cfg.Get();
  std::string mh(base::TrimSpace(cfg->Mail.Hostname));
  view.MailHost = mh.empty() ? cfg->Panel.Hostname : mh;
  page.Body = ToValue(view);
  deps.kit.render(w, "mailhealth", page);
}

}  // namespace panel::server
