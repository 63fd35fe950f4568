// Timestamps of cache entries: UTC with an explicit offset, in the ISO 8601
// extended form Python's datetime.isoformat() writes
// ("2026-03-29T01:30:00.123456+00:00"; the fraction is left out when the
// microseconds are 0). All writers and readers of entry timestamps use this
// form, so comparing the texts compares the instants, across daylight-saving
// changes and between hosts in different zones.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <pybind11/pybind11.h>

namespace vorn::datastore::cache {

// Room for any text utc_timestamp writes (32 characters within the years 1
// to 9999; the date part as snprintf wrote it, whatever its fields).
inline constexpr std::size_t kTimestampLength = 112;

// Writes now plus `offset_seconds` into `out` and returns its length;
// OverflowError past the year 9999 (as datetime). The text up to the seconds
// is made once per second (per thread); the fraction is written digit by
// digit.
inline std::size_t write_utc_timestamp(char (&out)[kTimestampLength], std::int64_t offset_seconds = 0) {
  using namespace std::chrono;
  const std::int64_t micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59
  if (offset_seconds > kMaxSeconds - seconds) {
    PyErr_SetString(PyExc_OverflowError, "date value out of range");
    throw pybind11::error_already_set();
  }
  seconds += offset_seconds;
  thread_local std::int64_t made_for = -1;
  thread_local char prefix[96];  // room for any int fields, so that g++ sees no truncation
  thread_local int prefix_length = 0;
  if (seconds != made_for) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    prefix_length = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    made_for = seconds;
  }
  std::size_t n = static_cast<std::size_t>(prefix_length);
  std::memcpy(out, prefix, n);
  if (fraction) {
    out[n] = '.';
    for (std::size_t i = 6; i >= 1; --i) {
      out[n + i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    n += 7;
  }
  std::memcpy(out + n, "+00:00", 6);
  return n + 6;
}

// Now plus `offset_seconds`, as text (see write_utc_timestamp).
inline std::string utc_timestamp(std::int64_t offset_seconds = 0) {
  char text[kTimestampLength];
  return std::string(text, write_utc_timestamp(text, offset_seconds));
}

// Now, as a Python text (see write_utc_timestamp), made without a C++ string.
inline pybind11::str utc_timestamp_text() {
  char text[kTimestampLength];
  const std::size_t n = write_utc_timestamp(text);
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (!made) throw pybind11::error_already_set();
  std::memcpy(PyUnicode_1BYTE_DATA(made), text, n);
  return pybind11::reinterpret_steal<pybind11::str>(made);
}

}  // namespace vorn::datastore::cache
