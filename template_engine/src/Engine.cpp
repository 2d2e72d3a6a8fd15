// The engine's own template functions: include, toYaml, exec and groups.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <yaml-cpp/yaml.h>

#include <shared_core/system/Environment.hpp>

#include <core/system/Process.hpp>

#include <template_engine/Functions.hpp>

#include "Internal.hpp"
#include "StackGuard.hpp"

namespace template_engine {

using detail::isUtf8;
using detail::readsAsOtherKind;
using detail::requireAtLeast;
using detail::requireCount;
using detail::requireText;
using detail::trimmed;

namespace {

// Counts the running includes of one name for as long as one of them runs, failing or not.
class IncludeScope {
 public:
  explicit IncludeScope(int& count) : count_(count) { ++count_; }
  ~IncludeScope() { --count_; }
  IncludeScope(const IncludeScope&) = delete;
  IncludeScope& operator=(const IncludeScope&) = delete;

 private:
  int& count_;
};

[[noreturn]] __attribute__((noinline)) void refuseInclude(const std::string& name, bool recursed) {
  if (recursed)
    throw FunctionError("included template " + name + " recursed too many times");
  throw FunctionError("no template named \"" + name + "\"");
}

[[noreturn]] __attribute__((noinline)) void passOn(const std::string& error) {
  throw detail::NestedTemplateError(error);
}

Function includeFunction(const TemplateSet& set) {
  auto counters = std::make_shared<std::map<std::string, int>>();
  return [state = stateOf(set), counters](std::vector<Value>& args) {
    requireCount(args, 2);
    const std::string& name = requireText(args[0]);
    int& running = (*counters)[name];
    if (running >= kMaxIncludeDepth)
      refuseInclude(name, true);
    {
      const std::shared_ptr<const TemplateSet::State> bound = state.lock();
      if (!bound || bound->templates.find(name) == bound->templates.end())
        refuseInclude(name, false);
    }
    IncludeScope scope(running);
    std::string out;
    if (std::optional<std::string> error = detail::executeBound(state, name, args[1], &out))
      passOn(*error);
    return Value(trimmed(out));
  };
}

void emitText(YAML::Emitter& out, const std::string& text) {
  if (!isUtf8(text))
    throw FunctionError("a text that is not UTF-8 cannot be written as YAML");
  if (readsAsOtherKind(text))
    out << YAML::DoubleQuoted << text;
  else
    out << text;
}

// `depth` counts the lists and mappings around `value`.
void emit(YAML::Emitter& out, const Value& value, int depth) {
  if (detail::stackNearlyExhausted())
    throw FunctionError("value nested too deeply to write");
  switch (value.kind()) {
    case Kind::None:
      out << YAML::Null;
      return;
    case Kind::Bool:
      out << (value.asBool() ? "true" : "false");
      return;
    case Kind::Integer:
      out << std::to_string(value.asInteger());
      return;
    case Kind::Double: {
      const double d = value.asDouble();
      out << (std::isnan(d) ? ".nan" : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : doubleText(d));
      return;
    }
    case Kind::Text:
      emitText(out, value.asText());
      return;
    case Kind::List:
      detail::checkValueDepth(depth);
      out << YAML::BeginSeq;
      for (const Value& element : value.asList())
        emit(out, element, depth + 1);
      out << YAML::EndSeq;
      return;
    case Kind::Map:
      detail::checkValueDepth(depth);
      out << YAML::BeginMap;
      for (const auto& [key, element] : value.asMap()) {
        out << YAML::Key;
        emitText(out, key);
        out << YAML::Value;
        emit(out, element, depth + 1);
      }
      out << YAML::EndMap;
      return;
    case Kind::ExecResult: {
      const ExecResult& result = value.asExecResult();
      out << YAML::BeginMap << YAML::Key << "ExitCode" << YAML::Value
          << std::to_string(result.exitCode) << YAML::Key << "Stdout" << YAML::Value;
      emitText(out, result.stdoutText);
      out << YAML::Key << "Stderr" << YAML::Value;
      emitText(out, result.stderrText);
      out << YAML::Key << "Err" << YAML::Value;
      if (result.err)
        emitText(out, *result.err);
      else
        out << YAML::Null;
      out << YAML::EndMap;
      return;
    }
  }
}

// The program's path: as given when it holds "/", else the first executable file of that
// name on PATH (the C library's default search path when PATH is unset).
std::optional<std::string> findProgram(const std::string& program, std::string* pError) {
  if (program.find('/') != std::string::npos)
    return program;
  if (program.empty()) {
    *pError = "exec: empty program name";
    return std::nullopt;
  }
  std::string path = core::system::getenv("PATH");
  if (path.empty())
    path = "/bin:/usr/bin";
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    std::string directory = path.substr(at, end - at);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::euidaccess(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end >= path.size())
      break;
    at = end + 1;
  }
  *pError = "exec: \"" + program + "\": executable file not found in PATH";
  return std::nullopt;
}

}  // namespace

