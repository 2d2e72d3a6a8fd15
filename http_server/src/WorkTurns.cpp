/*
 * Counts handlers in and out per peer under one mutex. submit and tryStart count a start and then
 * run the handler on the calling thread; submitted work that may not start is queued on its peer.
 * finish, lend and a drop in waiting bytes pick queued work with takeStartable under the lock and
 * launch it after unlocking, since posted code may come back into this class. The thread-local
 * current_ ties a running handler to its turn, so enter and leave pair on one thread. Peer
 * pointers stay good outside the lock because map nodes do not move and a peer with running
 * handlers is not erased.
 */
#include "WorkTurns.hpp"

#include <algorithm>
#include <utility>

namespace core::http {

thread_local WorkTurns::Running WorkTurns::current_;

WorkTurns::WorkTurns(const Limits& limits) : limits_(limits) {}

bool WorkTurns::isActive(const Peer& peer) {
  return peer.running > 0 || !peer.waiting.empty();
}

// An idle asker is counted too, since its start would make it active: with one other peer busy it
// gets 2.
std::size_t WorkTurns::activePeers(const Peer& asking) const {
  return isActive(asking) ? active_ : active_ + 1;
}

bool WorkTurns::bytesAllowed(const Peer& peer) const {
  if (limits_.answerBytes == 0 || peer.bytes <= 0)
    return true;
  // The peer asking has bytes waiting, so it is among those counted.
  const std::uint64_t share = limits_.answerBytes / std::max<std::size_t>(2, peersWithBytes_);
  // With a limit of 100 and one peer holding bytes the share is 100 / 2 = 50, so 49 bytes still
  // allow a start and 50 do not.
  return static_cast<std::uint64_t>(peer.bytes) < share;
}

bool WorkTurns::mayStart(const Peer& peer) const {
  if (closed_ || !bytesAllowed(peer))
    return false;
  if (atWork_ < limits_.turns)
    return true;
  // Every turn is out. With 4 turns all held by one peer, a newcomer makes 2 peers and a share of
  // 2: it may start two handlers beyond the turns, not a third.
  const std::size_t peers = activePeers(peer);
  const std::size_t share = std::max<std::size_t>(1, limits_.turns / peers);
  return peers >= 2 && peer.atWork < share;
}

void WorkTurns::start(Peer& peer) {
  // Tested before running goes up; afterwards the peer would look active already and active_ would
  // miss it.
  if (!isActive(peer))
    ++active_;
  ++peer.atWork;
  ++peer.running;
  ++atWork_;
  peer.lastStart = ++starts_;
}

std::vector<std::pair<WorkTurns::Peer*, WorkTurns::Work>> WorkTurns::takeStartable() {
  std::vector<std::pair<Peer*, Work>> started;
  while (waiting_ > 0) {
    Peer* next = nullptr;
    for (auto& [key, peer] : peers_) {
      if (peer.waiting.empty() || !mayStart(peer))
        continue;
      if (next == nullptr || peer.atWork < next->atWork ||
          (peer.atWork == next->atWork && peer.lastStart < next->lastStart))
        next = &peer;
    }
    if (next == nullptr)
      break;
    // Counted while the work is still queued: the peer is then active already, so active_ does not
    // go up a second time.
    start(*next);
    started.emplace_back(next, std::move(next->waiting.front()));
    next->waiting.pop_front();
    --waiting_;
  }
  return started;
}

void WorkTurns::forgetIfIdle(Peer& peer) {
  // A few idle peers are kept: a peer whose requests come one at a time would otherwise be
  // made anew for each of them.
  if (peers_.size() > kIdlePeersKept && peer.running == 0 && peer.atWork == 0 &&
      peer.waiting.empty() && peer.bytes <= 0)
    peers_.erase(peer.key);
}

void WorkTurns::launch(std::vector<std::pair<Peer*, Work>> started) {
  for (auto& [peer, work] : started) {
    std::shared_ptr<WorkTurns> self = shared_from_this();
    // Taken out first, because the rest of work moves into the function handed to post.
    auto post = std::move(work.post);
    post([self, peer = peer, work = std::move(work)]() { self->runHere(*peer, work); });
  }
}

void WorkTurns::enter(Peer& peer, Running* saved) {
  *saved = current_;
  current_ = Running{this, &peer, true};
}

void WorkTurns::leave(const Running& saved) {
  Peer& peer = *current_.peer;
  // Read before current_ is restored; a handler that lent its turn and got none back must not give
  // one up again in finish.
  const bool holding = current_.holding;
  current_ = saved;
  finish(peer, holding);
}

void WorkTurns::runHere(Peer& peer, const Work& work) {
  // Restored and finished on every way out, a throwing handler included.
  struct Scope {
    WorkTurns& turns;
    Running saved;
    Scope(WorkTurns& turns, Peer& peer) : turns(turns) { turns.enter(peer, &saved); }
    ~Scope() { turns.leave(saved); }
  } scope(*this, peer);
  // Asked on the thread that would run the handler. Dropped work still passes through Scope, so
  // its turn is released.
  if (!work.gone || !work.gone())
    work.run();
}

WorkTurns::Turn WorkTurns::tryStart(const std::string& key) {
  Peer* peer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      return Turn();
    const auto [entry, made] = peers_.try_emplace(key);
    peer = &entry->second;
    if (made)
      peer->key = key;
    // A peer with work queued may not overtake it, even when a turn is free.
    if (!peer->waiting.empty() || !mayStart(*peer)) {
      if (made)
        forgetIfIdle(*peer);
      return Turn();
    }
    start(*peer);
  }
  Turn turn;
  turn.turns_ = this;
  enter(*peer, &turn.saved_);
  return turn;
}

