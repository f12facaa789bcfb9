#include "cli/cliopts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/runconfig.h"

namespace {

TEST(ParseCommandLine, ReadsEveryOption) {
  // The upper-case SOCKS45 shows that mode names ignore case. A lone "-" is a file, while "--"
  // ends the options and is dropped, so "-b.txt" after it is a file too.
  const CliOptions o = ParseCommandLine(
      {"-m",        "SOCKS45", "-t",         "500",   "-T",    "1000", "-a",    "3",       "-u",
       "http://h/", "-k",      "mark",       "-s",    "z.ini", "-o",   "out",   "--parse", "-q",
       "--ca-file", "ca.pem",  "--insecure", "a.txt", "-",     "--",   "-b.txt"});
  EXPECT_EQ(o.Mode, CheckMode::SOCKS45);
  EXPECT_EQ(o.Threads, 500);
  EXPECT_EQ(o.TimeoutMs, 1000);
  EXPECT_EQ(o.Attempts, 3);
  EXPECT_EQ(o.TestUrl, "http://h/");
  EXPECT_EQ(o.Marker, "mark");
  EXPECT_EQ(o.SettingsFile, "z.ini");
  EXPECT_EQ(o.OutDir, "out");
  EXPECT_TRUE(o.Parse);
  EXPECT_TRUE(o.Quiet);
  EXPECT_EQ(o.CAFile, "ca.pem");
  EXPECT_TRUE(o.Insecure);
  EXPECT_FALSE(o.Version);
  EXPECT_TRUE(ParseCommandLine({"-q", "--version"}).Version);
  EXPECT_EQ(o.Files, (std::vector<std::string>{"a.txt", "-", "-b.txt"}));
}

TEST(ParseCommandLine, LeavesUnsetValuesToTheSettings) {
  // Options that were not given stay empty instead of taking a default here; otherwise a default
  // could not be told from a given value and would override the settings file.
  const CliOptions o = ParseCommandLine({});
  EXPECT_FALSE(o.Mode);
  EXPECT_FALSE(o.Threads);
  EXPECT_FALSE(o.TestUrl);
  EXPECT_FALSE(o.CAFile);
  EXPECT_FALSE(o.Insecure);
  EXPECT_TRUE(o.Files.empty());
}

TEST(ParseCommandLine, RefusesBadInput) {
  // Unknown names, missing values, numbers that are empty, negative, followed by other text or too
  // large for 32 bits, and words outside a fixed set. "--threads" is among them because -t has no
  // such long form.
  const std::vector<std::vector<std::string>> bad = {
      {"-x"},        {"--threads", "5"},  {"-t"},        {"-t", "abc"},         {"-t", "5x"},
      {"-T", "-5"},  {"-a", ""},          {"-m", "ftp"}, {"-t", "99999999999"}, {"-u"},
      {"--ca-file"}, {"--format", "xml"}, {"--format"},  {"--sort", "speed"},   {"--parse=loose"},
      {"--judge"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_THROW(ParseCommandLine(args), UsageError);
  }
}

TEST(ParseCommandLine, ReadsTheRecordOptionsInBothSpellings) {
  // A long option takes its value from the next argument or after "=". "--parse=extended" is
  // written joined in both lists, since a plain "--parse" takes no value and would leave
  // "extended" as a file.
  const CliOptions spaced = ParseCommandLine(
      {"--judge", "http://j/", "--format", "CSV", "--sort", "latency", "--parse=extended"});
  const CliOptions joined =
      ParseCommandLine({"--judge=http://j/", "--format=csv", "--sort=latency", "--parse=extended"});
  for (const CliOptions& o : {spaced, joined}) {
    EXPECT_EQ(o.JudgeUrl, "http://j/");
    EXPECT_EQ(o.Format, OutputFormat::Csv);
    EXPECT_TRUE(o.SortByLatency);
    // The extended form switches on plain parsing as well, so code that asks only for Parse still
    // works.
    EXPECT_TRUE(o.Parse);
    EXPECT_TRUE(o.ParseExtended);
  }
  const CliOptions plain = ParseCommandLine({"--parse"});
  EXPECT_EQ(plain.Format, OutputFormat::Text);
  EXPECT_FALSE(plain.SortByLatency);
  EXPECT_FALSE(plain.ParseExtended);
  EXPECT_FALSE(plain.JudgeUrl);
}

TEST(ParseCommandLine, KeepsSourcesAndSourcesFilesInTheirOrder) {
  // Both kinds of source go into one list, with FromFile telling them apart, so their order
  // relative to each other is kept. Files are collected separately: "list.txt" between two sources
  // does not disturb that order.
  const CliOptions o =
      ParseCommandLine({"--source", "socks5 http://a/x", "--sources-file=s.txt", "list.txt",
                        "--source=http://b/y", "--sources-file", "t.txt"});
  ASSERT_EQ(o.Sources.size(), 4u);
  const std::vector<std::pair<bool, std::string>> want{
      {false, "socks5 http://a/x"}, {true, "s.txt"}, {false, "http://b/y"}, {true, "t.txt"}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(o.Sources[k].FromFile, want[k].first) << k;
    EXPECT_EQ(o.Sources[k].Text, want[k].second) << k;
  }
  EXPECT_EQ(o.Files, std::vector<std::string>{"list.txt"});
  // A long name is written in full: --sources is neither option.
  EXPECT_THROW(ParseCommandLine({"--sources", "s.txt"}), UsageError);
}

// Command lines that getopt_long reads differently from a plain reading
// of the table: it would take the start of a long name for the name, take
// a letter group, and keep its own position between two command lines.
TEST(ParseCommandLine, ReadsOptionsAsTheTableSpellsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // when read
    std::string error;               // "" read; else the UsageError text
  };
  // An option that needs a value takes the next argument whatever it looks like: in "-u -q --judge
  // -- f" the address is "-q" and the judge is "--", so the marker is used up and only "f" is a
  // file. An empty argument counts as a file.
  const Case cases[] = {
      {"StartOfALongName", {"--ver"}, {}, "unknown option --ver"},
      {"StartOfALongNameWithValue", {"--jud=http://j/"}, {}, "unknown option --jud=http://j/"},
      {"StartOfALongNameValueApart", {"--form", "csv"}, {}, "unknown option --form"},
      {"FlagGivenAValue", {"--insecure=1"}, {}, "unknown option --insecure=1"},
      {"UnknownLetter", {"-x"}, {}, "unknown option -x"},
      {"MissingValue", {"-t"}, {}, "option -t needs a value"},
      {"MissingLongValue", {"a.txt", "--judge"}, {}, "option --judge needs a value"},
      {"NotANumber", {"-T", "5x"}, {}, "option -T: '5x' is not an integer"},
      {"FilesKeepTheirOrder", {"b", "-q", "a", "-", "", "c"}, {"b", "a", "-", "", "c"}, ""},
      {"ValueThatLooksLikeAnOption", {"-u", "-q", "--judge", "--", "f"}, {"f"}, ""},
      {"OptionsEndAtTheMarker", {"--", "-q", "--help"}, {"-q", "--help"}, ""},
      {"AfterAHalfReadGroup", {"f"}, {"f"}, ""},
  };
  // A group of letters left half read: the next command line starts anew.
  EXPECT_THROW(ParseCommandLine({"-qx", "-q"}), UsageError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways out are checked: a read that should have failed trips over the non-empty error,
    // and an unexpected UsageError differs from the empty one.
    try {
      const CliOptions o = ParseCommandLine(c.args);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(o.Files, c.files);
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A file that cannot be opened gives an empty text and no error here; the callers notice,
// ManualNames because substr throws for a start of npos, CompletionNames because its search finds
// nothing.
std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(ZENTRELIX_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every option the table knows, as written on a command line.
std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const CliOptionSpec& spec : CliOptionTable()) {
    // A Short of 0 or a null Long means that the row has no name of that kind.
    if (spec.Short != 0) names.insert(std::string("-") + spec.Short);
    if (spec.Long) names.insert(std::string("--") + spec.Long);
  }
  return names;
}

// The options of the manual page: the tags of its OPTIONS section.
std::set<std::string> ManualNames() {
  const std::string page = ReadSource("packaging/man/zentrelix-cli.1.in");
  // The section runs to the next heading. The second search starts one character later, or it
  // would find the OPTIONS heading again; if no heading follows, substr takes the rest of the
  // page.
  const auto from = page.find("\n.SH OPTIONS");
  const auto to = page.find("\n.SH ", from + 1);
  std::istringstream section(page.substr(from, to - from));
  // A name counts only at the start of the line or after a blank or a quote, so a hyphen inside a
  // word starts none. Group 2 includes a lower-case "=word", which makes "--parse=extended" a name
  // of its own, but leaves out an upper-case placeholder.
  const std::regex option(R"((^|[ "])(--?[A-Za-z][A-Za-z-]*(=[a-z]+)?))");
  std::set<std::string> names;
  std::string line;
  bool tag = false;
  while (std::getline(section, line)) {
    if (tag) {
      // Manual pages write a hyphen as "\-"; without this step the pattern would match no option
      // written that way.
      line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
      for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
        names.insert((*it)[2]);
    }
    // Set after the line has been handled, so only the line directly below .TP is read as a tag
    // and options mentioned in the descriptions are passed over.
    tag = line == ".TP";
  }
  return names;
}

// The words of one list of the completion ("flags" or "valued").
std::set<std::string> CompletionNames(const std::string& list) {
  // Kept in a variable because the match results point into this string.
  const std::string script = ReadSource("packaging/completion/zentrelix-cli");
  std::smatch words;
  EXPECT_TRUE(std::regex_search(script, words, std::regex("local " + list + "='([^']*)'")));
  std::istringstream split(words[1]);
  std::set<std::string> names;
  // The completion may offer "--", but it is the end marker and no row of the table.
  for (std::string word; split >> word;)
    if (word != "--") names.insert(word);
  return names;
}

TEST(CliOptionTable, ManualPageAndCompletionNameEveryOptionAndNoOther) {
  EXPECT_EQ(ManualNames(), TableNames());

  // An option that takes a value is completed with the value after it.
  std::set<std::string> valued;
  // Whatever does not require a value belongs with the flags.
  std::set<std::string> flags;
  for (const CliOptionSpec& spec : CliOptionTable()) {
    std::set<std::string>& list = spec.Argument == CliArgument::Required ? valued : flags;
    if (spec.Short != 0) list.insert(std::string("-") + spec.Short);
    if (spec.Long) list.insert(std::string("--") + spec.Long);
  }
  EXPECT_EQ(CompletionNames("valued"), valued);
  EXPECT_EQ(CompletionNames("flags"), flags);
}

TEST(CliOptionTable, HelpShowsEveryRowOnce) {
  const std::string usage = CliUsage();
  for (const CliOptionSpec& spec : CliOptionTable()) {
    SCOPED_TRACE(spec.Label);
    const std::string line = std::string("\n  ") + spec.Label;
    const auto at = usage.find(line);
    ASSERT_NE(at, std::string::npos);
    // The label may occur again only as the start of a longer one with "=". For "--parse" followed
    // later by "--parse=extended" both searches stop at the same place; without such a row both
    // give npos. A true repeat makes them differ.
    EXPECT_EQ(usage.find(line, at + 1), usage.find(line + "=", at + 1));
    // Searching from the label on, for the first 20 characters only, so a line break later in the
    // text does no harm.
    EXPECT_NE(usage.find(std::string(spec.Help).substr(0, 20), at), std::string::npos);
  }
}

TEST(Shard, ReadsKOfNAndRefusesTheRest) {
  const CliOptions o = ParseCommandLine({"--shard", "3/4", "--retry-dead-hosts"});
  // ASSERT, because the next lines dereference the value.
  ASSERT_TRUE(o.LineShard);
  EXPECT_EQ(o.LineShard->Index, 3);
  EXPECT_EQ(o.LineShard->Count, 4);
  EXPECT_TRUE(o.RetryDeadHosts);
  EXPECT_FALSE(ParseCommandLine({}).RetryDeadHosts);
  EXPECT_FALSE(ParseCommandLine({}).Integrity);
  EXPECT_TRUE(ParseCommandLine({"--integrity"}).Integrity);
  // Each --judge adds one; the run splits them again.
  RunConfig judged;
  judged.JudgeUrl =
      *ParseCommandLine({"--judge", "http://a/", "--judge", "https://b/json"}).JudgeUrl;
  EXPECT_EQ(JudgeUrls(judged), (std::vector<std::string>{"http://a/", "https://b/json"}));
  // The index runs from 1 to the count, both are plain numbers, and nothing may stand before,
  // between or after them, not even a blank.
  for (const char* bad : {"0/4", "5/4", "1/0", "4", "/4", "1/", "a/4", "-1/4", "1/4/2", " 1/4"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseCommandLine({"--shard", bad}), UsageError);
  }
  EXPECT_TRUE(ParseShard("1/1"));
}

TEST(Shard, EveryLineFallsToExactlyOneShardAndTheSameOneEverywhere) {
  // Fixed values: machines running different builds must split alike.
  EXPECT_EQ(LineHash("1.2.3.4:8080"), 17456592452805192941ULL);
  EXPECT_EQ(LineHash("user:pw@[2001:db8::1]:1080"), 11136687861152282594ULL);
  // Blanks around a line do not count, so an indented copy goes to the same shard.
  EXPECT_EQ(LineHash("  1.2.3.4:8080\t"), LineHash("1.2.3.4:8080"));
  // With 4000 lines an even split gives 1000 per shard; the limit of 800 below leaves room for
  // chance, and as the lines are fixed the result does not vary between runs.
  constexpr int kShards = 4;
  std::vector<int> perShard(kShards, 0);
  for (int i = 0; i < 4000; ++i) {
    const std::string line = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                             ":" + std::to_string(1080 + i % 7);
    int shards = 0;
    // Shards are numbered from 1, the counters from 0.
    for (int k = 1; k <= kShards; ++k) {
      if (InShard(line, Shard{k, kShards})) {
        ++shards;
        ++perShard[static_cast<std::size_t>(k - 1)];
      }
    }
    EXPECT_EQ(shards, 1) << line;
  }
  // Spread, not all in one: each gets a fair part of 4000 lines.
  for (const int count : perShard) EXPECT_GT(count, 800);
}

TEST(ModeFromName, KnowsTheFiveModes) {
  EXPECT_EQ(ModeFromName("all"), CheckMode::ALL);
  EXPECT_EQ(ModeFromName("http"), CheckMode::HTTP);
  EXPECT_EQ(ModeFromName("socks4"), CheckMode::SOCKS4);
  EXPECT_EQ(ModeFromName("Socks5"), CheckMode::SOCKS5);
  EXPECT_EQ(ModeFromName("socks45"), CheckMode::SOCKS45);
  // A mere beginning of a mode name gives no value.
  EXPECT_FALSE(ModeFromName("socks"));
}

}  // namespace
