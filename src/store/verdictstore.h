// The store of every run and every verdict across runs: one SQLite file in
// WAL mode, laid out as store/storeschema.h says.
//
// A worker hands a verdict over and returns at once: one writer thread
// takes what has come and commits it in one transaction at a time, so the
// disk's pace never reaches the check. A verdict is in the store once the
// transaction that holds it has committed; a kill at any moment leaves the
// file whole with every committed verdict in it.
//
// What goes wrong with the store never stops a run: a full disk or a
// failed write ends the recording with one message (TakeMessage) and the
// verdicts that follow are dropped. A file that is no store, or a damaged
// one, is moved aside under a name that says so ("PATH.corrupt-TIME") and
// a new store begun; one written by a newer version is refused and left
// exactly as it was.
//
// The file holds proxy lines with their credentials: it is made readable by
// its owner only. A symbolic link is followed by the rule of the result
// files (files/wholefile.h); a store that another user owns in a folder
// others may write is refused, as are links where SQLite's own files
// beside it ("-wal", "-shm", "-journal") belong.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "store/storeschema.h"

struct sqlite3;

namespace store {

// The store could not be opened, or is from a newer version; the message
// names the file and what to do.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a list line came from, as the store's run_lines keep it.
std::string FileOrigin(std::string_view path);
inline constexpr std::string_view kStandardInputOrigin = "standard input";
// The address without its password (the caller masks it first).
std::string SourceOrigin(std::string_view maskedAddress);

struct RunStart {
  std::int64_t StartedMs = 0;
  std::string Program;   // "zentrelix-cli 1.4.0"
  std::string Settings;  // what decides the verdicts, "key=value" a line
  bool Judged = false;
  bool Located = false;
  // The lines of the list in the order of the queue (not owned: a list of
  // a million lines is not copied), and the origin of each as an index
  // into Origins; a line past the end of OriginOf has origin 0, "" when
  // there are no origins.
  const std::vector<std::string>* Lines = nullptr;
  std::vector<std::string> Origins;
  std::vector<std::uint32_t> OriginOf;
};

struct RunSummary {
  std::int64_t Id = 0;
  std::int64_t StartedMs = 0;
  std::optional<std::int64_t> EndedMs;  // none for a run still going or killed
  std::string Ending;                   // "finished", "stopped", "" unknown
  std::string Program;
  std::string Settings;
  bool Judged = false;
  bool Located = false;
  std::int64_t Lines = 0;
  // The good verdicts of each kind, by kind name, in name order.
  std::vector<std::pair<std::string, std::int64_t>> GoodByKind;
};

inline constexpr std::string_view kEndingFinished = "finished";
inline constexpr std::string_view kEndingStopped = "stopped";

class VerdictStore {
 public:
  // Opens the store at path, making a new one when there is none; the
  // moving aside of a damaged file is told on `notes`. Throws StoreError.
  explicit VerdictStore(const std::string& path, std::vector<std::string>* notes = nullptr);
  // Commits what was handed over, then closes.
  ~VerdictStore();
  VerdictStore(const VerdictStore&) = delete;
  VerdictStore& operator=(const VerdictStore&) = delete;

  const std::string& Path() const { return FPath; }

  // Records the start of a run with its lines; its id. 0 when the store
  // could not take it (the message is then waiting in TakeMessage).
  std::int64_t BeginRun(const RunStart& start);
  // Hands one verdict to the writer; never waits for the disk.
  void Add(std::int64_t run, Verdict verdict);
  // Waits until every verdict handed over is committed, or dropped once
  // the recording has stopped.
  void Flush();
  // Flushes and records the run's end.
  void EndRun(std::int64_t run, std::int64_t endedMs, std::string_view ending);

  // The verdicts committed so far by this store.
  std::int64_t Committed();
  // The recording has stopped (a full disk, a failed write): the reason,
  // once.
  std::optional<std::string> TakeMessage();

  std::vector<RunSummary> Runs();
  std::optional<RunSummary> FindRun(std::int64_t id);
  // Each verdict of the run, in the order it came.
  void ForEachVerdict(std::int64_t run, const std::function<void(const Verdict&)>& each);

  // Caps the file at `pages` pages of the store's page size: what a full
  // disk does, for the tests that play one.
  void CapPages(std::int64_t pages);

 private:
  struct Pending {
    std::int64_t Run;
    Verdict Item;
  };

  void Open(std::vector<std::string>* notes);
  void Migrate();
  void WriterLoop();
  // One transaction with the batch; false, and the recording stopped, on
  // failure.
  bool WriteBatch(const std::deque<Pending>& batch);
  void StopRecording(std::string message);
  void Exec(std::string_view sql);

  std::string FPath;  // as the operator named it
  std::string FFile;  // the file it stands for, links followed
  sqlite3* FDb = nullptr;
  // Guards FDb: the writer's transaction and the front end's calls take
  // turns.
  std::mutex FDbLock;

  // Guards everything below.
  std::mutex FQueueLock;
  std::condition_variable FWake;      // a verdict came to an empty queue
  std::condition_variable FStopWake;  // the store closes
  std::condition_variable FWritten;
  std::deque<Pending> FQueue;
  std::size_t FInWrite = 0;
  std::int64_t FCommitted = 0;
  bool FStopping = false;
  bool FStopped = false;
  std::optional<std::string> FMessage;
  std::thread FWriter;
};

}  // namespace store
