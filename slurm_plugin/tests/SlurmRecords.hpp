// Slurm output captured from the test cluster (records/capture recaptures it) and the edits
// the reader tests make to it.

#ifndef SLURM_PLUGIN_TESTS_SLURM_RECORDS_HPP
#define SLURM_PLUGIN_TESTS_SLURM_RECORDS_HPP

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm::test {

// A captured file as the tool printed it.
inline std::string rawRecord(const std::string& name) {
  return testing_support::readFile(std::string(VX_SLURM_RECORDS) + "/" + name);
}

// Its first line, without the line end.
inline std::string record(const std::string& name) {
  const std::string text = rawRecord(name);
  EXPECT_FALSE(text.empty()) << "no captured record " << name;
  return text.substr(0, text.find_first_of("\r\n"));
}

// The lines of a captured file.
inline std::vector<std::string> recordLines(const std::string& name) {
  std::vector<std::string> lines;
  const std::string text = rawRecord(name);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string fieldOf(const std::string& line, const std::string& key) {
  JobDesc fields;
  parseSlurmFields(line, &fields);
  return fields[key];
}

// Where the field `key` of a key=value line starts (its blank, or 0) and ends (the blank
// before the next key, or the line's end); npos when it is not there.
inline std::pair<std::size_t, std::size_t> fieldSpan(const std::string& line,
                                                     const std::string& key) {
  std::size_t start = line.rfind(key + "=", 0) == 0 ? 0 : line.find(" " + key + "=");
  if (start == std::string::npos)
    return {start, start};
  const std::size_t valueStart = line.find('=', start) + 1;
  static const std::regex nextKey(" [A-Z][a-zA-Z:/_]+=");
  std::smatch match;
  const std::string rest = line.substr(valueStart);
  const std::size_t end =
      std::regex_search(rest, match, nextKey) ? valueStart + match.position(0) : line.size();
  return {start, end};
}

inline std::string withoutField(const std::string& line, const std::string& key) {
  const auto [start, end] = fieldSpan(line, key);
  EXPECT_NE(start, std::string::npos) << key;
  if (start == std::string::npos)
    return line;
  // The first field takes the blank after it along.
  return start == 0 ? line.substr(std::min(end + 1, line.size()))
                    : line.substr(0, start) + line.substr(end);
}

inline std::string withField(const std::string& line, const std::string& key,
                             const std::string& value) {
  const auto [start, end] = fieldSpan(line, key);
  if (start == std::string::npos)
    return line + " " + key + "=" + value;
  const std::size_t valueStart = line.find('=', start) + 1;
  return line.substr(0, valueStart) + value + line.substr(end);
}

// `line` with the fixed-width column at `offset` holding `value`, padded with blanks or cut.
inline std::string withColumn(std::string line, std::size_t offset, std::size_t width,
                              const std::string& value) {
  std::string column = value.substr(0, width);
  column.resize(width, ' ');
  line.replace(offset, width, column);
  return line;
}

// Each test starts with no job ignored or untrusted and the default user lookup.
class SlurmRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetJobIds();
    setObjectHelpersDependencies();
  }
  void TearDown() override { forgetJobIds(); }
  static void forgetJobIds() {
    ignoredJobIds().retainOnly({});
    untrustedJobIds().retainOnly({});
  }
};

}  // namespace job_launcher::impls::slurm::test

#endif  // SLURM_PLUGIN_TESTS_SLURM_RECORDS_HPP
