#include <tools_common/Flags.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <shared_core/system/PosixSystem.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Quote.hpp>

namespace tools::flags {

namespace {

class StringFlag : public FlagValue {
 public:
  explicit StringFlag(std::string* target) : target_(target) {}
  core::Error Set(std::string_view text) override {
    target_->assign(text);
    return core::Success();
  }
  std::string String() const override { return *target_; }
  std::string TypeName() const override { return "string"; }
  bool QuotedDefault() const override { return true; }

 private:
  std::string* target_;
};

class BoolFlag : public FlagValue {
 public:
  explicit BoolFlag(bool* target) : target_(target) {}
  core::Error Set(std::string_view text) override { return parseBool(text, target_); }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

}  // namespace

core::Error parseBool(std::string_view text, bool* pValue) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *pValue = true;
    return core::Success();
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *pValue = false;
    return core::Success();
  }
  return newError("parse error", ERROR_LOCATION);
}

FlagSet::FlagSet(std::string program, int outputFd)
    : program_(std::move(program)), outputFd_(outputFd) {}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  Var(name, std::make_shared<StringFlag>(target), usage);
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  Var(name, std::make_shared<BoolFlag>(target), usage);
}

void FlagSet::Var(const std::string& name, std::shared_ptr<FlagValue> value,
                  const std::string& usage) {
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos)
    fatal("flag name " + quote(name) + " cannot be read from a command line");
  if (find(name) != nullptr)
    fatal(program_ + " flag redefined: " + name);
  std::string defaultText = value->String();
  flags_.push_back(Flag{name, usage, std::move(defaultText), std::move(value)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name)
      return &flag;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_)
    sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    text += "  -" + flag->name;
    if (!flag->value->IsBool())
      text += " " + flag->value->TypeName();
    std::string usage = flag->usage;
    for (std::size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6))
      usage.replace(at, 1, "\n    \t");
    text += "\n    \t" + usage;
    const bool zero =
        flag->defaultText.empty() || (flag->value->IsBool() && flag->defaultText == "false");
    if (!zero)
      text += " (default " +
              (flag->value->QuotedDefault() ? quote(flag->defaultText) : flag->defaultText) + ")";
    text += "\n";
  }
  return text;
}

Outcome FlagSet::fail(const std::string& message) {
  lastError_ = message;
  core::system::posix::writeAll(outputFd_, message + "\n" + Usage());
  return Outcome::Failed;
}

Outcome FlagSet::parseOne(const std::vector<std::string>& args, std::size_t* index, bool* done) {
  const std::string& arg = args[*index];
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;
    return Outcome::Parsed;
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is itself dropped
      ++*index;
      *done = true;
      return Outcome::Parsed;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return fail("bad flag syntax: " + arg);
  ++*index;
  bool hasValue = false;
  std::string value;
  if (const std::size_t equals = name.find('='); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
    hasValue = true;
  }
  const Flag* flag = find(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      core::system::posix::writeAll(outputFd_, Usage());
      return Outcome::Help;
    }
    return fail("flag provided but not defined: -" + name);
  }
  if (flag->value->IsBool()) {
    const core::Error error = flag->value->Set(hasValue ? std::string_view(value) : "true");
    if (error)
      return fail("invalid boolean value " + quote(value) + " for -" + name + ": " +
                  errorText(error));
    return Outcome::Parsed;
  }
  if (!hasValue) {
    if (*index >= args.size())
      return fail("flag needs an argument: -" + name);
    value = args[*index];
    ++*index;
  }
  const core::Error error = flag->value->Set(value);
  if (error)
    return fail("invalid value " + quote(value) + " for flag -" + name + ": " + errorText(error));
  return Outcome::Parsed;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  lastError_.clear();
  std::size_t index = 0;
  bool done = false;
  while (index < args.size() && !done) {
    const Outcome outcome = parseOne(args, &index, &done);
    if (outcome != Outcome::Parsed)
      return outcome;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
  return Outcome::Parsed;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  switch (Parse(args)) {
    case Outcome::Parsed:
      return;
    case Outcome::Help:
      std::exit(0);
    case Outcome::Failed:
      std::exit(2);
  }
}

}  // namespace tools::flags
