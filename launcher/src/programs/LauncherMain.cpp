/*
 * Hands the command line to runLauncher and exits with its result.
 */
#include <launcher/Launcher.hpp>

int main(int argc, char** argv) {
  return job_launcher::runLauncher(argc, argv);
}
