// The client's command line: long options, and ping's short forms of them.
#pragma once

#include "settings.h"

// Reads the command line into s. Prints the help or the version and returns
// exit_expected for those, complains on standard error and returns
// exit_trouble for a usage error, and returns -1 to go on.
int parse_arguments(int argc, char** argv, settings& s);
