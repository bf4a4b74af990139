#pragma once
// An instant with the UTC offset it was observed in, as records store it: a TOML offset
// date-time written in RFC 3339 form. The zero Time is the first instant of year 1 in UTC and is
// written "0001-01-01T00:00:00Z"; records use it for "never".
//
//   base::Time created = base::Time::Now();
//   std::string text = created.RFC3339Nano();   // "2026-12-15T06:01:02.5+01:00"
//   std::string shown = created.Local().Wall();  // "2026-12-15 06:01"
//   std::string day = created.UTC().Date();      // "2026-12-15"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::base {

// How much of the time of day a wall-clock reading shows.
enum class Clock { Minutes, Seconds };

class Time {
 public:
  // Calendar fields of a Time in its own offset.
  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int second;
    int32_t nanosecond;
  };

  // The zero time.
  Time() = default;

  // The current instant in the host's local offset.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after the Unix epoch, in UTC.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  // The instant of the given calendar fields at the given offset (seconds east of UTC).
  static Time FromCivil(const Civil& c, int32_t offsetSeconds = 0);
  // Parses "2006-01-02T15:04:05.999999999Z07:00" (fraction optional; "Z" or a numeric offset).
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t Unix() const { return sec; }
  int64_t UnixNano() const { return sec * 1'000'000'000 + nsec; }
  int32_t Nanosecond() const { return nsec; }
  // Seconds east of UTC of the offset this Time is shown in.
  int32_t Offset() const { return offset; }
  Civil ToCivil() const;

  Time UTC() const { return In(0); }
  // The same instant in the host's local offset at that instant.
  Time Local() const;
  Time In(int32_t offsetSeconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  // "2006-01-02T15:04:05Z07:00": seconds precision, "Z" for a zero offset.
  std::string RFC3339() const;
  // As RFC3339 with the fraction of a second, trailing zeros dropped.
  std::string RFC3339Nano() const;
  // The wall clock in this Time's offset, as pages show it: "2006-01-02 15:04", or with
  // Clock::Seconds "2006-01-02 15:04:05". No offset is written; Local() or UTC() first picks it.
  std::string Wall(Clock clock = Clock::Minutes) const { return Wall(ToCivil(), clock); }
  // The same of calendar fields, the date and the time of day joined by `between`. Pages write
  // one per row, so the digits are put in place; a year outside 0..9999 or a field outside 0..99
  // is written as fmt's "{:04}" and "{:02}" write it.
  static std::string Wall(const Civil& c, Clock clock = Clock::Minutes, char between = ' ');
  // The date alone in this Time's offset, "2006-01-02"; of calendar fields, as Wall writes it.
  std::string Date() const { return Date(ToCivil()); }
  static std::string Date(const Civil& c);

  // Instants compare equal regardless of the offset they are shown in (Go's Time.Equal).
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec <=> o.sec; c != 0) return c;
    return nsec <=> o.nsec;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroUnix;
  int32_t nsec = 0;
  int32_t offset = 0;
};

}  // namespace panel::base
