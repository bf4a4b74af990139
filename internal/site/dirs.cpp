#include "internal/site/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/files/files.h"
#include "internal/php/build.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"
#include "internal/system/home.h"

namespace panel::site {
namespace {

using system::Fd;
using system::FdPath;
using system::LexicallyWithin;
using system::OpenBelow;
using system::OpenDir;

// The group of the web trees: the web servers' own, else the owner's.
int64_t webGroup(int64_t ownerGID) {
  int64_t web = system::WebServerGID();
  return web >= 0 ? web : ownerGID;
}

void own(int fd, int64_t uid, int64_t gid) { (void)::fchown(fd, uid, gid); }

bool emptyDir(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return true;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return true;
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Writes name in the open directory dir through a fresh temporary file renamed over it, so a
// link planted under that name is replaced, never followed.
base::Result<void> writeIn(int dir, const std::string& name, std::string_view text, mode_t mode,
                           int64_t uid, int64_t gid) {
  std::string tmp = ".panel-" + name + ".tmp";
  (void)::unlinkat(dir, tmp.c_str(), 0);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::ErrnoError("create " + name));
  Fd f(fd);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)::unlinkat(dir, tmp.c_str(), 0);
      return base::Err(base::ErrnoError("write " + name));
    }
    done += n;
  }
  (void)::fchmod(fd, mode);
  if (uid >= 0) own(fd, uid, gid);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return base::Err(base::ErrnoError("rename " + name));
  }
  return {};
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool PathWithin(std::string_view base, std::string_view path) {
  std::string b = base::CleanPath(base);
  std::string p = base::CleanPath(path);
  if (!LexicallyWithin(b, p)) return false;
  char buf[PATH_MAX];
  if (::realpath(b.c_str(), buf) == nullptr) return false;
  std::string rb = buf;
  std::string cur = p;
  while (::realpath(cur.c_str(), buf) == nullptr) {
    std::string parent = base::CleanPath(cur + "/..");
    if (parent == cur) return false;
    cur = parent;
  }
  return LexicallyWithin(rb, buf);
}

base::Result<void> CheckRootPath(const std::string& home, const std::string& root, int64_t uid,
                                 int64_t gid) {
  std::string r = base::CleanPath(root);
  if (!system::InHome(home, r)) {
    // Every component from "/", as root: only the administrator's own links may stand there.
    std::filesystem::path cur = "/";
    for (const auto& c : std::filesystem::path(r).relative_path()) {
      cur /= c;
      struct stat st {};
      if (::lstat(cur.c_str(), &st) != 0) return {};
      if (S_ISLNK(st.st_mode) && st.st_uid != 0) {
        return base::Err("the document root {}: {} is a link of another user", r, cur.string());
      }
    }
    return {};
  }
  std::string h = base::CleanPath(home);
  files::AsOwner as(uid, gid);
  Fd homeFd = TRY(OpenDir(h));
  auto dir = OpenBelow(homeFd.get(), r.substr(h.size()), false, 0, "the document root " + r);
  if (!dir && !base::IsNotExist(dir.error())) return base::Err(dir.error());
  return {};
}

std::string WebTopOf(const std::string& home, const std::string& root) {
  std::string h = base::CleanPath(home), r = base::CleanPath(root);
  if (!system::InHome(h, r) || r == h) return "";
  std::string rest = r.substr(h.size() + 1);
  return rest.substr(0, rest.find('/'));
}

