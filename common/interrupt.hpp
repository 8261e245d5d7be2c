// How a long kernel core learns that its caller wants it to stop (Ctrl-C), free of Python.
//
// A core calls stop.requested(work) between pieces of its work, from the calling thread only
// (never from an OpenMP worker: split a parallel loop into batches and ask between them, or let
// thread 0 of the team, which is the calling thread, ask and publish the answer in a flag the
// others read). `work` is roughly the number of voxels (or like steps) done since the last call.
// The clock is read once per kWorkPerClockRead units and the caller's poll runs at most every
// kInterval, so asking costs an addition and a comparison. Once a poll says stop, requested()
// stays true; the core then returns early, leaving its outputs partly written but never its
// inputs touched, and the binding layer raises the caller's pending error (KeyboardInterrupt).
// A default-constructed Interrupt never stops: C++ callers and test harnesses pass one of those.
#pragma once

#include <chrono>
#include <cstdint>

namespace qs {

class Interrupt {
 public:
  // Asks the caller whether to stop; runs on the thread that called the kernel.
  using Poll = bool (*)(void* context);

  static constexpr std::uint64_t kWorkPerClockRead = std::uint64_t(1) << 16;
  static constexpr std::chrono::milliseconds kInterval{250};

  Interrupt() = default;
  Interrupt(Poll poll, void* context) : poll_(poll), context_(context), last_(Clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  bool requested(std::uint64_t work = kWorkPerClockRead) {
    if (poll_ == nullptr) return false;
    if (stopped_) return true;
    work_ += work;
    if (work_ < kWorkPerClockRead) return false;
    work_ = 0;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return false;
    last_ = now;
    stopped_ = poll_(context_);
    return stopped_;
  }

  // Whether a poll has asked to stop; no new poll.
  bool stopped() const { return stopped_; }

 private:
  using Clock = std::chrono::steady_clock;
  Poll poll_ = nullptr;
  void* context_ = nullptr;
  Clock::time_point last_{};
  std::uint64_t work_ = 0;
  bool stopped_ = false;
};

}  // namespace qs
