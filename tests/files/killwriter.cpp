// The writer process of the kill test: saves the result files, a
// results.json and the settings as the front ends do, alternating between
// two versions, until it is killed (or, should no kill come, for a bounded
// number of rounds). Writes one byte to standard output once it runs.
#include <unistd.h>

#include <string>

#include "files/resultfiles.h"
#include "files/settings.h"
#include "killsave.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  const GoodLists lists[] = {killsave::Lists(0), killsave::Lists(1)};
  const std::string json[] = {killsave::Json(0), killsave::Json(1)};
  if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
  constexpr int kMostRounds = 2000;
  for (int round = 0; round < kMostRounds; ++round) {
    // The test wrote version 0 before starting this process.
    const int version = (round + 1) % 2;
    files::SaveResultFiles(folder, CheckMode::ALL, lists[version]);
    files::WriteWholeFile(folder + "results.json", json[version], files::FileAccess::Usual);
    files::SaveSetup(files::SettingsPath(folder), killsave::Setup(version),
                     killsave::Setup(version), killsave::Setup(version));
  }
  return 0;
}
