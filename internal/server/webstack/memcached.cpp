/*
 * Serves the Memcached page and carries out its four actions: install, uninstall, save and
 * switching the PHP-side extension. A post is parsed and handed to the action code, which either
 * answers it or leaves it to be rendered like a plain view. Work on the host runs in jobs through
 * a table of replaceable functions, and the answer points to the job. Saved settings are checked
 * and stored before the job that applies them starts.
 */
#include "internal/server/webstack/memcached.h"

#include <charconv>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/memcached/memcached.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

constexpr std::string_view kLane = "memcached";

// A trimmed decimal integer above 0, else nothing.
std::optional<int64_t> positive(std::string_view text) {
  // Trimmed first because from_chars accepts no leading spaces. The whole text must be used up, so
  // "12a" is refused, as are "0", "-3" and a number too large for 64 bits.
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

tmpl::Value ToValue(const MemcachedView& v) {
  return tmpl::Map{{"Installed", v.Installed}, {"Running", v.Running},
                   {"Port", v.Port},           {"MemoryMB", v.MemoryMB},
                   {"MaxConn", v.MaxConn},     {"ExtEnabled", v.ExtEnabled},
                   {"JobID", v.JobID},         {"JobTitle", v.JobTitle}};
}

// The functions hold the store by reference, so it must outlive this table and the copies that
// jobs take of it.
MemcachedOps MemcachedOps::Host(config::Store& cfg) {
  MemcachedOps o;
  o.install = [&cfg](base::Writer& log) { return memcached::Manager(cfg).Install(log); };
  o.uninstall = [&cfg](base::Writer& log) { return memcached::Manager(cfg).Uninstall(log); };
  o.apply = [&cfg](base::Writer& log) { return memcached::Manager(cfg).Apply(log); };
  o.setExt = memcached::SetExtension;
  o.extEnabled = memcached::ExtensionEnabled;
  o.programInstalled = memcached::ProgramInstalled;
  o.running = memcached::Running;
  return o;
}

// Works on a copy, so a refused form leaves c untouched. A field that is not a positive number
// keeps its value: port "11300" with memory "abc" changes the port alone. The effective settings
// are validated, but the plain ones are stored.
base::Result<void> applyMemcachedForm(config::MemcachedConfig& c, const std::string& port,
                                      const std::string& memoryMB, const std::string& maxConn) {
  config::MemcachedConfig next = c;
  if (auto n = positive(port)) next.Port = *n;
  if (auto n = positive(memoryMB)) next.MemoryMB = *n;
  if (auto n = positive(maxConn)) next.MaxConn = *n;
  TRY(memcached::Validate(memcached::Effective(next)));
  c = next;
  return {};
}

void MemcachedPage::handleMemcached(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    // False means the action was unknown; the page is then rendered as for a GET.
    if (memcachedAction(w, r)) return;
  }
  MemcachedView v;
  v.Installed = deps.ops.programInstalled();
  v.Running = v.Installed && deps.ops.running();
  auto c = memcached::Effective(deps.cfg.Get()->Memcached);
  v.Port = c.Port;
  v.MemoryMB = c.MemoryMB;
  v.MaxConn = c.MaxConn;
  v.ExtEnabled = deps.ops.extEnabled();
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An empty or unknown job id leaves both job fields empty, and the page is shown without a job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  page.Title = "Memcached";
  page.Body = ToValue(v);
  deps.kit.render(w, "memcached", page);
}

void MemcachedPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                             job::Work work) {
  auto j = deps.jobs.StartRef(title, kLane, std::move(work));
  jobResponse(w, r, j->ID, "/app/memcached?job=" + j->ID);
}

bool MemcachedPage::memcachedAction(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string action = r.FormValue("action");
  // The jobs capture this copy, so they do not depend on the page object once the request is over.
  MemcachedOps ops = deps.ops;
  if (action == "install") {
    startJob(w, r, "Install memcached", [ops](job::Job& log) -> base::Result<void> {
      // The extension is switched on only after the installation succeeded; a failure ends the job
      // here.
      TRY(ops.install(log));
      ops.setExt(true, log);
      return {};
    });
    return true;
  }
  if (action == "uninstall") {
    startJob(w, r, "Remove memcached", [ops](job::Job& log) -> base::Result<void> {
      // The reverse order of the installation: the extension goes off before the server is
      // removed.
      ops.setExt(false, log);
      return ops.uninstall(log);
    });
    return true;
  }
  if (action == "save") {
    std::string port = r.FormValue("port"), mem = r.FormValue("memory_mb"),
                conn = r.FormValue("max_conn");
    // A trial run on a copy, so that bad values are answered with 422 and the reason before
    // anything is stored.
    config::MemcachedConfig checked = deps.cfg.Get()->Memcached;
    if (auto valid = applyMemcachedForm(checked, port, mem, conn); !valid) {
      httpd::Error(w, "Settings not saved: " + valid.error().message() + ".", 422);
      return true;
    }
    // The form is applied again to the settings the update hands over, rather than storing the
    // copy checked above.
    auto saved = deps.cfg.Update(
        [&](config::Config& c) { base::Ignore(applyMemcachedForm(c.Memcached, port, mem, conn)); });
    if (!saved) {
      httpd::Error(w, "could not save settings: " + saved.error().message(), 500);
      return true;
    }
    startJob(w, r, "Apply memcached", [ops](job::Job& log) { return ops.apply(log); });
    return true;
  }
  if (action == "ext") {
    // This field counts as on for "1" alone; any other value, or none, switches the extension off.
    bool on = r.FormValue("on") == "1";
    startJob(w, r, "Apply memcached extension", [ops, on](job::Job& log) -> base::Result<void> {
      ops.setExt(on, log);
      return {};
    });
    return true;
  }
  return false;
}

}  // namespace panel::server
