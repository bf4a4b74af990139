#pragma once
// How a certificate entry is named where it is listed.

#include <string>
#include <string_view>

namespace panel::certs {

// The label trimmed, without a trailing "(wildcard)", "Certificate" when nothing is left, and
// with " (wildcard)" appended for a wildcard certificate, so the marker never shows twice.
std::string displayCertLabel(std::string_view label, bool wildcard);

}  // namespace panel::certs
