#include "internal/server/statsrange.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace panel::server {
namespace {

constexpr int64_t kRangeDay = 86400;
constexpr int64_t kMaxRangeSpan = 3660 * kRangeDay;

// A base-10 signed 64-bit integer above 0, or 0.
int64_t rangeSeconds(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

}  // namespace

StatsRange statsRange(const httpd::Values& q, base::Time now) {
  StatsRange out{.From = now, .To = now};
  if (int64_t from = rangeSeconds(q.Get("from")); from > 0) {
    out.From = base::Time::FromUnix(from);
    if (int64_t to = rangeSeconds(q.Get("to")); to > 0) out.To = base::Time::FromUnix(to);
  } else {
    std::string range = q.Get("range");
    int64_t back = range == "24h"   ? kRangeDay
                   : range == "30d" ? 30 * kRangeDay
                   : range == "90d" ? 90 * kRangeDay
                                    : 7 * kRangeDay;
    out.From = base::Time::FromUnix(now.Unix() - back);
  }
  // The end is at most a day past now and the span at most 3,660 days (the picker's longest
  // is 3,650): a range asked for by hand must not make a query walk billions of steps.
  if (out.To.Unix() > now.Unix() + kRangeDay) out.To = base::Time::FromUnix(now.Unix() + kRangeDay);
  if (out.To.Unix() - out.From.Unix() > kMaxRangeSpan) {
    out.From = base::Time::FromUnix(out.To.Unix() - kMaxRangeSpan);
  }
  out.Daily = out.To.Unix() - out.From.Unix() > 8 * kRangeDay;
  return out;
}

}  // namespace panel::server
