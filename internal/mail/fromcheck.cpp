#include "internal/mail/fromcheck.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/system/admin.h"

namespace panel::mail {

namespace {

const std::vector<std::string>& entryOf(const LocalSenders& senders, std::string_view login) {
  static const std::vector<std::string> none;
  auto it = senders.find(login);
  return it == senders.end() ? none : it->second;
}

bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool foldingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the quoted string or comment that opens at v[i] (the index of its closing
// character), or npos when it does not close.
size_t closingOf(std::string_view v, size_t i) {
  char open = v[i], close = open == '(' ? ')' : '"';
  int depth = 1;
  for (size_t j = i + 1; j < v.size(); ++j) {
    if (v[j] == '\\') {
      ++j;
    } else if (v[j] == close) {
      if (--depth == 0) return j;
    } else if (open == '(' && v[j] == '(') {
      ++depth;
    }
  }
  return std::string_view::npos;
}

// One mailbox's address split at its last "@" (no domain when unqualified); false when it has
// none to read.
bool addressOf(const std::string& addr, std::vector<FromAddress>& out) {
  if (addr.empty()) return false;
  size_t at = addr.rfind('@');
  if (at == std::string::npos) {
    out.push_back({addr, ""});
    return true;
  }
  if (at == 0 || at + 1 == addr.size()) return false;
  out.push_back({addr.substr(0, at), base::ToLower(addr.substr(at + 1))});
  return true;
}

// Whether a From domain (lowercase) holds only what a host name does: a receiver shows any
// other byte, a zero-width space after a hosted name for one, as it likes, so it is read as no
// domain at all.
bool plainFromDomain(std::string_view domain) {
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

HostedDomains ParseHostedDomains(std::string_view text) {
  HostedDomains out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view d = base::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!d.empty()) out.insert(base::ToLower(d));
  }
  return out;
}

LocalSenders ParseSenderLogins(std::string_view text) {
  LocalSenders out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::vector<std::string> f = base::Fields(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (f.size() < 2 || f[0].size() < 2 || f[0][0] != '@') continue;
    std::string domain = base::ToLower(std::string_view(f[0]).substr(1));
    for (size_t i = 1; i < f.size(); ++i) {
      std::string_view login = f[i];
      if (login.ends_with(',')) login.remove_suffix(1);
      if (!login.empty()) out[base::ToLower(login)].push_back(domain);
    }
  }
  return out;
}

std::optional<std::vector<FromAddress>> FromAddresses(std::string_view v) {
  std::vector<FromAddress> out;
  // The mailbox being read: its words outside angle brackets (a quoted string stands as one
  // double quote, which no login's name holds) and what its angle brackets hold.
  std::vector<std::string> words;
  std::string word, angle;
  bool inAngle = false, hadAngle = false, afterAngle = false;
  auto endWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  auto endMailbox = [&] {
    endWord();
    bool ok = true;
    if (hadAngle) {
      ok = addressOf(angle, out);
    } else if (words.size() == 1) {
      ok = addressOf(words[0], out);
    } else {
      ok = words.empty();  // an empty element of the list
    }
    words.clear();
    angle.clear();
    hadAngle = afterAngle = false;
    return ok;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"' || c == '(') {
      size_t end = closingOf(v, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (c == '"') {
        if (afterAngle) return std::nullopt;
        (inAngle ? angle : word) += '"';
      } else if (!inAngle) {
        endWord();
      }
      i = end;
    } else if (c == '<') {
      if (hadAngle) return std::nullopt;
      words.clear();  // the display name
      word.clear();
      inAngle = hadAngle = true;
    } else if (c == '>') {
      if (!inAngle) return std::nullopt;
      inAngle = false;
      afterAngle = true;
    } else if (static_cast<unsigned char>(c) < 0x20 && !foldingSpace(c)) {
      return std::nullopt;
    } else if (c == 0x7f || c == '\\') {
      return std::nullopt;
    } else if (inAngle) {
      if (c == ':') {
        angle.clear();  // a source route ends at its colon
      } else if (!foldingSpace(c)) {
        angle += c;
      }
    } else if (c == ',') {
      if (!endMailbox()) return std::nullopt;
    } else if (foldingSpace(c)) {
      endWord();
    } else if (c == ':' || c == ';' || afterAngle) {
      return std::nullopt;  // a group, or text after the address
    } else {
      word += c;
    }
  }
  if (inAngle || !endMailbox()) return std::nullopt;
  return out;
}

std::string LoginSenderTable(const LocalSenders& senders) {
  const std::vector<std::string>& hosts = entryOf(senders, "*");
  std::string out;
  for (const auto& [login, domains] : senders) {
    // A login name is letters, digits, "_" and "-": nothing a pattern reads otherwise.
    if (login == "*" || !system::ValidUsername(login)) continue;
    std::string allowed = login;
    if (listed(domains, "*")) {
      allowed = "*";
    } else {
      for (const std::string& d : domains)
        allowed += ", " + (listed(hosts, d) ? login : "") + "@" + d;
      allowed += ", <>";
    }
    out += "/^" + login + "$/\t" + allowed + "\n";
  }
  std::string others = "$1";
  for (const std::string& h : hosts) others += ", $1@" + h;
  return out + "/^(.+)$/\t" + others + ", <>\n";
}

std::string SubmitterOf(std::string_view sender, const LocalSenders& senders) {
  std::string s = base::ToLower(sender);
  if (s.empty()) return "unknown";
  size_t at = s.rfind('@');
  if (at == std::string::npos) return s;
  std::string domain = s.substr(at + 1);
  if (listed(entryOf(senders, "*"), domain)) return s.substr(0, at);
  for (const auto& [login, domains] : senders) {
    if (login != "*" && login != "root" && listed(domains, domain)) return login;
  }
  return "root";
}

std::string LocalFromRefusal(const MessageOrigin& origin, const std::vector<std::string>& values,
                             const LoginOf& loginOf, const FromRules& rules) {
  // Whether who may write every From address under senders. A name with trailing dots is the
  // name without them to a receiver, so it is weighed as that.
  auto allowed = [&](const LocalSenders& senders, const std::string& who, bool local) {
    if (MaySendAs(senders, who, "*")) return true;
    for (const std::string& v : values) {
      std::optional<std::vector<FromAddress>> addresses = FromAddresses(v);
      // A From that names no one is as unreadable as one that does not parse.
      if (!addresses || addresses->empty()) return false;
      for (const FromAddress& a : *addresses) {
        if (a.Domain.empty() && !local) return false;
        if (!plainFromDomain(a.Domain)) return false;
        std::string_view bare = a.Domain;
        while (bare.ends_with('.')) bare.remove_suffix(1);
        bool hosted = a.Domain.empty() || !rules.Hosted || rules.Hosted->contains(bare);
        if (!hosted) continue;
        // A program's addresses at the host's names are its own login's only.
        if (local ? !MaySendAsAddress(senders, who, a.Local, bare) : !MaySendAs(senders, who, bare))
          return false;
      }
    }
    return true;
  };
  if (!origin.Login.empty()) {
    if (allowed(rules.Logins, base::ToLower(origin.Login), false)) return "";
    return "From address not permitted for this login";
  }
  if (!HostAddress(origin.ClientAddress)) return "";
  std::string login = "unknown";
  if (origin.ClientPort == 0) {
    login = SubmitterOf(origin.Sender, rules.Local);
  } else if (origin.ServerPort != 0) {
    if (auto l = loginOf({origin.ClientAddress, origin.ClientPort},
                         {origin.ServerAddress, origin.ServerPort}))
      login = *l;
  }
  if (allowed(rules.Local, login == "unknown" ? "*" : login, true)) return "";
  return "From address not permitted for local user " + login;
}

}  // namespace panel::mail
