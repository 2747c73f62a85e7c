/*
 * Starts a private Xvfb display and D-Bus session bus on first use, and runs the program under
 * test as a child bound to them in its own throwaway home. ShellProcess takes the session's
 * display and bus addresses, sends the child's output to a file in that home, and offers polling
 * of its JSONL log and of its exit status. Xvfb and the bus are sent SIGTERM at exit by an atexit
 * hook, and by the parent-death signal if the test program dies. seed_fixture_root lays out an
 * allowed root folder and a log holding one entry whose message is the checks string.
 */
#include "support/gui_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantor::test {
namespace {

// Never destroyed: the exit handler that ends the children runs after static destructors.
std::vector<pid_t>& children() {
  static auto* c = new std::vector<pid_t>();
  return *c;
}

void kill_children() {
  // Sends SIGTERM only and does not wait for the children to end.
  for (pid_t p : children()) kill(p, SIGTERM);
}

// Starts argv with stdout on a pipe; gives the pid and the read end.
pid_t spawn_with_pipe(const std::vector<std::string>& argv, int& read_fd, int child_fd_for_pipe) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    // However the test program ends, its display and bus end with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // In the child the read end is closed and the write end moved onto child_fd_for_pipe (3 for
    // Xvfb's -displayfd, 1 for dbus-daemon's --print-address); when the pipe already has that
    // number no dup is needed.
    if (fds[0] != child_fd_for_pipe) close(fds[0]);
    if (fds[1] != child_fd_for_pipe) {
      dup2(fds[1], child_fd_for_pipe);
      close(fds[1]);
    }
    const int devnull = open("/dev/null", O_RDWR);
    // stdout goes to /dev/null unless it is the pipe; stderr always does.
    if (child_fd_for_pipe != 1) dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // execvp searches PATH; on failure the child exits 127, the parent reads EOF and gets an empty
    // line.
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent closes its write end so that read_line sees EOF once the child closes its own.
  close(fds[1]);
  read_fd = fds[0];
  return pid;
}

// Reads one byte at a time until a newline, EOF or error and returns the text without the newline;
// it blocks until the child writes.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

GuiSession& GuiSession::get() {
  // A function-local static: the first call starts the display and bus, and if the constructor
  // throws, the next call tries again.
  static GuiSession session;
  return session;
}

