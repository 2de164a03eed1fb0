// A TCP connect made in the background, so that a host that never answers
// never holds the thread that asked: name look-up and connect run on a
// thread of their own, and the answer comes back through the event loop.
#pragma once

#include <functional>
#include <string>

// Starts an attempt to reach host:port within seconds. done(true, address)
// with the numeric address reached, or done(false, reason), is called later
// from the event loop. One attempt at a time: false when one is under way
// or none can start.
bool ReachInBackground(const std::string &host, int port, int seconds,
                       std::function<void(bool reached, const std::string &text)> done);
// Drops the attempt under way: its answer is never delivered.
void ReachCancel(void);
