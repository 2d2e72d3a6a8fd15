#include <kubernetes_plugin/registry/IRegistryClient.hpp>

namespace job_launcher::impls::kubernetes {

const char* registryWarningKindName(RegistryWarning::Kind kind) {
  switch (kind) {
    case RegistryWarning::REGISTRY_ERROR:
      return "REGISTRY_ERROR";
    case RegistryWarning::STALE_CACHE:
      return "STALE_CACHE";
  }
  return "UNKNOWN";
}

}  // namespace job_launcher::impls::kubernetes
