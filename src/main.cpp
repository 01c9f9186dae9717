#include "console.h"
#include "responder.h"

int main()
{
    console_open();
    int status = run_responder();
    console_close();
    return status;
}
