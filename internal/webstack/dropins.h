#pragma once
// The eight server-wide Apache feature families (security headers, compression, browser cache,
// TLS hardening, slow-request time-outs, real client address, server status, anti-DoS). Each
// family is one drop-in file "/etc/apache2/conf-enabled/00-panel-<word>.conf" plus the Apache
// modules it needs; an apply switches the modules, writes or removes the file, tests the whole
// configuration, reloads, and on any failure puts the file back byte for byte and the modules in
// their earlier state. Every step and command goes to the log writer (the job log).
//
// The applies take ApplyMutex() for their whole run, so that no other web change tests or
// reloads this one's half-written file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/web.h"

namespace panel::webstack {

// The drop-in path of the family with this file word ("headers", "compression", ...).
std::string DropinPath(std::string_view word);

std::string RenderHeaders(const config::HeadersSettings& s);
std::string RenderCompression(const config::CompressionSettings& s);
std::string RenderCache(const config::CacheSettings& s);
std::string RenderSSL(const config::SSLSettings& s);
std::string RenderRemoteIP(const config::RemoteIPSettings& s);
// The status page asks for the settings' user and password (from kStatusUsersFile) on top of the
// address rule.
std::string RenderStatus(const config::StatusSettings& s);
inline constexpr std::string_view kStatusUsersFile = "/etc/apache2/panel-status.users";
// The bcrypt hash of a password for a basic-auth user file (Apache's status page, Traefik's
// dashboard), as the file holds it after "user:".
base::Result<std::string> BasicAuthHash(const std::string& pass);
// Whether user may stand before the colon of such a file: letters, digits, ".", "_" and "-",
// at most 32 of them.
bool ValidBasicAuthUser(std::string_view user);
std::string RenderEvasive(const config::EvasiveSettings& s);
// The argument of RequestReadTimeout for the settings' preset.
std::string reqTimeoutDirective(const config::ReqTimeoutSettings& s);

base::Result<void> ApplyHeaders(base::Writer& log, const config::HeadersSettings& s);
base::Result<void> ApplyCompression(const config::CompressionSettings& s, base::Writer& log);
base::Result<void> ApplyCache(const config::CacheSettings& s, base::Writer& log);
base::Result<void> ApplySSL(const config::SSLSettings& s, base::Writer& log);
base::Result<void> ApplyReqTimeout(const config::ReqTimeoutSettings& s, base::Writer& log);
base::Result<void> ApplyRemoteIP(const config::RemoteIPSettings& s, base::Writer& log);
base::Result<void> ApplyStatus(const config::StatusSettings& s, base::Writer& log);
// Refuses a notify address that is not a plain mail address: mod_evasive hands it to a shell.
base::Result<void> ApplyEvasive(const config::EvasiveSettings& s, base::Writer& log);

// Puts modules back to the state they had before a switch.
using ModuleRevert = std::function<void(base::Writer& log)>;

// Switches the modules on or off (catalog modules through setModule, others with a2enmod or
// a2dismod) and returns the function that restores each one's earlier state. Outcomes are not
// checked here: the configuration test that follows decides.
ModuleRevert ensureModules(bool enable, const std::vector<std::string>& names, base::Writer& log);

// The file transaction of a family: writes content (or removes the file), tests, reloads; on a
// failure restores the old file and runs revert. After the reload, every module of mustLoad must
// be loaded, else the change is rolled back as well.
base::Result<void> applyDropin(const std::string& path, const std::string& content, bool write,
                               const ModuleRevert& revert, base::Writer& log,
                               const std::vector<std::string>& mustLoad = {});

// The end of every Apache file transaction: the configuration test, the reload, and the check
// that every module of mustLoad is loaded. On a failure rollBack runs (then the test or reload
// once more, for the log) and the failure's error is returned.
base::Result<void> testAndReload(const std::function<void()>& rollBack, base::Writer& log,
                                 const std::vector<std::string>& mustLoad);

// The error of every change while Apache is missing: "Apache is not installed".
base::Error notInstalled();

// The address tokens of a list separated by commas or white space; other tokens are dropped.
std::vector<std::string> ipTokens(std::string_view text);

// The trimmed text when it is a plain mail address (letters, digits and ._%+- before the one
// "@", a dotted domain name after it), else the empty text.
std::string safeEmail(std::string_view text);

}  // namespace panel::webstack
