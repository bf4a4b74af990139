#pragma once
// The host tools behind the remote destinations: rclone for S3, SMB, WebDAV and the
// administrator's own rclone remotes, sftp with sshpass, and mount for NFS. Each runs with an
// environment built here, never the panel's own: rclone reads RCLONE_CONFIG_* variables as extra
// remotes and AWS_* variables as S3 settings (an AWS_CA_BUNDLE alone makes every S3 call fail),
// ssh reads SSH_* variables, so none of the panel's may reach them. A secret the tool needs
// (SSHPASS) is added to that environment, never to a command line.
//
//   std::string out = TRY(backupdest::runRcloneWithConfig(configText, {"lsf", "panelsmb:share"}));

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::backupdest {

// The environment of a destination tool: PATH, HOME, LANG and TMPDIR (the scratch area), plus
// extra "KEY=value" entries.
std::vector<std::string> toolEnv(const std::vector<std::string>& extra = {});

// The scratch area: $TMPDIR, else "/tmp".
std::string scratchDir();

// Installs a missing host tool with apt on first use: nothing when program is on the command
// search path, else "apt-get install -y pkg"; failure reads failText with the last output line.
base::Result<void> ensureTool(std::string_view program, std::string_view pkg,
                              std::string_view failText);
base::Result<void> ensureRclone();
// ensureRclone for the binary program: one given by its path (a stand-in) is taken as it is.
base::Result<void> ensureRcloneProgram(const std::string& program);
base::Result<void> ensureSSHPass();
base::Result<void> ensureNFS();

// rclone's obscured form of a password, as its configuration files take it ("pass = ..."):
// AES-256-CTR under rclone's fixed key with a fresh 16-byte IV in front, URL-safe base64
// without padding. Empty for an empty password, or when the cipher fails.
std::string rcloneObscure(std::string_view password);

// Where an rclone run goes out and who reads its words.
struct RcloneNet {
  // "KEY=value" entries added to the built environment (a PinProxy's proxy settings).
  std::vector<std::string> env{};
  // The network namespace the run is confined to (a PinProxy's), -1 for the panel's own.
  int netns = -1;
  // Its words go to an account user: a failure reads as rcloneFailure's owner form, and a
  // download's log takes rclone's informational lines only.
  bool owner = false;
};

// The combined output of a finished rclone command.
struct RcloneOutput {
  std::string text;
  base::Result<void> err;
};

// rclone with --config (configPath, "/dev/null" when empty), the time limits of a listing or a
// copy, then args; standard input empty. program names the rclone binary; net says where it
// runs (nsenter puts a confined run into its namespace).
RcloneOutput rcloneExec(std::string_view configPath, const std::vector<std::string>& args,
                        const std::string& program = "rclone", const RcloneNet& net = {});
// The same with rclone's own default configuration (the administrator's remotes).
RcloneOutput rcloneRun(const std::vector<std::string>& args);
// A download with progress: rclone's standard error goes line by line, through
// cleanRcloneLine, into log; standard output is dropped. A failure reads as rcloneFailure.
base::Result<void> rcloneExecStream(std::string_view configPath, base::Writer& log,
                                    const std::vector<std::string>& args,
                                    const std::string& program = "rclone",
                                    const RcloneNet& net = {});
// Writes configText to a fresh "panelrc-*.conf" file (0600) in the scratch area, runs
// rcloneExec with it and deletes it; a failure reads as rcloneFailure.
base::Result<std::string> runRcloneWithConfig(std::string_view configText,
                                              const std::vector<std::string>& args,
                                              const RcloneNet& net = {});

// A temporary rclone configuration file that is deleted with its owner.
class TempConfig {
 public:
  // Creates it from pattern ("panels3-" or "panelrc-" before the random part, ".conf" after).
  static base::Result<TempConfig> Create(std::string_view prefix, std::string_view text);
  TempConfig(TempConfig&& o) noexcept : file(std::move(o.file)) { o.file.clear(); }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;
  ~TempConfig();
  const std::string& path() const { return file; }

 private:
  explicit TempConfig(std::string p) : file(std::move(p)) {}
  std::string file;
};

}  // namespace panel::backupdest
