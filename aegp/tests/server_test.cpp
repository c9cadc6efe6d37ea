// The plug-in's entry, discovery file, port rules, request framing, authorisation, routing and
// shutdown, seen from outside: the simulated host loads the built plug-in and the tests speak
// HTTP to it over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim_session.h"

namespace quorvel::aegp::testing {
namespace {

using namespace std::chrono_literals;

// The order matters: JSON arrays compare element by element, so the plug-in must list the
// capabilities in this order too.
const std::vector<std::string> kBothCapabilities = {"fast_frame_capture", "rq_telemetry"};

// Gives the permission bits without the file type. stat follows links, so for a link this is the
// mode of its target. If stat fails, the failure is recorded and the zeroed struct makes the
// result 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AegpDiscovery, FileHoldsPortTokenPidVersionAndCapabilitiesWithPrivateModes) {
  SimSession host;
  const std::string text = host.discoveryText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact JSON";
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  const Json d = host.discovery();
  ASSERT_TRUE(d.is_object());
  // The exact count makes an added field fail the test, so a change to the discovery format has to
  // be made here as well.
  EXPECT_EQ(d.size(), 5u);
  EXPECT_GT(d["port"].get<int>(), 0);
  const std::string token = d["token"].get<std::string>();
  // 64 lower-case hex digits, which is 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(d["pid"].get<pid_t>(), host.pid());
  EXPECT_EQ(d["version"], "1.0.0");
  EXPECT_EQ(d["capabilities"], Json(kBothCapabilities));

  EXPECT_EQ(modeOf(host.home() / ".quorvel"), 0700u);
  EXPECT_EQ(modeOf(host.discoveryPath()), 0600u);
  // Only the final file is left: the temporary one was renamed.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(host.home() / ".quorvel")) ++entries;
  EXPECT_EQ(entries, 1u);

  expectCleanExit(host.quit());
  EXPECT_FALSE(std::filesystem::exists(host.discoveryPath())) << "our file is removed at quit";
}

TEST(AegpDiscovery, AnExistingDirectoryIsMadePrivate) {
  SimLaunch launch;
  // The callback fills HOME before the plug-in loads, so the plug-in meets a directory that it did
  // not create, with a mode that others can read.
  launch.before_start = [](const std::filesystem::path& home) {
    std::filesystem::create_directory(home / ".quorvel");
    std::filesystem::permissions(home / ".quorvel", std::filesystem::perms(0755));
  };
  SimSession host(launch);
  EXPECT_EQ(modeOf(host.home() / ".quorvel"), 0700u);
  EXPECT_EQ(modeOf(host.discoveryPath()), 0600u);
  expectCleanExit(host.quit());
}

TEST(AegpDiscovery, TokensDifferPerLoadAndOnlyTheTokenOpensTheServer) {
  SimSession a;
  // Both hosts run at the same time, so the token of b is a valid one, but for another server.
  // Server a must refuse it just as it refuses an empty token.
  SimSession b;
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.get("/health").status, 200);
  EXPECT_EQ(sendRaw(a.port(), requestText("GET", "/health", b.token())).status, 401);
  EXPECT_EQ(sendRaw(a.port(), requestText("GET", "/health", "")).status, 401);
  expectCleanExit(a.quit());
  expectCleanExit(b.quit());
}

// Whatever else sits at ~/.quorvel is left exactly as it was, and no file is written.
TEST(AegpDiscovery, AQuorvelPathThatIsNotOurOwnDirectoryGetsNoFile) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& home)> make;
    std::filesystem::path unchanged;  // relative to HOME: keeps mode 0644 (a file) or 0755 (a directory)
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"a regular file",
       [](const std::filesystem::path& home) {
         std::ofstream(home / ".quorvel") << "not a directory";
         std::filesystem::permissions(home / ".quorvel", std::filesystem::perms(0644));
       },
       ".quorvel", 0644},
      {"a link to a directory",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directory(home / "elsewhere");
         std::filesystem::permissions(home / "elsewhere", std::filesystem::perms(0755));
         std::filesystem::create_directory_symlink(home / "elsewhere", home / ".quorvel");
       },
       "elsewhere", 0755},
      {"a directory of another user",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directory(home / ".quorvel");
         std::filesystem::permissions(home / ".quorvel", std::filesystem::perms(0755));
         // Only possible with the right to give files away; otherwise the directory is ours
         // and the case is skipped below.
         if (::chown((home / ".quorvel").c_str(), 65534, 65534) != 0) std::filesystem::remove(home / ".quorvel");
       },
       ".quorvel", 0755},
  };
  // Each case runs a full load and quit. With no directory of its own the plug-in writes no
  // discovery file, yet it must still load and exit without a fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimLaunch launch;
    launch.before_start = c.make;
    SimSession host(launch);
    // Missing here means that the ownership could not be changed and the callback removed the
    // directory again. The plug-in then made its own, so there is nothing to check beyond a clean
    // exit.
    if (!std::filesystem::exists(host.home() / c.unchanged)) {
      expectCleanExit(host.quit());
      continue;
    }
    EXPECT_EQ(modeOf(host.home() / c.unchanged), c.mode);
    // For the regular file this path runs through something that is not a directory, which exists
    // reports as false and does not throw.
    EXPECT_FALSE(std::filesystem::exists(host.home() / c.unchanged / "ae-aegp.json"));
    EXPECT_EQ(host.command("report")["faults"], Json::array());
    expectCleanExit(host.quit());
    // The mode is checked again after the quit because cleanup could alter the path just as the
    // load could.
    EXPECT_EQ(modeOf(host.home() / c.unchanged), c.mode);
  }
}

