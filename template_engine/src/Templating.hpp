// The engine behind the C interface: the template directory and the current template set, the
// render step, the pull-secret injection, the version checks and the whole template check.
// Every operation that can fail throws TemplatingError with the text the caller receives.

#ifndef TEMPLATE_ENGINE_TEMPLATING_HPP
#define TEMPLATE_ENGINE_TEMPLATING_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace template_engine {

class TemplatingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the set that holds every template of the directory.
inline constexpr const char* kRootTemplateName = "__launcher_root_template__";

// Records `directory`, then parses every "*.tpl" file directly in it (sorted by name, a later
// `define` of a name replacing an earlier one) into a new set that becomes the current one.
// On a failure the directory stays recorded and the current set is an empty one.
void loadTemplateDirectory(std::string directory);

// Parses the recorded directory into a new set and makes it current only when every file
// parsed; on a failure the set in force stays.
void reloadTemplateDirectory();

// Renders the template `name` of a private copy of the current set with {"Job": job JSON
// object} (JSON null counts as {}), trims white space at both ends and adds the pull secret.
// `pWarning` receives the injection's warning ("" when none).
std::string RenderTemplateImpl(std::string_view name, std::string_view jobJson,
                               std::string_view pullSecret, std::string* pWarning);

// Adds {"name": secret} to spec.template.spec.imagePullSecrets of the rendered YAML. An empty
// secret, or one already listed, leaves the text as it is; so does every problem, which
// `pWarning` then names. Plain texts get the entry's lines in place (injectIntoPlainText), the
// others are read and written again (injectByRewriting).
std::string injectImagePullSecret(const std::string& rendered, const std::string& secret,
                                  std::string* pWarning);

// The entry's lines put into the text where a reader finds them last in the pod's
// specification, or at the end of its imagePullSecrets list; the text unchanged when an entry
// already names the secret. nullopt where the text is not plain enough to be sure of that
// (anchors, aliases, tags, flow collections or repeated keys on the path, several documents,
// an error...), and for a secret that is empty or not UTF-8: the text then goes the full way.
std::optional<std::string> injectIntoPlainText(const std::string& rendered,
                                               const std::string& secret);

// The full way: the YAML read into nodes, the entry added, the whole document written again.
std::string injectByRewriting(const std::string& rendered, const std::string& secret,
                              std::string* pWarning);

// Compares the version that the first line of the template file declares with the expected
// one: "" when they are equal, a warning when they are compatible; throws when they are not,
// or when the file or its declaration cannot be read.
std::string validateTemplateVersion(std::string_view name, std::string_view expectedVersion);

// The template check: version, render without pull secret, blank lines, YAML and, for
// "job.tpl" and "service.tpl", the object checks. `pRendered` is set as soon as the render
// succeeded, so that it survives a later failure; `pWarnings` receives the warning lines.
void validateTemplate(std::string_view name, std::string_view jobJson,
                      std::string_view expectedVersion, std::optional<std::string>* pRendered,
                      std::string* pWarnings);

// Forgets the directory and the set, as before the first load.
void resetTemplatingForTest();

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_TEMPLATING_HPP
