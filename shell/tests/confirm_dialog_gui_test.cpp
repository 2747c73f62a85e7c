// The dialog on a real X server (Xvfb), answered with real pointer and key input.
#include "src/confirm_dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
// After gtest: the X11 headers define macros such as None.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vantor {
namespace {

class Xvfb {
 public:
  // Starts the server with -displayfd and the pipe's write end, so Xvfb picks a free display
  // itself and writes its number followed by a newline. The parent reads that text one byte at a
  // time. For example, "99\n" becomes ":99". If pipe or fork fails, or nothing is read, display_
  // stays empty.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child never reads, and closing its copy of the read end leaves the parent as the only
      // reader.
      close(fds[0]);
      // It tries displays in use by others first and says so on stderr.
      if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
      // The descriptor is passed by number, which works because pipe() leaves both ends open
      // across exec.
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit skips the test binary's exit handlers in the forked
      // copy.
      _exit(127);
    }
    // Once the parent's write end is closed, an Xvfb that exits without writing makes read return
    // 0 instead of blocking forever.
    close(fds[1]);
    char buf[32] = {};
    size_t n = 0;
    // One byte of buf is kept back for the terminator written below.
    while (n < sizeof buf - 1) {
      const ssize_t r = read(fds[0], buf + n, 1);
      // End of file, an error or the newline ends the number, and the newline itself is not kept.
      if (r <= 0 || buf[n] == '\n') break;
      ++n;
    }
    close(fds[0]);
    buf[n] = '\0';
    // An empty result is left as an empty display(), which SetUpTestSuite treats as a failed
    // start.
    if (n > 0) display_ = std::string(":") + buf;
  }
  // Sends SIGTERM and then reaps the server with waitpid; nothing is done when fork failed.
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The one server for the whole suite, created in SetUpTestSuite and deleted in TearDownTestSuite.
Xvfb* g_xvfb = nullptr;

class ConfirmDialogOnX : public ::testing::Test {
 protected:
  // The order matters: the server must be up and DISPLAY set, WAYLAND_DISPLAY removed and GDK held
  // to x11 before gtk_init_check, so GTK connects to this Xvfb and not to a desktop session.
  static void SetUpTestSuite() {
    g_xvfb = new Xvfb();
    // An ASSERT inside SetUpTestSuite returns from it, so GTK is not initialised when Xvfb failed.
    ASSERT_FALSE(g_xvfb->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete g_xvfb;
    g_xvfb = nullptr;
  }
};

// State shared between the polling timeout in show and a test's act callback, passed to the
// timeout by address.
struct Answer {
  // Runs once the dialog is on screen; answers it (or not) with real input.
  std::function<void(GtkWidget* dialog)> act;
  GtkWidget* dialog = nullptr;
  // Counts 50 ms polls after the dialog was found; 300 of them are about 15 s.
  int ticks = 0;
  // Ensures act runs once, although the poll keeps firing until the dialog closes.
  bool acted = false;
};

// Returns the last toplevel dialog whose title equals title exactly, or null if there is none.
// g_strcmp0 accepts windows that have no title. Only the list is freed, not the windows in it.
GtkWidget* find_dialog(const char* title) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_DIALOG(w) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), title) == 0) found = w;
  }
  g_list_free(tops);
  return found;
}

// Walks depth first with gtk_container_forall, which also visits a container's internal children,
// such as a dialog's action area.
void collect_buttons(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(w)) out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer data) { collect_buttons(c, *static_cast<std::vector<GtkWidget*>*>(data)); },
        &out);
  }
}

// The message's labels outside the buttons, in order.
void collect_labels(GtkWidget* w, std::vector<GtkWidget*>& out) {
  // Labels inside buttons are skipped, so button text never counts as part of the message.
  if (GTK_IS_BUTTON(w)) return;
  if (GTK_IS_LABEL(w)) out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer data) { collect_labels(c, *static_cast<std::vector<GtkWidget*>*>(data)); },
        &out);
  }
}

// The message as the dialog shows it: its paragraphs, separated by an empty line.
std::string shown_text(GtkWidget* dialog) {
  std::vector<GtkWidget*> labels;
  collect_labels(dialog, labels);
  std::string out;
  for (GtkWidget* l : labels) {
    // Joins the labels with an empty line, so labels "A" and "B" give "A\n\nB", the form in which
    // kMessage is written.
    if (!out.empty()) out += "\n\n";
    out += gtk_label_get_text(GTK_LABEL(l));
  }
  return out;
}

