/*
 * Hands the command line to idcrest::Main and exits with its result.
 */
#include <idcrest/Service.hpp>

int main(int argc, char** argv) {
  return idcrest::Main(argc, argv);
}
