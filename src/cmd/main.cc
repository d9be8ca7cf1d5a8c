/*
 * Hands the whole command line, program name included, to runCLI.
 */
#include <string>
#include <vector>

#include "cmd/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ravlin::cmd::runCLI(args);
  return 0;
}