void ConfineHomeToWebTree(const std::string& home, int64_t uid, int64_t gid,
                          const std::vector<std::string>& webTops) {
  if (home.empty()) return;
  auto h = OpenDir(home);
  if (!h) return;
  // What exists is set right; nothing is made here (the site's provisioning makes it).
  base::Ignore(system::ShareHomeWithWebServer(h->get()));
  int64_t web = webGroup(gid);
  if (auto www = OpenBelow(h->get(), "www", false, 0, home + "/www")) {
    (void)::fchmod(www->get(), system::kWebTreeMode);
    own(www->get(), uid, web);
  }
  int dup = ::fcntl(h->get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  files::AsOwner as(uid, gid);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || n == "www" || n == "configs") continue;
    if (std::find(webTops.begin(), webTops.end(), n) != webTops.end()) continue;
    // Opened without following a link, and changed through that handle: a name swapped for a
    // link meanwhile changes nothing but the link, which has no mode of its own.
    Fd entry(::openat(h->get(), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry.ok() || ::fstat(entry.get(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 0007) == 0) continue;
    std::string proc = "/proc/self/fd/" + std::to_string(entry.get());
    (void)::chmod(proc.c_str(), st.st_mode & 07770);
  }
  ::closedir(d);
}

std::string CGIWrapperDir(std::string_view home) { return std::string(home) + "/configs/php/cgi"; }

std::string CGIWrapperPath(std::string_view home, std::string_view id) {
  return CGIWrapperDir(home) + "/php-cgi-" + std::string(id);
}

void EnsureHomeTraversable(const std::string& home, int64_t uid, int64_t gid) {
  if (home.empty()) return;
  auto h = OpenDir(home);
  if (!h) return;
  base::Ignore(system::ShareHomeWithWebServer(h->get()));
  int64_t web = webGroup(gid);
  auto www = OpenBelow(h->get(), "www", true, system::kWebTreeMode, home + "/www", uid, web);
  if (!www) return;
  (void)::fchmod(www->get(), system::kWebTreeMode);
  own(www->get(), uid, web);
}

std::string CGIPHPFlags(const model::PHPSettings& effective) {
  std::string out;
  for (const auto& d : effective.Directives()) out += " -d " + d.Key + "=" + base::Quote(d.Val);
  return out;
}

base::Result<void> WriteCGIWrapper(const std::string& home, int64_t uid, int64_t gid,
                                   std::string_view id, std::string_view version,
                                   const model::PHPSettings& effective) {
  auto build = php::ResolveBuild(version);
  if (!build) return base::Err("PHP {} is not installed", version);
  Fd homeFd = TRY(OpenDir(home));
  // "configs" keeps the owner the account layout gave it (root); only the wrapper's own
  // directory belongs to the account, as suEXEC wants.
  Fd configs = TRY(OpenBelow(homeFd.get(), "configs/php", true, 0751, home + "/configs/php"));
  Fd top = TRY(OpenBelow(homeFd.get(), "configs", false, 0751, home + "/configs"));
  (void)::fchmod(top.get(), 0751);
  (void)::fchmod(configs.get(), 0751);
  Fd cgi = TRY(OpenBelow(configs.get(), "cgi", true, 0751, CGIWrapperDir(home)));
  (void)::fchmod(cgi.get(), 0751);
  own(cgi.get(), uid, gid);

  std::string jailed = system::HostHome(home);
  std::string cmd = "exec ";
  if (!build->LibDir.empty()) cmd += "env LD_LIBRARY_PATH=\"" + build->LibDir + "\" ";
  cmd += build->CGI + " -d open_basedir=\"" + jailed + "/:/tmp/\" -d cgi.fix_pathinfo=1" +
         CGIPHPFlags(effective) + " \"$@\"\n";
  std::string text =
      "#!/bin/sh\n# Generated by Panel — suEXEC php-cgi wrapper. DO NOT EDIT.\n" + cmd;
  return writeIn(cgi.get(), "php-cgi-" + std::string(id), text, 0755, uid, gid);
}

void ProvisionCGIWrapper(const model::Site& s, const std::string& home, int64_t uid, int64_t gid,
                         base::Writer& log, const model::PHPSettings& defaults) {
  if (s.Backend.Type != "php-fpm" || s.Backend.PHPHandler != "cgi" ||
      s.Backend.PHPVersion.empty()) {
    return;
  }
  auto r =
      WriteCGIWrapper(home, uid, gid, s.ID, s.Backend.PHPVersion, s.PHP.WithDefaults(defaults));
  if (!r) (void)log.Write("!! cgi wrapper: " + r.error().message() + "\n");
}

base::Result<void> ProvisionSiteDir(const model::Site& s, base::Writer& log,
                                    const model::PHPSettings& defaults) {
  auto ids = TRY(system::Lookup(s.Owner));
  const std::string& home = ids.Home;
  EnsureHomeTraversable(home, ids.UID, ids.GID);
  // The document root and what is made on the way to it: the owner's, readable by the web
  // servers' group and by no other account. A root outside the home, which only an
  // administrator can set (a shared tree, or a mistyped system directory), is never made,
  // handed to the account or opened up: it must exist and stays as it is.
  int64_t web = webGroup(ids.GID);
  bool inside = system::InHome(home, s.Root);
  Fd root;
  if (inside) {
    root = TRY(system::MakeDirInHome(home, s.Root, system::kWebTreeMode, ids.UID, web));
    (void)::fchmod(root.get(), system::kWebTreeMode);
    own(root.get(), ids.UID, web);
  } else {
    struct stat st {};
    std::string clean = base::CleanPath(s.Root);
    if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Err("the document root {} is outside the home of {} and is not a directory",
                       clean, s.Owner);
    }
  }
  if (!home.empty()) {
    if (auto h = OpenDir(home)) {
      if (auto tmp = OpenBelow(h->get(), "tmp", true, 0700, home + "/tmp")) {
        own(tmp->get(), ids.UID, ids.GID);
      }
    }
  }
  if (!s.Logs.Access.empty()) {
    std::string dir = s.Logs.Access.substr(0, s.Logs.Access.rfind('/'));
    // The log directory belongs to root (the account may only read it).
    if (!dir.empty() && !LexicallyWithin(base::CleanPath(home), base::CleanPath(dir))) {
      (void)base::MkdirAll(dir, 0750);
    }
  }
  ProvisionCGIWrapper(s, home, ids.UID, ids.GID, log, defaults);
  if (inside && emptyDir(root.get())) {
    (void)writeIn(root.get(), "index.html", PlaceholderPage(s.Domain), 0644, ids.UID, ids.GID);
  }
  return {};
}

