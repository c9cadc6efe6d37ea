// A small HTTP/1.0-style file server on 127.0.0.1 for download tests: each route answers with a
// status and a body, optionally sent slowly (chunks with a pause between) or cut off part-way.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::voice::testing {

struct Route {
  int status = 200;
  std::string body;
  size_t chunk_bytes = 1 << 20;
  std::chrono::milliseconds pause{0};  // between chunks
  std::optional<size_t> cut_after;     // close the connection after this many body bytes
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void serve(const std::string& path, Route route);
  std::string url(const std::string& path) const;
  int requestsFor(const std::string& path);

 private:
  void run();
  void answer(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;  // guarded by mutex_
  std::map<std::string, int> counts_;    // guarded by mutex_
  std::thread thread_;
};

}  // namespace quorvel::voice::testing
