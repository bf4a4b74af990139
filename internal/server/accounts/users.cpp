/*
 * Serves the administrators' list of accounts: a GET filters, sorts and pages the records, a POST
 * creates, adopts or deletes an account. usersPost turns the action's Outcome into a job reply, a
 * redirect or, for a refused form, a return to handleUsers, which renders the page again with what
 * was typed. Creation runs as a job in the account's lane, adoption and deletion run within the
 * request, and the cage of a jailed account is built by a further job. The list's rows are worked
 * out from pointers into the shared records, which have to outlive them.
 */
#include "internal/server/accounts/users.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <variant>

#include "internal/base/bytes.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/certs/certlib.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"
#include "internal/site/manager.h"

namespace panel::server {
namespace {

using base::Quote;

constexpr std::string_view kUsersPath = "/app/users";

// A refusal carries its text in err alone; job and target stay empty, since usersPost looks at
// those two first.
UsersPage::Outcome failed(std::string err) {
  UsersPage::Outcome out;
  out.err = std::move(err);
  return out;
}

// Callers that started something add job or target to this result afterwards.
UsersPage::Outcome succeeded(std::string flash) {
  UsersPage::Outcome out;
  out.flash = std::move(flash);
  return out;
}

// The stand-in's one line: what was not done, and why.
base::Result<void> skipped(base::Writer& log, std::string_view what) {
  // Returns the result of the write, so a skipped step counts as a success unless the log itself
  // fails.
  return log.Write(std::string(what) + ": not available on this panel yet, skipped\n");
}

}  // namespace

base::Result<void> PendingAccountWork::deleteSite(base::Writer& log, const model::Site& site) {
  return skipped(log, "removing site " + site.Domain);
}
// acct.Jailed tells which way the call goes: true is for building the cage, false for releasing
// it.
base::Result<void> PendingAccountWork::applyJail(base::Writer& log, const model::Account& acct) {
  return skipped(
      log, (acct.Jailed ? "building the cage of " : "releasing the cage of ") + acct.Username);
}
base::Result<void> PendingAccountWork::removeCage(base::Writer& log, const std::string& user) {
  return skipped(log, "removing the cage of " + user);
}
base::Result<void> PendingAccountWork::removeCron(base::Writer& log, const std::string& user) {
  // The hook is optional: when it is unset the step is logged as skipped.
  if (!cron) return skipped(log, "removing the cron files of " + user);
  cron(user);
  return log.Write("cron file and job files of " + user + " removed\n");
}
base::Result<void> PendingAccountWork::applyWeb(base::Writer& log) {
  if (!web) return skipped(log, "web configuration apply");
  // The hook's own error is passed on, so a failed apply fails the step.
  return web(log);
}

// Finds the text in the user name or in the plan name, whatever the case, and keeps the records'
// order. The pointers lead into accounts, so that vector must stay alive and unchanged while the
// result is used.
std::vector<const model::Account*> filterAccounts(const std::vector<model::Account>& accounts,
                                                  std::string_view text) {
  // Lowered once here, as containsFolded is given a query that is already folded; a query of
  // spaces counts as none.
  std::string q = base::ToLower(base::TrimSpace(text));
  std::vector<const model::Account*> out;
  out.reserve(accounts.size());
  for (const model::Account& a : accounts) {
    // Without a query no record is read: on a busy host the 2,000 records of a list are
    // seldom in the processor's caches, and touching each costs more than the page's rows.
    if (q.empty() || containsFolded(a.Username, q) || containsFolded(a.Plan, q)) out.push_back(&a);
  }
  return out;
}

// Accepts the known column names and falls back to user, so sortAccounts gets no other key from
// the address. The order is ascending unless dir is exactly desc.
SortChoice usersSortOf(const httpd::Request& r) {
  httpd::Values q = r.URL.Query();
  std::string key(base::TrimSpace(q.Get("sort")));
  static const std::set<std::string, std::less<>> keys = {"user", "plan", "disk", "traffic",
                                                          "created"};
  if (!keys.contains(key)) key = "user";
  return {.key = key, .desc = q.Get("dir") == "desc"};
}

// Reorders the pointers and leaves the records alone. Without a descending or other key it returns
// at once, which holds only as long as the list arrives in user-name order.
void sortAccounts(std::vector<const model::Account*>& accounts, const SortChoice& sort,
                  const std::function<const model::Plan&(const model::Account&)>& effective) {
  // Each account's key is worked out once, not once per comparison: an allowance needs the
  // effective plan.
  using Key = std::variant<std::string, int64_t, base::Time>;
  // Disk and traffic sort by the plan's allowance and not by what is used.
  auto keyOf = [&](const model::Account& a) -> Key {
    if (sort.key == "plan") return a.Plan;
    if (sort.key == "disk") return effective(a).DiskMB;
    if (sort.key == "traffic") return effective(a).TrafficMB;
    if (sort.key == "created") return a.Created;
    return a.Username;
  };
  // The user name breaks ties of the plan sort, as the list is read alphabetically within a plan.
  bool byPlan = sort.key == "plan";
  // The list comes in user-name order already (the records' order).
  if (sort.key == "user" && !sort.desc) return;
  // Each key travels with its position in accounts, which is still in the old order during the
  // sort; the tie break and the final copy both reach the record through it.
  std::vector<std::pair<Key, size_t>> keyed;
  keyed.reserve(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) keyed.emplace_back(keyOf(*accounts[i]), i);
  auto less = [&](const auto& x, const auto& y) {
    // One sort gives all keys the same type within the variant, so this compares names with names,
    // sizes with sizes or times with times.
    if (x.first != y.first) return x.first < y.first;
    return byPlan && accounts[x.second]->Username < accounts[y.second]->Username;
  };
  if (sort.desc) {
    // Swapping the arguments instead of reversing the result keeps the stable order: two accounts
    // with the same disk allowance stay in user-name order in both directions.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&less](const auto& x, const auto& y) { return less(y, x); });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(), less);
  }
  std::vector<const model::Account*> sorted;
  sorted.reserve(accounts.size());
  for (const auto& [key, i] : keyed) sorted.push_back(accounts[i]);
  accounts = std::move(sorted);
}

namespace {

constexpr std::string_view kUnlimited = "∞";

// used of limit bytes; a limit of 0 or less is none.
UserRow::Amount amountOf(int64_t used, int64_t limit) {
  UserRow::Amount out{.Class = "amount",
                      .Text = base::humanBytes(used) + " / " +
                              (limit > 0 ? base::humanBytes(limit) : std::string(kUnlimited))};
  if (limit <= 0) return out;
  // Compared in whole numbers from the top down: with a limit of 100, a use of 100 is over, 90 is
  // near because 900 reaches 900, and 89 gets no mark because 890 does not.
  if (used >= limit) {
    out.Level = "over";
    out.Tone = "err";
  } else if (used * 10 >= limit * 9) {
    out.Level = "near";
    out.Tone = "warn";
  } else {
    return out;
  }
  // Over and near arrive here, giving the class "amount over" or "amount near"; an unmarked amount
  // has returned already.
  out.Class += " " + out.Level;
  return out;
}

// A cap's cell: the figure and its unit, or unlimited for 0.
std::string capOf(int64_t n, std::string_view unit) {
  return n != 0 ? std::to_string(n) + std::string(unit) : std::string(kUnlimited);
}

}  // namespace

// Joins the account's record, its effective plan and its usage into one row of display texts. Plan
// sizes are in MB and usage is in bytes, hence the factor: 300 MB becomes 314572800 bytes, and 0
// stays 0, which amountOf shows as unlimited.
UserRow userRowOf(const model::Account& a, const model::Plan& eff, const usage::Figures& fig) {
  return UserRow{
      .Username = a.Username,
      .UID = a.UID,
      .Plan = a.Plan.empty() ? std::string("—") : a.Plan,
      .Jailed = a.Jailed,
      .Suspended = a.Suspended,
      .TrafficSuspended = a.TrafficSuspended,
      .HasOverrides = !a.Overridden.empty(),
      .CPU = capOf(eff.Resources.CPUQuotaPercent, "%"),
      .Memory = capOf(eff.Resources.MemoryMaxMB, " MB"),
      .Disk = amountOf(fig.Disk, eff.DiskMB * 1048576),
      .Traffic = amountOf(fig.Traffic, eff.TrafficMB * 1048576),
      .Created = a.Created.IsZero() ? std::string() : ymd(a.Created),
  };
}

namespace {

// The effective plans of a page's accounts, each worked out once: every account without
// overrides of a plan has that plan's stored record (an allowance sort asks for each of them).
class EffectivePlans {
 public:
  // Keeps pointers into plans, so the vector must outlive this object and must not change
  // meanwhile.
  explicit EffectivePlans(const std::vector<model::Plan>& plans) {
    for (const model::Plan& p : plans) stored.emplace(plan::ID(p.Name), &p);
  }
  // Accounts without overrides share one entry for their plan; an account with overrides gets an
  // entry of its own, because its values fit nobody else. The two maps are separate, so a user
  // named like a plan cannot pick up that plan's entry.
  const model::Plan& Of(const model::Account& a) {
    auto& known = a.Overridden.empty() ? byPlan : byUser;
    const std::string& key = a.Overridden.empty() ? a.Plan : a.Username;
    auto it = known.find(key);
    if (it == known.end()) {
      // Looked up by plan ID, the form under which the constructor filed the plans. An account
      // whose plan is not in the list gets its values from EffectivePlan with a null plan.
      auto s = stored.find(plan::ID(a.Plan));
      it = known
               .emplace(key,
                        account::Manager::EffectivePlan(a, s != stored.end() ? s->second : nullptr))
               .first;
    }
    // The reference stays good while further accounts are added, since inserting into a std::map
    // does not move its entries.
    return it->second;
  }

