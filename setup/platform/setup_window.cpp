/*
 * Runs a GTK main loop around one window whose web view shows a placeholder first and a backend
 * process's page later. runSetupApplication builds the window and queues startInstallerBackend,
 * which plans and starts the process and ties its ready and failed events to the App that the
 * menu, signal and policy callbacks also work on. Ready ends the silence timer and loads the
 * backend's address; failures go to showFatalAlert, whose dismissal quits. Quitting goes through
 * quit, which stops the timer and the backend before the loop ends.
 */
#include "platform/setup_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "launch_plan.h"
#include "output_lines.h"
#include "placeholder_page.h"
#include "platform/backend_process.h"

extern char** environ;

namespace quorvel::setup {
namespace {

constexpr const char* kWindowTitle = "quorvel \xE2\x80\x94 Ruderoziv IRU Rerur";

// One App lives on the stack of runSetupApplication. The GTK, GLib and backend callbacks hold its
// bare address, so it must stay in place until the loop has ended.
struct App {
  std::filesystem::path resources;
  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  std::unique_ptr<BackendProcess> backend;
  std::string origin;                    // the backend's, once its ready line came; the view stays on it
  std::optional<std::string> noteShown;  // the standard error lines on the placeholder, once the note is up
  guint silenceTimer = 0;
  bool alertShown = false;
  int exitStatus = 0;
};

// Can be called again after the timer is gone: the id is reset to 0, so no source is removed
// twice.
void stopWaitingForReady(App& app) {
  if (app.silenceTimer != 0) g_source_remove(app.silenceTimer);
  app.silenceTimer = 0;
}

void quit(App& app) {
  stopWaitingForReady(app);
  if (app.backend) app.backend->stop();
  gtk_main_quit();
}

// Only the first alert counts: later ones return at once and are not even printed. Stopping the
// timer keeps showSilenceNote from changing the page behind the dialog.
void showFatalAlert(App& app, const FatalAlert& alert) {
  if (app.alertShown) return;
  app.alertShown = true;
  app.exitStatus = 1;
  stopWaitingForReady(app);
  std::fprintf(stderr, "%s: %s\n", alert.title.c_str(), alert.text.c_str());
  // GTK takes a printf format here, so the texts go in through "%s"; a percent sign in a message
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  // A non-blocking modal: the main loop keeps running (signals still quit the app).
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, gint, gpointer data) { quit(*static_cast<App*>(data)); }), &app);
  gtk_widget_show_all(dialog);
}