GtkWidget* button_labelled(GtkWidget* dialog, const std::string& label) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(dialog, buttons);
  for (GtkWidget* b : buttons) {
    // Compares against the raw label as set, including any underscore; null is returned when no
    // button matches.
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l != nullptr && label == l) return b;
  }
  return nullptr;
}

void xdotool(const std::vector<std::string>& args) {
  // g_spawn_sync takes char**, hence the const_cast; the strings stay alive in args for the whole
  // call.
  std::vector<char*> argv{const_cast<char*>("xdotool")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Waited for, so no xdotool outlives the X server. It needs nothing from this
  // process to deliver its input, which the dialog handles once this returns.
  gint status = 0;
  g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
               nullptr);
  // A missing xdotool or a failed command fails the test without aborting it; args.front() names
  // the xdotool command that failed.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args.front();
}

// The X window id of the widget's GdkWindow, in decimal as xdotool expects; the widget must
// already be realised.
std::string xid_of(GtkWidget* w) { return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))); }

void click(GtkWidget* dialog, GtkWidget* button) {
  GtkAllocation a;
  gtk_widget_get_allocation(button, &a);
  int x = 0, y = 0;
  // The button's centre is translated into the dialog's coordinates, because mousemove --window
  // moves relative to the dialog's X window.
  gtk_widget_translate_coordinates(button, dialog, a.width / 2, a.height / 2, &x, &y);
  xdotool({"mousemove", "--window", xid_of(dialog), std::to_string(x), std::to_string(y), "click", "1"});
}

void press(GtkWidget* dialog, const std::string& key) {
  // windowfocus --sync waits until the dialog has the focus, and the key is sent after a further
  // 0.2 s.
  xdotool({"windowfocus", "--sync", xid_of(dialog), "sleep", "0.2", "key", key});
}

// Keys typed one after another, as a user would.
void press_keys(GtkWidget* dialog, const std::vector<std::string>& keys) {
  // --delay 50 puts 50 ms between the keys; the keys passed in are appended after these options.
  std::vector<std::string> args{"windowfocus", "--sync", xid_of(dialog), "sleep", "0.2", "key", "--delay", "50"};
  args.insert(args.end(), keys.begin(), keys.end());
  xdotool(args);
}

// Used both as the title passed to run_confirm_dialog and by find_dialog to locate the dialog.
constexpr const char* kTitle = "Change Vantor API endpoint?";
const std::string kMessage =
    "Vantor will send your signed-in account credentials and workspace data to:\n\nhttps://a.example\n\n"
    "Only continue if you configured this endpoint yourself.";

// Shows the dialog with `act` answering it; a dialog nobody answers within 15 s
// is closed and the test fails.
bool show(Answer& answer, const std::string& confirm = "Change endpoint", const std::string& cancel = "Keep current",
          void* parent = nullptr, const std::string& message = kMessage) {
  // run_confirm_dialog blocks, so the test acts from a 50 ms timeout that runs inside the dialog's
  // own main loop. &answer is the user data, so the source can be found and removed afterwards.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answer*>(data);
        GtkWidget* d = find_dialog(kTitle);
        // Until the dialog appears, polls do not count toward the 15 s limit.
        if (d == nullptr) return G_SOURCE_CONTINUE;
        if (++a->ticks > 300) {
          ADD_FAILURE() << "dialog was not answered";
          // GTK_RESPONSE_NONE closes the dialog, and the answer is then expected to be false.
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NONE);
          return G_SOURCE_REMOVE;
        }
        // Wait for it to be mapped and laid out before acting on it.
        if (!a->acted && gtk_widget_get_mapped(d) && a->ticks > 4) {
          a->acted = true;
          a->dialog = d;
          a->act(d);
        }
        return G_SOURCE_CONTINUE;
      },
      &answer);
  const bool result = run_confirm_dialog(parent, kTitle, message, confirm, cancel);
  // The source returns G_SOURCE_CONTINUE, and answer lives on the caller's stack, so every source
  // tied to it must be removed before show returns.
  while (g_source_remove_by_user_data(&answer)) {
  }
  // Let the destroyed dialog's events drain before the next test.
  while (gtk_events_pending()) gtk_main_iteration();
  return result;
}

TEST_F(ConfirmDialogOnX, ConfirmButtonAnswersTrue) {
  // Only act is given; the other fields keep their defaults.
  Answer a{[](GtkWidget* d) { click(d, button_labelled(d, "Change endpoint")); }};
  EXPECT_TRUE(show(a));
}

