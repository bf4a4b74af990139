/*
 * Builds one parsed template set per interface language and renders pages from it. BaseFuncs
 * supplies the functions that need no language, and addLanguageFuncs binds the translating ones to
 * a catalog. build() reads the template files once, parses them for each available language and
 * hands the result to Reload(), which swaps it in under the lock. Execute() and ExecuteText() get
 * their set from setFor(), which first reloads in development mode or when the catalogs have
 * changed; both Render() overloads go through Execute(). Sets are held by shared pointer, so a
 * render under way keeps its set across a swap.
 */
#include "internal/web/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/go_format.h"
#include "internal/i18n/i18n.h"
#include "internal/web/refusal.h"
#include "internal/web/views.h"

namespace panel::web {
namespace {

using tmpl::Value;
using Args = std::span<const Value>;

// The longest list seq will make. A larger count gives an empty list, not an error and not a
// shortened one.
constexpr int64_t kMaxSeq = 200;

// Fails unless exactly n arguments came. Callers run it through TRY before they index args, which
// keeps a[0] and a[1] in range.
base::Result<void> wantArgs(std::string_view fn, Args args, size_t n) {
  if (args.size() != n) {
    return base::Err("wrong number of args for {}: want {} got {}", fn, n, args.size());
  }
  return {};
}

// A float is cut toward zero, so 2.9 counts as 2. Text is refused even when it spells a number.
base::Result<int64_t> intArg(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kFloat:
      return static_cast<int64_t>(v.AsFloat());
    default:
      return base::Err("{}: want an integer, got {}", fn, v.TypeName());
  }
}

// The substitution arguments of t and tn: strings as they are, other values in their default
// text form.
std::vector<std::string> textArgs(Args args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const Value& v : args) out.push_back(v.IsText() ? v.AsString() : v.Text());
  return out;
}

// The views point into the given strings, so the vector must outlive their use; t and tn keep
// theirs in a local for that reason.
std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

// An allowance of zero or less means unlimited and shows as ∞, so 500 of 0 reads "500 B / ∞".
std::string usedAllowed(int64_t used, int64_t allowed) {
  if (allowed <= 0) return base::humanBytes(used) + " / ∞";
  return base::humanBytes(used) + " / " + base::humanBytes(allowed);
}

// Gives "over" from the full allowance on, "near" from nine tenths of it, and otherwise nothing.
// With 100 allowed, 90 is near (900 >= 900) and 89 is not (890 < 900).
std::string usageClass(int64_t used, int64_t allowed) {
  if (allowed <= 0) return "";
  // Tested before "near", because a full quota passes the nine-tenths test as well.
  if (used >= allowed) return "over";
  // In 128 bits so that large quotas cannot overflow the comparison.
  if (static_cast<__int128>(used) * 10 >= static_cast<__int128>(allowed) * 9) return "near";
  return "";
}

// Decides when default falls back. False, a float zero and an empty list count as values and are
// kept; null, missing, integer zero and the empty string do not.
bool isDefaultEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kMissing:
      return true;
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kString:
      return v.AsString().empty();
    default:
      return false;
  }
}

const std::set<std::string, std::less<>>& jailkitSections() {
  // Allocated once and never freed, so no destructor runs at exit and the returned reference stays
  // valid for threads still rendering then.
  static const auto* names = new std::set<std::string, std::less<>>{
      "basicshell", "extendedshell",     "netutils", "netbasics", "ssh", "openssh", "sftp",
      "scp",        "editors",           "perl",     "python",    "git", "jk_lsh",  "logbasics",
      "terminfo",   "midnightcommander", "rsync",    "apachephp", "php", "mysql",   "imagemagick",
      "ghostscript"};
  return *names;
}

}  // namespace

std::string AssetVer(const embed::FS& statics) {
  uint32_t crc = 0;
  for (const char* name : {"app.css", "app.js", "htmx.min.js", "alpine.min.js"}) {
    // Each file continues the checksum of those before it, so the order of the names is part of
    // the result. A file that does not open leaves crc as it was, and with none at all the version
    // is 00000000.
    if (auto f = statics.Open(name)) crc = base::CRC32(f->data(), crc);
  }
  return fmt::format("{:08x}", crc);
}

