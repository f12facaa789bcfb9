/*
 * Builds a MaxMind DB file by generating a Perl script and running it. WriteGeoDb appends one
 * insert per network to a fixed script head, saves the script next to the target and hands it to
 * RunPerl, whose exit status decides between returning and throwing. GeoDbWriterUnavailable uses
 * the same runner to probe for the module, so a test can ask before it writes.
 */
#include "support/testgeodb.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/childprocess.h"

namespace zentrelix::test {

namespace {

// A Perl string literal of text the tests wrote: only their own networks
// and names go in, quoted so that none ends the literal.
std::string PerlText(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // Single quotes keep $ and @ literal in Perl, so only the quote and the backslash need
    // escaping: O'Neil becomes 'O\'Neil'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// $ARGV[0] is the database type given after the script's path. Reserved networks must stay
// enabled, since loopback and documentation ranges are among them. A new data key needs its type
// in %types.
constexpr const char* kScriptHead = R"(use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', country_code => 'utf8_string',
  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => $ARGV[0],
  languages => ['en'], description => { en => 'Zentrelix test data' },
  map_key_type_callback => sub { $types{ $_[0] } },
  remove_reserved_networks => 0);
)";

// Runs perl with the arguments to its end (a minute at most); true when it
// exited with 0.
bool RunPerl(const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<std::string> argv{FindProgram("perl")};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess perl;
  ChildOptions options;
  options.stderrFile = logFile;
  perl.Start(argv, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (perl.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still running here means the minute ran out, which counts as failure.
  if (perl.Running()) return false;
  const int status = perl.ExitStatus();
  // A child ended by a signal has no exit code, so WIFEXITED is checked first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string GeoDbWriterUnavailable() {
  if (FindProgram("perl").empty()) return "perl is not installed";
  return RunPerl({"-MMaxMind::DB::Writer::Tree", "-e", "1"}, "")
             ? ""
             : "MaxMind::DB::Writer (libmaxmind-db-writer-perl) is missing";
}

void WriteGeoDb(const std::string& path, const std::vector<GeoNetwork>& networks,
                const std::string& databaseType) {
  std::string script = kScriptHead;
  for (const GeoNetwork& network : networks) {
    // Stays empty without country and number; the network is then inserted with an empty map.
    std::string data;
    if (!network.Country.empty()) {
      data += network.FlatCountry ? "country_code => " + PerlText(network.Country)
                                  : "country => { iso_code => " + PerlText(network.Country) + " }";
    }
    if (network.Asn != 0) {
      if (!data.empty()) data += ", ";
      data += "autonomous_system_number => " + std::to_string(network.Asn) +
              ", autonomous_system_organization => " + PerlText(network.AsOrg);
    }
    script += "$tree->insert_network(" + PerlText(network.Cidr) + ", { " + data + " });\n";
  }
  script += "open my $fh, '>:raw', " + PerlText(path) +
            " or die \"$!\";\n$tree->write_tree($fh);\nclose $fh or die \"$!\";\n";
  const std::string scriptPath = path + ".pl";
  // The temporary stream closes at the end of this statement, so the script is on disk before perl
  // opens it.
  std::ofstream(scriptPath) << script;
  if (!RunPerl({scriptPath, databaseType}, path + ".log"))
    throw std::runtime_error("the test database writer failed; see " + path + ".log");
}

}  // namespace zentrelix::test