void showSilenceNote(App& app) {
  if (!app.backend) return;
  std::string lines = lastLines(app.backend->standardError(), kNoteErrorLines);
  // An empty optional never equals a string, so the first note appears even when there are no
  // lines. After that the page is loaded again only when the lines have changed, not on every
  // tick.
  if (lines == app.noteShown) return;
  app.noteShown = lines;
  webkit_web_view_load_html(app.webView, notAnsweringPage(lines).c_str(), nullptr);
  std::fprintf(stderr, "The installer has not answered yet.%s%s\n", lines.empty() ? "" : " Its last lines:\n",
               lines.c_str());
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

// Finding the data folder, planning and starting can each fail. Each failure shows the alert and
// returns before the timer is set, with app.backend still null, which quit allows for.
void startInstallerBackend(App& app) {
  std::filesystem::path runtimeDir;
  try {
    runtimeDir = runtimeDirectory();
  } catch (const std::exception& error) {
    showFatalAlert(app, {"Quorvel Could Not Be Installed", error.what()});
    return;
  }
  auto plan = planInstallerBackend(app.resources, runtimeDir, currentEnvironment());
  if (auto* alert = std::get_if<FatalAlert>(&plan)) {
    showFatalAlert(app, *alert);
    return;
  }
  BackendEvents events;
  events.ready = [&app](const std::string& address) {
    stopWaitingForReady(app);
    std::optional<std::string> origin = backendOrigin(address);
    if (!origin) {
      showFatalAlert(app, unsafeAddressAlert(address));
      return;
    }
    // Must be set before the load: decidePolicy compares the navigation with it, and while it is
    // empty only about:blank gets through.
    app.origin = *origin;
    webkit_web_view_load_uri(app.webView, address.c_str());
  };
  events.failed = [&app](const FatalAlert& alert) { showFatalAlert(app, alert); };
  auto started = BackendProcess::start(std::get<LaunchPlan>(plan), std::move(events));
  if (auto* alert = std::get_if<FatalAlert>(&started)) {
    showFatalAlert(app, *alert);
    return;
  }
  app.backend = std::move(std::get<std::unique_ptr<BackendProcess>>(started));
  // A backend that stays silent gets a note on the placeholder, kept up to date with its
  // standard error while the app goes on waiting.
  app.silenceTimer = g_timeout_add_seconds(
      static_cast<guint>(kBackendSilenceNote.count()),
      +[](gpointer data) -> gboolean {
        auto& app = *static_cast<App*>(data);
        showSilenceNote(app);
        // The first timer fires once and hands over to a repeating one: with a limit of 30 s the
        // note comes at about 30 s and is checked again at 31, 32 and so on. The new id must
        // replace the old one, because stopWaitingForReady has to remove the source that is still
        // live.
        app.silenceTimer = g_timeout_add_seconds(
            1,
            +[](gpointer data) -> gboolean {
              showSilenceNote(*static_cast<App*>(data));
              return G_SOURCE_CONTINUE;
            },
            data);
        return G_SOURCE_REMOVE;
      },
      &app);
}

// Keeps the view on the backend's origin (and on the placeholder before it is ready). A link the
// user follows elsewhere on the web opens in the user's browser; anything else goes nowhere.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto& app = *static_cast<App*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // HTML loaded without a base address counts as about:blank, so that is all the placeholder
    // needs before the backend is ready.
    const bool allowed = app.origin.empty() ? uri == "about:blank" : navigationOrigin(uri) == app.origin;
    if (allowed) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Requests for a new window come here too, even those for the backend's own origin; they never
  // open in the view.
  const bool web = uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
  if (web && webkit_navigation_action_is_user_gesture(action)) {
    gtk_show_uri_on_window(GTK_WINDOW(app.window), uri.c_str(), GDK_CURRENT_TIME, nullptr);
  }
  // Ignored even when the browser has taken the address, or the view would load it as well.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A key of 0 gives an item without a shortcut; other keys are combined with Ctrl. The action is a
// plain function pointer, so App reaches it as user data.
GtkWidget* menuItem(GtkWidget* menu, GtkAccelGroup* accel, const char* title, guint key, GCallback action, App& app) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(item, "activate", action, &app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void editingCommand(App& app, const char* command) { webkit_web_view_execute_editing_command(app.webView, command); }

GtkWidget* buildMenuBar(App& app, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* appMenu = submenu(bar, "Quorvel Setup");
  menuItem(appMenu, accel, "About Quorvel Setup", 0, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
             auto& app = *static_cast<App*>(data);
             gtk_show_about_dialog(GTK_WINDOW(app.window), "program-name", "Quorvel Setup", "version", "1.0.0",
                                   "comments", "Installs quorvel and its helpers.", nullptr);
           }),
           app);
  menuItem(appMenu, accel, "Quit Quorvel Setup", GDK_KEY_q,
           G_CALLBACK(+[](GtkMenuItem*, gpointer data) { quit(*static_cast<App*>(data)); }), app);
  GtkWidget* editMenu = submenu(bar, "Edit");
  menuItem(editMenu, accel, "Copy", GDK_KEY_c, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
             editingCommand(*static_cast<App*>(data), WEBKIT_EDITING_COMMAND_COPY);
           }),
           app);
  menuItem(editMenu, accel, "Paste", GDK_KEY_v, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
             editingCommand(*static_cast<App*>(data), WEBKIT_EDITING_COMMAND_PASTE);
           }),
           app);
  menuItem(editMenu, accel, "Select All", GDK_KEY_a, G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
             editingCommand(*static_cast<App*>(data), WEBKIT_EDITING_COMMAND_SELECT_ALL);
           }),
           app);
  GtkWidget* viewMenu = submenu(bar, "View");
  menuItem(viewMenu, accel, "Reload", GDK_KEY_r,
           G_CALLBACK(+[](GtkMenuItem*, gpointer data) { webkit_web_view_reload(static_cast<App*>(data)->webView); }),
           app);
  return bar;
}

}  // namespace

int runSetupApplication(int argc, char** argv, const std::filesystem::path& resources) {
  // Takes the options GTK knows out of argv, and ends the process itself when no display can be
  // opened.
  gtk_init(&argc, &argv);
  App app;
  app.resources = resources;

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1100, 760);
  g_signal_connect(app.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     quit(*static_cast<App*>(data));
                     // TRUE keeps GTK from destroying the window itself; the loop ends through
                     // quit instead.
                     return TRUE;
                   }),
                   &app);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(app.window), accel);
  // The window holds its own reference, so accel stays valid for buildMenuBar below.
  g_object_unref(accel);

  app.webView = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(app.webView);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(app.webView, &clear);
  g_signal_connect(app.webView, "decide-policy", G_CALLBACK(decidePolicy), &app);
  webkit_web_view_load_html(app.webView, startingPage().c_str(), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildMenuBar(app, accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(app.webView), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(app.window), box);
  gtk_widget_show_all(app.window);

  // GLib calls this from the main loop, not inside the signal handler, so quit is free to stop the
  // backend and use GTK.
  auto onSignal = +[](gpointer data) -> gboolean {
    quit(*static_cast<App*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, onSignal, &app);
  g_unix_signal_add(SIGINT, onSignal, &app);
  // Waits for the loop to run, so that an early failure can show its dialog and the quit after it
  // has a loop to end.
  g_idle_add_once([](gpointer data) { startInstallerBackend(*static_cast<App*>(data)); }, &app);

  gtk_main();
  // Done while App is whole: origin is declared after backend and would otherwise be destroyed
  // first, although the ready event writes to it.
  app.backend.reset();
  return app.exitStatus;
}

}  // namespace quorvel::setup