 private:
  std::map<std::string, const model::Plan*, std::less<>> stored;  // by plan ID
  std::map<std::string, model::Plan, std::less<>> byPlan;         // by plan name
  std::map<std::string, model::Plan, std::less<>> byUser;         // accounts with overrides
};

tmpl::Value planNames(const std::vector<model::Plan>& plans) {
  tmpl::List out;
  for (const model::Plan& p : plans) out.push_back(p.Name);
  return out;
}

}  // namespace

// The entry that starts from a session: it answers a user who is no administrator with the panel's
// error page, and builds the page for the others.
void UsersPage::handleUsersExact(httpd::ResponseWriter& w, httpd::Request& r,
                                 const auth::Session& s) {
  if (!s.IsAdmin()) return renderError(deps.kit, w, r, &s, 403);
  handleUsers(w, r, deps.kit.appPageFor(&r, s, "users", "Users"));
}

// Handles a POST first and ends there if usersPost has answered. Otherwise the form was refused,
// and the same code that serves a GET builds the whole page again around the error and the typed
// values.
void UsersPage::handleUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  std::string postErr;
  bool refused = false;
  if (r.Method == "POST") {
    if (usersPost(w, r, page, postErr)) return;
    refused = true;
  }
  httpd::Values query = r.URL.Query();
  if (refused) {
    // A refusal is told through postErr; the notices in the address belong to an earlier request
    // and are left aside.
    page.Err = postErr;
    page.Flash.clear();
  } else {
    page.Flash = query.Get("flash");
    page.Err = query.Get("err");
  }

