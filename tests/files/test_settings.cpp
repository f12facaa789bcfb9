#include "files/settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/errors.h"
#include "files/inifile.h"
#include "files/intconv.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::ReadFile;
using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// GoogleTest builds a new fixture object for each test and each parameter, so the folder starts
// without a settings file and no test sees what another wrote. Path() just forms the name; a test
// that needs the file calls WriteFile first.
class SettingsTest : public ::testing::Test {
 protected:
  std::string Path() const { return SettingsPath(FDir.Folder()); }
  std::string WriteFile(std::string_view content) const {
    return FDir.Write(kSettingsFileName, content);
  }
  TempDir FDir;
};

TEST_F(SettingsTest, SettingsFileLiesInTheGivenFolder) {
  EXPECT_EQ(Path(), FDir.Folder() + "ztsettings.ini");
  // Both forms of folder are accepted: FDir.Folder() already ends in a slash and gets the name
  // appended, while "/opt/z" has none and gets one added.
  EXPECT_EQ(SettingsPath("/opt/z"), "/opt/z/ztsettings.ini");
}

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndCreatesNothing) {
  const SettingsLoad load = LoadSettings(Path());
  EXPECT_EQ(load.failure, "");
  EXPECT_EQ(load.settings.threads, "10");
  EXPECT_EQ(load.settings.timeout, "1000");
  EXPECT_EQ(load.settings.error, "1");
  EXPECT_EQ(load.settings.run.Attempts, 1);
  EXPECT_EQ(static_cast<int>(load.settings.run.Mode), 0);
  EXPECT_EQ(load.settings.run.TestUrl, "");
  EXPECT_EQ(load.settings.run.Marker, "");
  EXPECT_TRUE(load.settings.run.VerifyCert);
  EXPECT_EQ(load.settings.run.CAFile, "");
  EXPECT_EQ(load.settings.run.JudgeUrl, "");
  EXPECT_FALSE(load.settings.run.RetryDeadHosts);
  EXPECT_FALSE(load.settings.run.Integrity);
  // Write-back is on by default here, yet a missing file must stay missing after a load.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(SettingsTest, ClosingWithoutAFileCreatesItWithTheThreeSetupKeys) {
  const Settings s = LoadSettings(Path()).settings;
  // The loaded texts go straight back into the save. No ch_type line appears, because SaveSetup
  // writes just its three keys.
  SaveSetup(Path(), s.threads, s.timeout, s.error);
  EXPECT_EQ(ReadFile(Path()), "[setup]\r\nthreads=10\r\ntimeout=1000\r\nerror=1\r\n");
}

TEST_F(SettingsTest, ReadsEveryKey) {
  // The odd capitals in [Setup], Threads, Verify_Cert and Judge_URL show that section and key
  // names are matched without regard to case. The quotes around the marker are dropped, and the
  // two judge addresses are one value that JudgeUrls splits at the blank.
  WriteFile(
      "[Setup]\r\nThreads=80\r\ntimeout=2500\r\nerror=3\r\nch_type=3\r\n"
      "[check]\r\ncite_url=http://test.example/check\r\ncite_url_data=\"<b>Marker</b>\"\r\n"
      "Verify_Cert=0\r\nca_file=/etc/z/ca.pem\r\nJudge_URL=http://judge.example/azenv.php "
      "https://j2.example/json\r\n"
      "geo_db=/g/c.mmdb\r\nasn_db=none\r\nretry_dead_hosts=1\r\nintegrity=1\r\n");
  const SettingsLoad load = LoadSettings(Path());
  EXPECT_EQ(load.failure, "");
  EXPECT_EQ(load.settings.threads, "80");
  EXPECT_EQ(load.settings.timeout, "2500");
  EXPECT_EQ(load.settings.error, "3");
  EXPECT_EQ(load.settings.run.Attempts, 3);
  EXPECT_EQ(static_cast<int>(load.settings.run.Mode), 3);
  EXPECT_EQ(load.settings.run.TestUrl, "http://test.example/check");
  EXPECT_EQ(load.settings.run.Marker, "<b>Marker</b>");
  EXPECT_FALSE(load.settings.run.VerifyCert);
  EXPECT_EQ(load.settings.run.CAFile, "/etc/z/ca.pem");
  EXPECT_EQ(
      JudgeUrls(load.settings.run),
      (std::vector<std::string>{"http://judge.example/azenv.php", "https://j2.example/json"}));
  EXPECT_EQ(load.settings.run.GeoDb, "/g/c.mmdb");
  EXPECT_EQ(load.settings.run.AsnDb, "none");
  EXPECT_TRUE(load.settings.run.RetryDeadHosts);
  EXPECT_TRUE(load.settings.run.Integrity);
}

