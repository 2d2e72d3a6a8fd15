// SIGINT and SIGTERM taken by a program for as long as one of these lives, and handed to it on
// a thread of their own: a program that must end what it started (plugins, answers under way)
// takes them from before it starts anything, since their default action would end it at once.

#ifndef HTTP_SERVER_STOP_SIGNALS_HPP
#define HTTP_SERVER_STOP_SIGNALS_HPP

#include <functional>
#include <memory>

namespace core::http {

class StopSignals {
 public:
  // `onSignal` runs on the signals' thread for the first of them, with its number; any later
  // one is taken and does nothing.
  explicit StopSignals(std::function<void(int signal)> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_STOP_SIGNALS_HPP
