// The tools' command-line flags: "-name value", "-name=value", "--name value" or
// "--name=value"; a boolean flag alone ("-check") is set, "-check=false" clears it. Reading
// stops at the first argument that is not a flag ("-" alone included) or after "--"; what
// follows is left to the program. "-h" and "-help", unless defined, ask for the usage text.

#ifndef TOOLS_COMMON_FLAGS_HPP
#define TOOLS_COMMON_FLAGS_HPP

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace tools::flags {

// What a flag writes into: set from the text given on the command line, shown in the usage.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Refuses a text it cannot take with an error that says why.
  virtual core::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag needs no argument.
  virtual bool IsBool() const { return false; }
  // The word shown after the flag's name in the usage text.
  virtual std::string TypeName() const { return "value"; }
  // Whether the default is shown quoted in the usage text.
  virtual bool QuotedDefault() const { return false; }
};

// A value type with Set(text) returning core::Error and String(), such as ReadPassValue,
// adapted to a flag.
template <typename T>
class FlagValueOf : public FlagValue {
 public:
  explicit FlagValueOf(T* target) : target_(target) {}
  core::Error Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  bool QuotedDefault() const override { return true; }

 private:
  T* target_;
};

enum class Outcome {
  Parsed,  // every flag read; the rest of the arguments is in Args()
  Help,    // "-h" or "-help": the usage text was written
  Failed,  // a refused flag or value: the error and the usage text were written
};

class FlagSet {
 public:
  // `program` names the program in the usage text; messages go to `outputFd`.
  explicit FlagSet(std::string program, int outputFd = 2);

  // Each flag starts with the value its target holds now, which the usage shows as default.
  // Defining a name twice is a fault of the program and stops it.
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void Var(const std::string& name, std::shared_ptr<FlagValue> value, const std::string& usage);
  template <typename T>
  void Var(const std::string& name, T* target, const std::string& usage) {
    Var(name, std::make_shared<FlagValueOf<T>>(target), usage);
  }

  // Reads `args` (the arguments after the program name).
  Outcome Parse(const std::vector<std::string>& args);
  // The same, ending the process with status 0 after the usage text and 2 after a refusal.
  void ParseOrExit(int argc, char** argv);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // The message of the last refusal ("flag provided but not defined: -x", ...).
  const std::string& LastError() const { return lastError_; }
  // "Usage of <program>:" and one entry per flag in name order: "  -name type", then its
  // help text and default on the next line.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    std::shared_ptr<FlagValue> value;
  };
  const Flag* find(std::string_view name) const;
  // One flag at args[index]; advances index past what it used.
  Outcome parseOne(const std::vector<std::string>& args, std::size_t* index, bool* done);
  Outcome fail(const std::string& message);

  std::string program_;
  int outputFd_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string lastError_;
};

// Reads the texts "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false",
// "False"; anything else is refused.
core::Error parseBool(std::string_view text, bool* pValue);

}  // namespace tools::flags

#endif  // TOOLS_COMMON_FLAGS_HPP
