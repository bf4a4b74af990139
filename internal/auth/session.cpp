/*
 * Issues signed cookies and tokens and checks them by computing the signature again, so the only
 * session state on the server is a generation number per login and a cache of CSRF tokens. Create
 * writes the login's current generation into the cookie; FromRequest compares it with the number
 * current at that moment, and Destroy advances the number to end the login's sessions. Generations
 * takes writeMu before mu and holds mu only for cache access, so look-ups that hit the cache do
 * not wait for a record to be saved.
 */
#include "internal/auth/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/state/state.h"

namespace panel::auth {
namespace {

// Keeps CSRF tokens apart from every other MAC made with the session secret.
constexpr std::string_view kCSRFLabel = "csrf:";

// How many sessions' CSRF tokens are kept at most: far more than a panel has signed in at once,
// and a bound on what a flood of sign-ins can make it hold.
constexpr size_t kKeptTokens = 4096;

std::string encode(std::string_view data) {
  return base::Base64Encode(data, base::Base64Alphabet::kURL, base::Padding::kNone);
}

// An empty field is kept: "a||b" gives three fields, and an empty string gives one. The results
// are views into s, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t bar; (bar = s.find('|', start)) != std::string_view::npos; start = bar + 1)
    out.push_back(s.substr(start, bar - start));
  out.push_back(s.substr(start));
  return out;
}

// A signed decimal 64-bit integer with an optional "+" or "-", nothing else around it.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars accepts "-" but not "+", so the plus is removed by hand; without the next check
  // "+-5" would then pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "12x" stops before the end, and an empty or overflowing number sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string unixText(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The state record holding one login's session generation.
struct generationRecord {
  int64_t Generation = 0;
  std::string Shadow;  // the stamp of the login's password the generation belongs to

  template <class V>
  void fields(V& v) {
    v("Generation", Generation, "generation");
    v("Shadow", Shadow, "shadow", {.omitEmpty = true});
  }
};

constexpr std::string_view kGenerationKind = "sessions";

}  // namespace

Generations::Generations(state::Store& store, std::unique_ptr<ShadowStamps> shadow)
    : records(store), shadow(std::move(shadow)) {}

// A missing record means generation 0 with no stamp. Any other read error is passed on, since
// taking it for 0 could let cookies signed at generation 0 count as current again.
base::Result<Generations::known> Generations::load(std::string_view user) const {
  {
    std::scoped_lock lock(mu);
    if (auto it = cache.find(user); it != cache.end()) return it->second;
  }
  auto rec = state::Load<generationRecord>(records, kGenerationKind, user);
  if (rec) return known{rec->Generation, rec->Shadow};
  if (!base::IsNotExist(rec.error()))
    return base::Err("session generation of {}: {}", user, rec.error().message());
  return known{};
}

base::Result<void> Generations::store(std::string_view user, const known& entry) const {
  {
    std::scoped_lock lock(mu);
    cache.insert_or_assign(std::string(user), entry);
  }
  generationRecord rec{entry.generation, entry.shadow};
  return state::Save(records, kGenerationKind, user, rec);
}

// The first look-up needs no writeMu and settles the usual case: a cached entry whose stamp still
// matches, or no stamp to compare with. Otherwise the entry is loaded under writeMu, because
// another thread may have updated it in the meantime; its new stamp then matches and the
// generation is not advanced twice. With {3, "A"} stored and stamp "B" found, the entry becomes
// {4, "B"} and cookies signed at 3 are refused.
base::Result<int64_t> Generations::Current(std::string_view user) const {
  std::optional<std::string> stamp;
  if (shadow) stamp = shadow->Stamp(user);
  {
    std::scoped_lock lock(mu);
    auto it = cache.find(user);
    if (it != cache.end() && (!stamp || it->second.shadow == *stamp)) return it->second.generation;
  }
  std::scoped_lock write(writeMu);
  known entry = TRY(load(user));
  if (!stamp || entry.shadow == *stamp) {
    std::scoped_lock lock(mu);
    cache.insert_or_assign(std::string(user), entry);
    return entry.generation;
  }
  // The password is not the one the generation was signed under: every session of the old one
  // ends. The first stamp seen of a login only starts the record, and so does the first password
  // of a login that had no shadow entry (an account whose system user is made after its record).
  if (!entry.shadow.empty() && entry.shadow != kNoShadowEntry) entry.generation++;
  entry.shadow = std::move(*stamp);
  // A failed save is only logged: the cache already holds the new number, so the answer is right
  // for this process.
  if (auto saved = store(user, entry); !saved)
    base::Logf("auth: saving the session generation of {}: {}", user, saved.error().message());
  return entry.generation;
}

