#include "platform/localtime.h"

#include <cstdio>
#include <cstdlib>

namespace kelva {

std::string isoLocalText(const std::tm& t, long offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long off = std::labs(offsetSeconds) / 60;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, sign, off / 60, off % 60);
  return text;
}

long offsetOf(const std::tm& local, const std::tm& utc) {
  // The two calendar times are at most a day apart: across a year's end the earlier one is on
  // the last day of its year.
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year > utc.tm_year) days = 1;
  else if (local.tm_year < utc.tm_year) days = -1;
  return ((days * 24 + (local.tm_hour - utc.tm_hour)) * 60 + (local.tm_min - utc.tm_min)) * 60 +
         (local.tm_sec - utc.tm_sec);
}

std::string localTimeWithOffset(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &s);
  gmtime_s(&utc, &s);
#else
  localtime_r(&s, &local);
  gmtime_r(&s, &utc);
#endif
  return isoLocalText(local, offsetOf(local, utc));
}

}  // namespace kelva
