// Waits, on a PostgreSQL connection of its own, for notifications that the product changed
// its user data, and reports each one. When listening fails (the server restarted, the
// connection was cut) it says so once and tries again, waiting longer after each failed try
// (from 100 ms up to 5 s), until it listens again or is destroyed.

#ifndef IDCREST_DB_UPDATE_LISTENER_HPP
#define IDCREST_DB_UPDATE_LISTENER_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/Error.hpp>
#include <tools_common/Database.hpp>

namespace idcrest {

class DbUpdateListener {
 public:
  struct Callbacks {
    // LISTEN ran: the first time, and again after every lost connection. Notifications may
    // arrive from now on; what changed before is not known.
    std::function<void()> onListening;
    std::function<void(const tools::db::Notification&)> onNotification;
    // Listening stopped on this error (or could not begin); once per outage.
    std::function<void(const core::Error&)> onLost;
  };

  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLongestRetry{5000};

  // Listens on `channel` and on each of `others`.
  DbUpdateListener(std::string channel, Callbacks callbacks, std::vector<std::string> others = {});
  // Ends a running listener without reporting an error and waits for its task.
  ~DbUpdateListener();
  DbUpdateListener(const DbUpdateListener&) = delete;
  DbUpdateListener& operator=(const DbUpdateListener&) = delete;

  // Starts listening in a task of its own and returns at once; once per listener.
  void Listen(std::shared_ptr<tools::db::Database> db);
  // Whether LISTEN runs on a working connection now.
  bool ListeningForTest() const;
  // Times it began listening (the first time counts one).
  int ListensForTest() const;

 private:
  void listenRoutine(std::shared_ptr<tools::db::Database> db);
  // One connection's life: acquire, LISTEN, wait for notifications until it fails (the
  // error) or the listener goes (success).
  core::Error listenOnce(tools::db::Database& db);
  // Waits before the next try; false when the listener goes meanwhile.
  bool pause(std::chrono::milliseconds delay);

  std::string listenChannel_;
  std::vector<std::string> otherChannels_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  bool listening_ = false;
  int listens_ = 0;
  tools::db::ListenConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace idcrest

#endif  // IDCREST_DB_UPDATE_LISTENER_HPP