  // The records are shared with other readers, never copied: the page points into them.
  std::shared_ptr<const std::vector<model::Account>> all;
  if (auto list = deps.accounts.All()) {
    all = std::move(*list);
  } else {
    base::Logf("users: list: {}", list.error().message());
    // An empty list instead of a null pointer lets the page render without accounts when the
    // records cannot be read.
    all = std::make_shared<const std::vector<model::Account>>();
  }
  std::vector<model::Plan> plans;
  if (auto list = deps.plans.List()) {
    plans = std::move(*list);
  } else {
    base::Logf("users: plans list: {}", list.error().message());
  }

  std::string q(base::TrimSpace(query.Get("q")));
  // The order matters: filtering comes before sorting, so keys are worked out for matching
  // accounts alone, and paging comes last, so it cuts the sorted list.
  std::vector<const model::Account*> shown = filterAccounts(*all, q);
  SortChoice sort = usersSortOf(r);
  // Shared by the sort and the rows below, so a plan worked out for the one is there for the
  // other.
  EffectivePlans plansOf(plans);
  auto effective = [&plansOf](const model::Account& a) -> const model::Plan& {
    return plansOf.Of(a);
  };
  sortAccounts(shown, sort, effective);
  Paging paging = pageOf(static_cast<int64_t>(shown.size()), query.Get("page"));

