#include <idcrest/DbUpdateListener.hpp>

#include <algorithm>
#include <utility>

namespace idcrest {

DbUpdateListener::DbUpdateListener(std::string channel, Callbacks callbacks,
                                   std::vector<std::string> others)
    : listenChannel_(std::move(channel)),
      otherChannels_(std::move(others)),
      callbacks_(std::move(callbacks)) {}

DbUpdateListener::~DbUpdateListener() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (connection_ != nullptr)
      connection_->Interrupt();
  }
  stopped_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void DbUpdateListener::Listen(std::shared_ptr<tools::db::Database> db) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_)
    return;
  thread_ = std::thread([this, db = std::move(db)]() mutable { listenRoutine(std::move(db)); });
}

bool DbUpdateListener::ListeningForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_;
}

int DbUpdateListener::ListensForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listens_;
}

bool DbUpdateListener::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void DbUpdateListener::listenRoutine(std::shared_ptr<tools::db::Database> db) {
  auto delay = kFirstRetry;
  bool reported = false;
  for (;;) {
    const int listensBefore = ListensForTest();
    const core::Error error = listenOnce(*db);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_)
        return;
    }
    // A connection that listened before it failed starts a new outage.
    if (ListensForTest() != listensBefore) {
      reported = false;
      delay = kFirstRetry;
    }
    if (!reported && callbacks_.onLost)
      callbacks_.onLost(error);
    reported = true;
    if (!pause(delay))
      return;
    delay = std::min(delay * 2, kLongestRetry);
  }
}

core::Error DbUpdateListener::listenOnce(tools::db::Database& db) {
  auto acquired = db.AcquireListenConnection();
  if (!acquired)
    return acquired.error();
  std::unique_ptr<tools::db::ListenConnection> connection = std::move(*acquired);
  // Whatever way this ends, the listener no longer refers to the connection once it goes.
  struct Forget {
    DbUpdateListener& listener;
    ~Forget() {
      std::lock_guard<std::mutex> lock(listener.mutex_);
      listener.connection_ = nullptr;
      listener.listening_ = false;
    }
  } forget{*this};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return core::Success();
    connection_ = connection.get();
  }
  if (core::Error error = connection->Listen(listenChannel_))
    return error;
  for (const std::string& other : otherChannels_) {
    if (core::Error error = connection->Listen(other))
      return error;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
    ++listens_;
  }
  if (callbacks_.onListening)
    callbacks_.onListening();
  for (;;) {
    auto notification = connection->Wait();
    if (!notification)
      return notification.error();
    if (!*notification)  // interrupted: the listener is going away
      return core::Success();
    if (callbacks_.onNotification)
      callbacks_.onNotification(**notification);
  }
}

}  // namespace idcrest
