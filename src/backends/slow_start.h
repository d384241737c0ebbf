#pragma once
// Backends that have just turned online, kept apart from the least-loaded
// choice for a window (MELZO_SLOW_START), so that a backend back from a
// failure, or just added, does not take every new client until it has
// caught up with the others: it is offered a share that grows over the
// window, and joins the least-loaded choice when the window ends.
#include <chrono>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

struct BackendRecord;

using SlowStartClock = std::chrono::steady_clock;

// The share of new clients a backend `elapsed` into its window is offered
// when it holds no more connections than the least-loaded one: from near 0
// at its start to all of them at its end.
double ramp_share(SlowStartClock::duration elapsed, SlowStartClock::duration window);

// Whether a registry in this process starts backends slowly, for the
// metrics.
void note_slow_start_on();
bool slow_start_on();

class SlowStart {
 public:
  explicit SlowStart(SlowStartClock::duration window) : window_(window) {}

  void enter(BackendRecord& record, SlowStartClock::time_point now);
  void leave(BackendRecord& record);
  bool holds(const BackendRecord& record) const;

  // Takes out a backend whose window has ended, one per call, null once
  // none has: the oldest first.
  BackendRecord* take_ended(SlowStartClock::time_point now);

  // The backend a new client goes to, given the least-loaded one outside
  // the window (null when there is none), `pick` any number and `draw`
  // uniform in [0, 1): the backend of the window that `pick` names, when
  // it holds no more connections than that one and the draw falls within
  // its share; else that one. O(1) whatever the number of backends.
  BackendRecord* choose(BackendRecord* least_loaded, SlowStartClock::time_point now, size_t pick,
                        double draw) const;

  size_t size() const { return members_.size(); }

 private:
  SlowStartClock::duration window_;
  std::vector<BackendRecord*> members_;  // each knows its place here
  std::set<std::pair<SlowStartClock::time_point, BackendRecord*>> by_entry_;
};
