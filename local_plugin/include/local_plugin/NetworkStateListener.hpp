// Watches the kernel's routing netlink interface for IPv4 and IPv6 address changes on a thread
// of its own and calls the change callback after each batch it reads, at most once a second.
// It only says that something changed; the callback re-reads what it needs. No failure ends
// the thread or reaches the owner: each is logged and the socket reopened after 5 seconds.

#ifndef LOCAL_PLUGIN_NETWORK_STATE_LISTENER_HPP
#define LOCAL_PLUGIN_NETWORK_STATE_LISTENER_HPP

#include <functional>
#include <memory>

#include <boost/thread/thread.hpp>

#include <shared_core/Error.hpp>

namespace job_launcher::impls::local {

class NetworkStateListener {
 public:
  using Callback = std::function<void()>;

  // Starts nothing.
  explicit NetworkStateListener(Callback callback);
  // Interrupts the thread and waits for it at most 3 seconds; a thread still busy then (for
  // instance inside the callback) is detached and ends at its next pause. Run on the
  // listener's own thread (the callback dropped the last owner) it does not wait.
  virtual ~NetworkStateListener();

  NetworkStateListener(const NetworkStateListener&) = delete;
  NetworkStateListener& operator=(const NetworkStateListener&) = delete;

  // Starts the thread, with every signal blocked; call once.
  void start();

  // Reads one batch of netlink messages from `socket`: success for any batch that is not an
  // error message (a read that would block, a short or cut-off batch, NLMSG_DONE included);
  // system error 74 "Received netlink error" for NLMSG_ERROR.
  static core::Error readEvent(int socket);

 private:
  // The thread's body. It holds its own copy of the callback and never touches the listener,
  // so a detached thread outlives it safely.
  static void netlinkThread(const std::shared_ptr<const Callback>& callback);

  std::shared_ptr<const Callback> callback_;
  boost::thread thread_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NETWORK_STATE_LISTENER_HPP
