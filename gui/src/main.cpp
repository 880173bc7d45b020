/*
 * Hands the command line to run, which never returns.
 */
#include "run.h"

int main(int argc, char** argv) { tv::gui::run(argc, argv); }
