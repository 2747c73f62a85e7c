/*
 * Exercises the desktop OAuth loopback callback code, from its pure functions up to live sockets.
 * resolve_callback_target turns a provider, an optional flow and an optional token into a callback
 * path or an exact refusal text. judge_request_line decides whether one HTTP request line becomes
 * a payload, and http_answer builds the fixed success and failure pages. The listener tests bind a
 * loopback socket and run run_oauth_loopback_listener on a thread the test owns, then drive it
 * over real TCP connections while a Recorder captures the show and emit hooks under a mutex. Time
 * limits are generous, so a check fails only when an answer waited for a deadline it should not
 * have.
 */
#include "src/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vantor::oauth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Token checks are measured against this value, and the cases derive variants from it: substr(1)
// gives 42 characters and appending "a" gives 44, and both are refused.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";  // 43 characters

// ---- Start arguments

struct StartCase {
  const char* name;
  std::string provider;
  // Absent means an account sign-in. A present but empty flow is refused with the flow error, as
  // the "empty flow" case shows.
  std::optional<std::string> flow;
  // Absent and empty differ only for the token-checked flows; an account sign-in is refused when
  // any token is given, even an empty one.
  std::optional<std::string> token;
  std::string provider_out;  // empty for a refusal
  // The expected path when provider_out is non-empty, otherwise the exact expected refusal text.
  std::string path_or_error;
};

// All three refusals are compared as exact strings, so any change of wording must be made here as
// well.
const std::string kAccountError = "Desktop account OAuth provider is not supported.";
const std::string kFlowError = "Desktop OAuth provider is not supported for this flow.";
const std::string kTokenError = "Desktop OAuth callback token is invalid.";

// The table fixes the order of checks: provider first (trimmed of Unicode white space such as
// U+00A0, U+3000 and U+2003, then lower-cased), then the flow (compared exactly, untrimmed), then
// the token. "flow checked before token" proves that order: a bad flow and a bad token together
// give only the flow error.
TEST(OAuthStart, ArgumentsGiveThePathOrTheExactRefusal) {
  // The same name can belong to one flow and not another. google is an account and a calendar
  // provider but not an integration one, and google_calendar is only an integration provider.
  const std::vector<StartCase> cases = {
      {"account google", "google", {}, {}, "google", "/auth/oauth/google/callback"},
      {"account apple", "apple", {}, {}, "apple", "/auth/oauth/apple/callback"},
      {"account github", "github", {}, {}, "github", "/auth/oauth/github/callback"},
      {"account microsoft", "microsoft", {}, {}, "microsoft", "/auth/oauth/microsoft/callback"},
      {"trimmed and lower-cased", "  GooGle\t\n", {}, {}, "google", "/auth/oauth/google/callback"},
      {"unicode white space trimmed", "\u00a0\u3000GitHub\u2003\u0085", {}, {}, "github",
       "/auth/oauth/github/callback"},
      {"zero-width space is not white space", "google\u200b", {}, {}, "", kAccountError},
      {"inner space kept", "goo gle", {}, {}, "", kAccountError},
      {"unknown account provider", "gitlab", {}, {}, "", kAccountError},
      {"calendar provider is not an account provider", "google_calendar", {}, {}, "", kAccountError},
      {"account with empty token", "google", {}, std::string(), "", kAccountError},
      {"account with valid token", "google", {}, kToken, "", kAccountError},
      {"integration github", "github", "integration", kToken, "github",
       "/integrations/oauth/github/" + kToken + "/callback"},
      {"integration google calendar", " Google_Calendar ", "integration", kToken, "google_calendar",
       "/integrations/oauth/google_calendar/" + kToken + "/callback"},
      {"integration microsoft calendar", "microsoft_calendar", "integration", kToken,
       "microsoft_calendar", "/integrations/oauth/microsoft_calendar/" + kToken + "/callback"},
      {"calendar google", "google", "calendar", kToken, "google",
       "/integrations/calendar/google/" + kToken + "/callback"},
      {"calendar microsoft", "MICROSOFT", "calendar", kToken, "microsoft",
       "/integrations/calendar/microsoft/" + kToken + "/callback"},
      {"integration with account provider", "google", "integration", kToken, "", kFlowError},
      {"calendar with integration provider", "google_calendar", "calendar", kToken, "", kFlowError},
      {"flow compared exactly", "github", "Integration", kToken, "", kFlowError},
      {"flow not trimmed", "github", "integration ", kToken, "", kFlowError},
      {"empty flow", "google", "", {}, "", kFlowError},
      {"flow named account", "google", "account", {}, "", kFlowError},
      {"flow checked before token", "github", "calendar", "bad", "", kFlowError},
      {"missing token", "github", "integration", {}, "", kTokenError},
      {"empty token", "github", "integration", std::string(), "", kTokenError},
      {"42 characters", "github", "integration", kToken.substr(1), "", kTokenError},
      {"44 characters", "github", "integration", kToken + "a", "", kTokenError},
      {"equals sign", "google", "calendar", kToken.substr(1) + "=", "", kTokenError},
      {"full stop", "google", "calendar", "." + kToken.substr(1), "", kTokenError},
      {"slash", "google", "calendar", kToken.substr(0, 20) + "/" + kToken.substr(21), "", kTokenError},
      {"token not trimmed", "google", "calendar", " " + kToken.substr(1), "", kTokenError},
      {"multi-byte character", "google", "calendar", "\u00e9" + kToken.substr(2), "", kTokenError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flow and token go in as optionals, so an absent value and an empty string stay
    // distinguishable.
    auto got = resolve_callback_target(c.provider, c.flow, c.token);
    // An empty provider_out marks an expected refusal, so no accepting case may expect an empty
    // provider.
    if (c.provider_out.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.path_or_error);
    } else {
      // Streaming the error shows the refusal text when a case expected to pass is refused.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->provider, c.provider_out);
      EXPECT_EQ(got->path, c.path_or_error);
    }
  }
}

