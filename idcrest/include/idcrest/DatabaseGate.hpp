// How many of the service's threads work on the database at once. Every wait on the database
// ends by the request's deadline, but until then a database that does not answer (a stopped
// server, a table another writer keeps locked) holds each thread that waits on it: without a
// bound, requests that need none of the database (the constant documents), or another table
// of it, found no thread free. At most `capacity` threads pass the gate at once, and of them at
// most `writes` for writes, so that writes waiting on another writer's lock leave threads (and
// on PostgreSQL pooled connections) to the reads.
//
// A thread that finds the gate full waits for a pass, lending its turn, until its deadline, but
// not while the gate is stuck: when the limit it meets has been reached for kStuck without a
// pass of it being given back, the database is taken as not answering and the newcomer is
// refused at once (the request answers 503), so that the threads left over keep serving what
// needs no database.
// A thread that holds a pass passes again without waiting (the stores' steps nest). A pass is
// held for one try of a step, not across the pause before the next.

#ifndef IDCREST_DATABASE_GATE_HPP
#define IDCREST_DATABASE_GATE_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace idcrest {

// The service threads of the user service's front: eight, or one fewer than the cores the
// process may run on where there are more.
std::size_t serviceThreadCount();

class DatabaseGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { Read, Write };

  static constexpr std::chrono::milliseconds kStuck{500};

  // Both at least 1; `writes` at most `capacity`.
  DatabaseGate(std::size_t capacity, std::size_t writes);
  DatabaseGate(const DatabaseGate&) = delete;
  DatabaseGate& operator=(const DatabaseGate&) = delete;

  // The gate for a service of `threads` threads: all of them but one, and of those half for
  // writes, on PostgreSQL no more than half the pooled connections (`connections`, 0 on
  // SQLite).
  static std::size_t capacityFor(std::size_t threads);
  static std::size_t writesFor(std::size_t threads, std::size_t connections);

  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class DatabaseGate;
    Pass(DatabaseGate* gate, Kind kind) : gate_(gate), kind_(kind) {}
    // Null for a nested pass, which gives nothing back.
    DatabaseGate* gate_;
    Kind kind_;
  };

  // A pass by the deadline; none when it came first, or the gate is stuck.
  std::optional<Pass> enter(Kind kind, Clock::time_point deadline);
  // The calling thread's pass goes back now, while it still holds it: its work on the database
  // is done, and it only waits for others' (a SQLite write whose batch another write commits).
  static void giveBack();

  // Passes held now, for tests.
  std::size_t heldForTest() const;

 private:
  void leave(Kind kind);
  bool full(Kind kind) const;

  const std::size_t capacity_;
  const std::size_t writes_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t heldWrites_ = 0;
  std::size_t waiting_ = 0;
  // When each limit was last reached or a pass of it given back.
  Clock::time_point moved_ = Clock::now();
  Clock::time_point writesMoved_ = Clock::now();
};

}  // namespace idcrest

#endif  // IDCREST_DATABASE_GATE_HPP
