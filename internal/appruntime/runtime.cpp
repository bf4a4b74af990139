// The runtime catalogue and the installer of runtime series.

#include "internal/appruntime/runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/httpc/client.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::appruntime {

namespace fs = std::filesystem;

namespace {

// Reads a version part as a number. Empty text, any character that is not a digit and values above
// 2^40 all give 0, so callers cannot tell these from a real 0.
int64_t wholeNumber(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Checked after each digit, so n is at most 2^40 before the next multiplication by ten and
    // cannot overflow.
    if (n > (int64_t(1) << 40)) return 0;
  }
  return n;
}

// Empty pieces are kept: "3.12" gives two parts, "3." gives "3" and "", and empty text gives one
// empty part. The parts are views into s, whose text must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A text member of a JSON object; empty when missing or of another type.
std::string textOf(const nlohmann::json& o, const char* key) {
  // The type check matters because get would throw on a number or null, and the catalogue text
  // comes from a remote server.
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool validKey(std::string_view key) { return key == "node" || key == "python"; }

// Errors are dropped; Install uses this to clear a patch directory, where a later step reports
// what really stands in the way.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

Sources Sources::From(const config::ApplicationsConfig& apps) {
  Sources s;
  // An empty setting leaves the default of Sources in place. Trailing slashes come off NodeDist
  // because paths such as "/dist/index.json" are appended to it; PythonRelease is requested as it
  // stands.
  if (!apps.NodeDistURL.empty()) s.NodeDist = apps.NodeDistURL;
  if (!apps.PythonReleaseURL.empty()) s.PythonRelease = apps.PythonReleaseURL;
  while (!s.NodeDist.empty() && s.NodeDist.back() == '/') s.NodeDist.pop_back();
  return s;
}

std::string DisplayName(std::string_view key) { return key == "node" ? "Node.js" : "Python"; }

// Compares versions part by part as numbers, so "3.9" comes before "3.10", which plain text order
// would reverse. When the shared parts are equal the shorter version is the lesser: "3.12" before
// "3.12.0".
bool less(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = wholeNumber(pa[i]), y = wholeNumber(pb[i]);
    if (x != y) return x < y;
  }
  return pa.size() < pb.size();
}

// Lists the series newest first. The map orders its keys as text, with "3.10" ahead of "3.9",
// hence the sort by less with its arguments swapped.
std::vector<Series> mapSeries(const std::map<std::string, Series>& m) {
  std::vector<Series> out;
  for (const auto& [_, s] : m) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Series& x, const Series& y) {
    return less(y.Series + ".0", x.Series + ".0");
  });
  return out;
}

namespace {

// The run of digits that starts s, taken off it; empty when s starts with no digit.
std::string_view takeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// Whether s starts with c, which it then loses.
bool takeChar(std::string_view& s, char c) {
  if (!s.starts_with(c)) return false;
  s.remove_prefix(1);
  return true;
}

// The major, minor and patch version of a CPython archive for x86-64 Linux, named as
// "cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz"; nullopt for any other.
std::optional<std::array<std::string_view, 3>> linuxCPython(std::string_view name) {
  constexpr std::string_view kPrefix = "cpython-";
  constexpr std::string_view kSuffix = "-x86_64-unknown-linux-gnu-install_only.tar.gz";
  // The length check comes first so that prefix and suffix cannot overlap; otherwise the length of
  // the middle part, computed below, could wrap below zero.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view v = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::array<std::string_view, 3> version;
  // For "3.12.7+20241016" the rounds take "3" and ".", "12" and ".", then "7" and "+", leaving the
  // date. A prerelease such as "3.13.0rc1+20241016" fails in the last round, where "r" stands in
  // place of "+".
  for (size_t i = 0; i < version.size(); ++i) {
    version[i] = takeDigits(v);
    if (version[i].empty() || !takeChar(v, i + 1 < version.size() ? '.' : '+')) {
      return std::nullopt;
    }
  }
  // The build's date, and nothing after it.
  if (takeDigits(v).empty() || !v.empty()) return std::nullopt;
  return version;
}

}  // namespace

