#include "engine/check/bodytext.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/check/checktypes.h"
#include "engine/check/proxyline.h"
#include "support/rowname.h"

namespace {

// Low byte first: U+041F becomes 1F 04. With `bom` false the leading FF FE is left out, which
// gives a body that does not announce its encoding.
std::string Utf16LE(std::u16string_view text, bool bom = true) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// High byte first, so 'M' becomes 00 4D, and the mark is put in front every time.
std::string Utf16BE(std::u16string_view text) {
  std::string out("\xFE\xFF");
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  }
  return out;
}

// Body and marker are std::string, not char pointers, so that a row can carry a NUL; such a row
// must pass its length, as a bare literal would end at the NUL.
struct MarkerCase {
  const char* name;
  std::string body;
  std::string marker;
  bool found;
};

class MarkerTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, Verdict) {
  const MarkerCase& c = GetParam();
  EXPECT_EQ(MarkerFound(c.body, c.marker), c.found);
}

// The lengths given count the NUL: "head", NUL and "Example" make 4 + 1 + 7 = 12. Literals are
// split before an "e" or "b" because a hex escape takes in every hex digit after it. Without its
// mark, UTF-16 "Marker" is 4D 00 61 00 and so on, so the text ends after "M".
INSTANTIATE_TEST_SUITE_P(
    Bodies, MarkerTest,
    testing::Values(
        MarkerCase{"PlainAscii", "<html>Example Domain</html>", "Example Domain", true},
        MarkerCase{"MissingMarker", "<html>Other page</html>", "Example Domain", false},
        MarkerCase{"LetterCaseDiffers", "<html>example domain</html>", "Example Domain", false},
        MarkerCase{"EmptyMarkerNeverMatches", "anything", "", false},
        MarkerCase{"EmptyBody", "", "x", false},
        MarkerCase{"MarkerAfterNul", std::string("head\0Example", 12), "Example", false},
        MarkerCase{"MarkerBeforeNul", std::string("Example\0tail", 12), "Example", true},
        MarkerCase{"Utf16LittleEndianWithMark", Utf16LE(u"<p>Marker</p>"), "Marker", true},
        MarkerCase{"Utf16BigEndianWithMark", Utf16BE(u"<p>Marker</p>"), "Marker", true},
        MarkerCase{"Utf16WithoutMarkIsBytes", Utf16LE(u"Marker", false), "Marker", false},
        MarkerCase{"Utf16NulCutsText", Utf16LE(std::u16string(u"ab\0Marker", 9)), "Marker", false},
        MarkerCase{"Utf8MarkNonAsciiMarker",
                   "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                   "e",
                   "Gr\xC3\xBC", true},
        MarkerCase{"Utf8WithoutMarkNonAsciiMarker",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e",
                   "Gr\xC3\xBC", true},
        MarkerCase{"Latin1BodyNonAsciiMarker",
                   "Gr\xFC\xDF"
                   "e",
                   "Gr\xC3\xBC", true},
        MarkerCase{"Utf16NonAsciiMarker", Utf16LE(u"\u041F\u0440\u0438\u0432\u0435\u0442"),
                   "\xD0\x9F\xD1\x80\xD0\xB8", true},
        // Line ends are normalised to CR LF before the search.
        MarkerCase{"LoneLfBecomesCrLf", "one\ntwo", "one\r\ntwo", true},
        MarkerCase{"LoneCrBecomesCrLf", "one\rtwo", "one\r\ntwo", true},
        MarkerCase{"LoneLfMarkerNeverMatches", "one\ntwo", "one\ntwo", false},
        MarkerCase{"LastLineGetsCrLf", "last", "last\r\n", true},
        // The body is read by the same rules as a list file: what follows the
        // first NUL does not decide how the text before it is decoded, and a
        // UTF-16 surrogate without its partner is a replacement character, as
        // is a marker byte that is no UTF-8.
        MarkerCase{"NulCutBeforeDecidingTheEncoding", std::string("caf\xC3\xA9\0\xE9", 7),
                   "caf\xC3\xA9", true},
        MarkerCase{"Utf16LoneSurrogateIsReplacement",
                   Utf16LE(std::u16string(u"a") + char16_t(0xD83D) + u"b"),
                   "a\xEF\xBF\xBD"
                   "b",
                   true},
        MarkerCase{"InvalidMarkerByteMatchesReplacementInUtf8Body", "\xEF\xBB\xBFx\xEF\xBF\xBDy",
                   "x\xFFy", true}),
    zentrelix::test::RowName<MarkerCase>);

// CR LF counts as one line end, not two, and the unfinished last line "d" gets one as well. An
// empty body has no line, so nothing is added to it.
TEST(BodyText, IsTheDecodedTextWithCrLfAfterEveryLine) {
  EXPECT_EQ(BodyText("a\r\nb\rc\nd"), "a\r\nb\r\nc\r\nd\r\n");
  // FC and DF followed by "e" are no valid UTF-8, so they are read as single-byte characters and
  // each comes out as two bytes.
  EXPECT_EQ(BodyText("Gr\xFC\xDF"
                     "e\n"),
            "Gr\xC3\xBC\xC3\x9F"
            "e\r\n");
  EXPECT_EQ(BodyText(""), "");
}

// Mark, two units and the stray byte make 2 + 4 + 1 = 7 bytes; "c" has no second half to form a
// unit with.
TEST(BodyText, OddUtf16LengthDropsTheLastByte) {
  std::string body = Utf16LE(u"ab");
  body.push_back('c');
  EXPECT_EQ(BodyText(body), "ab\r\n");
}

struct LineCase {
  const char* name;
  std::string line;
  std::string host;
  std::string port;
};

class ProxyLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ProxyLineTest, Splits) {
  const auto& c = GetParam();
  const ProxyAddress address = SplitProxyLine(c.line);
  EXPECT_EQ(address.Host, c.host);
  EXPECT_EQ(address.Port, c.port);
}

// The first colon splits the line: the host before it is trimmed, the port after it stays as
// written, so "8080 " keeps its space. In "::1:80" that colon is at index 0, which leaves the host
// empty. Without a colon the whole line serves as both, trimmed only as host.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProxyLineTest,
    testing::Values(LineCase{"Plain", "1.2.3.4:8080", "1.2.3.4", "8080"},
                    LineCase{"HostTrimmedPortNot", " 1.2.3.4 :8080 ", "1.2.3.4", "8080 "},
                    LineCase{"NoColon", "1.2.3.4", "1.2.3.4", "1.2.3.4"},
                    LineCase{"FirstColonOnly", "::1:80", "", ":1:80"},
                    LineCase{"Blank", "   ", "", "   "},
                    LineCase{"TabsTrimmed", "\t1.2.3.4\t:1080", "1.2.3.4", "1080"}),
    zentrelix::test::RowName<LineCase>);

TEST(ResultSuffix, PerKind) {
  EXPECT_EQ(ResultSuffix(ProxyKind::SOCKS5), " - socks5");
  EXPECT_EQ(ResultSuffix(ProxyKind::SOCKS4), " - socks4");
  EXPECT_EQ(ResultSuffix(ProxyKind::HTTP), " - http");
}

}  // namespace