// Suites to withhold from the plug-in, and the capabilities it must still announce without them.
struct CapabilityCase {
  std::vector<std::string> missing;
  std::vector<std::string> capabilities;
};

TEST(AegpEntry, CapabilitiesFollowTheAcquiredSuites) {
  // Frame capture falls away without the world or render suite, and telemetry without the memory
  // or output module suite. The item suite serves both, so losing it leaves an empty list. The
  // utility suite only affects how soon tasks run, so losing it costs no capability.
  const std::vector<CapabilityCase> cases = {
      {{}, kBothCapabilities},
      {{"AEGP Render Queue Suite"}, kBothCapabilities},  // optional for telemetry
      {{"AEGP World Suite"}, {"rq_telemetry"}},
      {{"AEGP Render Suite"}, {"rq_telemetry"}},
      {{"AEGP Memory Suite"}, {"fast_frame_capture"}},
      {{"AEGP Output Module Suite"}, {"fast_frame_capture"}},
      {{"AEGP Item Suite"}, {}},
      {{"AEGP Utility Suite"}, kBothCapabilities},
  };
  for (const auto& c : cases) {
    SimLaunch launch;
    // The flag takes one suite name, so it is repeated before each one.
    for (const auto& m : c.missing) launch.args.insert(launch.args.end(), {"--missing-suite", m});
    SimSession host(launch);
    SCOPED_TRACE(c.missing.empty() ? "all suites" : c.missing[0]);
    // The list is published twice, in the discovery file and by /health, and a client may read
    // either, so both must match.
    EXPECT_EQ(host.discovery()["capabilities"], Json(c.capabilities));
    const HttpResponse health = host.get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["capabilities"], Json(c.capabilities));
    expectCleanExit(host.quit());
  }
}

TEST(AegpEntry, WithoutTheRegisterSuiteNothingStartsAndEverySuiteIsReleased) {
  SimLaunch launch;
  launch.args = {"--missing-suite", "AEGP Register Suite"};
  SimSession host(launch);
  // Without the register suite no hooks can be installed, so nothing would call the plug-in later
  // to clean up. It has to give back the suites it already holds during the entry call itself,
  // which is why the count is 0 here and not only at exit.
  const Json r = host.command("report");
  EXPECT_EQ(r["suites_held"], 0);
  EXPECT_EQ(r["idle_hooks"], 0);
  EXPECT_EQ(r["death_hooks"], 0);
  EXPECT_FALSE(std::filesystem::exists(host.discoveryPath()));
  expectCleanExit(host.quit());
}

TEST(AegpEntry, AFailedDeathHookRegistrationUndoesTheLoad) {
  SimLaunch launch;
  launch.args = {"--fail-death-hook-registration"};
  SimSession host(launch);
  // The idle hook count is left out on purpose: only the suites and the discovery file must be
  // undone at this point.
  const Json r = host.command("report");
  EXPECT_EQ(r["suites_held"], 0);
  EXPECT_FALSE(std::filesystem::exists(host.discoveryPath()));
  // The idle hook stays registered with the host; called on an idle plug-in it does nothing harmful.
  std::this_thread::sleep_for(200ms);
  // A later entry call initialises afresh.
  host.command("enter");
  EXPECT_FALSE(std::filesystem::exists(host.discoveryPath()));
  expectCleanExit(host.quit());
}

TEST(AegpEntry, ASecondEntryCallChangesNothing) {
  SimSession host;
  // The text holds the port and the token, so comparing it later shows that the second entry call
  // neither restarted the server nor made a new token.
  const std::string before = host.discoveryText();
  const Json r1 = host.command("report");
  host.command("enter");
  const Json r2 = host.command("report");
  EXPECT_EQ(r2["entry_calls"], 2);
  // The number of suites held could look right even if suites were acquired again and released, so
  // the number of acquire calls is compared too.
  EXPECT_EQ(r2["calls"]["AcquireSuite"], r1["calls"]["AcquireSuite"]) << "no suite acquired twice";
  EXPECT_EQ(r2["suites_held"], 13);
  EXPECT_EQ(r2["idle_hooks"], 1);
  EXPECT_EQ(r2["death_hooks"], 1);
  EXPECT_EQ(host.discoveryText(), before);
  EXPECT_EQ(host.get("/health").status, 200);
  const Json exit_report = host.quit();
  expectCleanExit(exit_report);
  // A single call after two entries confirms that the death hook was not registered a second time.
  EXPECT_EQ(exit_report["death_calls"], 1);
}

