// The sign-in listener's read loop over a real loopback connection: whatever bytes a
// client sends, then closes its side, the listener answers the success page exactly
// when the first line, as far as its cap, is the callback the judge accepts, and then
// hands on that payload and stops; otherwise the failure page, and it keeps listening.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "fuzz_support.hpp"
#include "src/oauth.hpp"

using namespace vantor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPath = "/auth/oauth/github/callback";
constexpr size_t kMaxLine = 2048;

struct Run {
  std::mutex mutex;
  std::optional<oauth::Json> payload;
  std::thread thread;
  uint16_t port = 0;
};

// A listener that serves until one callback has come: each input ends it.
Run& listener() {
  static Run* run = nullptr;
  if (run != nullptr && run->thread.joinable()) return *run;
  if (run == nullptr) run = new Run();
  auto bound = oauth::bind_oauth_loopback_listener();
  if (!bound) fuzz::fail("cannot bind the listener");
  run->port = bound->port;
  run->payload.reset();
  oauth::ListenerHooks hooks;
  hooks.emit_callback = [r = run](const oauth::Json& p) {
    std::lock_guard lock(r->mutex);
    r->payload = p;
  };
  oauth::ListenerLimits limits;
  limits.max_request_line = kMaxLine;
  oauth::Listener l{std::move(bound->socket), "github", kPath, std::move(hooks), limits};
  run->thread = std::thread([l = std::move(l)]() mutable { oauth::run_oauth_loopback_listener(std::move(l)); });
  return *run;
}

// The fuzzer's time-out alarm interrupts blocking calls: each is tried again.
bool connect_to(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  // Interrupted, the connection goes on being made: wait for it.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

std::string exchange(uint16_t port, std::string_view bytes) {
  fw::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connect_to(s.get(), port)) fuzz::fail("cannot connect");
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(s.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the listener may stop reading after the first line
    off += size_t(n);
  }
  ::shutdown(s.get(), SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  // What the judge makes of the first line when the loop reads it whole within the cap.
  const size_t lf = in.find('\n');
  const std::string_view first = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
  std::optional<oauth::CallbackPayload> expected;
  if (first.size() <= kMaxLine) expected = oauth::judge_request_line(first, kPath, "github");

  Run& run = listener();
  const std::string answer = exchange(run.port, in);
  if (answer != oauth::http_answer(expected.has_value())) {
    std::fprintf(stderr, "expected the %s page, got %zu bytes: %.200s\n", expected ? "success" : "failure",
                 answer.size(), answer.c_str());
  }
  FUZZ_CHECK(answer == oauth::http_answer(expected.has_value()));
  if (!expected) {
    // The listener would go on serving, holding this input's connection until it sees the close:
    // a callback ends it, so that nothing of one input outlives it (the leak check after an
    // input counts what the thread still held as this input's).
    const std::string request = "GET " + std::string(kPath) + "?state=s&code=c HTTP/1.1\r\n\r\n";
    const std::string_view callback = request;
    FUZZ_CHECK(exchange(run.port, callback) == oauth::http_answer(true));
    run.thread.join();
    return 0;
  }
  // The callback reaches the page, and the listener is done.
  run.thread.join();
  std::lock_guard lock(run.mutex);
  FUZZ_CHECK(run.payload && *run.payload == expected->to_json());
  return 0;
}
