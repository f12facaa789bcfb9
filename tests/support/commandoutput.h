// What a shell command printed on its standard output, for the tests that
// run real clients (curl, wget) as an operator would.
#pragma once

#include <stdio.h>

#include <cstdio>
#include <optional>
#include <string>

namespace zentrelix::test {

// The command's standard output, or nullopt when it could not be run or
// ended with another status than 0.
inline std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace zentrelix::test
