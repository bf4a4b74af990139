/*
 * Loads and stores the records kept per login, and checks email address syntax. updateProfile is
 * the path for changes: it holds the login's mutex from profileLock while userProfile loads, the
 * callback edits and saveProfile writes. userProfile and saveProfile take no lock, so code that
 * pairs them by itself can overwrite a change made in between. validEmailAddr runs addrParser,
 * which eats its view from the front, and nodeValue recurses through a codec tree.
 */
#include "internal/server/userprefs.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace panel::server {
namespace {

// One mutex per login, kept for the life of the process: the set of logins is small.
std::mutex& profileLock(std::string_view login) {
  // tableMu covers only the lookup. The returned reference outlives it because entries are not
  // erased and each mutex sits behind its own pointer.
  static std::mutex tableMu;  // guards locks
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::scoped_lock lock(tableMu);
  auto it = locks.find(login);
  if (it == locks.end())
    it = locks.emplace(std::string(login), std::make_unique<std::mutex>()).first;
  return *it->second;
}

// RFC 5322 address syntax, without comments and obsolete forms.
class addrParser {
 public:
  explicit addrParser(std::string_view s) : s(s) {}

  bool parseSingle() {
    skipSpace();
    if (s.empty()) return false;
    bool ok = s.find('<') != std::string_view::npos ? nameAddr() : addrSpec();
    skipSpace();
    return ok && s.empty();
  }

 private:
  // Takes an unsigned char because std::isalnum is undefined for negative values, which a plain
  // char above 0x7F may have.
  static bool isAtext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses (RFC 6532)
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
  }
  void skipSpace() {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  bool consume(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Takes the longest run of allowed characters and fails on an empty run. With dots set, a
  // display name may hold a word such as "Q.".
  bool atom(bool dots) {
    size_t n = 0;
    while (n < s.size() && (isAtext(static_cast<unsigned char>(s[n])) || (dots && s[n] == '.')))
      n++;
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
  }
  // Each dot must be followed by an atom: "a.b" passes, while "a..b" and "a." fail.
  bool dotAtom() {
    if (!atom(false)) return false;
    while (consume('.'))
      if (!atom(false)) return false;
    return true;
  }
  bool quotedString() {
    if (!consume('"')) return false;
    while (!s.empty()) {
      char c = s.front();
      s.remove_prefix(1);
      if (c == '"') return true;
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\') {
        if (s.empty()) return false;
        s.remove_prefix(1);
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return false;
      }
    }
    return false;
  }
  bool domainLiteral() {
    if (!consume('[')) return false;
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = s.substr(0, close);
    if (inner.find_first_of("[\\") != std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  bool addrSpec() {
    bool local = !s.empty() && s.front() == '"' ? quotedString() : dotAtom();
    if (!local || !consume('@')) return false;
    return !s.empty() && s.front() == '[' ? domainLiteral() : dotAtom();
  }
  // display-name (optional) "<" addr-spec ">"
  bool nameAddr() {
    // Each pass consumes at least one character or fails, so the loop ends. With no words at all
    // the address in brackets stands alone.
    while (!s.empty() && s.front() != '<') {
      bool word = s.front() == '"' ? quotedString() : atom(true);
      if (!word) return false;
      skipSpace();
    }
    if (!consume('<')) return false;
    skipSpace();
    if (!addrSpec()) return false;
    skipSpace();
    return consume('>');
  }

  std::string_view s;
};

}  // namespace

tmpl::Value nodeValue(const codec::Node& n) {
  using K = codec::Node::Kind;
  switch (n.kind) {
    case K::Bool:
      return n.b;
    case K::Int:
      return n.i;
    case K::Float:
      return n.f;
    case K::String:
      return n.s;
    case K::Time:
      return n.t.RFC3339();
    case K::Array: {
      tmpl::List items;
      for (const codec::Node& item : n.items) items.push_back(nodeValue(item));
      return items;
    }
    case K::Table: {
      tmpl::Map members;
      for (const codec::Member& m : n.members) members.emplace(m.field, nodeValue(m.value));
      return members;
    }
    case K::Null:
      // Null shares the return below the switch, a null template value.
      break;
  }
  return nullptr;
}

model::Profile userProfile(const state::Store& store, std::string_view login) {
  auto profile = state::Load<model::Profile>(store, kProfileKind, login);
  return profile ? std::move(*profile) : model::Profile{};
}

base::Result<void> saveProfile(state::Store& store, std::string_view login,
                               model::Profile profile) {
  // Overwrites whatever Updated the caller passed in.
  profile.Updated = base::Time::Now();
  return state::Save(store, kProfileKind, login, profile);
}

base::Result<void> updateProfile(state::Store& store, std::string_view login,
                                 const std::function<std::string(model::Profile&)>& change) {
  std::scoped_lock lock(profileLock(login));
  model::Profile profile = userProfile(store, login);
  // A refusal returns before the save, so edits already made to the local copy are dropped.
  if (std::string refused = change(profile); !refused.empty()) return base::Err("{}", refused);
  return saveProfile(store, login, std::move(profile));
}

bool validEmailAddr(std::string_view text) { return addrParser(text).parseSingle(); }

model::UserPrefs userPrefs(const state::Store& store, std::string_view login) {
  auto prefs = state::Load<model::UserPrefs>(store, kUserPrefsKind, login);
  return prefs ? std::move(*prefs) : model::UserPrefs{};
}

}  // namespace panel::server
