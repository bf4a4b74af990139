/*
 * Rebuilds a label for display, with the wildcard marker decided by the flag alone.
 */
#include "internal/certs/label.h"

#include "internal/base/strings.h"

namespace panel::certs {

std::string displayCertLabel(std::string_view label, bool wildcard) {
  std::string_view l = base::TrimSpace(label);
  constexpr std::string_view kMark = "(wildcard)";
  // One marker is cut: "Shop (wildcard)" becomes "Shop".
  if (l.ends_with(kMark)) l = base::TrimSpace(l.substr(0, l.size() - kMark.size()));
  std::string out = l.empty() ? "Certificate" : std::string(l);
  if (wildcard) out += " (wildcard)";
  return out;
}

}  // namespace panel::certs
