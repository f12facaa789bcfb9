/*
 * Checks the string and buffer helpers beneath the HTTP client: splitting URLs, hiding
 * credentials, unfolding header lines, reading and writing a byte stream at its position, and
 * base64. The URL rows form a parameterised suite, so each is reported as a test of its own; other
 * tables are walked in a loop. The stream test is one sequence in which each step starts from the
 * bytes and position the previous one left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/textutil.h"
#include "net/socket/base64.h"
#include "support/rowname.h"

namespace {

using zentrelix::test::RowName;

// The expected parts are filled by position, so reordering the fields of TUrlParts would shift the
// strings of every row without a compile error. Row names keep to letters and digits because
// googletest allows little else in the names of parameterised tests.
struct UrlRow {
  const char* name;
  const char* url;
  TUrlParts expected;
};

class SplitUrlTable : public testing::TestWithParam<UrlRow> {};

TEST_P(SplitUrlTable, Decomposes) {
  const UrlRow& row = GetParam();
  const TUrlParts got = SplitUrl(row.url);
  // The scheme keeps its written case, yet "HtTpS" still selects port 443, so the default port is
  // chosen without regard to case.
  EXPECT_EQ(got.Scheme, row.expected.Scheme);
  EXPECT_EQ(got.User, row.expected.User);
  // User and password part at the first colon: "u:p:q" gives "u" and "p:q".
  EXPECT_EQ(got.Password, row.expected.Password);
  EXPECT_EQ(got.Host, row.expected.Host);
  EXPECT_EQ(got.Port, row.expected.Port);
  EXPECT_EQ(got.Path, row.expected.Path);
  EXPECT_EQ(got.Parameters, row.expected.Parameters);
  // The target is the path, plus "?" and the parameters when there are any. A fragment is not cut
  // off: "/%20x#frag" stays whole in path and target.
  EXPECT_EQ(got.Target, row.expected.Target);
}

// Columns: scheme, user, password, host, port, path, parameters, target.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitUrlTable,
    testing::Values(
        UrlRow{"NoScheme", "h/p", {"http", "", "", "h", "80", "/p", "", "/p"}},
        UrlRow{"HostAlone", "http://h", {"http", "", "", "h", "80", "/", "", "/"}},
        UrlRow{"HttpsDefaultPort", "https://h/x", {"https", "", "", "h", "443", "/x", "", "/x"}},
        UrlRow{"HttpsAnyCase", "HtTpS://h", {"HtTpS", "", "", "h", "443", "/", "", "/"}},
        UrlRow{"FtpDefaultPort", "ftp://h/f", {"ftp", "", "", "h", "21", "/f", "", "/f"}},
        UrlRow{"ExplicitPortWins", "https://h:8443/", {"https", "", "", "h", "8443", "/", "", "/"}},
        UrlRow{"UserAndPassword", "http://u:p@h/", {"http", "u", "p", "h", "80", "/", "", "/"}},
        UrlRow{"PasswordKeepsSecondColon",
               "http://u:p:q@h/",
               {"http", "u", "p:q", "h", "80", "/", "", "/"}},
        UrlRow{"UserWithoutPassword", "http://u@h/", {"http", "u", "", "h", "80", "/", "", "/"}},
        UrlRow{"AtInPathIsPath", "http://h/a@b", {"http", "", "", "h", "80", "/a@b", "", "/a@b"}},
        UrlRow{"AtWithoutSlash", "u@h", {"http", "u", "", "h", "80", "/", "", "/"}},
        UrlRow{"Ipv6WithPort", "http://[::1]:8080/", {"http", "", "", "::1", "8080", "/", "", "/"}},
        UrlRow{"Ipv6NoPort", "http://[::1]/a", {"http", "", "", "::1", "80", "/a", "", "/a"}},
        UrlRow{"Ipv6Unclosed", "http://[::1/a", {"http", "", "", "::1", "80", "/a", "", "/a"}},
        UrlRow{"EmptyPort", "http://h:/x", {"http", "", "", "h", "", "/x", "", "/x"}},
        UrlRow{"EmptyHost", "http:///x", {"http", "", "", "localhost", "80", "/x", "", "/x"}},
        UrlRow{"EmptyUrl", "", {"http", "", "", "localhost", "80", "/", "", "/"}},
        UrlRow{"Query",
               "http://h/p/q?a=1&b=2",
               {"http", "", "", "h", "80", "/p/q", "a=1&b=2", "/p/q?a=1&b=2"}},
        UrlRow{"QueryOnly", "http://h/?x", {"http", "", "", "h", "80", "/", "x", "/?x"}},
        UrlRow{"EscapesAndFragmentPass",
               "http://h/%20x#frag",
               {"http", "", "", "h", "80", "/%20x#frag", "", "/%20x#frag"}},
        UrlRow{"StarTarget", "http://h/*", {"http", "", "", "h", "80", "/*", "", "/*"}}),
    RowName<UrlRow>);

// An address shown to the operator keeps everything but the credentials;
// a password that holds "@" is left out whole.
TEST(UrlWithoutCredentials, LeavesOutWhatStandsBeforeTheHost) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://u:p@h:8080/j?x=1", "http://h:8080/j?x=1"},
      {"https://u@h/", "https://h/"},
      {"http://u:p@ss@h/", "http://h/"},
      {"u:p@h/x", "h/x"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h", "http://h"},
  };
  for (const auto& [url, shown] : rows) EXPECT_EQ(UrlWithoutCredentials(url), shown) << url;
}

// A line continues the one before when it starts with a space, tab, quote, colon or equals sign;
// it is trimmed and joined with one space. An empty line ends the joining. Blanks at the start of
// a line that is not joined stay, as with " x".
TEST(UnfoldHeaderLine, JoinsContinuationsButNeverTheLastLine) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"space continues", {"A: 1", "  2", "B: 3", ""}, {"A: 1 2", "B: 3", ""}},
      {"tab continues", {"A: 1", "\t2\t", "B: 3", ""}, {"A: 1 2", "B: 3", ""}},
      {"quote colon equals continue", {"A: 1", "\"q\"", ":c", "=e", ""}, {"A: 1 \"q\" :c =e", ""}},
      {"letter does not continue", {"A: 1", "B: 2", ""}, {"A: 1", "B: 2", ""}},
      {"empty line stops", {"A: 1", "", " x"}, {"A: 1", "", " x"}},
      {"last line is never a continuation", {"A: 1", " x"}, {"A: 1", " x"}},
      {"trailing blanks trimmed", {"A: 1  \t", ""}, {"A: 1", ""}},
      {"empty first line is kept alone", {"", " x", ""}, {"", " x", ""}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    std::size_t index = 0;
    // The call moves index past every line it used: for the first row it returns "A: 1 2" and
    // leaves index at 2. The guard turns an index that stops moving into a failed comparison
    // instead of an endless loop.
    for (int guard = 0; index < row.lines.size() && guard < 100; ++guard) {
      got.push_back(UnfoldHeaderLine(row.lines, index));
    }
    EXPECT_EQ(got, row.expected) << row.name;
    // In place, the same rules give the same lines.
    std::vector<std::string> inPlace = row.lines;
    UnfoldHeaderLines(inPlace, 0);
    EXPECT_EQ(inPlace, row.expected) << row.name << ", in place";
  }
}

TEST(UnfoldHeaderLines, LeavesTheLinesBeforeFirstAlone) {
  // A status line before the header lines is never joined with a
  // continuation that opens the block, nor trimmed.
  std::vector<std::string> lines = {"HTTP/1.1 200 OK ", " lead", "A: 1", "\t2", ""};
  // The 1 is the index of the first header line. " lead" opens the block, so it has nothing to
  // join and keeps its blank.
  UnfoldHeaderLines(lines, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK ", " lead", "A: 1 2", ""}));
  std::vector<std::string> past = {"HTTP/1.1 200 OK"};
  // Here first equals the number of lines: an empty block, which must change nothing.
  UnfoldHeaderLines(past, 1);
  EXPECT_EQ(past, (std::vector<std::string>{"HTTP/1.1 200 OK"}));
}

TEST(StreamHelpers, ReadAndWriteAtPosition) {
  TByteStream stream;
  stream.Bytes() = "hello";
  stream.SetPosition(1);
  EXPECT_EQ(ReadBytesFromStream(stream, 3), "ell");
  EXPECT_EQ(stream.Position(), 4u);
  // Only one byte is left, so a request for ten returns "o"; a read at the end returns an empty
  // string.
  EXPECT_EQ(ReadBytesFromStream(stream, 10), "o");
  EXPECT_EQ(stream.Position(), 5u);
  EXPECT_EQ(ReadBytesFromStream(stream, 10), "");

  stream.SetPosition(3);
  // Writing overwrites and then extends: seven bytes from position 3 replace "lo" and grow the
  // stream to 10.
  WriteBytesToStream(stream, "LOWORLD");
  EXPECT_EQ(stream.Bytes(), "helLOWORLD");
  EXPECT_EQ(stream.Position(), 10u);
  stream.SetPosition(0);
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. Two
  // bytes are replaced and none inserted, so the size stays 10.
  WriteBytesToStream(stream, std::string("\0H", 2));
  EXPECT_EQ(stream.Bytes(), std::string("\0HlLOWORLD", 10));
  EXPECT_EQ(stream.Remaining(), "lLOWORLD");

  stream.SetPosition(12);  // past the end: the gap is zero-filled
  WriteBytesToStream(stream, "!");
  EXPECT_EQ(stream.Bytes(), std::string("\0HlLOWORLD\0\0!", 13));
  // Clear must reset the position too, or the next write would begin with a zero-filled gap.
  stream.Clear();
  EXPECT_TRUE(stream.Empty());
  EXPECT_EQ(stream.Position(), 0u);
}

// Three bytes become four characters; a remainder of one byte is padded with "==", of two with
// "=".
TEST(Base64Encode, Rfc4648Vectors) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("user:"), "dXNlcjo=");
  // Bytes above 127 must count as unsigned: ff fe 00 splits into the six-bit values 63, 63, 56, 0,
  // which are "//4A".
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// 300 bytes are 100 groups of three, hence 400 characters. A line break among them would split the
// header line that carries the credentials.
TEST(Base64Encode, LongInputHasNoLineBreaks) {
  const std::string out = Base64Encode(std::string(300, 'x'));
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
