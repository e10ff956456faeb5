#pragma once
// A small HTTP/1.0 server on 127.0.0.1 (a port of the system's choosing) run by a test in its own
// process, on a thread of its own. Each path answers with a status and a body (404 for paths it
// does not know); "/slow" accepts and never answers until the server stops.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

class LocalHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void set(const std::string& path, Answer answer);
  // "http://127.0.0.1:<port><path>".
  std::string address(const std::string& path) const;
  uint16_t port() const { return port_; }
  // Requests taken so far (any thread).
  int requests() const { return requests_.load(); }

 private:
  void serve();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<int> held_;  // the server thread's until it ends
  std::thread thread_;
};

}  // namespace tolvane::testing
