#pragma once
// Validation and normalisation of the record rows users hand in. A master zone's user content
// is always written whole: ApplyRecords of the Manager validates every row with these functions
// and has the engine replace the zone's content. Exposed for the Manager and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/config.h"
#include "internal/dns/provider.h"

namespace panel::dns {

// The thirteen types users may edit with every engine ("ALIAS" comes with PowerDNS only).
const std::vector<std::string>& editableTypes();

// Validates all rows in order (blank rows skipped) and checks that a CNAME stands alone.
base::Result<std::vector<RR>> validateRecords(const std::vector<RR>& rows, std::string_view zone,
                                              const ZoneDefaults& d);

struct ValidatedRow {
  RR Row;
  bool IsCNAME = false;
  bool Skip = false;
};
base::Result<ValidatedRow> validateRow(int index, const RR& row, const ZoneDefaults& d);

std::string normName(std::string_view name);
base::Result<void> validRecordName(std::string_view name);
bool isHostname(std::string_view name);
base::Result<std::string> validateRData(std::string_view type, std::string_view content);
// The longest character string a TXT record holds.
inline constexpr size_t kTXTStringMax = 255;
// A TXT value in zone-file form: plain text quoted (quotes and backslashes escaped), a value
// already in that form ("a" "b") kept, every string longer than kTXTStringMax cut into strings
// of that length.
std::string quoteTXT(std::string_view text);
bool numInRange(std::string_view text, long low, long high);
bool isHexStr(std::string_view text);

}  // namespace panel::dns
