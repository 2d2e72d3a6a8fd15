#include <shiftlode/Command.hpp>

int main(int argc, char** argv) {
  return shiftlode::runShiftlode(argc, argv);
}
