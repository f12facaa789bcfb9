#pragma once
// The check run: the queue of lines, its workers, and the progress the
// front ends show.
//
// Contract:
// - One thread, the front end's, calls every member. The run calls back only
//   through the sink (engine/run/resultsink.h): from its workers and the
//   reach watch's thread, and with the verdicts still held when it ends,
//   from the front end's own thread in Stop, FinishStop or Tick.
// - It owns the queue, the good lists, the workers (one thread each, on a
//   small stack) and the threads that start, cut and join them, the reach
//   watch's thread and its probe socket. The sink is borrowed and must
//   outlive the run; the destructor stops a run still active.
// - The front end's thread never waits for the network: Start returns once
//   the first worker is started, RequestStop and FinishStop return at once,
//   and Tick reads the progress without the queue's lock. Stop waits only for
//   the workers to end, which their cut fetches make milliseconds.
// - A run sees the configuration it started with; only the mode may change
//   under it (SetMode), for the lines taken afterwards.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/runconfig.h"
#include "engine/run/checkcontext.h"

class TTCPBlockSocket;

// What both front ends say while our own reach is lost.
inline constexpr const char* kOwnReachLostText = "own connection lost, waiting";
// How often a run probes our own reach while it answers.
inline constexpr std::chrono::milliseconds kReachProbeInterval{2000};

class TThreads;

// What the fetches without a proxy at the start of a run found, as a front
// end tells the operator.
struct ProbeFindings {
  bool Known = false;  // the fetches are over (nothing below before)
  // The judges that did not answer as judges, without credentials.
  std::vector<std::string> DroppedJudges;
  // Why the run ended before its first line ("" when it did not): no
  // judge answered, or the integrity check had no page to compare with.
  // Nothing was checked, and the run's result files are to stay as they
  // were.
  std::string Refusal;
};

// What one tick of the progress timer shows.
struct RunProgress {
  int Cursor = -1;     // next line to take, -1 once every line has been taken
  int QueueSize = 0;   // lines of the run's queue, empty ones included
  int Threads = 0;     // for "Threads: ", the workers still alive
  bool Ended = false;  // this tick ended the run
  // Our own reach: lost now (no line is taken meanwhile), the outages of
  // the run, and the lines put back to be checked again after one.
  bool OwnReachLost = false;
  int Outages = 0;
  int Rechecked = 0;
  // Fetches made again because this machine ran short (no descriptor,
  // local port or memory, or a timeout spent waiting for a processor),
  // never a proxy's fault.
  int OurSideFailures = 0;
  // Lines taken so far, empty ones included.
  int Taken() const { return QueueSize - (Cursor + 1); }
};

// A check run: the queue, the workers, Start, Stop and the progress tick.
// Start, Stop, Tick and SetMode are called from one thread (the front
// end's); result lines arrive on worker threads through the sink.
//
// Stopping never waits for the network: RequestStop clears Running and cuts
// every fetch in flight, and the workers end within milliseconds; the front
// end then calls FinishStop (from its timer, say) until it reports the run
// over. Stop does both for a front end that may block.
class CheckRun {
 public:
  explicit CheckRun(ResultSink& sink);
  ~CheckRun();
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;

  // May change during a run: lines taken afterwards use the new mode.
  void SetMode(CheckMode mode);
  CheckMode Mode() const;

  // Starts a run over `lines` (kept as they are; empty lines are passed over
  // by the workers) as `config` asks (its mode becomes Mode()), with
  // config.Threads workers, at most one per line, and config.Attempts below 1
  // taken as 1. The workers read the configuration the run started with,
  // never one that changes under them. Lines are taken from the last to the
  // first. Returns the number of workers the run starts, 0 when the system
  // refuses the first thread (StartError says why; the run is then over at
  // once, with no line taken). Only the first is started before Start
  // returns; the others start on a thread of the run's own, and should the
  // system refuse one, the run goes on with those it has (StartedWorkers).
  // Does nothing, and returns 0, while a run (or its stopping) is still
  // active. The configuration is taken as it is: CheckRunConfig is the
  // front end's to ask.
  int Start(std::vector<std::string> lines, const RunConfig& config);

