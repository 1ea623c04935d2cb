// SPDX-License-Identifier: Apache-2.0
// The loop's epoll set, and its choice between poll and epoll.
//
// The set mirrors the polling arrays: each descriptor number that stands in
// a slot is in the set once, for the union of its slots' masks, and the
// results are handed back to the slots as poll would have computed them,
// each slot getting only its own bits plus POLLERR and POLLHUP. The set is
// brought up to date when the arrays have been rebuilt, number by number
// (only the numbers whose masks changed cost an epoll_ctl), and lives as
// long as the loop.
//
// What epoll cannot watch (regular files and devices without poll refuse
// with EPERM, closed numbers with EBADF, any number once the set is full)
// is polled beside the set in the same wait: poll(2) over those numbers and
// the set's own descriptor.
//
// A number closed or dup2'ed behind the loop's back stays in the set as the
// file it was, or drops out of it silently. Every number in the set is
// therefore checked again (EPOLL_CTL_MOD, which fails for a number that no
// longer names the file it was added for) at the first pass that begins a
// second or more after the last check; one that fails is added again as the
// file it now names, or polled beside the set when it names none (POLLNVAL,
// as poll reports it). An event from an entry the loop no longer knows (an
// old file still open elsewhere) makes it build the set afresh.
//
// A few busy numbers among many idle ones are cheaper to poll than to watch:
// epoll pays for every wake-up of a watched file and for every level-
// triggered report again, poll only for the numbers it is given. A number
// the set reported ready at nearly every pass for a while turns hot: it
// leaves the set and is polled beside it, as a refused number is, and the
// set is read (epoll_pwait with no timeout) only in a pass where its own
// descriptor is readable. A hot number that has not been ready for many
// passes goes back into the set. Turning hot takes a run of readies close
// together and going back many idle passes, so a number does not flap: a
// busy loop in its steady state makes no epoll_ctl. At most kMaxHot numbers
// are hot, which bounds what each poll costs. Polled directly, a hot number
// closed or replaced behind the loop's back is reported as poll reports it
// at once.
#ifndef TARVEX_EVENT_EPOLL_WAIT_H
#define TARVEX_EVENT_EPOLL_WAIT_H

#include <tarvex/loop_wait.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <vector>

class Multiplexer;

namespace tarvex::internal {

/// The wait every loop uses unless set_loop_wait() chose one: from
/// TARVEX_LOOP_WAIT, read once.
LoopWait default_loop_wait();

class EpollWait {
 public:
  // A loop has at least this many slots before epoll is tried, and goes back
  // to poll below the lower count.
  static constexpr unsigned int kEnterSlots = 160;
  static constexpr unsigned int kLeaveSlots = 128;
  // Every number in the set is checked again at most this often.
  static constexpr int kSweepMs = 1000;
  // After the set could not be made, no new try before this long.
  static constexpr int kRetryMs = 60000;
  // Numbers from this one up are polled beside the set rather than indexed.
  static constexpr int kMaxIndexedNumber = 1 << 18;
  // At most this many numbers are hot at a time.
  static constexpr size_t kMaxHot = 32;
  // A number reported ready this many times, each within kHotGap passes of
  // the one before, turns hot.
  static constexpr unsigned int kHotAfter = 8;
  static constexpr uint32_t kHotGap = 4;
  // A hot number not ready for this many passes goes back into the set.
  static constexpr uint32_t kColdAfter = 64;

  EpollWait();
  ~EpollWait();
  EpollWait(const EpollWait&) = delete;
  EpollWait& operator=(const EpollWait&) = delete;

  void set_mode(LoopWait mode) {
    mode_ = mode;
    mode_set_ = true;
  }
  LoopWait in_use() const { return use_epoll_ ? LoopWait::kEpoll : LoopWait::kPoll; }

  // True when this pass waits with epoll; then the set is up to date with
  // the loop's arrays (which must have been rebuilt already).
  bool choose(Multiplexer& loop);

  // At the start of each run(): a set inherited through a raw clone (no
  // atfork handler ran) is given up.
  void enter_run();

  // A poll pass reported `ready` slots of `count`.
  void note_poll(unsigned int count, int ready) {
    after_poll_ = true;
    if (ready >= 0) average(count, static_cast<unsigned int>(ready));
  }

