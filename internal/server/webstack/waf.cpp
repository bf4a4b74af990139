// The web firewall page's view parts and its actions on "/app/apache": the settings, the CRS
// rule overrides, and the panel's own rule and data files. Every action is a job without lane
// or owner that returns to "/app/waf".

#include "internal/server/webstack/waf.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/webstack/apache.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/webstack/dropins.h"
#include "internal/webstack/modsecurity.h"

namespace panel::server {

// Starts from a copy of the stored settings and overwrites it from the form. The list of disabled
// CRS files is the exception: it is rebuilt only while the CRS is switched on, so switching the
// CRS off and on again keeps the earlier choice.
config::ModSecuritySettings parseModSec(httpd::Request& r,
                                        const config::ModSecuritySettings& stored,
                                        const std::vector<std::string>& crsAll) {
  auto set = [&r](std::string_view f) { return apacheFormSet(r, f); };
  auto num = [&r](std::string_view f, int64_t def) { return atoiDefault(r.FormValue(f), def); };
  config::ModSecuritySettings m = stored;
  if (set("crs")) {
    // Null when no crsfile box was sent at all, which counts as nothing checked.
    const std::vector<std::string>* sent = r.Form.Find("crsfile");
    auto checked = [sent](const std::string& f) {
      return sent && std::find(sent->begin(), sent->end(), f) != sent->end();
    };
    m.DisabledCRSFiles.clear();
    // The form sends the checked files, but the settings store the unchecked ones, so the choice
    // is inverted against the full list. If crsAll holds the 901 file, A and B and only A is
    // checked, B alone is stored.
    for (const std::string& f : crsAll) {
      // The initialization file sets up variables the other CRS rules rely on, so it is left out
      // of the disabled list even when its box was not sent.
      if (f.find("901-INITIALIZATION") != std::string::npos || checked(f)) continue;
      m.DisabledCRSFiles.push_back(f);
    }
  }
  m.Engine = r.FormValue("engine");
  m.RequestBodyAccess = set("body_access");
  m.ResponseBodyAccess = set("response_body");
  // The second argument is a fixed fallback, not the stored value: a limit that cannot be read as
  // a number becomes 13, whatever was set before.
  m.RequestBodyLimitMB = num("body_limit", 13);
  m.NoFilesLimitKB = num("nofiles_limit", 128);
  m.InMemoryLimitKB = num("inmemory_limit", 128);
  m.PCREMatchLimit = num("pcre_limit", 100000);
  m.AuditEngine = r.FormValue("audit_engine");
  m.AuditLogType = r.FormValue("audit_type");
  m.AuditLogPath = r.FormValue("audit_path");
  m.AuditFormat = r.FormValue("audit_format");
  m.DebugLogLevel = num("debug_level", 0);
  m.DebugLogPath = r.FormValue("debug_path");
  m.CRS = set("crs");
  m.ParanoiaLevel = num("paranoia", 1);
  m.AnomalyInbound = num("anomaly_in", 5);
  m.AnomalyOutbound = num("anomaly_out", 4);
  m.DisabledRuleIDs = r.FormValue("disabled_ids");
  m.CustomRules = r.FormValue("custom_rules");
  return m;
}

// Has three outcomes the caller must tell apart: an error for a file that is too large or cannot
// be read, an empty optional when the form has no file, and otherwise the name with the whole
// content.
base::Result<std::optional<UploadedFile>> readUpload(httpd::Request& r, std::string_view field) {
  auto file = r.FormFile(field);
  if (!file) return std::optional<UploadedFile>();
  // The announced size is checked first, so an oversized file is turned away before its content is
  // read into memory. A file of exactly the limit passes.
  const httpd::FileHeader& f = **file;
  // A rule file cut at the limit would be a different rule set than the one chosen.
  if (f.Size > webstack::kMaxRuleFileBytes)
    return base::Err("{} is larger than {} MiB — not saved", f.Filename,
                     webstack::kMaxRuleFileBytes >> 20);
  std::string content = TRY(f.ReadAll());
  // Checks again with the bytes really read, so the limit does not depend on the announced size
  // alone.
  if (static_cast<int64_t>(content.size()) > webstack::kMaxRuleFileBytes)
    return base::Err("{} is larger than {} MiB — not saved", f.Filename,
                     webstack::kMaxRuleFileBytes >> 20);
  return std::optional<UploadedFile>(UploadedFile{f.Filename, std::move(content)});
}

// Needs v.S to be filled already, because the disabled list in it decides the state of the CRS
// files. A toolkit function that is not set leaves its list empty, and the page can still be
// shown.
void ApachePage::fillWAFView(ApacheModulesView& v) {
  if (deps.tk.crsFiles) {
    for (const webstack::CRSFileState& f : deps.tk.crsFiles(v.S.ModSecurity.DisabledCRSFiles))
      v.CRSFiles.push_back({.File = f.File,
                            .Name = f.Name,
                            .Desc = f.Desc,
                            .Core = f.Core,
                            .Locked = f.Locked,
                            .Present = f.Present,
                            .On = f.On,
                            .Edited = f.Edited});
  }
  if (deps.tk.panelFiles) {
    for (const webstack::PanelFile& f : deps.tk.panelFiles()) {
      PanelFileView p{
          .Name = f.Name, .Kind = f.Kind, .Size = f.Size, .Disabled = f.Disabled, .Content = {}};
      // A file that cannot be read stays in the list with empty content, so one failure does not
      // hide the others.
      if (deps.tk.readPanelFile) p.Content = deps.tk.readPanelFile(f.Kind, f.Name).value_or("");
      v.PanelFiles.push_back(std::move(p));
    }
  }
}

// Returns true once the action has been answered, and false for an action it does not know, with
// nothing written to the response. The jobs outlive the request, so form values are copied into
// them and r is not captured.
bool ApachePage::handleApacheWAFPost(httpd::ResponseWriter& w, httpd::Request& r,
                                     std::string_view action, bool enabled) {
  // Turns an unset toolkit function into the "not installed" error. It is called inside each job,
  // so the message becomes that job's outcome, and TRY stops before the empty function is called.
  auto tk = [](const auto& fn) -> base::Result<void> {
    if (!fn) return base::Err(webstack::notInstalled());
    return {};
  };
  std::string kind = r.FormValue("kind"), name = r.FormValue("name");
  if (action == "modsecurity") {
    // Switching the firewall off leaves the stored settings alone and ignores the other fields of
    // the form; the job then gets the stored values together with enabled as false.
    if (enabled) {
      std::vector<std::string> all =
          deps.tk.crsAllFiles ? deps.tk.crsAllFiles() : std::vector<std::string>{};
      (void)deps.cfg.Update([&](config::Config& c) {
        // Parsed inside the update, so the fields that are kept come from the configuration being
        // changed and not from an earlier copy.
        c.Web.Apache.ModSecurity = parseModSec(r, c.Web.Apache.ModSecurity, all);
      });
    }
    // Read after the update, so the job applies what is now stored.
    config::ModSecuritySettings s = deps.cfg.Get()->Web.Apache.ModSecurity;
    startApacheJob(w, r, "Apply WAF settings", "waf",
                   [this, tk, enabled, s](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.applyModSecurity));
                     return deps.tk.applyModSecurity(enabled, log, s);
                   });
    return true;
  }
  // The CRS edit and reset jobs get the stored settings as they are now; their forms do not change
  // them.
  config::ModSecuritySettings s = deps.cfg.Get()->Web.Apache.ModSecurity;
  if (action == "crsedit") {
    std::string file = r.FormValue("file"), content = r.FormValue("content");
    startApacheJob(w, r, "Save CRS rule", "waf",
                   [this, tk, file, content, s](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.saveCRSFile));
                     return deps.tk.saveCRSFile(file, content, log, s);
                   });
    return true;
  }
  if (action == "crsreset") {
    std::string file = r.FormValue("file");
    startApacheJob(w, r, "Reset CRS rule", "waf",
                   [this, tk, file, s](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.resetCRSFile));
                     return deps.tk.resetCRSFile(file, log, s);
                   });
    return true;
  }
  if (action == "waftest") {
    std::string content = r.FormValue("content");
    startApacheJob(w, r, "Test WAF rules", "waf",
                   [this, tk, content](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.testRules));
                     return deps.tk.testRules(content, log);
                   });
    return true;
  }
  if (action == "waffetch") {
    std::string url(r.FormValue("url"));
    startApacheJob(w, r, "Download WAF rules", "waf",
                   [this, tk, url, name](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.fetchRules));
                     return deps.tk.fetchRules(url, name, log);
                   });
    return true;
  }
  if (action == "wafupload") {
    auto upload = readUpload(r, "file");
    // Sending the form without a file is no failure: the answer carries an empty job id and leads
    // back to the tab. This test has to come before the error branch, since both cases lack a
    // file.
    if (upload && !*upload) {
      jobResponse(w, r, "", "/app/apache?tab=waf");
      return true;
    }
    if (!upload) {
      // Refused before anything is written; the job log tells why.
      std::string why = upload.error().message();
      startApacheJob(w, r, "Upload WAF file", "waf", [why](job::Job& log) -> base::Result<void> {
        (void)log.Write("!! " + why + "\n");
        // The reason is passed as an argument and not as the format, because it can contain the
        // uploaded file's name, and braces in a name would be taken for placeholders.
        return base::Err("{}", why);
      });
      return true;
    }
    // Both other outcomes have returned by now, so the result holds an optional with a file in it.
    UploadedFile f = std::move(**upload);
    startApacheJob(w, r, "Upload WAF file", "waf",
                   [this, tk, kind, f](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.savePanelFile));
                     // The name comes from the uploaded file itself, while the editor's save below
                     // takes it from the form's name field. Both end in the same savePanelFile.
                     return deps.tk.savePanelFile(kind, f.name, f.content, log);
                   });
    return true;
  }
  if (action == "waffilesave") {
    std::string content = r.FormValue("content");
    startApacheJob(w, r, "Save WAF file", "waf",
                   [this, tk, kind, name, content](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.savePanelFile));
                     return deps.tk.savePanelFile(kind, name, content, log);
                   });
    return true;
  }
  if (action == "waffiledelete") {
    startApacheJob(w, r, "Delete WAF file", "waf",
                   [this, tk, kind, name](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.deletePanelFile));
                     return deps.tk.deletePanelFile(kind, name, log);
                   });
    return true;
  }
  if (action == "waffiletoggle") {
    // The form states the wanted state instead of asking for a flip, so sending it twice passes
    // the same value twice.
    bool disable = apacheFormSet(r, "disable");
    startApacheJob(w, r, "Toggle WAF file", "waf",
                   [this, tk, kind, name, disable](job::Job& log) -> base::Result<void> {
                     TRY(tk(deps.tk.togglePanelFile));
                     return deps.tk.togglePanelFile(kind, name, disable, log);
                   });
    return true;
  }
  return false;
}

}  // namespace panel::server