bool validVersion(std::string_view v) {
  for (int part = 0; part < 3; ++part) {
    if (takeDigits(v).empty()) return false;
    if (v.empty()) return true;
    if (!takeChar(v, '.')) return false;
  }
  return false;
}

// Turns a release's asset list into the newest patch of each series. JSON that does not parse is
// an error, but a document without an "assets" array gives an empty list.
base::Result<std::vector<Series>> pythonCatalog(std::string_view body) {
  nlohmann::json j;
  try {
    j = base::ParseJSONText(body);
  } catch (const std::exception& e) {
    return base::Err("decode release: {}", e.what());
  }
  std::map<std::string, Series> m;
  // Published checksums: "<asset>.sha256" files beside the archives, or one SHA256SUMS list.
  std::map<std::string, std::string> sumFiles;
  std::string sumsList;
  const auto& assets = j.is_object() && j.contains("assets") && j["assets"].is_array()
                           ? j["assets"]
                           : nlohmann::json::array();
  // The checksum files need a pass of their own, since an archive may be listed ahead of its
  // checksum. Dropping the 7 characters of ".sha256" leaves the archive's name as the key.
  for (const auto& a : assets) {
    if (!a.is_object()) continue;
    std::string name = textOf(a, "name"), url = textOf(a, "browser_download_url");
    if (name.ends_with(".sha256")) sumFiles[name.substr(0, name.size() - 7)] = url;
    if (name == "SHA256SUMS") sumsList = url;
  }
  for (const auto& a : assets) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string()) continue;
    std::string name = a["name"];
    auto version = linuxCPython(name);
    if (!version) continue;
    std::string series = fmt::format("{}.{}", (*version)[0], (*version)[1]);
    std::string patch = fmt::format("{}.{}", series, (*version)[2]);
    auto known = m.find(series);
    // The highest patch of a series wins whatever the order of the assets: 3.12.7 replaces 3.12.4,
    // and a second 3.12.7 is passed over.
    if (known != m.end() && !less(known->second.LatestPatch, patch)) continue;
    std::string url = textOf(a, "browser_download_url");
    auto sum = sumFiles.find(name);
    // An archive's own checksum file is preferred to the common list. With neither, the checksum
    // URL stays empty and Install refuses the series.
    m[series] = Series{series, patch, url, "", sum != sumFiles.end() ? sum->second : sumsList};
  }
  std::vector<Series> out;
  for (auto& s : mapSeries(m)) {
    // Series below 3.9 are left out. The ".0" gives both sides three parts, so 3.9 compares as
    // equal to the limit and stays.
    if (!less(s.Series + ".0", "3.9.0")) out.push_back(std::move(s));
  }
  return out;
}

// Builds the newest patch of each major version from the release index. The URLs are put together
// from dist, which must not end in a slash, and nothing checks here that the files exist.
base::Result<std::vector<Series>> nodeCatalog(std::string_view body, std::string_view dist) {
  nlohmann::json j;
  try {
    j = base::ParseJSONText(body);
  } catch (const std::exception& e) {
    return base::Err("decode index: {}", e.what());
  }
  if (!j.is_array()) return base::Err("decode index: not an array");
  std::map<std::string, Series> m;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("version") || !e["version"].is_string()) continue;
    std::string v = e["version"];
    if (v.starts_with("v")) v.erase(0, 1);
    auto parts = splitDots(v);
    // Three parts are required because the first alone names the series: "22.11.0" belongs to
    // series "22".
    if (parts.size() != 3) continue;
    std::string series(parts[0]);
    std::string lts;
    // The index has false in "lts" for releases without long-term support, so only a string is
    // taken as the name.
    if (e.contains("lts") && e["lts"].is_string()) lts = e["lts"];
    auto known = m.find(series);
    if (known != m.end() && !less(known->second.LatestPatch, v)) continue;
    m[series] = Series{series, v, fmt::format("{}/dist/v{}/node-v{}-linux-x64.tar.xz", dist, v, v),
                       lts, fmt::format("{}/dist/v{}/SHASUMS256.txt", dist, v)};
  }
  std::vector<Series> out;
  for (auto& s : mapSeries(m)) {
    // Majors from 18 up are kept. A major that is not a number reads as 0 and drops out too.
    if (wholeNumber(s.Series) > 17) out.push_back(std::move(s));
  }
  return out;
}

