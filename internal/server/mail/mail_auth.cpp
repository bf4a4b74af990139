/*
 * Shows and changes the SPF, DKIM and DMARC settings of one mail domain at a time. A POST loads
 * the stored domain record, checks that it is served here and that the caller may change it, and
 * hands it to an action that edits it in memory. Accepted actions end in mailAuthSave, which
 * stores the record, applies the mail configuration and then publishes to DNS, in that order. GET
 * and POST then both read the selected domain back from the store and look into its zone, so the
 * page shows what was saved and published, not what was typed.
 */
#include "internal/server/mail/mail_auth.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/mail/maildns.h"
#include "internal/mail/mailip.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"
#include "internal/state/state.h"

namespace panel::server {

// The keys are the names the template looks up, so renaming one here means renaming it there too.
// Domains stays a list although handleMailAuth puts at most one row in it.
tmpl::Value ToValue(const MailAuthView& v) {
  tmpl::List rows;
  for (const MailAuthRow& d : v.Domains)
    rows.push_back(tmpl::Map{{"Domain", d.Domain},
                             {"Mode", d.Mode},
                             {"SPFOn", d.SPFOn},
                             {"SPFValue", d.SPFValue},
                             {"SPFPublished", d.SPFPublished},
                             {"SPFKept", d.SPFKept},
                             {"SPFAllIPs", d.SPFAllIPs},
                             {"SPFExtra", d.SPFExtra},
                             {"DKIMSelector", d.DKIMSelector},
                             {"DKIMHasKey", d.DKIMHasKey},
                             {"DKIMRecordName", d.DKIMRecordName},
                             {"DKIMValue", d.DKIMValue},
                             {"DKIMPublished", d.DKIMPublished},
                             {"DMARCPolicy", d.DMARCPolicy},
                             {"DMARCValue", d.DMARCValue},
                             {"DMARCPublished", d.DMARCPublished},
                             {"DMARCRua", d.DMARCRua}});
  return tmpl::Map{{"Domains", std::move(rows)},
                   {"DomainNames", tmpl::List(v.DomainNames.begin(), v.DomainNames.end())},
                   {"SelectedDomain", v.SelectedDomain},
                   {"IsAdmin", v.IsAdmin},
                   {"SelectedUser", v.SelectedUser},
                   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Warn", v.Warn}};
}

std::vector<std::string> MailAuthPage::spfIPs(const model::MailDomain& md) const {
  // Keeps the configuration handle in a local for as long as the call below uses the object behind
  // it. An address callback that is not set counts as an empty list.
  auto cfg = deps.cfg.Get();
  return mail::spfIPs(*cfg, md, deps.ip4s ? deps.ip4s() : std::vector<std::string>{},
                      deps.ip6s ? deps.ip6s() : std::vector<std::string>{});
}

// The value fields come from the stored record and say what the panel would publish; the published
// flags come from the zone and say what is there. If the zone cannot be read, the flags stay false
// and SPFKept stays empty, but the row is still returned.
MailAuthRow MailAuthPage::mailAuthRow(const model::MailDomain& md) {
  MailAuthRow row;
  row.Domain = md.Domain;
  row.Mode = md.Mode;
  row.SPFOn = md.SPF;
  std::vector<std::string> ips = spfIPs(md);
  row.SPFValue = mail::spfValue(md, ips);
  row.SPFAllIPs = md.SPFAllIPs;
  row.SPFExtra = md.SPFExtra;
  row.DKIMSelector = mail::dkimSelector(md);
  row.DKIMHasKey = !md.DKIMKey.empty();
  row.DKIMRecordName = mail::dkimRecordName(md);
  // Built without a key too, when it ends at "p="; DKIMHasKey tells the template whether there is
  // a key behind it.
  row.DKIMValue = "v=DKIM1; k=rsa; p=" + md.DKIMPublic;
  row.DMARCPolicy = base::TrimSpace(md.DMARCPolicy).empty() ? "none" : md.DMARCPolicy;
  row.DMARCValue = mail::dmarcValue(md);
  row.DMARCRua = mail::dmarcRua(md);
  if (auto recs = deps.dns.ZoneRecords(mail::withoutDot(md.Domain))) {
    // "published" is the panel's own SPF record; one an administrator wrote is "kept".
    mail::SPFInZone spf = mail::spfInZone(md, ips, *recs);
    row.SPFPublished = spf.own;
    row.SPFKept = std::move(spf.foreign);
    for (const dns::RR& rr : *recs) {
      if (rr.Type != "TXT") continue;
      // Apex SPF records were already sorted into own and foreign by spfInZone above.
      if (rr.Name == "@" && rr.Content.find("v=spf1") != std::string::npos) continue;
      // Looks for the marker text and does not compare with DKIMValue, so the flag means that a
      // DKIM record exists under this selector's name.
      if (rr.Name == row.DKIMRecordName && rr.Content.find("DKIM1") != std::string::npos)
        row.DKIMPublished = true;
      else if (rr.Name == "_dmarc" && rr.Content.find("DMARC1") != std::string::npos)
        row.DMARCPublished = true;
    }
  }
  return row;
}

// Takes the record by value, so an SPFRecord changed during publishing reaches the store but not
// the caller's copy. A failing step ends the sequence without undoing the earlier ones.
MailAuthPage::Outcome MailAuthPage::mailAuthSave(const i18n::Catalog& T, model::MailDomain md,
                                                 std::string flash) {
  if (auto saved = state::Save(deps.mail.store(), mail::kDomainKind, md.Domain, md); !saved)
    return {"", saved.error().message()};
  base::StringWriter log;
  // On failure the record stays saved and DNS is left untouched, so a new DKIM public key is not
  // announced before the mail configuration that signs with its private half is in place.
  if (auto applied = deps.apply(log); !applied)
    return {"", T.T("mf.save_applyfail", {"err", applied.error().message()})};
  std::string wasSPF = md.SPFRecord;
  auto published = mail::applyMailAuthDNS(deps.dns, md, spfIPs(md));
  if (!published) return {"", T.T("mf.save_dnsfail", {"err", published.error().message()})};
  // The record remembers which SPF record is the panel's, so that the next publish replaces
  // that one and never an administrator's own.
  if (md.SPFRecord != wasSPF)
    if (auto saved = state::Save(deps.mail.store(), mail::kDomainKind, md.Domain, md); !saved)
      return {"", saved.error().message()};
  // A kept foreign SPF record is a warning and not an error: the rest was published, so the flash
  // is returned with it.
  std::string warn;
  if (!published->keptSPF.empty())
    warn = T.T("mf.spf_kept", {"d", md.Domain, "rec", published->keptSPF});
  return {std::move(flash), "", std::move(warn)};
}

MailAuthPage::Outcome MailAuthPage::mailSPFSave(const i18n::Catalog& T, model::MailDomain& md,
                                                httpd::Request& r) {
  auto [extra, bad] = mail::sanitizeSPFExtra(r.PostFormValue("spf_extra"));
  // Returns before md is touched, so refused additions leave the stored record and the zone as
  // they were.
  if (!bad.empty()) return {"", bad};
  // Browsers leave an unticked checkbox out of the form, so a missing value means off.
  md.SPF = r.PostFormValue("spf") == "on";
  md.SPFAllIPs = r.PostFormValue("spf_all_ips") == "on";
  md.SPFExtra = extra;
  return mailAuthSave(T, md, T.T("mf.spf_updated", {"d", md.Domain}));
}

MailAuthPage::Outcome MailAuthPage::mailDMARCSave(const i18n::Catalog& T, model::MailDomain& md,
                                                  httpd::Request& r) {
  std::string policy = r.PostFormValue("policy");
  // The comparison is exact: "Reject" with a capital becomes "none". An empty policy is stored as
  // it is, and mailAuthRow shows it as "none".
  if (policy != "none" && policy != "quarantine" && policy != "reject" && !policy.empty())
    policy = "none";
  std::string rua(base::TrimSpace(r.PostFormValue("dmarc_rua")));
  if (!rua.empty() && !mail::parseMailAddress(rua)) return {"", T.T("mf.dmarc_bad_rua")};
  md.DMARCPolicy = policy;
  md.DMARCRua = rua;
  return mailAuthSave(T, md, T.T("mf.dmarc_updated", {"d", md.Domain}));
}

MailAuthPage::Outcome MailAuthPage::mailDKIMGenerate(const i18n::Catalog& T,
                                                     model::MailDomain& md) {
  auto pair = deps.generateDKIM();
  if (!pair) return {"", pair.error().message()};
  // Both halves must change together, since mail is signed with the private one and receivers
  // check against the published public one. An existing pair is overwritten.
  md.DKIMKey = pair->PrivatePEM;
  md.DKIMPublic = pair->PublicB64;
  // A selector already set is kept; the default gives the record name "mail._domainkey".
  if (md.DKIMSelector.empty()) md.DKIMSelector = "mail";
  return mailAuthSave(T, md, T.T("mf.dkim_gen", {"d", md.Domain}));
}

void MailAuthPage::handleMailAuth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  const i18n::Catalog& T = *catalog;
  MailAuthView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  if (r.Method == "POST") {
    std::string domain = lowerTrim(r.PostFormValue("domain"));
    std::optional<model::MailDomain> md;
    if (!domain.empty())
      if (auto got = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, domain))
        md = *got;
    // One message covers a missing record, a domain whose mail is elsewhere and another owner's
    // domain, so the reply does not tell these cases apart. Administrators skip the owner
    // comparison.
    if (!md || !md->OnServer() || (!page.IsAdmin && md->Owner != owner)) {
      view.Err = T.T("mf.set_onserver_first");
    } else {
      // An action not listed below leaves the outcome empty: nothing is saved and the page shows
      // no message.
      std::string action = r.PostFormValue("action");
      Outcome out;
      if (action == "spf")
        out = mailSPFSave(T, *md, r);
      else if (action == "dmarc")
        out = mailDMARCSave(T, *md, r);
      else if (action == "dkim-generate")
        out = mailDKIMGenerate(T, *md);
      else if (action == "dkim-remove") {
        // The selector stays, so a key generated later is published under the same name.
        md->DKIMKey.clear();
        md->DKIMPublic.clear();
        out = mailAuthSave(T, *md, T.T("mf.dkim_disabled", {"d", md->Domain}));
      } else if (action == "publish")
        out = mailAuthSave(T, *md, T.T("mf.records_published", {"d", md->Domain}));
      view.Flash = out.flash;
      view.Err = out.err;
      view.Warn = out.warn;
    }
  }
  for (const model::MailDomain& d : deps.mail.ListDomainsByOwner(owner))
    if (d.OnServer()) view.DomainNames.push_back(d.Domain);
  // The selection is read from the URL query, not from the posted form. A name outside the owner's
  // list falls back to the first domain, which also keeps other owners' domains from being shown.
  std::string wanted = lowerTrim(r.URL.Query().Get("domain"));
  if (std::find(view.DomainNames.begin(), view.DomainNames.end(), wanted) == view.DomainNames.end())
    wanted = view.DomainNames.empty() ? "" : view.DomainNames.front();
  view.SelectedDomain = wanted;
  if (!wanted.empty())
    if (auto md = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, wanted))
      view.Domains.push_back(mailAuthRow(*md));
  // Any error text gives status 422, a failed save or publish included; a warning alone does not.
  bool refused = !view.Err.empty();
  page.Body = ToValue(view);
  if (refused) {
    // Header and status have to be set before render writes the body.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "mailauth", page);
}

}  // namespace panel::server