TEST(AegpSimHost, RecordsAHostCallOffTheMainThreadAsAFault) {
  SimSession host;
  // Provokes one fault on purpose. Other tests expect an empty fault list, which says something
  // only if the simulated host does notice a call from the wrong thread.
  EXPECT_EQ(host.command("call-off-main")["err"], 6);  // A_Err_WRONG_THREAD
  // The report is read directly and not passed to expectCleanExit, since it carries the deliberate
  // fault.
  const Json r = host.quit();
  ASSERT_EQ(r["faults"].size(), 1u);
  EXPECT_EQ(r["faults"][0], "AEGP_GetActiveItem called off the main thread");
}

TEST(AegpEntry, IdleWithNothingQueuedAsksForAtMostSixTicks) {
  struct Case {
    std::string max_sleep;
    std::string expected;
  };
  // The plug-in may shorten the host's sleep but must not lengthen it: a limit of 10 comes down to
  // 6, while 3 stays 3.
  for (const Case& c : {Case{"10", "6"}, Case{"3", "3"}, Case{"6", "6"}}) {
    SimLaunch launch;
    launch.args = {"--max-sleep-ticks", c.max_sleep};
    SimSession host(launch);
    // Gives the host time for several idle calls; the check for more than one below depends on it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.get("/health").status, 200);  // does not touch the main thread
    const Json r = host.command("report");
    EXPECT_GT(r["idle_calls"].get<int>(), 1);
    // One key means that all the idle calls left the same sleep behind. Had /health queued a task
    // for the main thread, a second key "1" would have appeared for the limits used here.
    EXPECT_EQ(r["sleep_after_idle"].size(), 1u) << r["sleep_after_idle"].dump();
    EXPECT_TRUE(r["sleep_after_idle"].contains(c.expected)) << r["sleep_after_idle"].dump();
    expectCleanExit(host.quit());
  }
}

TEST(AegpShutdown, EveryWayOfQuittingRunsTheDeathHookOnce) {
  for (const char* how : {"quit", "sigterm", "eof"}) {
    SCOPED_TRACE(how);
    SimSession host;
    ASSERT_TRUE(std::filesystem::exists(host.discoveryPath()));
    // Read while the host is still running; the connection attempt that uses it comes after the
    // host has gone.
    const auto port = host.port();
    const std::string h = how;
    // The three ways are an orderly quit command, a SIGTERM, and the end of the host's input. They
    // must all lead to the same cleanup.
    const Json r = h == "quit" ? host.quit() : h == "sigterm" ? host.terminate() : host.closeInput();
    expectCleanExit(r);
    EXPECT_EQ(r["death_calls"], 1);
    EXPECT_EQ(host.exitStatus(), 0);
    EXPECT_FALSE(std::filesystem::exists(host.discoveryPath()));
    // Once the process has gone, the connection is refused and sendRaw throws, so an HTTP answer
    // of any status would fail here.
    EXPECT_THROW(sendRaw(port, requestText("GET", "/health", "x")), std::runtime_error) << "nobody listens";
  }
}

