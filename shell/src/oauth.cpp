#include "src/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/native_log.hpp"
#include "src/url.hpp"
#include "src/utf8_text.hpp"

namespace vantor::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

fw::Error system_error(int code) { return fw::err(std::system_category().message(code)); }

// ---- White space

// An ill-formed byte counts as a non-space character of its own.
std::string normalize_provider(std::string_view raw) {
  std::string out(utf8::trim(raw));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  utf8::split(s, utf8::is_space, [&](std::string_view word) { words.push_back(word); });
  return words;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// ---- The answer page

std::string page(std::string_view title, std::string_view message) {
  std::string html;
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>";
  html += title;
  html += "</title><style>";
  html += ":root{color-scheme:dark}";
  html +=
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#111;"
      "color:#f4f1eb;font:15px/1.5 ui-sans-serif,system-ui,-apple-system,BlinkMacSystemFont,"
      "\"Segoe UI\",sans-serif}";
  html +=
      ".card{max-width:28rem;margin:1.5rem;padding:1.25rem 1.5rem;"
      "border:1px solid rgba(255,255,255,.12);border-radius:18px;background:rgba(255,255,255,.04)}";
  html += "h1{font-size:1rem;margin:0 0 .5rem}";
  html += "p{margin:0;color:rgba(244,241,235,.76)}";
  html += "</style></head><body><div class=\"card\"><h1>";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p></div></body></html>";
  return html;
}

// ---- Connection I/O, all bounded by a deadline

int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // A time-out or an interruption: the deadline decides.
  }
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads and drops what is waiting; false once the peer has closed or failed.
bool drain_available(int fd) {
  std::array<char, 8192> sink;
  for (;;) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Closing with unread bytes in the receive queue sends a reset, and a browser
// may then drop the page it already received. So: drop the unread request,
// send our FIN, and give the peer until `until` to close its side.
void close_gracefully(fw::Fd conn, Clock::time_point until) {
  if (!drain_available(conn.get())) return;
  ::shutdown(conn.get(), SHUT_WR);
  while (wait_ready(conn.get(), POLLIN, until)) {
    if (!drain_available(conn.get())) return;
  }
}

// Accept failures that belong to one pending connection, not to the socket.
bool is_transient_accept_error(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

fw::Result<CallbackTarget> resolve_callback_target(const std::string& provider_arg,
                                                   const std::optional<std::string>& flow,
                                                   const std::optional<std::string>& callback_token) {
  std::string provider = normalize_provider(provider_arg);
  if (!flow) {
    if (!one_of(provider, {"apple", "github", "google", "microsoft"}) || callback_token) {
      return fw::err("Desktop account OAuth provider is not supported.");
    }
    return CallbackTarget{provider, "/auth/oauth/" + provider + "/callback"};
  }
  std::string prefix;
  if (*flow == "integration" && one_of(provider, {"github", "google_calendar", "microsoft_calendar"})) {
    prefix = "/integrations/oauth";
  } else if (*flow == "calendar" && one_of(provider, {"google", "microsoft"})) {
    prefix = "/integrations/calendar";
  } else {
    return fw::err("Desktop OAuth provider is not supported for this flow.");
  }
  const std::string token = callback_token.value_or("");
  if (token.size() != 43 || !is_valid_callback_token(token)) {
    return fw::err("Desktop OAuth callback token is invalid.");
  }
  return CallbackTarget{provider, prefix + "/" + provider + "/" + token + "/callback"};
}

bool is_valid_callback_token(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Json CallbackPayload::to_json() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["provider"] = provider;
  out["state"] = text(state);
  out["code"] = text(code);
  out["error"] = text(error);
  out["errorDescription"] = text(error_description);
  return out;
}

std::optional<CallbackPayload> judge_request_line(std::string_view line, std::string_view expected_path,
                                                  const std::string& provider) {
  if (!utf8::is_valid(line)) return std::nullopt;
  auto words = split_white_space(line);
  if (words.size() < 3 || words[0] != "GET" || !words[2].starts_with("HTTP/")) return std::nullopt;
  // The target is appended to the origin rather than resolved against it, so
  // only an origin-form target can reach the callback path.
  auto parsed = url::parse("http://127.0.0.1" + std::string(words[1]));
  if (!parsed || parsed->pathname() != expected_path) return std::nullopt;

  CallbackPayload payload{provider, {}, {}, {}, {}};
  for (auto& [name, value] : url::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (name == "state") {
      payload.state = std::move(value);
    } else if (name == "code") {
      payload.code = std::move(value);
    } else if (name == "error") {
      payload.error = std::move(value);
    } else if (name == "error_description") {
      payload.error_description = std::move(value);
    }
  }
  return payload;
}

std::string http_answer(bool success) {
  std::string body = success ? page("Vantor sign-in complete",
                                    "You can close this browser window and continue in Vantor.")
                             : page("Vantor sign-in needs attention",
                                    "Vantor could not read this sign-in callback. Return to the app "
                                    "and try again.");
  std::string out;
  out += "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

fw::Result<BoundListener> bind_oauth_loopback_listener() {
  fw::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return system_error(errno);
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return system_error(errno);
  }
  // Room for a burst of local connections while the loop takes them in; the
  // kernel lowers it to its own ceiling.
  if (::listen(sock.get(), 4096) != 0) return system_error(errno);

  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return system_error(errno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return system_error(errno);
  }
  return BoundListener{std::move(sock), ntohs(local.sin_port)};
}

namespace {

// One accepted connection, served without blocking the others.
struct Connection {
  enum class Phase { Reading, Answering, Closing };
  fw::Fd fd;
  Clock::time_point deadline;     // the end of everything on this connection
  Clock::time_point last_active;  // accepted or last byte received
  Phase phase = Phase::Reading;
  std::string line;
  std::string_view unsent;         // the rest of the answer
  Clock::time_point close_by;      // while closing
  bool done = false;
};

// Closes without waiting: what is waiting is read first, so that the close is
// not a reset.
void drop(Connection& c) {
  if (c.fd.valid()) drain_available(c.fd.get());
  c.fd.reset();
  c.done = true;
}

// The failure page as far as the socket takes it now, then closed.
void give_up(Connection& c, std::string_view failure_answer) {
  if (c.phase == Connection::Phase::Reading && c.fd.valid()) {
    (void)::send(c.fd.get(), failure_answer.data(), failure_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd.get(), SHUT_WR);
  }
  drop(c);
}

// Sends what the socket takes; once all is out, our side is shut and the
// connection lingers briefly for the peer's close.
void push_answer(Connection& c, Clock::time_point now, milliseconds linger) {
  while (!c.unsent.empty()) {
    ssize_t n = ::send(c.fd.get(), c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
      return;
    }
    c.unsent.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!drain_available(c.fd.get())) return drop(c);
  ::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Connection::Phase::Closing;
  c.close_by = std::min(now + linger, c.deadline);
}

enum class ReadOutcome { Waiting, Line, Failed };

// Takes what has arrived of the request line.
ReadOutcome read_more(Connection& c, Clock::time_point now, std::size_t max_len) {
  std::array<char, 8192> chunk;
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Waiting;
      return ReadOutcome::Failed;
    }
    if (n == 0) return ReadOutcome::Line;  // the end of the stream ends the line
    c.last_active = now;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    auto lf = got.find('\n');
    if (lf != std::string_view::npos) got = got.substr(0, lf + 1);
    if (c.line.size() + got.size() > max_len) return ReadOutcome::Failed;
    c.line += got;
    if (lf != std::string_view::npos) return ReadOutcome::Line;
  }
}

// The connection to push out for a new one: the reader idle the longest, else
// the oldest of all (they are kept in order of arrival).
Connection& eviction_victim(std::vector<Connection>& conns) {
  Connection* victim = nullptr;
  for (auto& c : conns) {
    if (c.done || c.phase != Connection::Phase::Reading) continue;
    if (victim == nullptr || c.last_active < victim->last_active) victim = &c;
  }
  if (victim != nullptr) return *victim;
  for (auto& c : conns) {
    if (!c.done) return c;
  }
  return conns.front();
}

std::size_t live_count(const std::vector<Connection>& conns) {
  return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const Connection& c) { return !c.done; }));
}

}  // namespace

