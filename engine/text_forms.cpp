#include "engine/text_forms.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "storage/value.h"

namespace engine {

namespace {

// A moment's parts; -1 where the value has none.
struct Parts {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
};

bool digits(const std::string& s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int number(const std::string& s, size_t at, size_t n) { return std::atoi(s.substr(at, n).c_str()); }

bool readDate(const std::string& s, size_t at, Parts& p) {
  if (!digits(s, at, 4) || s[at + 4] != '-' || !digits(s, at + 5, 2) || s[at + 7] != '-' || !digits(s, at + 8, 2))
    return false;
  p.year = number(s, at, 4);
  p.month = number(s, at + 5, 2);
  p.day = number(s, at + 8, 2);
  return true;
}

bool readTime(const std::string& s, size_t at, Parts& p) {
  if (!digits(s, at, 2) || s[at + 2] != ':' || !digits(s, at + 3, 2) || s[at + 5] != ':' || !digits(s, at + 6, 2))
    return false;
  p.hour = number(s, at, 2);
  p.minute = number(s, at + 3, 2);
  p.second = number(s, at + 6, 2);
  return true;
}

std::string padded(int v, int width) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  std::string digits(buf, end);
  if (static_cast<int>(digits.size()) < width - (v < 0 ? 1 : 0))
    digits.insert(0, static_cast<size_t>(width - (v < 0 ? 1 : 0)) - digits.size(), '0');
  return v < 0 ? "-" + digits : digits;
}

int weekday(int y, int m, int d) {
  const std::int64_t days = storage::daysFromCivil(y, m, d);  // 1970-01-01 was a Thursday
  return static_cast<int>(((days % 7) + 11) % 7);              // 0 = Sunday
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Qt's pattern letters over `p`; letters for parts the value lacks give "".
std::string apply(const std::string& pattern, const Parts& p) {
  bool twelveHour = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\'') {
      i = pattern.find('\'', i + 1);
      if (i == std::string::npos) break;
    } else if (pattern[i] == 'a' || pattern[i] == 'A') {
      twelveHour = true;
    }
  }
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      size_t end = i + 1;
      while (end < pattern.size()) {
        if (pattern[end] == '\'' && end + 1 < pattern.size() && pattern[end + 1] == '\'') {
          out += '\'';
          end += 2;
        } else if (pattern[end] == '\'') {
          break;
        } else {
          out += pattern[end++];
        }
      }
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    auto take = [&](size_t most) { return run < most ? run : most; };
    size_t used = 1;
    switch (c) {
      case 'd':
        used = take(4);
        if (p.day < 0) break;
        if (used <= 2) out += padded(p.day, static_cast<int>(used));
        else out += std::string(kDays[weekday(p.year, p.month, p.day)]).substr(0, used == 3 ? 3 : std::string::npos);
        break;
      case 'M':
        used = take(4);
        if (p.month < 1 || p.month > 12) break;
        if (used <= 2) out += padded(p.month, static_cast<int>(used));
        else out += std::string(kMonths[p.month - 1]).substr(0, used == 3 ? 3 : std::string::npos);
        break;
      case 'y':
        used = run >= 4 ? 4 : run >= 2 ? 2 : 1;
        if (used == 1) out += c;
        else if (p.year >= 0) out += used == 4 ? padded(p.year, 4) : padded(p.year % 100, 2);
        break;
      case 'h':
      case 'H': {
        used = take(2);
        if (p.hour < 0) break;
        int h = p.hour;
        if (c == 'h' && twelveHour) h = h % 12 == 0 ? 12 : h % 12;
        out += padded(h, static_cast<int>(used));
        break;
      }
      case 'm':
        used = take(2);
        if (p.minute >= 0) out += padded(p.minute, static_cast<int>(used));
        break;
      case 's':
        used = take(2);
        if (p.second >= 0) out += padded(p.second, static_cast<int>(used));
        break;
      case 'z':
        used = run >= 3 ? 3 : 1;
        if (p.second >= 0) out += used == 3 ? "000" : "0";
        break;
      case 'a':
      case 'A': {
        const bool both = i + 1 < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P');
        used = both ? 2 : 1;
        if (p.hour >= 0) {
          const std::string marker = p.hour < 12 ? "AM" : "PM";
          out += c == 'A' ? marker : std::string{static_cast<char>(std::tolower(marker[0])), 'm'};
        }
        break;
      }
      case 't': used = run; break;  // no time zone: values are local
      default: out += c;
    }
    i += used;
  }
  return out;
}

}  // namespace

std::string formatDate(const std::string& isoDate, const std::string& pattern) {
  Parts p;
  if (isoDate.size() != 10 || !readDate(isoDate, 0, p)) return isoDate;
  return apply(pattern, p);
}

std::string formatTime(const std::string& isoTime, const std::string& pattern) {
  Parts p;
  if (isoTime.size() != 8 || !readTime(isoTime, 0, p)) return isoTime;
  return apply(pattern, p);
}

std::string formatTimestamp(const std::string& isoTimestamp, const TextForms& forms) {
  Parts date, time;
  if (isoTimestamp.size() != 19 || isoTimestamp[10] != ' ' || !readDate(isoTimestamp, 0, date) ||
      !readTime(isoTimestamp, 11, time)) {
    return isoTimestamp;
  }
  std::string text = apply(forms.dateFormat, date);
  if (time.hour || time.minute || time.second) text += " " + apply(forms.timeFormat, time);
  return text;
}

std::string formatNumber(double value, const std::string& decimalSeparator) {
  if (value == 0) return "0";  // -0 too
  if (!std::isfinite(value)) return std::isnan(value) ? "NAN" : value > 0 ? "INF" : "-INF";
  // to_chars writes what printf's "%.15g" writes, without its cost.
  char buf[48];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string text(buf, end), out;
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  for (char c : mantissa) {
    if (c == '.') out += decimalSeparator;
    else out += c;
  }
  if (e != std::string::npos) {
    const int exponent = std::atoi(text.c_str() + e + 1);
    out += "E" + std::to_string(exponent);
  }
  return out;
}

}  // namespace engine