  std::vector<UserRow> rows;
  rows.reserve(static_cast<size_t>(paging.to - paging.from));
  // The range runs from paging.from up to but not including paging.to. Usage is asked for the
  // accounts of this page alone.
  for (int64_t i = paging.from; i < paging.to; ++i) {
    const model::Account& a = *shown[static_cast<size_t>(i)];
    const model::Plan& eff = plansOf.Of(a);
    rows.push_back(userRowOf(a, eff, deps.usage.Get(a.Username)));
  }

  // Past the pickers' limit the adopt form is a search field asking for its own names: the
  // page then lists none of the host users.
  int64_t importableCount = 0;
  bool importableMany = false;
  tmpl::List importable;
  if (auto set = deps.importable.Get()) {
    // The count is passed on even when the names are held back, so the page can still tell how
    // many there are.
    importableCount = static_cast<int64_t>((*set)->users.size());
    importableMany = (*set)->users.size() > kPickSelectMax;
    if (!importableMany)
      for (const ImportableUser& u : (*set)->users)
        importable.push_back(tmpl::Map{
            {"Username", u.Username}, {"UID", u.UID}, {"Home", u.Home}, {"Shell", u.Shell}});
  } else {
    base::Logf("users: importable users: {}", set.error().message());
  }

  std::string jobID(base::TrimSpace(query.Get("job")));
  std::string jobTitle;
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    jobTitle = j->Title;
  } else {
    // An unknown job ID is dropped, and the page then follows nothing.
    jobID.clear();
  }

  auto cfg = deps.cfg.Get();
  // The refused form keeps what was typed; the other shows as it was.
  std::string refusedAction = refused ? r.FormValue("action") : "";
  bool importRefused = refusedAction == "import";
  // Both forms send the name as username; importRefused decides which of the two gets it back.
  std::string typedUser(base::TrimSpace(r.FormValue("username")));
  // On a plain GET the fields are empty and the jail box follows the configured default. After a
  // refusal the box follows what was posted, so a box the user cleared stays clear.
  tmpl::Map form{
      {"username", refused && !importRefused ? typedUser : ""},
      {"plan", refused ? std::string(base::TrimSpace(r.FormValue("plan"))) : ""},
      {"email", refused ? std::string(base::TrimSpace(r.FormValue("email"))) : ""},
      {"jailed", refused ? r.FormValue("jailed") == "on" : cfg->Provisioning.JailDefault},
      {"welcome", refused && r.FormValue("welcome") == "on"}};
  page.Body = tmpl::Map{{"Accounts", codec::TemplateValue(std::move(rows))},
                        {"Plans", planNames(plans)},
                        {"JailDefault", cfg->Provisioning.JailDefault},
                        {"Importable", std::move(importable)},
                        {"ImportableCount", importableCount},
                        {"ImportableMany", importableMany},
                        {"Flash", page.Flash},
                        // A refusal is shown in its form, beside what was typed.
                        {"Err", refused && !importRefused ? page.Err : std::string()},
                        {"ImportErr", importRefused ? page.Err : std::string()},
                        {"ImportUser", importRefused ? typedUser : std::string()},
                        {"ImportJailed", importRefused ? r.FormValue("jailed") == "on"
                                                       : cfg->Provisioning.JailDefault},
                        {"Sort", sort.key},
                        {"SortDesc", sort.desc},
                        {"Query", q},
                        {"Total", paging.total},
                        {"Page", paging.page},
                        {"Pages", paging.pages},
                        {"Form", std::move(form)},
                        {"JobID", jobID},
                        {"JobTitle", jobTitle},
                        {"CSRF", page.CSRF}};
  if (refused) page.Err.clear();  // the frame's notice would say it a second time
  if (refused && isHX(r)) return deps.kit.rejectForm(w, r, "users", "users_create", page);
  if (importRefused) {
    // The page with the adopt form open and what was typed, as the answer to the form.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // The header is set before this call because WriteHeader fixes the head of the answer; the
    // page follows as its body.
    w.WriteHeader(422);
    return deps.kit.render(w, "users", page);
  }
  deps.kit.respondFragment(w, r, "users", "users_table", page, "users-table");
}

