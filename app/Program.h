#pragma once
// The program's entry: reads the command line, then runs the window or, with --headless or
// where there is no display, the headless front end. Main thread only, once.

// Returns the process's exit status.
int calvoranMain(int argc, char **argv);
