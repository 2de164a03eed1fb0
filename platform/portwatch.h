// The device watch: serial devices appearing and going, and the settings
// file changing, learnt from the kernel instead of by looking again.
//
// A udev monitor (netlink, subsystem tty) is the main source; it needs no
// privileges. inotify on the device folder stands in where no udev runs and
// serves a KV520_DEV_DIR tree, since pseudo-terminals send no udev events;
// inotify also watches the adapters' by-id and by-path folders and the
// settings file's folder (a file replaced by a rename drops out of a watch on
// the file itself). Each change marks the port table (porttable.h) and, once
// a burst of events has passed, calls the program's hook from the event loop.
#pragma once

// Starts the watch, replacing any earlier one. onChange (may be null) is
// called once per burst of changes. 0 when at least one source is watched,
// -1 when none could be.
int PortWatchStart(void (*onChange)(void));
void PortWatchStop(void);
// True when the udev monitor is part of the watch.
bool PortWatchUsesUdev(void);