// Runs the posted action and answers it. True means that the response is written and the caller
// must stop; false means that nothing was written, err holds the reason and the caller has to
// render the form again.
bool UsersPage::usersPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                          std::string& err) {
  // Answered here with 400, so the caller is told to stop although no action ran.
  if (!r.ParseForm()) {
    httpd::Error(w, "bad form", 400);
    return true;
  }
  std::string action = r.FormValue("action");
  Outcome out;
  if (action == "create") {
    out = createAccount(r, page.User);
  } else if (action == "import") {
    out = importAccount(r, page.User);
  } else if (action == "delete") {
    out = deleteAccount(r, page.User);
  }
  // A started job comes first, as its outcome is not known yet and the answer can only point to
  // its log.
  if (!out.job.empty()) {
    std::string user(base::TrimSpace(r.FormValue("username")));
    // The page script follows the job and then opens the new account; htmx and plain forms
    // come back to the list, which follows the job's log.
    if (isAjax(r) && !isHX(r)) {
      jobResponseURL(w, r, out.job, std::string(kUsersPath) + "/" + httpd::PathEscape(user));
      return true;
    }
    toast(w, r, "ok", out.flash);
    deps.kit.redirect(w, r, kUsersPath, "", "", "", out.job);
    return true;
  }
  // Set when an adopted account is jailed: the browser goes to that account's page, where the
  // address names the job building the cage.
  if (!out.target.empty()) {
    deps.kit.redirect(w, r, out.target, "", "", "", "");
    return true;
  }
  // A refused adoption comes back with its form, as a refused creation does through htmx.
  if (!out.err.empty() && (isHX(r) || action == "import")) {
    err = out.err;
    return false;
  }
  // What is left goes back to the list by redirect: a finished action with its flash, or a refusal
  // from a plain form with its err. Creating or deleting again by reloading the page is avoided
  // that way.
  toast(w, r, "ok", out.flash);
  deps.kit.redirect(w, r, kUsersPath, "", out.flash, out.err, "");
  return true;
}

