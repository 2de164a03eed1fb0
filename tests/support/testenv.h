// Test fixture: every test runs in its own temporary directory with its own
// settings home, with popups answered from a script and the run-time started.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

class TestEnv : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Absolute path of a file in the test's temporary directory.
    std::string Path(const std::string &name) const;
    // Writes a file in the test's temporary directory.
    void WriteFile(const std::string &name, const std::string &content) const;
    std::string ReadFile(const std::string &name) const;
    std::string dir_;
    std::string runDir_; // $XDG_RUNTIME_DIR
};

struct Sim;

// The event log's lines as the user reads them (without the colour escapes).
std::vector<std::string> EventLogLines();

// Closes the port, then stops the simulated unit (if any) and clears the
// pointer. The port goes first so that its lock is not left on a pty number
// that another test may be given next.
void StopSimulatedUnit(Sim *&sim, int port);

// Starts the run-time once per process (offscreen), registers the program's
// callbacks, scripts popups and scales delays down.
void StartRuntimeForTests();

// Puts the process into a German desktop's locale (de_DE.UTF-8: decimal
// comma), as Qt does with the user's locale at start. The locale is compiled
// once into a folder of the tests' own (localedef, from the locales
// package), so no system-wide locale needs to be generated. False, with a
// failure recorded, when it cannot be had.
bool UseDecimalCommaLocale();
// Compiles the locale (de_DE.UTF-8, fr_FR.UTF-8, ...) into the tests' own
// folder and returns that folder, for LOCPATH; "" with a failure recorded
// when it cannot be had.
std::string CompileTestLocale(const std::string &name);
// The decimal point that printf writes in that locale ("," for de_DE), so a
// test can show that the locale it hands a process is really in force; ""
// when the locale cannot be set.
std::string DecimalPointOf(const std::string &locpath, const std::string &name);

// Lets the event loop run until the condition holds; false when it did not
// within the bound (which only keeps a broken build from hanging).
bool RunUntil(const std::function<bool()> &done, int boundMs = 10000);