// The 25 seconds bound the whole exchange, redirects included. Any final status other than 200 is
// an error, so an error page does not reach the JSON parsers.
base::Result<std::string> httpJSON(const std::string& url) {
  httpc::Client client({.timeouts = {.total = std::chrono::seconds(25)},
                        .followRedirects = true,
                        .maxRedirects = 10,
                        .userAgent = "brelvane-panel"});
  httpc::Request req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto resp = TRY(client.Do(req));
  if (resp.status != 200) return base::Err("{}: HTTP {}", url, resp.status);
  return std::move(resp.body);
}

Catalogs::Catalogs(std::function<Sources()> sources)
    : fetch([sources =
                 std::move(sources)](std::string_view key) -> base::Result<std::vector<Series>> {
        // Sources are asked for on each fetch, so a changed URL is used from the next fetch on,
        // though a cached list may still be served until then.
        Sources s = sources();
        if (key == "node") {
          std::string body = TRY(httpJSON(s.NodeDist + "/dist/index.json"));
          return nodeCatalog(body, s.NodeDist);
        }
        // Catalog has already turned away unknown keys, so what is not "node" is "python" here.
        std::string body = TRY(httpJSON(s.PythonRelease));
        return pythonCatalog(body);
      }),
      clock([] { return std::chrono::system_clock::now(); }) {}

Catalogs::Catalogs(Fetch fetch, Clock clock) : fetch(std::move(fetch)), clock(std::move(clock)) {}

// Serves a list for up to an hour after its fetch, unless refresh is set. When a fetch fails, the
// result carries both the error and the last good list, if there is one, so callers must look at
// both.
CatalogResult Catalogs::Catalog(std::string_view key, bool refresh) {
  if (!validKey(key)) return {{}, base::Err("unknown runtime {}", base::Quote(key))};
  std::string k(key);
  {
    std::lock_guard lock(mu);
    auto it = cache.find(k);
    if (!refresh && it != cache.end() && clock() - it->second.at < std::chrono::hours(1)) {
      return {it->second.list, {}};
    }
  }
  // The lock is not held during the fetch, so a slow server does not block callers that can be
  // served from the cache. Two callers may therefore fetch the same key at once; the later one to
  // finish sets the entry.
  auto got = fetch(key);
  std::lock_guard lock(mu);
  if (!got) {
    auto it = cache.find(k);
    // The old entry keeps its time, so a failed fetch does not make a stale list count as fresh.
    return {it != cache.end() ? it->second.list : std::vector<Series>{},
            tl::unexpected(got.error())};
  }
  cache[k] = entry{clock(), *got};
  return {*got, {}};
}

std::string InterpreterPath(const std::string& dir, std::string_view key) {
  return dir + (key == "python" ? "/bin/python3" : "/bin/node");
}

// Names the directory of one patch, such as "cpython-3.12.7" or "node-22.11.0". Install and Remove
// must both use it, and it also serves as the target of the series link.
std::string PatchDirName(std::string_view key, std::string_view patch) {
  return fmt::format("{}{}", key == "python" ? "cpython-" : "node-", patch);
}

