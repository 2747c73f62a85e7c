/*
 * Tests folder choice through the desktop portal and, without one, through the toolkit's own
 * chooser. FakePortal owns the portal's bus name on the test's private session bus, serves
 * OpenFile from its own thread and main context, records each request, and answers with a Response
 * signal chosen by its Answer. FolderPickerTest points the session bus, HOME and XDG_DATA_HOME at
 * the test session and a temporary folder, and reads the diagnostics log for picker entries.
 * FolderPickerGuiTest adds the X display and the toolkit, running the chooser on a worker while
 * the main thread iterates the default context and drives any dialog. The fixture's environment
 * must be set before a FakePortal is made, since it connects at construction.
 */
#include "src/folders/folder_picker.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/gui_session.hpp"
#include "support/test_support.hpp"

// Last: the X11 headers define macros such as None and Status.
#include <gdk/gdkx.h>

namespace vantor {
namespace {
using namespace test::files;

// Only what the chooser uses: OpenFile and the read-only version property that on_get serves.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// A stand-in for the desktop portal on the test's private bus, served from its
// own thread. `answer` says what it does with a request.
class FakePortal {
 public:
  // Choose answers with the URI; Cancel answers with code 1 and no URIs; Vanish drops the bus name
  // and never answers; SpoofThenChoose first sends /etc from a second connection, then the real
  // answer.
  enum class Answer { Choose, Cancel, Vanish, SpoofThenChoose };
  struct Request {
    std::string parent, title, token;
    // Defaults opposite to what a folder request should send, so an omitted option shows up in the
    // assertions.
    bool directory = false, multiple = true;
  };

