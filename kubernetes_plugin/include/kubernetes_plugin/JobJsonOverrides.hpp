// The profile value "job-json-overrides": pairs written "\"<JSON path>\":\"<value file>\""
// joined by commas, with nothing between the parts. Each value file holds one JSON value,
// which the job submission sets into the Job object at the path. The value files are read on
// every parse. No state; any thread.

#ifndef KUBERNETES_PLUGIN_JOB_JSON_OVERRIDES_HPP
#define KUBERNETES_PLUGIN_JOB_JSON_OVERRIDES_HPP

#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes {

// (JSON path as written, the value read from its file).
using JobJsonOverride = std::pair<std::string, core::json::Value>;
using JobJsonOverrides = std::vector<JobJsonOverride>;

// Appends the pairs of `text` in the order written; a text of 0 or 1 characters holds none.
// Stops at the first problem, keeping the pairs appended before it:
//   - a syntax error: code 22, message as "description", "pos" = index into the text (the
//     text's length when it ends early);
//   - a value file that does not exist: code 2, "pos" = the first character of its path;
//   - a file that cannot be read or holds no valid JSON: the read or parse error, with
//     "description" naming the file.
// A value file path ends at the first double quote that follows a character other than a
// backslash; a quote after a backslash stays in the path, backslash included.
core::Error parseJobJsonOverrides(const std::string& text, JobJsonOverrides* pOverrides);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_JOB_JSON_OVERRIDES_HPP
