// The file-size limit of line_output.h where the system sets none on the
// files a program writes (Windows, and any system without RLIMIT_FSIZE):
// none ever applies. Relies on nothing.
#include "line_output.h"

void out_limit_open() {}

long long out_room()
{
    return -1;
}
