#include "live_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::voice::testing {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& env,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : unset) all.erase(name);
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

LiveProcess::LiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::vector<std::string>& unset) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings = mergedEnvironment(env, unset);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

LiveProcess::~LiveProcess() {
  closeInput();
  if (!exit_) wait(std::chrono::milliseconds(0));
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> LiveProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(chunk, static_cast<size_t>(got));
  }
}

void LiveProcess::writeInput(const std::string& bytes) {
  if (in_ >= 0) [[maybe_unused]] ssize_t ignored = ::write(in_, bytes.data(), bytes.size());
}

void LiveProcess::signal(int signal_number) {
  if (!exit_) ::kill(pid_, signal_number);
}

void LiveProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

ExitState LiveProcess::wait(std::chrono::milliseconds limit) {
  if (exit_) return *exit_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_ = ExitState{-1, SIGKILL};
      return *exit_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exit_ = WIFEXITED(status) ? ExitState{WEXITSTATUS(status), 0}
                            : ExitState{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  return *exit_;
}

ExitState runWithClosedDescriptors(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env,
                                   const std::vector<std::string>& unset,
                                   const std::vector<int>& closed, std::chrono::milliseconds limit) {
  std::vector<std::string> env_strings = mergedEnvironment(env, unset);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
        ::close(fd);
      } else {
        ::dup2(null, fd);
      }
    }
    if (null > 2) ::close(null);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ExitState{-1, SIGKILL};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? ExitState{WEXITSTATUS(status), 0}
                           : ExitState{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::vector<std::string> LiveProcess::remainingLines() {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = readLine(std::chrono::milliseconds(2000))) {
    lines.push_back(*line);
  }
  return lines;
}

}  // namespace quorvel::voice::testing