// The [sources] section is a list: every value in the file's order, the
// keys only telling the lines apart; a second section of the name is not
// read, as for any key.
TEST_F(SettingsTest, SourcesAreEveryValueOfTheirSectionInOrder) {
  // Two sources come out of this text. Line b names a kind, and line a has none, so its Kind stays
  // empty and its quotes are removed. The note, the value starting with # and the empty value give
  // nothing, and e stands in the second section. Since b comes before a, the result cannot be
  // sorted by key.
  WriteFile(
      "[setup]\r\nthreads=5\r\n[Sources]\r\nb=socks5 https://h/s5.txt\r\n; note\r\n"
      "a=\"/srv/lists/mixed.txt\"\r\nc=# off\r\nd=\r\n[check]\r\ncite_url=http://t/\r\n"
      "[sources]\r\ne=http://never/\r\n");
  const SettingsLoad load = LoadSettings(Path());
  // This has to be an assertion that ends the test, as the lines below index both elements.
  ASSERT_EQ(load.settings.sources.size(), 2u);
  EXPECT_EQ(load.settings.sources[0].Kind, ProxyKind::SOCKS5);
  EXPECT_EQ(load.settings.sources[0].Address, "https://h/s5.txt");
  EXPECT_EQ(load.settings.sources[1].Kind, std::nullopt);
  EXPECT_EQ(load.settings.sources[1].Address, "/srv/lists/mixed.txt");
  EXPECT_EQ(load.settings.run.TestUrl, "http://t/");
  EXPECT_TRUE(LoadSettings(FDir.Folder() + "none.ini").settings.sources.empty());
}

