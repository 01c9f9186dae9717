// The file-size limit of line_output.h where the system sets none on the
// files a program writes (Windows): none ever applies.
#include "line_output.h"

void out_limit_open() {}

long long out_room()
{
    return -1;
}
