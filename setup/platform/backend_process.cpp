#include "platform/backend_process.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::setup {

// Lives on the heap and is reached by the async callbacks through a pointer, so every callback
// first checks for cancellation: after the object is gone they only see G_IO_ERROR_CANCELLED.
struct BackendProcess::State {
  BackendEvents events;
  GSubprocess* process = nullptr;
  GCancellable* cancellable = nullptr;
  GDataInputStream* out = nullptr;
  std::string err;
  bool ready = false;
  bool outClosed = false;
  bool errClosed = false;
  bool exited = false;
  bool reported = false;

  ~State() {
    if (cancellable != nullptr) g_cancellable_cancel(cancellable);
    g_clear_object(&out);
    g_clear_object(&process);
    g_clear_object(&cancellable);
  }

  void checkEnded() {
    if (reported || !outClosed || !errClosed || !exited) return;
    reported = true;
    if (events.failed) events.failed(backendExitedAlert(err));
  }
};

namespace {

using State = BackendProcess::State;

bool cancelled(GError* error) { return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

void readNextLine(State* state);

void onLine(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  gsize length = 0;
  // Bytes, not text: a backend may print anything, and one byte that is not UTF-8 must not stop
  // the reading (the pipe would fill and the backend block on it).
  char* bytes = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* state = static_cast<State*>(data);
  if (bytes == nullptr) {
    if (error != nullptr) g_error_free(error);
    state->outClosed = true;
    state->checkEnded();
    return;
  }
  char* valid = g_utf8_make_valid(bytes, static_cast<gssize>(length));
  std::string text(valid);
  g_free(valid);
  g_free(bytes);
  if (!state->ready) {
    if (auto address = readyAddress(text)) {
      state->ready = true;
      if (state->events.ready) state->events.ready(*address);
    }
  }
  readNextLine(state);
}

void readNextLine(State* state) {
  g_data_input_stream_read_line_async(state->out, G_PRIORITY_DEFAULT, state->cancellable, onLine, state);
}

void readMoreError(State* state);

void onErrorBytes(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* state = static_cast<State*>(data);
  gsize size = 0;
  const char* chunk = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (error != nullptr || size == 0) {
    if (error != nullptr) g_error_free(error);
    if (bytes != nullptr) g_bytes_unref(bytes);
    state->errClosed = true;
    state->checkEnded();
    return;
  }
  // Only the last part matters for an alert; keep the buffer bounded for a chatty backend.
  state->err.append(chunk, size);
  if (state->err.size() > 65536) state->err.erase(0, state->err.size() - 65536);
  g_bytes_unref(bytes);
  readMoreError(state);
}

void readMoreError(State* state) {
  g_input_stream_read_bytes_async(g_subprocess_get_stderr_pipe(state->process), 4096, G_PRIORITY_DEFAULT,
                                  state->cancellable, onErrorBytes, state);
}

void onExited(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  if (error != nullptr) g_error_free(error);
  auto* state = static_cast<State*>(data);
  state->exited = true;
  state->checkEnded();
}

void dieWithParent(gpointer) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may already have gone between fork and prctl.
  if (::getppid() == 1) ::_exit(1);
}

}  // namespace

BackendProcess::BackendProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackendProcess::~BackendProcess() { stop(); }

std::variant<std::unique_ptr<BackendProcess>, FatalAlert> BackendProcess::start(const LaunchPlan& plan,
                                                                                BackendEvents events) {
  auto state = std::make_unique<State>();
  state->events = std::move(events);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  std::vector<std::string> envText;
  for (const auto& [name, value] : plan.environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  g_subprocess_launcher_set_environ(launcher, envp.data());
  g_subprocess_launcher_set_child_setup(launcher, dieWithParent, nullptr, nullptr);

  std::vector<std::string> argText{plan.executable};
  argText.insert(argText.end(), plan.arguments.begin(), plan.arguments.end());
  std::vector<const char*> argv;
  for (const auto& arg : argText) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  state->process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (state->process == nullptr) {
    FatalAlert alert{"Failed to Start Quorvel Setup", error != nullptr ? error->message : "unknown error"};
    if (error != nullptr) g_error_free(error);
    return alert;
  }

  state->cancellable = g_cancellable_new();
  state->out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(state->process));
  g_data_input_stream_set_newline_type(state->out, G_DATA_STREAM_NEWLINE_TYPE_ANY);
  readNextLine(state.get());
  readMoreError(state.get());
  g_subprocess_wait_async(state->process, state->cancellable, onExited, state.get());
  return std::make_unique<BackendProcess>(std::move(state));
}

int BackendProcess::pid() const {
  const char* id = g_subprocess_get_identifier(state_->process);
  return id != nullptr ? std::atoi(id) : -1;
}

void BackendProcess::stop() {
  if (!state_ || state_->process == nullptr) return;
  GSubprocess* process = state_->process;
  state_->reported = true;                                      // an end we asked for is not a failure to report
  if (g_subprocess_get_identifier(process) == nullptr) return;  // already reaped
  g_subprocess_send_signal(process, SIGTERM);
  auto waitUntilGone = [process](std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_subprocess_get_identifier(process) != nullptr && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  waitUntilGone(std::chrono::seconds(3));
  if (g_subprocess_get_identifier(process) != nullptr) {
    g_subprocess_force_exit(process);
    waitUntilGone(std::chrono::seconds(2));
  }
}

}  // namespace quorvel::setup
