#include <idcrest/DatabaseGate.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

#include <shared_core/WaitScope.hpp>

namespace idcrest {

namespace {

// Passes the calling thread holds (nested ones included), and its outermost one.
thread_local int tlHeld = 0;
thread_local DatabaseGate::Pass* tlOutermost = nullptr;

}  // namespace

std::size_t serviceThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0)
    cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, cores - 1);
}

DatabaseGate::DatabaseGate(std::size_t capacity, std::size_t writes)
    : capacity_(std::max<std::size_t>(1, capacity)),
      writes_(std::clamp<std::size_t>(writes, 1, std::max<std::size_t>(1, capacity))) {}

std::size_t DatabaseGate::capacityFor(std::size_t threads) {
  return std::max<std::size_t>(1, threads - std::min<std::size_t>(threads, 1));
}

std::size_t DatabaseGate::writesFor(std::size_t threads, std::size_t connections) {
  std::size_t writes = std::max<std::size_t>(1, threads / 2);
  if (connections > 0)
    writes = std::min(writes, std::max<std::size_t>(1, connections / 2));
  return writes;
}

DatabaseGate::Pass::Pass(Pass&& other) noexcept : gate_(other.gate_), kind_(other.kind_) {
  other.gate_ = nullptr;
  other.kind_ = Kind::Read;
  ++tlHeld;  // the moved-from one gives its count back when it goes
  if (tlOutermost == &other)
    tlOutermost = this;
}

DatabaseGate::Pass::~Pass() {
  --tlHeld;
  if (tlOutermost == this)
    tlOutermost = nullptr;
  if (gate_ != nullptr)
    gate_->leave(kind_);
}

void DatabaseGate::giveBack() {
  Pass* pass = tlOutermost;
  if (pass == nullptr || pass->gate_ == nullptr)
    return;
  DatabaseGate* gate = pass->gate_;
  pass->gate_ = nullptr;
  gate->leave(pass->kind_);
}

bool DatabaseGate::full(Kind kind) const {
  return held_ >= capacity_ || (kind == Kind::Write && heldWrites_ >= writes_);
}

std::optional<DatabaseGate::Pass> DatabaseGate::enter(Kind kind, Clock::time_point deadline) {
  if (tlHeld > 0) {
    ++tlHeld;
    return Pass(nullptr, kind);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<core::WaitScope> wait;
  while (full(kind)) {
    // The limit that holds the thread: the one whose last move is the later, so that the
    // thread is refused only when what it waits for is stuck.
    Clock::time_point moved = held_ >= capacity_ ? moved_ : Clock::time_point::min();
    if (kind == Kind::Write && heldWrites_ >= writes_)
      moved = std::max(moved, writesMoved_);
    const Clock::time_point stuck = moved + kStuck;
    const Clock::time_point now = Clock::now();
    if (now >= deadline || now >= stuck)
      return std::nullopt;
    if (!wait)
      wait.emplace();
    ++waiting_;
    freed_.wait_until(lock, std::min(deadline, stuck));
    --waiting_;
  }
  ++held_;
  if (kind == Kind::Write)
    ++heldWrites_;
  const Clock::time_point now = Clock::now();
  if (held_ >= capacity_)
    moved_ = now;
  if (kind == Kind::Write && heldWrites_ >= writes_)
    writesMoved_ = now;
  ++tlHeld;
  Pass pass(this, kind);
  tlOutermost = &pass;
  return pass;
}

void DatabaseGate::leave(Kind kind) {
  bool waiters = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    --held_;
    moved_ = now;
    if (kind == Kind::Write) {
      --heldWrites_;
      writesMoved_ = now;
    }
    waiters = waiting_ > 0;
  }
  // Only when someone waits: every request passes the gate.
  if (waiters)
    freed_.notify_all();
}

std::size_t DatabaseGate::heldForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace idcrest
