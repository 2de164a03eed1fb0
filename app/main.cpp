/*
 * Handles the command-line options first, and starts the program only when ProgramOptions returns
 * -1.
 */
#include "app/kv520.h"

int main(int argc, char *argv[]) {
    const int code = ProgramOptions(argc, argv);
    // A code of zero or more ends the program here, before any display is needed.
    if (code >= 0)
        return code;
    return KV520Main(argc, argv);
}
