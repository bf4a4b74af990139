#pragma once
// Translation catalogs: every text a user of the interface reads is looked up here by key.
// English is compiled into the program and complete; other languages are language packs,
// "<code>.json" files in the root's lang directory. A message missing from a pack reads the
// English one, and a key missing from English reads as the key itself, so a gap in a
// translation shows but never fails a page.
//
//   auto cat = i18n::For(page.Lang);
//   std::string msg = cat->T("sites.saved", {"domain", site.Domain});
//   std::string count = cat->N("demo.sites", 3);   // "3 sites"
//
// Catalogs are immutable once built; Load publishes a new set as a whole, and a catalog a
// caller holds stays valid and unchanged. Look the catalog up again for every request.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::i18n {

class Catalog {
 public:
  // One message: a plain text, or plural forms by category ("one", "few", "many", "other").
  struct Entry {
    std::string text;
    std::map<std::string, std::string, std::less<>> forms;
    bool plural = false;
    // What T gives for the entry without arguments (the text, or the "other" form), shared;
    // filled in by the catalog that holds the entry, null when it gives nothing.
    std::shared_ptr<const std::string> shown;
  };
  using Messages = std::map<std::string, Entry, std::less<>>;

  Catalog(std::string lang, Messages msgs, std::shared_ptr<const Catalog> fallback);

  // The message for key with its {name} placeholders filled from args, read as name, value
  // pairs (an odd last string is ignored). A plural message gives its "other" form.
  std::string T(std::string_view key, std::span<const std::string_view> args = {}) const;
  std::string T(std::string_view key, std::initializer_list<std::string_view> args) const {
    return T(key, std::span(args.begin(), args.size()));
  }

  // The plural-aware message: the form of count's category in this language, with {n} filled
  // by the count and then the caller's pairs.
  std::string N(std::string_view key, int64_t count,
                std::span<const std::string_view> args = {}) const;
  std::string N(std::string_view key, int64_t count,
                std::initializer_list<std::string_view> args) const {
    return N(key, count, std::span(args.begin(), args.size()));
  }

  // The message T gives for key without arguments, shared with the catalog rather than
  // copied; null when neither this catalog nor English has one (T then gives the key).
  std::shared_ptr<const std::string> Shared(std::string_view key) const;

  const std::string& Lang() const { return lang; }

  // Every plain message whose key contains ".js.", over the English ones a pack lacks: the
  // dictionary the client script reads as window.I18N.
  std::map<std::string, std::string> ClientMap() const;
  // ClientMap as one JSON object, safe inside a script element; built with the catalog, so a
  // page shares it rather than building it.
  const std::shared_ptr<const std::string>& ClientJSON() const { return clientJSON; }
  // Every plain message whose key begins with prefix, keyed by the rest of the key.
  std::map<std::string, std::string> PrefixMap(std::string_view prefix) const;

 private:
  std::string_view lookup(std::string_view key, std::string_view category) const;
  std::map<std::string, std::string> merged() const;

  std::string lang;
  Messages msgs;
  std::shared_ptr<const Catalog> fallback;  // English for a pack; null for English itself
  std::shared_ptr<const std::string> clientJSON;
};

// Replaces all catalogs with the embedded English catalog plus every "<code>.json" pack in dir
// (en.json excepted). Fails only when the embedded English catalog is broken; a pack that
// cannot be read or parsed is left out.
base::Result<void> Load(const std::string& dir);

// The catalog of code, or the English catalog when there is none for it. Never null.
std::shared_ptr<const Catalog> For(std::string_view code);

// A number that changes whenever Load publishes catalogs, for what is built from them and
// kept (the renderer's template sets, which hold their translations).
uint64_t Generation();

// The loaded language codes: "en" first, then the others in byte order.
std::vector<std::string> Available();

// The plural category of count in the language code: "one", "few", "many" or "other".
std::string_view PluralCategory(std::string_view code, int64_t count);

// Parses catalog text (a JSON object of messages); members of any other shape are skipped.
base::Result<Catalog::Messages> ParseCatalog(std::string_view text);

}  // namespace panel::i18n