base::Result<void> Generations::Advance(std::string_view user) {
  std::scoped_lock write(writeMu);
  known entry = TRY(load(user));
  entry.generation++;
  // The stamp is renewed together with the number. Left old after a password change, it would make
  // the next Current advance once more and end sessions made in between.
  if (shadow) {
    if (auto stamp = shadow->Stamp(user)) entry.shadow = std::move(*stamp);
  }
  return store(user, entry);
}

// The generations object is not owned and must outlive the manager.
Manager::Manager(std::string secret, bool secure, Clock now, Generations* generations)
    : secret(secret), secure(secure), now(std::move(now)), generations(generations) {}

std::chrono::system_clock::time_point Manager::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

std::string Manager::sign(std::string_view payload) const { return secret.MAC(payload); }

std::string Manager::signedToken(std::string_view payload) const {
  return encode(payload) + "." + encode(sign(payload));
}

std::optional<std::string> Manager::verifiedPayload(std::string_view token) const {
  size_t dot = token.find('.');
  // Base64url text has no dot, so the first one separates payload and signature.
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload =
      base::Base64Decode(token.substr(0, dot), base::Base64Alphabet::kURL, base::Padding::kNone);
  auto mac =
      base::Base64Decode(token.substr(dot + 1), base::Base64Alphabet::kURL, base::Padding::kNone);
  if (!payload || !mac) return std::nullopt;
  // The time of the comparison must not tell how much of a guessed signature matches.
  if (!base::ConstantTimeEqual(sign(*payload), *mac)) return std::nullopt;
  return std::move(*payload);
}

Session Manager::Create(httpd::ResponseWriter& w, std::string_view user,
                        std::string_view role) const {
  // Cut to whole seconds, as the payload stores it, so that this Session and the one FromRequest
  // later rebuilds carry the same expiry, and the count below is in Unix seconds.
  auto expires = std::chrono::time_point_cast<std::chrono::seconds>(clock() + kSessionLifetime);
  int64_t generation = 0;
  if (generations) {
    // An unreadable generation record makes a session that FromRequest refuses, as it refuses
    // every session of that login until the record reads again.
    generation = generations->Current(user).value_or(-1);
  }
  std::string payload = fmt::format("{}|{}|{}|{}|{}", user, role, unixText(expires), generation,
                                    base::HexEncode(base::RandomBytes(16)));
  httpd::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Value = signedToken(payload);
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = secure;
  c.SameSite = "Lax";
  c.Expires = expires;
  httpd::SetCookie(w, c);
  return Session{.User = std::string(user),
                 .Role = std::string(role),
                 .Expires = expires,
                 .CSRF = keptCSRF(c.Value, expires.time_since_epoch().count()),
                 .Account = nullptr};
}

std::optional<Session> Manager::FromRequest(const httpd::Request& r) const {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie) return std::nullopt;
  auto payload = verifiedPayload(cookie->Value);
  if (!payload) return std::nullopt;
  auto fields = splitFields(*payload);
  // Pending tokens are signed with the same secret but have four fields, so this count keeps one
  // from serving as a session cookie.
  if (fields.size() != 5) return std::nullopt;
  auto expiry = parseInt64(fields[2]);
  if (!expiry) return std::nullopt;
  std::chrono::system_clock::time_point expires{std::chrono::seconds(*expiry)};
  // An expiry of 1000 still holds at exactly 1000 and has passed at 1000.5.
  if (clock() > expires) return std::nullopt;
  auto generation = parseInt64(fields[3]);
  if (!generation) return std::nullopt;
  int64_t current = 0;
  if (generations) {
    auto got = generations->Current(fields[0]);
    if (!got) {
      base::Logf("auth: {}", got.error().message());
      return std::nullopt;
    }
    current = *got;
  }
  if (*generation != current) return std::nullopt;
  return Session{.User = std::string(fields[0]),
                 .Role = std::string(fields[1]),
                 .Expires = expires,
                 .CSRF = keptCSRF(cookie->Value, *expiry),
                 .Account = nullptr};
}

