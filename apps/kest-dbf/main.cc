// kest-dbf: the table tool for the operator of the Kest server.
#include <unistd.h>

#include <iostream>

#include "dbf_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kest::dbftool::DbfTool tool(std::cout, std::cerr);
  tool.ShowProgress(::isatty(STDERR_FILENO) == 1);
  return tool.Run(args);
}
