#include "common/runconfig.h"

#include <unistd.h>

#include <algorithm>

std::vector<std::string> JudgeUrls(const RunConfig& config) {
  return SplitJudgeUrls(config.JudgeUrl);
}

std::vector<std::string> SplitJudgeUrls(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n", at);
    if (begin == std::string::npos) break;
    // The last address may have no blank after it: find_first_of then gives npos, which min turns
    // into the text's size.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", begin), text.size());
    urls.emplace_back(text.substr(begin, end - begin));
    at = end;
  }
  return urls;
}

std::vector<RunConfigFault> CheckRunConfig(const RunConfig& config) {
  std::vector<RunConfigFault> faults;
  if (config.Threads < 1) faults.push_back(RunConfigFault::ThreadsBelowOne);
  if (config.TimeoutMs < 1) faults.push_back(RunConfigFault::TimeoutBelowOne);
  if (!config.CAFile.empty() && ::access(config.CAFile.c_str(), R_OK) != 0)
    faults.push_back(RunConfigFault::CAFileUnreadable);
  if (config.JudgeUrl.empty()) {
    if (config.TestUrl.empty()) faults.push_back(RunConfigFault::NoTestAddress);
    if (config.Marker.empty()) faults.push_back(RunConfigFault::NoMarker);
  }
  return faults;
}