void Manager::Destroy(httpd::ResponseWriter& w, const httpd::Request& r) const {
  if (generations) {
    // Only a live session may advance the generation; an expired or already ended cookie just gets
    // dropped. The advance signs the login out everywhere, not only in this browser.
    if (auto s = FromRequest(r)) {
      if (auto ended = generations->Advance(s->User); !ended)
        base::Logf("auth: end sessions of {}: {}", s->User, ended.error().message());
    }
  }
  // The browser finds the cookie to drop by name and path, so both must equal those Create sets.
  httpd::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = secure;
  c.MaxAge = -1;  // sent as "Max-Age=0"
  httpd::SetCookie(w, c);
}

std::string Manager::Pending2FA(std::string_view user, std::string_view role) const {
  auto expires = clock() + kPendingLifetime;
  return signedToken(fmt::format("2fa|{}|{}|{}", user, role, unixText(expires)));
}

Pending2FAResult Manager::VerifyPending2FA(std::string_view token) const {
  auto payload = verifiedPayload(token);
  if (!payload) return {};
  auto fields = splitFields(*payload);
  // Both the count and the "2fa" mark are needed: a session payload has five fields, even for a
  // login named "2fa".
  if (fields.size() != 4 || fields[0] != "2fa") return {};
  auto expiry = parseInt64(fields[3]);
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch());
  // Compared in whole seconds, so an expiry of 1000 holds until 1001.
  if (!expiry || *expiry < nowSec.count()) return {};
  return {std::string(fields[1]), std::string(fields[2]), true, signedToken(*payload)};
}

std::string Manager::csrfOf(std::string_view cookie) const {
  return encode(secret.MAC(std::string(kCSRFLabel).append(cookie)));
}

// Callers pass only cookies that Create has just signed or FromRequest has checked, so made-up
// cookies never take up room. The token is computed outside the lock; two threads may both do so,
// but they store the same text.
std::string Manager::keptCSRF(std::string_view cookie, int64_t expiry) const {
  std::string key(cookie);
  {
    std::scoped_lock lock(keptMu);
    if (auto it = keptTokens.find(key); it != keptTokens.end()) return it->second.token;
  }
  std::string token = csrfOf(cookie);
  std::scoped_lock lock(keptMu);
  // Checked before inserting, so the map never exceeds 4096 entries. Dropping entries loses
  // nothing, as a token follows from the secret and the cookie alone.
  if (keptTokens.size() >= kKeptTokens) {
    int64_t nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    std::erase_if(keptTokens, [nowSec](const auto& kept) { return kept.second.expiry < nowSec; });
    // Still full of live sessions: they are computed again as they come back.
    if (keptTokens.size() >= kKeptTokens) keptTokens.clear();
  }
  keptTokens.insert_or_assign(std::move(key), keptToken{token, expiry});
  return token;
}

std::string Manager::CSRFToken(const httpd::Request& r) const {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie || cookie->Value.empty()) return "";
  // Computed without keptCSRF, because this cookie's signature has not been checked and must not
  // enter the map.
  return csrfOf(cookie->Value);
}

bool Manager::ValidCSRF(const httpd::Request& r, std::string_view token) const {
  std::string expected = CSRFToken(r);
  // Without this check a request with no cookie and an empty token would compare two equal empty
  // strings.
  if (expected.empty() || token.empty()) return false;
  return base::ConstantTimeEqual(expected, token);
}

bool Manager::ValidCSRF(const Session& s, std::string_view token) {
  if (s.CSRF.empty() || token.empty()) return false;
  return base::ConstantTimeEqual(s.CSRF, token);
}

}  // namespace panel::auth
