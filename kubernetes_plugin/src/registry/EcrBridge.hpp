// The pieces of the ECR bridge its tests reach directly.

#ifndef KUBERNETES_PLUGIN_REGISTRY_ECR_BRIDGE_HPP
#define KUBERNETES_PLUGIN_REGISTRY_ECR_BRIDGE_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace job_launcher::impls::kubernetes {

// The engine's code and message as a system error with the property "ecrErrorCode".
core::Error makeEcrError(const std::string& code, const std::string& message,
                         const core::ErrorLocation& location);

// At most 256 bytes of `text`, then "... (<length> bytes total)" when it was longer.
std::string jsonPreview(const std::string& text);

// A copy of an engine string, which is then released; "" for NULL.
std::string takeEcrString(char* text);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_ECR_BRIDGE_HPP
