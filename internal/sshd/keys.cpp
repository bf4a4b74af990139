#include "internal/sshd/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/files/files.h"
#include "internal/system/dirfd.h"
#include "internal/system/process.h"

namespace panel::sshd {
namespace {

// The largest key file read: far more keys than anyone keeps, and a bound on what a file in
// an account's home makes the panel hold.
constexpr int64_t kMaxFile = 1 << 20;

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool isKeyType(std::string_view t) {
  for (std::string_view k : kKeyTypes)
    if (k == t) return true;
  return false;
}

base::Error sysErr(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err),
                     std::error_code(err, std::generic_category()));
}

// The options sshd applies to a key (auth-options of OpenSSH), in its spelling; names are
// matched without regard to case, as sshd does.
constexpr std::string_view kFlagOptions[] = {
    "agent-forwarding",  "cert-authority", "no-agent-forwarding", "no-port-forwarding", "no-pty",
    "no-touch-required", "no-user-rc",     "no-X11-forwarding",   "port-forwarding",    "pty",
    "restrict",          "user-rc",        "verify-required",     "X11-forwarding",
};
constexpr std::string_view kValueOptions[] = {
    "command",      "environment", "expiry-time", "from",
    "permitlisten", "permitopen",  "principals",  "tunnel",
};

std::optional<std::string_view> knownOption(std::string_view name, bool valued) {
  if (valued) {
    for (std::string_view o : kValueOptions)
      if (base::EqualFold(o, name)) return o;
  } else {
    for (std::string_view o : kFlagOptions)
      if (base::EqualFold(o, name)) return o;
  }
  return std::nullopt;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the options of a line end: at the first blank outside double quotes, a quote escaped
// by a backslash not counting (sshd's sshkey_advance_past_options).
size_t optionsEnd(std::string_view line, bool& quoted) {
  quoted = false;
  size_t i = 0;
  for (; i < line.size() && (quoted || !isBlank(line[i])); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  return i;
}

// The options text read as sshd reads it (sshauthopt_parse, opt_dequote), written back with
// every name in sshd's spelling and every value quoted so that sshd reads the same value.
base::Result<std::string> normalOptions(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = std::min(text.find_first_of(",="), text.size());
    std::string_view name = text.substr(0, end);
    bool valued = end < text.size() && text[end] == '=';
    auto known = knownOption(name, valued);
    if (!known) {
      if (knownOption(name, !valued)) {
        return valued ? base::Err("key option {} takes no value", base::Quote(name))
                      : base::Err("key option {} needs a value", base::Quote(name));
      }
      return base::Err("{} is not a key option sshd knows", base::Quote(name));
    }
    text.remove_prefix(end);
    if (!out.empty()) out += ',';
    out += *known;
    if (valued) {
      text.remove_prefix(1);
      if (text.empty() || text.front() != '"')
        return base::Err("the value of key option {} must be in double quotes", *known);
      std::string value;
      size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') ++i;
        value += text[i];
      }
      if (i == text.size()) return base::Err("a double quote in the key options is not closed");
      for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f)
          return base::Err("the value of key option {} holds a control character", *known);
      }
      text.remove_prefix(i + 1);
      out += "=\"";
      for (char c : value) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
    }
    if (text.empty()) break;
    if (text.front() != ',') return base::Err("key options must be separated by commas");
    text.remove_prefix(1);
    if (text.empty()) return base::Err("the key options end with a comma");
  }
  return out;
}

std::string normalLine(const ParsedKey& k) {
  return (k.options.empty() ? "" : k.options + " ") + k.type + " " + k.key +
         (k.comment.empty() ? "" : " " + k.comment);
}

// Whether ssh-keygen reads the key as one of its named type: a Base64 text that decodes but
// holds no such key (cut short, or another type's) would leave sshd ignoring the line.
base::Result<void> checkKeyBlob(const ParsedKey& k) {
  system::StringReader in(k.type + " " + k.key + "\n");
  base::StringWriter out;
  system::Cmd cmd{.Path = "ssh-keygen",
                  .Args = {"-l", "-f", "-"},
                  .Stdin = &in,
                  .Stdout = &out,
                  .Stderr = &out};
  if (auto r = system::RunCmd(cmd); !r) return base::Err("that is not a valid {} key", k.type);
  return {};
}

