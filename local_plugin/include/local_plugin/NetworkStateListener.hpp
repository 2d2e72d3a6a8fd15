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
#include <shared_core/Result.hpp>

namespace job_launcher::impls::local {

class NetworkStateListener {
 public:
  using Callback = std::function<void()>;
  // Gives the thread the socket to read: a descriptor it then owns, or the error to report.
  using SocketOpener = std::function<core::Result<int>()>;

  // Starts nothing. The thread reads the kernel's route notifications, unless `openSocket`
  // gives it another socket.
  explicit NetworkStateListener(Callback callback, SocketOpener openSocket = SocketOpener());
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

  // A routing netlink socket bound to this process's port id for the address groups.
  static core::Result<int> openNetlinkSocket();

 private:
  // The thread's body. It holds its own copies of the callback and the opener and never
  // touches the listener, so a detached thread outlives it safely.
  static void netlinkThread(const std::shared_ptr<const Callback>& callback,
                            const SocketOpener& openSocket);

  std::shared_ptr<const Callback> callback_;
  SocketOpener openSocket_;
  boost::thread thread_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NETWORK_STATE_LISTENER_HPP
