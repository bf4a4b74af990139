#pragma once
// The administrators' plans page (section "plans", "/app/plans"): the table of hosting plans
// with their account counts, and the edit form over the plan settings catalog. POST carries
// "save" (re-applying the saved plan to its accounts in a job of the lane "plan:<name>", which
// the page follows), "duplicate" ("<name> copy", then
// "<name> copy 2", ...) or "delete" (refused for the Default plan and for a plan that accounts
// use, and when the accounts cannot be listed to tell). Every outcome shows on the page itself.
//
//   PlansPage plans(deps);
//   plans.handlePlans(w, r, kit.appPageFor(&r, s, "plans", "Plans"));

#include <functional>
#include <string>
#include <utility>

#include "internal/account/account.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/plan/plan.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

struct PlansPageDeps {
  config::Store& cfg;
  PageKit& kit;
  account::Manager& accounts;
  plan::Manager& plans;
  job::Manager& jobs;
  // Runs a change that may alter which applications may run, then starts the job that follows
  // it (the change alone when unset).
  std::function<void(const std::string& title, const std::function<void()>& change)>
      governReconcile{};
};

class PlansPage {
 public:
  explicit PlansPage(PlansPageDeps deps) : deps(deps) {}

  void handlePlans(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  struct ActionResult {
    std::string edit;   // the plan the form shows; "" a new plan
    std::string tab;    // the tab to open
    std::string flash;  // the outcome
    std::string job;    // the job that carries the change on, when one was started
  };
  // One posted action; actor is the administrator for the log.
  ActionResult applyPlanAction(httpd::Request& r, std::string_view actor, const web::Translate& T);

 private:
  // Starts the job that re-applies the saved plan to its accounts; answers its ID.
  std::string startReapply(const std::string& plan);

  PlansPageDeps deps;
};

}  // namespace panel::server