// Checks the request and starts the job; the account itself is made later in runCreate. A refusal
// returns without a job, so usersPost can show it in the form.
UsersPage::Outcome UsersPage::createAccount(httpd::Request& r, std::string_view actor) {
  std::string user(base::TrimSpace(r.FormValue("username")));
  auto cfg = deps.cfg.Get();
  if (system::ReservedUsername(user, cfg->RestrictedUsernames))
    return failed(fmt::format("Username {} is reserved — choose another.", Quote(user)));
  std::string planName(base::TrimSpace(r.FormValue("plan")));
  // What can be refused without touching the host is refused here, in the form; the job only
  // starts for a request the account manager is expected to carry out.
  auto refuse = [&](const base::Error& e) {
    base::Logf("users: create {} by {} failed: {}", Quote(user), actor, e.message());
    return failed("Create failed: " + e.message());
  };
  // An empty plan name passes this pair of checks and goes on to the account manager as it is.
  if (auto ok = deps.accounts.CheckNewName(user); !ok) return refuse(ok.error());
  if (!planName.empty() && !deps.plans.Exists(planName))
    return refuse(base::Error(fmt::format("unknown plan {}", Quote(planName))));
  bool jailed = r.FormValue("jailed") == "on";
  std::string password = r.FormValue("password");
  std::string email(base::TrimSpace(r.FormValue("email")));
  bool welcome = r.FormValue("welcome") == "on";
  // actor is only a view into text the request owns, and the job can outlive the request, so the
  // name is copied like the other values the lambda takes.
  std::string by(actor);
  auto j = deps.jobs.StartRef(
      "Create account " + user, "account:" + user,
      [this, user, planName, jailed, password, email, welcome, by](job::Job& jobLog) {
        return runCreate(jobLog, user, planName, jailed, password, email, welcome, by);
      });
  Outcome out = succeeded("Creating account " + user + "…");
  // With the job set, usersPost answers with its progress and does not treat the flash as a
  // finished result.
  out.job = j->ID;
  return out;
}

// The body of the creation job. Only a failed Create fails it: once the account exists, trouble
// with the profile or the welcome mail does not undo it, and a mail that was not sent is reported
// in the closing line.
base::Result<void> UsersPage::runCreate(job::Job& j, const std::string& user,
                                        const std::string& planName, bool jailed,
                                        const std::string& password, const std::string& email,
                                        bool welcome, const std::string& actor) {
  j.Step("Creating the system user, home and slice of {}", user);
  // The plan and name were checked when the form came in, but the job may start later, so the
  // result is checked again here.
  auto acct = deps.accounts.Create(user, planName, jailed, password);
  if (!acct) {
    base::Logf("users: create {} by {} failed: {}", Quote(user), actor, acct.error().message());
    return base::Err("Create failed: {}", acct.error().message());
  }
  base::Logf("users: account {} created by {} (uid={}, jailed={})", Quote(user), actor, acct->UID,
             acct->Jailed);
  std::string flash = fmt::format("Account {} created (uid {}).", user, acct->UID);
  if (!email.empty() && validEmailAddr(email)) {
    j.Step("Saving the contact e-mail");
    // Reads the stored profile and changes the address alone, so other fields of the profile are
    // kept.
    model::Profile prof = userProfile(deps.store, user);
    prof.Email = email;
    base::Ignore(saveProfile(deps.store, user, prof));
    if (welcome) {
      j.Step("Sending the welcome e-mail to {}", email);
      // Without a mailer this counts as a failed mail, and the closing line ends in "Welcome email
      // not sent: no mailer".
      auto sent = deps.sendWelcome ? deps.sendWelcome(user, email)
                                   : base::Result<void>(base::Err("no mailer"));
      flash += sent ? std::string(" Welcome email sent.")
                    : " Welcome email not sent: " + sent.error().message();
    }
  } else if (welcome) {
    flash += " (Welcome email skipped — enter a valid email.)";
  }
  if (deps.notifyAdmins)
    deps.notifyAdmins(
        "acct_audit", "info", "Account created",
        fmt::format("Account {} was created (plan {}) by {}.", Quote(user), acct->Plan, actor));
  // The cage gets a job of its own in another lane, so this job ends without waiting for it; the
  // address in the log leads to that job.
  if (std::string target = startJailBuildRedirect(*acct); !target.empty())
    j.Printf("The cage is built by its own job: {}", target);
  j.Printf("{}", flash);
  return {};
}