// Only 0 turns the verification off: a value that is not a number keeps
// the safe default.
TEST_F(SettingsTest, VerifyCertIsOffOnlyForZero) {
  // "0x0" counts as zero because numbers in the file may be hexadecimal, unlike the texts given to
  // StrToInt. "2" is a number but not zero, so verification stays on.
  const struct {
    const char* value;
    bool verify;
  } rows[] = {{"0", false}, {"1", true}, {"2", true}, {"no", true}, {"", true}, {"0x0", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // WriteFile replaces the previous row's file, so each value is loaded alone.
    WriteFile(std::string("[check]\r\nverify_cert=") + row.value + "\r\n");
    EXPECT_EQ(LoadSettings(Path()).settings.run.VerifyCert, row.verify);
  }
}

// `error` is the text stored in the file, `boxText` what the load hands to the box, and `attempts`
// the number the run uses.
struct AttemptsRow {
  std::string name;
  std::string error;
  std::string boxText;
  int attempts;
};

// SettingsTest already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoadAttemptsTest : public SettingsTest, public ::testing::WithParamInterface<AttemptsRow> {};

TEST_P(LoadAttemptsTest, ErrorBelowOneBecomesOne) {
  WriteFile("[setup]\r\nerror=" + GetParam().error + "\r\n");
  const Settings s = LoadSettings(Path()).settings;
  // A stored -3 gives the text "1" and 1 attempt, so the box and the run agree after the
  // correction.
  EXPECT_EQ(s.error, GetParam().boxText);
  EXPECT_EQ(s.run.Attempts, GetParam().attempts);
  // Closing writes the corrected text.
  SaveSetup(Path(), s.threads, s.timeout, s.error);
  // The line end is part of the search, as "error=1" alone would also match "error=10".
  EXPECT_NE(ReadFile(Path()).find("error=" + GetParam().boxText + "\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Values, LoadAttemptsTest,
                         ::testing::Values(AttemptsRow{"Zero", "0", "1", 1},
                                           AttemptsRow{"Negative", "-3", "1", 1},
                                           AttemptsRow{"Five", "5", "5", 5}),
                         RowName<AttemptsRow>);

// The unnamed namespace keeps this type apart from the different ModeRow in test_resultfiles.cpp.
struct ModeRow {
  std::string name;
  std::string stored;
  int chType;
  std::string storedAfter;  // ch_type's text in the file after loading
};

class LoadModeTest : public SettingsTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(LoadModeTest, SelectsTheModeAndRewritesIt) {
  // The threads line after ch_type must survive the rewrite, which shows that just the one value
  // is replaced.
  const std::string before = "[setup]\r\nch_type=" + GetParam().stored + "\r\nthreads=7\r\n";
  WriteFile(before);
  const SettingsLoad load = LoadSettings(Path());
  EXPECT_EQ(load.failure, "");
  EXPECT_EQ(static_cast<int>(load.settings.run.Mode), GetParam().chType);
  EXPECT_EQ(ReadFile(Path()), "[setup]\r\nch_type=" + GetParam().storedAfter + "\r\nthreads=7\r\n");
}

// A number from 0 to 4 selects its mode, and the file then holds it in plain decimal: 0x3 becomes
// 3 and the quoted 4 loses its quotes. With 7, -1 or a word the mode stays 0 and the stored text
// is left as it was.
INSTANTIATE_TEST_SUITE_P(Values, LoadModeTest,
                         ::testing::Values(ModeRow{"AllNotWritten", "0", 0, "0"},
                                           ModeRow{"HexRewrittenInDecimal", "0x3", 3, "3"},
                                           ModeRow{"TwoRewrittenAsTwo", "2", 2, "2"},
                                           ModeRow{"QuotedFour", "'4'", 4, "4"},
                                           ModeRow{"OutOfRangeLeavesAll", "7", 0, "7"},
                                           ModeRow{"NegativeLeavesAll", "-1", 0, "-1"},
                                           ModeRow{"WordLeavesAll", "socks", 0, "socks"}),
                         RowName<ModeRow>);

TEST_F(SettingsTest, ModeRewriteReallyHappensEachStart) {
  // Same number, different spelling: the rewrite is visible.
  WriteFile("[setup]\r\nCH_TYPE = 02\r\n");
  EXPECT_EQ(LoadSettings(Path()).settings.run.Mode, CheckMode::SOCKS4);
  // The key keeps its own spelling, the blanks around the equals sign go, and 02 becomes 2.
  EXPECT_EQ(ReadFile(Path()), "[setup]\r\nCH_TYPE=2\r\n");
}

TEST_F(SettingsTest, WithoutWriteBackTheFileIsOnlyRead) {
  const std::string before = "[setup]\r\nch_type=0x3\r\n";
  WriteFile(before);
  // Passing false turns off the write-back but not the reading: 0x3 still selects SOCKS5, while
  // the file keeps the text that a default load would turn into 3.
  EXPECT_EQ(LoadSettings(Path(), false).settings.run.Mode, CheckMode::SOCKS5);
  EXPECT_EQ(ReadFile(Path()), before);
}

TEST_F(SettingsTest, ErrorThatIsNoIntegerIsNamedAndTheOtherKeysStillLoad) {
  // Stopping at the bad key left the run without a test address and marker,
  // so no proxy could be good until the program was started again.
  const std::string before =
      "[setup]\r\nthreads=5\r\nerror=many\r\nch_type=3\r\n"
      "[check]\r\ncite_url=http://t/\r\ncite_url_data=ok\r\n";
  WriteFile(before);
  const SettingsLoad load = LoadSettings(Path());
  // The failure is the conversion error's own text followed by section, key and path. The doubled
  // single quotes are part of the message.
  EXPECT_EQ(load.failure, "''many'' is not a valid integer value in [setup] error of " + Path());
  EXPECT_EQ(load.settings.threads, "5");
  EXPECT_EQ(load.settings.error, "many") << "the box shows what it could not read";
  // The number falls back to the default of 1 although the text stays "many", so here the box and
  // the run differ until the text is corrected.
  EXPECT_EQ(load.settings.run.Attempts, 1);
  EXPECT_EQ(load.settings.run.TestUrl, "http://t/");
  EXPECT_EQ(load.settings.run.Marker, "ok");
  EXPECT_EQ(static_cast<int>(load.settings.run.Mode), 3);
  EXPECT_EQ(ReadFile(Path()), before) << "ch_type=3 is rewritten as the same text";
}

TEST_F(SettingsTest, AWordInThreadsIsKeptAndWrittenBack) {
  WriteFile("[setup]\r\nthreads=lots\r\n");
  const SettingsLoad load = LoadSettings(Path());
  EXPECT_EQ(load.failure, "");
  EXPECT_EQ(load.settings.threads, "lots");
  // Threads is not converted during the load, so a word there is no load failure. The error arises
  // where the text is turned into a number.
  EXPECT_THROW(StrToInt(load.settings.threads), ConvertError);
  SaveSetup(Path(), load.settings.threads, load.settings.timeout, load.settings.error);
  // Keys missing from the file are added after the existing one with the values passed in, here
  // the defaults for timeout and error.
  EXPECT_EQ(ReadFile(Path()), "[setup]\r\nthreads=lots\r\ntimeout=1000\r\nerror=1\r\n");
}

TEST_F(SettingsTest, ModeClickWritesInPlaceAndLeavesTheRest) {
  WriteFile("[check]\r\ncite_url=u\r\n[setup]\r\nch_type=1\r\nerror=2\r\n");
  SaveCheckMode(Path(), CheckMode::SOCKS45);
  // SOCKS45 is stored as 4. The sections and keys keep their order even though [setup] comes
  // second.
  EXPECT_EQ(ReadFile(Path()), "[check]\r\ncite_url=u\r\n[setup]\r\nch_type=4\r\nerror=2\r\n");
}

TEST_F(SettingsTest, CheckSectionIsNeverWritten) {
  const std::string check = "[check]\r\ncite_url = 'http://t/'\r\ncite_url_data=\"ok\"\r\n";
  WriteFile(check);
  // An empty threads text is saved as a key without a value, and "abc" goes in unchecked:
  // SaveSetup stores the texts without validating them.
  SaveSetup(Path(), "", "abc", "1");
  SaveCheckMode(Path(), CheckMode::SOCKS4);
  // The blanks and both kinds of quotes in [check] stay byte for byte. The missing [setup] is
  // added at the end of the file, and the later SaveCheckMode puts ch_type after the keys already
  // there.
  EXPECT_EQ(ReadFile(Path()),
            check + "[setup]\r\nthreads=\r\ntimeout=abc\r\nerror=1\r\nch_type=2\r\n");
}

TEST_F(SettingsTest, AFailedWriteNamesTheSettingsFile) {
  FDir.Write("plain", "x");
  // "plain" is a regular file used as a folder, so the settings path below it can be neither read
  // nor created. The load treats that like a missing file, while the saves must throw.
  const std::string path = SettingsPath(FDir.File("plain"));
  EXPECT_EQ(LoadSettings(path).failure, "");  // nothing to write back
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto write : {+[](const std::string& p) { SaveCheckMode(p, CheckMode::HTTP); },
                     +[](const std::string& p) { SaveSetup(p, "1", "2", "3"); }}) {
    try {
      write(path);
      // ADD_FAILURE records the error and goes on, so the second writer is still tried; FAIL would
      // leave the test here.
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
  }
}

// `text` is what stands in the box and `shown` what should stand there after the reading.
struct BoxRow {
  std::string name;
  std::string text;
  std::string shown;
  int attempts;
};

class ReadAttemptsTest : public ::testing::TestWithParam<BoxRow> {};

TEST_P(ReadAttemptsTest, CorrectsTheBox) {
  // The text is replaced just when the number is below 1. "007" therefore stays as typed while the
  // attempts become 7, and "-3" turns into "1" with 1 attempt.
  const AttemptsReading reading = ReadAttempts(GetParam().text);
  EXPECT_EQ(reading.text, GetParam().shown);
  EXPECT_EQ(reading.attempts, GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadAttemptsTest,
                         ::testing::Values(BoxRow{"One", "1", "1", 1},
                                           BoxRow{"Twelve", "12", "12", 12},
                                           BoxRow{"Zero", "0", "1", 1},
                                           BoxRow{"Negative", "-3", "1", 1},
                                           BoxRow{"LeadingZeros", "007", "007", 7}),
                         RowName<BoxRow>);

struct BadBoxRow {
  std::string name;
  std::string text;
};

class ReadAttemptsFailureTest : public ::testing::TestWithParam<BadBoxRow> {};

// Unlike a number below 1, a text that is no integer is not corrected: ReadAttempts throws, and
// the message quotes the text unchanged, even when it is empty.
TEST_P(ReadAttemptsFailureTest, ThrowsTheConversionError) {
  try {
    ReadAttempts(GetParam().text);
    FAIL() << "no error";
  } catch (const ConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "''" + GetParam().text + "'' is not a valid integer value");
  }
}

// The whole text has to be a decimal integer, so a leading blank or a lone sign fails. 2147483648
// is one above the largest 32-bit value, and 0x3 is refused here although ch_type in the file
// accepts it.
INSTANTIATE_TEST_SUITE_P(Texts, ReadAttemptsFailureTest,
                         ::testing::Values(BadBoxRow{"Empty", ""}, BadBoxRow{"Word", "many"},
                                           BadBoxRow{"Blank", " 1"}, BadBoxRow{"SignOnly", "-"},
                                           BadBoxRow{"BeyondInt32", "2147483648"},
                                           BadBoxRow{"Hex", "0x3"}),
                         RowName<BadBoxRow>);

TEST(StrToIntTest, Int32Limits) {
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so a direct literal with a
  // minus sign would have a wider type.
  EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(StrToInt("+5"), 5);
  // One sign is allowed and a digit must follow it; a trailing blank fails as well. TryStrToInt
  // reports this with an empty optional instead of an exception.
  EXPECT_FALSE(TryStrToInt("+-5").has_value());
  EXPECT_FALSE(TryStrToInt("+").has_value());
  EXPECT_FALSE(TryStrToInt("5 ").has_value());
}

TEST(ProgramFolderTest, IsTheFolderOfTheRunningProgram) {
  const std::string folder = ProgramFolder();
  // Calling back() on an empty string is undefined, so the test must stop here if no folder was
  // found.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The test program has to be named files_settings and lie directly in the returned folder, since
  // the joined path is compared with the link to the running executable. Renaming the program
  // breaks this check, which also needs a mounted /proc.
  EXPECT_EQ(std::filesystem::path(folder + "files_settings").string(),
            std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
// A file at the cap is read whole, its keys after a megabyte of empty
// lines found; one byte more and it is refused by name, for reading and
// for writing alike, and left as it was.
TEST_F(SettingsTest, AFilePastTheCapIsRefusedByName) {
  const std::string keys = "[setup]\nthreads=7\n[check]\ncite_url=http://h/\n";
  const std::string atCap = std::string(kIniMaxBytes - keys.size(), '\n') + keys;
  WriteFile(atCap);
  SettingsLoad load = LoadSettings(Path());
  EXPECT_FALSE(load.refused);
  EXPECT_EQ(load.failure, "");
  EXPECT_EQ(load.settings.threads, "7");
  EXPECT_EQ(load.settings.run.TestUrl, "http://h/");

  const std::string pastCap = "\n" + atCap;
  WriteFile(pastCap);
  load = LoadSettings(Path());
  EXPECT_TRUE(load.refused);
  EXPECT_EQ(load.failure, "Settings file \"" + Path() +
                              "\" is over 1 MiB, more than a settings file may hold; it was "
                              "not read");
  EXPECT_EQ(load.settings.threads, "10");
  EXPECT_EQ(load.settings.run.TestUrl, "");
  try {
    SaveCheckMode(Path(), CheckMode::SOCKS5);
    ADD_FAILURE() << "written";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), load.failure);
  }
  EXPECT_EQ(ReadFile(Path()), pastCap);
}

}  // namespace files
