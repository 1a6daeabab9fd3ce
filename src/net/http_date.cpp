/*
 * Converts between seconds since the epoch and HTTP date text. Parsing trims the text, picks one
 * of the three layouts by length and fixed separators, reads the fields at known positions and
 * lets to_unix check their ranges and do the sum. Once a layout has matched, a bad field ends the
 * parse with no result instead of trying the next one. Names are compared exactly, including case.
 */
#include "net/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "runtime/civil_date.hpp"

namespace bv {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  // Indexed by m - 1, so `m` must be 1 to 12; to_unix checks that first. February has 29 days in
  // 2000 but 28 in 1900.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Fixed-width decimal field; false on any non-digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  // `out` is written only on success, so a failed field keeps its earlier value.
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// Months count from 1, which leaves 0 free to mean an unknown name.
int month_index(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  return 0;
}

bool is_weekday(std::string_view s, const std::array<std::string_view, 7>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// "hh:mm:ss" at `pos`.
bool parse_clock(std::string_view s, std::size_t pos, unsigned& h, unsigned& mi, unsigned& sec) {
  return pos + 8 <= s.size() && digits(s, pos, 2, h) && s[pos + 2] == ':' && digits(s, pos + 3, 2, mi) &&
         s[pos + 5] == ':' && digits(s, pos + 6, 2, sec);
}

std::optional<std::int64_t> to_unix(std::int64_t y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned sec) {
  // The month test must stand before days_in_month, which uses it as an index. Second 60 is
  // accepted for leap seconds and lands on the first second of the next minute.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return days_from_civil(CivilDate{y, m, d}) * 86400 + h * 3600 + mi * 60 + sec;
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and second
  // -1, corrected to day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  const std::int64_t y = date.year;
  const unsigned m = date.month, d = date.day;
  // Adding 7 keeps the remainder from going negative: day 0 gives 4, "Thu", and day -1 gives 3,
  // "Wed".
  const std::int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  // Passing data() to %s works because the names are views of whole string literals, which end in
  // a zero byte.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kWeekdays[wd].data(), d,
                kMonths[m - 1].data(), static_cast<long long>(y), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string_view s = trim_ows(text);
  unsigned d = 0, y = 0, h = 0, mi = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT") {
    // The weekday only has to be a known name; the result comes from the other fields.
    if (!is_weekday(s.substr(0, 3), kWeekdays) || !digits(s, 5, 2, d) || !digits(s, 12, 4, y) ||
        !parse_clock(s, 17, h, mi, sec))
      return std::nullopt;
    int m = month_index(s.substr(8, 3));
    if (m == 0) return std::nullopt;
    return to_unix(y, static_cast<unsigned>(m), d, h, mi, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    if (!is_weekday(s.substr(0, 3), kWeekdays)) return std::nullopt;
    int m = month_index(s.substr(4, 3));
    if (m == 0) return std::nullopt;
    // A day below 10 is padded with a space, so one digit is read at 9 instead of two at 8.
    if (s[8] == ' ') {
      if (!digits(s, 9, 1, d)) return std::nullopt;
    } else if (!digits(s, 8, 2, d)) {
      return std::nullopt;
    }
    if (!parse_clock(s, 11, h, mi, sec) || !digits(s, 20, 4, y)) return std::nullopt;
    return to_unix(y, static_cast<unsigned>(m), d, h, mi, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = s.find(',');
  if (comma != std::string_view::npos && is_weekday(s.substr(0, comma), kLongWeekdays)) {
    // Long weekday names differ in length, so positions are counted from the comma; from there the
    // text is always 24 characters long.
    std::string_view r = s.substr(comma);
    if (r.size() != 24 || r[1] != ' ' || r[4] != '-' || r[8] != '-' || r[11] != ' ' || r.substr(20) != " GMT")
      return std::nullopt;
    int m = month_index(r.substr(5, 3));
    if (m == 0 || !digits(r, 2, 2, d) || !digits(r, 9, 2, y) || !parse_clock(r, 12, h, mi, sec)) return std::nullopt;
    // Two-digit years: 70-99 are the 1900s, the rest the 2000s.
    return to_unix(y < 70 ? 2000 + y : 1900 + y, static_cast<unsigned>(m), d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace bv
