/*
 * Renders Kubernetes job and service objects from template files by way of a template engine. init
 * creates missing files, enforces their permissions, starts the engine and checks the template
 * versions, and invokeTemplate refuses to render until that has succeeded. reload repeats the
 * version and permission checks before the engine reloads. Texts go to the engine as borrowed
 * views, and those it returns pass through take, which copies and frees them. Engine failures
 * become core::Error values, while warnings are logged or, in validateTemplate, handed to the
 * caller.
 */
#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <template_engine/TemplateEngine.h>

#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/FileSerializer.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/Options.hpp>

namespace job_launcher::impls::kubernetes::templating {

namespace {

// Set once by a successful init on the main thread, read by the render threads.
std::atomic<bool> s_initialized{false};

// Borrows the characters without copying, so the text must live until the engine call returns. A
// temporary string inside the call expression does, since it is destroyed only at the end of the
// full statement.
TemplateText counted(std::string_view text) {
  return TemplateText{text.data(), static_cast<std::int64_t>(text.size())};
}

// Takes ownership of a text the engine returned: its contents, then released with free.
std::optional<std::string> take(char* text) {
  // Null means that the engine returned nothing, which differs from an empty text: that one still
  // comes back as a value.
  if (text == nullptr)
    return std::nullopt;
  std::string copy(text);
  // The pointer is dead after this, so a result field may be taken once only.
  std::free(text);
  return copy;
}

std::string pathText(const core::FilePath& path) {
  return path.getPath();
}

// In both modes the owner alone can write; they differ in whether others may read.
bool isAcceptedMode(core::FileMode mode) {
  return mode == core::Mode644 || mode == core::Mode600;
}

// Keeps a template file at 644 or 600: any other set, including one that FileMode cannot name,
// is logged and reset to 644.
core::Error ensureTemplatePermissions(const core::FilePath& file) {
  core::FileMode mode = core::Mode644;
  core::Error error = file.getFileMode(mode);
  // EOPNOTSUPP goes on to the reset instead of failing. The !error test below matters for it,
  // because mode may still hold its starting value of 644 and would pass as accepted.
  if (error && error.getCode() != EOPNOTSUPP) {
    error.addProperty("description", "Could not get file mode for " + pathText(file));
    return error;
  }
  if (!error && isAcceptedMode(mode))
    return core::Success();
  core::log::logWarningMessage(
      "Template file " + pathText(file) +
          " has overly permissive permissions. Resetting to 644 to ensure other users cannot "
          "modify your Kubernetes cluster",
      ERROR_LOCATION);
  error = file.changeFileMode(core::Mode644);
  if (error) {
    error.addProperty("description",
                      "Could not set 644 permissions on template file " + pathText(file) +
                          " - please manually ensure that the permissions are 644 or 600 and "
                          "that the file is owned by the service user to ensure regular users "
                          "cannot modify your Kubernetes cluster");
    return error;
  }
  return core::Success();
}

// A file that exists is never overwritten, so local edits survive. With regenerate set, that case
// just logs a warning, and quiet silences nothing but the notice about a new file.
core::Error ensureTemplateFile(const core::FilePath& directory, const std::string& name,
                               const std::string& contents, bool regenerate, bool quiet) {
  const core::FilePath file = directory.completeChildPath(name);
  if (!file.exists()) {
    if (!quiet)
      core::log::logInfoMessage("Generating template file " + pathText(file), ERROR_LOCATION);
    const core::FilePath parent = file.getParent();
    core::Error error = parent.ensureDirectory();
    if (error) {
      error.addProperty("description",
                        "Could not create scratch path " + pathText(parent) +
                            " - please ensure the path is writeable to use templating feature");
      return error;
    }
    error = core::writeStringToFile(file, contents, core::string_utils::LineEndingPassthrough,
                                    /*truncate=*/true, /*unusedRetrySeconds=*/0,
                                    /*logErrors=*/true, /*syncToDisk=*/false);
    if (error) {
      error.addProperty("description", "Could not save " + name + " file at " + pathText(file) +
                                           " - please ensure the path is writeable to use "
                                           "templating feature");
      return error;
    }
  } else if (regenerate) {
    core::log::logWarningMessage(
        "Template file " + pathText(file) +
            " already exists. You must delete it first to regenerate the template.",
        ERROR_LOCATION);
  }
  // Reached for new and existing files alike, so a file just written is held to the same modes as
  // an old one.
  return ensureTemplatePermissions(file);
}

// The engine loads every ".tpl" file directly in the directory, and a `define` in any of them
// can replace job.tpl, so each of them gets the permission rule of the two template files.
core::Error ensureDirectoryTemplatePermissions(const core::FilePath& directory) {
  std::vector<core::FilePath> children;
  core::Error error = directory.getChildren(children);
  if (error)
    return error;
  for (const core::FilePath& child : children) {
    const std::string name = child.getFilename();
    // The length test must come first: for a name such as "a", size() - 4 would wrap around and
    // compare would throw. The match is case-sensitive, so "job.TPL" is skipped.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tpl") != 0 || !child.isRegularFile())
      continue;
    error = ensureTemplatePermissions(child);
    // The first failure ends the loop, leaving the remaining files unchecked.
    if (error)
      return error;
  }
  return core::Success();
}

// The directory the engine was started on, for the permission rule of a reload.
core::FilePath& templateDirectory() {
  // The object is never deleted, so the reference stays valid even while static objects are
  // destroyed at exit. The path is empty until init stores one.
  static core::FilePath* const directory = new core::FilePath();
  return *directory;
}

}  // namespace

// Handles the job template first; if that fails, the service template is not touched.
core::Error ensureTemplateFiles(const core::FilePath& directory, bool regenerate, bool quiet) {
  core::Error error =
      ensureTemplateFile(directory, kJobTemplateName, builtInJobTemplate(), regenerate, quiet);
  if (error)
    return error;
  return ensureTemplateFile(directory, kServiceTemplateName, builtInServiceTemplate(), regenerate,
                            quiet);
}

core::Error init(const core::FilePath& scratchPath, bool suppressWarnings) {
  core::Error error = ensureTemplateFiles(scratchPath, false, false);
  if (error)
    return error;
  // The call above covered the two built-in names. This one also covers other ".tpl" files in the
  // directory, and it has to finish before the engine loads them.
  error = ensureDirectoryTemplatePermissions(scratchPath);
  if (error)
    return error;
  // Stored before the engine starts, so the path is already known to reload even if a later step
  // of init fails.
  templateDirectory() = scratchPath;
  if (std::optional<std::string> failure =
          take(InitializeTemplating(counted(pathText(scratchPath)))))
    return core::systemError(EIO, "Could not initialize templating engine: " + *failure,
                             ERROR_LOCATION);
  // The engine itself does the version check, so this comes after it has started.
  error = validateTemplateVersions(suppressWarnings);
  if (error)
    return error;
  // Set last, so a render thread that reads true finds the engine started and the versions
  // checked.
  s_initialized = true;
  return core::Success();
}

// Clears the flag alone; the engine and the remembered directory stay as they are.
void resetInitializedForTest() {
  s_initialized = false;
}

core::Error initFromOptions() {
  const Options& options = Options::getInstance();
  // Success here does not mean that the engine runs. With templating switched off nothing is
  // started, and invokeTemplate keeps answering EPERM.
  if (!options.getUseTemplating())
    return core::Success();
  return init(options.scratchDirectory(), false);
}

// Stops at the first template that fails, so an error in the job template leaves the service
// template unchecked. Suppressing warnings does not suppress errors.
core::Error validateTemplateVersions(bool suppressWarnings) {
  for (const char* name : {kJobTemplateName, kServiceTemplateName}) {
    const TemplateVersionResult result =
        ValidateTemplateVersion(counted(name), counted(kExpectedTemplateVersion));
    // Both texts are taken before either is looked at, so they are freed even when the warning is
    // suppressed or the method returns early.
    const std::optional<std::string> warning = take(result.warning);
    const std::optional<std::string> failure = take(result.error);
    if (warning && !suppressWarnings)
      core::log::logWarningMessage(*warning, ERROR_LOCATION);
    if (failure)
      return core::systemError(EIO, "Error validating template version: " + *failure,
                               ERROR_LOCATION);
  }
  return core::Success();
}

// A failed version or permission check returns before ReloadTemplating is called. s_initialized is
// neither read nor changed here.
core::Error reload() {
  core::Error error = validateTemplateVersions(false);
  // An empty path means that init has not yet come as far as starting the engine, so there is no
  // directory to check.
  if (!error && !templateDirectory().isEmpty())
    error = ensureDirectoryTemplatePermissions(templateDirectory());
  if (error) {
    // The old description is read before it is replaced, so the prefix goes in front of it: "Could
    // not reload templating configuration: Could not get file mode for ...".
    error.addOrUpdateProperty("description", "Could not reload templating configuration: " +
                                                 error.getProperty("description"));
    return error;
  }
  if (std::optional<std::string> failure = take(ReloadTemplating()))
    return core::systemError(EIO, "Could not reload templating configuration: " + *failure,
                             ERROR_LOCATION);
  return core::Success();
}

// pRendered is written on success only and must not be null then. On an error the caller's string
// keeps its old contents.
core::Error invokeTemplate(const std::string& name, const std::string& input,
                           const std::string& pullSecret, std::string* pRendered) {
  if (!s_initialized)
    return core::systemError(EPERM, "Templating engine was invoked but never initialized",
                             ERROR_LOCATION);
  const TemplateRenderResult result =
      RenderTemplate(counted(name), counted(input), counted(pullSecret));
  // All three result texts are taken before the outcome is decided, so each is freed on every
  // path.
  std::optional<std::string> rendered = take(result.rendered);
  const std::optional<std::string> failure = take(result.error);
  if (std::optional<std::string> warning = take(result.warning))
    core::log::logWarningMessage(*warning, ERROR_LOCATION);
  // The presence of a rendered text decides success, even an empty one; the error text is
  // consulted only without it.
  if (rendered) {
    *pRendered = std::move(*rendered);
    return core::Success();
  }
  if (failure)
    return core::systemError(
        EINVAL, "Error generating Kubernetes object from template: " + *failure, ERROR_LOCATION);
  // With neither text nor error from the engine, the call must still fail, or the caller would go
  // on with an unset result.
  return core::systemError(EINVAL, "Unknown error generating Kubernetes object from template",
                           ERROR_LOCATION);
}

core::Error invokeTemplateNoPullSecret(const std::string& name, const std::string& input,
                                       std::string* pRendered) {
  return invokeTemplate(name, input, std::string(), pRendered);
}

// Fills many kinds of job fields with fixed values, so a template under validation meets
// environment variables, ports, mounts, constraints, limits and tags in one pass. Only the user
// varies.
JobPtr createSampleJob(const std::string& user) {
  JobPtr job = std::make_shared<Job>();
  job->id = "1234";
  job->cluster = "Kubernetes";
  job->name = "Unit Test Job";
  job->user = user;
  job->workingDirectory = "/web";
  job->command = "echo";
  job->args = {"Hello", "world"};
  job->stdin = "Unused stdin";

  Container container;
  container.image = "ubuntu:bionic";
  container.runAsUserId = 955;
  container.runAsGroupId = 954;
  container.supplementalGroupIds = {123, 456, 789};
  job->container = container;

  job->environment = {{"TEST_VAR", "TEST_VAL"}, {"TEST2_VAR", "TEST2_VAL"}};

  ExposedPort published;
  published.targetPort = 4560;
  published.publishedPort = 80;
  published.protocol = "TCP";
  // This port has no published port, unlike the one above, so templates see both forms as well as
  // both protocols.
  ExposedPort serviced;
  serviced.targetPort = 22;
  serviced.protocol = "UDP";
  job->exposedPorts = {published, serviced};

  core::json::Object nfs;
  nfs.insert("host", "nfshost");
  nfs.insert("path", "/root");
  // The two mounts differ in source type and in access: a read-only NFS share here, a writable
  // volume claim below.
  Mount nfsMount;
  nfsMount.mountPath = "/mnt";
  nfsMount.readOnly = true;
  nfsMount.mountSource = MountSource("nfs", nfs);
  Mount claimMount;
  claimMount.mountPath = "/web";
  claimMount.readOnly = false;
  claimMount.mountSource = MountSource(kPersistentVolumeClaimMountType,
                                       getPersistentVolumeClaimSource({"myclaim", "/web"}));
  job->mounts = {nfsMount, claimMount};

  PlacementConstraint zone;
  zone.name = "az";
  zone.value = "us-east-1";
  PlacementConstraint nodeClass;
  nodeClass.name = "node-class";
  nodeClass.value = "XL";
  job->placementConstraints = {zone, nodeClass};

  // The limit values are text, not numbers, and the loop keeps the listed order in resourceLimits.
  for (const auto& [type, value] : std::vector<std::pair<std::string, std::string>>{
           {"memory", "50"}, {"cpuCount", "4"}, {"NVIDIA GPUs", "2"}, {"AMD GPUs", "1"}}) {
    ResourceLimit limit;
    limit.type = type;
    limit.value = value;
    job->resourceLimits.push_back(limit);
  }
  job->tags = {"TAG1", "TAG2"};
  job->pluginData[kKubernetesUidAttribute] = std::string("439863469348ADEC124");
  return job;
}

// Renders a sample job without needing s_initialized. Unlike invokeTemplate, it can return an
// error and still fill pRendered and pWarnings, so a caller can show what the engine produced.
// Either string is left alone when the engine returns nothing for it.
core::Error validateTemplate(const core::FilePath& /*scratchPath*/, const std::string& name,
                             std::string* pRendered, std::string* pWarnings) {
  const JobPtr job = createSampleJob(Options::getInstance().serverUser());
  core::json::Object input;
  // Any name other than kJobTemplateName gets the service input.
  core::Error error = name == kJobTemplateName ? createJobTemplateInput(job, true, &input, 1.0, 1.0)
                                               : createServiceTemplateInput(job, &input);
  if (error)
    return error;
  const TemplateValidateResult result =
      ValidateTemplate(counted(name), counted(input.write()), counted(kExpectedTemplateVersion));
  if (std::optional<std::string> rendered = take(result.rendered))
    *pRendered = std::move(*rendered);
  if (std::optional<std::string> warnings = take(result.warnings))
    *pWarnings = std::move(*warnings);
  // Checked last, after the text and warnings have been handed over, and a rendered text does not
  // hide the error.
  if (std::optional<std::string> failure = take(result.error))
    return core::systemError(
        EINVAL, "Error generating Kubernetes object from template " + name + ": " + *failure,
        ERROR_LOCATION);
  return core::Success();
}

}  // namespace job_launcher::impls::kubernetes::templating
