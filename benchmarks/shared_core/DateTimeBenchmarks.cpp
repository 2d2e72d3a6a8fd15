// Time stamps of log lines and job records: formatTime against gmtime_r and snprintf writing
// the same text, over a table of edge cases (leap day, 2038, before 1970, fractions); and
// parseTime reading the same texts (with and without a fraction, the Kubernetes form without
// one, the old day-month form and HTTP dates) against the date-time facet it used for every
// text before (a facet, locale and stream per call), each checked to give the same times.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/DateTime.hpp>

#include "Interleaved.hpp"

namespace {

using boost::posix_time::ptime;

// The microseconds always count forward from the second, also before 1970: {-1, 500000} is half a
// second before the epoch, 23:59:59.5, not a second and a half. They must stay within 0 to 999999
// to fit the six digits of the text.
struct Stamp {
  std::time_t seconds;
  long microseconds;
};

// 2147483648 is one more than a signed 32-bit integer holds, so the table needs a 64-bit time_t.
const std::vector<Stamp>& stamps() {
  static const std::vector<Stamp> table = {
      {1709251199, 999999},  // 2024-02-29 23:59:59.999999
      {2147483648, 0},       // 2038-01-19 03:14:08
      {-1, 500000},          // 1969-12-31 23:59:59.5
      {951825600, 0},        // 2000-02-29 12:00:00
      {1718093742, 123456},  // 2024-06-11 08:15:42.123456
      {-2203891200, 1},      // 1900-03-01 00:00:00.000001
  };
  return table;
}

// The fraction is written only when it is not zero, and then with all six digits: 1 microsecond
// becomes ".000001". The longest text from the table has 27 characters, well within the buffer.
std::string referenceText(const Stamp& stamp) {
  std::tm fields{};
  gmtime_r(&stamp.seconds, &fields);
  char text[48];
  if (stamp.microseconds != 0) {
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  stamp.microseconds);
  } else {
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  }
  return text;
}

// Adds both parts to the epoch, so negative seconds need no special case: -1 leads to 23:59:59 of
// the day before, and 500000 microseconds then move it forward to 23:59:59.5.
ptime timeOf(const Stamp& stamp) {
  return ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::seconds(stamp.seconds) +
         boost::posix_time::microseconds(stamp.microseconds);
}

// One iteration formats all six stamps, here and in the benchmarks below, so divide by six for the
// time of a single text.
void BM_FormatTime_Reference(benchmark::State& state) {
  for (auto _ : state) {
    for (const Stamp& stamp : stamps())
      benchmark::DoNotOptimize(referenceText(stamp));
  }
}
BENCHMARK(BM_FormatTime_Reference);

void BM_FormatTime_Ours(benchmark::State& state) {
  const std::string format = "%Y-%m-%dT%H:%M:%S%FZ";
  std::vector<ptime> times;
  for (const Stamp& stamp : stamps()) {
    times.push_back(timeOf(stamp));
    // Checked before the clock starts. After a mismatch the timed loop does not run, so a
    // formatter that is fast but wrong gets no figure. To match, %F has to give ".123456" for a
    // fraction and nothing for a whole second.
    if (core::date_time::formatTime(times.back(), format) != referenceText(stamp))
      state.SkipWithError("the texts differ");
  }
  for (auto _ : state) {
    for (const ptime& time : times)
      benchmark::DoNotOptimize(core::date_time::formatTime(time, format));
  }
}
BENCHMARK(BM_FormatTime_Ours);

// The conversion to ptime is done beforehand, so both functions time formatting only. The helper
// can tell them apart only by position: the reference is first, ours second.
void BM_FormatTimeInterleaved(benchmark::State& state) {
  const std::string format = "%Y-%m-%dT%H:%M:%S%FZ";
  std::vector<ptime> times;
  for (const Stamp& stamp : stamps())
    times.push_back(timeOf(stamp));
  vx_bench::runInterleaved(
      state, 50,
      [&] {
        for (const Stamp& stamp : stamps())
          benchmark::DoNotOptimize(referenceText(stamp));
      },
      [&] {
        for (const ptime& time : times)
          benchmark::DoNotOptimize(core::date_time::formatTime(time, format));
      });
}
BENCHMARK(BM_FormatTimeInterleaved);

struct ParseCase {
  std::string text;
  std::string format;
};

// Six stamps in four formats make 24 cases. The stamp with 123456 microseconds gives
// "2024-06-11T08:15:42.123456Z", "2024-06-11T08:15:42Z", "11 Jun 2024 08:15:42" and "Tue, 11 Jun
// 2024 08:15:42 GMT". Only the first keeps the fraction, so the others read back as whole seconds.
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = [] {
    std::vector<ParseCase> made;
    for (const Stamp& stamp : stamps()) {
      const ptime time = timeOf(stamp);
      for (const char* format : {"%Y-%m-%dT%H:%M:%S%FZ", "%Y-%m-%dT%H:%M:%SZ", "%d %b %Y %H:%M:%S",
                                 "%a, %d %b %Y %H:%M:%S GMT"})
        made.push_back({core::date_time::formatTime(time, format), format});
    }
    return made;
  }();
  return cases;
}

// First compares the parser with the facet on every case, untimed, and then times it alone. The
// times are compared only after both parsers have succeeded. The stamps themselves cannot serve as
// the expected values, because three of the formats lose the fraction.
template <typename Parse>
void parseAll(benchmark::State& state, Parse parse) {
  for (const ParseCase& c : parseCases()) {
    ptime ours;
    ptime facet;
    if (!parse(c.text, c.format, &ours) ||
        !core::date_time::parseTimeWithFacet(c.text, c.format, &facet) || ours != facet)
      state.SkipWithError(("the times differ for " + c.text).c_str());
  }
  for (auto _ : state) {
    for (const ParseCase& c : parseCases()) {
      ptime time;
      benchmark::DoNotOptimize(parse(c.text, c.format, &time));
      benchmark::DoNotOptimize(time);
    }
  }
  // Counts texts, 24 for each iteration, so the rate is that of single parses.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(parseCases().size()));
}

// Here the facet is checked against itself; going through parseAll gives both parsers the same
// loop and the same cases.
void BM_ParseTime_Reference(benchmark::State& state) {
  parseAll(state, [](const std::string& text, const std::string& format, ptime* out) {
    return core::date_time::parseTimeWithFacet(text, format, out);
  });
}
BENCHMARK(BM_ParseTime_Reference);

void BM_ParseTime_Ours(benchmark::State& state) {
  parseAll(state, [](const std::string& text, const std::string& format, ptime* out) {
    return core::date_time::parseTime(text, format, out);
  });
}
BENCHMARK(BM_ParseTime_Ours);

}  // namespace