tmpl::FuncMap BaseFuncs(std::string assetVersion) {
  tmpl::FuncMap m;
  // The value is made once and captured; each call returns a copy of it.
  m["assetVer"] = [v = Value(std::move(assetVersion))](Args) -> base::Result<Value> { return v; };
  m["pickSelectMax"] = [](Args) -> base::Result<Value> {
    return static_cast<int64_t>(kPickSelectMax);
  };
  m["hbytes"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("hbytes", a, 1));
    return base::humanBytes(TRY(intArg("hbytes", a[0])));
  };
  m["verBuild"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("verBuild", a, 1));
    return VerBuild(a[0].IsText() ? a[0].AsString() : a[0].Text());
  };
  m["dict"] = tmpl::Dict;
  m["attrs"] = tmpl::Attrs;
  m["scriptAttrs"] = tmpl::ScriptAttrs;
  m["usedAllowed"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("usedAllowed", a, 2));
    return usedAllowed(TRY(intArg("usedAllowed", a[0])), TRY(intArg("usedAllowed", a[1])));
  };
  m["usageClass"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("usageClass", a, 2));
    return usageClass(TRY(intArg("usageClass", a[0])), TRY(intArg("usageClass", a[1])));
  };
  m["has"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("has", a, 2));
    // A first argument that is no list, or a needle that is no text, answers false instead of
    // failing the render. The comparison below is exact, so "A" is not found in a list holding
    // "a".
    if (a[0].kind() != Value::Kind::kList || !a[1].IsText()) return false;
    const auto& list = a[0].AsList();
    return std::any_of(list.begin(), list.end(), [&](const Value& v) {
      return v.IsText() && v.AsString() == a[1].AsString();
    });
  };
  m["toJSON"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("toJSON", a, 1));
    std::string out;
    // Replaces whatever was appended before the failure, so the script gets a valid literal and
    // not half a value.
    if (!a[0].AppendJSON(out)) out = "null";
    return Value::JS(std::move(out));
  };
  m["weekdayNames"] = [](Args) -> base::Result<Value> {
    return tmpl::List{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  };
  m["default"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("default", a, 2));
    // The fallback comes first and the value second: default "x" 0 gives "x", while default "x"
    // false gives false.
    return isDefaultEmpty(a[1]) ? a[0] : a[1];
  };
  m["seq"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("seq", a, 1));
    // A count that is not an integer, is negative or exceeds kMaxSeq gives an empty list, so a
    // range over it simply does nothing.
    if (a[0].kind() != Value::Kind::kInt || a[0].AsInt() < 0 || a[0].AsInt() > kMaxSeq) {
      return tmpl::List{};
    }
    // Only the length matters here: the elements are blank and exist to be counted by a range.
    return tmpl::List(static_cast<size_t>(a[0].AsInt()));
  };
  m["add"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("add", a, 2));
    return TRY(intArg("add", a[0])) + TRY(intArg("add", a[1]));
  };
  m["list"] = [](Args a) -> base::Result<Value> { return tmpl::List(a.begin(), a.end()); };
  m["query"] = tmpl::Query;
  // A refusal split into the page's words ("text") and the tool's own lines ("detail").
  m["refusal"] = [](Args a) -> base::Result<Value> {
    TRY(wantArgs("refusal", a, 1));
    Refusal r = SplitRefusal(a[0].IsText() ? a[0].AsString() : a[0].Text());
    tmpl::Map out;
    out.insert_or_assign("text", std::move(r.text));
    out.insert_or_assign("detail", std::move(r.detail));
    return out;
  };
  return m;
}

namespace {

// Adds t, tn, jkDesc and i18nJS over catalog.
void addLanguageFuncs(tmpl::FuncMap& m, const std::shared_ptr<const i18n::Catalog>& catalog) {
  // The lambda holds its own share of the catalog, so the catalog lives as long as the function
  // map or a copy of it does.
  m["t"] = [catalog](Args a) -> base::Result<Value> {
    if (a.empty()) return base::Err("wrong number of args for t: want at least 1 got 0");
    // Without a name and value pair there is nothing to fill in: the message is the catalog's
    // own text, shared rather than copied.
    if (a.size() < 3 && a[0].IsText()) {
      // A key the catalog cannot share falls through to T below. That is also how an unknown key
      // such as "no.such" comes to be shown as itself.
      if (auto text = catalog->Shared(a[0].AsString())) return Value(std::move(text));
    }
    std::vector<std::string> rest = textArgs(a.subspan(1));
    std::string key = textArgs(a.first(1))[0];
    return catalog->T(key, views(rest));
  };
  m["tn"] = [catalog](Args a) -> base::Result<Value> {
    if (a.size() < 2) {
      return base::Err("wrong number of args for tn: want at least 2 got {}", a.size());
    }
    // The count comes right after the key and is passed to N apart from the name and value pairs,
    // which start at the third argument.
    int64_t count = TRY(intArg("tn", a[1]));
    std::vector<std::string> rest = textArgs(a.subspan(2));
    std::string key = textArgs(a.first(1))[0];
    return catalog->N(key, count, views(rest));
  };
  m["jkDesc"] = [catalog](Args a) -> base::Result<Value> {
    TRY(wantArgs("jkDesc", a, 1));
    // Names outside the list give an empty string. Looking them up would print the bare key, since
    // T answers a missing key with the key.
    if (!a[0].IsText() || !jailkitSections().contains(a[0].AsString())) return std::string();
    return catalog->T("jk." + a[0].AsString());
  };
  m["i18nJS"] = [catalog](Args) -> base::Result<Value> { return Value::JS(catalog->ClientJSON()); };
}

}  // namespace

