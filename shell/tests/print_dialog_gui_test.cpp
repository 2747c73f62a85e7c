// The engine's print dialog on a private display: it opens, answers, and a print runs.
#include <gtk/gtk.h>
#include <unistd.h>
#include <cstring>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/print.hpp"
#include "support/gui_session.hpp"
#include "support/test_support.hpp"

namespace vantor::print {
namespace {

namespace fs = std::filesystem;

// Returns the visible print dialog among the top-level windows, or null if there is none; if
// several match, the last one in the list wins. Only the list is freed, not the windows in it.
GtkDialog* find_print_dialog() {
  GList* tops = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    // The match is on the exact runtime type name, so a subclass of that dialog type would not be
    // found.
    if (std::strcmp(G_OBJECT_TYPE_NAME(l->data), "GtkPrintUnixDialog") == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_DIALOG(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

// Depth-first search that returns the first tree view at or below w. Widgets that are not
// containers end their branch, and the `!found` loop condition stops the search at the first hit.
GtkTreeView* find_tree_view(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w)) return GTK_TREE_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkTreeView* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_tree_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Runs the default main context one non-blocking iteration at a time, sleeping 2 ms between
// checks, until done() is true or the limit passes; false means it timed out. done() is checked
// before the clock, so a condition that is already true returns true even with a zero limit, and a
// condition that is never true just pumps events for the whole limit.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

class PrintDialog : public ::testing::Test {
 protected:
  // Points the whole process at the session's private display and bus, and gives it a temporary
  // home with XDG config, data and cache under it. It forces X11 by clearing the Wayland
  // variables, and sets the WebKit and GL variables before gtk_init_check reads the environment.
  static void SetUpTestSuite() {
    auto& session = test::GuiSession::get();
    setenv("DISPLAY", session.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
    setenv("HOME", home().path().c_str(), 1);
    // The file printer writes into the working directory.
    ASSERT_EQ(chdir(home().path().c_str()), 0);
    setenv("XDG_CONFIG_HOME", (home().path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home().path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home().path() / "cache").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // One temporary directory serves the whole suite: a function-local static, created on the first
  // call and kept until the program exits.
  static test::TempDir& home() {
    static test::TempDir dir;
    return dir;
  }

  // Each test gets a fresh window holding a web view with a one-paragraph page. SetUp waits up to
  // 30 s for the load to finish so the print sees a loaded page.
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_widget_show_all(window_);
    bool loaded = false;
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // needs.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }), &loaded);
    webkit_web_view_load_html(view_, "<p>printed page</p>", nullptr);
    ASSERT_TRUE(spin_until([&] { return loaded; }, std::chrono::seconds(30)));
    // The handler writes through a pointer to the local `loaded`, so it is disconnected by that
    // data pointer before the local goes out of scope.
    g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
  }
  void TearDown() override { gtk_widget_destroy(window_); }

  // Answers the dialogs from inside their own loops. Each check is a fresh one-shot
  // source: a source that is dispatching cannot run again inside a nested dialog loop.
  struct Answer {
    // The response that answer_dialog sends to the print dialog.
    explicit Answer(int r) : response(r) {}
    int response;
    bool seen = false;        // the print dialog was answered with `response`
    std::string follow_up;    // text of a message dialog that came after it
    // Id of the one timeout that is scheduled next; the destructor removes it so no callback runs
    // on an Answer whose stack frame is gone.
    guint pending = 0;
    // Counts wakes; at 50 ms each, more than 400 gives about 20 s before the print dialog is
    // cancelled.
    int ticks = 0;
    ~Answer() {
      if (pending != 0) g_source_remove(pending);
    }
  };
  // answer_dialog calls drive first on every wake and returns G_SOURCE_REMOVE on every path, so
  // exactly one fresh timeout is pending at a time until ~Answer removes it.
  static void drive(Answer* a) { a->pending = g_timeout_add(50, answer_dialog, a); }
  static gboolean answer_dialog(gpointer p) {
    auto* a = static_cast<Answer*>(p);
    drive(a);
    const bool give_up = ++a->ticks > 400;  // ~20 s
    GList* tops = gtk_window_list_toplevels();
    // The visible windows are copied and the GList freed before any dialog is answered.
    std::vector<GtkWidget*> shown;
    for (GList* l = tops; l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) shown.push_back(GTK_WIDGET(l->data));
    }
    g_list_free(tops);
    for (GtkWidget* w : shown) {
      // A message dialog comes first: its text is kept in follow_up (empty if the property is
      // null), it is cancelled, and this wake does nothing else.
      if (GTK_IS_MESSAGE_DIALOG(w)) {
        gchar* text = nullptr;
        g_object_get(w, "text", &text, nullptr);
        a->follow_up = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      }
    }
    GtkDialog* dialog = find_print_dialog();
    // No print dialog yet; the next wake looks again.
    if (dialog == nullptr) return G_SOURCE_REMOVE;
    // Once answered, a print dialog still showing is cancelled only if a follow-up was seen;
    // otherwise it is left alone.
    if (a->seen) {
      // Left open after a follow-up question was declined.
      if (!a->follow_up.empty()) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      return G_SOURCE_REMOVE;
    }
    // The time limit applies only before the dialog is answered.
    if (give_up) {
      gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      return G_SOURCE_REMOVE;
    }
    // OK needs a selected printer. If none is selected, the first row is selected and this wake
    // ends, so OK goes out on a later wake. If the list is empty, the retries go on until give_up
    // cancels.
    if (a->response == GTK_RESPONSE_OK) {
      GObject* printer = nullptr;
      g_object_get(dialog, "selected-printer", &printer, nullptr);
      if (printer == nullptr) {
        // Pick the first printer listed (the file printer on a machine without others).
        if (GtkTreeView* list = find_tree_view(GTK_WIDGET(dialog))) {
          GtkTreeIter it;
          if (gtk_tree_model_get_iter_first(gtk_tree_view_get_model(list), &it)) {
            gtk_tree_selection_select_iter(gtk_tree_view_get_selection(list), &it);
          }
        }
        return G_SOURCE_REMOVE;
      }
      // g_object_get hands back a reference for an object property, which is dropped here.
      g_object_unref(printer);
    }
    // Tests read seen == false as "no printer was offered".
    a->seen = true;
    gtk_dialog_response(dialog, a->response);
    return G_SOURCE_REMOVE;
  }

  // Runs the dialog and waits for its one answer.
  std::optional<fw::Status> print(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The callback owns copies of these shared pointers, so it stays valid even if it fires after
    // print has returned on a timeout.
    auto result = std::make_shared<std::optional<fw::Status>>();
    auto calls = std::make_shared<int>(0);
    run_print_dialog(view_, window_, [result, calls](fw::Status s) {
      ++*calls;
      *result = std::move(s);
    });
    // Gives nullopt if no answer comes within the limit. Otherwise it pumps the loop for one more
    // second so that a second answer would be counted.
    if (!spin_until([&] { return result->has_value(); }, limit)) return std::nullopt;
    // Nothing answers twice, not even once the job is released.
    spin_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(*calls, 1);
    return *result;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// A cancelled dialog is reported as a success status, not an error.
TEST_F(PrintDialog, CancelledDialogAnswersWithoutPrinting) {
  Answer a(GTK_RESPONSE_CANCEL);
  drive(&a);
  const auto st = print();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st);
  EXPECT_TRUE(a.seen);
}

// Once the dialog has been confirmed, the test searches the home directory for a non-empty file
// whose name begins with "output."; `rfind(..., 0) == 0` is a prefix test. The search gives up
// after 30 s, and any follow-up text goes into the failure message.
TEST_F(PrintDialog, ConfirmedDialogPrintsThePage) {
  Answer a(GTK_RESPONSE_OK);
  drive(&a);
  const auto st = print();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error();
  if (!a.seen) {
    GTEST_SKIP() << "no printer offered on this machine";
  }
  auto printed = [&] {
    for (const auto& e : fs::recursive_directory_iterator(home().path())) {
      if (e.path().filename().string().rfind("output.", 0) == 0 && fs::file_size(e.path()) > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(spin_until(printed, std::chrono::seconds(30))) << a.follow_up;
  EXPECT_EQ(a.follow_up, "");
}

TEST_F(PrintDialog, AFailedPrintAnswersItsError) {
  // The file printer cannot create its output here.
  const fs::path before = fs::current_path();
  // The working directory goes back before any assertion, so a failure does not leave later tests
  // running in /proc.
  ASSERT_EQ(chdir("/proc"), 0);
  Answer a(GTK_RESPONSE_OK);
  drive(&a);
  const auto st = print();
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(st) << "no answer";
  if (!a.seen) {
    GTEST_SKIP() << "no printer offered on this machine";
  }
  ASSERT_FALSE(*st);
  EXPECT_FALSE(st->error().empty());
}

// With no view and no window, the answer comes synchronously: st is checked right after the call
// without pumping any loop.
TEST(PrintDialogWithoutWebview, IsAnError) {
  std::optional<fw::Status> st;
  run_print_dialog(nullptr, nullptr, [&](fw::Status s) { st = std::move(s); });
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error(), "The main window has no webview to print.");
}

}  // namespace
}  // namespace vantor::print