// Adopts an existing system user within the request, without a job. For a jailed account the cage
// job starts afterwards, and its address becomes the target.
UsersPage::Outcome UsersPage::importAccount(httpd::Request& r, std::string_view actor) {
  std::string user(base::TrimSpace(r.FormValue("username")));
  auto cfg = deps.cfg.Get();
  // Checked before Import, so a name reserved for a service is refused without reaching the
  // account manager.
  if (system::ReservedUsername(user, cfg->RestrictedUsernames))
    return failed(fmt::format(
        "Username {} is reserved for a system service and can't be managed as an account.",
        Quote(user)));
  bool jailed = r.FormValue("jailed") == "on";
  auto acct = deps.accounts.Import(user, base::TrimSpace(r.FormValue("plan")), jailed,
                                   r.FormValue("password"));
  if (!acct) {
    base::Logf("users: import {} by {} failed: {}", Quote(user), actor, acct.error().message());
    return failed("Import failed: " + acct.error().message());
  }
  base::Logf("users: account {} imported by {} (uid={})", Quote(user), actor, acct->UID);
  Outcome out = succeeded("System user " + user + " adopted into the panel.");
  // Empty for an account that is not jailed; usersPost then returns to the list with the flash.
  out.target = startJailBuildRedirect(*acct);
  return out;
}

// Deletes within the request, so the answer already tells how it ended. The account must exist and
// its name must be typed a second time before anything is removed.
UsersPage::Outcome UsersPage::deleteAccount(httpd::Request& r, std::string_view actor) {
  std::string user(base::TrimSpace(r.FormValue("username")));
  if (user.empty()) return failed("No account specified.");
  auto acct = deps.accounts.Get(user);
  if (!acct) return failed("No such account: " + user);
  // Outer spaces are forgiven, but the case is not: Ann does not confirm ann.
  if (std::string(base::TrimSpace(r.FormValue("confirm_name"))) != user)
    return failed("Type the account name exactly to confirm the deletion.");
  // The home directory is removed only when its box was ticked; the log and the notice both record
  // the choice.
  bool removeHome = r.FormValue("remove_home") == "on";
  // The account manager takes everything that names the account (keys, connections, sites,
  // databases, zones, mail, cron, the cage, the sessions) before the account itself.
  auto removed = deps.accounts.Delete(user, removeHome);
  if (!removed) {
    base::Logf("users: delete {} by {} failed: {}", Quote(user), actor, removed.error().message());
    return failed("Delete failed: " + removed.error().message());
  }
  base::Logf("users: account {} deleted by {} (remove_home={}); removed: {}", Quote(user), actor,
             removeHome, fmt::join(*removed, ", "));
  if (deps.notifyAdmins)
    deps.notifyAdmins("acct_audit", "warning", "Account deleted",
                      fmt::format("Account {} was deleted by {} (home removed: {}).", Quote(user),
                                  actor, removeHome));
  return succeeded("Account " + user + " deleted.");
}

// Starts the cage job of a jailed account and returns the address that follows it, such as
// /app/users/ann?job=j12. An account that is not jailed gets no job and an empty string, which
// callers read as nothing to follow.
std::string UsersPage::startJailBuildRedirect(const model::Account& acct) {
  if (!acct.Jailed) return "";
  std::string lane = "jail:" + acct.Username;
  std::string base = std::string(kUsersPath) + "/" + httpd::PathEscape(acct.Username) + "?job=";
  // The job works on this copy, as the caller's record may be gone when the lane gets to it. It
  // therefore builds from the record as it was when the job was queued.
  model::Account copy = acct;
  auto j = deps.jobs.StartRef("Jail " + acct.Username, lane, [this, copy](job::Job& jobLog) {
    return deps.work.applyJail(jobLog, copy);
  });
  return base + j->ID;
}

