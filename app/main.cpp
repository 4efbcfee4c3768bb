/*
 * Raises the process's open-file limit, then runs the program's entry.
 */
#include "app/Program.h"
#include "net/Socket.h"

int main(int argc, char **argv) {
  net::raiseOpenFileLimit();
  return calvoranMain(argc, argv);
}