// Finds the SHA-256 of name in either published form: a file holding nothing but the sum, or lines
// of sum and file name. Returns empty text when there is no match, which Install treats as a
// refusal.
std::string publishedSum(std::string_view list, std::string_view name) {
  auto isHex = [](std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  };
  std::string_view only = base::TrimSpace(list);
  // A bare sum carries no file name, so it is taken to belong to whatever name was asked for.
  if (isHex(only)) return lower(only);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    std::string_view ln =
        base::TrimSpace(list.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? list.size() : nl + 1;
    size_t sp = ln.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    // A line such as "<sum>  *./a.tar.xz" splits at the first blank, and trimming takes the second
    // one; the marker and "./" then come off, leaving "a.tar.xz" to compare.
    std::string_view sum = ln.substr(0, sp), file = base::TrimSpace(ln.substr(sp));
    if (file.starts_with("*")) file.remove_prefix(1);  // binary-mode marker
    if (file.starts_with("./")) file.remove_prefix(2);
    // The name must match in full, as lists also cover archives for other platforms. The sum is
    // lowercased because Install compares it as text.
    if (file == name && isHex(sum)) return lower(sum);
  }
  return "";
}

// Switches link to target in one step: the new link is made under a temporary name and renamed
// over the old one, so a reader finds either the old target or the new one. A leftover temporary
// link goes first, as symlink fails on an existing path.
base::Result<void> repoint(const std::string& link, const std::string& target) {
  std::string tmp = link + ".tmp";
  (void)::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return base::Err(base::ErrnoError("symlink " + tmp));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    return base::Err(base::ErrnoError("rename " + tmp));
  }
  return {};
}

// Downloads, verifies, unpacks and tries out one patch, and only then points the series link at
// it. Each failure returns before that last step, so the link is not moved to a patch that did not
// pass.
base::Result<void> Install(const std::string& root, std::string_view key, base::Writer& log,
                           std::string_view series, std::string_view patch, std::string_view url,
                           std::string_view sumsURL) {
  if (!validKey(key)) return base::Err("unknown runtime {}", base::Quote(key));
  if (!validVersion(series)) return base::Err("invalid series {}", base::Quote(series));
  if (!validVersion(patch)) return base::Err("invalid version {}", base::Quote(patch));
  if (url.empty()) return base::Err("no download URL for {} {}", key, series);
  if (sumsURL.empty()) {
    return base::Err("no published checksum for {} {}: the archive is not used", key, patch);
  }
  auto logf = [&](const std::string& s) { base::Ignore(log.Write("==> " + s + "\n")); };
  std::string rtDir = fmt::format("{}/{}", root, key);
  TRY(base::MkdirAll(rtDir, 0755));
  std::string patchDir = rtDir + "/" + PatchDirName(key, patch);
  std::string download = rtDir + "/.download.tmp";
  // Removes the download on every way out of the function, whether it fails or succeeds.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)::unlink(path.c_str()); }
  } cleanup{download};

  logf(fmt::format("downloading {} {}", key, patch));
  TRY_WRAP(
      system::RunStream(log, "curl", {"-fSL", "--retry", "3", "-o", download, std::string(url)}),
      "download failed");
  // The archive is used only when it is the one its project published.
  auto sums = system::RunOutput("curl", {"-fsSL", "--retry", "3", std::string(sumsURL)});
  if (!sums) return base::Err(sums.error().Wrap("checksum download failed"));
  // Takes what follows the last slash, which is the name that the checksum list uses. In a URL
  // without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is taken.
  std::string name(url.substr(url.rfind('/') + 1));
  std::string want = publishedSum(*sums, name);
  if (want.empty()) return base::Err("no published checksum for {}", name);
  std::string data = TRY(base::ReadFile(download));
  std::string got = base::HexEncode(base::SHA256(data));
  // Gives the archive's memory back before tar and the interpreter run; clear alone would keep the
  // capacity.
  data.clear();
  data.shrink_to_fit();
  if (got != want) {
    return base::Err("checksum mismatch for {}: got {}, published {}", name, got, want);
  }
  logf("checksum verified (SHA-256 " + got + ")");

  // Starts from an empty directory, so files of an earlier or broken install of the same patch do
  // not mix with the new ones.
  removeAll(patchDir);
  TRY(base::MkdirAll(patchDir, 0755));
  logf("extracting to " + patchDir);
  // The archive holds everything under one top directory, which strip-components drops so that bin
  // lands directly in patchDir. Ownership and permission bits are not taken over from the archive
  // as they stand.
  auto extracted = system::RunStream(log, "tar",
                                     {"-xf", download, "--strip-components=1", "--no-same-owner",
                                      "--no-same-permissions", "-C", patchDir});
  if (!extracted) {
    removeAll(patchDir);
    return base::Err(extracted.error().Wrap("extract failed"));
  }
  // The new interpreter's first run is nobody's.
  auto nobody = system::Lookup("nobody");
  if (!nobody) return base::Err(nobody.error().Wrap("installed runtime does not run"));
  // Running --version proves that the interpreter works on this host, for example that its shared
  // libraries are found. User, group and supplementary groups are all dropped, so the first run
  // has no root rights.
  auto version =
      system::RunOutput("setpriv", {"--reuid=" + std::to_string(nobody->UID),
                                    "--regid=" + std::to_string(nobody->GID), "--clear-groups",
                                    "--", InterpreterPath(patchDir, key), "--version"});
  if (!version) return base::Err(version.error().Wrap("installed runtime does not run"));
  base::Ignore(log.Write("==> " + *version));
  // The target is relative, as link and patch directory share rtDir: "3.12" points to
  // "cpython-3.12.7".
  TRY(repoint(fmt::format("{}/{}", rtDir, series), PatchDirName(key, patch)));
  logf(fmt::format("{} {} ready (series {} -> {})", key, patch, series, patch));
  return {};
}

