#pragma once
// "zentrelix-cli runs": the runs the store holds (cli/runrecord.h).
//
//   zentrelix-cli runs [--db FILE]
//       one line per run: id, start, end, how it ended, lines, good by kind
//   zentrelix-cli runs show ID [--db FILE] [--format text|json|csv] [--all]
//       the run's records again, as the run wrote them (with --all the
//       verdicts of every kind)

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kRunsCommand = "runs";

std::string RunsUsage();

// The arguments after "runs"; the exit status: 0, 1 when the store or the
// run cannot be read, 2 for a usage error.
int RunRunsCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