  FakePortal(Answer answer, std::string chosen_uri, guint32 version = 3)
      : answer_(answer), uri_(std::move(chosen_uri)), version_(version) {
    // A private context, so the portal dispatches even while the main thread iterates nothing.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    // ready is captured by reference; the constructor waits on it at its end, so it outlives its
    // use in the thread.
    thread_ = std::thread([this, &ready] {
      // Made thread default first, so both connections made below dispatch their callbacks in
      // context_ on this thread.
      g_main_context_push_thread_default(context_);
      bus_ = connect();
      // A second connection with its own unique name, so its signals come from a sender that does
      // not own the portal name.
      spoofer_ = connect();
      g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE: the name is taken at once or not at all.
      g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      // Signalled only after the RequestName reply, so the constructor returns with the name
      // already requested.
      ready.set_value();
      g_main_loop_run(loop_);
      // Reached after the destructor quits the loop; the connections are closed and released on
      // the thread that made them.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_dbus_connection_close_sync(spoofer_, nullptr, nullptr);
      g_object_unref(bus_);
      g_object_unref(spoofer_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~FakePortal() {
    // Scheduled into context_, so the quit runs on the portal thread and g_main_loop_run there
    // returns.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Returns a copy under the lock, as on_call appends from the portal thread.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static GDBusConnection* connect() {
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A new connection each call instead of the shared one, so bus_ and spoofer_ get distinct
    // unique names; the address is read from the environment at that moment.
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GError**, gpointer self) {
    // The interface declares one property, so every get answers with version_.
    return g_variant_new_uint32(static_cast<FakePortal*>(self)->version_);
  }
  // Sends Response to the caller alone on the request path; code 0 with a "uris" list when uri is
  // set, otherwise the code by itself. The flush puts it on the wire before the caller's next
  // step.
  static void respond(GDBusConnection* from, const char* to, const std::string& path, guint32 code,
                      const std::string& uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!uri.empty()) {
      const char* uris[] = {uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    g_dbus_connection_emit_signal(from, to, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    Request req;
    const char *parent = nullptr, *title = nullptr;
    g_autoptr(GVariant) options = nullptr;
    // The &s strings point into params and are copied into req at once.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    req.parent = parent;
    req.title = title;
    const char* token = nullptr;
    // No handle_token leaves token empty and the path ending in "/", which the first test rejects.
    if (g_variant_lookup(options, "handle_token", "&s", &token)) req.token = token;
    gboolean b;
    if (g_variant_lookup(options, "directory", "b", &b)) req.directory = b;
    if (g_variant_lookup(options, "multiple", "b", &b)) req.multiple = b;
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(req);
    }
    // The request path from the caller's unique name without its colon and with dots as
    // underscores: ":1.42" becomes "1_42", giving ".../request/1_42/<token>".
    std::string unique = sender + 1;
    std::replace(unique.begin(), unique.end(), '.', '_');
    const std::string path = "/org/freedesktop/portal/desktop/request/" + unique + "/" + req.token;
    // Sent before the method returns, so a caller already listening on the path sees the fake
    // answer first.
    if (self->answer_ == Answer::SpoofThenChoose) respond(self->spoofer_, sender, path, 0, "file:///etc");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // Flushed so the handle reply reaches the caller before the Response that follows.
    g_dbus_connection_flush_sync(self->bus_, nullptr, nullptr);
    switch (self->answer_) {
      case Answer::Choose:
      case Answer::SpoofThenChoose:
        respond(self->bus_, sender, path, 0, self->uri_);
        break;
      case Answer::Cancel:
        respond(self->bus_, sender, path, 1, "");
        break;
      case Answer::Vanish:
        // Asynchronous, since this handler runs on the same loop; no Response ever comes, so the
        // caller must notice the owner leaving.
        g_dbus_connection_call(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        break;
    }
  }

  Answer answer_;
  std::string uri_;
  guint32 version_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusConnection* spoofer_ = nullptr;
  std::thread thread_;
  // Guards requests_ only; the other fields are set before the thread starts or used only on it.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

class FolderPickerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: the bus address is set before tmp exists, and base
  // before the HOME and XDG_DATA_HOME paths built from it.
  FolderPickerTest()
      : bus_env("DBUS_SESSION_BUS_ADDRESS", test::GuiSession::get().bus_address()),
        base(fs::canonical(tmp.path())),
        home_env("HOME", (base / "home").string()),
        data_env("XDG_DATA_HOME", (base / "data").string()) {
    // chosen/sub serves the nested-root test; home must exist to be picked.
    fs::create_directories(base / "chosen" / "sub");
    fs::create_directories(base / "home");
  }
  std::string uri_of(const fs::path& p) {
    g_autofree char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    return uri;
  }
  std::vector<std::pair<std::string, std::string>> picker_log() {
    std::vector<std::pair<std::string, std::string>> out;
    // Only folder-picker entries are kept, as "level message" with their detail or "null";
    // unparseable lines are skipped.
    std::ifstream in(base / "data" / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded() || entry["area"] != "folder-picker") continue;
      out.emplace_back(entry["level"].get<std::string>() + " " + entry["message"].get<std::string>(),
                       entry["detail"].is_string() ? entry["detail"].get<std::string>() : "null");
    }
    return out;
  }
  // No window and no event loop: the portal is all there is.
  FolderPickerHost headless;
  ScopedEnv bus_env;
  TempDir tmp;
  fs::path base;
  ScopedEnv home_env, data_env;
};

TEST_F(FolderPickerTest, ThePortalIsAskedForOneFolderAndItsAnswerIsTheLocalPath) {
  FakePortal portal(FakePortal::Answer::Choose, uri_of(base / "chosen"));
  // The parent string and title reach the portal exactly as passed in.
  auto result = choose_folder_with_portal("x11:1a2b", "Select Vantor workspace folder");
  EXPECT_EQ(result.outcome, ChooserOutcome::Chosen);
  EXPECT_EQ(result.path, (base / "chosen").string());
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].parent, "x11:1a2b");
  EXPECT_EQ(requests[0].title, "Select Vantor workspace folder");
  EXPECT_TRUE(requests[0].directory);
  EXPECT_FALSE(requests[0].multiple);
  EXPECT_FALSE(requests[0].token.empty());
}

// Cancel, a vanished portal and a non-file URI all count as cancelled; a version 2 portal gets no
// request at all, and with no portal left the chooser is unavailable.
TEST_F(FolderPickerTest, PortalOutcomes) {
  {
    FakePortal portal(FakePortal::Answer::Cancel, "");
    EXPECT_EQ(choose_folder_with_portal("", "t").outcome, ChooserOutcome::Cancelled);
  }
  {
    FakePortal portal(FakePortal::Answer::Vanish, "");
    EXPECT_EQ(choose_folder_with_portal("", "t").outcome, ChooserOutcome::Cancelled)
        << "a portal that goes away ends the wait";
  }
  {
    FakePortal portal(FakePortal::Answer::Choose, "https://example.invalid/folder");
    EXPECT_EQ(choose_folder_with_portal("", "t").outcome, ChooserOutcome::Cancelled);
  }
  {
    // The FileChooser interface gained its directory option in version 3.
    FakePortal portal(FakePortal::Answer::Choose, uri_of(base / "chosen"), /*version=*/2);
    EXPECT_EQ(choose_folder_with_portal("", "t").outcome, ChooserOutcome::Unavailable)
        << "a portal without folder choice would offer files";
    EXPECT_TRUE(portal.requests().empty());
  }
  EXPECT_EQ(choose_folder_with_portal("", "t").outcome, ChooserOutcome::Unavailable) << "no portal";
}

TEST_F(FolderPickerTest, AnAnswerFromAnyoneButThePortalIsIgnored) {
  // The spoofed /etc answer comes first; the result must still be the real portal's folder.
  FakePortal portal(FakePortal::Answer::SpoofThenChoose, uri_of(base / "chosen"));
  auto result = choose_folder_with_portal("", "t");
  EXPECT_EQ(result.outcome, ChooserOutcome::Chosen);
  EXPECT_EQ(result.path, (base / "chosen").string());
}

TEST_F(FolderPickerTest, PickingAddsTheFolderAsARootEvenTheHomeFolder) {
  AllowedFolderRootsState state;
  // Set so the written file must carry the flag unchanged.
  state.migrated = true;
  state.roots_file = base / "data" / "allowed-folder-roots.json";
  {
    FakePortal portal(FakePortal::Answer::Choose, uri_of(base / "home"));
    EXPECT_EQ(pick_folder(headless, state), (base / "home").string());
  }
  EXPECT_EQ(state.roots, std::vector<fs::path>{base / "home"});
  const std::string written = read_file(*state.roots_file);
  EXPECT_EQ(written, serialize_allowed_roots({true, {(base / "home").string()}}))
      << "the migrated flag is written as it is";
  {
    FakePortal portal(FakePortal::Answer::Choose, uri_of(base / "home"));
    // Picking the same folder again must add no second root and leave the file's content as it
    // was.
    EXPECT_EQ(pick_folder(headless, state), (base / "home").string());
  }
  EXPECT_EQ(state.roots.size(), 1u);
  EXPECT_EQ(read_file(*state.roots_file), written);
  const std::string home = (base / "home").string();
  EXPECT_EQ(picker_log(), (std::vector<std::pair<std::string, std::string>>{
                              {"info Opening folder picker", "null"},
                              {"info Folder picker approved root", home},
                              {"info Opening folder picker", "null"},
                              {"info Folder picker approved root", home}}));
}

TEST_F(FolderPickerTest, CancellingChangesNothing) {
  AllowedFolderRootsState state;
  state.roots_file = base / "data" / "allowed-folder-roots.json";
  FakePortal portal(FakePortal::Answer::Cancel, "");
  EXPECT_EQ(pick_folder(headless, state), std::nullopt);
  EXPECT_TRUE(state.roots.empty());
  // A cancel must not even create the roots file.
  EXPECT_FALSE(fs::exists(*state.roots_file));
  EXPECT_EQ(picker_log(), (std::vector<std::pair<std::string, std::string>>{
                              {"info Opening folder picker", "null"},
                              {"info Folder picker cancelled", "null"}}));
}

TEST_F(FolderPickerTest, AChosenPathThatIsNoFolderIsAnsweredButRefused) {
  AllowedFolderRootsState state;
  state.roots_file = base / "data" / "allowed-folder-roots.json";
  std::ofstream(base / "file.txt") << "x";
  EXPECT_EQ(accept_picked_folder(state, (base / "file.txt").string()), (base / "file.txt").string());
  // The path is returned even when refused; the invalid byte 0xFF becomes U+FFFD in both the
  // answer and the log.
  EXPECT_EQ(accept_picked_folder(state, "/missing/\xFF"), "/missing/\xEF\xBF\xBD");
  EXPECT_TRUE(state.roots.empty());
  EXPECT_FALSE(fs::exists(*state.roots_file));
  EXPECT_EQ(picker_log(), (std::vector<std::pair<std::string, std::string>>{
                              {"warn Folder picker returned an inaccessible root", (base / "file.txt").string()},
                              {"warn Folder picker returned an inaccessible root", "/missing/\xEF\xBF\xBD"}}));
}

TEST_F(FolderPickerTest, PickingAFolderWithinARootAddsItAsAnotherRoot) {
  AllowedFolderRootsState state;
  state.roots = {base / "chosen"};
  // sub/.. resolves to chosen, already a root, so nothing is added; sub itself lies within it yet
  // is added as its own root.
  EXPECT_EQ(accept_picked_folder(state, (base / "chosen" / "sub" / "..").string()),
            (base / "chosen" / "sub" / "..").string());
  EXPECT_EQ(state.roots, std::vector<fs::path>{base / "chosen"}) << "equal after canonicalising";
  accept_picked_folder(state, (base / "chosen" / "sub").string());
  EXPECT_EQ(state.roots, (std::vector<fs::path>{base / "chosen", base / "chosen" / "sub"}));
}

// The toolkit on the private display, driven from this (the main) thread while
// the chooser waits on a worker, as the command does.
class FolderPickerGuiTest : public FolderPickerTest {
 protected:
  FolderPickerGuiTest()
      : display_env("DISPLAY", test::GuiSession::get().display()),
        backend_env("GDK_BACKEND", "x11"),
        no_a11y_env("NO_AT_BRIDGE", "1") {
    // Static, so the toolkit is initialised once per process and later fixtures reuse that result.
    static const bool initialised = gtk_init_check(nullptr, nullptr);
    if (!initialised) throw std::runtime_error("no display");
    // The toolkit shares the session bus, which would raise SIGTERM in this
    // process when the private bus ends at exit.
    // Kept for the process's life, so every later user gets this very connection.
    static GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared != nullptr) g_dbus_connection_set_exit_on_close(shared, FALSE);
    // The worker hands fn to the default context and blocks until it ran; task and done stay valid
    // on its stack because of that wait.
    host.run_on_main_sync = [](const std::function<void()>& fn) {
      std::promise<void> done;
      std::pair<const std::function<void()>*, std::promise<void>*> task{&fn, &done};
      g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
        auto* t = static_cast<decltype(task)*>(data);
        (*t->first)();
        t->second->set_value();
        return G_SOURCE_REMOVE;
      }, &task);
      done.get_future().wait();
    };
  }
  // Runs the chooser on a worker; `drive` is called on this thread meanwhile.
  std::optional<std::string> choose(const std::function<void()>& drive = [] {}) {
    // A separate thread, as choose_folder blocks until an answer while its toolkit work must run
    // here.
    auto answer = std::async(std::launch::async, [this] {
      return choose_folder(host, std::string(kFolderPickerTitle));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls without blocking; at most 60 seconds of driving before waiting on the answer alone.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      // Dispatches the worker's queued tasks and toolkit events, then lets drive act on whatever
      // dialog is up.
      g_main_context_iteration(nullptr, FALSE);
      drive();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answer.get();
  }
  static GtkWidget* find_chooser_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      // Matches a visible file chooser by exact title; with several, the last one listed wins.
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(w)), "Select Vantor workspace folder") == 0) {
        found = w;
      }
    }
    g_list_free(windows);
    return found;
  }
  ScopedEnv display_env, backend_env, no_a11y_env;
  FolderPickerHost host;
};