std::string PlaceholderPage(std::string_view domain) {
  std::string d = htmlEscape(domain);
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark light">
<title>)" +
         d + R"( is live</title>
<style>
  :root { color-scheme: dark light; }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center;
         background: #0f1115; color: #e6e8ee;
         font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  .card { max-width: 32rem; margin: 1.5rem; padding: 2.5rem 2rem; text-align: center;
          background: #181b22; border: 1px solid #2a2f3a; border-radius: 16px; }
  .badge { width: 56px; height: 56px; margin: 0 auto 1.25rem; border-radius: 12px;
           background: linear-gradient(135deg, #4f8cff, #7b5cff); }
  h1 { margin: 0 0 .75rem; font-size: 1.6rem; font-weight: 600; }
  h1 em { font-style: normal; color: #8fb3ff; }
  p { margin: 0 0 .75rem; }
  .hint { font-size: .875rem; color: #9aa3b2; }
  code { padding: .1em .35em; border-radius: 4px; background: #232834; }
  @media (prefers-color-scheme: light) {
    body { background: #f4f6fa; color: #1b1f27; }
    .card { background: #fff; border-color: #dde2ea; }
    h1 em { color: #2f5fd0; }
    .hint { color: #5b6474; }
    code { background: #eef1f6; }
  }
</style>
</head>
<body>
<main class="card">
  <div class="badge" aria-hidden="true"></div>
  <h1><em>)" +
         d + R"(</em> is live</h1>
  <p>Your site is up and hosted. Replace this page with your own content.</p>
  <p class="hint">Upload your files, or drop an <code>index.html</code> or <code>index.php</code> into this directory.</p>
</main>
</body>
</html>
)";
}

}  // namespace panel::site
