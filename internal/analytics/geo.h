#pragma once
// The country table of the web analytics: IPv4 and IPv6 address ranges with their two-letter
// country codes, read once from the administrator's CSV file ("first,last,code" per line, gzip
// when the name ends in ".gz") and searched by binary search.
//
//   auto geo = analytics::LoadGeo(dir + "/geo/dbip-country.csv.gz");
//   if (geo) country = geo->Lookup(ip);

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::analytics {

struct v4range {
  uint32_t lo = 0, hi = 0;
  const std::string* cc = nullptr;
};

struct v6range {
  std::array<uint8_t, 16> lo{}, hi{};
  const std::string* cc = nullptr;
};

class Geo {
 public:
  // The ranges point into codes, so a table moves but is never copied.
  Geo() = default;
  Geo(Geo&&) = default;
  Geo& operator=(Geo&&) = default;
  Geo(const Geo&) = delete;
  Geo& operator=(const Geo&) = delete;

  // The country code of an address text, or "" when the table gives none (no range, "ZZ",
  // text that is not an address); the text lives as long as the table.
  std::string_view Lookup(std::string_view ip) const;
  // Adds one "first,last,code" line; lines that do not read so are skipped.
  void addRangeLine(std::string_view line);
  // Sorts the ranges once every line is in.
  void finish();

 private:
  std::vector<v4range> v4;
  std::vector<v6range> v6;
  std::set<std::string, std::less<>> codes;  // the shared code texts
};

// The table in the file at path, or the error that stopped reading it.
base::Result<Geo> LoadGeo(const std::string& path);

}  // namespace panel::analytics
