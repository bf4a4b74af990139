/*
 * Shows one owner's mail forwarders and carries out the save or delete posted with the page.
 * handleForwarders settles the owner first, runs the action, and only then reads the list, so the
 * page it renders already shows the change. Both actions return a pair of flash and error text,
 * and a non-empty error turns the reply into a 422. A change goes to the mail manager first and is
 * then put into effect by deps.apply; if that second step fails, the stored change stays and the
 * error says so.
 */
#include "internal/server/mail/forwarders.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/mail/manager.h"
#include "internal/model/account.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

bool validDest(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos)
    return false;
  for (char c : s.substr(0, at)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return validMailDomain(s.substr(at + 1));
}

// Empty on success. On failure the error text is followed by the last non-blank line of the log: a
// log of the two lines "start" and "reload failed" adds "reload failed".
std::string applyErr(const base::Result<void>& applied, const base::StringWriter& log) {
  if (applied) return "";
  std::string detail = applied.error().message();
  if (std::string_view tail = base::TrimSpace(log.str()); !tail.empty())
    detail += " — " + std::string(tail.substr(
                          tail.rfind('\n') == std::string_view::npos ? 0 : tail.rfind('\n') + 1));
  return detail;
}

}  // namespace

std::pair<std::vector<std::string>, std::string> parseForwardDests(std::string_view text,
                                                                   std::string_view source) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes text.size(), so empty text takes one turn with a blank line. The last line
  // sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = lowerTrim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || std::find(out.begin(), out.end(), line) != out.end()) continue;
    // One bad line discards the destinations gathered before it, so a caller gets a full list or
    // an error, not a part.
    if (!validDest(line)) return {{}, "Invalid destination address: " + line};
    // line is lower-cased, so source must be too for the match to work; forwardSave builds it from
    // lower-cased parts.
    if (line == source)
      return {{},
              "A forwarder can't point to itself — use the “keep a local copy” option instead."};
    out.push_back(std::move(line));
  }
  return {out, ""};
}

std::string forwardOwnershipErr(const mail::Manager& mail, std::string_view source,
                                std::string_view owner, bool isAdmin,
                                const std::optional<model::Forward>& existing) {
  // An administrator skips both checks. For others the forwarder is tested before the mailbox, so
  // its message wins when both belong to someone else.
  if (isAdmin) return "";
  if (existing && existing->Owner != owner) return "That address is used by another account.";
  if (auto box = mail.Get(source); box && box->Owner != owner)
    return "That address belongs to another account.";
  return "";
}

