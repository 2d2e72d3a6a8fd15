// Reads a scrape in the Prometheus text exposition format 0.0.4, for assertions on the
// families, series and values a metrics endpoint or registry wrote.
//
//   const test_support::MetricsScrape scrape(text);
//   EXPECT_EQ(scrape.value("kvd_http_requests_total", {{"code", "200"}}), 1);

#ifndef TESTING_METRICS_SCRAPE_HPP
#define TESTING_METRICS_SCRAPE_HPP

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

class MetricsScrape {
 public:
  using Labels = std::map<std::string, std::string>;

  struct Sample {
    std::string name;
    Labels labels;  // label values unescaped
    double value = 0;
  };

  // Lines that do not read as a sample, a HELP or a TYPE line are kept in malformedLines.
  explicit MetricsScrape(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty())
        continue;
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        const std::string rest = line.substr(7);
        const std::size_t space = rest.find(' ');
        const std::string name = rest.substr(0, space);
        const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
        (line[2] == 'H' ? help_ : types_)[name] = text;
        continue;
      }
      if (line[0] == '#')
        continue;
      Sample sample;
      if (readSample(line, &sample))
        samples_.push_back(sample);
      else
        malformedLines_.push_back(line);
    }
  }

  const std::vector<Sample>& samples() const { return samples_; }
  const std::vector<std::string>& malformedLines() const { return malformedLines_; }
  // The family's "# TYPE" word ("counter", "gauge", "histogram"); empty when not declared.
  std::string type(const std::string& family) const { return lookup(types_, family); }
  std::string help(const std::string& family) const { return lookup(help_, family); }
  // Every family declared with a TYPE line.
  std::vector<std::string> families() const {
    std::vector<std::string> names;
    for (const auto& [name, type] : types_)
      names.push_back(name);
    return names;
  }

  // The samples of `name` whose labels include all of `labels`.
  std::vector<Sample> find(const std::string& name, const Labels& labels = {}) const {
    std::vector<Sample> found;
    for (const Sample& sample : samples_) {
      bool matches = sample.name == name;
      for (const auto& [key, value] : labels) {
        auto it = sample.labels.find(key);
        matches = matches && it != sample.labels.end() && it->second == value;
      }
      if (matches)
        found.push_back(sample);
    }
    return found;
  }

  // The value of the one sample of `name` with exactly `labels`; nothing when there is none.
  std::optional<double> value(const std::string& name, const Labels& labels = {}) const {
    for (const Sample& sample : samples_) {
      if (sample.name == name && sample.labels == labels)
        return sample.value;
    }
    return std::nullopt;
  }

 private:
  static std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  }

  // name{label="value",...} value
  static bool readSample(const std::string& line, Sample* sample) {
    std::size_t at = line.find_first_of("{ ");
    if (at == std::string::npos || at == 0)
      return false;
    sample->name = line.substr(0, at);
    if (line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"')
          return false;
        const std::string key = line.substr(at, equals - at);
        std::string value;
        std::size_t i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        if (i >= line.size())
          return false;
        sample->labels[key] = value;
        at = i + 1;
        if (at < line.size() && line[at] == ',')
          ++at;
      }
      if (at >= line.size())
        return false;
      ++at;
    }
    if (at >= line.size() || line[at] != ' ')
      return false;
    // strtod also reads the format's "+Inf", "-Inf" and "NaN".
    const std::string number = line.substr(at + 1);
    char* end = nullptr;
    sample->value = std::strtod(number.c_str(), &end);
    return end != number.c_str() && *end == '\0';
  }

  std::vector<Sample> samples_;
  std::vector<std::string> malformedLines_;
  std::map<std::string, std::string> types_;
  std::map<std::string, std::string> help_;
};

}  // namespace test_support

#endif  // TESTING_METRICS_SCRAPE_HPP
