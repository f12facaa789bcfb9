/*
 * Exercises store::VerdictStore on real files in a temporary folder made anew for each test.
 * Recording follows one order: BeginRun gives a run id, Add files verdicts under it, and EndRun
 * closes the run with its end time and ending. What was written is then read back by reopening the
 * store or through a separate SQLite connection. Other tests first put the folder or file into an
 * awkward state and check whether the constructor throws or carries on. Expected verdicts are
 * never stored: MakeVerdict rebuilds them from their number.
 */
#include "store/verdictstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/zentrelix-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FFolder = pattern;
    FPath = FFolder + "/history.sqlite";
  }
  // Removes the whole folder, since SQLite may leave companion files beside the store. The stores
  // are locals of the test bodies, so they are closed by now.
  void TearDown() override { fs::remove_all(FFolder); }

  std::string FFolder;
  std::string FPath;
};

store::Verdict MakeVerdict(int n, bool good) {
  store::Verdict v;
  v.Line = "10.0.0." + std::to_string(n % 250) + ":" + std::to_string(1000 + n);
  v.Kind = n % 2 ? "socks5" : "http";
  v.LatencyMs = n;
  v.FirstByteMs = n / 2;
  v.Judged = true;
  v.ExitIp = "5.6.7.8";
  v.Anonymity = "elite";
  if (!good) {
    v.Reason = "refused";
    v.Error = "10061 Connection refused";
  }
  v.AtMs = 1700000000000 + n;
  return v;
}

// Gives the first column of the first row as text. A statement that fails to prepare, an empty
// result and a NULL all give "", so a caller expecting a non-empty value still fails.
std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // SQLite owns the text and frees it with the statement, so it is copied before the finalize
    // below.
    out = text ? reinterpret_cast<const char*>(text) : "";
  }
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one
  // open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(StoreTest, KeepsRunsLinesAndEveryVerdictInOrder) {
  {
    store::VerdictStore db(FPath);
    store::RunStart start;
    start.StartedMs = 1000;
    start.Program = "zentrelix-cli test";
    start.Settings = "mode=all";
    start.Judged = true;
    const std::vector<std::string> lines = {"1.2.3.4:80", "u:p@5.6.7.8:1080"};
    // Passed by pointer, so the vector has to be alive when BeginRun is called.
    start.Lines = &lines;
    start.Origins = {store::FileOrigin("/tmp/list.txt"), std::string(store::kStandardInputOrigin)};
    start.OriginOf = {0, 1};
    const std::int64_t run = db.BeginRun(start);
    ASSERT_NE(run, 0);
    for (int i = 0; i < 50; ++i) db.Add(run, MakeVerdict(i, i % 3 == 0));
    db.EndRun(run, 2000, store::kEndingFinished);
    // There is no Flush before this, so EndRun itself must have committed the verdicts still
    // pending.
    EXPECT_EQ(db.Committed(), 50);
  }
  store::VerdictStore db(FPath);
  const auto runs = db.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Lines, 2);
  EXPECT_EQ(runs[0].Ending, "finished");
  ASSERT_TRUE(runs[0].EndedMs);
  EXPECT_EQ(*runs[0].EndedMs, 2000);
  EXPECT_TRUE(runs[0].Judged);
  // 17 good of 50 (every third), 9 of them odd-numbered (socks5).
  std::int64_t good = 0;
  for (const auto& [kind, count] : runs[0].GoodByKind) good += count;
  EXPECT_EQ(good, 17);
  int n = 0;
  db.ForEachVerdict(runs[0].Id, [&](const store::Verdict& v) {
    // Matching against the running count checks order as well as content: a lost or swapped
    // verdict shifts the comparisons after it.
    const store::Verdict want = MakeVerdict(n, n % 3 == 0);
    EXPECT_EQ(v.Line, want.Line);
    EXPECT_EQ(v.Kind, want.Kind);
    EXPECT_EQ(v.LatencyMs, want.LatencyMs);
    EXPECT_EQ(v.Reason, want.Reason);
    EXPECT_EQ(v.Error, want.Error);
    EXPECT_EQ(v.AtMs, want.AtMs);
    ++n;
  });
  // Without this a callback that was never called would pass unnoticed.
  EXPECT_EQ(n, 50);
  EXPECT_EQ(Query(FPath, "SELECT origin FROM run_lines WHERE position = 0"), "file /tmp/list.txt");
  EXPECT_EQ(Query(FPath, "SELECT origin FROM run_lines WHERE position = 1"), "standard input");
  EXPECT_EQ(Query(FPath, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query(FPath, "PRAGMA user_version"), std::to_string(store::kSchemaVersion));
}