WorkTurns::Turn::Turn(Turn&& other) noexcept : turns_(other.turns_), saved_(other.saved_) {
  // Only one of the two may call leave, or the counts would drop twice.
  other.turns_ = nullptr;
}

WorkTurns::Turn::~Turn() {
  if (turns_ != nullptr)
    turns_->leave(saved_);
}

void WorkTurns::finish(Peer& peer, bool holding) {
  std::vector<std::pair<Peer*, Work>> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holding) {
      --peer.atWork;
      --atWork_;
    }
    --peer.running;
    if (!isActive(peer))
      --active_;
    started = takeStartable();
    forgetIfIdle(peer);
  }
  launch(std::move(started));
}

void WorkTurns::submit(const std::string& key, Work work) {
  Peer* peer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      return;
    peer = &peers_[key];
    peer->key = key;
    if (!peer->waiting.empty() || !mayStart(*peer)) {
      // Has to precede push_back, which itself makes the peer active.
      if (!isActive(*peer))
        ++active_;
      peer->waiting.push_back(std::move(work));
      ++waiting_;
      return;
    }
    start(*peer);
  }
  // Outside the lock, because finish takes the same mutex when the handler ends.
  runHere(*peer, work);
}

void WorkTurns::addWaitingBytes(const std::string& key, std::int64_t bytes) {
  std::vector<std::pair<Peer*, Work>> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& peer = peers_[key];
    peer.key = key;
    // Only crossing zero changes the count of peers: going from 0 to 500 adds one, from 500 to 200
    // changes nothing.
    const bool before = peer.bytes > 0;
    peer.bytes += bytes;
    const bool after = peer.bytes > 0;
    if (!before && after)
      ++peersWithBytes_;
    else if (before && !after)
      --peersWithBytes_;
    if (bytes < 0)
      started = takeStartable();
    forgetIfIdle(peer);
  }
  launch(std::move(started));
}

void WorkTurns::close() {
  std::vector<Work> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (auto& [key, peer] : peers_) {
      for (Work& work : peer.waiting)
        dropped.push_back(std::move(work));
      peer.waiting.clear();
    }
    waiting_ = 0;
    // Handlers still running will each pass through finish, so their peers must stay counted.
    active_ = 0;
    for (const auto& [key, peer] : peers_)
      active_ += peer.running > 0 ? 1 : 0;
  }
  // Released outside the lock: a connection that goes with its work reports its close.
}

WorkTurns::Counts WorkTurns::counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Counts{atWork_, waiting_, peers_.size()};
}

void WorkTurns::lend() {
  if (current_.turns != this || !current_.holding)
    return;
  std::vector<std::pair<Peer*, Work>> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --current_.peer->atWork;
    --atWork_;
    // running is left as it was, so the peer stays active and is not forgotten during the wait.
    current_.holding = false;
    started = takeStartable();
  }
  launch(std::move(started));
}

void WorkTurns::takeBack() {
  if (current_.turns != this || current_.holding)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (atWork_ < limits_.turns) {
    ++current_.peer->atWork;
    ++atWork_;
    current_.holding = true;
  }
}

WorkTurns::ThreadScope::ThreadScope(WorkTurns& turns) : turns_(turns) {
  if (turns_.limits_.lendWhileWaiting)
    observeWaits(this);
}

WorkTurns::ThreadScope::~ThreadScope() {
  if (turns_.limits_.lendWhileWaiting)
    observeWaits(nullptr);
}

void WorkTurns::ThreadScope::waitBegins() {
  turns_.lend();
}

void WorkTurns::ThreadScope::waitEnds() {
  turns_.takeBack();
}

}  // namespace core::http
