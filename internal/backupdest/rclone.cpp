/*
 * Runs rclone as a child process and prepares what a run needs: missing packages, an environment,
 * obscured passwords and a temporary configuration file. Captured runs take their flags from
 * withLimits and go through runRclone, while rcloneExecStream feeds standard error to a
 * ProgressLines as it arrives. Both ways build the command in rcloneCmd, which wraps it in nsenter
 * when a network namespace is given. A TempConfig deletes its file when destroyed, so it must stay
 * alive until the run that reads it has ended.
 */
#include "internal/backupdest/rclone.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "internal/backupdest/lines.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::backupdest {

namespace {

// rclone's published key for obscuring passwords in its configuration files (not a secret: it
// only keeps a password from being read at a glance).
constexpr unsigned char kRcloneObscureKey[32] = {
    0x9c, 0x93, 0x5b, 0x48, 0x73, 0x0a, 0x55, 0x4d, 0x6b, 0xfd, 0x7c, 0x63, 0xc8, 0x86, 0xa9, 0x2b,
    0xd3, 0x90, 0x19, 0x8e, 0xb8, 0x12, 0x8a, 0xfb, 0xf4, 0xde, 0x16, 0x2b, 0x8b, 0x95, 0xf6, 0x38,
};

std::vector<std::string> withLimits(std::string_view configPath, bool withConfig,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> full;
  if (withConfig) {
    // With /dev/null rclone sees an empty configuration instead of falling back to the default
    // file below HOME.
    full = {"--config", configPath.empty() ? std::string("/dev/null") : std::string(configPath)};
  }
  for (const char* f :
       {"--contimeout=15s", "--timeout=120s", "--low-level-retries=2", "--retries=1"}) {
    full.emplace_back(f);
  }
  // The caller's arguments come last, so a limit repeated there overrides the one set above.
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// The command of an rclone run: a confined one is started by nsenter inside its namespace, which
// it gets as descriptor 3.
system::Cmd rcloneCmd(std::vector<std::string> args, std::vector<std::string> env,
                      const std::string& program, const RcloneNet& net) {
  system::Cmd cmd{.Path = program, .Args = std::move(args), .Env = std::move(env), .Setpgid = true};
  // A negative netns means no namespace, and the program is then started directly.
  if (net.netns >= 0) {
    auto path = system::lookPath(program);
    // The "--" ends nsenter's own options, so that rclone's flags are not read as its own. For
    // example, rclone with "--config /dev/null" becomes: nsenter --net=/proc/self/fd/3 --
    // /usr/bin/rclone --config /dev/null. If the lookup fails, the bare name is passed on.
    cmd.Args.insert(cmd.Args.begin(), {"--net=/proc/self/fd/3", "--", path ? *path : program});
    cmd.Path = "nsenter";
    cmd.ExtraFiles = {net.netns};
  }
  return cmd;
}

RcloneOutput runRclone(std::vector<std::string> args, std::vector<std::string> env,
                       const std::string& program = "rclone", const RcloneNet& net = {}) {
  base::StringWriter out;
  system::Cmd cmd = rcloneCmd(std::move(args), std::move(env), program, net);
  cmd.Stdout = &out;
  // Both streams share one buffer, so the text of a failed run includes its error messages, and
  // the text of a good run may include notices.
  cmd.Stderr = &out;
  auto r = system::RunCmd(cmd);
  return {out.str(), std::move(r)};
}

// Hands complete lines of rclone's standard error to the job log and keeps the last 64 KiB for
// the error of a failed run. A line longer than 1 MiB ends the line-by-line reading; the rest is
// still read (and dropped) so rclone never blocks. For an owner only rclone's informational
// lines (progress, files copied) reach the log.
class ProgressLines : public base::Writer {
 public:
  ProgressLines(base::Writer& log, bool owner) : log(log), owner(owner) {}
  base::Result<void> Write(std::string_view data) override {
    tail.append(data);
    // Trimming waits until the text passes 128 KiB and then cuts it back to 64 KiB, so that small
    // writes don't each shift the whole buffer. The output can therefore be up to 128 KiB long.
    if (tail.size() > 2 * kTail) tail.erase(0, tail.size() - kTail);
    // The tail was already extended above, so the error text stays current even after the log has
    // stopped.
    if (overflowed) return {};
    pending.append(data);
    size_t nl;
    // One write may carry several lines or only part of one; an unfinished piece stays in pending
    // until its newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      emit(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Only the unfinished rest is measured here, since complete lines have already been taken out.
    if (pending.size() > (1u << 20)) {
      overflowed = true;
      pending.clear();
    }
    return {};
  }
  // Logs a last line that had no newline. To be called once the process has ended, as a later
  // write would start a new line.
  void finish() {
    if (!overflowed && !pending.empty()) emit(pending);
    pending.clear();
  }
  const std::string& output() const { return tail; }

 private:
  static constexpr size_t kTail = 64 << 10;
  void emit(std::string_view line) {
    if (owner && !isInfo(line)) return;
    std::string clean = cleanRcloneLine(line);
    // The log is the job's; a failed write there is no reason to stop the download.
    if (!clean.empty()) (void)log.Write(clean + "\n");
  }
  static bool isInfo(std::string_view line) {
    std::string_view s = base::TrimSpace(line);
    size_t level = s.find("INFO  :");
    // Nothing but what cleanRcloneLine strips may stand before the level, so a line that merely
    // contains the marker further in does not count as informational.
    return level != std::string_view::npos && cleanRcloneLine(s.substr(0, level)).empty();
  }
  base::Writer& log;
  bool owner;
  std::string pending;
  std::string tail;
  bool overflowed = false;
};

}  // namespace

std::string scratchDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// Builds the environment from fixed values and the scratch directory instead of copying the
// panel's own. HOME points to scratch too, so a tool doesn't pick up settings from the panel's
// home.
std::vector<std::string> toolEnv(const std::vector<std::string>& extra) {
  std::string scratch = scratchDir();
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + scratch,
      "LANG=C.UTF-8",
      "TMPDIR=" + scratch,
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

base::Result<void> ensureTool(std::string_view program, std::string_view pkg,
                              std::string_view failText) {
  if (system::lookPath(program)) return {};
  base::StringWriter out;
  if (auto r = system::AptInstall(out, {std::string(pkg)}); !r) {
    // The installer's output is reduced to its last non-empty line to keep the error short.
    return base::Err("{}: {}", failText, lastNonEmptyLine(out.str()));
  }
  return {};
}

base::Result<void> ensureRclone() {
  return ensureTool("rclone", "rclone", "rclone is not installed and automatic install failed");
}

base::Result<void> ensureRcloneProgram(const std::string& program) {
  // A name with a slash is a path to a particular binary, which installing the package would not
  // supply.
  if (program.find('/') != std::string::npos) return {};
  return ensureRclone();
}

base::Result<void> ensureSSHPass() {
  return ensureTool("sshpass", "sshpass",
                    "SFTP password auth needs sshpass and the automatic install failed");
}

base::Result<void> ensureNFS() {
  // The program looked up and the package that brings it have different names here.
  return ensureTool("mount.nfs", "nfs-common",
                    "NFS needs nfs-common and the automatic install failed");
}

// The result is the random 16-byte IV followed by the AES-256-CTR ciphertext, in unpadded URL-safe
// base64. CTR keeps the length: a 10-byte password gives 26 bytes and so 35 characters. The same
// password gives a different text each time. An empty string comes back for an empty password and
// also when a step fails.
std::string rcloneObscure(std::string_view password) {
  if (password.empty()) return "";
  auto iv = base::TryRandomBytes(16);
  if (!iv) return "";
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, kRcloneObscureKey,
                                 reinterpret_cast<const unsigned char*>(iv->data())) != 1) {
    return "";
  }
  std::string out = *iv;
  out.resize(16 + password.size() + 16);
  int n = 0;
  int tail = 0;
  // Taken only after the resize, which may move the buffer.
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 16);
  if (EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    return "";
  }
  out.resize(16 + static_cast<size_t>(n + tail));
  return base::Base64Encode(out, base::Base64Alphabet::kURL, base::Padding::kNone);
}

