/*
 * Runs a loopback HTTP/1.0 responder for tests. The constructor binds a port the system picks,
 * reads which one, and starts serve on its own thread. set fills the path-to-answer map under the
 * mutex while serve reads it. serve handles one connection at a time: it reads to the end of the
 * headers, answers, and closes the connection. The destructor shuts the listener so the blocked
 * accept fails and the thread returns, then closes the connections kept for "/slow".
 */
#include "testing/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::testing {

LocalHttpServer::LocalHttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen(listener_, 16);
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  stopping_ = true;
  // shutdown wakes the accept blocked in the server thread, which then gets -1 and returns, so
  // join below does not hang.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
  // held_ is read only after join, when the server thread can no longer push to it.
  for (int fd : held_) close(fd);
}

void LocalHttpServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string LocalHttpServer::address(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buffer[1024];
    // Reads only until the blank line that ends the headers; any body is never read. If the peer
    // closes first, the partial request is parsed as it stands.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    // For "GET /a HTTP/1.0", start is 4 and the path is the text up to the next space, "/a".
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    if (path == "/slow") {
      // The socket stays open until the destructor, so the client waits with no reply.
      held_.push_back(fd);  // never answered
      continue;
    }
    Answer answer{404, "not here"};
    {
      std::lock_guard lock(mutex_);
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    // Content-Length and Connection: close tell the client where the body ends; the reason phrase
    // is always "X".
    const std::string reply = "HTTP/1.0 " + std::to_string(answer.status) + " X\r\nContent-Type: text/plain\r\n" +
                              "Content-Length: " + std::to_string(answer.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + answer.body;
    size_t sent = 0;
    while (sent < reply.size()) {
      // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; a send error abandons the
      // rest of the reply.
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
  }
}

}  // namespace tolvane::testing
