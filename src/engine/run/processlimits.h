#pragma once

// Raises the process's open-file soft limit to its hard limit, so that a run
// with thousands of workers (a socket each) starts on a stock machine.
// Returns the soft limit now in force.
long RaiseOpenFileLimit();
