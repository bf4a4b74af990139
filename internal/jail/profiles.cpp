/*
 * Turns free-form profile names into record keys and resolves them to jail profiles kept in the
 * store under kProfileKind. Lookup falls back in two stages, first to the record "default" and
 * then to values built in code, and it writes nothing. Listing the names does write: it puts the
 * default record in place before it reads.
 */
#include "internal/jail/profiles.h"

#include "internal/base/strings.h"
#include "internal/jail/cage.h"

namespace panel::jail {

std::string jailSlug(std::string_view name) {
  std::string out;
  for (char c : base::TrimSpace(name)) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Bytes of a multi-byte character fail both ranges, so in "déjà vu" the two bytes of "à" and
    // the blank after it leave a single dash, giving "d-j-vu".
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      out += l;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // A multi-byte character made several dashes collapse into one above; a trailing one goes.
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

const std::vector<std::string>& SelectableSections() {
  static const std::vector<std::string> k = {
      "basicshell",  "extendedshell", "editors", "midnightcommander",
      "netutils",    "git",           "ssh",     "scp",
      "sftp",        "rsync",         "perl",    "mysql",
      "imagemagick", "ghostscript"};
  return k;
}

model::JailProfile BuiltinProfile() {
  model::JailProfile p;
  p.Name = "default";
  p.Sections = DefaultSections();
  return p;
}

void ensureDefaultJailProfile(state::Store& store) {
  auto names = store.List(kProfileKind);
  if (names && !names->empty()) return;
  base::Ignore(state::Save(store, kProfileKind, "default", BuiltinProfile()));
}

model::JailProfile LookupProfile(const state::Store& store, std::string_view name) {
  if (!base::TrimSpace(name).empty()) {
    std::string slug = jailSlug(name);
    // A name such as "---" slugs to nothing and goes straight on to the default.
    if (!slug.empty()) {
      if (auto p = state::Load<model::JailProfile>(store, kProfileKind, slug)) return *p;
    }
  }
  if (auto p = state::Load<model::JailProfile>(store, kProfileKind, "default")) return *p;
  return BuiltinProfile();
}

std::vector<std::string> jailProfileNames(state::Store& store) {
  ensureDefaultJailProfile(store);
  std::vector<std::string> out;
  auto names = store.List(kProfileKind);
  if (!names) return out;
  for (const auto& n : *names) {
    // A record that fails to load is left out, and the rest are still listed.
    if (auto p = state::Load<model::JailProfile>(store, kProfileKind, n)) out.push_back(p->Name);
  }
  return out;
}

}  // namespace panel::jail
