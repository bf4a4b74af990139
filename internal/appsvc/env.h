#pragma once
// What an application needs before its service starts: its dependencies (npm; a Python virtual
// environment with pip), its environment file and its deploy commands. Every command that acts
// on the owner's files runs as the owner: the root side passes only the variables the panel
// builds (HOME, PATH, USER, LOGNAME, LANG) down to setpriv, which drops to the owner
// (initgroups, setgid, setuid) and executes a shell that takes the application's variables from
// its standard input, so no variable of the user's reaches a process that runs as root and none
// of the panel's own environment reaches the owner. For a caged owner the command runs inside
// the cage, in the owner's slice. Every command runs under the stall watchdog.
//
//   TRY(appsvc::PrepareEnv(runtimeBin, site.App.Deps, log, spec));
//   TRY(appsvc::RunDeploy(site.App.DeployCmds, appsvc::DeployEnv(site.App.EnvVars), log, spec));

#include <string>
#include <string_view>
#include <vector>

#include "internal/appsvc/unit.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"

namespace panel::appsvc {

// Runs args as spec.User with HOME=spec.Home and PATH=extraPath:/usr/local/bin:/usr/bin:/bin
// (the standard directories alone without extraPath), plus vars ("KEY=value"; an entry named
// HOME or PATH replaces the one before it), output streamed into log. A user that does not
// exist or is root is refused before anything runs.
base::Result<void> runUser(const Spec& spec, std::string_view extraPath, base::Writer& log,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& vars = {});

// Installs the dependencies: npm for Node (package.json's when deps is empty), else a virtual
// environment in the parent of spec.BinDir with the server program (uvicorn for "asgi",
// gunicorn otherwise), deps and requirements.txt.
base::Result<void> PrepareEnv(std::string_view runtimeBin, const std::vector<std::string>& deps,
                              base::Writer& log, const Spec& spec);

// Runs each command with "sh -c" in spec.WorkDir as the owner, env in its environment, and
// stops at the first failure ("deploy command failed (%s): %w").
base::Result<void> RunDeploy(const std::vector<std::string>& cmds,
                             const std::vector<std::string>& env, base::Writer& log,
                             const Spec& spec);

// Whether a variable name is one the environment file and the shell both read as written:
// [A-Za-z_][A-Za-z0-9_]*.
bool validEnvKey(std::string_view key);
// The value without one pair of enclosing matching quotes (two characters at least).
std::string unquoteEnvValue(std::string_view v);
// "KEY=value" for each variable with a non-empty trimmed key, values unquoted.
std::vector<std::string> DeployEnv(const std::vector<model::AppEnvVar>& vars);

// AccountConfigDir(user)/app/<id>.env: root's, out of the owner's reach, since systemd reads it
// as root.
std::string AppEnvFile(std::string_view user, std::string_view id);
// The file's text. Keys are trimmed and variables with an empty key left out; line breaks
// (CR and LF, both ends of a line to systemd) and other control characters in values become
// spaces. A value systemd reads back as stored (or as its quoted content) is written as
// stored; any other is written in double quotes with systemd's escapes, so the service always
// receives unquoteEnvValue of the value. A key outside validEnvKey is an error.
base::Result<std::string> EnvFileText(const std::vector<model::AppEnvVar>& vars);
// Writes the file (0600) and its directory (0700) as root; neither may be a symbolic link.
base::Result<void> WriteAppEnv(const std::string& path, const std::vector<model::AppEnvVar>& vars);

// Writes requirements.txt in the site root (under home; every directory on the way opened
// without following links), text without its trailing line feeds plus one, mode 0644, owned by
// uid:gid; empty or blank text deletes it. A link or anything but a plain file with one name
// in its place fails the write and leaves its target untouched.
base::Result<void> WriteAppRequirements(const std::string& home, const std::string& root,
                                        std::string_view text, int64_t uid, int64_t gid);
// The content of a file in the site root read without following links; empty when missing.
base::Result<std::string> ReadSiteFile(const std::string& home, const std::string& root,
                                       std::string_view name);

// The environment signature: hex SHA-256 of runtime, series, kind (each followed by a zero
// byte), the dependency names joined by line feeds and a zero byte, then the manifest.
std::string EnvSig(const model::AppConfig& app, std::string_view manifest);
// The manifest the signature covers: package.json for Node, else requirements.txt.
std::string ManifestName(std::string_view runtime);

}  // namespace panel::appsvc
