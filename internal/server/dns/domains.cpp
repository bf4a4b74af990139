/*
 * Serves the zone list and the page of a single zone, and turns their forms into calls on
 * dns::Manager. A list request tries the POST actions, then the backup download, and otherwise
 * shows a page of a cached ordering shared between requests. A zone request finds the zone, checks
 * its owner, tries the actions and only then reads records for the editor. Saved records pass
 * through parseRecordsJSON, an address check for accounts and, when only a page was edited,
 * pageSaved, which merges them into the current zone under saveMu. Actions generally answer with a
 * redirect carrying a message, while a refused record save renders the editor again.
 */
#include "internal/server/dns/domains.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/natural_order.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/ipplan/ipplan.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

using W = httpd::ResponseWriter;
using R = httpd::Request;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A domain as the zone comparisons take it: lower case, one trailing dot removed.
std::string domainKey(std::string_view s) {
  // " Example.COM. " becomes "example.com", so names typed in different ways compare as equal.
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An empty owner means the zone belongs to the administrator. "admin" is only its shown form; the
// stored value stays empty.
std::string ownerShown(std::string_view owner) {
  return owner.empty() ? std::string("admin") : std::string(owner);
}

tmpl::List textList(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

// The value is escaped but the key is not, so a key must be a plain word such as "err" or "flash".
// An empty key opens the tab without a message.
std::string settingsURL(std::string_view zone, std::string_view key, std::string_view value) {
  std::string url = "/app/domains/" + httpd::PathEscape(zone) + "?tab=settings";
  if (!key.empty()) url += "&" + std::string(key) + "=" + httpd::QueryEscape(value);
  return url;
}

// The zone page at the search and page the request asks for (the editor's page a save
// returns to).
std::string zonePageURL(std::string_view zone, const httpd::Request& r) {
  std::string url = "/app/domains/" + httpd::PathEscape(zone);
  auto q = r.URL.Query();
  // The separator turns into '&' after the first value written: a search "mx" on page 2 gives
  // "?q=mx&page=2", while page 2 alone gives "?page=2".
  char sep = '?';
  for (const char* key : {"q", "page"}) {
    std::string value = std::string(base::TrimSpace(q.Get(key)));
    if (value.empty()) continue;
    url += sep + std::string(key) + "=" + httpd::QueryEscape(value);
    sep = '&';
  }
  return url;
}

// The zone list saying err, else what was done (flash).
std::string listURL(std::string_view err, std::string_view flash = {}) {
  if (!err.empty()) return "/app/domains?err=" + httpd::QueryEscape(err);
  if (!flash.empty()) return "/app/domains?flash=" + httpd::QueryEscape(flash);
  return "/app/domains";
}

}  // namespace

// The view is taken by value so that its rows can be moved into the template instead of copied.
tmpl::Value ToValue(DomainsView v) {
  tmpl::Map body{{"IsAdmin", v.IsAdmin},
                 {"Err", v.Err},
                 {"Flash", v.Flash},
                 {"NoEngine", v.NoEngine},
                 {"Rows", codec::TemplateValue(std::move(v.Rows))},
                 {"Count", v.Count},
                 {"Users", textList(v.Users)},
                 {"Accounts", textList(v.Accounts)},
                 {"UsersMany", v.UsersMany},
                 {"AccountsMany", v.AccountsMany},
                 {"User", v.User},
                 {"HasServers", v.HasServers},
                 {"CanAddZones", v.CanAddZones},
                 {"NeedCheck", v.NeedCheck},
                 {"NSHint", v.NSHint}};
  addListFields(body, v.Search, v.Pager);
  return body;
}

tmpl::Value ToValue(const DomainEditView& v) {
  tmpl::List locked, fields, glue;
  for (const DNSRecordRow& r : v.Locked)
    locked.push_back(tmpl::Map{{"Name", r.Name},
                               {"Type", r.Type},
                               {"TTL", r.TTL},
                               {"Content", r.Content},
                               {"Locked", r.Locked}});
  for (const DNSNSField& f : v.NSFields)
    fields.push_back(
        tmpl::Map{{"Num", int64_t{f.Num}}, {"Label", f.Label}, {"Placeholder", f.Placeholder}});
  for (const DNSGlue& g : v.Glue) glue.push_back(tmpl::Map{{"Host", g.Host}, {"IP", g.IP}});
  // The two JSON fields are handed to the template as script values, not as text to quote, so they
  // must hold valid JSON, as writeRecordsJSON produces it. A missing editable set becomes null.
  tmpl::Map body{
      {"Name", v.Name},
      {"Owner", v.Owner},
      {"OwnerRaw", v.OwnerRaw},
      {"Type", v.Type},
      {"Err", v.Err},
      {"Flash", v.Flash},
      {"ReadOnly", v.ReadOnly},
      {"Masters", textList(v.Masters)},
      {"IsAdmin", v.IsAdmin},
      {"Users", textList(v.Users)},
      {"DNSSEC", v.DNSSEC},
      {"DS", textList(v.DS)},
      {"MinTTL", v.MinTTL},
      {"Locked", std::move(locked)},
      {"EditableJSON", v.EditableJSON ? tmpl::Value::JS(v.EditableJSON) : tmpl::Value::JS("null")},
      {"RecordTypes", textList(v.RecordTypes)},
      {"CanVanity", v.CanVanity},
      {"IsVanity", v.IsVanity},
      {"NSHosts", textList(v.NSHosts)},
      {"NSFields", std::move(fields)},
      {"PanelNS", textList(v.PanelNS)},
      {"Glue", std::move(glue)},
      // A page's save carries back what it showed, written apart only where it is not what
      // the editor starts from (after a refused save), so that a record is in the page once.
      {"Paged", v.ShownJSON != nullptr},
      {"ShownApart", v.ShownJSON && v.ShownJSON != v.EditableJSON &&
                         (!v.EditableJSON || *v.ShownJSON != *v.EditableJSON)},
      {"ShownJSON", v.ShownJSON ? tmpl::Value::JS(v.ShownJSON) : tmpl::Value::JS("")},
      {"Count", v.Count}};
  addListFields(body, v.Search, v.Pager);
  return body;
}

// Reads the list the editor posts. The first bad item refuses the whole list, so a caller gets
// either all rows or none. The names, types and contents themselves are not judged here.
base::Result<std::vector<dns::RR>> parseRecordsJSON(std::string_view text) {
  // With exceptions off, broken text comes back as a discarded value, which the next test turns
  // into an error.
  nlohmann::json doc = base::ParseJSONText(text, /*allowExceptions=*/false);
  if (doc.is_discarded() || !doc.is_array())
    return base::Err(
        "The records could not be read (expected a list of records); nothing was "
        "changed.");
  std::vector<dns::RR> rows;
  for (const auto& item : doc) {
    if (!item.is_object())
      return base::Err(
          "The records could not be read (each record must be an object); nothing "
          "was changed.");
    dns::RR rr;
    // An absent or null member reads as empty. Other kinds are taken in their JSON spelling, so a
    // content of 10 without quotes becomes "10".
    auto text = [&](const char* key) -> std::string {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return "";
      if (it->is_string()) return it->get<std::string>();
      return it->dump();
    };
    rr.Name = text("name");
    rr.Type = text("type");
    rr.Content = text("content");
    // The TTL may come as a number or as text. When it is absent, blank or of another kind, rr.TTL
    // keeps its initial value.
    if (auto it = item.find("ttl"); it != item.end()) {
      if (it->is_number()) {
        rr.TTL = it->get<int64_t>();
      } else if (it->is_string()) {
        std::string s = trimmed(it->get<std::string>());
        if (!s.empty()) {
          char* end = nullptr;
          long long n = std::strtoll(s.c_str(), &end, 10);
          // strtoll stops at the first character it cannot use: "300" ends at the terminator and
          // is accepted, "300s" stops at the 's' and is refused.
          if (end == nullptr || *end != '\0')
            return base::Err(
                "The records could not be read (TTL {} is not a number); nothing "
                "was changed.",
                base::Quote(s));
          rr.TTL = n;
        }
      }
    }
    rows.push_back(std::move(rr));
  }
  return rows;
}

namespace {

// One writer serves both kept records and pointers to them; record turns a row of either kind into
// a dns::RR, so a page can be written without copying its records first.
template <class Rows, class Deref>
std::string writeRecordsJSON(const Rows& rows, Deref record) {
  // ToValue writes null for a set that was not read as well, so the page sees no difference
  // between that and an empty set.
  if (rows.empty()) return "null";
  std::string out;
  // The 72 bytes a row are only a size hint that saves reallocations; longer rows still fit, as
  // the string grows.
  out.reserve(rows.size() * 72);
  out += '[';
  for (const auto& row : rows) {
    const dns::RR& r = record(row);
    // Before the first row the text holds just the opening bracket, so a longer text means a row
    // came before and a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    base::AppendQuoteJSON(out, r.Name);
    out += ",\"type\":";
    base::AppendQuoteJSON(out, r.Type);
    // A signed 64-bit number takes at most 20 characters, so the buffer suffices. to_chars writes
    // no terminator, which is why the end it returns marks how much to append.
    char ttl[24];
    out += ",\"ttl\":";
    out.append(ttl, std::to_chars(ttl, ttl + sizeof ttl, r.TTL).ptr);
    out += ",\"content\":";
    base::AppendQuoteJSON(out, r.Content);
    out += '}';
  }
  out += ']';
  return out;
}

// recordsJSON of a page of kept records, written from where they are kept.
std::string pageRecordsJSON(const std::vector<const dns::RR*>& rows) {
  return writeRecordsJSON(rows, [](const dns::RR* r) -> const dns::RR& { return *r; });
}

}  // namespace

std::string recordsJSON(const std::vector<dns::RR>& rows) {
  return writeRecordsJSON(rows, [](const dns::RR& r) -> const dns::RR& { return r; });
}

std::vector<std::string> splitMasters(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(", \n\r\t", pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(", \n\r\t", start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::vector<std::string> DomainsPages::accountNames() {
  auto names = deps.accounts.accountNames();
  // A failed read of the accounts looks the same to callers as a panel without accounts.
  return names ? *names : std::vector<std::string>{};
}

std::vector<std::string> DomainsPages::userAllowedIPs(const std::string& user, bool all) {
  std::vector<std::string> host = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  // With all set the plan is not consulted; otherwise the plan's list is resolved against the
  // host's addresses and the configured main address.
  if (all) return host;
  return ipplan::planIPs(deps.accounts.userPlan(user).AllowedIPs, host,
                         deps.cfg.Get()->Panel.MainIP);
}

// ---------------------------------------------------------------------------------------------
// The list

void DomainsPages::handleDomainsPage(W& w, R& r, web::Page page) {
  (void)r.ParseForm();
  // An action that domainsAction does not know falls through, and the request shows the list.
  if (r.Method == "POST" && domainsAction(w, r, page)) return;
  auto q = r.URL.Query();
  if (!q.Get("backup").empty()) {
    // Only the page is at hand here, so the session the download needs is put together from its
    // user and its administrator flag.
    auth::Session s;
    s.User = page.User;
    s.Role = page.IsAdmin ? "admin" : "user";
    return downloadZonesBackup(w, r, s);
  }
  DomainsView v;
  v.IsAdmin = page.IsAdmin;
  v.Err = q.Get("err");
  v.Flash = q.Get("flash");
  v.NoEngine = !deps.dns.Installed().has_value();
  dns::Config cfg = deps.dns.Config();
  v.HasServers = !cfg.Nameservers.empty();
  // Every zone is the manager's shared list, kept in order with each owner's part: a view
  // reads the part it shows, whatever the number of other owners' zones.
  std::shared_ptr<const std::vector<dns::Zone>> zones = deps.dns.AllZones();
  // allInOrder reads through this pointer, so a missing list is replaced by an empty one.
  if (!zones) zones = std::make_shared<std::vector<dns::Zone>>();
  // This local pointer keeps the ordering alive for the rest of the request. The lists and zone
  // pointers used below point into it, and another request may replace the cached one meanwhile.
  auto all = allInOrder(zones);
  static const std::vector<const dns::Zone*> noZones;
  auto ownedBy = [&](std::string_view owner) -> const std::vector<const dns::Zone*>& {
    auto it = all->byOwner.find(owner);
    return it != all->byOwner.end() ? it->second : noZones;
  };
  // A page with neither the administrator flag nor a user keeps this empty list and shows no
  // zones.
  const std::vector<const dns::Zone*>* listed = &noZones;
  if (page.IsAdmin) {
    v.User = q.Get("user");
    // The filter "admin" stands for zones with an empty owner, the reverse of ownerShown.
    if (v.User == "admin")
      listed = &ownedBy("");
    else if (v.User.empty())
      listed = &all->order;
    else
      listed = &ownedBy(v.User);
    // names refers into what shared holds, so shared must stay in scope until both pickers are
    // filled.
    auto shared = deps.accounts.sharedAccountNames();
    static const std::vector<std::string> none;
    const std::vector<std::string>& names = shared ? **shared : none;
    PickerNames users = pickerNames(names, "admin");
    v.Users = std::move(users.names);
    v.UsersMany = users.many;
    PickerNames accounts = pickerNames(names);
    v.Accounts = std::move(accounts.names);
    v.AccountsMany = accounts.many;
  } else if (!page.User.empty()) {
    listed = &ownedBy(page.User);
    model::Plan plan = deps.accounts.userPlan(page.User);
    // These flags only shape the page. userZoneAllowed reads the plan again when a zone is
    // created, so hiding the form is not what enforces the limit.
    v.CanAddZones = !plan.DNSZonesOff;
    v.NeedCheck = !plan.DNSSkipCheck;
    std::vector<std::string> hosts;
    for (const dns::Nameserver& ns : cfg.Nameservers) hosts.push_back(ns.Hostname);
    v.NSHint = fmt::format("{}", fmt::join(hosts, ", "));
  }
  // Counted before the search, so this is the size of the viewer's list, while the pager below
  // counts only what the search found.
  v.Count = static_cast<int64_t>(listed->size());
  v.Search = listSearchOf(r);
  // The owner is searched in its shown form, so "admin" also finds the zones whose stored owner is
  // empty.
  auto haystack = [&](const dns::Zone& z) {
    return std::vector<std::string>{z.Name, ownerShown(z.Owner)};
  };
  // Without a search the kept list is paged as it is.
  std::vector<const dns::Zone*> found;
  if (!v.Search.empty()) {
    for (const dns::Zone* z : *listed)
      if (searchFinds(v.Search, *z, haystack)) found.push_back(z);
    // listed now points at found, which is why found is declared outside this block.
    listed = &found;
  }
  v.Pager = listPageOf(*listed, r);
  v.Rows.reserve(static_cast<size_t>(v.Pager.to - v.Pager.from));
  // The pager's range is half-open, and only the rows inside it are built, however long the list
  // is.
  for (int64_t i = v.Pager.from; i < v.Pager.to; ++i) {
    const dns::Zone& z = *(*listed)[static_cast<size_t>(i)];
    std::string owner = ownerShown(z.Owner);
    bool adminOwned = owner == "admin";
    v.Rows.push_back({.Name = z.Name,
                      .Owner = std::move(owner),
                      .AdminOwned = adminOwned,
                      .Type = z.Type,
                      .DNSSEC = z.DNSSEC});
  }
  page.Body = ToValue(std::move(v));
  deps.kit.render(w, "domains", page);
}

// Returns the zones in natural order, with each owner's part beside it. The order is kept until
// the manager hands out another list, which is told by comparing the pointers, not the zones.
std::shared_ptr<const DomainsPages::ZonesInOrder> DomainsPages::allInOrder(
    const std::shared_ptr<const std::vector<dns::Zone>>& zones) {
  // The lock is held while sorting, so requests that arrive together wait for one ordering and
  // share it instead of each making their own.
  std::scoped_lock lock(allMu);
  if (!allOrdered || allOrdered->zones != zones) {
    auto made = std::make_shared<ZonesInOrder>();
    // Keeping the source list does two things: the zone pointers in the ordering stay valid, and
    // the list's address cannot be reused by a newer list, which would make the pointer comparison
    // take a stale ordering for a current one.
    made->zones = zones;
    made->order = naturalShown(*zones, ListSearch{},
                               [](const dns::Zone& z) -> std::string_view { return z.Name; });
    // A part of the natural order is in natural order: no owner's list is sorted again.
    for (const dns::Zone* z : made->order) made->byOwner[z->Owner].push_back(z);
    // A new object replaces the old one, which is not altered, so requests still reading the
    // earlier ordering are not disturbed.
    allOrdered = std::move(made);
  }
  return allOrdered;
}

// Returns true once a reply has been written, for a refusal too, and the caller must then write
// nothing more. False means the action is not handled here and nothing was written.
bool DomainsPages::domainsAction(W& w, R& r, const web::Page& page) {
  std::string action = r.PostFormValue("action");
  auto back = [&](std::string_view err) { httpd::Redirect(w, r, listURL(err), 303); };
  if (action == "create-zone") {
    std::string name = trimmed(r.PostFormValue("name"));
    base::Result<void> done;
    // Only an administrator can choose an owner or a secondary zone. For an account those fields
    // are not read: the zone becomes its own, after the checks of its plan.
    if (page.IsAdmin) {
      std::string owner = trimmed(r.PostFormValue("owner"));
      auto unknown = unknownOwner(accountNames(), owner, *i18n::For(page.Lang));
      // An empty owner is allowed and leaves the zone with the administrator, so only a name that
      // was typed can be refused.
      if (!owner.empty() && unknown) {
        back(*unknown);
        return true;
      }
      if (r.PostFormValue("type") == "slave")
        done = deps.dns.CreateSlaveZone(name, owner, splitMasters(r.PostFormValue("masters")));
      else
        done = deps.dns.CreateMasterZone(name, owner);
    } else {
      done = userZoneCheck(name, page.User);
    }
    if (!done) {
      back(done.error().message());
      return true;
    }
    // Named as it was stored (lower case, no final dot), not as it was typed.
    auto made = deps.dns.ZoneMeta(name);
    httpd::Redirect(w, r, listURL("", fmt::format("Zone {} created.", made ? made->Name : name)),
                    303);
    return true;
  }
  if (action == "delete-zone") {
    auto z = deps.dns.ZoneMeta(r.PostFormValue("name"));
    // An unknown zone and a zone of another owner get the same reply.
    if (!z || (!page.IsAdmin && z->Owner != page.User)) {
      httpd::Error(w, "forbidden", 403);
      return true;
    }
    // The zone is deleted by its stored name, not by the spelling that was posted.
    auto done = deps.dns.DeleteZone(z->Name);
    if (!done) {
      back(done.error().message());
      return true;
    }
    httpd::Redirect(w, r, listURL("", fmt::format("Zone {} deleted.", z->Name)), 303);
    return true;
  }
  if (action == "backup-to-home") {
    if (!page.IsAdmin) {
      back("Only an administrator can back up a user's zones.");
      return true;
    }
    auto summary = backupUserToHome(trimmed(r.PostFormValue("user")));
    if (!summary)
      back(summary.error().message());
    else
      httpd::Redirect(w, r, listURL("", *summary), 303);
    return true;
  }
  return false;
}

base::Result<void> DomainsPages::userZoneCheck(std::string_view rawName, const std::string& user) {
  std::string name = trimmed(rawName);
  // Any refusal returns here, before the manager is asked to create anything.
  TRY(userZoneAllowed(name, user));
  return deps.dns.CreateMasterZone(name, user);
}

// Decides whether an account may create this zone, without creating it. The plan, the limit and
// the name are checked first, so a request they refuse causes no delegation lookup.
base::Result<void> DomainsPages::userZoneAllowed(std::string_view rawName,
                                                 const std::string& user) {
  std::string name = trimmed(rawName);
  model::Plan plan = deps.accounts.userPlan(user);
  if (plan.DNSZonesOff)
    return base::Err(
        "Your plan doesn't allow managing DNS zones — please contact the administrator.");
  // A limit of zero or less means no limit. With a limit of 3, an account that holds three zones
  // is refused the fourth, since 3 >= 3.
  if (plan.MaxDNSZones > 0 && static_cast<int64_t>(deps.dns.Zones(user).size()) >= plan.MaxDNSZones)
    return base::Err("You've reached your DNS zone limit ({}).", plan.MaxDNSZones);
  TRY(deps.dns.ValidateUserZone(name, user));
  if (!plan.DNSSkipCheck) {
    auto d = deps.dns.CheckDelegation(name);
    // A lookup that fails refuses the zone, as delegation has then not been shown.
    if (!d) return base::Err("Couldn't verify delegation: {}", d.error().message());
    if (!d->ToUs) {
      std::vector<std::string> ours;
      for (const dns::Nameserver& ns : deps.dns.Config().Nameservers) ours.push_back(ns.Hostname);
      std::string oursText = fmt::format("{}", fmt::join(ours, ", "));
      // Two messages tell the user apart what was found: other nameservers, which are named, or
      // none at all.
      if (!d->NS.empty())
        return base::Err(
            "{} is delegated to {}, not to us. Point your nameservers to {}, then try again.", name,
            fmt::join(d->NS, ", "), oursText);
      return base::Err(
          "{} isn't delegated to our nameservers yet. Point your nameservers to {}, then try "
          "again.",
          name, oursText);
    }
  }
  return {};
}

// Lists the site domains inside the zone whose owner is not the new one; an empty result lets the
// transfer go on. Without the siteOwners callback nothing blocks.
std::vector<std::string> DomainsPages::zoneTransferBlockers(std::string_view zone,
                                                            std::string_view newOwner) {
  std::string key = domainKey(zone);
  std::vector<std::string> out;
  if (!deps.siteOwners) return out;
  for (const auto& [domain, owner] : deps.siteOwners()) {
    std::string d = domainKey(domain);
    // The dot in front keeps the match to whole labels: for the zone "a.test", "shop.a.test" is
    // inside and "ba.test" is not.
    bool inZone = d == key || d.ends_with("." + key);
    if (inZone && owner != newOwner) out.push_back(domain);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// One zone

void DomainsPages::handleDomainSub(W& w, R& r, const auth::Session& s) {
  // sizeof counts the terminator, hence the minus one, which leaves the 13 characters of the
  // prefix. The min keeps substr from throwing on a shorter path: "/app/domains" gives an empty
  // rest and goes back to the list.
  std::string rest = r.URL.Path.substr(std::min(r.URL.Path.size(), sizeof("/app/domains/") - 1));
  if (rest.empty()) return httpd::Redirect(w, r, "/app/domains", 303);
  // This fixed path must be tested before the rest is looked up as a zone name.
  if (rest == "restore") {
    return handleZonesRestore(w, r, s);
  }
  auto z = deps.dns.ZoneMeta(rest);
  if (!z) return httpd::Error(w, "404 page not found", 404);
  // This is the ownership check for everything below. zoneActions and the record save rely on it
  // and do not compare the owner with the session again.
  if (!s.IsAdmin() && z->Owner != s.User) return httpd::Error(w, "forbidden", 403);
  (void)r.ParseForm();
  // The actions run before the zone is moved into reads, and a request they answer needs neither
  // the engine nor the configuration read here.
  if (zoneActions(w, r, s, *z)) return;
  // Zone, engine and configuration are read once, so the view and its records are built from the
  // same state.
  const ZoneReads reads{
      .zone = std::move(*z), .engine = deps.dns.Installed(), .cfg = deps.dns.Config()};
  DomainEditView v = buildDomainEditView(r, s, reads);
  if (r.Method == "POST" && r.PostFormValue("action") == "apply-records")
    return applyRecordsAction(w, r, s, reads, std::move(v));
  loadDomainRecords(r, reads, v);
  renderZone(w, r, s, v);
}

// Returns true when the request was answered. The action stays empty unless the request is a POST,
// so a GET can reach the export but none of the changes.
bool DomainsPages::zoneActions(W& w, R& r, const auth::Session& s, const dns::Zone& z) {
  const bool post = r.Method == "POST";
  std::string action = post ? r.PostFormValue("action") : "";
  auto settings = [&](std::string_view key, std::string_view value) {
    httpd::Redirect(w, r, settingsURL(z.Name, key, value), 303);
  };
  // Sends an error back under "err", or a success with its flash. A success without a flash simply
  // opens the settings tab.
  auto outcome = [&](const base::Result<void>& done, std::string_view flash = {}) {
    if (!done) return settings("err", done.error().message());
    settings(flash.empty() ? "" : "flash", flash);
  };
  if (!post && !r.URL.Query().Get("export").empty()) {
    // The export is complete before any header is set, so a failure can still be answered with a
    // redirect.
    auto text = deps.dns.ExportZone(z.Name);
    if (!text) {
      settings("err", text.error().message());
      return true;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(z.Name + ".zone"));
    w.WriteHeader(200);
    (void)w.Write(*text);
    return true;
  }
  if (action == "import-zone") {
    auto n = deps.dns.ImportZone(z.Name, r.PostFormValue("zonefile"));
    if (!n)
      settings("err", n.error().message());
    else
      settings("flash", fmt::format("Restored {} records from the zone file.", *n));
    return true;
  }
  if (action == "retransfer") {
    auto done = deps.dns.Retransfer(z.Name);
    // Only an accepted transfer delays the redirect; a failed one is answered at once.
    if (done) std::this_thread::sleep_for(deps.retransferPause);
    outcome(done);
    return true;
  }
  if (action == "vanity-ns" || action == "vanity-ns-clear") {
    // An administrator needs no plan for this. For an account the plan is read on the server,
    // whatever the page offered.
    bool may = s.IsAdmin() || deps.accounts.userPlan(s.User).AllowVanityNS;
    if (!may) {
      settings("err", "Your plan doesn't allow setting your own nameservers.");
      return true;
    }
    if (action == "vanity-ns-clear") {
      outcome(deps.dns.ClearVanityNS(z.Name), "Nameservers updated.");
      return true;
    }
    // The labels keep the order they were sent in, body before query. The edit form shows them by
    // position, the first label in the first nameserver field.
    std::vector<std::string> labels;
    if (const auto* posted = r.PostForm.Find("ns_label")) labels = *posted;
    if (const auto* query = r.URL.Query().Find("ns_label"))
      labels.insert(labels.end(), query->begin(), query->end());
    outcome(deps.dns.SetVanityNS(z.Name, labels), "Nameservers updated.");
    return true;
  }
  if (action == "toggle-dnssec") {
    bool on = !r.PostFormValue("enable").empty();
    auto done = deps.dns.SetZoneDNSSEC(z.Name, on);
    if (done && on) {
      // Enabling waits for the DS records, so that the page opened next can show them. It asks up
      // to 12 times, with dsPause between, and stops at the first non-empty answer. If none comes,
      // the request still ends as a success, as signing was already accepted.
      for (int i = 0; i < 12; ++i) {
        auto ds = deps.dns.ZoneDS(z.Name);
        if (ds && !ds->empty()) break;
        std::this_thread::sleep_for(deps.dsPause);
      }
    }
    outcome(done);
    return true;
  }
  if (action == "transfer-zone") {
    // The owner of the zone has passed the check in handleDomainSub, so this action needs its own
    // test for an administrator.
    if (!s.IsAdmin()) {
      httpd::Error(w, "forbidden", 403);
      return true;
    }
    std::string owner = trimmed(r.PostFormValue("owner"));
    auto unknown = unknownOwner(accountNames(), owner, *i18n::For(deps.kit.userLang(&s)));
    if (!owner.empty() && unknown) {
      settings("err", *unknown);
      return true;
    }
    // Sites are checked only when the owner really changes. An empty owner gives the zone to the
    // administrator, and sites of accounts inside the zone then block it as well.
    if (owner != z.Owner) {
      auto blockers = zoneTransferBlockers(z.Name, owner);
      if (!blockers.empty()) {
        settings("err", fmt::format("Can't transfer: {} still has site(s) owned by someone "
                                    "else: {}. Move or remove them first.",
                                    z.Name, fmt::join(blockers, ", ")));
        return true;
      }
    }
    // On success "ok" is sent instead of a message, and buildDomainEditView turns it into "Owner
    // updated."
    auto done = deps.dns.Reassign(z.Name, owner);
    if (!done)
      settings("err", done.error().message());
    else
      settings("ok", "1");
    return true;
  }
  return false;
}

// Fills everything on the page but the records, which loadDomainRecords adds, so a refused save
// can reuse this view.
DomainEditView DomainsPages::buildDomainEditView(R& r, const auth::Session& s,
                                                 const ZoneReads& reads) {
  const dns::Zone& z = reads.zone;
  const dns::Config& cfg = reads.cfg;
  DomainEditView v;
  v.Name = z.Name;
  v.Owner = ownerShown(z.Owner);
  v.OwnerRaw = z.Owner;
  v.Type = z.Type;
  v.ReadOnly = z.Type == "slave";
  v.MinTTL = cfg.Defaults.WithBuiltins().MinTTL;
  v.IsAdmin = s.IsAdmin();
  v.DNSSEC = z.DNSSEC;
  v.RecordTypes = dns::Manager::EditableTypesFor(reads.engine);
  // A failed DS lookup leaves the list empty, and the page still opens.
  if (z.DNSSEC)
    if (auto ds = deps.dns.ZoneDS(z.Name)) v.DS = *ds;
  if (!v.ReadOnly) {
    v.CanVanity = s.IsAdmin() || deps.accounts.userPlan(z.Owner).AllowVanityNS;
    v.IsVanity = !z.VanityNS.empty();
    for (const dns::Nameserver& ns : cfg.Nameservers) v.PanelNS.push_back(ns.Hostname);
    for (const dns::Nameserver& ns : dns::Manager::effectiveNS(z, cfg.Nameservers)) {
      v.NSHosts.push_back(ns.Hostname);
      // Glue is shown only for a zone with its own nameserver names: a resolver can find names
      // below the zone they serve only if the parent hands out their addresses.
      if (v.IsVanity) v.Glue.push_back({.Host = ns.Hostname, .IP = ns.IP});
    }
    std::string suffix = "." + z.Name;
    // There is one field for each system nameserver, even when the zone stores fewer names; the
    // remaining fields show just their placeholder, "ns1", "ns2" and so on.
    for (size_t i = 0; i < cfg.Nameservers.size(); ++i) {
      DNSNSField f{
          .Num = static_cast<int>(i + 1), .Label = "", .Placeholder = fmt::format("ns{}", i + 1)};
      if (v.IsVanity && i < z.VanityNS.size()) {
        f.Label = z.VanityNS[i];
        // In the zone "a.test" the stored "ns1.a.test" is shown as "ns1"; a name without that
        // suffix is shown whole.
        if (f.Label.ends_with(suffix)) f.Label.resize(f.Label.size() - suffix.size());
      }
      v.NSFields.push_back(std::move(f));
    }
  }
  auto q = r.URL.Query();
  v.Flash = q.Get("flash");
  if (v.Flash.empty() && !q.Get("ok").empty()) v.Flash = "Owner updated.";
  if (!q.Get("err").empty()) v.Err = q.Get("err");
  if (s.IsAdmin()) v.Users = accountNames();
  v.Masters = z.Masters;
  return v;
}

// Adds the locked records and one page of the editable ones. If the zone cannot be read, only
// v.Err is set and both JSON fields stay empty, so the editor starts from null.
void DomainsPages::loadDomainRecords(R& r, const ZoneReads& reads, DomainEditView& v) {
  auto reading = deps.dns.ReadZone(reads.zone, reads.engine, reads.cfg);
  if (!reading) {
    v.Err = reading.error().message();
    return;
  }
  // recs lies inside reading, and the pointers gathered below point into it, so the JSON has to be
  // written before this method returns.
  const std::vector<dns::RR>& recs = (*reading)->Records;
  // A secondary zone is shown whole and read-only.
  auto showLocked = [&](const dns::RR& rr) {
    v.Locked.push_back({rr.Name, rr.Type, rr.TTL, rr.Content, rr.Locked});
  };
  if (v.ReadOnly)
    std::ranges::for_each(recs, showLocked);
  else
    for (uint32_t i : (*reading)->Locked) showLocked(recs[i]);
  const std::vector<uint32_t> none;
  // Locked and Editable hold positions in Records. A secondary zone gets an empty list here, so
  // nothing in it can be edited and its count is 0.
  const std::vector<uint32_t>& editable = v.ReadOnly ? none : (*reading)->Editable;
  v.Count = static_cast<int64_t>(editable.size());
  v.Search = listSearchOf(r);
  // Without a search the page is a slice of the kept order: nothing is looked at but its rows.
  std::vector<uint32_t> found;
  if (!v.Search.empty()) {
    auto haystack = [](const dns::RR& rr) {
      // The search looks at views of the record's own text, so filtering a large zone copies no
      // strings.
      return std::array<std::string_view, 3>{rr.Name, rr.Type, rr.Content};
    };
    for (uint32_t i : editable)
      if (searchFinds(v.Search, recs[i], haystack)) found.push_back(i);
  }
  const std::vector<uint32_t>& shown = v.Search.empty() ? editable : found;
  v.Pager = pageOf(static_cast<int64_t>(shown.size()), r.URL.Query().Get("page"), kListRowsPerPage);
  std::vector<const dns::RR*> page;
  page.reserve(static_cast<size_t>(v.Pager.to - v.Pager.from));
  for (int64_t i = v.Pager.from; i < v.Pager.to; ++i) page.push_back(&recs[shown[i]]);
  v.ShownJSON = std::make_shared<const std::string>(pageRecordsJSON(page));
  // Both fields share one string, and ToValue compares them to avoid writing the same records into
  // the page twice.
  v.EditableJSON = v.ShownJSON;
}

// Merges an edited page into the zone's whole editable set and returns that set for ApplyRecords.
// The records are read afresh, so changes made since the page was opened are seen. The caller must
// hold saveMu, or another save could fall between this read and the write.
base::Result<std::vector<dns::RR>> DomainsPages::pageSaved(const std::string& zone,
                                                           const std::vector<dns::RR>& shown,
                                                           const std::vector<dns::RR>& rows) {
  auto recs = deps.dns.ZoneRecords(zone);
  if (!recs) return base::Err("{}", recs.error().message());
  std::vector<dns::RR> editable;
  for (dns::RR& rr : *recs)
    if (!rr.Locked) editable.push_back(std::move(rr));
  // Each record the page showed is taken out once (a zone may hold the same record twice);
  // one the zone no longer holds was changed elsewhere since, and saving over it would bring
  // it back or lose that change.
  std::vector<bool> replaced(editable.size(), false);
  // Starting past the last record means that a page which showed no records has its new rows added
  // at the end.
  size_t at = editable.size();
  for (const dns::RR& was : shown) {
    size_t i = 0;
    // All four fields must match, so a TTL changed elsewhere refuses the save too. Records already
    // taken are skipped, which lets a record shown twice match two separate copies.
    while (i < editable.size() &&
           (replaced[i] || !(editable[i].Name == was.Name && editable[i].Type == was.Type &&
                             editable[i].TTL == was.TTL && editable[i].Content == was.Content)))
      ++i;
    if (i == editable.size())
      return base::Err(
          "The zone's records changed since this page was opened ({} {} {} is no longer in "
          "it); nothing was changed. Open the page again to see them.",
          base::Quote(was.Name), was.Type, base::Quote(was.Content));
    replaced[i] = true;
    at = std::min(at, i);
  }
  // The page's rows take the place of the first record it showed, so that a zone keeps the
  // order it was written in.
  std::vector<dns::RR> out;
  // The subtraction cannot wrap around: each shown record matched a different editable one, so
  // there are never more shown than editable.
  out.reserve(editable.size() - shown.size() + rows.size());
  // The loop runs one step past the end so that rows due after the last record are still inserted.
  // With A, B, C, D in the zone, B and C shown and X submitted, at is 1 and the result is A, X, D.
  for (size_t i = 0; i <= editable.size(); ++i) {
    if (i == at) out.insert(out.end(), rows.begin(), rows.end());
    if (i < editable.size() && !replaced[i]) out.push_back(std::move(editable[i]));
  }
  return out;
}

// Keeps an account from pointing A records at addresses of this server that its plan does not
// allow. Addresses that are not the host's pass, as they may belong to any other machine.
base::Result<void> DomainsPages::checkAddresses(const std::vector<dns::RR>& rows,
                                                const std::string& user) {
  std::vector<std::string> host = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  std::vector<std::string> allowed;
  bool allowedRead = false;
  for (const dns::RR& rr : rows) {
    // The type is compared trimmed and in upper case, because the rows come straight from the
    // editor and " a " means an A record as well.
    if (upper(base::TrimSpace(rr.Type)) != "A") continue;
    std::string addr = trimmed(rr.Content);
    if (!contains(host, addr)) continue;
    // The plan is read only when the first host address turns up, and then once for all rows.
    if (!allowedRead) {
      allowed = userAllowedIPs(user, false);
      allowedRead = true;
    }
    if (!contains(allowed, addr))
      return base::Err(
          "A record {} → {}: that server IP isn't allowed for your account (allowed: {}).",
          base::Quote(rr.Name), addr, fmt::join(allowed, ", "));
  }
  return {};
}

// Saves the editor's rows, or shows them again with the reason. The view is taken by value because
// a refusal changes it before it is rendered.
void DomainsPages::applyRecordsAction(W& w, R& r, const auth::Session& s, const ZoneReads& reads,
                                      DomainEditView v) {
  auto rows = parseRecordsJSON(r.PostFormValue("records"));
  // A page's save carries the records the page showed; without them the rows are the zone's
  // whole editable set.
  const bool paged = r.PostForm.Has("shown");
  // The result starts as an empty list, not as an error, so a save without "shown" passes the test
  // below.
  base::Result<std::vector<dns::RR>> shown = std::vector<dns::RR>{};
  if (paged) shown = parseRecordsJSON(r.PostFormValue("shown"));
  base::Result<void> done;
  if (!rows) {
    done = base::Err("{}", rows.error().message());
  } else if (!shown) {
    done = base::Err("{}", shown.error().message());
  } else {
    // Only the submitted rows are checked, so a page's save is not refused over an address in a
    // record outside that page.
    if (!s.IsAdmin()) done = checkAddresses(*rows, s.User);
    if (done) {
      // The lock spans both the read in pageSaved and the write. Saves of the whole set take it
      // too, otherwise one could land between the two and be overwritten.
      std::scoped_lock lock(saveMu);
      if (!paged) {
        done = deps.dns.ApplyRecords(v.Name, *rows);
      } else if (auto all = pageSaved(v.Name, *shown, *rows)) {
        done = deps.dns.ApplyRecords(v.Name, *all);
      } else {
        done = base::Err("{}", all.error().message());
      }
    }
  }
  // The 303 makes the browser open the page with a GET, so reloading it does not send the records
  // again.
  if (done) return httpd::Redirect(w, r, zonePageURL(v.Name, r), 303);
  std::string err = done.error().message();
  // The page opens again as it was asked for, with the rows as submitted when they could be
  // read (the text as is is of no use to the editor) and what the page showed before the
  // edits, for the next save to replace.
  loadDomainRecords(r, reads, v);
  // Set after the records are loaded, since a failed load puts its own message into v.Err and
  // would hide why the save was refused.
  v.Err = err;
  if (rows) v.EditableJSON = std::make_shared<const std::string>(recordsJSON(*rows));
  if (!paged) v.ShownJSON.reset();  // the rows shown are the whole set again
  // The list goes back as it was posted and not as just loaded, so the next save is still compared
  // with what the user saw and notices changes made elsewhere.
  if (paged && shown) v.ShownJSON = std::make_shared<const std::string>(recordsJSON(*shown));
  renderZone(w, r, s, v);
}

// Both the plain view and a refused save end here, so they show the same page and differ only in
// what the view holds.
void DomainsPages::renderZone(W& w, R& r, const auth::Session& s, const DomainEditView& v) {
  web::Page page = deps.kit.appPageFor(&r, s, "domains", "Zone · " + v.Name);
  page.Body = ToValue(v);
  deps.kit.render(w, "domain_edit", page);
}

}  // namespace panel::server
