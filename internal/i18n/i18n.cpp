/*
 * Turns JSON text into message catalogs and keeps the current set in one process-wide state. Load
 * parses the embedded English text and then the packs of a directory, hands each pack the English
 * catalog as its fallback, swaps the set in under the lock and then raises the generation. A
 * catalog prepares its shared strings and client JSON in the constructor; later calls change
 * nothing and need no lock. T and N pass through lookup, which tries the catalog's own entry, then
 * the fallback, then gives the key itself, and hand the result to substitute.
 */
#include "internal/i18n/i18n.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "embedded/i18n_catalog.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"

namespace panel::i18n {
namespace {

constexpr std::string_view kEnglish = "en";

// The published catalogs. A Load builds a new map outside the lock and swaps it in whole.
struct State {
  std::shared_mutex mu;  // guards catalogs and byDefault
  std::map<std::string, std::shared_ptr<const Catalog>, std::less<>> catalogs;
  std::shared_ptr<const Catalog> byDefault;
  // Counts the publications; raised after the new catalogs are in place, so that whoever sees
  // a new value and looks the catalogs up finds them.
  std::atomic<uint64_t> generation = 0;
};

base::Result<std::shared_ptr<const Catalog>> parseEnglish() {
  std::string text = TRY_WRAP(embed::trees::i18n_catalog().ReadFile("en.json"), "i18n: {}",
                              "embedded English catalog");
  Catalog::Messages msgs = TRY_WRAP(ParseCatalog(text), "i18n: {}", "embedded English catalog");
  return std::make_shared<const Catalog>(std::string(kEnglish), std::move(msgs), nullptr);
}

// The catalogs as they are when the process starts: English alone, or nothing when the
// embedded catalog is broken. Never destroyed, so that threads still serving at exit can read.
State& state() {
  // The static is initialised once even when several threads arrive together. The generation stays
  // 0 here, so the first successful Load already counts as a change.
  static State* s = [] {
    auto* st = new State;
    if (auto en = parseEnglish()) {
      st->catalogs.emplace(std::string(kEnglish), *en);
      st->byDefault = *en;
    }
    return st;
  }();
  return *s;
}

// Stands in for a catalog when even English could not be loaded: every key reads as itself.
const std::shared_ptr<const Catalog>& emptyCatalog() {
  static const auto* empty = new std::shared_ptr<const Catalog>(
      std::make_shared<const Catalog>(std::string(kEnglish), Catalog::Messages{}, nullptr));
  return *empty;
}

// One left-to-right pass replacing "{name}" by the pair's value; replaced text is not
// scanned again and the earlier of two matching pairs wins.
std::string substitute(std::string_view text, std::span<const std::string_view> args) {
  if (args.size() < 2 || text.find('{') == std::string_view::npos) return std::string(text);
  // Integer division drops an odd last argument, so args[2 * p + 1] stays in range.
  size_t pairs = args.size() / 2;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The text up to the next brace goes out as it is.
    size_t brace = std::min(text.find('{', i), text.size());
    out.append(text, i, brace - i);
    i = brace;
    if (i == text.size()) break;
    bool replaced = false;
    for (size_t p = 0; p < pairs; ++p) {
      std::string_view name = args[2 * p];
      std::string_view rest = text.substr(i + 1);
      // The size must be strictly greater so that rest[name.size()] exists. For "{n} sites" and
      // the name "n", rest is "n} sites", rest[1] is the closing brace, and i moves on by 3.
      if (rest.size() > name.size() && rest.substr(0, name.size()) == name &&
          rest[name.size()] == '}') {
        out += args[2 * p + 1];
        i += name.size() + 2;
        replaced = true;
        break;
      }
    }
    // A brace that starts no known placeholder goes out as one character and the scan resumes
    // right after it, so "{{n}" with n = 3 gives "{3".
    if (!replaced) out += text[i++];
  }
  return out;
}

// The names of the "*.json" files of dir, sorted; nothing when dir cannot be read.
std::vector<std::string> packFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // The size check leaves out a file named just ".json", whose language code would be empty.
    if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<Catalog::Messages> ParseCatalog(std::string_view text) {
  nlohmann::json doc = base::ParseJSONText(text, false);
  if (doc.is_discarded()) return base::Err("parse catalog: not valid JSON");
  if (!doc.is_object()) return base::Err("parse catalog: not a JSON object");
  Catalog::Messages msgs;
  for (const auto& [key, value] : doc.items()) {
    Catalog::Entry entry;
    // A null still gets an entry, so in a pack it shows as empty text and does not fall back to
    // English.
    if (value.is_null()) {
      // null is the empty text
    } else if (value.is_string()) {
      entry.text = value.get<std::string>();
    } else if (value.is_object()) {
      entry.plural = true;
      bool valid = true;
      for (const auto& [category, form] : value.items()) {
        // One form that is not a string drops the whole message, so a pack then shows the English
        // one rather than a partial set of forms.
        if (!form.is_string()) {
          valid = false;
          break;
        }
        entry.forms.emplace(category, form.get<std::string>());
      }
      if (!valid) continue;
    } else {
      continue;
    }
    msgs.insert_or_assign(key, std::move(entry));
  }
  return msgs;
}

Catalog::Catalog(std::string lang, Messages msgs, std::shared_ptr<const Catalog> fallback)
    : lang(std::move(lang)), msgs(std::move(msgs)), fallback(std::move(fallback)) {
  // The parameter msgs has been moved from, hence this->msgs. The entries are changed only here,
  // before the catalog is shared; a plural without forms keeps a null shown, which sends Shared on
  // to the fallback.
  for (auto& [key, e] : this->msgs) {
    e.shown = nullptr;
    if (!e.plural)
      e.shown = std::make_shared<const std::string>(e.text);
    else if (!e.forms.empty())
      e.shown = std::make_shared<const std::string>(std::string(lookup(key, "")));
  }
  std::string out = "{";
  for (const auto& [key, text] : ClientMap()) {
    if (out.size() > 1) out += ',';
    out += base::QuoteJSON(key);
    out += ':';
    out += base::QuoteJSON(text);
  }
  out += '}';
  clientJSON = std::make_shared<const std::string>(std::move(out));
}

// The view points into this catalog, its fallback or key itself, so it must not outlive them; T
// and N copy it through substitute. The category is passed on to the fallback: a Polish count of 3
// asks English for "few", and with only "one" and "other" there it gets "other".
std::string_view Catalog::lookup(std::string_view key, std::string_view category) const {
  if (auto it = msgs.find(key); it != msgs.end()) {
    const Entry& e = it->second;
    if (!e.plural) return e.text;
    if (!e.forms.empty()) {
      if (category.empty()) category = "other";
      if (auto f = e.forms.find(category); f != e.forms.end()) return f->second;
      if (auto f = e.forms.find("other"); f != e.forms.end()) return f->second;
      return e.forms.begin()->second;
    }
  }
  if (fallback) return fallback->lookup(key, category);
  return key;
}

std::shared_ptr<const std::string> Catalog::Shared(std::string_view key) const {
  if (auto it = msgs.find(key); it != msgs.end() && it->second.shown) return it->second.shown;
  return fallback ? fallback->Shared(key) : nullptr;
}

std::string Catalog::T(std::string_view key, std::span<const std::string_view> args) const {
  return substitute(lookup(key, ""), args);
}

std::string Catalog::N(std::string_view key, int64_t count,
                       std::span<const std::string_view> args) const {
  std::string n = std::to_string(count);
  std::vector<std::string_view> all;
  all.reserve(args.size() + 2);
  // The count goes first because substitute lets the earlier pair win, so a caller's own "n"
  // cannot replace it. The string n must live as long as the views in all.
  all.push_back("n");
  all.push_back(n);
  all.insert(all.end(), args.begin(), args.end());
  return substitute(lookup(key, PluralCategory(lang, count)), all);
}

std::map<std::string, std::string> Catalog::merged() const {
  std::map<std::string, std::string> out;
  if (fallback) out = fallback->merged();
  for (const auto& [key, e] : msgs) {
    // A plural entry in a pack is skipped without erasing anything, so a plain English text under
    // the same key remains.
    if (!e.plural) out.insert_or_assign(key, e.text);
  }
  return out;
}

std::map<std::string, std::string> Catalog::ClientMap() const {
  std::map<std::string, std::string> out;
  for (auto& [key, text] : merged()) {
    if (key.find(".js.") != std::string::npos) out.emplace(key, std::move(text));
  }
  return out;
}

std::map<std::string, std::string> Catalog::PrefixMap(std::string_view prefix) const {
  std::map<std::string, std::string> out;
  for (auto& [key, text] : merged()) {
    if (key.starts_with(prefix)) out.emplace(key.substr(prefix.size()), std::move(text));
  }
  return out;
}

std::string_view PluralCategory(std::string_view code, int64_t count) {
  // The absolute value, computed without overflow for the most negative count.
  uint64_t n = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  uint64_t mod10 = n % 10, mod100 = n % 100;
  // The teens are the exception: 22 has mod10 2 and mod100 22 and is "few", while 12 has mod100 12
  // and becomes "many".
  bool fewForm = mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14);
  if (code == "pl") {
    if (n == 1) return "one";
    return fewForm ? "few" : "many";
  }
  if (code == "ru" || code == "uk") {
    // 21 is "one" here but "many" in Polish, where only 1 itself is "one"; 11 is "many" in both.
    if (mod10 == 1 && mod100 != 11) return "one";
    return fewForm ? "few" : "many";
  }
  return n == 1 ? "one" : "other";
}