namespace {

// The rows of the impact preview: each kind of what an account owns with its label and the page
// that lists it, in the preview's order. Kinds the account manager names that are not here
// follow in its order, labelled with its words.
struct ImpactKind {
  // kind is compared exactly with the account manager's word, so a changed word there moves the
  // row to the end with a plain label. label is a translation key, and an empty page means a row
  // without a link.
  std::string_view kind, label, page;
};
constexpr ImpactKind kImpactKinds[] = {
    {"sites", "ue.impact.sites", "/app/sites"},
    {"mailboxes", "ue.impact.mailboxes", "/app/mailboxes"},
    {"mail forwarders", "ue.impact.forwarders", "/app/forwarders"},
    {"mail domains", "ue.impact.maildomains", "/app/mailsettings"},
    {"FTP accounts", "ue.impact.ftp", "/app/ftp"},
    {"MySQL databases", "ue.impact.databases", "/app/databases"},
    {"MySQL users", "ue.impact.dbusers", "/app/databases"},
    {"PostgreSQL databases", "ue.impact.pgdatabases", "/app/pgdatabases"},
    {"PostgreSQL roles", "ue.impact.pgroles", "/app/pgdatabases"},
    {"webmail hosts", "ue.impact.webmail", "/app/webmailhosts"},
    {"DNS zones", "ue.impact.zones", "/app/domains"},
    {"cron jobs", "ue.impact.cron", "/app/cron"},
    {"API keys", "ue.impact.apikeys", "/app/api"},
    {"saved connections", "ue.impact.conns", "/app/mybackups?tab=conn"},
    {"cloud drives", "ue.impact.clouds", "/app/mybackups?tab=conn"},
    {"backup tasks", "ue.impact.tasks", "/app/backups"},
    {"panel connections", "ue.impact.panelconns", ""},
    {"two-factor sign-in", "ue.impact.twofa", ""},
    {"profile", "ue.impact.profile", ""},
};

}  // namespace

// Builds the preview in two passes over the same holdings: first the kinds of the table in the
// table's order, then the remaining ones in the manager's order. The link narrows the listing page
// to the owner.
std::vector<ImpactRow> UsersPage::accountImpact(const web::Translate& T, std::string_view owner) {
  // Exactly what the deletion removes: the account manager's own list of what names the
  // account. A kind that can't be read (a database server that does not answer) is left out.
  std::vector<account::Holding> held = deps.accounts.Holdings(owner);
  std::string q = "owner=" + httpd::QueryEscape(owner);
  std::vector<ImpactRow> rows;
  auto rowOf = [&](const account::Holding& h, const ImpactKind* k) {
    std::string href;
    // A page that already has a query gets the owner after an ampersand: /app/sites becomes
    // /app/sites?owner=ann, and /app/mybackups?tab=conn becomes /app/mybackups?tab=conn&owner=ann.
    if (k && !k->page.empty())
      href = std::string(k->page) + (k->page.find('?') == std::string_view::npos ? "?" : "&") + q;
    rows.push_back({.Label = k ? T(k->label) : h.Kind,
                    .Count = static_cast<int64_t>(h.Names.size()),
                    .Href = std::move(href)});
  };
  // The table is the outer loop, since that is what gives the rows its order.
  for (const ImpactKind& k : kImpactKinds) {
    for (const account::Holding& h : held)
      if (h.Kind == k.kind && h.Unread.empty()) rowOf(h, &k);
  }
  for (const account::Holding& h : held) {
    // Skips what the first pass has dealt with, so no holding is listed twice; a known kind that
    // could not be read stays out here as well.
    bool known =
        std::ranges::any_of(kImpactKinds, [&](const ImpactKind& k) { return k.kind == h.Kind; });
    if (!known && h.Unread.empty()) rowOf(h, nullptr);
  }
  return rows;
}

}  // namespace panel::server
