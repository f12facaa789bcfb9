#include "support/procview.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zentrelix::test {
namespace {

// The socket inodes this process holds, from the links in /proc/self/fd
// ("socket:[12345]").
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    unsigned long inode = 0;
    const char* first = target.data() + 8;
    if (std::from_chars(first, target.data() + target.size() - 1, inode).ec == std::errc{})
      inodes.insert(inode);
  }
  return inodes;
}

// TCP_SYN_SENT in the kernel's numbering of socket states.
constexpr unsigned kSynSent = 2;

// Counts the lines of a /proc/net/tcp table for connects to `port` under
// way on the given sockets. A line reads
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
// with the addresses as HEXIP:HEXPORT and st in hex.
int CountInFlight(const char* table, std::uint16_t port, const std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const std::size_t colon = remote.rfind(':');
    unsigned remotePort = 0;
    unsigned stateValue = 0;
    if (colon == std::string::npos ||
        std::from_chars(remote.data() + colon + 1, remote.data() + remote.size(), remotePort, 16)
                .ec != std::errc{} ||
        std::from_chars(state.data(), state.data() + state.size(), stateValue, 16).ec !=
            std::errc{})
      continue;
    if (remotePort == port && stateValue == kSynSent && inodes.count(inode) != 0) ++count;
  }
  return count;
}

}  // namespace

std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t id = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc{})
      ids.insert(id);
  }
  return ids;
}

std::string ThreadName(pid_t id) {
  std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

int OwnConnectsInFlight(std::uint16_t port) {
  const std::set<unsigned long> inodes = OwnSocketInodes();
  return CountInFlight("/proc/self/net/tcp", port, inodes) +
         CountInFlight("/proc/self/net/tcp6", port, inodes);
}

}  // namespace zentrelix::test