RcloneOutput rcloneExec(std::string_view configPath, const std::vector<std::string>& args,
                        const std::string& program, const RcloneNet& net) {
  return runRclone(withLimits(configPath, true, args), toolEnv(net.env), program, net);
}

RcloneOutput rcloneRun(const std::vector<std::string>& args) {
  // rclone finds the administrator's configuration below the panel's own home.
  const char* home = std::getenv("HOME");
  // toolEnv sets HOME to the scratch directory, so it has to be replaced for this run.
  std::vector<std::string> env =
      system::mergeEnv(toolEnv(), {fmt::format("HOME={}", home && *home ? home : "/root")});
  return runRclone(withLimits("", false, args), std::move(env));
}

base::Result<void> rcloneExecStream(std::string_view configPath, base::Writer& log,
                                    const std::vector<std::string>& args,
                                    const std::string& program, const RcloneNet& net) {
  std::vector<std::string> full = {
      "--config",
      configPath.empty() ? std::string("/dev/null") : std::string(configPath),
      "--contimeout=15s",
      "--timeout=300s",
      "--low-level-retries=3",
      "--retries=1",
      "--stats=1s",
      "--stats-one-line",
      "-v"};
  full.insert(full.end(), args.begin(), args.end());
  ProgressLines lines(log, net.owner);
  system::Cmd cmd = rcloneCmd(std::move(full), toolEnv(net.env), program, net);
  cmd.Stderr = &lines;
  auto r = system::RunCmd(cmd);
  lines.finish();
  if (!r) {
    std::string detail = rcloneFailure(lines.output(), net.owner);
    // Without a usable message from rclone's output, the error of the run itself is returned
    // below.
    if (!detail.empty()) return base::Err("{}", detail);
  }
  return r;
}

base::Result<std::string> runRcloneWithConfig(std::string_view configText,
                                              const std::vector<std::string>& args,
                                              const RcloneNet& net) {
  TRY(ensureRclone());
  TempConfig conf = TRY(TempConfig::Create("panelrc-", configText));
  RcloneOutput out = rcloneExec(conf.path(), args, "rclone", net);
  // err holds the result of the run, so it tests false when the run failed.
  if (!out.err) return base::Err("{}", rcloneFailure(out.text, net.owner));
  return std::move(out.text);
}

base::Result<TempConfig> TempConfig::Create(std::string_view prefix, std::string_view text) {
  std::string pattern = scratchDir() + "/" + std::string(prefix) + "XXXXXX.conf";
  // The 5 is the length of ".conf", which must follow the six X characters. The call writes the
  // chosen name into pattern.
  int fd = ::mkstemps(pattern.data(), 5);  // mode 0600
  if (fd < 0) return base::Err(base::ErrnoError("create rclone config"));
  // Takes over the file before anything is written, so that the error returns below also delete
  // it.
  TempConfig conf(pattern);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      ::close(fd);
      return base::Err(base::ErrnoError("write rclone config"));
    }
    // A write may take less than asked: if 60 of 100 bytes go out, the next round starts at offset
    // 60.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return base::Err(base::ErrnoError("write rclone config"));
  return conf;
}

TempConfig::~TempConfig() {
  // An empty name means that there is no file to delete.
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace panel::backupdest