TEST(AegpShutdown, AFileReplacedByAnotherProcessIsLeftAlone) {
  struct Case {
    std::string name;
    // Gets the parsed discovery file, because the token and pid that a case may need to repeat
    // exist only once the host is running.
    std::function<std::string(const Json& ours)> replacement;
    bool removed;
  };
  // A file survives only if it is a JSON object that names neither our token nor our pid; one
  // match of the two is enough to have it removed. Fields of the wrong type count as no match, so
  // that object is kept. Text that is not a JSON object names no other owner and is removed.
  const std::vector<Case> cases = {
      {"other token and pid", [](const Json&) { return R"({"port":1,"token":"abc","pid":1})"; }, false},
      {"token not a string", [](const Json&) { return R"({"token":5,"pid":"7"})"; }, false},
      {"our token",
       [](const Json& o) {
         return Json{{"token", o["token"]}, {"pid", 1}}.dump();
       },
       true},
      {"our pid",
       [](const Json& o) {
         return Json{{"token", "other"}, {"pid", o["pid"]}}.dump();
       },
       true},
      {"not JSON", [](const Json&) { return "garbage"; }, true},
      {"a JSON array", [](const Json&) { return "[1,2]"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession host;
    const std::string text = c.replacement(host.discovery());
    // Truncating writes into the existing file, so it keeps its inode and only the content can
    // decide. The next test covers the opposite, where the file itself is a different one.
    std::ofstream(host.discoveryPath(), std::ios::trunc) << text;
    expectCleanExit(host.quit());
    EXPECT_EQ(std::filesystem::exists(host.discoveryPath()), !c.removed);
  }
}

// At quit the path may hold something else than the file we wrote: it is never followed,
// blocked on, read whole or removed.
TEST(AegpShutdown, WhateverReplacedTheFileIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& home, const Json& ours)> make;
    std::string kept = "";  // a file in HOME that must outlive the quit (a link's target)
  };
  // Opening a FIFO for reading blocks until a writer appears, so a careless quit would hang there.
  // The copy of ours has the right token and pid but is a new file, so it must stay: matching
  // content is not enough without the same file identity.
  const std::vector<Case> cases = {
      {"a FIFO", [](const auto& file, const auto&, const Json&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to another process's file",
       [](const auto& file, const auto& home, const Json&) {
         std::ofstream(home / "theirs.json") << "not JSON";
         std::filesystem::create_symlink(home / "theirs.json", file);
       },
       "theirs.json"},
      {"a link to a file naming us",
       [](const auto& file, const auto& home, const Json& ours) {
         std::ofstream(home / "copy.json") << ours.dump();
         std::filesystem::create_symlink(home / "copy.json", file);
       },
       "copy.json"},
      {"a copy of ours", [](const auto& file, const auto&, const Json& ours) { std::ofstream(file) << ours.dump(); }},
      {"a directory", [](const auto& file, const auto&, const Json&) { std::filesystem::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession host;
    // Read before the move, since two of the cases write its content out again.
    const Json ours = host.discovery();
    // Moved aside, not deleted, so the newcomer cannot be given our file's inode number.
    std::filesystem::rename(host.discoveryPath(), host.home() / "ours-moved-aside");
    c.make(host.discoveryPath(), host.home(), ours);
    // The time limit turns a quit that is stuck on the FIFO into a failure instead of a hanging
    // test.
    expectCleanExit(host.quit(10s));
    // symlink_status looks at the path itself. A plain exists would follow a link and so report on
    // the target, which is checked separately below.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(host.discoveryPath())));
    if (!c.kept.empty()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(host.home() / c.kept)) << "a link's target stays";
    }
  }
}

// ~/.quorvel swapped for a link after start: the quit removes our file where we wrote it and
// leaves the file the link leads to.
TEST(AegpShutdown, TheDirectorySwappedForALinkMisleadsNothing) {
  SimSession host;
  // The rename keeps the directory's inode, so our file is still in the directory where it was
  // written, only under another name. A removal by path would now go through the new link to the
  // wrong file.
  std::filesystem::rename(host.home() / ".quorvel", host.home() / "moved");
  std::filesystem::create_directory(host.home() / "elsewhere");
  // Content that is not JSON is removed when it sits in our own file, so content alone would not
  // protect this one.
  std::ofstream(host.home() / "elsewhere" / "ae-aegp.json") << "garbage that would count as ours";
  std::filesystem::create_directory_symlink(host.home() / "elsewhere", host.home() / ".quorvel");
  expectCleanExit(host.quit());
  EXPECT_TRUE(std::filesystem::exists(host.home() / "elsewhere" / "ae-aegp.json"));
  EXPECT_FALSE(std::filesystem::exists(host.home() / "moved" / "ae-aegp.json"));
}

// ---- port rules

uint16_t boundPortWith(const std::optional<std::string>& port_env) {
  // Starts one host with the given setting, or with the variable unset for nullopt, and returns
  // the port it announced. The host has quit by the time this returns, so the port can be bound
  // again by the next caller.
  SimLaunch launch;
  launch.port_env = port_env;
  SimSession host(launch);
  const uint16_t port = host.port();
  EXPECT_EQ(host.get("/health").status, 200) << "the discovery file names the port actually bound";
  expectCleanExit(host.quit());
  return port;
}

// Tries to bind the port on loopback and lets it go at once, so the answer holds only for that
// moment. SO_REUSEADDR keeps connections left in TIME_WAIT by an earlier host from making the port
// look taken, while a live listener still does.
bool portIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The fixed ports are tried one after another inside this single test, so parallel test runs
// (which all use port 0) never meet them.
TEST(AegpPort, EnvironmentRulesAndDefault) {
  struct Case {
    std::optional<std::string> env;
    uint16_t expected;
  };
  // Leading space and a plus sign are accepted, but characters after the digits are not, not even
  // a space. Malformed, negative, out-of-range (70000 is above 65535), empty and unset values all
  // lead to the default 43115.
  const std::vector<Case> cases = {
      {"8080", 8080}, {" +8081", 8081}, {"80x", 43115},        {"70000", 43115},
      {"-1", 43115},  {"", 43115},      {std::nullopt, 43115}, {"8080 ", 43115},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? "'" + *c.env + "'" : "unset");
    const uint16_t bound = boundPortWith(c.env);
    // Another test's port-0 host may hold the wanted port just then; only that excuses a fallback.
    if (bound != c.expected) {
      // A fallback while the wanted port is free means that the setting was misread, so it fails.
      // If the port is busy the difference is accepted.
      EXPECT_FALSE(portIsFree(c.expected)) << "bound " << bound << " although " << c.expected << " is free";
    }
  }
}

TEST(AegpPort, ZeroBindsAFreePortAndATakenPortFallsBack) {
  const uint16_t any = boundPortWith("0");
  EXPECT_NE(any, 0);

  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the system choose a free one, and getsockname reads back which. A fixed
  // number could clash with other tests.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket is a real holder of the port, which SO_REUSEADDR on the other side does not
  // get past on the usual platforms. It stays open until the host has been started and checked.
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t taken_port = ntohs(addr.sin_port);
  const uint16_t fallback = boundPortWith(std::to_string(taken_port));
  EXPECT_NE(fallback, taken_port);
  EXPECT_NE(fallback, 0);
  ::close(taken);
}

// ---- requests

class AegpRequests : public ::testing::Test {
 protected:
  // The tests in this group share one host, so a test must leave the server answering and must not
  // quit it. Failures that build up over many requests can show here, which a fresh host per test
  // would hide.
  static void SetUpTestSuite() { host_ = std::make_unique<SimSession>(); }
  static void TearDownTestSuite() {
    // The exit report covers the whole group, so a fault listed here may come from any of its
    // tests.
    expectCleanExit(host_->quit());
    host_.reset();
  }
  static std::unique_ptr<SimSession> host_;
};
std::unique_ptr<SimSession> AegpRequests::host_;

TEST_F(AegpRequests, HealthAnswersWithTheEngineAndCapabilities) {
  // Header names are looked up in lower case below, as the response parser stores them that way.
  const HttpResponse r = host_->get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
  EXPECT_EQ(r.headers.at("connection"), "close");
  const Json body = r.json();
#if defined(__x86_64__)
  // Chosen when the test is compiled, so the test and the plug-in have to be built for the same
  // processor.
  const char* arch = "x86_64";
#else
  const char* arch = "arm64";
#endif
  EXPECT_EQ(body, (Json{{"ok", true},
                        {"engine", "quorvel-aegp"},
                        {"version", "1.0.0"},
                        {"arch", arch},
                        {"capabilities", kBothCapabilities}}));
  EXPECT_EQ(r.body.find(' '), std::string::npos);
}

// A request and its expected answer. The text is built by a function because the token is known
// only once the host runs.
struct RequestCase {
  std::string name;
  std::function<std::string(const std::string& token)> request;
  int status;
  std::string reason;
  std::string error;  // empty for 200
};

std::string headerBlockOf(size_t bytes, const std::string& token) {
  // Exactly `bytes` bytes before CR LF CR LF.
  std::string head = "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nX-Pad: ";
  // The padding makes up the difference, so bytes must be at least the length of the fixed part;
  // the subtraction is unsigned and would wrap below that. For 16384 the head is exactly at the
  // limit, and 16385 is the first size refused.
  head += std::string(bytes - head.size(), 'a');
  return head + "\r\n\r\n";
}

TEST_F(AegpRequests, StatusesOfTheRequestReader) {
  // Returns a function that builds the request later, when the token is there. It captures by copy
  // because target and headers are gone by the time it is called.
  auto get = [](const std::string& target, std::vector<std::string> headers = {}) {
    return [=](const std::string& token) { return requestText("GET", target, token, "", headers); };
  };
  // Ignores the token and sends the text as given, which suits requests that are malformed or
  // carry no authorisation.
  auto raw = [](std::string text) { return [=](const std::string&) { return text; }; };
  // The stated length and the body are given separately so that they can disagree. A length of
  // 65537 comes with no body at all, so its 413 must be decided from the head alone.
  auto withLength = [](std::string length, std::string body) {
    return [=](const std::string& token) {
      return "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + length + "\r\n\r\n" +
             body;
    };
  };
  // The cases also pin the order of the checks. Malformed requests without a token get 400, so
  // framing comes before authorisation. An unknown path without a token gets 401 and not 404, so
  // authorisation comes before routing. A known path with the wrong method gets 405 and names the
  // expected one.
  const std::vector<RequestCase> cases = {
      {"plain GET /health", get("/health"), 200, "OK", ""},
      {"query string", get("/health?verbose=1&x"), 200, "OK", ""},
      {"header names in any case",
       [](const std::string& t) { return "GET /health HTTP/1.1\r\nAUTHORIZATION:   Bearer " + t + "  \r\n\r\n"; }, 200,
       "OK", ""},
      {"upper-case path", get("/HEALTH"), 404, "Not Found", "Endpoint not found"},
      {"unknown path", get("/nope"), 404, "Not Found", "Endpoint not found"},
      {"POST /health", [](const std::string& t) { return requestText("POST", "/health", t, "{}"); }, 405,
       "Method Not Allowed", "Method not allowed; expected GET"},
      {"GET /capture-frame", get("/capture-frame"), 405, "Method Not Allowed", "Method not allowed; expected POST"},
      {"POST /render-queue", [](const std::string& t) { return requestText("POST", "/render-queue", t, "{}"); }, 405,
       "Method Not Allowed", "Method not allowed; expected GET"},
      {"Origin header", get("/health", {"Origin: http://example.test"}), 403, "Forbidden",
       "Origin header is forbidden"},
      {"Origin null", get("/health", {"Origin: null"}), 403, "Forbidden", "Origin header is forbidden"},
      {"Origin empty", get("/health", {"Origin:"}), 403, "Forbidden", "Origin header is forbidden"},
      {"lower-case scheme",
       [](const std::string& t) { return "GET /health HTTP/1.1\r\nAuthorization: bearer " + t + "\r\n\r\n"; }, 401,
       "Unauthorized", "Unauthorized"},
      {"two spaces after the scheme",
       [](const std::string& t) { return "GET /health HTTP/1.1\r\nAuthorization: Bearer  " + t + "\r\n\r\n"; }, 401,
       "Unauthorized", "Unauthorized"},
      {"token with one digit changed",
       [](const std::string& t) {
         std::string bad = t;
         // Keeps the length and changes exactly one digit: a 0 becomes 1 and anything else becomes
         // 0. The comparison must therefore cover the content and not only the length.
         bad[10] = bad[10] == '0' ? '1' : '0';
         return requestText("GET", "/health", bad);
       },
       401, "Unauthorized", "Unauthorized"},
      {"token prefix", [](const std::string& t) { return requestText("GET", "/health", t.substr(0, 63)); }, 401,
       "Unauthorized", "Unauthorized"},
      {"scheme only", raw("GET /health HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n"), 401, "Unauthorized",
       "Unauthorized"},
      {"unauthorised unknown path", raw("GET /nope HTTP/1.1\r\n\r\n"), 401, "Unauthorized", "Unauthorized"},
      {"no second space", raw("GET /health\r\n\r\n"), 400, "Bad Request", "Malformed HTTP request"},
      {"header line without colon", raw("GET /health HTTP/1.1\r\nnonsense\r\n\r\n"), 400, "Bad Request",
       "Malformed HTTP request"},
      {"content length 65536", withLength("65536", std::string(65536, 'x')), 200, "OK", ""},
      {"content length 65537", withLength("65537", ""), 413, "Payload Too Large", "Request body too large"},
      {"content length 12a", withLength("12a", ""), 400, "Bad Request", "Malformed HTTP request"},
      {"content length empty", withLength("", ""), 400, "Bad Request", "Malformed HTTP request"},
      {"content length negative", withLength("-1", ""), 400, "Bad Request", "Malformed HTTP request"},
      {"content length beyond 64 bits", withLength("99999999999999999999", ""), 400, "Bad Request",
       "Malformed HTTP request"},
      {"header block of 16384 bytes", [](const std::string& t) { return headerBlockOf(16384, t); }, 200, "OK", ""},
      {"header block of 16385 bytes", [](const std::string& t) { return headerBlockOf(16385, t); }, 431,
       "Request Header Fields Too Large", "Request headers too large"},
      {"no terminator within 20000 bytes", raw("GET /health HTTP/1.1\r\nX: " + std::string(20000, 'a')), 431,
       "Request Header Fields Too Large", "Request headers too large"},
      {"a chunked capture",
       [](const std::string& t) {
         // The body is a complete and correct chunked one, so the 501 comes from the transfer
         // encoding itself and not from bad framing.
         return "POST /capture-frame HTTP/1.1\r\nAuthorization: Bearer " + t +
                "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
       },
       501, "Not Implemented", "Transfer-Encoding is not supported"},
      {"two lengths that differ", get("/health", {"Content-Length: 1", "Content-Length: 2"}), 400, "Bad Request",
       "Malformed HTTP request"},
      {"space before a colon", get("/health", {"X-Spaced : 1"}), 400, "Bad Request", "Malformed HTTP request"},
      {"bare LF line ends",
       [](const std::string& t) { return "GET /health HTTP/1.1\nAuthorization: Bearer " + t + "\n\n"; }, 400,
       "Bad Request", "Malformed HTTP request"},
      {"a rebound DNS name",
       [](const std::string& t) {
         // The token is right and only the host name is foreign, so the 403 shows that a valid
         // token does not make up for it.
         return "GET /health HTTP/1.1\r\nHost: attacker.example\r\nAuthorization: Bearer " + t + "\r\n\r\n";
       },
       403, "Forbidden", "Host header must name this server"},
      {"two Host headers", get("/health", {"Host: 127.0.0.1"}), 400, "Bad Request", "Malformed HTTP request"},
  };
  // One token serves all the cases, since they go to the same host. Each case opens its own
  // connection.
  const std::string token = host_->token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = sendRaw(host_->port(), c.request(token));
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.reason, c.reason);
    // An empty error marks a 200, whose body is the health report and not an error object.
    if (!c.error.empty()) {
      EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", c.error}}));
    }
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  }
  // The server is still healthy after all of that.
  EXPECT_EQ(host_->get("/health").status, 200);
  // Refused requests must not have led to host calls on the wrong thread either.
  EXPECT_EQ(host_->command("report")["faults"], Json::array());
}

