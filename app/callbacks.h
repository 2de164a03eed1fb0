// Binds the callback names used in the panels to the program's functions.
#pragma once

// Registers every callback of the program with the run-time layer. Called
// once before the first panel is loaded (by main and by the tests).
void RegisterProgramCallbacks(void);
