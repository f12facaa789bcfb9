#pragma once
// Seats on the processors. Thousands of workers wake together when their
// proxies answer, or when their timeouts end on the same millisecond, and
// the system shares a processor fairly among every thread that is ready: a
// window thread behind such a wave waits in the run queue for a hundred
// milliseconds and more, however little it has to do. A worker computes
// only while it holds a seat, gives it up before every blocking wait and
// takes one back after, so that no more threads than there are seats are
// ever ready at once; the others wait in line, asleep, and leave the
// processors to whoever else needs them.
//
// A thread takes a seat back with no lock held, so that a seated thread
// never waits on one whose holder is in line. Should that rule be broken
// somewhere, a seat not free within kMostSeatWait is taken all the same
// (the seats are overdrawn), and the work goes on instead of stopping.
//
//   ProcessorSeats seats(4);
//   SeatedThread seated(&seats);        // on a worker, for its life
//   { SeatFreeWhileWaiting free; ::poll(&fd, 1, timeout); }
//
// A run hands SeatFreeWhileWaiting to the socket layer as its workers'
// wait hook (net/socket/waithook.h), so that every blocking wait there
// gives the seat up too.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

class ProcessorSeats {
 public:
  // Longest a thread waits in line before it takes a seat regardless.
  static constexpr std::chrono::milliseconds kMostSeatWait{250};

  // At least one seat.
  explicit ProcessorSeats(int seats);
  ProcessorSeats(const ProcessorSeats&) = delete;
  ProcessorSeats& operator=(const ProcessorSeats&) = delete;

  // Waits in line (first come, first seated) for a seat; the time it waited
  // is added to the calling thread's ThreadSeatWaitNs.
  void Take();
  void Give();

  int Count() const { return FCount; }
  // Held now, the most held at once so far, threads in line now, and the
  // takes that found no seat within kMostSeatWait.
  int Seated() const;
  int MostSeated() const;
  int InLine() const;
  long Overdrawn() const;

 private:
  struct Waiter;

  const int FCount;
  mutable std::mutex FLock;  // guards every field below
  int FFree;                 // below 0 while overdrawn
  int FMostSeated = 0;
  long FOverdrawn = 0;
  std::deque<Waiter*> FLine;
};

// The calling thread holds a seat of `seats` for the object's life (none at
// all with null), and SeatFreeWhileWaiting gives it up around its waits.
class SeatedThread {
 public:
  explicit SeatedThread(ProcessorSeats* seats);
  ~SeatedThread();
  SeatedThread(const SeatedThread&) = delete;
  SeatedThread& operator=(const SeatedThread&) = delete;

 private:
  ProcessorSeats* FSeats;
};

// Around a blocking wait on a seated thread: the seat is given up for the
// object's life and one taken back at its end. Nothing on a thread that
// holds none, or inside another such wait. Make it before any lock the wait
// holds, so that it ends after the lock is let go.
class SeatFreeWhileWaiting {
 public:
  SeatFreeWhileWaiting();
  ~SeatFreeWhileWaiting();
  SeatFreeWhileWaiting(const SeatFreeWhileWaiting&) = delete;
  SeatFreeWhileWaiting& operator=(const SeatFreeWhileWaiting&) = delete;

 private:
  ProcessorSeats* FGaveUp;
};

// Two seats for each processor this process may run on: one worker that
// waits a moment for the system (a page fault, a lock) leaves the
// processor to another, and a run makes as many fetches a second as
// without seats, while the window's thread still finds one free.
int ProcessorSeatsForThisMachine();

// Nanoseconds the calling thread has waited in line for a seat so far: as
// much a wait for a processor as time in the system's run queue.
std::int64_t ThreadSeatWaitNs();