TEST_F(AegpRequests, TheHostHeaderMayNameOurPort) {
  const std::string token = host_->token();
  const std::string port = std::to_string(host_->port());
  const std::string with = "GET /health HTTP/1.1\r\nHost: localhost:" + port + "\r\nAuthorization: Bearer " + token;
  EXPECT_EQ(sendRaw(host_->port(), with + "\r\n\r\n").status, 200);
  // Differs from the accepted form only in the port, so a loopback address alone is not enough
  // when a port is given.
  const std::string other_port = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port() + 1) +
                                 "\r\nAuthorization: Bearer " + token;
  EXPECT_EQ(sendRaw(host_->port(), other_port + "\r\n\r\n").status, 403);
}

// A client that asks first is told to go on, and one that would be refused is refused before it
// sends its body.
TEST_F(AegpRequests, ExpectContinueIsAnsweredBeforeTheBody) {
  // Ends without the blank line so that each block can add its own authorisation or none. The 17
  // is the exact length of {"comp_id":12345}.
  const std::string head = "POST /capture-frame HTTP/1.1\r\nContent-Length: 17\r\nExpect: 100-continue\r\n";
  {
    RawConnection c(host_->port());
    ASSERT_TRUE(c.connected());
    c.send(head + "Authorization: Bearer " + host_->token() + "\r\n\r\n");
    // Nothing of the body has been sent yet, so a server that waited for it first would leave both
    // sides waiting.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(R"({"comp_id":12345})");
    const HttpResponse r = parseRawResponse(c.readToClose());
    // The 404 is about the composition: 12345 does not exist in this host, and the number can only
    // have come from the body.
    EXPECT_EQ(r.status, 404) << "the body was read and acted on";
  }
  {
    RawConnection c(host_->port());
    c.send(head + "\r\n");
    // The first status to arrive must be 401. Had the server sent 100 Continue first, that would
    // have been parsed here instead.
    EXPECT_EQ(parseRawResponse(c.readToClose()).status, 401);
  }
}

