#pragma once
// The two optional server-wide PHP handlers of Apache besides the per-user PHP-FPM pools: CGI
// under suEXEC (modules suexec, actions and cgi or cgid), and ITK (the prefork MPM with mpm-itk
// and Apache's mod_php of one PHP series). Switching a handler installs what it needs, switches
// the modules, tests the configuration and restarts Apache; a failed test or restart, or a
// module that is not loaded afterwards, puts the recorded module states back. The changes take
// ApplyMutex().

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::webstack {

inline constexpr const char* kSuexecWebUser = "/etc/apache2/suexec/www-data";

// The PHP series for which an Apache mod_php exists, highest first.
std::vector<std::string> AvailableModPHP();
// The enabled mod_php module keys ("php8.2"), in name order.
std::vector<std::string> enabledPHPModules();
// The otherwise forbidden modules the enabled handlers need, for the module reconciliation.
std::set<std::string> HandlerAllowedModules(bool cgi, bool itk, std::string_view modPHPVersion);
// Re-enables the handler modules after the role alignment of a web apply; no test or reload.
void EnsureHandlerModules(bool cgi, bool itk, std::string_view mpm, base::Writer& log);

base::Result<void> ApplyCGIHandler(bool on, base::Writer& log);
base::Result<void> ApplyITKHandler(bool on, std::string_view version, base::Writer& log);

// One logged non-interactive apt install; its outcome is judged by the checks that follow.
void aptInstall(base::Writer& log, const std::vector<std::string>& packages);

}  // namespace panel::webstack
