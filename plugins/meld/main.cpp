/*
 * Passes the arguments, without the program name, to the helper.
 */
#include <string>
#include <vector>

#include "vextrel_meld/helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vextrel::meld::main(args);
}