TEST_F(FolderPickerGuiTest, ThePortalIsParentedToTheCallingWindow) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  host.native_window = [window]() -> void* { return window; };
  char want[32];
  // The portal's X11 parent form: "x11:" and the window's XID in hex.
  std::snprintf(want, sizeof want, "x11:%lx", GDK_WINDOW_XID(gtk_widget_get_window(window)));
  FakePortal portal(FakePortal::Answer::Choose, uri_of(base / "chosen"));
  EXPECT_EQ(choose(), (base / "chosen").string());
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].parent, want);
  gtk_widget_destroy(window);
}

TEST_F(FolderPickerGuiTest, WithoutAPortalTheToolkitsChooserPicksAFolder) {
  // No native window and no fake portal, so the chooser falls back to the toolkit dialog.
  host.native_window = []() -> void* { return nullptr; };
  int step = 0;
  auto chosen = choose([&] {
    GtkWidget* dialog = find_chooser_dialog();
    if (dialog == nullptr) return;
    // Checks and sets the folder on the first call that finds the dialog.
    if (step == 0) {
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (base / "chosen").c_str());
    }
    // Accepts on the 40th call, some 200 ms later at 5 ms a round, giving the dialog time to take
    // the folder change.
    if (++step == 40) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(chosen, (base / "chosen").string());
}

TEST_F(FolderPickerGuiTest, WithoutAPortalClosingTheToolkitsChooserCancels) {
  host.native_window = []() -> void* { return nullptr; };
  int step = 0;
  auto chosen = choose([&] {
    GtkWidget* dialog = find_chooser_dialog();
    // Cancelling the toolkit dialog must give no folder.
    if (dialog != nullptr && ++step == 40) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(chosen, std::nullopt);
}

}  // namespace
}  // namespace vantor
