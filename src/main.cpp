// The responder's entry: takes over the console, runs the responder, gives
// the console back, and ends with the code of the key that ended the run.
// Rule: nothing here but that order; arguments are ignored.
#include "console.h"
#include "responder.h"

int main()
{
    console_open();
    int status = run_responder();
    console_close();
    return status;
}