tmpl::Value ToValue(const ForwardersView& v) {
  tmpl::List rows;
  for (const ForwardRow& f : v.Rows)
    rows.push_back(tmpl::Map{{"Source", f.Source},
                             {"Local", f.Local},
                             {"Domain", f.Domain},
                             {"Dests", tmpl::List(f.Dests.begin(), f.Dests.end())},
                             {"KeepLocal", f.KeepLocal}});
  tmpl::Map form;
  for (const auto& [k, val] : v.Form) form[k] = val;
  tmpl::Map body{{"Rows", std::move(rows)},
                 {"Count", v.Count},
                 {"Installed", v.Installed},
                 {"IsAdmin", v.IsAdmin},
                 {"SelectedUser", v.SelectedUser},
                 {"Domains", tmpl::List(v.Domains.begin(), v.Domains.end())},
                 {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                 {"DestLimit", v.DestLimit},
                 {"Flash", v.Flash},
                 {"Err", v.Err},
                 {"Form", std::move(form)}};
  addListFields(body, v.Search, v.Pager);
  return body;
}

ForwardersPage::Outcome ForwardersPage::forwardSave(const std::string& owner, bool isAdmin,
                                                    httpd::Request& r) {
  std::string local = lowerTrim(r.PostFormValue("local"));
  if (!validMailLocal(local))
    return {"", "Invalid name — use lowercase letters, digits, . _ - (max 63)."};
  std::string domain = lowerTrim(r.PostFormValue("domain"));
  if (!validMailDomain(domain)) return {"", "Invalid domain."};
  // The domain must be the selected owner's even when an administrator saves, as isAdmin plays no
  // part here.
  auto enabled = deps.scope.mailEnabledDomains(owner);
  if (std::find(enabled.begin(), enabled.end(), domain) == enabled.end())
    return {"",
            "You can only forward from your own mail-enabled domains (enable mail for the domain "
            "first in Mail → Settings)."};
  std::string source = local + "@" + domain;
  auto [dests, bad] = parseForwardDests(r.PostFormValue("dests"), source);
  if (!bad.empty()) return {"", bad};
  if (dests.empty()) return {"", "Add at least one destination address."};
  model::Plan plan = deps.kit.userPlan(owner);
  int64_t limit = model::ForwardDestLimit(&plan);
  // Counted after parsing, so blank and repeated lines do not use up the plan's limit.
  if (static_cast<int64_t>(dests.size()) > limit)
    return {"",
            fmt::format("Too many destinations — your plan allows up to {} per forwarder.", limit)};
  bool keep = r.PostFormValue("keep_local") == "on";
  if (keep && !deps.mail.Exists(source))
    return {"", fmt::format("“Keep a local copy” needs an existing mailbox {} — create it first, "
                            "or uncheck the option.",
                            source)};
  // Stays empty when the lookup finds no forwarder for the source; its value later decides between
  // create and update.
  std::optional<model::Forward> existing;
  if (auto f = deps.mail.GetForward(source)) existing = *f;
  if (std::string err = forwardOwnershipErr(deps.mail, source, owner, isAdmin, existing);
      !err.empty())
    return {"", err};
  model::Forward fwd{.Source = source,
                     .Local = local,
                     .Domain = domain,
                     .Owner = owner,
                     .Dests = dests,
                     .KeepLocal = keep,
                     .Created = base::Time::Now()};
  // An edit replaces the destinations and the copy option but keeps the first owner and creation
  // time, so an administrator who has another owner selected does not move the forwarder to that
  // owner.
  if (existing) {
    fwd.Owner = existing->Owner;
    fwd.Created = existing->Created;
  }
  if (auto saved = deps.mail.SaveForward(fwd); !saved) {
    // The mail package refuses a name another account holds; say so rather than a bare failure.
    std::string why = saved.error().message();
    // The match is on the error's wording; if that text changes, the general message below is what
    // the user sees.
    if (why.find("belongs to another account") != std::string::npos)
      return {"", "That address belongs to another account."};
    return {"", "Could not save the forwarder."};
  }
  base::StringWriter log;
  if (std::string err = applyErr(deps.apply(log), log); !err.empty())
    return {"", "Saved, but applying the mail config failed: " + err};
  return {existing ? "Forwarder updated." : "Forwarder created.", ""};
}

ForwardersPage::Outcome ForwardersPage::forwardDelete(const std::string& owner, bool isAdmin,
                                                      httpd::Request& r) {
  std::string source = lowerTrim(r.PostFormValue("source"));
  auto fwd = deps.mail.GetForward(source);
  // A missing forwarder and another account's are answered alike, with no flash and no error, so
  // the page comes back without a 422 and gives no hint that the address exists.
  if (!fwd || (!isAdmin && fwd->Owner != owner)) return {};
  if (auto gone = deps.mail.DeleteForward(source); !gone) return {"", gone.error().message()};
  base::StringWriter log;
  if (std::string err = applyErr(deps.apply(log), log); !err.empty())
    return {"", "Forwarder removed, but applying the mail config failed: " + err};
  return {"Forwarder removed.", ""};
}

void ForwardersPage::handleForwarders(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  ForwardersView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  // Without an owner a POST does nothing, and an unknown action leaves both texts empty; in either
  // case the page is shown as for a GET.
  if (r.Method == "POST" && !owner.empty()) {
    std::string action = r.PostFormValue("action");
    Outcome out;
    if (action == "save")
      out = forwardSave(owner, page.IsAdmin, r);
    else if (action == "delete")
      out = forwardDelete(owner, page.IsAdmin, r);
    view.Flash = out.first;
    view.Err = out.second;
    // A save that was stored but failed to apply also counts as an error here, so its form is kept
    // as well.
    if (!view.Err.empty() && action == "save")
      for (const char* key : {"local", "domain", "dests", "keep_local"})
        view.Form[key] = r.PostFormValue(key);
  }
  view.Installed = deps.cfg.Get()->Mail.Installed;
  view.Domains = deps.scope.mailEnabledDomains(owner);
  model::Plan plan = deps.kit.userPlan(owner);
  view.DestLimit = model::ForwardDestLimit(&plan);
  std::vector<model::Forward> all;
  if (!owner.empty())
    if (auto rows = deps.mail.ListForwardsByOwner(owner)) all = std::move(*rows);
  view.Count = static_cast<int64_t>(all.size());
  view.Search = listSearchOf(r);
  // The key and texts are views into the records of all, and shown points at those records, so all
  // must not change until the rows are copied below.
  auto shown = naturalShown(
      all, view.Search, [](const model::Forward& f) -> std::string_view { return f.Source; },
      [](const model::Forward& f) {
        std::vector<std::string_view> texts{f.Source};
        texts.insert(texts.end(), f.Dests.begin(), f.Dests.end());
        return texts;
      });
  view.Pager = listPageOf(shown, r);
  for (int64_t i = view.Pager.from; i < view.Pager.to; ++i) {
    const model::Forward& f = *shown[i];
    view.Rows.push_back({.Source = f.Source,
                         .Local = f.Local,
                         .Domain = f.Domain,
                         .Dests = f.Dests,
                         .KeepLocal = f.KeepLocal});
  }
  bool refused = !view.Err.empty();
  page.Body = ToValue(view);
  if (refused) {
    // Header and status have to be set before render writes the body.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "forwarders", page);
}

}  // namespace panel::server