TEST_F(ConfirmDialogOnX, CancelButtonAnswersFalse) {
  Answer a{[](GtkWidget* d) { click(d, button_labelled(d, "Keep current")); }};
  EXPECT_FALSE(show(a));
}

// Return is expected not to confirm, so the dialog's default response cannot be the confirm
// button.
TEST_F(ConfirmDialogOnX, EscapeAndReturnDoNotConfirm) {
  Answer escape{[](GtkWidget* d) { press(d, "Escape"); }};
  EXPECT_FALSE(show(escape));
  Answer enter{[](GtkWidget* d) { press(d, "Return"); }};
  EXPECT_FALSE(show(enter));
}

TEST_F(ConfirmDialogOnX, TheKeyboardAnswersFromTheCancelButtonAndTabMovesBetweenTheButtons) {
  const struct {
    std::vector<std::string> keys;
    bool confirmed;
  } cases[] = {
      {{"space"}, false},
      {{"Return"}, false},
      {{"Escape"}, false},
      {{"Tab", "space"}, true},
      {{"Tab", "Tab", "space"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    // c is captured by reference, which holds because show returns before the loop moves on.
    Answer a{[&](GtkWidget* d) { press_keys(d, c.keys); }};
    EXPECT_EQ(show(a), c.confirmed);
  }
}

// The scroll area of the URL that does not fit, if the focus is on it; else null.
GtkWidget* focused_scroller(GtkWidget* dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  // The focused widget is a scrolled window only when the focus rests on the scroll area of the
  // URL.
  return GTK_IS_SCROLLED_WINDOW(focus) ? focus : nullptr;
}

TEST_F(ConfirmDialogOnX, ALongURLIsReachedByTabAfterTheButtonsAndScrollsByKeyboard) {
  std::string url = "https://api.example.com/";
  while (url.size() < 10240) url += "segment" + std::to_string(url.size() % 10);
  const std::string message = "Vantor will send your signed-in account credentials and workspace data to:\n\n" +
                              url + "\n\nOnly continue if you configured this endpoint yourself.";
  struct Watch {
    GtkWidget* dialog = nullptr;
    std::string focused_text;
    double scrolled = 0;
    int polls = 0;
  } watch;
  // Two Tabs move the focus past the two buttons to the URL, and Page_Down should then scroll it.
  Answer a{[&](GtkWidget* d) {
    watch.dialog = d;
    press_keys(d, {"Tab", "Tab", "Page_Down"});
    // The keys are handled once this returns: look for their effect, then leave with Escape.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          GtkWidget* scroller = focused_scroller(w->dialog);
          if (scroller != nullptr) {
            w->scrolled = gtk_adjustment_get_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)));
            std::vector<GtkWidget*> labels;
            collect_labels(scroller, labels);
            w->focused_text = labels.size() == 1 ? gtk_label_get_text(GTK_LABEL(labels.front())) : "";
          }
          // Polls until the URL has scrolled or 200 polls (about 10 s) pass, then closes with
          // Escape, so show returns false either way.
          if (w->scrolled <= 0 && ++w->polls < 200) return G_SOURCE_CONTINUE;
          press(w->dialog, "Escape");
          return G_SOURCE_REMOVE;
        },
        &watch);
  }};
  EXPECT_FALSE(show(a, "Change endpoint", "Keep current", nullptr, message));
  // Removes the watch source if the dialog closed before it fired, because watch lives on this
  // stack.
  while (g_source_remove_by_user_data(&watch)) {
  }
  EXPECT_TRUE(watch.focused_text == url) << "the focus was on \"" << watch.focused_text.substr(0, 60) << "\"";
  EXPECT_GT(watch.scrolled, 0);
}

TEST_F(ConfirmDialogOnX, ShowsTitleMessageAndPlainLabels) {
  std::string text, confirm_label, cancel_label;
  bool underline = true;
  Answer a{[&](GtkWidget* d) {
    text = shown_text(d);
    // The labels contain "_", which must show as written; a label used as a mnemonic would not be
    // found under this text.
    GtkWidget* ok = button_labelled(d, "Don\u2019t _open");
    GtkWidget* no = button_labelled(d, "Keep _current");
    if (ok != nullptr) underline = gtk_button_get_use_underline(GTK_BUTTON(ok));
    // Strings rather than bools, so a failure message names what was missing.
    confirm_label = ok != nullptr ? "found" : "";
    cancel_label = no != nullptr ? "found" : "";
    // Falls back to the cancel button so the dialog still closes when the confirm button is not
    // found.
    click(d, ok != nullptr ? ok : no);
  }};
  EXPECT_TRUE(show(a, "Don\u2019t _open", "Keep _current"));
  EXPECT_EQ(text, kMessage);
  EXPECT_EQ(confirm_label, "found");
  EXPECT_EQ(cancel_label, "found");
  EXPECT_FALSE(underline);  // "_" is shown, not a mnemonic
}

