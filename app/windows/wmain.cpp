// The program's entry on Windows: the command line arrives as UTF-16 and goes on as UTF-8.
#include "app/Program.h"
#include "app/windows/Wide.h"
#include "net/Socket.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i)
    arguments.push_back(narrow(argv[i]));
  std::vector<char *> pointers;
  for (std::string &argument : arguments)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  net::raiseOpenFileLimit();
  return calvoranMain(argc, pointers.data());
}
