#include "files/sourcelist.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/errors.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// ---- one line ----

struct LineRow {
  std::string name;
  std::string line;
  bool source;  // false: a blank line or a comment
  std::optional<ProxyKind> kind;
  std::string address;
  bool remote;
};

class SourceLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(SourceLineTest, Reads) {
  const LineRow& row = GetParam();
  const std::optional<ListSource> source = ReadSourceLine(row.line);
  ASSERT_EQ(source.has_value(), row.source);
  if (!source) return;
  EXPECT_EQ(source->Kind, row.kind);
  EXPECT_EQ(source->Address, row.address);
  EXPECT_EQ(source->Remote(), row.remote);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SourceLineTest,
    ::testing::Values(LineRow{"Untagged", "https://example.org/a.txt", true, std::nullopt,
                              "https://example.org/a.txt", true},
                      LineRow{"Tagged", "socks5 https://example.org/s5.txt", true,
                              ProxyKind::SOCKS5, "https://example.org/s5.txt", true},
                      LineRow{"TagInCapitalsAndBlanks", "  SOCKS4 \t http://h/x  \r", true,
                              ProxyKind::SOCKS4, "http://h/x", true},
                      LineRow{"HttpTagAndLocalFile", "http /var/lists/one two.txt", true,
                              ProxyKind::HTTP, "/var/lists/one two.txt", false},
                      LineRow{"SchemeInCapitals", "HTTPS://H/X", true, std::nullopt, "HTTPS://H/X",
                              true},
                      // A tag alone is a file of that name, not an empty tagged source.
                      LineRow{"TagAlone", "socks5", true, std::nullopt, "socks5", false},
                      LineRow{"UnknownWordIsPartOfThePath", "https2 http://h/x", true, std::nullopt,
                              "https2 http://h/x", false},
                      LineRow{"Comment", "  # socks5 http://h/x", false, std::nullopt, "", false},
                      LineRow{"Blank", " \t ", false, std::nullopt, "", false}),
    RowName<LineRow>);

TEST(SourcesTextTest, SkipsCommentsAndBlankLinesAndKeepsTheOrder) {
  const std::vector<ListSource> sources =
      ReadSourcesText("# lists\r\nhttp://a/1\n\nsocks4 http://b/2\r# end\rlocal.txt");
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].Address, "http://a/1");
  EXPECT_EQ(sources[1].Kind, ProxyKind::SOCKS4);
  EXPECT_EQ(sources[1].Address, "http://b/2");
  EXPECT_EQ(sources[2].Address, "local.txt");
}

TEST(SourcesTextTest, AFileThatCannotBeReadThrows) {
  EXPECT_THROW(ReadSourcesFile("/nonexistent/zentrelix/sources.txt"), FileError);
  TempDir dir;
  const std::vector<ListSource> sources =
      ReadSourcesFile(dir.Write("s.txt", "\xEF\xBB\xBFsocks5 http://h/x\n"));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Kind, ProxyKind::SOCKS5);
}

// ---- masking ----

struct MaskRow {
  std::string name;
  std::string address;
  std::string masked;
};

class MaskedAddressTest : public ::testing::TestWithParam<MaskRow> {};

TEST_P(MaskedAddressTest, HidesThePassword) {
  EXPECT_EQ(MaskedAddress(GetParam().address), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MaskedAddressTest,
    ::testing::Values(
        MaskRow{"NoCredentials", "https://h:8443/x?a=b", "https://h:8443/x?a=b"},
        MaskRow{"UserAndPassword", "https://bob:s3cret@h/x", "https://bob:***@h/x"},
        MaskRow{"PasswordWithAt", "http://bob:p@ss@h:81/x", "http://bob:***@h:81/x"},
        MaskRow{"TokenAlone", "https://tok3n@h/x", "https://***@h/x"},
        MaskRow{"NoPath", "http://bob:pw@h", "http://bob:***@h"},
        // The client takes all before the "@" for credentials.
        MaskRow{"PasswordWithQuestionMark", "http://bob:pa?ss@h/good", "http://bob:***@h/good"},
        MaskRow{"PasswordWithHash", "https://bob:pa#ss@h:81/x?y", "https://bob:***@h:81/x?y"},
        MaskRow{"TokenWithQuestionMark", "http://t?k@h/x", "http://***@h/x"},
        // "bob:pa" can't be a host and port: "/" is the password's.
        MaskRow{"PasswordWithSlash", "http://bob:pa/ss@h/good", "http://bob:***@h/good"},
        MaskRow{"PortThenAtInThePath", "http://h:8080/a@b", "http://h:8080/a@b"},
        MaskRow{"IPv6ThenAtInThePath", "http://[::1]:81/a@b", "http://[::1]:81/a@b"},
        // The user ends at a ":" before the first "@" only.
        MaskRow{"TokenThenColonInThePassword", "http://tok@x:y@h/", "http://***@h/"},
        // An "@" in the path is no credential.
        MaskRow{"AtInThePath", "http://h/list@2.txt", "http://h/list@2.txt"},
        MaskRow{"LocalPath", "/srv/bob:pw@lists.txt", "/srv/bob:pw@lists.txt"}),
    RowName<MaskRow>);

TEST(SourceLabelTest, IsTheTagAndTheMaskedAddress) {
  EXPECT_EQ(SourceLabel({ProxyKind::SOCKS5, "https://u:p@h/x"}), "socks5 https://u:***@h/x");
  EXPECT_EQ(SourceLabel({std::nullopt, "list.txt"}), "list.txt");
}

// ---- tagged lines ----

struct TaggedRow {
  std::string name;
  std::optional<ProxyKind> kind;
  std::string item;
  std::string line;
};

class TaggedLineTest : public ::testing::TestWithParam<TaggedRow> {};

TEST_P(TaggedLineTest, IsALineOfThatKind) {
  EXPECT_EQ(TaggedLine(GetParam().kind, GetParam().item), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Items, TaggedLineTest,
    ::testing::Values(TaggedRow{"Untagged", std::nullopt, "a%b:c@1.2.3.4:80", "a%b:c@1.2.3.4:80"},
                      TaggedRow{"Plain", ProxyKind::HTTP, "1.2.3.4:80", "http://1.2.3.4:80"},
                      TaggedRow{"Socks4", ProxyKind::SOCKS4, "1.2.3.4:80", "socks4://1.2.3.4:80"},
                      TaggedRow{"IPv6", ProxyKind::SOCKS5, "[2001:db8::1]:1080",
                                "socks5://[2001:db8::1]:1080"},
                      TaggedRow{"Credentials", ProxyKind::SOCKS5, "bob:s3cret@1.2.3.4:1080",
                                "socks5://bob:s3cret@1.2.3.4:1080"},
                      TaggedRow{"CredentialsEncoded", ProxyKind::SOCKS5, "b%b:p:w@[::1]:1080",
                                "socks5://b%25b:p%3Aw@[::1]:1080"}),
    RowName<TaggedRow>);

}  // namespace
}  // namespace files
