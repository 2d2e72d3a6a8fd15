// The turns at work of a server's handlers, shared among its peers, and the bytes its answers
// have waiting to be written, shared the same way.
//
// At most `turns` handlers are at work at once. A handler whose peer may not start one now
// waits, without holding a thread, and is handed to its connection when it may: a peer that
// already holds more turns than its share (the turns divided among the peers with work at work
// or waiting) gives way to a peer that holds fewer, which starts at once, beyond the turns if
// none is free (the kernel then shares the cores between them for a moment; with threads to
// spare, a caller with few requests never waits for a heavy one's to end). Among the peers that
// wait, the next free turn goes to the one that holds fewest, in turn among equals. A peer
// alone may hold every turn, and never more.
//
// With a byte limit, a peer whose answers have more bytes waiting to be written than its share
// of the limit (the limit divided among the peers with bytes waiting, but never more than half
// of it) starts no further handler until its client has taken enough of them.
//
// With `lendWhileWaiting`, a handler waiting inside a core::WaitScope (on the database, on
// another process's lock) lends its turn meanwhile. Coming back it takes a turn again only if
// one is free; otherwise it finishes without one.

#ifndef HTTP_SERVER_WORK_TURNS_HPP
#define HTTP_SERVER_WORK_TURNS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <shared_core/WaitScope.hpp>

namespace core::http {

class WorkTurns : public std::enable_shared_from_this<WorkTurns> {
  struct Peer;
  // The handler running on this thread.
  struct Running {
    WorkTurns* turns = nullptr;
    Peer* peer = nullptr;
    bool holding = false;
  };

 public:
  struct Limits {
    std::size_t turns = 1;
    bool lendWhileWaiting = false;
    // Bytes waiting to be written, shared among the peers; 0: no bound.
    std::uint64_t answerBytes = 0;
  };

  explicit WorkTurns(const Limits& limits);

  // One handler of `peer`. `run` does its work. When it may start now it runs on the calling
  // thread before submit returns; otherwise it is kept, and once it may start `post` is called
  // (on any thread) with a function that runs it, to put on the thread that runs the
  // connection's work. A kept handler whose connection `gone` says has closed is dropped
  // rather than run.
  struct Work {
    std::function<void()> run;
    std::function<void(std::function<void()>)> post;
    std::function<bool()> gone;
  };
  void submit(const std::string& peer, Work work);

  // A turn the calling thread holds for a handler it runs itself, while the turn lives.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    explicit operator bool() const { return turns_ != nullptr; }

   private:
    friend class WorkTurns;
    WorkTurns* turns_ = nullptr;
    // The thread's handler before this one.
    Running saved_;
  };
  // A turn for a handler of `peer` to run here at once, when one may start now; none
  // otherwise, and the handler is then to be submitted (which decides again). What submit does
  // for a handler that may start, without making its Work.
  Turn tryStart(const std::string& peer);

  // Bytes begin (positive) or end (negative) waiting to be written for `peer`. Any thread.
  void addWaitingBytes(const std::string& peer, std::int64_t bytes);

  // Kept handlers are dropped, and later ones too. Any thread.
  void close();

  // What the turns stand at, for tests.
  struct Counts {
    std::size_t atWork = 0;
    std::size_t waiting = 0;
    std::size_t peers = 0;
  };
  Counts counts();

  // On each service thread for its life: tells the turns of its handlers' waits.
  class ThreadScope final : public IWaitObserver {
   public:
    explicit ThreadScope(WorkTurns& turns);
    ~ThreadScope() override;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    void waitBegins() override;
    void waitEnds() override;

   private:
    WorkTurns& turns_;
  };

 private:
  struct Peer {
    std::string key;
    // Turns held by its handlers; its handlers running, with a turn or without one.
    std::size_t atWork = 0;
    std::size_t running = 0;
    // A list: an empty one allocates nothing, and most peers never have a handler waiting.
    std::list<Work> waiting;
    std::int64_t bytes = 0;
    // When it last started a handler (the turns' counter), for the order among equals.
    std::uint64_t lastStart = 0;
  };

  static bool isActive(const Peer& peer);
  // Under the mutex.
  bool mayStart(const Peer& peer) const;
  bool bytesAllowed(const Peer& peer) const;
  std::size_t activePeers(const Peer& asking) const;
  void start(Peer& peer);
  // Under the mutex: the kept handlers that may start now, counted as started.
  std::vector<std::pair<Peer*, Work>> takeStartable();
  void forgetIfIdle(Peer& peer);
  // Runs (or drops) handlers taken to start.
  void launch(std::vector<std::pair<Peer*, Work>> started);
  void runHere(Peer& peer, const Work& work);
  // The thread's running handler begins and ends.
  void enter(Peer& peer, Running* saved);
  void leave(const Running& saved);
  void finish(Peer& peer, bool holding);
  void lend();
  void takeBack();

  // Idle peers forgotten only beyond this many.
  static constexpr std::size_t kIdlePeersKept = 64;

  const Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Peer> peers_;
  std::size_t atWork_ = 0;
  std::size_t waiting_ = 0;
  // Peers with handlers running or waiting; peers with bytes waiting.
  std::size_t active_ = 0;
  std::size_t peersWithBytes_ = 0;
  std::uint64_t starts_ = 0;
  bool closed_ = false;

  static thread_local Running current_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_WORK_TURNS_HPP
