// Test-only program: loads a user-profiles file as the account it was started as and prints
// the result as {"code": N, "description": "..."} (code 0 on success); exits 0.

#include <iostream>
#include <string>

#include <shared_core/json/Json.hpp>

#include <kubernetes_plugin/UserProfiles.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kubernetes-profiles-probe <profiles file>\n";
    return 2;
  }
  job_launcher::impls::kubernetes::UserProfiles profiles;
  const core::Error error = profiles.load(argv[1]);
  core::json::Object result;
  result.insert("code", error.getCode());
  result.insert("description", error.getProperty("description"));
  std::cout << result.write() << std::endl;
  return 0;
}
