// Where the window keeps its files: beside a program in a build folder or a
// portable copy, in the user's XDG folders for a program installed under /usr.
// And where a run looks for its country and AS databases.
#include "files/filelocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/geodbsearch.h"
#include "support/scopedvariable.h"
#include "support/tempdir.h"

namespace {

using files::FileEnvironment;
using files::FileLocations;
using files::IsInstalledFolder;
using files::LocateFiles;

struct FolderCase {
  const char* name;
  const char* folder;
  bool installed;
};

TEST(IsInstalledFolder, GoesByTheFolderUnderUsr) {
  const FolderCase cases[] = {
      {"package", "/usr/bin/", true},
      {"install to /usr/local", "/usr/local/bin/", true},
      {"games", "/usr/games/", true},
      {"no trailing separator", "/usr/bin", true},
      {"usr itself", "/usr/", true},
      {"doubled separators", "//usr//bin/", true},
      {"a name that only begins with usr", "/usrlocal/bin/", false},
      {"usr deeper down", "/home/ann/usr/bin/", false},
      {"build folder", "/home/ann/zentrelix/build/src/app/", false},
      {"opt", "/opt/zentrelix/bin/", false},
      {"climbs out of usr", "/usr/../home/ann/bin/", false},
      {"climbs into usr", "/home/../usr/bin/", true},
      {"relative", "usr/bin/", false},
      {"empty", "", false},
  };
  for (const FolderCase& c : cases) {
    EXPECT_EQ(IsInstalledFolder(c.folder), c.installed) << c.name << ": " << c.folder;
  }
  // Tests present a folder of their own as the installed tree.
  EXPECT_TRUE(IsInstalledFolder("/tmp/t-1/usr/bin/", "/tmp/t-1/usr"));
  EXPECT_TRUE(IsInstalledFolder("/tmp/t-1/usr/bin/", "/tmp/t-1/usr/"));
  EXPECT_FALSE(IsInstalledFolder("/usr/bin/", "/tmp/t-1/usr"));
}

TEST(LocateFiles, AProgramOutsideUsrKeepsEverythingBesideItself) {
  const FileEnvironment env{"/home/ann/cfg", "/home/ann/data", "/home/ann"};
  for (const char* folder : {"/home/ann/zentrelix/build/src/app/", "/opt/zentrelix/"}) {
    const FileLocations places = LocateFiles(folder, env);
    EXPECT_FALSE(places.installed) << folder;
    EXPECT_EQ(places.programFolder, folder);
    EXPECT_EQ(places.settingsFolder, folder);
    EXPECT_EQ(places.resultFolder, folder);
  }
  EXPECT_EQ(LocateFiles("/opt/z", env).settingsFolder, "/opt/z/") << "always ends with /";
}

TEST(LocateFiles, AnInstalledProgramUsesTheUsersFolders) {
  struct Case {
    const char* name;
    FileEnvironment env;
    const char* settings;
    const char* results;
  };
  const Case cases[] = {
      {"variables set",
       {"/home/ann/cfg", "/home/ann/data", "/home/ann"},
       "/home/ann/cfg/zentrelix/",
       "/home/ann/data/zentrelix/"},
      {"variables with a trailing separator",
       {"/x/cfg/", "/x/data/", "/home/ann"},
       "/x/cfg/zentrelix/",
       "/x/data/zentrelix/"},
      {"variables unset",
       {"", "", "/home/ann"},
       "/home/ann/.config/zentrelix/",
       "/home/ann/.local/share/zentrelix/"},
      {"relative variables are ignored",
       {"cfg", "./data", "/home/ann/"},
       "/home/ann/.config/zentrelix/",
       "/home/ann/.local/share/zentrelix/"},
      {"one variable set",
       {"", "/d", "/home/ann"},
       "/home/ann/.config/zentrelix/",
       "/d/zentrelix/"},
      {"no home at all", {"", "", ""}, "/.config/zentrelix/", "/.local/share/zentrelix/"},
      {"a relative home", {"", "", "ann"}, "/.config/zentrelix/", "/.local/share/zentrelix/"},
  };
  for (const Case& c : cases) {
    const FileLocations places = LocateFiles("/usr/bin/", c.env);
    EXPECT_TRUE(places.installed) << c.name;
    EXPECT_EQ(places.programFolder, "/usr/bin/") << c.name;
    EXPECT_EQ(places.settingsFolder, c.settings) << c.name;
    EXPECT_EQ(places.resultFolder, c.results) << c.name;
  }
  // Whatever the user's variables say, nothing of a package's tree is named.
  const FileLocations local = LocateFiles("/usr/local/bin", {"", "", "/root"});
  EXPECT_EQ(local.settingsFolder, "/root/.config/zentrelix/");
  EXPECT_EQ(local.programFolder, "/usr/local/bin/");
}

using zentrelix::test::ScopedVariable;

TEST(ProcessEnvironment, ReadsTheVariablesAndFindsAHomeWithoutHOME) {
  {
    ScopedVariable config("XDG_CONFIG_HOME", "/tmp/c");
    ScopedVariable data("XDG_DATA_HOME", "/tmp/d");
    ScopedVariable home("HOME", "/tmp/h");
    const FileEnvironment env = files::ProcessEnvironment();
    EXPECT_EQ(env.xdgConfigHome, "/tmp/c");
    EXPECT_EQ(env.xdgDataHome, "/tmp/d");
    EXPECT_EQ(env.home, "/tmp/h");
  }
  ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
  ScopedVariable home("HOME", std::nullopt);
  const FileEnvironment env = files::ProcessEnvironment();
  EXPECT_EQ(env.xdgConfigHome, "");
  EXPECT_FALSE(env.home.empty()) << "the user database names the home";
  EXPECT_EQ(env.home.front(), '/');
}

TEST(CreateFolder, MakesTheMissingFoldersPrivateAndLeavesTheOthers) {
  zentrelix::test::TempDir root;
  ::chmod(root.Path().c_str(), 0755);
  const std::string deep = root.File("a/b/zentrelix") + "/";
  EXPECT_TRUE(files::CreateFolder(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  for (const char* made : {"a", "a/b", "a/b/zentrelix"}) {
    struct stat info {};
    ASSERT_EQ(::stat(root.File(made).c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  struct stat info {};
  ASSERT_EQ(::stat(root.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "an existing folder keeps its mode";

  EXPECT_TRUE(files::CreateFolder(deep)) << "a folder that exists is fine";

  // A file where a folder should be: every user, root included, fails here.
  root.Write("file", "x");
  EXPECT_FALSE(files::CreateFolder(root.File("file/zentrelix")));
  EXPECT_FALSE(std::filesystem::exists(root.File("file/zentrelix")));
}

}  // namespace

// Where the country and AS databases are looked for when none is named.
namespace geo_search {

using files::GeoDbFolders;
using files::GeoDbPath;
using files::GeoDbRole;

TEST(GeoDbFolders, UserDataFolderThenTheSystemsThenTheProgramsOwn) {
  const FileEnvironment environment{.xdgConfigHome = "", .xdgDataHome = "/data", .home = "/home/a"};
  EXPECT_EQ(GeoDbFolders(environment, "/opt/z/bin", std::nullopt),
            (std::vector<std::string>{"/data/zentrelix/", "/usr/share/GeoIP/", "/var/lib/GeoIP/",
                                      "/opt/z/bin/"}));
  // Without the variable the home's .local/share stands in, as for the
  // result files of an installed program.
  const FileEnvironment bare{.xdgConfigHome = "", .xdgDataHome = "", .home = "/home/a"};
  EXPECT_EQ(GeoDbFolders(bare, "/opt/z/bin/", std::nullopt).front(),
            "/home/a/.local/share/zentrelix/");
  // The variable replaces them all; empty means no search.
  EXPECT_EQ(GeoDbFolders(environment, "/opt/z/bin", std::string("/a::/b/")),
            (std::vector<std::string>{"/a/", "/b/"}));
  EXPECT_TRUE(GeoDbFolders(environment, "/opt/z/bin", std::string()).empty());
}

TEST(GeoDbPath, NamedFileNoneOrTheFirstFound) {
  zentrelix::test::TempDir dir{"zentrelix-geosearch"};
  const std::string first = dir.Folder() + "first/";
  const std::string second = dir.Folder() + "second/";
  dir.Write("second/geo-whois-asn-country.mmdb", "x");
  dir.Write("second/dbip-asn-lite.mmdb", "x");
  dir.Write("first/GeoLite2-ASN.mmdb", "x");
  // A folder by a database's name is no database.
  std::filesystem::create_directories(first + "geo-whois-asn-country.mmdb");
  const std::vector<std::string> folders{dir.Folder() + "missing/", first, second};

  EXPECT_EQ(GeoDbPath("", GeoDbRole::Country, folders), second + "geo-whois-asn-country.mmdb");
  // An earlier folder wins over a better name in a later one.
  EXPECT_EQ(GeoDbPath("", GeoDbRole::Asn, folders), first + "GeoLite2-ASN.mmdb");
  EXPECT_EQ(GeoDbPath("", GeoDbRole::Country, {first}), "");
  // A named file is taken as it is, found or not: opening it tells.
  EXPECT_EQ(GeoDbPath("/elsewhere/c.mmdb", GeoDbRole::Country, folders), "/elsewhere/c.mmdb");
  EXPECT_EQ(GeoDbPath("none", GeoDbRole::Country, folders), "");
  EXPECT_EQ(GeoDbPath("none", GeoDbRole::Asn, folders), "");
}

// Another user's database beside a program in a folder every user may
// write would decide every country of the run.
TEST(GeoDbPath, PassesOverWhatAnotherUserOwnsOrEveryUserMayWriteAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files that belong to another user";
  constexpr uid_t kOtherUser = 4242;
  zentrelix::test::TempDir dir{"zentrelix-geosearch"};
  const std::string planted = dir.Folder() + "planted/";
  const std::string shared = dir.Folder() + "shared/";
  const std::string own = dir.Folder() + "own/";
  for (const std::string& folder : {planted, shared, own}) {
    dir.Write(folder.substr(dir.Folder().size()) + "GeoLite2-Country.mmdb", "x");
    dir.Write(folder.substr(dir.Folder().size()) + "GeoLite2-ASN.mmdb", "x");
  }
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // In a folder of the writer's own, a file of another user's, one every
  // user may write, and the one to use.
  dir.Write("own/geo-whois-asn-country.mmdb", "x");
  ASSERT_EQ(::chown((own + "geo-whois-asn-country.mmdb").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod((own + "GeoLite2-Country.mmdb").c_str(), 0666), 0);
  dir.Write("own/dbip-country-lite.mmdb", "x");
  const std::vector<std::string> folders{planted, shared, own};

  std::vector<std::string> passedOver;
  EXPECT_EQ(GeoDbPath("", GeoDbRole::Country, folders, &passedOver),
            own + "dbip-country-lite.mmdb");
  EXPECT_EQ(GeoDbPath("", GeoDbRole::Asn, folders, &passedOver), own + "GeoLite2-ASN.mmdb");
  EXPECT_EQ(
      passedOver,
      (std::vector<std::string>{
          "not looking for databases in " + planted + ": it belongs to another user (uid 4242)",
          "not looking for databases in " + shared + ": every user may write to it",
          "not using the database " + own +
              "geo-whois-asn-country.mmdb: it belongs to another user (uid 4242)",
          "not using the database " + own + "GeoLite2-Country.mmdb: every user may write to it",
      }));
  // Root's own files are trusted wherever the search runs as another user.
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  passedOver.clear();
  EXPECT_EQ(GeoDbPath("", GeoDbRole::Asn, folders, &passedOver), planted + "GeoLite2-ASN.mmdb");
  EXPECT_TRUE(passedOver.empty());
}

}  // namespace geo_search
