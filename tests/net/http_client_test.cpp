/*
 * Exercises HttpClient and read_body_limited against a scripted server on loopback. A test scripts
 * its routes, sends a request, then checks two sides: the response or FetchError the client hands
 * back, and the requests the server recorded. The groups cover headers, redirects, time-outs, stop
 * requests, body limits and the wording that describe_fetch_error gives a failure. Where the point
 * is that something was not read or not waited for, the elapsed time or a connection count proves
 * it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using namespace std::chrono_literals;

namespace {

// 256 * 1024 bytes, which the refusal message calls 256 KB.
constexpr std::uint64_t kLimit = 262144;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// In the order the server recorded them, so comparing the whole list also catches a request too
// many or one out of turn.
std::vector<std::string> targets(const HttpTestServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(r.target);
  return out;
}

// Points into `all`, so the caller has to keep that vector in a variable while it uses the result.
// The first match wins; a later request for the same target has to be found another way.
const test::SeenRequest* seen(const std::vector<test::SeenRequest>& all, std::string_view target) {
  for (const auto& r : all)
    if (r.target == target) return &r;
  return nullptr;
}

// The redirect tests further down count on the limits checked here: 4 hops for the general client
// and 7 for the update client.
TEST(HttpClientConfig, SharedClients) {
  auto g = general_http_config();
  EXPECT_EQ(g.user_agent, "Brimvale/0.2.8");
  EXPECT_EQ(g.total_timeout, 10s);
  EXPECT_FALSE(g.connect_timeout);
  EXPECT_EQ(g.max_redirects, 4);
  auto u = update_http_config();
  EXPECT_EQ(u.user_agent, "Brimvale-OTA/0.2.8");
  EXPECT_EQ(u.total_timeout, 120s);
  EXPECT_EQ(u.connect_timeout, 15s);
  EXPECT_EQ(u.max_redirects, 7);
}

TEST(HttpClient, SendsRequestAndReturnsResponse) {
  HttpTestServer srv;
  ScriptedReply reply;
  reply.status = 201;
  reply.headers.emplace_back("X-Answer", "yes");
  reply.body = "created";
  // Registered without a query, the route still answers "/items?x=1", while the recorded target
  // keeps the query.
  srv.route("/items", reply);

  HttpRequest req = get(srv.url("/items?x=1"));
  req.method = "PUT";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = R"({"a":1})";
  auto r = HttpClient(general_http_config()).send(req);
  ASSERT_TRUE(r) << r.error().to_error().chain();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // Sent as X-Answer and asked for in lower case: response header names match without regard to
  // case.
  EXPECT_EQ(r->header("x-answer"), "yes");
  EXPECT_EQ(r->final_url, srv.url("/items?x=1"));

  auto all = srv.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_EQ(all[0].target, "/items?x=1");
  EXPECT_EQ(all[0].body, R"({"a":1})");
  EXPECT_EQ(all[0].header("User-Agent"), "Brimvale/0.2.8");
  EXPECT_EQ(all[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(all[0].header("Accept-Encoding"));
  // An Expect header would have the body wait for an interim answer from the server.
  EXPECT_FALSE(all[0].header("Expect"));
}

TEST(HttpClient, AcceptOnlyWhenTheRequestSetsOne) {
  HttpTestServer srv;
  srv.route("/a", ScriptedReply{});
  const HttpClient client(general_http_config());
  HttpRequest plain = get(srv.url("/a"));
  HttpRequest own = get(srv.url("/a"));
  own.headers.emplace_back("accept", "application/vnd+json");
  ASSERT_TRUE(client.send(plain));
  ASSERT_TRUE(client.send(own));
  auto all = srv.requests();
  ASSERT_EQ(all.size(), 2u);
  // A missing header is nullopt, not an empty string, so this also rules out an Accept header sent
  // with no value.
  EXPECT_EQ(all[0].header("Accept"), std::nullopt);
  EXPECT_EQ(all[1].header("Accept"), "application/vnd+json");
}

TEST(HttpClient, ReadBodyIfDecidesFromTheHeadersBeforeTheLimit) {
  HttpTestServer srv;
  ScriptedReply big;
  big.headers.emplace_back("Content-Type", "text/html");
  // One byte over the limit, so a client that read the body in spite of the callback would fail
  // instead of returning a response.
  big.body = std::string(kLimit + 1, 'x');
  srv.route("/big", big);
  // The same reply without a declared length: the callback has to be asked before the body here
  // too, not just where Content-Length gives the size away.
  big.mode = ScriptedReply::Mode::NoLength;
  srv.route("/streamed", big);
  const HttpClient client(general_http_config());
  for (const char* path : {"/big", "/streamed"}) {
    HttpRequest req = get(srv.url(path));
    req.body_limit = kLimit;
    int asked_status = 0;
    req.read_body_if = [&](int status, const HttpHeaders& headers) {
      asked_status = status;
      // Returning false is no failure: send still succeeds, with status and headers filled in and
      // the body left empty.
      return header_value(headers, "content-type") != "text/html";
    };
    auto r = client.send(req);
    ASSERT_TRUE(r) << path << ": " << r.error().to_error().chain();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(asked_status, 200) << path;
    EXPECT_EQ(r->header("Content-Type"), "text/html") << path;
    EXPECT_TRUE(r->body.empty()) << path;
  }
}

TEST(HttpRedirect, GeneralClientFollowsFourRedirects) {
  HttpTestServer srv;
  // The server counts down: /r/4 leads to /r/3 and so on, and /r/1 leads to /final. That makes
  // four redirects and five requests.
  auto r = HttpClient(general_http_config()).send(get(srv.url("/r/4")));
  ASSERT_TRUE(r) << r.error().to_error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
  EXPECT_EQ(r->final_url, srv.url("/final"));
  EXPECT_EQ(targets(srv), (std::vector<std::string>{"/r/4", "/r/3", "/r/2", "/r/1", "/final"}));
}

TEST(HttpRedirect, GeneralClientHandsBackFifthRedirect) {
  HttpTestServer srv;
  HttpClient client(general_http_config());
  // One hop more than the limit. The client follows four, reaches /r/1 and gets a fifth redirect,
  // which it returns as an ordinary 302 response and not as an error.
  auto r = client.send(get(srv.url("/r/5")));
  ASSERT_TRUE(r) << r.error().to_error().chain();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/final");
  EXPECT_EQ(r->final_url, srv.url("/r/1"));
  EXPECT_EQ(targets(srv), (std::vector<std::string>{"/r/5", "/r/4", "/r/3", "/r/2", "/r/1"}));

  // read_body_limited wants a body, so the same 302 that send hands back becomes an error here,
  // named by its status.
  auto body = read_body_limited(client, get(srv.url("/r/5")), kLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "HTTP 302");
}

TEST(HttpRedirect, UpdateClientFollowsSevenAndStopsAtEighth) {
  HttpTestServer srv;
  HttpClient client(update_http_config());
  auto seven = client.send(get(srv.url("/r/7")));
  ASSERT_TRUE(seven) << seven.error().to_error().chain();
  EXPECT_EQ(seven->status, 200);
  EXPECT_EQ(seven->body, "final");

  auto eight = client.send(get(srv.url("/r/8")));
  ASSERT_TRUE(eight) << eight.error().to_error().chain();
  EXPECT_EQ(eight->status, 302);
  EXPECT_EQ(eight->final_url, srv.url("/r/1"));
  // Eight requests for each chain: seven redirects and /final for the first, /r/8 down to /r/1 for
  // the second.
  EXPECT_EQ(srv.requests().size(), 8u + 8u);
}

TEST(HttpRedirect, PlainHttpToAnotherHostIsHandedBack) {
  HttpTestServer srv;
  srv.redirect("/away", "http://192.0.2.1/data");
  srv.redirect("/other-loopback", "http://127.0.0.2:" + std::to_string(srv.port()) + "/final");
  HttpClient client(general_http_config());

  // A connection attempt to 192.0.2.1 could only end in the 2 s time-out, never in the 3xx.
  HttpRequest req = get(srv.url("/away"));
  req.timeout = 2s;
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().to_error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "http://192.0.2.1/data");
  EXPECT_EQ(r->final_url, srv.url("/away"));

  auto body = read_body_limited(client, req, kLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "HTTP 302");

  auto loop2 = client.send(get(srv.url("/other-loopback")));
  ASSERT_TRUE(loop2);
  EXPECT_EQ(loop2->status, 302);
  // /away stands twice because send and read_body_limited each asked for it; no /final means that
  // nothing was followed.
  EXPECT_EQ(targets(srv), (std::vector<std::string>{"/away", "/away", "/other-loopback"}));
}

TEST(HttpRedirect, AuthorizationKeptOnSameOriginDroppedAcrossOrigins) {
  // Two servers on one machine differ in their port, which is enough to make two origins, though a
  // redirect between them is still followed.
  HttpTestServer a, b;
  a.redirect("/same", "/final");
  a.redirect("/cross", b.url("/final"));
  a.redirect("/bounce", b.url("/back"));
  // The query sets this visit apart from the plain /final of the first step, so that seen finds
  // the right request.
  b.redirect("/back", a.url("/final?returned"));
  HttpClient client(general_http_config());
  auto with_secrets = [](std::string url) {
    HttpRequest r = get(std::move(url));
    r.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=1"}, {"X-Trace", "t1"}};
    return r;
  };

  ASSERT_TRUE(client.send(with_secrets(a.url("/same"))));
  auto a_seen = a.requests();
  const auto* same = seen(a_seen, "/final");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->header("Authorization"), "Bearer secret");
  EXPECT_EQ(same->header("Cookie"), "sid=1");

  auto cross = client.send(with_secrets(a.url("/cross")));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->body, "final");
  auto b_seen = b.requests();
  const auto* other = seen(b_seen, "/final");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->header("Authorization"));
  EXPECT_FALSE(other->header("Cookie"));
  // A header that carries no credentials crosses over: the client drops Authorization and Cookie,
  // not everything the caller set.
  EXPECT_EQ(other->header("X-Trace"), "t1");

  // Coming back to the first origin does not bring them back.
  ASSERT_TRUE(client.send(with_secrets(a.url("/bounce"))));
  a_seen = a.requests();
  const auto* back = seen(a_seen, "/final?returned");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->header("Authorization"));
  EXPECT_FALSE(back->header("Cookie"));
}

TEST(HttpRedirect, MethodAndBodyPerStatus) {
  HttpTestServer srv;
  // The status is repeated in the redirect's query, so the request that followed each redirect can
  // be found among all those recorded.
  for (int status : {301, 302, 303, 307, 308})
    srv.redirect("/s" + std::to_string(status), "/final?from=" + std::to_string(status), status);
  HttpClient client(general_http_config());
  for (int status : {301, 302, 303, 307, 308}) {
    HttpRequest req = get(srv.url("/s" + std::to_string(status)));
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "text/plain");
    req.body = "payload";
    auto r = client.send(req);
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, 200) << status;
  }
  // 303 turns a PUT into a GET as well, not just a POST.
  HttpRequest put = get(srv.url("/s303"));
  put.method = "PUT";
  put.body = "x";
  ASSERT_TRUE(client.send(put));

  auto all = srv.requests();
  // For these three the follow-up is a GET with no body, and the Content-Type that described the
  // body has to go with it.
  for (int status : {301, 302, 303}) {
    const auto* r = seen(all, "/final?from=" + std::to_string(status));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->method, "GET") << status;
    EXPECT_EQ(r->body, "") << status;
    EXPECT_FALSE(r->header("Content-Type")) << status;
  }
  // 307 and 308 ask for the same request again, so the body must still be at hand after it was
  // sent once.
  for (int status : {307, 308}) {
    const auto* r = seen(all, "/final?from=" + std::to_string(status));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->method, "POST") << status;
    EXPECT_EQ(r->body, "payload") << status;
    EXPECT_EQ(r->header("Content-Type"), "text/plain") << status;
  }
  // seen would return the earlier POST's follow-up, which has the same target, so this one is
  // taken by its place at the end.
  EXPECT_EQ(all.back().method, "GET");  // PUT after 303
}

// A redirect without a target, with a malformed one or to a scheme other than HTTP is an error of
// kind Redirect. That differs from the redirects above, which come back as a 3xx response.
TEST(HttpRedirect, ClientRaisedRedirectErrors) {
  HttpTestServer srv;
  ScriptedReply no_location;
  no_location.status = 302;
  srv.route("/no-location", no_location);
  // The space in the host name is what makes this Location unusable.
  srv.redirect("/bad-location", "http://exa mple.com/");
  srv.redirect("/ftp", "ftp://127.0.0.1/file");
  HttpClient client(general_http_config());
  for (const char* path : {"/no-location", "/bad-location", "/ftp"}) {
    auto r = client.send(get(srv.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, FetchErrorKind::Redirect) << path;
    EXPECT_EQ(describe_fetch_error(r.error()), "重定向到不允许的地址") << path;
    auto body = read_body_limited(client, get(srv.url(path)), kLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "重定向到不允许的地址") << path;
  }
}

TEST(HttpClient, StallTimesOut) {
  HttpTestServer srv;
  ScriptedReply stall;
  stall.mode = ScriptedReply::Mode::Stall;
  srv.route("/stall", stall);
  HttpClient client(general_http_config());
  HttpRequest req = get(srv.url("/stall"));
  req.timeout = 300ms;

  auto start = std::chrono::steady_clock::now();
  auto r = client.send(req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_fetch_error(r.error()), "请求超时");
  // The lower bound shows that the client waited for the limit and did not fail at once for
  // another reason; it leaves 50 ms of play below the 300.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);

  auto body = read_body_limited(client, req, kLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "请求超时");
}

TEST(HttpClient, RefusedConnectionIsNetworkFailure) {
  HttpClient client(general_http_config());
  // Nothing listens on this port, so the connection is refused at once and no time-out is
  // involved.
  std::string url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/";
  auto r = client.send(get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchErrorKind::Connect);
  // The kind tells a failed connection apart, but the text shown for it is the general network
  // failure.
  EXPECT_EQ(describe_fetch_error(r.error()), "网络请求失败");
  auto body = read_body_limited(client, get(url), kLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "网络请求失败");
}

// A loopback listener that never accepts, its queue filled, so that a
// connection to it hangs in the handshake.
struct UnacceptedListener {
  int fd = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  UnacceptedListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure the port stays 0, which the test asserts against before it uses the listener.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // On Linux a backlog of 0 still lets one connection complete. Three attempts fill the queue,
    // after which a further handshake gets no answer.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, since a connect that finds the queue full would otherwise hang the
      // constructor itself.
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
  }
  // The fillers are kept open until here: the listener has to look full for as long as the test
  // uses it.
  ~UnacceptedListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
};

// One case for each point where a transfer can wait: connecting, waiting for the head, and reading
// the body by either way in.
TEST(HttpClient, AStopCutsOffATransferInEveryPhase) {
  HttpTestServer srv;
  ScriptedReply stall;
  stall.mode = ScriptedReply::Mode::Stall;
  srv.route("/stall", stall);
  ScriptedReply trickle;
  trickle.mode = ScriptedReply::Mode::Trickle;
  trickle.declared_length = 1000;
  trickle.body = std::string(1000, 'x');
  trickle.trickle_every = 200ms;
  srv.route("/trickle", trickle);
  UnacceptedListener unaccepted;
  ASSERT_NE(unaccepted.port, 0);
  const std::string hanging = "http://127.0.0.1:" + std::to_string(unaccepted.port) + "/";

  struct Case {
    const char* name;
    std::string url;
    bool limited;  // through read_body_limited
  };
  const std::vector<Case> cases = {
      {"waiting for the answer", srv.url("/stall"), false},
      {"reading a body that trickles in", srv.url("/trickle"), false},
      {"reading a limited body that trickles in", srv.url("/trickle"), true},
      {"connecting", hanging, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // Long time-outs of its own: only the stop can end these in time.
    HttpClient client(update_http_config(), stop.get_token());
    HttpRequest req = get(c.url);
    req.timeout = 60s;
    // send holds up the calling thread, so the stop has to come from another. 300 ms leaves the
    // transfer time to reach the phase under test.
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (c.limited) {
      auto r = read_body_limited(client, req, kLimit);
      ASSERT_FALSE(r);
      error = r.error().message;
    } else {
      auto r = client.send(req);
      ASSERT_FALSE(r);
      error = describe_fetch_error(r.error());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    // A stop has no wording of its own: it reads as a network failure, not as a time-out.
    EXPECT_EQ(error, "网络请求失败");
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(HttpClient, AStoppedClientStartsNoTransfer) {
  HttpTestServer srv;
  std::stop_source stop;
  stop.request_stop();
  HttpClient client(general_http_config(), stop.get_token());
  auto r = client.send(get(srv.url("/final")));
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_fetch_error(r.error()), "网络请求失败");
  // Not one connection was accepted, so the stop is looked at before the client connects and not
  // just while it waits.
  EXPECT_EQ(srv.connections(), 0u);
}

TEST(HttpClient, SendBodyLimit) {
  HttpTestServer srv;
  ScriptedReply ten;
  // Without a declared length the limit has to work by counting what arrives: ten bytes pass a
  // limit of 10 and fail a limit of 9.
  ten.mode = ScriptedReply::Mode::NoLength;
  ten.body = std::string(10, 'x');
  srv.route("/ten", ten);
  HttpClient client(general_http_config());
  HttpRequest req = get(srv.url("/ten"));
  req.body_limit = 10;
  auto ok = client.send(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 10u);
  req.body_limit = 9;
  auto over = client.send(req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FetchErrorKind::Body);
}

TEST(BodyLimit, ExactLimitAcceptedOneMoreRefused) {
  HttpTestServer srv;
  // Both ways of ending a body must agree on the limit: one announces its size in the head, the
  // other ends with the connection.
  for (auto mode : {ScriptedReply::Mode::Normal, ScriptedReply::Mode::NoLength}) {
    std::string tag = mode == ScriptedReply::Mode::Normal ? "declared" : "streamed";
    ScriptedReply exact;
    exact.mode = mode;
    exact.body = std::string(kLimit, 'a');
    srv.route("/exact-" + tag, exact);
    ScriptedReply more = exact;
    // 262145 bytes, the smallest body that is too long.
    more.body += 'b';
    srv.route("/more-" + tag, more);
  }
  HttpClient client(general_http_config());
  for (std::string tag : {"declared", "streamed"}) {
    auto exact = read_body_limited(client, get(srv.url("/exact-" + tag)), kLimit);
    ASSERT_TRUE(exact) << tag << ": " << exact.error().message;
    EXPECT_EQ(exact->size(), kLimit) << tag;
    EXPECT_EQ(*exact, std::string(kLimit, 'a')) << tag;
    auto more = read_body_limited(client, get(srv.url("/more-" + tag)), kLimit);
    ASSERT_FALSE(more) << tag;
    EXPECT_EQ(more.error().message, "响应超过 256 KB") << tag;
  }
}

TEST(BodyLimit, DeclaredLengthOverLimitRefusedBeforeReading) {
  HttpTestServer srv;
  // Declares 300,000 bytes, sends three and stalls: reading at all would end in the time-out.
  ScriptedReply big;
  big.mode = ScriptedReply::Mode::ShortBody;
  big.declared_length = 300000;
  big.body = "abc";
  srv.route("/big", big);
  HttpRequest req = get(srv.url("/big"));
  req.timeout = 2s;
  auto start = std::chrono::steady_clock::now();
  auto r = read_body_limited(HttpClient(general_http_config()), req, kLimit);
  // Well below the 2 s time-out, so the refusal came from the declared length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "响应超过 256 KB");
}

TEST(BodyLimit, UndeclaredStreamCutOff) {
  HttpTestServer srv;
  ScriptedReply stream;
  stream.mode = ScriptedReply::Mode::NoLength;
  // 1 MiB, four times the limit, with no length in the head to refuse it by.
  stream.body = std::string(1 << 20, 'z');
  srv.route("/stream", stream);
  auto r = read_body_limited(HttpClient(general_http_config()), get(srv.url("/stream")), kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "响应超过 256 KB");
}

TEST(BodyLimit, StatusCheckedBeforeBody) {
  HttpTestServer srv;
  ScriptedReply failure;
  failure.status = 500;
  // The body is over the limit too, so the message shows which check comes first: the status, not
  // the size.
  failure.body = std::string(1 << 20, 'e');
  srv.route("/fail", failure);
  ScriptedReply empty;
  empty.status = 204;
  srv.route("/empty204", empty);
  srv.route("/empty200", ScriptedReply{});
  HttpClient client(general_http_config());

  auto fail = read_body_limited(client, get(srv.url("/fail")), kLimit);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message, "HTTP 500");
  auto missing = read_body_limited(client, get(srv.url("/nothing-here")), kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404");
  // An empty body is a good result and not a missing one, whether the status is 204 or 200.
  for (const char* path : {"/empty204", "/empty200"}) {
    auto r = read_body_limited(client, get(srv.url(path)), kLimit);
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_TRUE(r->empty()) << path;
  }
}

TEST(BodyLimit, StallWhileReadingBodyTimesOut) {
  HttpTestServer srv;
  ScriptedReply partial;
  partial.mode = ScriptedReply::Mode::ShortBody;
  // Ten of the 100 declared bytes arrive and then nothing, so the time-out has to cover the body
  // as well as the wait for the head.
  partial.declared_length = 100;
  partial.body = "0123456789";
  srv.route("/partial", partial);
  HttpRequest req = get(srv.url("/partial"));
  req.timeout = 300ms;
  auto r = read_body_limited(HttpClient(general_http_config()), req, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "请求超时");
}

// Three rules in order: a time-out among the causes, then the failure's own kind being Redirect,
// then the general network text for the rest.
TEST(FetchErrorDescribe, RuleOrder) {
  using K = FetchErrorKind;
  // A time-out anywhere below the failure wins, whatever the failure's own kind.
  FetchError deep(K::Redirect, "redirect", FetchError(K::Other, "connection", FetchError(K::Timeout, "timed out")));
  EXPECT_EQ(describe_fetch_error(deep), "请求超时");
  EXPECT_EQ(describe_fetch_error(FetchError(K::Body, "body", FetchError(K::Timeout, "t"))), "请求超时");
  EXPECT_EQ(describe_fetch_error(FetchError(K::Redirect, "redirect")), "重定向到不允许的地址");
  EXPECT_EQ(describe_fetch_error(FetchError(K::Redirect, "redirect", FetchError(K::Other, "x"))),
            "重定向到不允许的地址");
  EXPECT_EQ(describe_fetch_error(FetchError(K::Connect, "connect", FetchError(K::Other, "refused"))), "网络请求失败");
  EXPECT_EQ(describe_fetch_error(FetchError(K::Other, "other")), "网络请求失败");
  // A redirect kind below the failure does not count; only the failure's own kind does.
  EXPECT_EQ(describe_fetch_error(FetchError(K::Other, "x", FetchError(K::Redirect, "r"))), "网络请求失败");
  // The walk starts at the first underlying cause, not at the failure itself.
  EXPECT_EQ(describe_fetch_error(FetchError(K::Timeout, "t")), "网络请求失败");
}

TEST(FetchErrorDescribe, ChainAsPlainError) {
  FetchError e(FetchErrorKind::Connect, "error connecting", FetchError(FetchErrorKind::Other, "refused"));
  // The chain reads from the failure down to its cause, joined by a colon.
  EXPECT_EQ(e.to_error().chain(), "error connecting: refused");
}

}  // namespace
