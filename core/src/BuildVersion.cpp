#include <core/BuildVersion.hpp>

namespace core::build {

std::string productVersion() {
  return std::to_string(versionMajor()) + "." + std::to_string(versionMinor()) + "." +
         std::to_string(versionPatch()) + "-" + std::to_string(buildNumber());
}

std::string versionText(const Version& pluginApiVersion, const std::string& executable) {
  std::string text = "Version " + productVersion() + "\n";
  text += "Revision " + std::string(revision()) + "\n";
  text += "Plugin API Version " + pluginApiVersion.asString() + "\n";
  if (!executable.empty())
    text += "Executable " + executable + "\n";
  return text;
}

}  // namespace core::build
