// Which thread is the main thread, starting background threads with asynchronous signals
// blocked, and stopping them with a bounded wait before giving up on them.

#ifndef CORE_THREAD_HPP
#define CORE_THREAD_HPP

#include <pthread.h>

#include <functional>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/thread/thread.hpp>

#include <shared_core/Error.hpp>

namespace core::thread {

// True on the thread recorded as the main thread (the one that loaded the program).
bool isMainThread();
void setMainThreadId(pthread_t id);

// Logs at ERROR when called off the main thread; returns isMainThread().
bool assertMainThread(const std::string& detail, const std::string& name,
                      const ErrorLocation& location);
bool assertMainThread(const char* name, const ErrorLocation& location);

// Starts `function` on a new thread that begins with every signal blocked except SIGSEGV,
// SIGBUS, SIGILL and SIGFPE. With `pThread` the new thread is moved there (a thread held
// there before is detached); without it the thread runs detached. Failures are logged.
void safeLaunchThread(const std::function<void()>& function, boost::thread* pThread = nullptr);

// Starts `function` on a new thread under the same signal mask as safeLaunchThread and hands
// back the joinable thread. When the thread cannot be created the failure is logged and the
// returned thread holds nothing.
boost::thread run(const std::function<void()>& function);

// Joins `thread` for at most `maxWait` (monotonic clock), after asking it to interrupt when
// `interrupt` is set. A thread that does not end in time is detached and false returned.
bool joinOrAbandonThread(boost::thread& thread, const std::string& name, bool interrupt,
                         const boost::posix_time::time_duration& maxWait);

}  // namespace core::thread

namespace core::safe_convert {

// The native thread handle in lower-case hexadecimal, or "{Not-any-thread}" for an id that
// names no thread; the empty text when formatting fails.
std::string numberToString(boost::thread::id id, bool localeIndependent = true);

}  // namespace core::safe_convert

#endif  // CORE_THREAD_HPP
