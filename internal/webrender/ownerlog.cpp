#include "internal/webrender/ownerlog.h"

#include "internal/base/strings.h"
#include "internal/job/job.h"

namespace panel::webrender {
namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string siteName(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n.starts_with("*.")) n.erase(0, 2);
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

}  // namespace

LogAudience LogAudience::Of(const std::string& owner, const std::vector<model::Site>& sites) {
  LogAudience a;
  a.Owner = owner;
  if (owner.empty()) return a;  // the administrators': every site may be named
  for (const model::Site& s : sites) {
    bool own = s.Owner == owner;
    if (!own) a.OtherUsers.insert(base::ToLower(s.Owner));
    std::vector<std::string> names = {s.Domain};
    names.insert(names.end(), s.Aliases.begin(), s.Aliases.end());
    for (const std::string& n : names) {
      std::string name = siteName(n);
      // A name on record for both (which the site rules refuse) stays shown.
      if (!name.empty()) a.Names[name] = own || a.Names[name];
    }
  }
  return a;
}

bool LogAudience::Hides(std::string_view line, bool usersAnywhere) const {
  std::string text = base::ToLower(line);
  for (size_t i = 0; i < text.size();) {
    if (!nameChar(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && nameChar(text[end])) ++end;
    std::string_view word(text.data() + i, end - i);
    if ((usersAnywhere || (i > 0 && text[i - 1] == '/')) && OtherUsers.contains(std::string(word)))
      return true;
    // A name may be the start of a longer word ("bob.example.yml", "bob.example-access.log"):
    // the longest known name the word starts with, up to a dot or a dash, decides, so that
    // "shop.example.co.uk" of the owner is not taken for another's "shop.example.co".
    const bool* own = nullptr;
    for (size_t k = 1; k <= word.size(); ++k) {
      if (k < word.size() && word[k] != '.' && word[k] != '-') continue;
      auto it = Names.find(std::string(word.substr(0, k)));
      if (it != Names.end()) own = &it->second;
    }
    if (own != nullptr && !*own) return true;
    i = end;
  }
  return false;
}

OwnerLog::OwnerLog(base::Writer& out, const LogAudience& audience, bool usersAnywhere)
    : out(out), audience(audience), usersAnywhere(usersAnywhere) {}

OwnerLog::~OwnerLog() {
  if (!pending.empty()) base::Ignore(emit(pending));
}

base::Result<void> OwnerLog::Write(std::string_view data) {
  pending.append(data);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    TRY(emit(std::string_view(pending).substr(start, nl + 1 - start)));
  }
  pending.erase(0, start);
  return {};
}

base::Result<void> OwnerLog::emit(std::string_view line) {
  if (audience.Hides(line, usersAnywhere)) return {};
  return out.Write(line);
}

std::string JobLogOwner(const base::Writer& w) {
  // Every job body writes through its job; a log that is not a job's is nobody's.
  const auto* j = dynamic_cast<const job::Job*>(&w);
  return j ? j->Owner : "";
}

}  // namespace panel::webrender