base::Result<void> Load(const std::string& dir) {
  // English comes first, since every pack needs it as fallback; if it fails, the function returns
  // before touching the state and the published catalogs stay in use.
  std::shared_ptr<const Catalog> en = TRY(parseEnglish());
  std::map<std::string, std::shared_ptr<const Catalog>, std::less<>> next;
  next.emplace(std::string(kEnglish), en);
  for (const std::string& file : packFiles(dir)) {
    std::string code = file.substr(0, file.size() - 5);
    if (code == kEnglish) continue;
    auto text = base::ReadFile(dir + "/" + file);
    if (!text) continue;
    auto msgs = ParseCatalog(*text);
    if (!msgs) continue;
    next.insert_or_assign(code, std::make_shared<const Catalog>(code, std::move(*msgs), en));
  }
  State& s = state();
  {
    std::unique_lock lock(s.mu);
    s.catalogs = std::move(next);
    s.byDefault = std::move(en);
  }
  s.generation.fetch_add(1, std::memory_order_release);
  return {};
}

// Read this before looking the catalogs up. If a Load falls in between, new catalogs are kept
// under the old number and merely rebuilt once more; in the other order, old ones would be kept
// under the new number and stay.
uint64_t Generation() { return state().generation.load(std::memory_order_acquire); }

// The code must match exactly: "de-AT" does not find a "de" pack and gets English. The pointer is
// copied under the lock, so the catalog survives a later swap.
std::shared_ptr<const Catalog> For(std::string_view code) {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (auto it = s.catalogs.find(code); it != s.catalogs.end()) return it->second;
  if (s.byDefault) return s.byDefault;
  return emptyCatalog();
}

std::vector<std::string> Available() {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::vector<std::string> codes;
  // English can be missing only while the embedded catalog failed to parse at start and no Load
  // has succeeded; the list is then empty.
  if (s.catalogs.contains(kEnglish)) codes.emplace_back(kEnglish);
  for (const auto& [code, cat] : s.catalogs) {
    if (code != kEnglish) codes.push_back(code);
  }
  return codes;
}

}  // namespace panel::i18n