TEST_F(StoreTest, IsReadableByItsOwnerOnly) {
  { store::VerdictStore db(FPath); }
  struct stat info {};
  ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
  // 077 masks the group and other bits: a mode of 0600 gives 0, while 0644 would give 044 and
  // fail.
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(StoreTest, NewerStoreIsRefusedAndLeftAsItWas) {
  { store::VerdictStore db(FPath); }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(FPath.c_str(), &db), SQLITE_OK);
    // Leaving WAL mode brings the content into the main file, so the byte comparison covers the
    // whole store and a "-wal" file found later can only come from the refused open.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA user_version=99", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = FileBytes(FPath);
  try {
    store::VerdictStore db(FPath);
    FAIL() << "a newer store was opened";
  } catch (const store::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
  EXPECT_EQ(FileBytes(FPath), before);
  EXPECT_FALSE(fs::exists(FPath + "-wal"));
}

TEST_F(StoreTest, DamagedStoreIsMovedAsideAndANewOneBegun) {
  const std::string garbage(8192, 'x');
  std::ofstream(FPath, std::ios::binary) << garbage;
  std::vector<std::string> notes;
  store::VerdictStore db(FPath, &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("damaged"), std::string::npos) << notes[0];
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(FFolder)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("history.sqlite.corrupt-")) {
      ++aside;
      // The damaged file must survive byte for byte under its new name, so that nothing in it is
      // lost.
      EXPECT_EQ(FileBytes(entry.path()), garbage);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(db.BeginRun({}), 0);
}

TEST_F(StoreTest, FullDiskStopsRecordingWithOneMessage) {
  store::VerdictStore db(FPath);
  const std::int64_t run = db.BeginRun({});
  ASSERT_NE(run, 0);
  // Leaves room for two more pages. At SQLite's default page size of 4096 bytes that is 8192 bytes
  // for 5000 verdicts, so the cap is sure to be hit.
  db.CapPages(std::stoll(Query(FPath, "PRAGMA page_count")) + 2);
  for (int i = 0; i < 5000; ++i) db.Add(run, MakeVerdict(i, false));
  db.Flush();
  const auto message = db.TakeMessage();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("full"), std::string::npos) << *message;
  EXPECT_NE(message->find("the run goes on"), std::string::npos) << *message;
  // After the failure, further verdicts must be taken without a crash and without a second
  // message.
  db.Add(run, MakeVerdict(1, true));
  db.Flush();
  EXPECT_FALSE(db.TakeMessage());
}

TEST_F(StoreTest, SymbolicLinksWhereSqliteFilesBelongAreRefused) {
  // The link's target need not exist; a link at that name is enough for the refusal.
  ASSERT_EQ(::symlink("/tmp/elsewhere", (FPath + "-wal").c_str()), 0);
  EXPECT_THROW(store::VerdictStore db(FPath), store::StoreError);
}

// A store in a folder other users may write follows the rules of the
// result files: another user's link in a shared sticky folder is not
// followed, and a store another user owns there is not written.
TEST_F(StoreTest, AFolderOthersMayWriteGetsTheRulesOfTheResultFiles) {
  constexpr uid_t kOtherUser = 4242;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files that belong to another user";
  const std::string shared = FFolder + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, so the sticky, world-writable mode is set by a
  // separate chmod.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = FFolder + "/mine.sqlite";
  { store::VerdictStore db(target); }

  struct Case {
    const char* name;
    uid_t linkOwner;
    bool opens;
  };
  for (const Case& c :
       {Case{"own link", ::geteuid(), true}, Case{"another user's link", kOtherUser, false}}) {
    SCOPED_TRACE(c.name);
    const std::string link = shared + "/history.sqlite";
    fs::remove(link);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself, not its target, so the two cases differ in the link's owner
    // alone. A group of -1 leaves the group as it is.
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    if (c.opens) {
      EXPECT_NO_THROW(store::VerdictStore db(link));
    } else {
      EXPECT_THROW(store::VerdictStore db(link), store::StoreError);
    }
  }

  const std::string theirs = shared + "/theirs.sqlite";
  { store::VerdictStore db(theirs); }
  // The file was made as a valid store first, so its owner is the only ground for refusing it.
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  try {
    store::VerdictStore db(theirs);
    FAIL() << "another user's store in a shared folder was opened";
  } catch (const store::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
}

// A writer child records verdicts and tells the parent, through a pipe,
// how many are committed; the parent kills it at a random moment. After
// each kill the store is whole and holds at least every verdict the child
// saw committed, in the order given.
TEST_F(StoreTest, KilledWriterLeavesAWholeStoreWithEveryCommittedVerdict) {
  constexpr int kKills = 25;
  std::mt19937 random(12345);
  std::int64_t total = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      // Opened after the fork because a SQLite connection must not be carried across one. The
      // parent's own store below is closed at the end of each round, before the next fork.
      store::VerdictStore db(FPath);
      const std::int64_t run = db.BeginRun({});
      for (int i = 0;; ++i) {
        db.Add(run, MakeVerdict(i, i % 2 == 0));
        if (i % 64 == 63) {
          // Every other block waits for its commit, so that the counts
          // told grow while the kill still meets transactions under way.
          if (i % 128 == 127) db.Flush();
          const std::int64_t committed = db.Committed();
          // _exit ends the child without running the parent's test code or destructors in it.
          if (::write(pipeFds[1], &committed, sizeof committed) != sizeof committed) ::_exit(1);
        }
      }
    }
    ::close(pipeFds[1]);
    // Between 1 and 40 reports, so the kill comes after at least 64 and up to 2560 or more
    // verdicts were added.
    const int reports = 1 + static_cast<int>(random() % 40);
    std::int64_t committed = 0;
    for (int r = 0; r < reports; ++r) {
      std::int64_t value = 0;
      ASSERT_EQ(::read(pipeFds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
      committed = value;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(Query(FPath, "PRAGMA integrity_check"), "ok") << "after kill " << kill;
    store::VerdictStore db(FPath);
    const auto runs = db.Runs();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kill + 1));
    EXPECT_FALSE(runs.back().EndedMs);
    std::int64_t n = 0;
    db.ForEachVerdict(runs.back().Id, [&](const store::Verdict& v) {
      // The child numbers its verdicts from 0 and the latency is that number, so a gap or a swap
      // shows here.
      EXPECT_EQ(v.LatencyMs, n) << "after kill " << kill;
      ++n;
    });
    // More may have been committed between the last report read and the kill, so the count may
    // exceed the reported one but not fall short.
    EXPECT_GE(n, committed) << "after kill " << kill;
    total += committed;
  }
  // The kills met the writer with verdicts in the store, not only before.
  EXPECT_GT(total, 0);
}

}  // namespace
