/*
 * Serves the mail settings page: validates and stores a domain's mail settings, passes certificate
 * actions on and builds the view that the template shows. handleMailSettings settles the owner and
 * routes a post by its action field; a plain save runs through mailDomainSave, which validates,
 * publishes DNS records, stores the record and applies the mail configuration in that order.
 * Outcomes are pairs of flash and error: an empty error ends in a redirect, otherwise the page is
 * rendered again with status 422 and the posted values. Dependencies that may be absent are tested
 * before they are used.
 */
#include "internal/server/mail/mail_domains.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/certs/mailcert.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/job/manager.h"
#include "internal/mail/mailip.h"
#include "internal/mail/manager.h"
#include "internal/server/jobreply.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_cert.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// An empty name and a load that yields nothing both give nullopt. mailDomainSave then starts from
// a default record, and buildMailDomainRow shows the domain as "off".
std::optional<model::MailDomain> loadDomain(mail::Manager& m, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto md = state::Load<model::MailDomain>(m.store(), mail::kDomainKind, name);
  if (!md) return std::nullopt;
  return *md;
}

// Falls back to 10 for whatever is not a whole number from 0 up: "20" gives 20 and "0" gives 0,
// while "", "5x", "-1" and a number too large for int64_t give 10.
int64_t priorityOf(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so "5x" is
  // caught only by comparing end with the end of the text.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return 10;
  return n;
}

// The text of a certificate action's message in the page's language.
std::string certMsgText(const i18n::Catalog& T, const certs::MailCertMsg& m) {
  if (m.Key.empty()) return m.Text;
  // The views point into m.Args, which outlives the call below.
  std::vector<std::string_view> args(m.Args.begin(), m.Args.end());
  return T.T(m.Key, std::span<const std::string_view>(args));
}

// The owner of the zone records of owner: the server's zones (no owner) for "admin".
std::string zoneOwnerOf(std::string_view owner) {
  return owner == kMailAdminOwner ? std::string() : std::string(owner);
}

}  // namespace

// Accepts exactly one destination that the forwarder parser returns unchanged apart from case and
// outer blanks, so a list, or an entry the parser rewrites, is refused.
bool validCatchAll(std::string_view s) {
  // Spaces and control characters are refused before parsing. The cast matters where char is
  // signed: bytes from 0x80 up would be negative there and be refused as well.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  auto [dests, bad] = parseForwardDests(s, "");
  return bad.empty() && dests.size() == 1 && dests.front() == lowerTrim(s);
}

// Pairs the repeated fields ext_host and ext_prio by position. A row with a blank host is dropped,
// but its index still counts: hosts "", "mx.a.test" with priorities "10", "20" give mx.a.test with
// 20.
std::vector<model::MailMX> parseExtMX(httpd::Request& r) {
  (void)r.ParseForm();
  std::vector<model::MailMX> out;
  // Find gives null for a field that was not posted: without hosts the list is empty, without
  // priorities each host gets 10.
  const std::vector<std::string>* hosts = r.PostForm.Find("ext_host");
  const std::vector<std::string>* prios = r.PostForm.Find("ext_prio");
  if (!hosts) return out;
  for (size_t i = 0; i < hosts->size(); ++i) {
    std::string host = lowerTrim((*hosts)[i]);
    if (host.empty()) continue;
    int64_t prio = prios && i < prios->size() ? priorityOf((*prios)[i]) : 10;
    out.push_back({.Host = host, .Priority = prio});
  }
  return out;
}

