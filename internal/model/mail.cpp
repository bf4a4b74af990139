/*
 * Decides whether a mail domain is served here and whether a webmail host name is well formed, and
 * instantiates the mail codecs.
 */
#include "internal/base/strings.h"
#include "internal/model/mail.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace panel::model {
namespace {

constexpr size_t kMaxHostLength = 253;

const RE2& webmailHostPattern() {
  // Compiled once, on the first call, then shared.
  static const RE2 pattern(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$)");
  return pattern;
}


}  // namespace

bool MailDomain::OnServer() const { return Mode == "server" || Mode == "own"; }

bool ValidWebmailHost(std::string_view host) {
  host = base::TrimSpace(host);
  // Only one dot goes: "a.example.." still fails the pattern.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The pattern limits each label but not their number, hence the separate length check.
  return lower.size() <= kMaxHostLength && RE2::FullMatch(lower, webmailHostPattern());
}

}  // namespace panel::model

PANEL_CODEC_INSTANTIATE(panel::model::MailDomain);
PANEL_CODEC_INSTANTIATE(panel::model::Mailbox);