// Starting runs the same argument check, so a refused provider yields the exact account error
// instead of a redirect URI. The three empty arguments are flow, token and hooks, as in the
// five-argument calls further down.
TEST(OAuthStart, RefusalStartsNoListener) {
  auto got = start_oauth_callback_listener("gitlab", {}, {}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kAccountError);
}

// ---- Request judging

struct JudgeCase {
  const char* name;
  std::string line;
  std::optional<Json> payload;  // none: the failure page
};

// Builds an expected payload with provider fixed to google. The test compares dump() text, so the
// keys are inserted in the same order as the payloads the listener emits, as the literal at the
// end of RightGetDeliversThePayloadOnceThenStops shows.
Json payload(const char* state, const char* code, const char* error, const char* description) {
  // Callers pass 0 for a missing field, which selects JSON null rather than an empty string.
  auto text = [](const char* v) { return v ? Json(v) : Json(nullptr); };
  Json out = Json::object();
  out["provider"] = "google";
  out["state"] = text(state);
  out["code"] = text(code);
  out["error"] = text(error);
  out["errorDescription"] = text(description);
  return out;
}

// Query rules traced by the cases: an absent name gives null, while a name without "=" or with an
// empty value gives "". In "names exact", `state` and `code=` both yield "", and `State` and
// `errorDescription` are ignored because only state, code, error and error_description count. When
// a name repeats, the last value wins.
TEST(OAuthRequest, RequestLineGivesPayloadOrFailure) {
  const std::string path = "/auth/oauth/google/callback";
  // Accepted lines use the upper-case GET method and an HTTP/ version word. The path is compared
  // after dot segments are removed (including %2E forms), but other percent escapes in the path
  // are not decoded. Query values are decoded for plus and percent, and escapes that form invalid
  // UTF-8 become U+FFFD. Raw invalid bytes in the line refuse it. Extra words after the version
  // and a missing line end are both tolerated.
  const std::vector<JudgeCase> cases = {
      {"state and code", "GET " + path + "?state=s1&code=c1 HTTP/1.1\r\n", payload("s1", "c1", 0, 0)},
      {"no query gives four nulls", "GET " + path + " HTTP/1.1\r\n", payload(0, 0, 0, 0)},
      {"empty query", "GET " + path + "? HTTP/1.1\r\n", payload(0, 0, 0, 0)},
      {"plus and %20 are spaces", "GET " + path + "?state=a+b&code=c%20d HTTP/1.1\r\n",
       payload("a b", "c d", 0, 0)},
      {"last repeated value wins", "GET " + path + "?state=first&state=second HTTP/1.1\r\n",
       payload("second", 0, 0, 0)},
      {"error passed on", "GET " + path + "?error=access_denied&error_description=User+said+no&state=s HTTP/1.1\r\n",
       payload("s", 0, "access_denied", "User said no")},
      {"names exact, empty pieces skipped", "GET " + path + "?&&State=x&state&code=&errorDescription=y HTTP/1.1\r\n",
       payload("", "", 0, 0)},
      {"value split at first equals", "GET " + path + "?code=a=b%3Dc HTTP/1.1\r\n", payload(0, "a=b=c", 0, 0)},
      {"utf-8 and invalid percent bytes", "GET " + path + "?state=%E2%9C%93&code=%FF HTTP/1.1\r\n",
       payload("\u2713", "\ufffd", 0, 0)},
      {"dot segments normalise", "GET /auth/x/../oauth/./google/callback?code=1 HTTP/1.1\r\n",
       payload(0, "1", 0, 0)},
      {"encoded dot segments normalise", "GET /auth/oauth/google/extra/%2E%2e/callback HTTP/1.1\r\n",
       payload(0, 0, 0, 0)},
      {"runs of white space and extra words", "GET \t " + path + "?code=z   HTTP/1.0 extra words\r\n",
       payload(0, "z", 0, 0)},
      {"no line end", "GET " + path + " HTTP/1.1", payload(0, 0, 0, 0)},
      {"fragment ignored", "GET " + path + "?code=q#frag HTTP/1.1\r\n", payload(0, "q", 0, 0)},
      {"POST", "POST " + path + "?code=1 HTTP/1.1\r\n", std::nullopt},
      {"HEAD", "HEAD " + path + " HTTP/1.1\r\n", std::nullopt},
      {"method is case-sensitive", "get " + path + " HTTP/1.1\r\n", std::nullopt},
      {"site icon", "GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
      {"other provider", "GET /auth/oauth/github/callback?code=1 HTTP/1.1\r\n", std::nullopt},
      {"trailing slash", "GET " + path + "/ HTTP/1.1\r\n", std::nullopt},
      {"path case", "GET /Auth/oauth/google/callback HTTP/1.1\r\n", std::nullopt},
      {"percent-encoded letter is not decoded", "GET /auth/oauth/%67oogle/callback HTTP/1.1\r\n",
       std::nullopt},
      {"scheme-relative target", "GET //elsewhere" + path + " HTTP/1.1\r\n", std::nullopt},
      {"absolute-form target", "GET http://127.0.0.1" + path + " HTTP/1.1\r\n", std::nullopt},
      {"no version", "GET " + path + "\r\n", std::nullopt},
      {"wrong version word", "GET " + path + " FTP/1.0\r\n", std::nullopt},
      {"version word lower case", "GET " + path + " http/1.1\r\n", std::nullopt},
      {"invalid utf-8", "GET " + path + "?code=\xff HTTP/1.1\r\n", std::nullopt},
      {"unparsable URL", "GET :99999/ HTTP/1.1\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path alone decides a match; the provider only fills the payload, and "other provider" is
    // refused for its different path.
    auto got = judge_request_line(c.line, path, "google");
    // No payload means the listener would answer with the failure page.
    if (!c.payload) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      // Compared as dump text, so a null field and an empty string stay distinct.
      EXPECT_EQ(got->to_json().dump(), c.payload->dump());
    }
  }
}

// ---- The answer

struct Answer {
  std::string head, body;
};
// Splits at the first blank line, and the head keeps its CRLF CRLF so it can be compared whole;
// for example "A\r\n\r\nB" gives head "A\r\n\r\n" and body "B". Without a blank line all bytes
// count as head and the body is empty.
Answer split_answer(const std::string& bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {bytes, ""};
  return {bytes.substr(0, end + 4), bytes.substr(end + 4)};
}

TEST(OAuthAnswer, HeadersAndPageAreExact) {
  struct Page {
    bool success;
    const char* title;
    const char* message;
  };
  for (const Page& p : {Page{true, "Vantor sign-in complete",
                             "You can close this browser window and continue in Vantor."},
                        Page{false, "Vantor sign-in needs attention",
                             "Vantor could not read this sign-in callback. Return to the app and try again."}}) {
    SCOPED_TRACE(p.title);
    auto [head, body] = split_answer(http_answer(p.success));
    // Headers must match exactly and in this order. Content-Length is checked against the byte
    // count of the body actually split off, and Connection: close matches the orderly close the
    // socket tests expect after every answer.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
    EXPECT_NE(body.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
              std::string::npos);
    EXPECT_NE(body.find(std::string("<title>") + p.title + "</title><style>"), std::string::npos);
    EXPECT_NE(body.find(std::string("<body><div class=\"card\"><h1>") + p.title + "</h1><p>" + p.message +
                        "</p></div></body></html>"),
              std::string::npos);
    EXPECT_TRUE(body.ends_with("</html>"));
  }
  // Both pages share one style sheet.
  auto style = [](const std::string& b) { return b.substr(b.find("<style>"), b.find("</style>") - b.find("<style>")); };
  EXPECT_EQ(style(split_answer(http_answer(true)).body), style(split_answer(http_answer(false)).body));
}

// ---- Over real sockets

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  // Hook names in call order, so tests can check that show precedes emit and that each fires once.
  std::vector<std::string> calls;
  // Tests read this directly only after the listener has ended or wait_for_emit has returned true.
  std::vector<Json> payloads;

  // Both lambdas capture the shared_ptr, so the Recorder lives as long as the listener holds the
  // hooks, even after the test drops its own reference. The argument-free hook logs show, and the
  // other logs emit and stores its payload.
  static ListenerHooks hooks(const std::shared_ptr<Recorder>& r) {
    return {[r] {
              std::lock_guard lock(r->m);
              r->calls.push_back("show");
              r->cv.notify_all();
            },
            [r](const Json& p) {
              std::lock_guard lock(r->m);
              r->calls.push_back("emit");
              r->payloads.push_back(p);
              r->cv.notify_all();
            }};
  }
  // Waits on payloads rather than calls, because show alone arrives without a payload. Returns
  // false on time-out.
  bool wait_for_emit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return !payloads.empty(); });
  }
  // Copies under the lock so the caller can compare without racing the listener thread.
  std::vector<std::string> snapshot_calls() {
    std::lock_guard lock(m);
    return calls;
  }
};

