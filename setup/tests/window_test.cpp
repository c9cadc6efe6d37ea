// The real window under a private Xvfb display: title, placeholder colour, the example backend's
// page loaded and reloaded, every fatal alert, apps started together, and no backend left behind
// however the app ends. Deadlines are generous and every wait is for a condition: on a loaded
// two-core machine a WebKit window can take many seconds to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::ChildProcess;
using quorvel::testing::runProcess;
using quorvel::testing::TempDir;

const std::string kTitle = "quorvel \xE2\x80\x94 Ruderoziv IRU Rerur";

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 90s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

int countLines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

bool processAlive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie is gone for our purposes.
  std::string stat = quorvel::testing::readFileBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What a failure message needs to know about a process: its state, parent, group and command.
std::string describeProcess(int pid) {
  std::string stat = quorvel::testing::readFileBytes("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() ? "gone" : stat.substr(0, 120);
}

// One Xvfb for the whole binary.
class Display {
 public:
  static const std::string& name() {
    static Display display;
    return display.name_;
  }

 private:
  // Several test processes start displays at once, so each picks a free number itself and
  // retries when another server got there first.
  Display() {
    for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
      int number = 100 + static_cast<int>((::getpid() * 7 + attempt * 131) % 800);
      std::string display = ":" + std::to_string(number);
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (fs::exists(socket)) continue;
      // -noreset: by default the server resets when its last client leaves, and a client that
      // connects during the reset (the next app, right after a probe or an app has gone) is
      // turned away with "cannot open display"; on a loaded machine the reset takes long enough.
      server_.emplace(
          std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
      bool up = waitFor([&] { return fs::exists(socket) || server_->poll(); }, 30s);
      // The display is ours only when the server that holds its lock is our child.
      auto lockOwner = [&] {
        return std::atoi(quorvel::testing::readFileBytes("/tmp/.X" + std::to_string(number) + "-lock").c_str());
      };
      // And only once it answers clients: a loaded machine can be slow between listening and serving.
      auto answers = [&] {
        quorvel::testing::ProcessOptions options;
        options.time_limit = 5s;
        return runProcess({"/usr/bin/xdpyinfo", "-display", display}, options).exit_status == 0;
      };
      if (up && fs::exists(socket) && !server_->poll() && lockOwner() == server_->pid() && waitFor(answers, 60s)) {
        name_ = display;
      } else {
        server_.reset();
      }
    }
  }
  // Asked to end, the server removes its socket and lock for the next one.
  ~Display() {
    if (server_) server_->stop(SIGTERM, 30s);
  }
  std::optional<ChildProcess> server_;
  std::string name_;
};

std::string onDisplay(std::vector<std::string> argv) {
  quorvel::testing::ProcessOptions options;
  options.extra_env = {"DISPLAY=" + Display::name()};
  options.time_limit = 60s;
  return runProcess(argv, options).out;
}

// Mapped windows only: a window is named as soon as it exists, before it can take focus or keys.
std::vector<std::string> windowsNamed(const std::string& pattern) {
  return quorvel::testing::splitLines(onDisplay({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", pattern}));
}

// The app copied into a folder of its own, beside the resources it is to use.
class SetupApp {
 public:
  explicit SetupApp(const std::function<void(const fs::path& resources)>& makeResources,
                    std::vector<std::string> extraEnv = {}) {
    fs::copy_file(QUORVEL_SETUP_BIN, dir_ / "QuorvelSetup");
    fs::permissions(dir_ / "QuorvelSetup", fs::perms::owner_all);
    makeResources(dir_ / "resources");
    std::vector<std::string> env = {"DISPLAY=" + Display::name(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "QUORVEL_EXAMPLE_BACKEND_EVENTS=" + events().string(), "NO_AT_BRIDGE=1",
                                    "GDK_BACKEND=x11",
                                    // GTK and WebKit keep process-lifetime allocations that a leak
                                    // check would report at every exit; our own code is leak-checked
                                    // by the unit tests.
                                    "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    quorvel::testing::ChildOptions options;
    options.extra_env = std::move(env);
    options.err = quorvel::testing::Stdio::toFile(dir_ / "stderr");
    app_.emplace(std::vector<std::string>{(dir_ / "QuorvelSetup").string()}, std::move(options));
  }

  fs::path dir() const { return dir_.path(); }
  // Sends the key until the app ends; its exit status.
  std::optional<int> pressUntilExit(const std::string& window, const std::string& key);
  fs::path events() const { return dir_ / "events"; }
  std::string eventText() const { return quorvel::testing::readFileBytes(events()); }
  std::string errText() const { return quorvel::testing::readFileBytes(dir_ / "stderr"); }
  int backendPid() const { return recordedPid("pid "); }
  // A process the backend started, as a stand-in backend records it ("helper <pid>").
  int helperPid() const { return recordedPid("helper "); }
  void signal(int sig) const { app_->signal(sig); }
  // The exit status, or nothing when the app has not ended within the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 60s) {
    std::optional<quorvel::testing::ExitStatus> status = app_->waitFor(limit);
    if (!status) return std::nullopt;
    return status->shellStatus();
  }

 private:
  int recordedPid(const std::string& lead) const {
    std::istringstream in(eventText());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(lead, 0) == 0) return std::atoi(line.c_str() + lead.size());
    }
    return -1;
  }

  TempDir dir_;
  // Killed with its group on the way out, so a backend the app left behind goes too.
  std::optional<ChildProcess> app_;
};

void bundledResources(const fs::path& resources) { fs::create_directory_symlink(QUORVEL_SETUP_RESOURCES, resources); }

// The development layout with a stand-in "node" (a shell script) whose body decides what happens.
std::function<void(const fs::path&)> devResources(const std::string& nodeBody) {
  return [nodeBody](const fs::path& resources) {
    fs::path root = resources.parent_path() / "checkout";
    fs::create_directories(root / "packages/installer/dist/src");
    std::ofstream(root / "packages/installer/dist/src/cli.js") << "";
    fs::create_directories(resources);
    fs::path node = resources.parent_path() / "fake-node";
    std::ofstream(node) << "#!/bin/sh\n" << nodeBody << "\n";
    fs::permissions(node, fs::perms::owner_all);
    std::ofstream(resources / "runtime-root.txt") << root.string() << "\n";
    std::ofstream(resources / "node-path.txt") << node.string() << "\n";
  };
}

std::string mainWindow() {
  std::string found;
  waitFor([&] {
    auto ids = windowsNamed("^quorvel ");
    if (!ids.empty()) found = ids.front();
    return !found.empty();
  });
  return found;
}

// Sends a key to a window until the condition holds. Under load a key can arrive before the
// window has taken focus and be lost, so it is sent again when nothing has happened for a while.
bool pressUntil(const std::string& window, const std::string& key, const std::function<bool()>& condition) {
  return waitFor(
      [&] {
        onDisplay({"/usr/bin/xdotool", "windowfocus", "--sync", window});
        onDisplay({"/usr/bin/xdotool", "key", key});
        return waitFor(condition, 10s);
      },
      150s);
}

std::optional<int> SetupApp::pressUntilExit(const std::string& window, const std::string& key) {
  std::optional<int> status;
  pressUntil(window, key, [&] {
    if (!status) status = waitExit(0ms);
    return status.has_value();
  });
  return status;
}

// Every entry of a tree with its type and size: enough to tell a complete copy from a partial one.
std::map<std::string, std::string> treeShape(const fs::path& root) {
  std::map<std::string, std::string> shape;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      shape[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      shape[rel] = "folder";
    } else {
      shape[rel] = "file " + std::to_string(it->file_size());
    }
  }
  return shape;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string pixelAt(const std::string& window, int x, int y) {
  std::string text = onDisplay({"/usr/bin/import", "-window", window, "-crop",
                                "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
  size_t hash = text.find('#', text.find('\n'));  // past the "# ImageMagick ..." header line
  return hash == std::string::npos ? text : text.substr(hash, 7);
}

TEST(SetupWindow, ShowsTitleAndPlaceholderUntilTheBackendIsReady) {
  ASSERT_FALSE(Display::name().empty());
  SetupApp app(devResources("sleep 60"));
  std::string window = mainWindow();
  ASSERT_FALSE(window.empty()) << app.errText();
  std::string name = onDisplay({"/usr/bin/xprop", "-id", window, "_NET_WM_NAME"});
  EXPECT_NE(name.find("\"" + kTitle + "\""), std::string::npos) << name;
  EXPECT_TRUE(waitFor([&] { return pixelAt(window, 100, 300) == "#271C30"; })) << pixelAt(window, 100, 300);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
}

TEST(SetupWindow, LoadsTheBackendPageReloadsAndEndsTheBackendOnQuit) {
  SetupApp app(bundledResources);
  std::string window = mainWindow();
  ASSERT_FALSE(window.empty()) << app.errText();
  // The page's script called back to the backend: the page really loaded and ran.
  ASSERT_TRUE(waitFor([&] { return countLines(app.eventText(), "hello") == 1; }, 180s))
      << app.eventText() << app.errText();
  EXPECT_NE(app.eventText().find("--runtime-updated"), std::string::npos);
  int backend = app.backendPid();
  ASSERT_TRUE(processAlive(backend));

  EXPECT_TRUE(pressUntil(window, "ctrl+r", [&] { return countLines(app.eventText(), "page") >= 2; }))
      << app.eventText();

  EXPECT_EQ(app.pressUntilExit(window, "ctrl+q"), 0);
  EXPECT_TRUE(waitFor([&] { return !processAlive(backend); }, 30s));
  EXPECT_NE(app.eventText().find("stopped SIGTERM"), std::string::npos);
}

TEST(SetupWindow, NothingTheBackendStartedOutlivesTheAppOnSigtermOrKill) {
  // The backend and a helper it started both ignore SIGTERM, and the helper holds the backend's
  // output open: only a stop of the whole group, ending in SIGKILL, gets rid of them.
  const std::string backend =
      "trap '' TERM\n"
      "(exec sleep 600) &\n"
      "echo \"helper $!\" >> \"$QUORVEL_EXAMPLE_BACKEND_EVENTS\"\n"
      "echo \"pid $$\" >> \"$QUORVEL_EXAMPLE_BACKEND_EVENTS\"\n"
      "echo READY http://127.0.0.1:9/\n"
      "while :; do sleep 1; done";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    SetupApp app(devResources(backend));
    ASSERT_TRUE(waitFor([&] { return app.backendPid() > 0 && app.helperPid() > 0; }, 180s)) << app.errText();
    int backendPid = app.backendPid(), helperPid = app.helperPid();
    ASSERT_TRUE(processAlive(backendPid));
    ASSERT_TRUE(processAlive(helperPid));
    app.signal(sig);
    EXPECT_TRUE(app.waitExit());
    EXPECT_TRUE(waitFor([&] { return !processAlive(backendPid) && !processAlive(helperPid); }, 60s))
        << "backend: " << describeProcess(backendPid) << "; helper: " << describeProcess(helperPid);
  }
}

// A backend on the bundled Node.js whose page tries to leave its origin: for a file, for another
// local server, and in a new window; after that it reports that it is still there.
std::function<void(const fs::path&)> wanderingBackend() {
  return [](const fs::path& resources) {
    fs::path root = resources.parent_path() / "checkout";
    fs::create_directories(root / "packages/installer/dist/src");
    std::ofstream(root / "packages/installer/dist/src/cli.js") << R"js(
const http = require('http');
const fs = require('fs');
const record = (event) => fs.appendFileSync(process.env.QUORVEL_EXAMPLE_BACKEND_EVENTS, event + '\n');
const other = http.createServer((req, res) => { record('escaped ' + req.url); res.end('elsewhere'); });
other.listen(0, '127.0.0.1', () => {
  const away = 'http://127.0.0.1:' + other.address().port;
  const page = `<!DOCTYPE html><html><body><p>backend</p><script>
    setTimeout(() => { location.href = 'file:///etc/hostname'; }, 200);
    setTimeout(() => { location.href = '${away}/away'; }, 800);
    setTimeout(() => { window.open('${away}/popup'); }, 1400);
    setTimeout(() => { fetch('/stayed', {method: 'POST'}); }, 3000);
  </script></body></html>`;
  const main = http.createServer((req, res) => {
    record('main ' + req.url);
    res.writeHead(200, {'content-type': 'text/html'});
    res.end(page);
  });
  main.listen(0, '127.0.0.1', () => console.log('READY http://127.0.0.1:' + main.address().port + '/'));
});
)js";
    fs::create_directories(resources);
    std::ofstream(resources / "runtime-root.txt") << root.string() << "\n";
    std::ofstream(resources / "node-path.txt")
        << (fs::path(QUORVEL_SETUP_RESOURCES) / "runtime/bin/node").string() << "\n";
  };
}

TEST(SetupWindow, TheViewStaysOnTheBackendsOrigin) {
  SetupApp app(wanderingBackend());
  ASSERT_TRUE(waitFor([&] { return countLines(app.eventText(), "main /stayed") == 1; }, 180s))
      << app.eventText() << app.errText();
  EXPECT_EQ(app.eventText().find("escaped"), std::string::npos) << app.eventText();
  EXPECT_EQ(countLines(app.eventText(), "main /"), 1) << app.eventText();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
}

// The page's text, as Select All and Copy put it on the clipboard.
std::string copiedPageText(const std::string& window) {
  onDisplay({"/usr/bin/xdotool", "windowfocus", "--sync", window});
  onDisplay({"/usr/bin/xdotool", "key", "ctrl+a"});
  onDisplay({"/usr/bin/xdotool", "key", "ctrl+c"});
  return onDisplay({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
}

TEST(SetupWindow, ABackendSilentForLongGetsANoteWithItsLastErrorLines) {
  SetupApp app(devResources("echo 'npm notice fetching packages' >&2; echo 'step 2 of 3: <unpacking>' >&2; sleep 600"));
  std::string window = mainWindow();
  ASSERT_FALSE(window.empty()) << app.errText();
  // The note comes after 30 s; the app says so on standard error as it shows it.
  ASSERT_TRUE(
      waitFor([&] { return app.errText().find("The installer has not answered yet.") != std::string::npos; }, 180s))
      << app.errText();
  std::string text;
  EXPECT_TRUE(waitFor(
      [&] {
        text = copiedPageText(window);
        return text.find("step 2 of 3: <unpacking>") != std::string::npos;
      },
      120s))
      << text;
  EXPECT_NE(text.find("The installer has not answered yet."), std::string::npos) << text;
  EXPECT_NE(text.find("npm notice fetching packages"), std::string::npos) << text;
  // It keeps waiting, and quitting still works.
  EXPECT_EQ(app.waitExit(0ms), std::nullopt);
  EXPECT_EQ(app.pressUntilExit(window, "ctrl+q"), 0);
}

TEST(SetupWindow, EachFatalAlertIsShownAndEndsTheApp) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> resources;
    std::vector<std::string> env;
    std::string title, text;
  };
  const Case cases[] = {
      {"no runtime",
       [](const fs::path& r) { fs::create_directories(r); },
       {},
       "Quorvel Runtime Not Found",
       "Could not locate packages/installer/dist/src/cli.js. Rebuild with: npm run build:app"},
      {"backend fails",
       devResources("echo 'Error: config missing' >&2; exit 2"),
       {},
       "Quorvel Setup Failed to Launch",
       "Error: config missing"},
      {"backend exits silently",
       devResources("exit 0"),
       {},
       "Quorvel Setup Failed to Launch",
       "Setup backend exited unexpectedly."},
      {"backend exits after ready",
       devResources("echo READY http://127.0.0.1:9/; echo 'Error: worker crashed' >&2; exit 3"),
       {},
       "Quorvel Setup Failed to Launch",
       "Error: worker crashed"},
      {"cannot install", bundledResources, {"XDG_DATA_HOME=/dev/null/nowhere"}, "Quorvel Could Not Be Installed", ""},
      {"a file for an address",
       devResources("echo READY file:///etc/hostname; sleep 600"),
       {},
       "Quorvel Setup Failed to Launch",
       "The setup backend announced an address that is not a page on this computer: file:///etc/hostname"},
      {"a script for an address",
       devResources("echo 'READY javascript:alert(1)'; sleep 600"),
       {},
       "Quorvel Setup Failed to Launch",
       "The setup backend announced an address that is not a page on this computer: javascript:alert(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupApp app(c.resources, c.env);
    std::vector<std::string> dialogs;
    ASSERT_TRUE(waitFor([&] {
      dialogs = windowsNamed("^" + c.title + "$");
      return !dialogs.empty();
    })) << app.errText();
    EXPECT_NE(app.errText().find(c.title + ": " + c.text), std::string::npos) << app.errText();
    EXPECT_EQ(app.pressUntilExit(dialogs.front(), "Return"), 1);
  }
}

TEST(SetupWindow, AppsStartedTogetherShareOneCompleteRuntime) {
  constexpr int kApps = 3;
  constexpr int kRounds = 2;
  const fs::path bundled = fs::path(QUORVEL_SETUP_RESOURCES) / "runtime";
  const std::string buildId =
      quorvel::testing::splitLines(quorvel::testing::readFileBytes(fs::path(QUORVEL_SETUP_RESOURCES) / "BUILD_ID.txt"))
          .at(0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir data;
    std::vector<std::unique_ptr<SetupApp>> apps;
    for (int i = 0; i < kApps; ++i) {
      apps.push_back(std::make_unique<SetupApp>(bundledResources,
                                                std::vector<std::string>{"XDG_DATA_HOME=" + data.path().string()}));
    }
    int updated = 0;
    for (auto& app : apps) {
      // The page's script called back: this app's backend runs from the shared runtime.
      ASSERT_TRUE(waitFor([&] { return countLines(app->eventText(), "hello") >= 1; }, 240s))
          << app->eventText() << app->errText();
      updated += app->eventText().find("--runtime-updated") != std::string::npos;
    }
    // One app installed; the others waited for it and found the runtime current.
    EXPECT_EQ(updated, 1);
    fs::path runtime = data / "Quorvel/runtime";
    EXPECT_EQ(fs::read_symlink(runtime / "current"), fs::path("versions") / buildId);
    EXPECT_EQ(treeShape(runtime / "current"), treeShape(bundled));
    EXPECT_EQ(namesIn(runtime), (std::vector<std::string>{"current", "install.lock", "versions"}));
    for (auto& app : apps) app->signal(SIGTERM);
    for (auto& app : apps) EXPECT_EQ(app->waitExit(), 0);
  }
}

}  // namespace
