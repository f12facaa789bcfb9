// What the kernel shows of this test process, for tests that wait on state
// the code under test keeps to itself: its threads, and its connects still
// waiting for an answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace zentrelix::test {

// The ids of the threads of this process that are alive now (an ended
// thread is gone from the list even before it has been joined).
std::set<pid_t> ThreadIds();

// The name a thread of this process goes by ("" once it has ended).
std::string ThreadName(pid_t id);

// How many sockets of this process have a connect to `port` on loopback
// under way: their SYN sent and not yet answered.
int OwnConnectsInFlight(std::uint16_t port);

}  // namespace zentrelix::test