void run_oauth_loopback_listener(Listener listener) {
  const auto start = Clock::now();
  const ListenerLimits& limits = listener.limits;
  const std::size_t max_connections = std::max<std::size_t>(limits.max_connections, 1);
  const std::string success_answer = http_answer(true);
  const std::string failure_answer = http_answer(false);
  fw::Fd& lsock = listener.socket;
  std::vector<Connection> conns;
  std::vector<pollfd> fds;

  for (;;) {
    auto now = Clock::now();
    // After the lifetime nothing new is taken in; connections already in are
    // still served to their own deadline.
    if (lsock.valid() && now - start > limits.lifetime) lsock.reset();
    for (auto& c : conns) {
      if (c.done) continue;
      if (now >= c.deadline || (c.phase == Connection::Phase::Closing && now >= c.close_by)) {
        give_up(c, failure_answer);
      }
    }
    std::erase_if(conns, [](const Connection& c) { return c.done; });
    if (!lsock.valid() && conns.empty()) return;

    fds.clear();
    auto wake = Clock::time_point::max();
    if (lsock.valid()) {
      fds.push_back({lsock.get(), POLLIN, 0});
      wake = start + limits.lifetime + milliseconds(1);
    }
    for (const auto& c : conns) {
      short events = c.phase == Connection::Phase::Answering ? POLLOUT : POLLIN;
      fds.push_back({c.fd.get(), events, 0});
      wake = std::min(wake, c.phase == Connection::Phase::Closing ? c.close_by : c.deadline);
    }
    if (::poll(fds.data(), fds.size(), poll_timeout(wake)) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      return;
    }
    now = Clock::now();

    // Connections first, in order of arrival: the first right request wins.
    const std::size_t first_conn = lsock.valid() ? 1 : 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      if (fds[first_conn + i].revents == 0) continue;
      switch (c.phase) {
        case Connection::Phase::Reading: {
          auto outcome = read_more(c, now, limits.max_request_line);
          if (outcome == ReadOutcome::Waiting) break;
          std::optional<CallbackPayload> payload;
          if (outcome == ReadOutcome::Line) payload = judge_request_line(c.line, listener.path, listener.provider);
          if (payload) {
            // Done listening: the rest get what they would have got at their
            // deadline; this one is answered and told on.
            lsock.reset();
            fw::Fd conn = std::move(c.fd);
            const auto deadline = c.deadline;
            c.done = true;
            for (auto& other : conns) {
              if (!other.done) give_up(other, failure_answer);
            }
            send_all(conn.get(), success_answer, deadline);
            if (listener.hooks.show_main_window) listener.hooks.show_main_window();
            if (listener.hooks.emit_callback) listener.hooks.emit_callback(payload->to_json());
            close_gracefully(std::move(conn), std::min(Clock::now() + limits.close_linger, deadline));
            return;
          }
          c.line.clear();
          c.line.shrink_to_fit();
          c.phase = Connection::Phase::Answering;
          c.unsent = failure_answer;
          push_answer(c, now, limits.close_linger);
          break;
        }
        case Connection::Phase::Answering:
          push_answer(c, now, limits.close_linger);
          break;
        case Connection::Phase::Closing:
          if (!drain_available(c.fd.get())) drop(c);
          break;
      }
    }

    if (!lsock.valid() || fds[0].revents == 0) continue;
    // A bounded batch per turn, so a flood of new connections cannot push out
    // one that arrived in the same turn before it was read.
    const std::size_t batch = std::max<std::size_t>(max_connections / 2, 1);
    for (std::size_t taken = 0; taken < batch; ++taken) {
      fw::Fd conn(::accept4(lsock.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn.valid()) {
        int e = errno;
        if (e == EINTR || is_transient_accept_error(e)) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if ((e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) && live_count(conns) > 0) {
          // Out of descriptors or memory: make room and try again next turn.
          give_up(eviction_victim(conns), failure_answer);
          break;
        }
        return;
      }
      if (live_count(conns) >= max_connections) give_up(eviction_victim(conns), failure_answer);
      Connection c;
      c.fd = std::move(conn);
      c.deadline = now + limits.request_deadline;
      c.last_active = now;
      conns.push_back(std::move(c));
    }
  }
}

fw::Result<Json> start_oauth_callback_listener(const std::string& provider,
                                               const std::optional<std::string>& flow,
                                               const std::optional<std::string>& callback_token,
                                               ListenerHooks hooks, ListenerLimits limits) {
  auto target = resolve_callback_target(provider, flow, callback_token);
  if (!target) return std::move(target).take_error();
  auto bound = bind_oauth_loopback_listener();
  if (!bound) return std::move(bound).take_error();

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound->port) + target->path;
  Listener listener{std::move(bound->socket), std::move(target->provider), std::move(target->path),
                    std::move(hooks), limits};
  try {
    std::thread([l = std::move(listener)]() mutable { run_oauth_loopback_listener(std::move(l)); })
        .detach();
  } catch (const std::system_error& e) {
    // The listener record went with the failed thread, socket included.
    return fw::err(e.code().message());
  }
  append_native_log("info", "auth", "Started desktop OAuth loopback callback listener");
  Json answer = Json::object();
  answer["redirectUri"] = redirect_uri;
  return answer;
}

}  // namespace vantor::oauth