// The pasted key of an add or an edit, with everything sshd would enforce kept.
base::Result<ParsedKey> pastedKey(std::string_view pasted) {
  ParsedKey k = TRY(parseKeyLine(base::TrimSpace(pasted)));
  TRY(checkKeyBlob(k));
  return k;
}

struct Split {
  std::string dir, name;
};
Split splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void chownRetry(int fd, int64_t uid, int64_t gid) {
  while (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
  }
}

// The ids the work on a key file is done with: an account's own for its file, so that the
// kernel refuses what the account itself could not read or write (a hard link to a file of
// root's); root's (nothing changed) for root's file.
files::AsOwner idsFor(int64_t uid, int64_t gid) {
  bool account = uid > 0 && gid > 0;
  return files::AsOwner(account ? uid : -1, account ? gid : -1);
}

// The key file's directory, opened without following a link in its own place; with create,
// made (0700) where missing. A missing home is made by root (its place is not the account's)
// and given to the owner; what lies inside it is opened with the owner's ids.
base::Result<system::Fd> openKeyDir(const std::string& dir, bool create, int64_t uid, int64_t gid) {
  Split s = splitPath(dir);
  auto parent = system::OpenDir(s.dir);
  if (!parent && create && base::IsNotExist(parent.error())) {
    TRY(base::MkdirAll(s.dir, 0700));
    parent = system::OpenDir(s.dir);
    if (parent && uid > 0 && gid > 0) chownRetry(parent->get(), uid, gid);
  }
  if (!parent) return base::Err(parent.error());
  files::AsOwner as = idsFor(uid, gid);
  return system::OpenBelow(parent->get(), s.name, create, 0700, dir);
}

// The file's lines for an edit: a missing file or directory is empty, any other failure to read
// it (a link, a pipe or anything but a regular file in the file's place, no permission, a file
// past kMaxFile) is an error.
base::Result<std::vector<std::string>> linesForEdit(const std::string& path, int64_t uid,
                                                    int64_t gid) {
  Split s = splitPath(path);
  auto dir = openKeyDir(s.dir, false, uid, gid);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return std::vector<std::string>{};
    return base::Err(dir.error());
  }
  files::AsOwner as = idsFor(uid, gid);
  int fd = ::openat(dir->get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Err(sysErr("open", path, errno));
  }
  system::Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Err(sysErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Err("{}: not a regular file", path);
  if (st.st_size > kMaxFile) return base::Err("{}: too large for a key file", path);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(sysErr("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxFile))
      return base::Err("{}: too large for a key file", path);
  }
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = base::TrimSpace(std::string_view(text).substr(pos, nl - pos));
    if (!line.empty()) out.emplace_back(line);
    pos = nl + 1;
  }
  return out;
}

}  // namespace

base::Result<ParsedKey> parseKeyLine(std::string_view line) {
  line = base::TrimSpace(line);
  std::string_view options;
  std::string_view first = line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
  if (!isKeyType(first)) {
    bool open = false;
    size_t end = optionsEnd(line, open);
    if (open) return base::Err("a double quote in the key options is not closed");
    options = line.substr(0, end);
    line = base::TrimSpace(line.substr(end));
  }
  std::vector<std::string> f = base::Fields(line);
  if (f.size() < 2 || !isKeyType(f[0]) || !base::Base64Decode(f[1]))
    return base::Err("that doesn't look like an SSH public key");
  ParsedKey k;
  if (!options.empty()) k.options = TRY(normalOptions(options));
  k.type = f[0];
  k.key = f[1];
  k.ok = true;
  for (size_t j = 2; j < f.size(); ++j) k.comment += (k.comment.empty() ? "" : " ") + f[j];
  return k;
}

