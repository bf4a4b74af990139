#pragma once
// Reading the site forms into site records, as pure functions: nothing here writes to disk.
// The main form (create and save) becomes a whole record through BuildSiteFromForm; the per-tab
// forms (PHP, options, Traefik, redirects, application) have their own readers, whose results
// the edit jobs put into the stored record. Every error is the text a job fails with.
//
//   site::Form form(request.FormValues());
//   site::FormContext ctx{.IsAdmin = page.IsAdmin, .ActingAs = page.ActingAs, .Cfg = cfg.get(),
//                         .Sites = &sites, .Plan = userPlan, .AllowedIPs = allowedIPs,
//                         .AllowedIP6s = bindIP6s, .Home = homeOf};
//   model::Site s = TRY(site::BuildSiteFromForm(form, ctx));
//   TRY(s.ID.empty() ? sites.Create(s) : sites.Save(s));

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/model/account.h"
#include "internal/model/site.h"
#include "internal/site/manager.h"

namespace panel::site {

// Posted form fields; a name may repeat.
class Form {
 public:
  Form() = default;
  explicit Form(std::map<std::string, std::vector<std::string>> values) : v(std::move(values)) {}

  void Add(const std::string& name, std::string value) { v[name].push_back(std::move(value)); }
  // The first value of the field, or "".
  std::string Get(const std::string& name) const;
  const std::vector<std::string>& Values(const std::string& name) const;

 private:
  std::map<std::string, std::vector<std::string>> v;
};

// What the form readers need to know of the caller and the host.
struct FormContext {
  bool IsAdmin = false;
  std::string ActingAs;  // the account the user acts for
  const config::Config* Cfg = nullptr;
  const Manager* Sites = nullptr;
  // The account's effective plan.
  std::function<model::Plan(const std::string& user)> Plan;
  // The IPv4 addresses the account may bind (its plan's addresses on this host, else the main
  // address), and its IPv6 addresses (empty while IPv6 is off).
  std::function<std::vector<std::string>(const std::string& user)> AllowedIPs;
  std::function<std::vector<std::string>(const std::string& user)> AllowedIP6s;
  // The account's home; empty when unknown.
  std::function<std::string(const std::string& user)> Home;
};

// The trimmed text as a decimal integer with optional sign; def when it does not parse.
int64_t FormInt(std::string_view text, int64_t def = 0);
// Splits at runs of blanks, commas, tabs and line feeds; lower-cased, trimmed, empty ones dropped.
std::vector<std::string> SplitTokens(std::string_view text);
// The trimmed text with only the allowed characters, cut at max characters.
std::string KeepRunes(std::string_view text, size_t max, std::string_view allowed);

// The owner the form names: an administrator's typed one, else the account acted for.
std::string FormOwner(const Form& f, const FormContext& ctx);
base::Result<model::Site> BuildSiteFromForm(const Form& f, const FormContext& ctx);
std::string ResolveFormDomain(const Form& f);
base::Result<model::Site> LoadOrNewSite(const Form& f, const std::string& owner,
                                        const std::string& domain, const FormContext& ctx);
base::Result<void> ResolveSiteRoot(model::Site& s, const Form& f, const std::string& home,
                                   const std::string& domain, const FormContext& ctx);
base::Result<void> EnforceSiteBindIP(model::Site& s, const FormContext& ctx);
base::Result<void> ApplyAppForm(model::Site& s, const Form& f, const FormContext& ctx);
base::Result<void> ApplyStaticForm(model::Site& s, const Form& f, const FormContext& ctx);
// The configuration value rule of the site forms (the site manager applies a wider one).
base::Result<void> CheckSiteCtrlChars(const model::Site& s);

model::AppConfig ParseAppForm(const Form& f);
base::Result<void> ValidateAppSite(const model::Site& s, bool isAdmin, const FormContext& ctx);
model::StaticBuild ParseStaticForm(const Form& f);
base::Result<void> ValidateStaticSite(const model::Site& s, bool isAdmin, const FormContext& ctx);

model::PHPSettings ParsePHP(const Form& f);
model::SiteLimits ParseOptions(const Form& f);
model::SiteTraefik ParseSiteTraefik(const Form& f);
std::vector<model::SiteRedirect> ParseRedirects(const Form& f);

}  // namespace panel::site
