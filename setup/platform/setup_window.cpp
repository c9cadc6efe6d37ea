#include "platform/setup_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "launch_plan.h"
#include "platform/backend_process.h"

extern char** environ;

namespace quorvel::setup {
namespace {

constexpr const char* kWindowTitle = "quorvel \xE2\x80\x94 Ruderoziv IRU Rerur";

constexpr const char* kPlaceholderPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%;background:#271C30;color:#F7F1E8;"
    "font-family:system-ui,-apple-system,sans-serif;}"
    "body{display:flex;align-items:center;justify-content:center;text-align:center;}"
    "h1{font-weight:500;font-size:22px;margin:0 0 8px}p{margin:0;opacity:.8}"
    "</style></head><body><div><h1>Quorvel Setup</h1><p>Starting the installer\xE2\x80\xA6</p></div></body></html>";

struct App {
  std::filesystem::path resources;
  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  std::unique_ptr<BackendProcess> backend;
  bool alertShown = false;
  int exitStatus = 0;
};

void quit(App& app) {
  if (app.backend) app.backend->stop();
  gtk_main_quit();
}

void showFatalAlert(App& app, const FatalAlert& alert) {
  if (app.alertShown) return;
  app.alertShown = true;
  app.exitStatus = 1;
  std::fprintf(stderr, "%s: %s\n", alert.title.c_str(), alert.text.c_str());
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  // A non-blocking modal: the main loop keeps running (signals still quit the app).
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, gint, gpointer data) { quit(*static_cast<App*>(data)); }), &app);
  gtk_widget_show_all(dialog);
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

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
  events.ready = [&app](const std::string& address) { webkit_web_view_load_uri(app.webView, address.c_str()); };
  events.failed = [&app](const FatalAlert& alert) { showFatalAlert(app, alert); };
  auto started = BackendProcess::start(std::get<LaunchPlan>(plan), std::move(events));
  if (auto* alert = std::get_if<FatalAlert>(&started)) {
    showFatalAlert(app, *alert);
    return;
  }
  app.backend = std::move(std::get<std::unique_ptr<BackendProcess>>(started));
}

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
  gtk_init(&argc, &argv);
  App app;
  app.resources = resources;

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1100, 760);
  g_signal_connect(app.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     quit(*static_cast<App*>(data));
                     return TRUE;
                   }),
                   &app);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(app.window), accel);
  g_object_unref(accel);

  app.webView = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(app.webView);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(app.webView, &clear);
  webkit_web_view_load_html(app.webView, kPlaceholderPage, nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildMenuBar(app, accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(app.webView), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(app.window), box);
  gtk_widget_show_all(app.window);

  auto onSignal = +[](gpointer data) -> gboolean {
    quit(*static_cast<App*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, onSignal, &app);
  g_unix_signal_add(SIGINT, onSignal, &app);
  g_idle_add_once([](gpointer data) { startInstallerBackend(*static_cast<App*>(data)); }, &app);

  gtk_main();
  app.backend.reset();
  return app.exitStatus;
}

}  // namespace quorvel::setup
