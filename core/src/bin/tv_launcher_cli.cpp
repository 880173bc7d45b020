/*
 * Hands the program's arguments to cli_main and returns its exit code.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return tv::cli_main(argc, argv); }
