/*
 * Passes the command line to RunTrimTool, whose result becomes the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) { return trimtool::RunTrimTool(argc, argv); }
