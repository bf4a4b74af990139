// The site editor's Files tab: the file API over the site's document root
// ("/app/sites/<id>/files/<op>") and its FTP connector ("/app/sites/<id>/ftp/<op>"), which
// lists a remote FTP folder and copies files between it and the document root. The connector
// makes one connection per request with the credentials the browser sends each time; they are
// neither stored nor logged, and account users reach only public servers.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/files/files.h"
#include "internal/files/ftp_client.h"
#include "internal/httpd/mux.h"
#include "internal/server/ftp/files.h"
#include "internal/server/respond.h"
#include "internal/server/sites/sites.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// The connector's request body.
struct ftpReq {
  std::string Host;
  int64_t Port = 0;
  std::string User, Pass, Path;
  bool IsDir = false;
  std::string Dest;
  std::vector<std::string> Names;

  template <class V>
  void fields(V& v) {
    v("Host", Host, "-", {.json = "host"});
    v("Port", Port, "-", {.json = "port"});
    v("User", User, "-", {.json = "user"});
    v("Pass", Pass, "-", {.json = "pass"});
    v("Path", Path, "-", {.json = "path"});
    v("IsDir", IsDir, "-", {.json = "isDir"});
    v("Dest", Dest, "-", {.json = "dest"});
    v("Names", Names, "-", {.json = "names"});
  }
};

constexpr int64_t kFTPBodyLimit = 1 << 20;

// The site's document root as a file root, owned by the owner's system user; none when the
// user cannot be looked up or is root (no site's files are worked on with root's rights).
std::optional<files::Root> siteRoot(const model::Site& s) {
  auto ids = system::Lookup(s.Owner);
  if (!ids || ids->UID <= 0 || ids->GID <= 0 || s.Root.empty()) return std::nullopt;
  return files::Root{.Dir = s.Root, .Writable = s.Root, .UID = ids->UID, .GID = ids->GID};
}

void plain(httpd::ResponseWriter& w, int status, std::string_view text) {
  httpd::Error(w, text, status);
}

std::string entriesJSON(const std::string& path, const std::vector<files::FTPEntry>& entries) {
  std::string json = "{\"path\":" + base::QuoteJSON(path) + ",\"entries\":[";
  bool first = true;
  for (const files::FTPEntry& e : entries) {
    if (!first) json += ',';
    first = false;
    json += "{\"name\":" + base::QuoteJSON(e.Name) + ",\"size\":" + std::to_string(e.Size) +
            ",\"mtime\":" + base::QuoteJSON(e.MTime) + ",\"dir\":" + (e.Dir ? "true" : "false") +
            "}";
  }
  return json + "]}";
}

// Whether a pull's destination lies in the site as its links resolve now: the folder itself,
// or, while it does not exist yet, the nearest of its parents that does (the pull makes the
// rest of a folder's way; a file's missing folder is the pull's own failure).
base::Result<void> pullDestInSite(const files::Tree& tree, std::string_view dest) {
  std::string rel = files::cleanRel(dest);
  for (;;) {
    auto entry = tree.OpenEntry(rel);
    if (entry) return {};
    if (rel.empty() || !base::IsNotExist(entry.error())) return base::Err(entry.error());
    size_t slash = rel.rfind('/');
    rel.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

void SitePages::handleSiteFiles(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                                const std::string& op) {
  auto root = siteRoot(s);
  if (!root) return httpd::NotFound(w, r);
  serveFiles(w, r, op, s.Owner, *root, deps.startScan, deps.kit);
}

void SitePages::handleSiteFTP(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                              const std::string& op, bool isAdmin) {
  // Every operation acts (a pull writes into the site), so only the CSRF-checked method.
  if (r.Method != "POST") return plain(w, 405, "POST required");
  httpd::LimitBody(r, kFTPBodyLimit);
  auto body = httpd::ReadAll(*r.Body);
  if (!body) return plain(w, 400, body.error().message());
  ftpReq req;
  if (auto decoded = codec::DecodeJSON(*body, req); !decoded)
    return plain(w, 400, decoded.error().message());
  if (req.Port == 0) req.Port = 21;
  if (req.Port < 1 || req.Port > 65535)
    return plain(w, 400, fmt::format("invalid port {}", req.Port));
  files::FTPDial dial{.Host = req.Host, .Port = static_cast<int>(req.Port)};
  if (!isAdmin && !base::TrimSpace(req.Host).empty()) {
    std::vector<std::string> own = system::ServerIPs();
    for (std::string& a : system::ServerIP6s()) own.push_back(std::move(a));
    auto allowed = files::ftpTargetAllowed(base::TrimSpace(req.Host), own);
    if (!allowed) return plain(w, 400, allowed.error().message());
    dial.Addrs = *allowed;
  }
  dial.User = req.User;
  dial.Pass = req.Pass;
  auto conn = files::FTPClient::Connect(dial);
  if (!conn) return plain(w, 502, "FTP: " + conn.error().message());
  auto root = siteRoot(s);
  if (!root) return httpd::NotFound(w, r);
  auto tree = files::Tree::Open(*root);
  if (!tree) return httpd::NotFound(w, r);

  if (op == "list") {
    auto entries = conn->List(req.Path);
    if (!entries) return plain(w, 502, "FTP list: " + entries.error().message());
    return writeJSONText(w, 200, entriesJSON(req.Path, *entries));
  }
  if (op == "pull") {
    if (auto dest = pullDestInSite(*tree, req.Dest); !dest)
      return plain(w, 400, dest.error().message());
    if (auto pulled = files::ftpPull(*conn, req.Path, req.IsDir, *tree, req.Dest); !pulled)
      return plain(w, 502, "FTP download: " + pulled.error().message());
    w.WriteHeader(204);
    return;
  }
  if (op == "push") {
    if (auto pushed = files::ftpRemotePush(*conn, req.Path, req.Names, *tree); !pushed)
      return plain(w, 502, "FTP upload: " + pushed.error().message());
    w.WriteHeader(204);
    return;
  }
  httpd::NotFound(w, r);
}

}  // namespace panel::server
