#pragma once
// The web application firewall: ModSecurity 2 in Apache (module security2) with, optionally, the
// OWASP Core Rule Set of the modsecurity-crs package. The panel writes
//   /etc/modsecurity/zz-panel.conf              its ModSecurity settings (sorts last, so it wins)
//   /usr/share/modsecurity-crs/owasp-crs.load   its CRS loader, in place of the package's; the
//                                               package file is moved aside with dpkg-divert, so
//                                               an upgrade cannot bring it back behind our back
//   /etc/modsecurity/panel-crs/                 edited copies of CRS rule files
//   /etc/modsecurity/panel-rules/, panel-data/  the administrator's own rule and data files
// Every change is one transaction: old contents remembered, new files written, Apache's test,
// a reload, and on any failure the old bytes and module states back. Every change takes
// ApplyMutex() and refuses with "Apache is not installed" while Apache is missing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/web.h"
#include "internal/webstack/dropins.h"

namespace panel::httpc {
class Client;
}

namespace panel::webstack {

inline constexpr const char* kModSecPanelConf = "/etc/modsecurity/zz-panel.conf";
inline constexpr const char* kCRSLoader = "/usr/share/modsecurity-crs/owasp-crs.load";
inline constexpr const char* kCRSLoaderStock =
    "/usr/share/modsecurity-crs/owasp-crs.load.panel-stock";
inline constexpr const char* kPanelCRSDir = "/etc/modsecurity/panel-crs";
inline constexpr const char* kPanelRulesDir = "/etc/modsecurity/panel-rules";
inline constexpr const char* kPanelDataDir = "/etc/modsecurity/panel-data";
// The largest rule or data file the panel stores, uploaded or downloaded.
inline constexpr int64_t kMaxRuleFileBytes = 8 << 20;

struct CRSFileState {
  std::string File, Name, Desc;
  bool Core = false, Locked = false, Present = false, On = false, Edited = false;
};

struct PanelFile {
  std::string Name;  // without a ".disabled" ending
  std::string Kind;  // "rule" or "data"
  int64_t Size = 0;
  bool Disabled = false;
};

// Every value outside its accepted set replaced by its fallback.
config::ModSecuritySettings normalizeModSec(config::ModSecuritySettings s);

bool SecurityModuleAvailable();
bool SecurityModuleEnabled();
bool CRSAvailable();
// The CRS rule file names of the installed rule directory, or of the catalog when none is there.
std::vector<std::string> CRSAllFiles();
std::vector<CRSFileState> CRSFilesFor(const std::vector<std::string>& disabled);
base::Result<std::string> ReadCRSFile(std::string_view name);
std::vector<PanelFile> ListPanelFiles();
base::Result<std::string> ReadPanelFile(std::string_view kind, std::string_view name);

std::string RenderModSecurity(const config::ModSecuritySettings& s);
std::string RenderCRSLoader(const config::ModSecuritySettings& s);

// Rules the panel takes in (custom rules, the administrator's files, downloads) may not run
// programs or reach beyond the firewall: no exec: action, no piped log, no Include or module load.
base::Result<void> CheckRuleText(std::string_view text);

base::Result<void> ApplyModSecurity(bool enable, base::Writer& log,
                                    const config::ModSecuritySettings& s);
base::Result<void> SaveCRSFile(std::string_view name, std::string_view content, base::Writer& log,
                               const config::ModSecuritySettings& s);
base::Result<void> ResetCRSFile(std::string_view name, base::Writer& log,
                                const config::ModSecuritySettings& s);
base::Result<void> SavePanelFile(std::string_view kind, std::string_view name,
                                 std::string_view content, base::Writer& log);
// Judges a rule text against the live configuration without placing it among the live rules.
base::Result<void> TestPanelRules(std::string_view text, base::Writer& log);
// Downloads a rule file over https (redirects only to https), at most kMaxRuleFileBytes, and
// saves it as a rule file of the panel's through the same checks as one written by hand.
base::Result<void> FetchRemoteRules(std::string_view url, std::string_view name, base::Writer& log);
base::Result<void> TogglePanelFile(std::string_view kind, std::string_view name, bool disable,
                                   base::Writer& log);
base::Result<void> DeletePanelFile(std::string_view kind, std::string_view name, base::Writer& log);

// One step of a transaction: write content (contentFn, when set, is called at the moment of
// writing) or remove the path.
struct fileOp {
  std::string path{};
  std::string content{};
  std::function<std::string()> contentFn{};
  bool write = true;
};
base::Result<void> commitFiles(const std::vector<fileOp>& ops, const ModuleRevert& revert,
                               base::Writer& log, const std::vector<std::string>& mustLoad = {});

std::string cleanLogPath(std::string_view v, std::string_view fallback);
std::vector<std::string> ruleIDList(std::string_view text);
std::string friendlyCRSName(std::string_view file);
std::string sanitizeCRS(std::string_view name);
std::string keepFilenameChars(std::string_view s);
std::string sanitizeBase(std::string_view name);
std::string ensurePanelExt(std::string_view kind, std::string_view name);

namespace detail {
// FetchRemoteRules over the given client (tests trust their own authority through it).
base::Result<void> fetchRemoteRules(std::string_view url, std::string_view name, base::Writer& log,
                                    const httpc::Client& client);
}  // namespace detail

}  // namespace panel::webstack