TEST_F(ConfirmDialogOnX, ParentedToTheGivenWindowAndNeverTwoAtOnce) {
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main_window);
  GtkWindow* transient_for = nullptr;
  bool second = true;
  Answer a{[&](GtkWidget* d) {
    transient_for = gtk_window_get_transient_for(GTK_WINDOW(d));
    // A second question is asked while the first is still on screen, and it must answer false
    // without opening a dialog of its own.
    second = run_confirm_dialog(nullptr, "Other", "m", "Yes", "No");
    click(d, button_labelled(d, "Keep current"));
  }};
  EXPECT_FALSE(show(a, "Change endpoint", "Keep current", main_window));
  EXPECT_EQ(transient_for, GTK_WINDOW(main_window));
  EXPECT_FALSE(second);
  // Destroyed so that this window does not remain among the toplevels seen by later tests.
  gtk_widget_destroy(main_window);
}

// Whether w is drawn inside the dialog's own window, not scrolled or pushed out of it.
bool within(GtkWidget* dialog, GtkWidget* w) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  // Fails when the two widgets share no toplevel; otherwise the widget's origin in dialog
  // coordinates and its size must lie within the dialog's allocation.
  if (!gtk_widget_translate_coordinates(w, dialog, 0, 0, &x, &y)) return false;
  return x >= 0 && y >= 0 && x + a.width <= gtk_widget_get_allocated_width(dialog) &&
         y + a.height <= gtk_widget_get_allocated_height(dialog);
}

TEST_F(ConfirmDialogOnX, ALongParagraphWrapsAndScrollsWhileTheRestStaysInView) {
  const std::string lead = "Vantor will send your signed-in account credentials and workspace data to:";
  const std::string tail = "Only continue if you configured this endpoint yourself.";
  // Two URL lengths are tried: 300 bytes, and 10240 bytes, which must scroll. A 500-character
  // cancel label also tests a very wide button.
  for (size_t length : {size_t(300), size_t(10240)}) {
    SCOPED_TRACE(length);
    std::string url = "https://api.example.com/";
    while (url.size() < length) url += "segment" + std::to_string(url.size() % 10);
    std::string label_cancel = std::string(500, 'k');
    int width = 0, height = 0, x = 0, y = 0;
    bool tail_in_view = false, lead_in_view = false, buttons_in_view = false;
    std::string text;
    Answer a{[&](GtkWidget* d) {
      gtk_window_get_size(GTK_WINDOW(d), &width, &height);
      gtk_window_get_position(GTK_WINDOW(d), &x, &y);
      text = shown_text(d);
      std::vector<GtkWidget*> labels;
      collect_labels(d, labels);
      // collect_labels keeps the order of the widgets, so the front label is the lead paragraph
      // and the back label is the tail.
      lead_in_view = !labels.empty() && within(d, labels.front());
      tail_in_view = !labels.empty() && within(d, labels.back());
      GtkWidget* ok = button_labelled(d, "Change endpoint");
      GtkWidget* no = button_labelled(d, label_cancel);
      // The null checks come first, because within needs real widgets.
      buttons_in_view = ok && no && within(d, ok) && within(d, no);
      click(d, ok);
    }};
    EXPECT_TRUE(show(a, "Change endpoint", label_cancel, nullptr, lead + "\n\n" + url + "\n\n" + tail));
    EXPECT_EQ(text, lead + "\n\n" + url + "\n\n" + tail);
    // On the 1024 x 768 screen, and wrapped to a readable width.
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + width, 1024);
    EXPECT_LE(y + height, 768);
    // The dialog must be no wider than 700 pixels, so the long URL has to wrap instead of widening
    // the dialog.
    EXPECT_LE(width, 700);
    EXPECT_TRUE(lead_in_view);
    EXPECT_TRUE(tail_in_view);
    EXPECT_TRUE(buttons_in_view);
  }
}

// Without any display nothing can be shown, and nothing is confirmed.
TEST(ConfirmDialogWithoutDisplay, AnswersFalse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, GTK never initialised
  // The child exits with 1 for a true answer and 0 for false; the result of gtk_init_check is
  // ignored, and it fails when no display is set.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        gtk_init_check(nullptr, nullptr);
        _exit(run_confirm_dialog(nullptr, "t", "m", "Yes", "No") ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantor
