#include <slurm_plugin/BatchCommand.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <boost/core/demangle.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <core/ShellUtils.hpp>
#include <core/system/UserCache.hpp>

#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

namespace {

// Slurm keeps at most 1024 bytes of a job's name and as many of its comment, and refuses a
// job with a longer one. A name up to kNamePart bytes is one "--job-name"; a longer one is
// split there, its rest going to "--comment", up to kMaxNameLength bytes in all.
constexpr std::size_t kNamePart = 1024;
constexpr std::size_t kMaxNameLength = 2 * kNamePart;

constexpr char kStdInDelimiter[] = "VxStdInEnd";

const std::string& endMarkerCommand() {
  static const std::string command = joinShellArguments(
      {"/bin/sh", "-c",
       std::string("(echo && echo ") + kEndOfOutputMarker + ") | tee -a /dev/stderr"});
  return command;
}

// A backslash that ends a line would join the next line to it; it is written as "\n".
std::string withoutLineContinuations(std::string text) {
  for (std::size_t at = text.find("\\\n"); at != std::string::npos; at = text.find("\\\n", at))
    text.replace(at, 2, "\\n");
  return text;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.compare(start, end - start, line) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The here-document delimiter: a fixed one would end the document at a line of the job's
// standard input equal to it and run the lines after it as script commands.
std::string hereDocDelimiter(const std::string& input) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  for (;;) {
    std::string delimiter = kStdInDelimiter;
    std::uint64_t bits = engine();
    for (int i = 0; i < 16; ++i, bits >>= 4)
      delimiter += digits[bits & 0xf];
    if (!hasLine(input, delimiter))
      return delimiter;
  }
}

const std::string* findVariable(const Job& job, const std::string& name) {
  for (const auto& variable : job.environment) {
    if (variable.first == name)
      return &variable.second;
  }
  return nullptr;
}

core::Error addContainerArguments(const JobPtr& job, ContainerProgram program,
                                  const std::set<GpuBrand>& brands,
                                  std::vector<std::string>* arguments) {
  arguments->push_back(Options::getInstance().singularityExe());
  arguments->push_back("exec");

  for (GpuBrand brand : brands) {
    std::string message;
    switch (brand) {
      case GpuBrand::None:
        message = "GPU brand missing when requesting a GPU resource with a Singularity container.";
        break;
      case GpuBrand::Unknown:
        message =
            "Unsupported GPU brand specified when requesting a GPU resource with a Singularity "
            "container.";
        break;
      case GpuBrand::Nvidia:
        arguments->push_back("--nv");
        break;
      case GpuBrand::Amd:
        arguments->push_back("--rocm");
        break;
    }
    if (!message.empty()) {
      core::log::logErrorMessage(message, ERROR_LOCATION);
      return slurmError(SlurmErrorCode::InvalidRequest, message, ERROR_LOCATION);
    }
  }

  std::string binds;
  for (const Mount& mount : job->mounts) {
    core::Result<std::string> hostPath = getMountSourcePath(mount.mountSource, mount.mountPath);
    if (!hostPath) {
      core::log::logErrorMessage(
          "Error occurred while processing launcher mounts: " + hostPath.error().getSummary(),
          ERROR_LOCATION);
      return slurmError(SlurmErrorCode::InvalidRequest, ERROR_LOCATION);
    }
    if (!binds.empty())
      binds += ",";
    binds += *hostPath + ":" + mount.mountPath + (mount.readOnly ? ":ro" : "");
  }
  if (!binds.empty()) {
    arguments->push_back("-B");
    arguments->push_back(binds);
  }

  const boost::any& image = job->pluginData.at(kContainerImageNamePathKey);
  const core::FilePath* imagePath = boost::any_cast<core::FilePath>(&image);
  if (imagePath == nullptr) {
    core::log::logErrorMessage(
        "Unexpected type when retrieving container image name and path from miscData. Got " +
            boost::core::demangle(image.type().name()) + ". Expected core::FilePath.",
        ERROR_LOCATION);
    return slurmError(SlurmErrorCode::CommandFailed, ERROR_LOCATION);
  }
  arguments->push_back(imagePath->getPath());

  std::string prefix = toEnvVariablePrefix(program);
  if (prefix.empty()) {
    core::log::logWarningMessage(
        "Unknown container program when setting container environment variables. Defaulting to "
        "SINGULARITY.",
        ERROR_LOCATION);
    prefix = "SINGULARITY";
  }

  // The user's own bind list reaches only the variable: "-B" was taken above.
  const std::string* userBinds = findVariable(*job, "SINGULARITY_BIND");
  if (userBinds != nullptr && !userBinds->empty())
    binds += (binds.empty() ? "" : ",") + *userBinds;

  const std::string bindVariable = prefix + "ENV_SLURM_SINGULARITY_BIND";
  if (!binds.empty() && findVariable(*job, bindVariable) == nullptr)
    job->environment.emplace_back(bindVariable, binds);
  const std::string containerVariable = prefix + "ENV_SLURM_SINGULARITY_CONTAINER";
  if (findVariable(*job, containerVariable) == nullptr)
    job->environment.emplace_back(containerVariable, imagePath->getPath());
  return core::Success();
}

// What a value may not hold, said with every refusal of one.
constexpr char kRecordRule[] =
    "a job's name, working directory, output files and placement constraint values may not hold "
    "a line break, nor a blank followed by a capital letter, at least one more letter, ':', '/' "
    "or '_', and '='";

// A text scontrol will print inside its one-line records, as it will print it (`printed`) and
// as the job gave it (`given`, named by `what`): refused when the record reader would not read
// it back whole (recordBreakIn), since the job would then read back after a restart with
// another name, directory or output file, or other fields. `sayPrinted`: the refusal shows
// what Slurm would print, when that is not what the job gave.
core::Error checkPrintedText(const std::string& what, const std::string& given,
                             const std::string& printed, bool sayPrinted = false) {
  const std::string piece = recordBreakIn(printed);
  if (piece.empty())
    return core::Success();
  const bool lineBreak = piece == "\n" || piece == "\r";
  std::string message = "The job's " + what + " \"" + given + "\"";
  if (sayPrinted && printed != given)
    message += " (\"" + printed + "\" in Slurm's records)";
  message += lineBreak ? std::string(" holds a line break, which starts another record")
                       : " holds \"" + piece + "\", which starts another field";
  message += std::string(" in Slurm's job records: ") + kRecordRule;
  return slurmError(SlurmErrorCode::InvalidRequest, message, ERROR_LOCATION);
}

// The output file Slurm's records name for the pattern given to sbatch: expanded for the job,
// with an id of digits. The node is not known yet; any node name is made of letters, digits,
// "-" and ".", and "Xx" starts a field wherever some node name could.
std::string printedOutputFile(const JobPtr& job, const std::string& slurmName,
                              const std::string& pattern) {
  return expandOutputFilePattern(pattern, OutputFileContext{"1", job->user, slurmName, "Xx"});
}

// The megabytes of a memory limit for --mem. Slurm reads 0 as "all of the node's memory", so a
// fraction is rounded up (and never to 0); a whole number, or a text that is no plain number,
// goes on as written up to its ".".
std::string memoryMegabytes(const std::string& value) {
  const std::string whole = value.substr(0, value.find('.'));
  if (whole.size() == value.size())
    return whole;
  const std::optional<double> number = core::safe_convert::parseDouble(value);
  // Bounded so that the rounded count converts exactly to an integer.
  if (!number || !(*number >= 0) || !(*number < 1e15))
    return whole;
  return std::to_string(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(*number))));
}

}  // namespace

std::string slurmJobNameOption(const std::string& name) {
  return name.substr(0, kNamePart);
}

std::string joinShellArguments(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty())
      text += " ";
    text += core::shell_utils::escape(word);
  }
  return text;
}

std::string toEnvVariablePrefix(ContainerProgram program) {
  switch (program) {
    case ContainerProgram::Singularity:
      return "SINGULARITY";
    case ContainerProgram::Apptainer:
      return "APPTAINER";
    case ContainerProgram::Unknown:
      return std::string();
  }
  core::log::logWarningMessage("unknown container program", ERROR_LOCATION);
  return std::string();
}

core::Error jobToSlurmCommand(const JobPtr& job, bool setUser, const std::string& outputDirectory,
                              ContainerProgram containerProgram, std::string* slurmJobName,
                              SlurmCommand* command) {
  const Options& options = Options::getInstance();
  *command = SlurmCommand::sbatchCommand();
  std::vector<std::string>& arguments = command->arguments();

  if (!options.allowRequeue())
    arguments.push_back(slurmArgNoRequeue());

  // GPU limits count only where the cluster offers GPUs: with enable-gpus off they are unknown
  // limit types, and "GRES" is an unconfigured name with enable-gres off.
  const GpuBrand defaultBrand = options.getDefaultGpuBrand();
  std::set<GpuBrand> brands;
  std::string typedGpus;
  for (const ResourceLimit& limit : job->resourceLimits) {
    const std::string count = limit.value.substr(0, limit.value.find('.'));
    if (limit.type == "cpuCount") {
      arguments.push_back(keyValueArgument(slurmArgCpusPerTask(), count));
    } else if (limit.type == "memory") {
      arguments.push_back(keyValueArgument(slurmArgMem(), memoryMegabytes(limit.value) + "M"));
    } else if (!options.enableGpus()) {
      continue;
    } else if (limit.type == gpuResourceName(std::string())) {
      if (count != "0") {
        arguments.push_back(keyValueArgument(slurmArgGpus(), count));
        brands.insert(defaultBrand);
      }
    } else {
      for (const GpuType& gpuType : options.gpuTypes()) {
        if (limit.type != gpuResourceName(gpuType.type) || count == "0")
          continue;
        typedGpus += (typedGpus.empty() ? "" : ",") + gpuType.type + ":" + count;
        brands.insert(isSupportedGpuBrand(gpuType.brand) ? gpuType.brand : defaultBrand);
      }
    }
  }
  if (!typedGpus.empty())
    arguments.push_back(keyValueArgument(slurmArgGpus(), typedGpus));

  for (const PlacementConstraint& constraint : job->placementConstraints) {
    std::string option;
    if (constraint.name == "GRES") {
      if (options.enableGres())
        option = slurmArgGres();
    } else {
      const auto configured = options.constraints().find(SlurmConstraint{constraint.name, "", ""});
      if (configured != options.constraints().end())
        option = "--" + configured->option;
    }
    if (option.empty())
      continue;
    if (core::Error error = checkPrintedText("placement constraint " + constraint.name + " value",
                                             constraint.value, constraint.value))
      return error;
    arguments.push_back(keyValueArgument(option, constraint.value));
  }

  std::string containerPrefix;
  if (job->pluginData.count(kContainerImageNamePathKey) != 0) {
    std::vector<std::string> containerArguments;
    if (core::Error error =
            addContainerArguments(job, containerProgram, brands, &containerArguments))
      return error;
    containerPrefix = withoutLineContinuations(joinShellArguments(containerArguments)) + " ";
  }

  // An executable runs with its arguments as words; a command is a line of shell code (as
  // every plugin runs it), given to the shell with the arguments quoted after it. Quoted as
  // one word, a command with a blank would name a program that does not exist.
  std::vector<std::string> jobCommand;
  if (!job->exe.empty()) {
    jobCommand = {job->exe};
    jobCommand.insert(jobCommand.end(), job->args.begin(), job->args.end());
  } else {
    std::string line = job->command;
    if (!job->args.empty())
      line += " " + joinShellArguments(job->args);
    jobCommand = {"/bin/sh", "-c", line};
  }
  std::string commandLine =
      containerPrefix + withoutLineContinuations(joinShellArguments(jobCommand));
  if (!job->stdin.empty()) {
    const std::string delimiter = hereDocDelimiter(job->stdin);
    commandLine += " <<\"" + delimiter + "\"\n" + job->stdin + "\n" + delimiter;
  }
  std::string& script = command->input();
  script = "#!/bin/bash\n";
  script += joinShellArguments({"echo", "-E", marshalJobMetadata(job)}) + "\n";
  script += commandLine + "\n";
  script += "VEXMOOR_JOB_EC=$?\n";
  script += withoutLineContinuations(endMarkerCommand()) + "\n";
  script += "exit ${VEXMOOR_JOB_EC}\n";

  std::string name = launcherJobNamePrefix();
  if (!options.pluginName().empty())
    name += formatClusterTag(options.pluginName());
  name += job->name;
  if (name.size() > kMaxNameLength) {
    const std::string tooLong = "Job name is longer than " + std::to_string(kMaxNameLength) +
                                " characters: " + std::to_string(name.size());
    core::log::logErrorMessage("Job cannot be submitted. " + tooLong, ERROR_LOCATION);
    return slurmError(SlurmErrorCode::InvalidRequest, tooLong, ERROR_LOCATION);
  }
  // Slurm prints the part it keeps as the name and the rest as the comment, each a value of its
  // own.
  const std::string slurmName = slurmJobNameOption(name);
  for (const std::string& part : {slurmName, name.substr(slurmName.size())}) {
    if (core::Error error = checkPrintedText("name", job->name, part))
      return error;
  }
  arguments.push_back(keyValueArgument(slurmArgJobName(), slurmName));
  if (name.size() > kNamePart)
    arguments.push_back(keyValueArgument(slurmArgComment(), name.substr(kNamePart)));
  *slurmJobName = name.substr(launcherJobNamePrefix().size());

  if (setUser) {
    core::system::User account;
    core::Error error = core::system::getUserFromUsername(job->user, &account);
    if (error) {
      core::log::logErrorAsWarning(error);
      arguments.push_back(keyValueArgument(slurmArgUid(), job->user));
    } else {
      arguments.push_back(keyValueArgument(slurmArgUid(), account.getUsername()));
      arguments.push_back(keyValueArgument(
          slurmArgGid(), job->group.empty() ? std::to_string(account.getGroupId()) : job->group));
    }
  }

  if (!job->queues.empty()) {
    std::string queues;
    for (const std::string& queue : job->queues)
      queues += (queues.empty() ? "" : ",") + queue;
    arguments.push_back(keyValueArgument(slurmArgPartition(), queues));
  }
  if (!job->workingDirectory.empty()) {
    if (core::Error error =
            checkPrintedText("working directory", job->workingDirectory, job->workingDirectory))
      return error;
    arguments.push_back(keyValueArgument(slurmArgChdir(), job->workingDirectory));
  }

  const struct {
    const std::string& option;
    const std::string& file;
    const char* extension;
    const char* what;
  } outputs[] = {{slurmArgOutput(), job->stdoutFile, "out", "output file"},
                 {slurmArgError(), job->stderrFile, "err", "error file"}};
  for (const auto& output : outputs) {
    const std::string given =
        output.file.empty() ? defaultOutputFileName(job->name, output.extension) : output.file;
    const std::string pattern = resolveOutputFilePath(outputDirectory, given);
    const std::string what = output.file.empty()
                                 ? std::string("default ") + output.what + " (named after the job)"
                                 : std::string(output.what);
    if (core::Error error =
            checkPrintedText(what, given, printedOutputFile(job, slurmName, pattern), true))
      return error;
    arguments.push_back(keyValueArgument(output.option, pattern));
  }
  return core::Success();
}

}  // namespace job_launcher::impls::slurm