// The map keys are the names the template reads, so a key and its use there have to change
// together. The view is const and its strings are copied; the lists built here are moved.
tmpl::Value ToValue(const MailSettingsView& v) {
  tmpl::List rows;
  for (const MailDomainRow& d : v.Rows) {
    tmpl::List ext;
    for (const model::MailMX& mx : d.ExtMX)
      ext.push_back(tmpl::Map{{"Host", mx.Host}, {"Priority", mx.Priority}});
    tmpl::List suitable;
    for (const MailDomainRow::Option& o : d.Suitable)
      suitable.push_back(
          tmpl::Map{{"SiteID", o.SiteID},
                    {"SiteDomain", o.SiteDomain},
                    {"CertID", o.CertID},
                    {"Label", o.Label},
                    {"Expires", o.Expires},
                    {"Hostnames", tmpl::List(o.Hostnames.begin(), o.Hostnames.end())}});
    rows.push_back(tmpl::Map{{"Domain", d.Domain},
                             {"Mode", d.Mode},
                             {"MailHost", d.MailHost},
                             {"CatchAll", d.CatchAll},
                             {"OwnHost", d.OwnHost},
                             {"HasCert", d.HasCert},
                             {"CertLabel", d.CertLabel},
                             {"MX", tmpl::List(d.MX.begin(), d.MX.end())},
                             {"ExtMX", std::move(ext)},
                             {"Suitable", std::move(suitable)},
                             {"ACMEReady", d.ACMEReady},
                             {"CSRText", d.CSRText}});
  }
  tmpl::Map form;
  for (const auto& [k, val] : v.Form) form[k] = val;
  return tmpl::Map{{"Rows", std::move(rows)},
                   {"Installed", v.Installed},
                   {"ServerHost", v.ServerHost},
                   {"IsAdmin", v.IsAdmin},
                   {"SelectedUser", v.SelectedUser},
                   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                   {"Domains", tmpl::List(v.Domains.begin(), v.Domains.end())},
                   {"SelectedDomain", v.SelectedDomain},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Form", std::move(form)}};
}

// Both facts come from one configuration snapshot, so host name and address belong together.
// Without a hostIPs callback the address is worked out from an empty list.
mail::MailDNSFacts MailDomainsPage::dnsFacts(const model::MailDomain& md) const {
  auto cfg = deps.cfg.Get();
  std::vector<std::string> ips = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  return {.serverHost = mail::serverMailHost(*cfg),
          .mailIP = mail::mailIPForDomain(*cfg, ips, md, deps.ownerDefaultIP)};
}

// The facts are computed per domain through the callback, because the mail address depends on the
// domain record and its owner.
void MailDomainsPage::reapplyAllMailDNS(base::Writer& log) {
  mail::reapplyAllMailDNS(
      deps.dns, deps.mail.AllDomains(),
      [this](const model::MailDomain& md) { return dnsFacts(md); }, log);
}

// Reads what the zone holds now, not what the mail record asks for, so the page can show a
// difference between the two. Just the records at the zone's apex ("@") count; a domain without a
// readable zone gives an empty list.
std::vector<std::string> MailDomainsPage::currentMX(std::string_view domain) {
  std::vector<std::string> out;
  auto rows = deps.dns.ZoneRecords(mail::withoutDot(domain));
  if (!rows) return out;
  for (const dns::RR& rr : *rows)
    if (rr.Type == "MX" && rr.Name == "@") out.push_back(rr.Content);
  return out;
}

// Nothing is written until all the input has passed, so a validation error leaves the zone and the
// stored record as they were.
MailDomainsPage::Outcome MailDomainsPage::mailDomainSave(const i18n::Catalog& T,
                                                         const std::string& owner, bool isAdmin,
                                                         httpd::Request& r) {
  std::string domain = lowerTrim(r.PostFormValue("domain"));
  if (domain.empty()) return {"", T.T("mf.no_domain")};
  if (!isAdmin) {
    // An admin skips this membership test; others may save only domains from their own list.
    auto mine = deps.scope.ownerDomains(owner);
    if (std::find(mine.begin(), mine.end(), domain) == mine.end())
      return {"", T.T("mf.not_your_domain")};
  }
  std::string mode = r.PostFormValue("mode");
  if (mode != "off" && mode != "own" && mode != "server" && mode != "external")
    return {"", T.T("mf.invalid_mode")};
  std::optional<model::MailDomain> stored = loadDomain(deps.mail, domain);
  // Starting from the stored record keeps what the form does not carry, such as the assigned
  // certificate and its paths.
  model::MailDomain md = stored ? *stored : model::MailDomain{};
  md.Domain = domain;
  md.Owner = owner;
  md.Mode = mode;
  md.MailHost = lowerTrim(r.PostFormValue("mailhost"));
  // An empty host is allowed and skips these checks.
  if (!md.MailHost.empty()) {
    std::string host = mail::withoutDot(md.MailHost);
    if (!mail::ValidHostName(host)) return {"", T.T("mf.bad_mailhost")};
    // Stored without its trailing dot, the form that was validated. A host that no zone covers
    // passes the next check; for the owner "admin" a covering zone must have an empty owner.
    md.MailHost = host;
    // The host's records go into the zone that covers it: it must be this owner's zone.
    if (auto zone = deps.dns.ZoneCovering(host); zone && zone->Owner != zoneOwnerOf(owner))
      return {"", T.T("mf.mailhost_not_yours", {"host", host})};
  }
  // The own host picks the certificate the mail daemons serve for it.
  if (mode == "own" && deps.certs)
    if (std::string why = deps.certs->ownHostTaken(T, md); !why.empty()) return {"", why};
  md.CatchAll = lowerTrim(r.PostFormValue("catchall"));
  if (!md.CatchAll.empty() && !validCatchAll(md.CatchAll)) return {"", T.T("mf.bad_catchall")};
  // Cleared in each mode, so switching away from "external" does not leave old hosts in the
  // record.
  md.ExtMX.clear();
  if (mode == "external") {
    md.ExtMX = parseExtMX(r);
    if (md.ExtMX.empty()) return {"", T.T("mf.add_ext_mx")};
    for (const model::MailMX& mx : md.ExtMX)
      if (!mail::ValidHostName(mail::withoutDot(mx.Host)))
        return {"", T.T("mf.bad_ext_mx", {"host", mx.Host})};
  }
  // Taken from the stored record, because md already carries the new host and could no longer tell
  // which one was published before.
  std::string oldHost = mail::oldOwnHost(stored);
  md.Updated = base::Time::Now();
  // Publishing comes before saving: if it fails, the stored record still describes the earlier
  // settings.
  if (auto published = mail::applyMailDNS(deps.dns, md, oldHost, dnsFacts(md)); !published)
    return {"", T.T("mf.dns_update_fail", {"err", published.error().message()})};
  if (auto saved = state::Save(deps.mail.store(), mail::kDomainKind, domain, md); !saved)
    return {"", saved.error().message()};
  deps.mail.EnsureStandardAddresses(md, owner);
  std::string flash = T.T("mf.settings_saved", {"d", domain});
  // Without a mail stack there is no configuration to apply: the record waits for the install,
  // which writes the configuration from every record.
  if (!deps.cfg.Get()->Mail.Installed) return {flash, ""};
  // The record is already stored here, so a failed apply is reported as settings saved but not
  // applied.
  base::StringWriter log;
  if (auto applied = deps.apply(log); !applied)
    return {"",
            T.T("mf.settings_saved_applyfail", {"d", domain, "err", applied.error().message()})};
  return {flash, ""};
}

// Makes no ownership check of its own; owner and isAdmin go along with each call so that
// domainCerts can refuse.
MailDomainsPage::Outcome MailDomainsPage::mailCertAction(const i18n::Catalog& T,
                                                         std::string_view action,
                                                         const std::string& owner, bool isAdmin,
                                                         httpd::Request& r) {
  if (!deps.domainCerts || !deps.certs) return {"", T.T("mf.invalid_mode")};
  certs::MailDomainCerts& mc = *deps.domainCerts;
  std::string domain = lowerTrim(r.PostFormValue("domain"));
  // Two steps: the certificate service yields the file paths, then setMailCertForDomain attaches
  // them to the domain. An error in the first step stops before the record is touched. The label
  // is the text shown for the certificate.
  auto assign = [&](const certs::MailCertResult<certs::MailCertPaths>& paths,
                    const std::string& label) -> Outcome {
    if (!paths) return {"", certMsgText(T, paths.error())};
    return deps.certs->setMailCertForDomain(T, domain, paths->Cert, paths->Key, paths->Chain,
                                            label);
  };
  // For actions that hand over no files: success and failure both arrive as messages that still
  // need the page's language.
  auto notice = [&](const certs::MailCertResult<certs::MailCertMsg>& m) -> Outcome {
    if (!m) return {"", certMsgText(T, m.error())};
    return {certMsgText(T, *m), ""};
  };
  if (action == "cert-upload")
    return assign(mc.mailCertUpload(owner, isAdmin, domain, r.PostFormValue("cert"),
                                    r.PostFormValue("key"), r.PostFormValue("chain")),
                  "Uploaded certificate");
  if (action == "cert-complete")
    return assign(mc.mailCertComplete(owner, isAdmin, domain, r.PostFormValue("cert"),
                                      r.PostFormValue("chain")),
                  "CA certificate");
  if (action == "cert-csr")
    return notice(mc.mailCertCSR(owner, isAdmin, domain, base::TrimSpace(r.PostFormValue("org")),
                                 base::TrimSpace(r.PostFormValue("country"))));
  // Reached for "cert-remove", the last of the four actions the handler lets through. A new action
  // needs its own branch above, or it would remove the certificate.
  return notice(mc.mailCertRemove(owner, isAdmin, domain));
}

// Answers with a job reply in each case; an empty job id means that nothing was started.
void MailDomainsPage::mailCertLE(httpd::ResponseWriter& w, httpd::Request& r,
                                 const std::string& owner, bool isAdmin) {
  constexpr std::string_view kURL = "/app/mailsettings";
  if (!deps.domainCerts || !deps.jobs) return jobResponse(w, r, "", kURL);
  // Checked before the job exists, so a refused request leaves no job behind.
  auto md = deps.domainCerts->mailCertLECheck(owner, isAdmin, r.PostFormValue("domain"));
  if (!md) return jobResponse(w, r, "", kURL);
  certs::MailDomainCerts* mc = deps.domainCerts;
  // The record is copied into the closure because the job may outlive this request, while the
  // service behind mc has to outlive the job. The job belongs to the domain's owner, even when an
  // admin started it.
  auto j = deps.jobs->StartOwned("Get mail certificate", md->Owner, [mc, rec = *md](job::Job& log) {
    return mc->mailCertLE(rec, log);
  });
  jobResponse(w, r, j->ID, std::string(kURL) + "?job=" + j->ID);
}

// Built from the stored record, so after a refused save the row shows what is in force and the
// posted values travel separately in Form.
MailDomainRow MailDomainsPage::buildMailDomainRow(const std::string& domain) {
  MailDomainRow row;
  row.Domain = domain;
  row.Mode = "off";
  if (auto md = loadDomain(deps.mail, domain)) {
    // A record with a blank mode keeps the default "off".
    if (!base::TrimSpace(md->Mode).empty()) row.Mode = md->Mode;
    row.MailHost = md->MailHost;
    row.CatchAll = md->CatchAll;
    row.HasCert = !md->Cert.empty();
    row.CertLabel = md->Cert;
    row.ExtMX = md->ExtMX;
    // Certificates are looked up just for mode "own", and among those of the domain's owner rather
    // than of whoever views the page.
    if (row.Mode == "own" && deps.domainCerts) {
      for (certs::MailCertOption& o :
           deps.domainCerts->mailSuitableCerts(md->Owner, certs::mailOwnHost(*md)))
        row.Suitable.push_back({.SiteID = std::move(o.SiteID),
                                .SiteDomain = std::move(o.SiteDomain),
                                .CertID = std::move(o.CertID),
                                .Label = std::move(o.Label),
                                .Expires = std::move(o.Expires),
                                .Hostnames = std::move(o.Hostnames)});
      row.ACMEReady = deps.domainCerts->acmeReady();
      row.CSRText = deps.domainCerts->csrText(*md);
    }
  }
  // Without a mail host the domain stands in: example.test with an empty MailHost shows
  // example.test.
  row.OwnHost = row.MailHost.empty() ? domain : row.MailHost;
  row.MX = currentMX(domain);
  return row;
}

void MailDomainsPage::handleMailSettings(httpd::ResponseWriter& w, httpd::Request& r,
                                         web::Page page) {
  auto catalog = i18n::For(page.Lang);
  const i18n::Catalog& T = *catalog;
  MailSettingsView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  // A post for which no owner could be settled changes nothing and falls through to a plain
  // rendering.
  if (r.Method == "POST" && !owner.empty()) {
    std::string action = r.PostFormValue("action");
    // Returns early because this action is answered with a job reply and not with a page or an
    // outcome.
    if (action == "cert-le") return mailCertLE(w, r, owner, page.IsAdmin);
    bool certAction = action == "cert-upload" || action == "cert-csr" ||
                      action == "cert-complete" || action == "cert-remove";
    Outcome out;
    if ((action == "usecert" || action == "cert-use") && deps.certs)
      out = deps.certs->mailUseCert(T, owner, page.IsAdmin, r);
    else if (certAction)
      out = mailCertAction(T, action, owner, page.IsAdmin, r);
    else
      out = mailDomainSave(T, owner, page.IsAdmin, r);
    // A change made answers with a redirect to the domain's settings, which say what was done,
    // so that a reload shows them again instead of saving twice.
    if (out.second.empty()) {
      httpd::Values at;
      // Certificate assignments from a site may post no domain; the redirect then carries none and
      // the page picks the first one.
      if (std::string d = lowerTrim(r.PostFormValue("domain")); !d.empty()) at.Set("domain", d);
      return deps.kit.redirect(w, r, MailScope::pageURL("/app/mailsettings", owner, page, at), "",
                               out.first, "", "");
    }
    view.Err = out.second;
    if (certAction) {
      // What was pasted comes back, never the private key.
      view.Form["cert_action"] = action;
      // The values go back as typed, not trimmed or lower-cased, so that the user can correct
      // them.
      view.Form["domain"] = r.PostFormValue("domain");
      for (const char* key : {"cert", "chain", "org", "country"})
        view.Form[key] = r.PostFormValue(key);
    } else if (action != "usecert" && action != "cert-use") {
      for (const char* key : {"domain", "mode", "mailhost", "catchall"})
        view.Form[key] = r.PostFormValue(key);
    }
  }
  // The flash of a finished change arrives in the query of the redirected request; a refused post
  // ignores it, so an old success text does not appear beside the error.
  if (r.Method != "POST") view.Flash = base::TrimSpace(r.URL.Query().Get("flash"));
  auto cfg = deps.cfg.Get();
  view.Installed = cfg->Mail.Installed;
  view.ServerHost = mail::serverMailHost(*cfg);
  view.Domains = deps.scope.ownerDomains(owner);
  std::string wanted = lowerTrim(r.URL.Query().Get("domain"));
  // After a refused post the posted domain wins over the query, provided it is in the owner's
  // list.
  if (!view.Form.empty() && std::find(view.Domains.begin(), view.Domains.end(),
                                      lowerTrim(view.Form["domain"])) != view.Domains.end())
    wanted = lowerTrim(view.Form["domain"]);
  // A domain outside the list is replaced by the first one: with a.test and b.test, a request for
  // c.test shows a.test. With no domains wanted is empty and no row is built.
  if (std::find(view.Domains.begin(), view.Domains.end(), wanted) == view.Domains.end())
    wanted = view.Domains.empty() ? "" : view.Domains.front();
  view.SelectedDomain = wanted;
  if (!wanted.empty()) view.Rows.push_back(buildMailDomainRow(wanted));
  bool refused = !view.Err.empty();
  page.Body = ToValue(view);
  if (refused) {
    // Header and status have to be set before render writes the body.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "mailsettings", page);
}

}  // namespace panel::server