// A client that sends its whole request before it reads, as most do, gets the refusal of a head
// that is too large and an orderly close, not a connection reset under it.
TEST_F(AegpRequests, TheRefusalOfALargeHeadSurvivesTheRestOfTheHead) {
  RawConnection c(host_->port());
  ASSERT_TRUE(c.connected());
  // The padding is four times the limit of 16384 bytes, so the server can reach its decision while
  // much of the head is still on its way.
  const std::string head = "GET /health HTTP/1.1\r\nX-Long: " + std::string(65536, 'a') + "\r\n\r\n";
  // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a broken connection into an error return; otherwise SIGPIPE would end the test process.
  for (size_t sent = 0; sent < head.size();) {
    const ssize_t n = ::send(c.fd(), head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // reset under us: the reply below says so
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  // Declared outside the loop because its last value is the result: 0 is an orderly close and -1 a
  // reset. Closing a socket with unread input makes TCP send a reset, which can destroy a reply
  // still in transit, so the server has to drain the rest first.
  ssize_t n = 0;
  char chunk[4096];
  while ((n = ::recv(c.fd(), chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the connection was reset, which many clients report instead of the reply";
  const HttpResponse r = parseRawResponse(reply);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "Request headers too large"}}));
}

TEST_F(AegpRequests, ARequestSentByteByByteIsRead) {
  // The header terminator arriving split across reads must still be found.
  const std::string text = requestText("GET", "/health", host_->token());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(host_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without TCP_NODELAY the kernel could join the small writes. Together with the pause it makes
  // the bytes likely to arrive one by one, so the blank line at the end is split over several
  // reads.
  for (char c : text) {
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(1ms);
  }
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST_F(AegpRequests, AClientThatClosesEarlyIsDroppedAndTheServerCarriesOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(host_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Breaks off inside a header name, so the server holds an incomplete request when the connection
  // closes.
  const std::string half = "GET /health HTTP/1.1\r\nAuthor";
  ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  ::close(fd);
  // Passes only if the abandoned request neither blocks nor ends the server.
  EXPECT_EQ(host_->get("/health").status, 200);
}

// ---- many clients at once

// Clients that connect and say nothing.
std::vector<std::unique_ptr<RawConnection>> idlers(uint16_t port, size_t count) {
  // Stops at the first connection that fails and returns those it has, so callers must compare the
  // size with the count they asked for.
  std::vector<std::unique_ptr<RawConnection>> all;
  for (size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (!c->connected()) break;
    all.push_back(std::move(c));
  }
  return all;
}

// A request whose body follows its head later, as a client that sends them apart does.
std::string headOfHealthWithBody(const std::string& token) {
  // Announces two bytes that the caller sends later as "{}". Until then the request is incomplete,
  // although its head is whole and authorised.
  return "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n";
}

TEST(AegpManyClients, AFloodOfIdleConnectionsDoesNotPushOutAClientMidRequest) {
  SimSession host;
  // Connects before the flood, so it is older than all the idle connections and would be the first
  // to go if age alone decided.
  RawConnection honest(host.port());
  ASSERT_TRUE(honest.connected());
  honest.send(headOfHealthWithBody(host.token()));
  // Answered after the honest head arrived, so the server has read that head by now.
  ASSERT_EQ(host.get("/health").status, 200);
  auto flood = idlers(host.port(), 300);
  // Without this check a flood that was cut short would let the test pass with little load on the
  // server.
  ASSERT_EQ(flood.size(), 300u);
  EXPECT_EQ(sendRaw(host.port(), requestText("GET", "/health", host.token())).status, 200);
  // Completes the request only after the flood and another client's request, so the 200 shows that
  // the half-read request kept its state throughout.
  honest.send("{}");
  EXPECT_EQ(parseRawResponse(honest.readToClose()).status, 200);
  expectCleanExit(host.quit());
}

// With descriptors for 128 connections, a flood that fills them gives way: the connections that
// have said nothing longest go first, never a client that is sending its request.
TEST(AegpManyClients, AtCapacityTheLongestSilentConnectionGoes) {
  SimLaunch launch;
  launch.args = {"--open-files", "256"};
  SimSession host(launch);
  RawConnection honest(host.port());
  ASSERT_TRUE(honest.connected());
  honest.send(headOfHealthWithBody(host.token()));
  ASSERT_EQ(host.get("/health").status, 200);
  // 400 connections are well over the 128 the server has room for, so it has to drop some while
  // they arrive.
  auto flood = idlers(host.port(), 400);
  ASSERT_EQ(flood.size(), 400u);
  // A newcomer with a whole request is let in and answered.
  EXPECT_EQ(sendRaw(host.port(), requestText("GET", "/health", host.token())).status, 200);
  // This is the oldest of the silent ones. The honest connection is older still but has sent its
  // head, and that is what spares it.
  EXPECT_EQ(flood.front()->readToClose(), "") << "the first silent connection was dropped without a reply";
  honest.send("{}");
  EXPECT_EQ(parseRawResponse(honest.readToClose()).status, 200);
  // Shows that the server drops only as many as it needs and starts from the old end.
  EXPECT_FALSE(flood.back()->serverActed()) << "the newest silent connection is still open";
  expectCleanExit(host.quit());
}

TEST(AegpManyClients, RequestsArrivingInPiecesOnManyConnectionsAreEachReadWhole) {
  SimSession host;
  // The targets and the statuses below are matched by position and used in turn, so they must have
  // the same length. Mixing them makes an answer sent to the wrong connection likely to show as a
  // wrong status.
  const std::vector<std::string> targets = {"/health", "/nope", "/health?x=1", "/render-queue", "/HEALTH"};
  const std::vector<int> statuses = {200, 404, 200, 200, 404};
  std::vector<std::unique_ptr<RawConnection>> clients;
  std::vector<std::string> texts;
  for (size_t i = 0; i < 40; ++i) {
    texts.push_back(requestText("GET", targets[i % targets.size()], host.token()));
    clients.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(clients.back()->connected());
    // 30 bytes go past the request line, which takes 28 with its line end for /render-queue, and
    // stop within the headers. The server thus holds 40 unfinished heads at once.
    clients.back()->send(texts.back().substr(0, 30));
  }
  // The second halves arrive in the opposite order.
  for (size_t i = clients.size(); i-- > 0;) clients[i]->send(texts[i].substr(30));
  // The answers are read in the order of connecting, although the requests were completed in
  // reverse, so each reply must wait on its own connection.
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 30));
    EXPECT_EQ(parseRawResponse(clients[i]->readToClose()).status, statuses[i % statuses.size()]);
  }
  expectCleanExit(host.quit());
}

}  // namespace
}  // namespace quorvel::aegp::testing