// The series link goes before the directory, and its absence is no error, so a removal that
// stopped halfway can be repeated. An empty patch removes only the link.
base::Result<void> Remove(const std::string& root, std::string_view key, std::string_view series,
                          std::string_view patch, base::Writer& log) {
  if (!validKey(key)) return base::Err("unknown runtime {}", base::Quote(key));
  if (!validVersion(series)) return base::Err("invalid series {}", base::Quote(series));
  if (!patch.empty() && !validVersion(patch)) {
    return base::Err("invalid version {}", base::Quote(patch));
  }
  std::string rtDir = fmt::format("{}/{}", root, key);
  (void)::unlink(fmt::format("{}/{}", rtDir, series).c_str());
  // An empty patch must not get this far, as the path would then end in a bare "node-" or
  // "cpython-".
  if (!patch.empty()) {
    std::error_code ec;
    fs::remove_all(rtDir + "/" + PatchDirName(key, patch), ec);
    if (ec) return base::Err("remove {}: {}", PatchDirName(key, patch), ec.message());
  }
  base::Ignore(log.Write(fmt::format("==> removed {} series {}\n", key, series)));
  return {};
}

// The global switch, the runtime's own switch and the plan must all agree; an unknown runtime is
// refused.
bool appAllowedFor(const config::ApplicationsConfig& apps, const model::Plan& plan,
                   std::string_view runtime) {
  if (!apps.Enabled) return false;
  if (runtime == "node") return apps.Node.Enabled && plan.AllowNode;
  if (runtime == "python") return apps.Python.Enabled && plan.AllowPython;
  return false;
}

// Any key other than "node" selects Python, so callers check the key first. The reference points
// into c and lives no longer than it.
config::RuntimeConfig& runtimePtrOf(config::Config& c, std::string_view key) {
  return key == "node" ? c.Applications.Node : c.Applications.Python;
}

// Updates the patch in place when the series is known and appends it otherwise, so repeated
// installs of a series leave one entry.
void recordSeries(config::Config& c, std::string_view key, std::string_view series,
                  std::string_view patch) {
  auto& list = runtimePtrOf(c, key).Series;
  for (auto& s : list) {
    if (s.Series == series) {
      s.Patch = std::string(patch);
      return;
    }
  }
  list.push_back({std::string(series), std::string(patch)});
}

// Does nothing when the series is not recorded. Only the configuration changes here; the files are
// Remove's task.
void forgetSeries(config::Config& c, std::string_view key, std::string_view series) {
  auto& list = runtimePtrOf(c, key).Series;
  std::erase_if(list, [&](const config::InstalledSeries& s) { return s.Series == series; });
}

}  // namespace panel::appruntime
