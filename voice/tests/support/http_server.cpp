/*
 * Answers HTTP requests on a loopback port, one client at a time, from a single background thread.
 * The constructor opens the listener and starts run(), which hands each connection to answer() and
 * then closes it. The test thread and the server thread share the routes and the request counts
 * under mutex_. A byte in the wake_ pipe ends the loop.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel::voice::testing {

HttpServer::HttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is zero, so the kernel picks a free one and getsockname reads it back for
  // url().
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("the test HTTP server could not start");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
  // The poll in run() has no time limit, so this byte is what wakes it. The descriptors are closed
  // only after the join, when the thread no longer uses them.
  [[maybe_unused]] ssize_t ignored = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpServer::serve(const std::string& path, Route route) {
  std::lock_guard<std::mutex> hold(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A path that was never requested gives 0, and the lookup adds it to the map, so this method is
// not const.
int HttpServer::requestsFor(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  return counts_[path];
}

void HttpServer::run() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void HttpServer::answer(int client) {
  std::string request;
  char chunk[2048];
  // Reads up to the blank line that ends the headers, giving up at 64 KiB or after 5 seconds
  // without data.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t got = ::read(client, chunk, sizeof chunk);
    if (got <= 0) return;
    request.append(chunk, static_cast<size_t>(got));
  }
  // In "GET /a.tar HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
  size_t first_space = request.find(' ');
  size_t second_space = request.find(' ', first_space + 1);
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  // A copy, so that a slow answer does not hold the mutex while it sends.
  Route route;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[path];
    auto found = routes_.find(path);
    if (found == routes_.end()) {
      route.status = 404;
      route.body = "not found";
    } else {
      route = found->second;
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(route.status) +
                     " X\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  // Content-Length above still gives the whole body, so a client can tell that a cut answer is
  // incomplete.
  size_t limit = route.cut_after.value_or(route.body.size());
  for (size_t sent = 0; sent < limit;) {
    size_t size = std::min(route.chunk_bytes, limit - sent);
    if (::send(client, route.body.data() + sent, size, MSG_NOSIGNAL) < 0) return;
    sent += size;
    if (sent < limit) std::this_thread::sleep_for(route.pause);
  }
}

}  // namespace quorvel::voice::testing
