// The plugin's side of the template engine: the built-in job.tpl and service.tpl, the files of
// the scratch directory kept at 644 or 600 (regular users must not change what the plugin
// creates on the cluster), the engine started and reloaded on that directory, the version
// each file declares checked against this build's, and one template rendered for one job.
//
// The bridge takes no lock: the engine renders every call on its own copy of the templates and
// replaces them as one step on a reload, so renders on many threads and a reload on another
// may overlap. `init` runs once on the main thread before any render.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_TEMPLATING_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_TEMPLATING_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <plugin_sdk/Job.hpp>

namespace job_launcher::impls::kubernetes::templating {

// The version the built-in templates declare and the template files are checked against.
inline constexpr char kExpectedTemplateVersion[] = "2.5.0";
inline constexpr char kJobTemplateName[] = "job.tpl";
inline constexpr char kServiceTemplateName[] = "service.tpl";

// "# Version: 2.5.0", then the template body.
const std::string& builtInJobTemplate();
const std::string& builtInServiceTemplate();

// Writes job.tpl and then service.tpl into `directory` (made when missing) where they are
// missing, with an INFO line each unless `quiet`; with `regenerate` an existing file is kept
// with a WARNING. Either way the file's permissions end as 644 or 600 (others are reset to 644
// with a WARNING). The first failure is returned; service.tpl is then not handled.
core::Error ensureTemplateFiles(const core::FilePath& directory, bool regenerate, bool quiet);

// Ensures the template files, resets the permissions of every other ".tpl" file of the
// directory as well (the engine loads them all), starts the engine on the directory and checks
// the declared versions. Only a success lets renders run.
core::Error init(const core::FilePath& scratchPath, bool suppressWarnings);

// `init` on the "scratch-path" option as given, when "use-templating" is on; else success.
core::Error initFromOptions();

// The declared versions of job.tpl and then service.tpl: a compatible other version is a
// WARNING (unless suppressed), an incompatible or missing one an error (code 5).
core::Error validateTemplateVersions(bool suppressWarnings);

// The version check, the permission rule for every ".tpl" file, then the engine parses the
// directory again; on any failure the templates in force stay.
core::Error reload();

// Renders `name` for the template input `input` (JSON text); a non-empty `pullSecret` is added
// to the rendered Job's image pull secrets. `pRendered` is written only on success. Fails
// with code 1 before a successful `init`, with code 22 when the engine fails.
core::Error invokeTemplate(const std::string& name, const std::string& input,
                           const std::string& pullSecret, std::string* pRendered);
core::Error invokeTemplateNoPullSecret(const std::string& name, const std::string& input,
                                       std::string* pRendered);

// The job every template is checked with (see validateTemplate), for `user`.
JobPtr createSampleJob(const std::string& user);

// Renders and checks template `name` of the directory `init` was given (the scratch path
// passed here is that directory) for the sample job of the "server-user" option: job.tpl with
// the job input, any other name with the service input. The rendered text and the warnings
// are written when the engine returns them, whether or not it also returned an error.
core::Error validateTemplate(const core::FilePath& scratchPath, const std::string& name,
                             std::string* pRendered, std::string* pWarnings);

// Forgets a successful `init`, as in a process that never had one (a forked test child).
void resetInitializedForTest();

}  // namespace job_launcher::impls::kubernetes::templating

#endif  // KUBERNETES_PLUGIN_KUBERNETES_TEMPLATING_HPP
