/*
 * Tells the current thread's observer when its outermost wait begins and ends; nested scopes only
 * change the depth and stay silent.
 */
#include <shared_core/WaitScope.hpp>

namespace core {
namespace {

thread_local IWaitObserver* t_observer = nullptr;
thread_local int t_depth = 0;

}  // namespace

void observeWaits(IWaitObserver* observer) {
  t_observer = observer;
}

WaitScope::WaitScope() {
  if (t_depth++ == 0 && t_observer != nullptr)
    t_observer->waitBegins();
}

WaitScope::~WaitScope() {
  if (--t_depth == 0 && t_observer != nullptr)
    t_observer->waitEnds();
}

}  // namespace core