// Returns an invalid Fd when connect fails, which tests use to tell that nothing is listening on
// the port.
fw::Fd connect_to(uint16_t port, const char* address = "127.0.0.1") {
  fw::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fw::Fd();
  // The 15 s receive time-out bounds every read_reply, so a listener that never closes ends the
  // read with clean_end false instead of hanging the test.
  timeval tv{15, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Loops because send may write only part of the text, and gives up quietly on an error or zero,
// leaving the rest unsent. MSG_NOSIGNAL makes writing to a closed peer an error instead of raising
// SIGPIPE.
void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Reply {
  std::string bytes;
  bool clean_end = false;  // end of stream, not a reset or a time-out
};
// Reads until recv returns 0 or fails. A reset and the receive time-out both give -1, so clean_end
// is true only for an orderly close.
Reply read_reply(int fd) {
  Reply r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    r.clean_end = n == 0;
    return r;
  }
}

// Connects, sends the whole request, optionally waits so request bytes sit unread on the
// listener's side, then reads to the end. An empty Reply with clean_end false means the connect
// failed.
Reply round_trip(uint16_t port, std::string_view request, std::chrono::milliseconds before_read = 0ms) {
  fw::Fd s = connect_to(port);
  if (!s.valid()) return {};
  send_text(s.get(), request);
  std::this_thread::sleep_for(before_read);
  return read_reply(s.get());
}

// A listener on a thread the test owns, so its end can be observed.
struct OwnedListener {
  uint16_t port = 0;
  std::string path;
  // Shared with the hooks inside the moved Listener, which keeps the Recorder alive on the
  // listener thread.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Shared with the thread lambda and set once run_oauth_loopback_listener returns, so a test can
  // see the listener end without joining.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  // Resolves an account target with no flow or token and binds the socket before the thread
  // starts, so port is known when the constructor returns. Clients can connect even before the
  // loop runs, as SocketIsBoundToLoopbackOnly shows a bound socket already accepts connects.
  explicit OwnedListener(ListenerLimits limits = {.lifetime = 30s}, const std::string& provider = "google") {
    auto target = resolve_callback_target(provider, {}, {});
    auto bound = bind_oauth_loopback_listener();
    if (!target || !bound) throw std::runtime_error("listener setup failed");
    port = bound->port;
    path = target->path;
    // The Listener owns the bound socket and is moved into the thread; the test keeps only the
    // port and the path.
    Listener l{std::move(bound->socket), target->provider, target->path, Recorder::hooks(rec), limits};
    // The lambda is mutable so l can be moved on into the runner.
    thread = std::thread([l = std::move(l), d = done]() mutable {
      run_oauth_loopback_listener(std::move(l));
      *d = true;
    });
  }
  // Joins rather than detaches, so a test that never ends its listener waits out the whole
  // lifetime here.
  ~OwnedListener() {
    if (thread.joinable()) thread.join();
  }
  // Polls every 5 ms, returning true as soon as the flag is set, otherwise false at the deadline.
  bool ended_within(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (!*done && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return *done;
  }
  // A minimal GET with one Host header and the blank line that ends the head.
  std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
};

// Built once, so every reply can be compared as exact bytes.
const std::string kSuccess = http_answer(true);
const std::string kFailure = http_answer(false);

// Requests that never send a line feed, such as the TLS bytes, get their failure page only when
// the one-second request_deadline passes, which keeps each step of the loop short.
TEST(OAuthListener, WrongRequestsGetTheFailurePageAndTheListenerStays) {
  OwnedListener l({.lifetime = 30s, .request_deadline = 1s});
  const std::vector<std::string> wrong = {
      "POST " + l.path + "?code=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "HEAD " + l.path + "?code=1 HTTP/1.1\r\n\r\n",
      l.get("/favicon.ico"),
      l.get("/auth/oauth/github/callback?code=1"),
      "GET " + l.path + "\r\n\r\n",
      "\x16\x03\x01\x02\xfc\x03\x03",  // the start of a TLS hello
      "",                                              // connect and close
  };
  for (const auto& request : wrong) {
    SCOPED_TRACE(request);
    fw::Fd s = connect_to(l.port);
    ASSERT_TRUE(s.valid());
    send_text(s.get(), request);
    // Half-closing the write side lets the listener see the end of the stream at once, while the
    // client can still read the page.
    if (request.empty()) ::shutdown(s.get(), SHUT_WR);
    Reply r = read_reply(s.get());
    EXPECT_EQ(r.bytes, kFailure);
    EXPECT_TRUE(r.clean_end);
  }
  // None of the wrong requests may fire a hook or end the listener.
  EXPECT_TRUE(l.rec->snapshot_calls().empty());
  EXPECT_FALSE(*l.done);

  Reply ok = round_trip(l.port, l.get(l.path + "?state=st&code=co"));
  EXPECT_EQ(ok.bytes, kSuccess);
  EXPECT_TRUE(ok.clean_end);
  // The one right request ends the listener well before its 30 s lifetime.
  ASSERT_TRUE(l.ended_within(60s));
}

// The query is traced as follows: state=a+b, then state=s2, leaves s2 as the last value;
// code=c%20d decodes to "c d"; error passes through; and the absent error_description is null.
TEST(OAuthListener, RightGetDeliversThePayloadOnceThenStops) {
  OwnedListener l;
  Reply ok = round_trip(l.port, l.get(l.path + "?state=a+b&state=s2&code=c%20d&error=access_denied"));
  EXPECT_EQ(ok.bytes, kSuccess);
  ASSERT_TRUE(l.ended_within(60s));
  // show precedes emit, and each fires exactly once.
  EXPECT_EQ(l.rec->snapshot_calls(), (std::vector<std::string>{"show", "emit"}));
  ASSERT_EQ(l.rec->payloads.size(), 1u);
  EXPECT_EQ(l.rec->payloads[0].dump(),
            R"({"provider":"google","state":"s2","code":"c d","error":"access_denied","errorDescription":null})");
  // The socket is gone with the listener.
  EXPECT_FALSE(connect_to(l.port).valid());
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(OAuthListener, AnswerIsNotCutOffByResetWhenRequestBytesRemainUnread) {
  // A browser sends headers after the request line; they must not turn the
  // close into a reset that loses the page, even when the client reads late.
  OwnedListener l;
  std::string headers = l.get("/favicon.ico");
  // size() - 2 places the 200 KiB filler header just before the final CRLF, so the head still ends
  // in a blank line.
  headers.insert(headers.size() - 2, "X-Filler: " + std::string(200 * 1024, 'x') + "\r\n");
  fw::Fd s = connect_to(l.port);
  ASSERT_TRUE(s.valid());
  // Sent on its own thread because 200 KiB can exceed the socket buffers and block send while this
  // thread waits to read.
  std::thread writer([&] { send_text(s.get(), headers); });
  // The pause lets the answer arrive while many request bytes are still unread on the listener's
  // side.
  std::this_thread::sleep_for(300ms);
  Reply r = read_reply(s.get());
  writer.join();
  EXPECT_EQ(r.bytes, kFailure);
  EXPECT_TRUE(r.clean_end);

  // 64 KiB of trailing bytes and a 300 ms pause before reading repeat the same situation on the
  // right path.
  Reply late = round_trip(l.port, l.get(l.path) + std::string(64 * 1024, 'y'), 300ms);
  EXPECT_EQ(late.bytes, kSuccess);
  EXPECT_TRUE(late.clean_end);
  EXPECT_TRUE(l.ended_within(60s));
}

TEST(OAuthListener, SlowDripClientDoesNotHoldTheListener) {
  // Held by the drip, the answer would wait for the drip's deadline.
  OwnedListener l({.lifetime = 120s, .request_deadline = 60s});
  fw::Fd drip = connect_to(l.port);
  ASSERT_TRUE(drip.valid());
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    // One byte every 100 ms, never a line feed: each receive alone is quick.
    while (!stop && ::send(drip.get(), "G", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
  });
  // Lets the drip connection get under way before the right request arrives.
  std::this_thread::sleep_for(100ms);

  auto begin = Clock::now();
  Reply ok = round_trip(l.port, l.get(l.path + "?code=after"));
  auto waited = Clock::now() - begin;
  stop = true;
  dripper.join();
  EXPECT_EQ(ok.bytes, kSuccess);
  EXPECT_LT(waited, 30s);
  // Once the callback is taken, the drip connection also receives the failure page.
  Reply dripped = read_reply(drip.get());
  EXPECT_EQ(dripped.bytes, kFailure);
  ASSERT_TRUE(l.ended_within(60s));
  ASSERT_EQ(l.rec->payloads.size(), 1u);
  EXPECT_EQ(l.rec->payloads[0]["code"], "after");
}

TEST(OAuthListener, HeldConnectionsDoNotDelayTheCallback) {
  // Delayed by the held connections, the callback would wait for their deadline.
  OwnedListener l({.lifetime = 120s, .request_deadline = 60s});
  std::vector<fw::Fd> idle;
  // Two hundred silent connections, each one connecting successfully, and none may postpone the
  // right redirect.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect_to(l.port));
    ASSERT_TRUE(idle.back().valid()) << "connection " << i;
  }
  // One byte a second, never a line feed.
  fw::Fd drip = connect_to(l.port);
  ASSERT_TRUE(drip.valid());
  std::mutex m;
  std::condition_variable cv;
  bool stop = false, first_sent = false;
  // The dripper holds m except while waiting, so setting stop under m and notifying wakes it at
  // once instead of after up to a second.
  std::thread dripper([&] {
    std::unique_lock lock(m);
    while (!stop) {
      if (::send(drip.get(), "G", 1, MSG_NOSIGNAL) != 1) break;
      first_sent = true;
      cv.notify_all();
      cv.wait_for(lock, 1s, [&] { return stop; });
    }
  });
  {
    std::unique_lock lock(m);
    // Waits for the first byte so the drip is certainly in progress before the redirects are sent.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return first_sent; }));
  }

  // Two right redirects at once: one is answered as the callback, and only once.
  fw::Fd first = connect_to(l.port);
  fw::Fd second = connect_to(l.port);
  ASSERT_TRUE(first.valid() && second.valid());
  auto begin = Clock::now();
  send_text(first.get(), l.get(l.path + "?state=s&code=first"));
  send_text(second.get(), l.get(l.path + "?state=s&code=second"));
  // Only the first connection's reply is timed; the second is read afterwards.
  Reply a = read_reply(first.get());
  auto waited = Clock::now() - begin;
  Reply b = read_reply(second.get());
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  dripper.join();

  EXPECT_LT(waited, 30s);
  EXPECT_EQ(a.bytes, kSuccess);
  // The second is only required not to be the success page, so the payload is emitted once.
  EXPECT_NE(b.bytes, kSuccess);
  ASSERT_TRUE(l.ended_within(60s));
  EXPECT_EQ(l.rec->snapshot_calls(), (std::vector<std::string>{"show", "emit"}));
  ASSERT_EQ(l.rec->payloads.size(), 1u);
  EXPECT_EQ(l.rec->payloads[0]["code"], "first");
  EXPECT_FALSE(connect_to(l.port).valid());
}

TEST(OAuthListener, FullListenerPushesOutTheConnectionIdleTheLongest) {
  OwnedListener l({.lifetime = 120s, .request_deadline = 60s, .max_connections = 2});
  auto begin = Clock::now();
  fw::Fd a = connect_to(l.port), b = connect_to(l.port), c = connect_to(l.port);
  ASSERT_TRUE(a.valid() && b.valid() && c.valid());
  // The third pushes out the first, long before its deadline.
  Reply ra = read_reply(a.get());
  EXPECT_EQ(ra.bytes, kFailure);
  EXPECT_TRUE(ra.clean_end);
  EXPECT_LT(Clock::now() - begin, 30s);

  // b has sent something since c arrived, so a fourth pushes out c.
  send_text(b.get(), "G");
  fw::Fd d = connect_to(l.port);
  ASSERT_TRUE(d.valid());
  Reply rc = read_reply(c.get());
  EXPECT_EQ(rc.bytes, kFailure);
  EXPECT_TRUE(rc.clean_end);
  EXPECT_LT(Clock::now() - begin, 30s);

  // Completes the "G" sent earlier into a full request line, which shows b's buffered bytes were
  // kept across both push-outs.
  send_text(b.get(), "ET " + l.path + "?code=kept HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(b.get()).bytes, kSuccess);
  ASSERT_TRUE(l.ended_within(60s));
  ASSERT_EQ(l.rec->payloads.size(), 1u);
  EXPECT_EQ(l.rec->payloads[0]["code"], "kept");
}

// Probes a connection whose answer has come until the listener has let it go
// (its side answers with a reset); gives how long after `since` that was.
std::optional<Clock::duration> released_after(int fd, Clock::time_point since, std::chrono::milliseconds give_up) {
  // Each round sends one byte. Once the listener has closed its side, either the send fails or
  // poll reports POLLERR or POLLHUP from the reset.
  while (Clock::now() - since < give_up) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return Clock::now() - since;
    // With no events requested, poll still reports error and hang-up conditions; the 50 ms wait
    // paces the loop.
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP))) return Clock::now() - since;
  }
  // The connection was still held when give_up ran out.
  return std::nullopt;
}