std::string detail::trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos)
    return std::string();
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

bool detail::isUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++at;
      continue;
    } else if ((byte & 0xe0) == 0xc0) {
      length = 2;
      code = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
      length = 3;
      code = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (at + length > text.size())
      return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3f);
    }
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    at += length;
  }
  return true;
}

// Texts that a YAML reader would take for a boolean, no value or a number are written in
// quotes, so that they read back as texts.
bool detail::readsAsOtherKind(const std::string& text) {
  static const char* words[] = {
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",     "N",    "no",   "No",   "NO",
      "true",  "True",  "TRUE",  "false", "False", "FALSE", "on",   "On",   "ON",   "off",
      "Off",   "OFF",   "null",  "Null",  "NULL",  "~",     ".inf", ".Inf", ".INF", "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan",  ".NaN", ".NAN"};
  for (const char* word : words) {
    if (text == word)
      return true;
  }
  if (text.empty())
    return true;
  const char first = text[0];
  if (!(first >= '0' && first <= '9') && first != '-' && first != '+' && first != '.')
    return false;
  for (char c : text) {
    if (!std::strchr("0123456789abcdefABCDEFxXoO._:+-", c))
      return false;
  }
  return true;
}

ExecResult execCommand(const std::string& program, const std::vector<std::string>& args) {
  ExecResult result;
  std::string error;
  const std::optional<std::string> path = findProgram(program, &error);
  if (!path) {
    result.err = error;
    return result;
  }
  core::system::ProcessOptions options;
  options.threadSafe = true;
  options.effectiveIdsOnly = true;
  core::system::ProcessResult outcome;
  core::Error runError = core::system::runProgram(*path, args, std::string(), options, &outcome);
  result.stdoutText = std::move(outcome.stdoutText);
  result.stderrText = std::move(outcome.stderrText);
  if (runError) {
    result.err = "exec: \"" + program + "\": " + runError.getSummary();
    return result;
  }
  if (outcome.signal != 0) {
    const char* description = ::sigdescr_np(outcome.signal);
    result.err = "signal: " + std::string(description != nullptr ? description : "unknown") + " (" +
                 std::to_string(outcome.signal) + ")";
    return result;
  }
  if (outcome.exitCode < 0) {
    result.err = "exec: \"" + program + "\": the program's end could not be awaited";
    return result;
  }
  result.exitCode = outcome.exitCode;
  if (outcome.exitCode != 0)
    result.err = "exit status " + std::to_string(outcome.exitCode);
  return result;
}

std::vector<std::string> getUserGroups(const std::string& user,
                                       std::optional<std::string>* pError) {
  const ExecResult result = execCommand("groups", {user});
  if (result.exitCode == 1)
    return {};
  if (result.exitCode != 0) {
    *pError = result.err.value_or("groups failed");
    return {};
  }
  std::string text = result.stdoutText;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos)
    text = text.substr(std::min(text.size(), colon + 2));
  text = trimmed(text);
  std::vector<std::string> names;
  if (text.empty())
    return names;
  std::size_t at = 0;
  for (;;) {
    const std::size_t space = text.find(' ', at);
    names.push_back(text.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos)
      break;
    at = space + 1;
  }
  return names;
}

std::string toYaml(const Value& value) {
  YAML::Emitter out;
  try {
    emit(out, value, 0);
  } catch (const detail::ValueTooDeep&) {
    // A value built deeper than any input can be stops the render, as toJson does.
    throw;
  } catch (const FunctionError&) {
    return std::string();
  }
  if (!out.good())
    return std::string();
  std::string text = out.c_str();
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

FunctionTable funcMap(const TemplateSet& set) {
  FunctionTable table = libraryFunctions();
  table["include"] = includeFunction(set);
  table["toYaml"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    return Value(toYaml(args[0]));
  };
  table["exec"] = [](std::vector<Value>& args) {
    requireAtLeast(args, 1);
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < args.size(); ++i)
      arguments.push_back(requireText(args[i]));
    return Value(execCommand(requireText(args[0]), arguments));
  };
  table["groups"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    std::optional<std::string> error;
    List names;
    for (std::string& name : getUserGroups(requireText(args[0]), &error))
      names.emplace_back(std::move(name));
    if (error)
      throw FunctionError(*error);
    return Value(std::move(names));
  };
  return table;
}

}  // namespace template_engine
