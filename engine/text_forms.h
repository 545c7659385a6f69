// How values read as text in a result listing (TField::AsString): dates,
// times and numbers in the user's regional forms, as the program's settings
// give them. Display only: statements, comparisons and the values written to
// table files keep the canonical forms of storage/value.h.
#pragma once

#include <string>

namespace engine {

// Patterns use the letters of Qt's date and time formats: d dd ddd dddd,
// M MM MMM MMMM, yy yyyy, h hh H HH, m mm, s ss, AP ap (AM/PM, which makes h
// a 12-hour clock), with 'quoted' text and '' for a quote. Day and month
// names are English. The defaults are the canonical ISO forms.
struct TextForms {
  std::string dateFormat = "yyyy-MM-dd";
  std::string timeFormat = "HH:mm:ss";
  std::string decimalSeparator = ".";
  bool operator==(const TextForms&) const = default;
};

// "2012-07-03" -> "03/07/2012" with "dd/MM/yyyy"; text that is not a
// canonical date comes back as it is.
std::string formatDate(const std::string& isoDate, const std::string& pattern);
// "13:05:09" -> "1:05:09 PM" with "h:mm:ss AP"; likewise.
std::string formatTime(const std::string& isoTime, const std::string& pattern);
// The date, a space and the time; the date alone when the time is midnight.
std::string formatTimestamp(const std::string& isoTimestamp, const TextForms& forms);
// Shortest general form with up to 15 significant digits, no thousands
// separator: 1.9 (not 1.900000001), 6 (not 6.0), 1E20, 1E-5.
std::string formatNumber(double value, const std::string& decimalSeparator);

}  // namespace engine
