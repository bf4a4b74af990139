#include "internal/server/ftp/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>
#include <span>

#include "internal/account/account.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/jail/cage.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

constexpr std::string_view kClamd = "/usr/sbin/clamd";
constexpr std::string_view kNoScanner =
    "Antivirus (ClamAV) is not installed — ask the administrator to enable it.";

void fail(httpd::ResponseWriter& w, const base::Error& e) { httpd::Error(w, e.message(), 400); }

std::string baseName(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The listing's order from the query: "sort" (name, size or mtime) and "dir" ("desc").
files::ListOrder listOrderOf(const httpd::Values& query, const ListSearch& search) {
  std::string sort = query.Get("sort");
  return {.Search = search.Lowered,
          .Sort = sort == "size"    ? files::ListSort::Size
                  : sort == "mtime" ? files::ListSort::MTime
                                    : files::ListSort::Name,
          .Desc = query.Get("dir") == "desc"};
}

// One page of the folder at "path": its entries the search "q" finds, in the order asked for,
// with the counts and the page numbers the explorer's pager shows. Only the page's entries are
// read in detail.
void filesList(httpd::ResponseWriter& w, httpd::Request& r, const files::Tree& t) {
  ListSearch search = listSearchOf(r);
  httpd::Values query = r.URL.Query();
  auto listing = t.Scan(query.Get("path"), listOrderOf(query, search));
  if (!listing) return fail(w, listing.error());
  Paging pager = pageOf(static_cast<int64_t>(listing->size()), query.Get("page"), kListRowsPerPage);
  std::vector<files::Entry> entries =
      listing->Slice(static_cast<size_t>(pager.from), static_cast<size_t>(pager.to));
  using namespace std::string_view_literals;
  std::string json;
  json.reserve(160 + entries.size() * 96);
  json += R"({"path":)"sv;
  base::AppendQuoteJSON(json, listing->rel());
  json += R"(,"entries":[)"sv;
  for (size_t i = 0; i < entries.size(); ++i) {
    const files::Entry& e = entries[i];
    json += i == 0 ? R"({"name":)"sv : R"(,{"name":)"sv;
    base::AppendQuoteJSON(json, e.Name);
    json += R"(,"size":)"sv;
    char digits[24];
    json.append(digits, std::to_chars(digits, digits + sizeof digits, e.Size).ptr);
    json += R"(,"mtime":)"sv;
    base::AppendQuoteJSON(json, e.MTime);
    json += e.Dir ? R"(,"dir":true})"sv : R"(,"dir":false})"sv;
  }
  json += fmt::format("],\"total\":{},\"found\":{},\"page\":{},\"pages\":{}}}", listing->total(),
                      pager.total, pager.page, pager.pages);
  writeJSONText(w, 200, json);
}

void filesRead(httpd::ResponseWriter& w, httpd::Request& r, const files::Tree& t) {
  std::string path = r.URL.Query().Get("path");
  auto fd = t.OpenFile(path);
  if (!fd) return fail(w, fd.error());
  std::string name = baseName(files::cleanRel(path));
  if (!r.URL.Query().Get("download").empty()) {
    w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
    int raw = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    return httpd::ServeFD(w, r, raw, name);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return httpd::Error(w, files::kNotAFile, 400);
  if (st.st_size > files::kEditLimit) return httpd::Error(w, "file too large to edit", 413);
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd->get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  base::Ignore(w.Write(text));
}

// The longest folder value an upload names.
constexpr size_t kMaxUploadPath = 4096;

// The rest of the current part as text, at most max bytes.
base::Result<std::string> partText(httpd::MultipartReader& parts, size_t max) {
  std::string out;
  char buf[1024];
  while (size_t n = TRY(parts.Read(buf, sizeof buf))) {
    out.append(buf, n);
    if (out.size() > max) return base::Err("multipart: message too large");
  }
  return out;
}

bool diskFull(const base::Error& e) {
  return e.code().category() == std::system_category() &&
         (e.code().value() == EDQUOT || e.code().value() == ENOSPC);
}

// Streams each file of the field "files" into the folder of the field "path", which comes
// first (as the explorer sends it), straight from the body: nothing is held in memory or a
// temporary file, and what is written is the account's, within its disk quota. spaceLeft caps
// the body; a file cut short by it, by the client or by a full disk is not kept.
void filesUpload(httpd::ResponseWriter& w, httpd::Request& r, const files::Tree& t,
                 std::optional<int64_t> spaceLeft, const i18n::Catalog& text) {
  std::string tooLarge;
  if (spaceLeft) {
    tooLarge = text.T("fm.upload_too_large", {"mb", std::to_string(*spaceLeft >> 20)});
    if (r.ContentLength > *spaceLeft + kUploadFraming) return httpd::Error(w, tooLarge, 413);
    httpd::LimitBody(r, *spaceLeft + kUploadFraming);
  }
  auto parts = r.MultipartReader();
  if (!parts) return httpd::Error(w, parts.error().message(), 400);
  std::string dir;
  for (;;) {
    auto part = parts->NextPart();
    if (!part && part.error().message() == "http: request body too large")
      return httpd::Error(w, tooLarge, 413);
    if (!part) return fail(w, part.error());
    if (!*part) break;
    if (!(*part)->IsFile) {
      if ((*part)->FormName != "path") continue;
      auto value = partText(*parts, kMaxUploadPath);
      if (!value) return fail(w, value.error());
      dir = std::move(*value);
      continue;
    }
    // A name that is not UTF-8 would make the listing unreadable: skipped as a bad name.
    if ((*part)->FormName != "files" || !base::ValidUTF8((*part)->FileName)) continue;
    std::optional<base::Error> bodyFailed;
    auto stored = t.Store(dir, (*part)->FileName, [&](char* buf, size_t n) {
      auto got = parts->Read(buf, n);
      if (!got) bodyFailed = got.error();
      return got;
    });
    if (stored) continue;
    if (bodyFailed && bodyFailed->message() == "http: request body too large")
      return httpd::Error(w, tooLarge, 413);
    if (diskFull(stored.error()))
      return httpd::Error(
          w, text.T("fm.disk_full", {"name", files::keepFileName((*part)->FileName)}), 413);
    // A broken body, outside the root or read-only stops the upload; a single bad name is
    // skipped.
    if (bodyFailed || stored.error().message() == files::kOutside ||
        stored.error().message() == files::kReadOnly)
      return fail(w, stored.error());
  }
  w.WriteHeader(204);
}

void filesAVScan(httpd::ResponseWriter& w, httpd::Request& r, const std::string& label,
                 const files::Tree& t, const StartScanFunc& scan) {
  if (r.Method != "POST") return httpd::Error(w, "POST required", 405);
  if (!scan || ::access(std::string(kClamd).c_str(), X_OK) != 0)
    return writeJSON(w, std::map<std::string, std::string>{{"error", std::string(kNoScanner)}});
  std::string rel = files::cleanRel(r.FormValue("path"));
  // The scan reads beneath the root as the tree's operations do: a path that leaves it is refused.
  if (auto entry = t.OpenEntry(rel); !entry) return fail(w, entry.error());
  std::string target = rel.empty() ? t.root().Dir : t.root().Dir + "/" + rel;
  std::string who = label.empty() ? "files" : label;
  auto id = scan(target, who, label);
  if (!id) return writeJSON(w, std::map<std::string, std::string>{{"error", id.error().message()}});
  writeJSON(w, std::map<std::string, std::string>{{"id", *id}});
}

void fileOp(httpd::ResponseWriter& w, httpd::Request& r, const files::Tree& t) {
  if (r.Method != "POST") return httpd::Error(w, "POST required", 405);
  if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
  files::OpArgs args{.Name = r.PostFormValue("name"),
                     .Dest = r.PostFormValue("dest"),
                     .Content = r.PostFormValue("content")};
  if (auto done = t.Op(r.PostFormValue("op"), r.PostFormValue("path"), args); !done)
    return fail(w, done.error());
  w.WriteHeader(204);
}

}  // namespace

tmpl::Value ToValue(const FilesView& v) {
  return tmpl::Map{
      {"IsAdmin", v.IsAdmin},   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
      {"Selected", v.Selected}, {"User", v.User},
      {"Label", v.Label},       {"Start", v.Start},
      {"Jailed", v.Jailed},     {"Have", v.Have}};
}

namespace {

// Whether the account's files are seen through its cage: it is jailed and the cage holds its
// home. An account whose cage is not built yet works on its home directly.
bool throughCage(const model::Account& a) {
  struct stat st {};
  std::string home = jail::Root(a.Username) + "/home/" + a.Username;
  return a.Jailed && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<files::Root> fileRootsFor(const model::Account& a) {
  if (a.Home.empty()) return std::nullopt;
  if (throughCage(a)) {
    std::string cage = jail::Root(a.Username);
    return files::Root{
        .Dir = cage, .Writable = cage + "/home/" + a.Username, .UID = a.UID, .GID = a.GID};
  }
  return files::Root{.Dir = a.Home, .Writable = a.Home, .UID = a.UID, .GID = a.GID};
}

std::string fileStartFor(const model::Account& a) {
  return throughCage(a) ? "home/" + a.Username : "";
}

void serveFiles(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                const std::string& label, const files::Root& root, const StartScanFunc& scan,
                PageKit& kit) {
  if (op != "list" && op != "read" && op != "avscan" && op != "upload" && op != "op")
    return httpd::NotFound(w, r);
  // No account's files are ever worked on with root's rights.
  if (root.UID <= 0 || root.GID <= 0) return httpd::NotFound(w, r);
  // A listing is the owner's work from the root's opening to its last entry, and nothing else:
  // the owner's ids are set once for all of it.
  std::optional<files::AsOwner> asOwner;
  if (op == "list") asOwner.emplace(root.UID, root.GID);
  auto tree = files::Tree::Open(root);
  if (!tree) return httpd::NotFound(w, r);
  if (op == "list") return filesList(w, r, *tree);
  if (op == "read") return filesRead(w, r, *tree);
  if (op == "avscan") return filesAVScan(w, r, label, *tree, scan);
  if (op == "upload") {
    if (r.Method != "POST") return httpd::Error(w, "POST required", 405);
    return filesUpload(w, r, *tree, kit.diskLeft(label), *i18n::For(kit.reqLang(r)));
  }
  fileOp(w, r, *tree);
}

void FilesPage::handleFilesPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  FilesView v;
  v.IsAdmin = page.IsAdmin;
  std::string account = page.User;
  if (page.IsAdmin) {
    if (auto names = deps.accounts.Names()) v.Accounts = *names;
    account = std::string(base::TrimSpace(r.URL.Query().Get("user")));
    if (account.empty() && !v.Accounts.empty()) account = v.Accounts.front();
    v.Selected = v.User = account;
  }
  if (auto a = account.empty() ? base::Result<model::Account>(base::Err("none"))
                               : deps.accounts.Get(account)) {
    if (fileRootsFor(*a)) {
      v.Have = true;
      v.Start = fileStartFor(*a);
      v.Jailed = !v.Start.empty();
      v.Label = a->Username;
    }
  }
  page.Title = "Files";
  page.Body = ToValue(v);
  deps.kit.render(w, "files", page);
}

void FilesPage::handleFilesSub(httpd::ResponseWriter& w, httpd::Request& r,
                               const auth::Session& s) {
  std::string op(std::string_view(r.URL.Path).substr(std::string_view("/app/files/").size()));
  std::string account(base::TrimSpace(r.URL.Query().Get("user")));
  if (account.empty()) account = s.User;
  if (!s.IsAdmin() && account != s.User) return httpd::Error(w, "forbidden", 403);
  auto a = deps.accounts.Get(account);
  auto root = a ? fileRootsFor(*a) : std::nullopt;
  if (!root) return httpd::NotFound(w, r);
  serveFiles(w, r, op, a->Username, *root, deps.startScan, deps.kit);
}

}  // namespace panel::server
