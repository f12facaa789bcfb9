// Counts the bytes a block socket takes from the system, so that a fixture's
// script can hold its next bytes until the client has read the ones before
// (each packet then arrives as a read of its own, however busy the machine
// is), or a test can act once the client is known to be past a point.
#pragma once

#include <atomic>
#include <charconv>
#include <cstddef>
#include <string>

#include "net/socket/blocksocket.h"

namespace zentrelix::test {

class ReadCounter {
 public:
  // Takes over the socket's status hook; the counter must outlive the
  // socket, or be detached from it (SetOnStatus(nullptr)) first.
  void Attach(TBlockSocket& sock) {
    sock.SetOnStatus([this](TBlockSocket*, THookSocketReason reason, const std::string& value) {
      if (reason != THookSocketReason::HR_ReadCount) return;
      std::size_t count = 0;
      std::from_chars(value.data(), value.data() + value.size(), count);
      FRead.fetch_add(count);
    });
  }
  std::size_t Read() const { return FRead.load(); }

 private:
  std::atomic<std::size_t> FRead{0};
};

}  // namespace zentrelix::test
