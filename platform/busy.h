// Our additions to the run-time layer for long operations that must stay
// answerable (a Cancel button) without letting a quit run in their middle.
#pragma once

#include <string>

// Dispatches pending input, paint and timer events once and returns, like
// ProcessSystemEvents, but leaves the termination signals' wake-up for the
// event loop: a SIGTERM that arrives meanwhile only sets EndTaskRequested,
// and the quit runs once the operation has returned to the loop.
int ProcessInputEvents(void);

// The folder the program runs from (where its .uir bundles are), without a
// trailing '/'; "" before the run-time is started.
std::string ProgramFolder(void);
