// Waits, on a PostgreSQL connection of its own, for notifications that the product changed
// its user data, and reports each one; the first failure is reported once and ends it for
// good (the stores then stop caching, since they would no longer learn of changes).

#ifndef IDCREST_DB_UPDATE_LISTENER_HPP
#define IDCREST_DB_UPDATE_LISTENER_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <shared_core/Error.hpp>
#include <tools_common/Database.hpp>

namespace idcrest {

class DbUpdateListener {
 public:
  using NotificationCallback = std::function<void(const tools::db::Notification&)>;
  using ErrorCallback = std::function<void(const core::Error&)>;

  DbUpdateListener(std::string channel, NotificationCallback onNotification, ErrorCallback onError);
  // Ends a running listener without reporting an error and waits for its task.
  ~DbUpdateListener();
  DbUpdateListener(const DbUpdateListener&) = delete;
  DbUpdateListener& operator=(const DbUpdateListener&) = delete;

  // Starts listening in a task of its own and returns at once; once per listener.
  void Listen(std::shared_ptr<tools::db::Database> db);
  // Whether the task is still listening (false before Listen and after its failure).
  bool RunningForTest() const;

 private:
  void listenRoutine(std::shared_ptr<tools::db::Database> db);

  std::string listenChannel_;
  NotificationCallback notificationCallback_;
  ErrorCallback errorCallback_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool running_ = false;
  tools::db::ListenConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace idcrest

#endif  // IDCREST_DB_UPDATE_LISTENER_HPP
