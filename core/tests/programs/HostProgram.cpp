// Runs one host-fact query for the tests, with ERROR lines of the logger on stderr:
//   hostname          the host name, then again after HOSTNAME changed
//   readonly <path>   isReadOnly
//   remote <path>     isRemotePath
//   bind <address>    resolveBindAddress

#include <iostream>
#include <memory>
#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/system/BindAddress.hpp>
#include <core/system/HostInfo.hpp>

int main(int argc, char** argv) {
  using namespace core;
  log::addLogDestination(std::make_shared<log::StderrLogDestination>(
      "stderr", log::LogLevel::ERROR, log::LogMessageFormatType::PRETTY, false));
  std::string command = argc > 1 ? argv[1] : "";
  std::string path = argc > 2 ? argv[2] : "";
  if (command == "hostname") {
    std::cout << system::getHostname() << "\n";
    system::setenv("HOSTNAME", "changed-later");
    std::cout << system::getHostname() << "\n";
  } else if (command == "readonly") {
    std::cout << "readonly=" << system::isReadOnly(FilePath(path)) << "\n";
  } else if (command == "remote") {
    std::cout << "remote=" << system::isRemotePath(FilePath(path)) << "\n";
  } else if (command == "bind") {
    std::cout << system::resolveBindAddress(path) << "\n";
  } else {
    return 2;
  }
  return 0;
}
