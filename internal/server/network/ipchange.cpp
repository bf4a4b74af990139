// The Addresses tab's forms: the Main IP, the shared pool, and the card that moves the sites
// off an address before it leaves hosting; and the confirmation that runs the remaps an
// interface edit queued.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/network/network_page.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

constexpr std::string_view kExternalDNSNote =
    "DNS not managed here \u2014 update its A record at your provider";

std::string formText(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.FormValue(key)));
}

bool listed(const std::vector<std::string>& list, const std::string& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

}  // namespace

// With no remaps queued, the change is kept within the request and the browser goes straight back
// to the tab. With remaps queued, the same two steps run at the head of a job instead, whose log
// then carries the remaps. The tab is put into the URL as it is, so it must be a result of
// netTabOf, which is what handleAction passes.
void NetworkPage::confirmNet(httpd::ResponseWriter& w, httpd::Request& r, const std::string& tab) {
  netcfg::RevertSlot* s = slot.get();
  if (!mover->cascadePending()) {
    s->commitNetOptions();
    s->confirmRevert();
    return jobResponseURL(w, r, "", "/app/network?tab=" + tab + "&flash=Change+confirmed.");
  }
  // The job can run after this request has ended, so it takes plain pointers to objects the page
  // owns; the page must outlive its jobs.
  netcfg::IPMoves* m = mover.get();
  startJob(w, r, "Confirm change + remap", "interfaces", [s, m](job::Job& log) {
    // The change is kept before the remaps run, so that its revert cannot fire halfway through
    // them; a revert that ran already took the queued remaps with it.
    s->commitNetOptions();
    s->confirmRevert();
    return m->runIfaceCascade(log);
  });
}

void NetworkPage::saveMainIP(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string want = formText(r, "main_ip");
  // This comparison comes before the address check, so sending the stored value again is accepted
  // even if no interface carries that address now.
  if (want == deps.cfg.Get()->Panel.MainIP)
    return jobResponseURL(w, r, "", "/app/network?tab=addresses&flash=Main+IP+unchanged.");
  if (!listed(serverIPv4s(deps.ops.inventory()), want))
    return jobResponseURL(
        w, r, "", "/app/network?tab=addresses&err=Main+IP+must+be+one+of+the+server's+addresses.");
  netcfg::IPMoves* m = mover.get();
  config::Store* store = &deps.cfg;
  startJob(w, r, "Change Main IP", "addresses", [m, store, want](job::Job& log) -> base::Result<void> {
    // The Main IP as it stands when the job runs: an earlier job of the lane may have moved it.
    m->changeMainIP(store->Get()->Panel.MainIP, want, log);
    return {};
  });
}

// The submitted boxes replace the whole pool, so an address in the pool but not in the form is one
// being taken out. The pool is saved only if no such address has sites; otherwise the move card
// for the first one found is shown and nothing is stored.
void NetworkPage::saveShared(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  std::set<std::string> wanted;
  // A form with no box ticked has no such field at all; the wanted set then stays empty, and every
  // pooled address counts as being removed.
  if (const auto* vals = r.PostForm.Find("shared"))
    for (const std::string& v : *vals)
      if (std::string ip(base::TrimSpace(v)); !ip.empty()) wanted.insert(ip);
  std::map<std::string, int64_t> counts = mover->ipSiteCounts();
  // With a pool of A and B, only B ticked and three sites on A, the loop stops at A and shows its
  // card. An address absent from the counts reads as 0 and may leave.
  for (const std::string& ip : mover->sharedIPSet())
    if (!wanted.count(ip) && counts[ip] >= 1) return showIPChangePreview(w, std::move(page), ip);
  if (auto saved = mover->setSharedPool({wanted.begin(), wanted.end()}); !saved)
    return jobResponseURL(w, r, "",
                          "/app/network?tab=addresses&err=" + httpd::QueryEscape(saved.error().message()));
  jobResponseURL(w, r, "", "/app/network?tab=addresses&flash=Shared+IPs+updated.");
}