  // Waits with epoll (and poll for the numbers beside the set). Ready slots
  // get their revents and are appended to `ready` in slot order. `alarm` is
  // the loop's timer descriptor for this wait, or -1; `*alarm_fired` tells
  // whether it became ready. The number of ready slots, or -1 with errno.
  int wait(Multiplexer& loop, int timeout, int alarm, bool* alarm_fired,
           std::vector<unsigned int>* ready);

  // The wait failed for a reason other than a signal: poll from now on.
  void wait_failed(int err);

  // The slots at `ready[from..]` were not dispatched (the loop was stopped
  // in the pass): their revents are cleared before the next epoll wait.
  void leave_undispatched(const std::vector<unsigned int>& ready, size_t from);

  // The polling arrays were rebuilt: bring the set up to date before the
  // next epoll wait.
  void arrays_rebuilt() { synced_ = false; }

  // `fd` is about to be closed or unregistered: take it out of the set while
  // it still names its file (the next update adds it again if another slot
  // still wants it).
  void forget(int fd);

  // The loop's timer descriptor is about to be closed.
  void forget_alarm();

  // Ready lists for run(): the outermost run of the loop borrows this one
  // (kept between calls, so a loop run in steps allocates nothing); a run
  // nested in a hook uses its own.
  std::vector<unsigned int> ready_list;
  int depth = 0;
  // Counts the waits of the loop (either kind): a pass that sees it change
  // during a hook knows that a nested run has waited into the arrays.
  uint64_t waits = 0;

 private:
  struct Number {
    uint32_t epoch = 0;       // update that last found this number in a slot
    uint32_t tag = 0;         // tag of its entry in the set
    int32_t first = -1;       // first slot with this number at that update
    int32_t last = -1;        // last slot with this number at that update
    int32_t set_pos = -1;     // index in in_set_, -1 when not in the set
    uint16_t want = 0;        // union of its slots' masks at that update
    uint16_t kernel = 0;      // mask of its entry in the set
    bool refused = false;     // epoll refused it: polled beside the set
    bool hot = false;         // busy: taken out of the set, polled beside it
    uint8_t heat = 0;         // readies in a row, each soon after the one before
    uint32_t ready_pass = 0;  // pass that last found it ready
  };

  bool own_set();
  void drop_set();
  bool sync(Multiplexer& loop);
  void sweep();
  bool add(int fd, Number& n);
  void take_out(int fd);
  void warm(int fd, Number& n);
  void make_hot(int fd, Number& n);
  // Takes hot_[k] off the busy list (its place goes to the last one).
  void leave_hot(size_t k);
  void cool_idle();
  void beside_push(int fd, short events);
  void hand_out(Multiplexer& loop, int32_t first, unsigned int bits,
                std::vector<unsigned int>* ready);
  void average(unsigned int count, unsigned int ready);
  int64_t now_ms() const;
  void log_ctl_failure(int fd, int err);

  LoopWait mode_ = LoopWait::kAuto;
  bool mode_set_ = false;  // set_loop_wait() overrides the process default
  bool use_epoll_ = false;
  bool synced_ = false;
  bool stale_ = false;  // an unknown entry reported: build the set afresh
  int epfd_ = -1;
  unsigned int fork_gen_ = 0;
  pid_t pid_ = 0;
  int64_t retry_at_ms_ = 0;  // no new set before this time after a failure
  int64_t sweep_at_ms_ = 0;
  uint32_t epoch_ = 0;
  uint32_t next_tag_ = 1;
  unsigned int avg_ready16_ = 0;  // average ready slots per pass, times 16
  unsigned int passes_in_mode_ = 0;
  uint32_t pass_ = 0;  // counts the epoll waits

  std::vector<Number> numbers_;       // by descriptor number
  std::vector<int> in_set_;           // numbers in the set
  std::vector<int32_t> next_slot_;    // per slot: next slot with its number, -1
  std::vector<int> wanted_;           // numbers found in slots at the last update
  std::vector<int> beside_numbers_;   // numbers polled beside at the last update
  std::vector<int> hot_;              // hot numbers
  std::vector<pollfd> beside_;        // numbers polled beside, then the set's own
  std::vector<int32_t> beside_slot_;  // per entry: the one slot (high number), or -1
  std::vector<epoll_event> events_;
  std::vector<unsigned int> leftover_;  // slots given revents by the last wait
  bool after_poll_ = false;             // a poll pass came since the last wait

  int alarm_fd_ = -1;  // the loop's timer descriptor while it is in the set
  uint32_t alarm_tag_ = 0;
};

}  // namespace tarvex::internal

#endif  // TARVEX_EVENT_EPOLL_WAIT_H
