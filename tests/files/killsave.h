// The files a writer process saves over and over while the kill test ends
// it at random moments: two versions of each, large enough that a kill
// often lands in the middle of a write.
#pragma once

#include <string>
#include <vector>

#include "common/text.h"
#include "files/resultfiles.h"

namespace killsave {

inline constexpr int kLinesPerList = 8000;

// Version 0 or 1 of the three good lists.
inline GoodLists Lists(int version) {
  GoodLists lists;
  for (int i = 0; i < kLinesPerList; ++i) {
    const std::string tail = std::to_string(i) + ":" + std::to_string(1000 + version);
    lists.GoodHttp.push_back("10.0.0." + tail);
    lists.GoodSocks4.push_back("10.0.4." + tail);
    lists.GoodSocks5.push_back("user" + std::to_string(version) + ":pw@10.0.5." + tail);
  }
  return lists;
}

inline std::string Json(int version) {
  std::string json;
  for (int i = 0; i < kLinesPerList; ++i)
    json += "{\"proxy\":\"10.0.9." + std::to_string(i) + ":" + std::to_string(version) +
            "\",\"kind\":\"socks5\"}\n";
  return json;
}

// The number boxes' texts of a version.
inline std::string Setup(int version) { return version == 0 ? "111" : "222"; }

// The settings file with each of the three boxes at a version of its own:
// the keys are written one after another, so a kill may fall between them.
inline std::string Settings(int threads, int timeout, int error) {
  std::string text = "[notes]\r\ntext=" + std::string(1 << 18, 'n') + "\r\n";
  text += "[setup]\r\nthreads=" + Setup(threads) + "\r\ntimeout=" + Setup(timeout) +
          "\r\nerror=" + Setup(error) + "\r\n";
  return text;
}

}  // namespace killsave