ParsedKey parseSSHKey(std::string_view line) {
  auto k = parseKeyLine(line);
  return k ? *k : ParsedKey{};
}

std::vector<std::string> rawSSHLines(const std::string& path, int64_t uid, int64_t gid) {
  auto lines = linesForEdit(path, uid, gid);
  return lines ? *lines : std::vector<std::string>{};
}

std::vector<SSHKeyRow> listSSHKeys(const std::string& path, int64_t uid, int64_t gid) {
  std::vector<SSHKeyRow> rows;
  for (const std::string& line : rawSSHLines(path, uid, gid)) {
    if (line.starts_with("#")) continue;
    ParsedKey k = parseSSHKey(line);
    if (!k.ok) continue;
    std::string preview =
        k.key.size() <= 26 ? k.key : k.key.substr(0, 14) + "…" + k.key.substr(k.key.size() - 8);
    rows.push_back({.ID = k.key,
                    .Type = k.type,
                    .Options = k.options,
                    .Comment = k.comment,
                    .Preview = preview,
                    .Line = normalLine(k)});
  }
  return rows;
}

base::Result<void> addSSHKey(const std::string& path, int64_t uid, int64_t gid,
                             std::string_view pasted) {
  ParsedKey k = TRY(pastedKey(pasted));
  std::vector<std::string> lines = TRY(linesForEdit(path, uid, gid));
  for (const std::string& line : lines) {
    ParsedKey have = parseSSHKey(line);
    if (have.ok && have.key == k.key) return base::Err("this key is already installed");
  }
  lines.push_back(normalLine(k));
  return writeSSHKeys(path, uid, gid, lines);
}

base::Result<void> editSSHKey(const std::string& path, int64_t uid, int64_t gid,
                              std::string_view id, std::string_view pasted) {
  ParsedKey k = TRY(pastedKey(pasted));
  std::vector<std::string> lines = TRY(linesForEdit(path, uid, gid));
  bool found = false;
  for (std::string& line : lines) {
    ParsedKey have = parseSSHKey(line);
    if (have.ok && have.key == id) {
      line = normalLine(k);
      found = true;
    }
  }
  if (!found) return base::Err("key not found");
  return writeSSHKeys(path, uid, gid, lines);
}

base::Result<void> deleteSSHKey(const std::string& path, int64_t uid, int64_t gid,
                                std::string_view id) {
  std::vector<std::string> kept;
  for (std::string& line : TRY(linesForEdit(path, uid, gid))) {
    ParsedKey have = parseSSHKey(line);
    if (!have.ok || have.key != id) kept.push_back(std::move(line));
  }
  return writeSSHKeys(path, uid, gid, kept);
}

base::Result<void> writeSSHKeys(const std::string& path, int64_t uid, int64_t gid,
                                const std::vector<std::string>& lines) {
  Split s = splitPath(path);
  system::Fd dir = TRY(openKeyDir(s.dir, true, uid, gid));
  files::AsOwner as = idsFor(uid, gid);
  bool chown = uid > 0 || gid > 0;
  std::string content;
  for (const std::string& l : lines) content += l + "\n";

  struct stat old {};
  bool existed = ::fstatat(dir.get(), s.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) return base::Err(sysErr("stat", path, errno));
  if (existed && !S_ISREG(old.st_mode)) return base::Err(sysErr("open", path, ELOOP));

  std::string tmp = "." + s.name + ".panel-" + base::HexEncode(base::RandomBytes(6));
  int fd =
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(sysErr("open", s.dir + "/" + tmp, errno));
  system::Fd file(fd);
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::Err(sysErr(op, path, err));
  };
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(file.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fchmod(file.get(), existed ? (old.st_mode & 07777) : 0600) != 0)
    return fail("chmod", errno);
  if (chown) {
    chownRetry(file.get(), uid, gid);
  } else if (existed) {
    chownRetry(file.get(), old.st_uid, old.st_gid);
  }
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), s.name.c_str()) != 0)
    return fail("rename", errno);
  if (chown) chownRetry(dir.get(), uid, gid);
  return {};
}

}  // namespace panel::sshd