  // The country and AS databases the records of the next runs are located
  // with (null: none). Not while a run is active.
  void SetPlaces(std::shared_ptr<const geo::Places> places);
  // How the workers of the next runs learn how long they waited for a
  // processor; the system's own account unless a test plays a starved
  // machine. Not while a run is active.
  void SetProcessorWaitClock(ProcessorWaitClock clock);
  // How many of the next runs' workers may compute at once; 0 (the
  // default) lets every one take a processor when it is ready. A front end
  // whose own thread must answer within milliseconds, beside thousands of
  // workers, asks for seats (ProcessorSeatsForThisMachine). Not while a run
  // is active.
  void SetProcessorSeats(int seats);
  // The seats of the current or last run; null without.
  const ProcessorSeats* Seats() const { return FContext.Seats.get(); }

  // Clears Running and cuts the fetch each worker has in flight (a cut fetch
  // fails); returns at once, the cutting going on on a thread of its own. A
  // verdict completed before the cut is recorded.
  void RequestStop();
  // After RequestStop: true, with the run ended and the queue released, once
  // every worker has ended; false while some are still ending. Never waits
  // for the network. True when no run is active.
  bool FinishStop();
  // RequestStop, then waits for the workers to end (milliseconds, since their
  // fetches are cut) and ends the run.
  void Stop();

  bool Active() const { return FActive; }
  // RequestStop has been called and the run has not ended yet.
  bool Stopping() const { return FActive && FStopping; }
  bool Running() const { return FContext.State.Running.load(); }
  // The configuration of the current or last run (the defaults before any).
  const RunConfig& Config() const { return FContext.State.Config; }
  // Workers started, or about to be, and not ended yet.
  int LiveWorkers() const { return FContext.State.WorkerCount.load(); }
  // Workers of the current or last run whose thread has started.
  int StartedWorkers() const { return FStartedWorkers.load(); }
  // Lines taken and not checked yet; read after Tick, it counts no line
  // that Tick's cursor had not seen taken.
  int LinesInFlight() const { return FContext.State.LinesInFlight.load(); }
  // Why the last Start could not start its first worker (an errno value),
  // 0 when it could.
  int StartError() const { return FStartError; }

  // The findings of the current or last run's start.
  ProbeFindings Findings();
  // The run is still at its fetches without a proxy: no line has been
  // checked, and its good lists are empty for that alone. An autosave now
  // would empty the files of the run before, which a refused run would
  // then leave empty.
  bool Probing();

  // The progress timer. Once every line has been taken and every worker has
  // finished its last line, the tick ends the run and reports Ended.
  RunProgress Tick();

  // A copy of the good lists, taken under QueueLock.
  GoodLists Snapshot();
  void ClearGoodLists();

 private:
  // On the starter thread: starts the workers after the first.
  void StartOtherWorkers();
  // The steps of Start: the state and queue of the new run, the address
  // probe's findings of the last one dropped, and the way back when not even
  // the first worker's thread could be made.
  void ResetRunState(std::vector<std::string> lines, const RunConfig& config, int workers);
  void ForgetOwnAddress();
  void AbandonStart(int error);
  void BeginReachWatch();
  void EndRun();

  CheckContext FContext;
  std::vector<std::unique_ptr<TThreads>> FWorkers;
  bool FActive = false;
  bool FStopping = false;
  // Cuts every worker's fetch: thousands of shutdowns are tens of
  // milliseconds that the front end's thread does not wait for. It reads
  // FWorkers, which stays untouched until it has been joined.
  std::thread FCutter;
  std::atomic<bool> FCutDone{false};
  // Starts the workers after the first; reads FWorkers, which stays
  // untouched until it has been joined.
  std::thread FStarter;
  std::atomic<int> FStartedWorkers{0};
  int FStartError = 0;
  int FSeatCount = 0;
  // Joins the threads of ended runs. Once a worker has counted itself out it
  // touches nothing of the run, but its join frees its stack, and 2,000
  // stacks are a few hundred milliseconds of unmapping that the front end's
  // thread does not wait for either.
  std::thread FReaper;
  // The watch's own socket for its probes of our reach, one per run.
  std::unique_ptr<TTCPBlockSocket> FProbeSocket;
};
