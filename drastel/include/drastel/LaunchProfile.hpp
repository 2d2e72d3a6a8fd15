// The JSON launch profile that arrives on the helper's standard input.

#ifndef DRASTEL_LAUNCH_PROFILE_HPP
#define DRASTEL_LAUNCH_PROFILE_HPP

#include <string>

#include <drastel/Options.hpp>

namespace drastel {

// The members the helper uses. The password is read so that the profile is checked whole,
// but nothing here opens a session with it and it is never printed.
struct LaunchProfile {
  std::string username;
  std::string password;
  std::string stdInput;
};

// Parses the profile text: an object whose optional members "context" (object with an
// optional string "username"), "password" (string) and "config" (object with an optional
// string "stdInput") have those kinds. Failures are kExitLaunchProfile and never quote the
// text itself.
Outcome<LaunchProfile> parseLaunchProfile(const std::string& text);

}  // namespace drastel

#endif  // DRASTEL_LAUNCH_PROFILE_HPP