tmpl::FuncMap FuncsFor(std::shared_ptr<const i18n::Catalog> catalog, std::string assetVersion) {
  tmpl::FuncMap m = BaseFuncs(std::move(assetVersion));
  addLanguageFuncs(m, catalog);
  return m;
}

namespace {

// The functions of a language's set whose value depends on their arguments alone while the
// set lives: the asset version, the language's catalog (the sets are rebuilt when the
// catalogs are reloaded), and the makers of maps, lists, attributes and links.
const std::vector<std::string>& constantFuncs() {
  static const auto* names = new std::vector<std::string>{
      "assetVer", "attrs", "dict", "i18nJS", "jkDesc", "list", "pickSelectMax", "query", "t", "tn"};
  return *names;
}

}  // namespace

// Works on a local Built and leaves current alone, so a failure at any step costs nothing but the
// attempt.
base::Result<Renderer::Built> Renderer::build() const {
  Built next;
  // Read first: catalogs published while the sets are built make them look stale, never new.
  next.catalogs = i18n::Generation();
  next.assetVer = AssetVer(*sources.statics);
  // The texts are read once and parsed for each language, so the sets of one build come from the
  // same contents even if the files change meanwhile.
  std::vector<std::pair<std::string, std::string>> files;
  for (const embed::FileInfo& info : TRY(sources.templates->ReadDir("."))) {
    if (info.isDir || !info.name.ends_with(".html")) continue;
    files.emplace_back(info.name, TRY(sources.templates->ReadFile(info.name)));
  }
  for (const std::string& code : i18n::Available()) {
    // The set holds its catalog: the sets are rebuilt when the catalogs are, and a call reads
    // it without the look-up and the shared count that every page's threads would contend for.
    auto set = std::make_shared<tmpl::Set>(
        tmpl::Mode::kHTML, FuncsFor(i18n::For(code), next.assetVer), constantFuncs());
    // One template that does not parse fails the build for every language; there is no partial
    // result.
    for (const auto& [name, text] : files) TRY(set->Parse(name, text));
    next.sets.emplace(code, std::move(set));
  }
  // English must be there because setFor falls back to it for an unknown language.
  if (!next.sets.contains("en")) return base::Err("i18n: English template set failed to parse");
  return next;
}

// Builds before taking the lock, so renders go on with the old sets while the files are read and
// parsed. The lock covers the swap alone.
base::Result<void> Renderer::Reload() {
  Built next = TRY(build());
  std::unique_lock lock(mu);
  currentCatalogs = next.catalogs;
  current = std::move(next);
  return {};
}

std::string Renderer::AssetVersion() const {
  std::shared_lock lock(mu);
  return current.assetVer;
}

// Returns a shared pointer and not a reference, since another thread may replace current as soon
// as the lock is released.
std::shared_ptr<const tmpl::Set> Renderer::setFor(std::string_view lang) {
  // A broken template on disk keeps the last good sets; the next render tries again.
  if (sources.dev || currentCatalogs != i18n::Generation()) (void)Reload();
  // Must come after the reload above: Reload locks the same mutex exclusively and would deadlock
  // against a shared lock held here.
  std::shared_lock lock(mu);
  auto it = current.sets.find(lang.empty() ? std::string_view("en") : lang);
  if (it == current.sets.end()) it = current.sets.find("en");
  // Null is possible only before the first successful Reload, because build refuses a result
  // without English.
  return it == current.sets.end() ? nullptr : it->second;
}

base::Result<void> Renderer::Execute(base::Writer& out, std::string_view lang,
                                     std::string_view name, const tmpl::Value& data) {
  std::shared_ptr<const tmpl::Set> set = setFor(lang);
  if (!set) return base::Err("render {}: no template set", name);
  return set->Execute(out, name, data);
}

base::Result<std::string> Renderer::ExecuteText(std::string_view lang, std::string_view name,
                                                const tmpl::Value& data) {
  std::shared_ptr<const tmpl::Set> set = setFor(lang);
  if (!set) return base::Err("render {}: no template set", name);
  std::string out;
  // On failure the partly written text is dropped and the caller gets the error alone.
  TRY(set->Execute(out, name, data));
  return out;
}

base::Result<void> Renderer::Render(httpd::ResponseWriter& w, std::string_view name,
                                    const Page& page) {
  // Set before Execute, because the headers go out with the first write of the body.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  return Execute(w, page.Lang, name, ToValue(page));
}

base::Result<void> Renderer::Render(httpd::ResponseWriter& w, std::string_view name,
                                    const tmpl::Value& data) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  return Execute(w, "en", name, data);
}

// Reloads before handing the renderer out, so a caller that gets one has a full set of templates,
// and a broken template shows up at start.
base::Result<std::unique_ptr<Renderer>> NewRenderer(Sources sources) {
  auto r = std::make_unique<Renderer>(std::move(sources));
  TRY(r->Reload());
  return r;
}

base::Result<std::unique_ptr<Renderer>> NewRenderer() { return NewRenderer(DefaultSources()); }

}  // namespace panel::web