std::vector<std::string> NetworkPage::moveTargets(const std::string& oldIP) {
  // IPv4 only: the site store keeps no other bind address.
  std::vector<std::string> out;
  // The same address can sit on two interfaces; it is offered once, in the order the inventory
  // gives.
  for (const netinv::Addr& a : netinv::GlobalAddrs(deps.ops.inventory(), true))
    if (a.Addr != oldIP && !listed(out, a.Addr)) out.push_back(a.Addr);
  return out;
}

// Builds the card's data from the current plan input without changing anything. The choices passed
// in are put back into the rows, so that a refused form comes back with what was picked.
tmpl::Value NetworkPage::ipChangePreview(const std::string& oldIP,
                                         const std::map<std::string, std::string>& chosen,
                                         const std::string& err) {
  ipplan::Input in = mover->ipPlanInput();
  std::vector<std::string> targets = moveTargets(oldIP);
  tmpl::List rows, warnings;
  std::set<std::string> owners;
  for (const ipplan::Site& s : in.Affected(oldIP)) {
    bool managed = !in.ZoneOf(s.Domain).empty();
    // The text appears twice for such a site: in the warnings, prefixed with its domain, and as
    // the note on its own row.
    if (!managed) warnings.push_back(s.Domain + ": " + std::string(kExternalDNSNote));
    auto pick = chosen.find(s.Owner);
    rows.push_back(tmpl::Map{{"Site", s.ID},
                             {"Owner", s.Owner},
                             {"Domain", s.Domain},
                             {"Managed", managed},
                             {"Note", managed ? std::string() : std::string(kExternalDNSNote)},
                             // The owner's destination is chosen once, on its first row.
                             {"First", owners.insert(s.Owner).second},
                             {"Chosen", pick == chosen.end() ? std::string() : pick->second}});
  }
  return tmpl::Map{{"Tab", "addresses"},
                   {"Err", err},
                   {"Preview", tmpl::Map{{"OldIP", oldIP},
                                         {"Targets", tmpl::List(targets.begin(), targets.end())},
                                         {"Rows", std::move(rows)},
                                         {"Warnings", std::move(warnings)}}}};
}

void NetworkPage::showIPChangePreview(httpd::ResponseWriter& w, web::Page page,
                                      const std::string& oldIP,
                                      const std::map<std::string, std::string>& chosen,
                                      const std::string& err) {
  page.Title = i18n::For(page.Lang)->T("net.title");
  page.Body = ipChangePreview(oldIP, chosen, err);
  deps.kit.render(w, "network", page);
}

// Takes the submitted card, checks every address in it during the request, and only then starts
// the move as a job. The old address must already be in its normal written form, because it is
// compared as text with the addresses of sites.
void NetworkPage::applyIPChange(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  std::string oldIP = formText(r, "old_ip");
  if (netcfg::plainIP(oldIP) != oldIP || oldIP.empty())
    return jobResponseURL(w, r, "", "/app/network?tab=addresses&err=" +
                                        httpd::QueryEscape(fmt::format("{} is not an IP address",
                                                                       base::Quote(oldIP))));
  std::map<std::string, std::string> dest;
  for (const auto& [key, vals] : r.PostForm.Map())
    if (key.rfind("target_", 0) == 0 && key.size() > 7 && !vals.empty())
      dest[key.substr(7)] = std::string(base::TrimSpace(vals.front()));
  // Only the addresses the card offers: a destination is granted to its owner before the move.
  std::vector<std::string> targets = moveTargets(oldIP);
  // An empty choice passes this check, and the job's callback answers the same empty string for it
  // as for an owner with no entry.
  for (const auto& [owner, ip] : dest)
    if (!ip.empty() && !listed(targets, ip))
      return showIPChangePreview(
          w, std::move(page), oldIP, dest,
          fmt::format("{} is not another IPv4 address of this server", base::Quote(ip)));
  netcfg::IPMoves* m = mover.get();
  startJob(w, r, "Move sites off " + oldIP, "addresses", [m, oldIP, dest](job::Job& log) {
    // The inner callback refers to the job's own copy of the choices, which lives as long as this
    // call does.
    return m->runIPChange(oldIP, [&dest](const ipplan::Site& s) {
      auto it = dest.find(s.Owner);
      return it == dest.end() ? std::string() : it->second;
    }, log);
  });
}

}  // namespace panel::server
