// Marks where a thread waits on something outside its own work: a database server, another
// process's lock, a sleep before trying again, a lock another request holds. A program that
// keeps only as many threads at work as it has cores (the services' front) lets another
// thread take the waiting one's turn meanwhile; without such a program a scope does nothing.
//
// Scopes nest: only the outermost one on a thread is reported.

#ifndef SHARED_CORE_WAIT_SCOPE_HPP
#define SHARED_CORE_WAIT_SCOPE_HPP

namespace core {

// Told, on the thread that waits, when its outermost wait begins and when it ends.
class IWaitObserver {
 public:
  virtual ~IWaitObserver() = default;
  virtual void waitBegins() = 0;
  virtual void waitEnds() = 0;
};

// The calling thread's observer from now on; nullptr: none. The caller keeps it alive while
// it is set.
void observeWaits(IWaitObserver* observer);

class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

// Locks, inside a wait scope only when another thread holds the lock.
template <typename Lock>
void lockWaiting(Lock& lock) {
  if (lock.try_lock())
    return;
  WaitScope wait;
  lock.lock();
}

}  // namespace core

#endif  // SHARED_CORE_WAIT_SCOPE_HPP