GuiSession::GuiSession() {
  // Registered before any child is started, so every child pushed below is covered.
  std::atexit(kill_children);
  int fd = -1;
  // -noreset: by default the server resets when its last client leaves, and a shell that
  // starts meanwhile finds no display.
  const pid_t xvfb = spawn_with_pipe(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset"}, fd, 3);
  children().push_back(xvfb);
  // Xvfb writes its display number and a newline to fd 3, for example "99\n", which gives ":99";
  // an empty read leaves ":" and throws.
  display_ = ":" + read_line(fd);
  close(fd);
  if (display_ == ":") throw std::runtime_error("Xvfb did not start");

  // A bus that activates no services: nothing on it outlives the test (no accessibility bus).
  static const char kBusConfig[] =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  // The config file is named after this process's pid, so test programs running side by side do
  // not share one; it is removed once the bus has printed its address.
  const std::string config = (std::filesystem::temp_directory_path() /
                              ("vantor-test-bus-" + std::to_string(getpid()) + ".conf")).string();
  write_file(config, kBusConfig);
  const pid_t bus = spawn_with_pipe({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, fd, 1);
  children().push_back(bus);
  bus_ = read_line(fd);
  close(fd);
  std::filesystem::remove(config);
  if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

std::string GuiSession::output_of(const std::string& command) const {
  // stderr is discarded; the result is the command's stdout, or empty if popen fails.
  const std::string line = "DISPLAY=" + display_ + " " + command + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(line.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

bool GuiSession::screenshot(const std::filesystem::path& png) const {
  const std::string cmd = "DISPLAY=" + display_ + " import -window root '" + png.string() + "' 2>/dev/null";
  // True only when the screenshot command exits with 0.
  return std::system(cmd.c_str()) == 0;
}

// Asks the window to close the way a window manager does, with a WM_DELETE_WINDOW client message,
// and only if the window lists that protocol; otherwise nothing is sent and false is returned.
// Each call opens and closes its own connection, and XSync flushes the event before closing.
bool GuiSession::request_close(unsigned long xid) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom* offered = nullptr;
  int count = 0;
  bool takes_it = false;
  if (XGetWMProtocols(d, Window(xid), &offered, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_it = takes_it || offered[i] == delete_window;
    XFree(offered);
  }
  bool sent = false;
  if (takes_it) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(xid);
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    // data.l[0] holds the protocol atom, data.l[1] the timestamp.
    ev.xclient.data.l[0] = long(delete_window);
    ev.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(d, Window(xid), False, NoEventMask, &ev) != 0;
    XSync(d, False);
  }
  XCloseDisplay(d);
  return sent;
}

ShellProcess::ShellProcess(const std::string& binary, std::map<std::string, std::optional<std::string>> env,
                           std::vector<std::string> args,
                           const std::function<void(const std::filesystem::path& home)>& prepare) {
  GuiSession& session = GuiSession::get();
  const auto home = home_.path();
  // prepare runs before the fork, so whatever it writes into the home exists when the child
  // starts.
  if (prepare) prepare(home);
  // Defaults for the child; a nullopt value means the variable is unset in the child.
  std::map<std::string, std::optional<std::string>> vars = {
      {"DISPLAY", session.display()},
      {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      // Test harness only: WebKit's sandbox cannot run as root, and software GL has no compositing.
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
  };
  // Caller entries win over the defaults, including nullopt to unset one.
  for (auto& [k, v] : env) vars[k] = v;
  const std::string out_path = (home / "shell-output.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    for (const auto& [k, v] : vars) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    // Truncated at each start; output() reads this same file.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(home.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does not search PATH, so binary must be a path; on failure the child exits 127.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

ShellProcess::~ShellProcess() {
  // Only a child not yet reaped is killed with SIGKILL and waited for.
  if (pid_ > 0 && !poll_exit()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<nlohmann::json> ShellProcess::log_entries() const {
  std::vector<nlohmann::json> out;
  // Each call rereads the whole log and skips lines that do not parse, such as one still being
  // written.
  std::ifstream in(log_file());
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> ShellProcess::wait_for_entry(const std::function<bool(const nlohmann::json&)>& pred,
                                                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at after the last read of the log: an entry written just before the end counts.
    const bool ended = poll_exit().has_value();
    for (const auto& e : log_entries()) {
      if (pred(e)) return e;
    }
    // Entries can no longer appear once the child has ended, so the wait stops early.
    if (ended) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<int> ShellProcess::poll_exit() const {
  // The mutex guards the cached status; waitpid succeeds only once per child, so later calls
  // return the cached value. Death by a signal maps to 128 plus its number, for example SIGKILL
  // gives 137.
  std::lock_guard lock(status_mutex_);
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Polls every 20 ms; a zero timeout checks exactly once.
    if (auto st = poll_exit()) return st;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ShellProcess::output() const {
  try {
    // Empty when the output file cannot be read.
    return read_file(home_.path() / "shell-output.log");
  } catch (...) {
    return {};
  }
}

fs::path seed_fixture_root(const fs::path& home, const std::string& checks, const std::optional<std::string>& detail) {
  const fs::path root = home / "root";
  fs::create_directories(root);
  const fs::path data = home / "data" / "com.vantor.docs";
  fs::create_directories(data / "diagnostics");
  // Overwrites both files: roots lists only the new root folder, and the log starts over with a
  // single entry whose detail is the given text or else the root path.
  write_file(data / "allowed-folder-roots.json", json({{"migrated", true}, {"roots", {root.string()}}}).dump(2));
  write_file(data / "diagnostics" / "desktop-runtime.jsonl",
             json({{"tsMs", 1}, {"level", "info"}, {"area", "fixture-setup"}, {"message", checks},
                   {"detail", detail.value_or(root.string())}}).dump() + "\n");
  return root;
}

}  // namespace vantor::test