TEST(OAuthListener, NoConnectionOutlivesItsDeadline) {
  // However long the linger after an answer, the deadline ends the connection.
  OwnedListener l({.lifetime = 120s, .request_deadline = 5s, .close_linger = 60s});
  struct Case {
    const char* name;
    std::string request;  // sent at once; the client then keeps its side open
  };
  const std::vector<Case> cases = {
      {"silent client", ""},
      {"answered client", l.get("/favicon.ico")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begin = Clock::now();
    fw::Fd s = connect_to(l.port);
    ASSERT_TRUE(s.valid());
    send_text(s.get(), c.request);
    Reply r = read_reply(s.get());
    EXPECT_EQ(r.bytes, kFailure);
    // Measured from before connect, so the 4500 ms lower bound checks that the hold runs to about
    // the 5 s deadline, with room for timer granularity.
    auto held = released_after(s.get(), begin, 50s);
    ASSERT_TRUE(held) << "still held after 50 s";
    EXPECT_GE(*held, 4500ms);
    EXPECT_LT(*held, 40s) << "ended by the linger, not the deadline";
  }
  EXPECT_TRUE(l.rec->snapshot_calls().empty());
  // The listener survived both cases and still takes the callback.
  EXPECT_EQ(round_trip(l.port, l.get(l.path)).bytes, kSuccess);
}

TEST(OAuthListener, OverlongRequestLineIsRefusedAtOnce) {
  OwnedListener l({.lifetime = 120s, .request_deadline = 60s, .max_request_line = 1024});
  auto begin = Clock::now();
  // A query of 2000 characters passes the 1024 cap before any line feed, so the failure page must
  // come without waiting out the 60 s deadline.
  Reply r = round_trip(l.port, "GET " + l.path + "?code=" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_LT(Clock::now() - begin, 30s) << "refused by its deadline, not at once";
  EXPECT_EQ(r.bytes, kFailure);
  // A line just under the cap still counts.
  std::string target = l.path + "?code=";
  std::string line = "GET " + target + " HTTP/1.1\r\n";
  // Pads the target so the whole line, CRLF included, is exactly 1024 bytes: for this path, line
  // is 4 + 33 + 9 + 2 = 48 bytes, so 976 'b's are added.
  target += std::string(1024 - line.size(), 'b');
  Reply ok = round_trip(l.port, l.get(target));
  EXPECT_EQ(ok.bytes, kSuccess);
  ASSERT_TRUE(l.ended_within(60s));
}

TEST(OAuthListener, StopsAfterItsLifetimeWithoutEvent) {
  auto begin = Clock::now();
  // No client connects; the loop must still end after 400 ms, fire no hook and release its port.
  OwnedListener l({.lifetime = 400ms});
  ASSERT_TRUE(l.ended_within(60s));
  EXPECT_GE(Clock::now() - begin, 400ms);
  EXPECT_TRUE(l.rec->snapshot_calls().empty());
  EXPECT_FALSE(connect_to(l.port).valid());
}

TEST(OAuthListener, ConnectionInProgressAtExpiryIsStillServed) {
  // The lifetime is judged between connections only. The connection must be
  // taken before the lifetime ends, so a loaded machine gets a few seconds for it.
  const auto begin = Clock::now();
  OwnedListener l({.lifetime = 5s, .request_deadline = 60s});
  fw::Fd s = connect_to(l.port);
  ASSERT_TRUE(s.valid());
  // The request is sent 5.5 s after the start, past the 5 s lifetime, on a connection made at
  // once.
  std::this_thread::sleep_until(begin + 5500ms);
  send_text(s.get(), l.get(l.path + "?code=late"));
  Reply r = read_reply(s.get());
  EXPECT_EQ(r.bytes, kSuccess);
  ASSERT_TRUE(l.ended_within(60s));
  // Both show and emit fired.
  EXPECT_EQ(l.rec->snapshot_calls().size(), 2u);
}

TEST(OAuthListener, SocketIsBoundToLoopbackOnly) {
  auto bound = bind_oauth_loopback_listener();
  ASSERT_TRUE(bound.ok()) << bound.error();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(bound->socket.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.sin_family, AF_INET);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(ntohs(local.sin_port), bound->port);
  // Close-on-exec keeps child processes from inheriting the socket; non-blocking lets the loop
  // poll it.
  EXPECT_TRUE(fcntl(bound->socket.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(bound->socket.get(), F_GETFL) & O_NONBLOCK);

  // Another loopback address on the same port finds nothing.
  EXPECT_TRUE(connect_to(bound->port, "127.0.0.1").valid());
  EXPECT_FALSE(connect_to(bound->port, "127.0.0.2").valid());
  EXPECT_EQ(errno, ECONNREFUSED);
}

Reply round_trip_uri(const std::string& redirect_uri, const std::string& query) {
  std::smatch m;
  // Static, so the pattern is compiled once across calls.
  static const std::regex uri(R"(^http://127\.0\.0\.1:(\d+)(/.*)$)");
  if (!std::regex_match(redirect_uri, m, uri)) return {};
  return round_trip(static_cast<uint16_t>(std::stoi(m[1])), "GET " + m[2].str() + query + " HTTP/1.1\r\n\r\n");
}

TEST(OAuthListener, SeveralListenersAtOnceEachAnswerTheirOwnRedirect) {
  test::TempDir home;
  // Points the data directory at a temporary home, so the diagnostics log written by each start
  // can be read back below.
  test::ScopedEnv data("XDG_DATA_HOME", home.path().string());
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ListenerLimits limits{.lifetime = 30s};
  // "Google" must come back lower-cased in the redirect URI.
  auto a = start_oauth_callback_listener("Google", {}, {}, Recorder::hooks(first), limits);
  auto b = start_oauth_callback_listener("github", "integration", kToken, Recorder::hooks(second), limits);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // The start result holds redirectUri as its only entry.
  ASSERT_EQ(a->size(), 1u);
  const std::string uri_a = (*a)["redirectUri"], uri_b = (*b)["redirectUri"];
  EXPECT_TRUE(std::regex_match(uri_a, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/auth/oauth/google/callback)")));
  EXPECT_TRUE(std::regex_match(
      uri_b, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/integrations/oauth/github/)" + kToken + "/callback")));
  // The parts before the paths differ, so the two listeners got different ports.
  EXPECT_NE(uri_a.substr(0, uri_a.find("/auth")), uri_b.substr(0, uri_b.find("/integrations")));

  // One listener's path is a wrong path for the other.
  std::string port_b = uri_b.substr(0, uri_b.find("/integrations"));
  std::string path_a = uri_a.substr(uri_a.find("/auth"));
  EXPECT_EQ(round_trip_uri(port_b + path_a, "?state=x").bytes, kFailure);

  EXPECT_EQ(round_trip_uri(uri_b, "?state=secret-state-b&code=secret-code-b").bytes, kSuccess);
  // a answered nothing while b was taking its callback.
  ASSERT_TRUE(second->wait_for_emit(60s));
  EXPECT_TRUE(first->snapshot_calls().empty());
  EXPECT_EQ(round_trip_uri(uri_a, "?state=secret-state-a&code=secret-code-a").bytes, kSuccess);
  ASSERT_TRUE(first->wait_for_emit(60s));

  EXPECT_EQ(first->payloads.at(0).dump(),
            R"({"provider":"google","state":"secret-state-a","code":"secret-code-a","error":null,"errorDescription":null})");
  EXPECT_EQ(second->payloads.at(0)["provider"], "github");
  EXPECT_EQ(second->payloads.at(0)["state"], "secret-state-b");

  // One entry per start, none carrying the token or what the redirect held.
  std::ifstream log(home.path() / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl");
  std::vector<Json> entries;
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find(kToken), std::string::npos);
    EXPECT_EQ(line.find("secret"), std::string::npos);
    entries.push_back(Json::parse(line));
  }
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["area"], "auth");
    EXPECT_EQ(e["message"], "Started desktop OAuth loopback callback listener");
    EXPECT_TRUE(e["detail"].is_null());
  }
}

}  // namespace
}  // namespace vantor::oauth
