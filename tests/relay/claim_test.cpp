#include <gtest/gtest.h>

#include <regex>

#include "relay/relay_test_util.hpp"
#include "support/events.hpp"
#include "support/ws_client.hpp"

using namespace bv;
using namespace bv::test;
using json::Json;

namespace {

std::vector<PairedDevice> devices(Server& s) { return s.app->store->snapshot_state().devices; }

}  // namespace

TEST(PairClaim, RelayPairingStoresTheDeviceAndStartsItsLink) {
  RelayDouble relay;
  auto s = relay_server(relay, std::nullopt, relay.base_url() + "//");
  auto rx = s->app->events->subscribe();
  Response r = claim(*s, R"({"code":" 123456 ","deviceName":"  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = parse_json(r.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["pairId"], "room-1");
  EXPECT_EQ(reply["viaRelay"], true);
  EXPECT_EQ(reply["lanUrls"].size(), 1u);
  const std::string token = reply["deviceToken"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));

  // The request: one /pair/create under the address without its slashes.
  ASSERT_EQ(relay.claims().size(), 1u);
  const RecordedRequest sent = relay.claims()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/pair/create");
  Json body = parse_json(sent.body);
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["role"], "desktop");
  EXPECT_EQ(body["lanUrls"], reply["lanUrls"]);
  EXPECT_EQ(body["deviceToken"], token);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "role", "lanUrls", "deviceToken"}));

  ASSERT_EQ(devices(*s).size(), 1u);
  const PairedDevice d = devices(*s)[0];
  EXPECT_EQ(d.pairId, "room-1");
  EXPECT_EQ(d.deviceToken, token);
  EXPECT_EQ(d.deviceName, "Pexora Glasses");
  EXPECT_EQ(d.relay, (RelayBinding{relay.base_url(), "room-1", "tok-1"}));
  // Saved, then published.
  bool published = false;
  for (const Published& p : drain_events(rx))
    if (p.type == "dock.snapshot") published = p.message["payload"]["connection"]["pairedCount"] == 1;
  EXPECT_TRUE(published);

  // The link connects with exactly the five handshake headers.
  ASSERT_TRUE(relay.wait_room_requests(1, kWait));
  const RecordedRequest up = relay.room_requests()[0];
  EXPECT_EQ(up.target, "/ws/room/room-1?role=desktop&token=tok-1");
  std::vector<std::string> names;
  for (auto& [n, v] : up.headers) names.push_back(n);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(up.headers[0].second, "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["relayConnected"] == true; }));
}

TEST(PairClaim, ReplyFieldsFallBackToPairIdAndToken) {
  RelayDouble relay;
  relay.set_claim_reply(201, R"({"pairId":" p-2 ","token":"t-2","extra":1})");
  auto s = relay_server(relay);
  Response r = claim(*s, R"({"code":"654321","deviceName":" Mine "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["pairId"], "p-2");
  ASSERT_EQ(devices(*s).size(), 1u);
  EXPECT_EQ(devices(*s)[0].deviceName, " Mine ");
  EXPECT_EQ(devices(*s)[0].relay, (RelayBinding{relay.base_url(), "p-2", "t-2"}));
}

TEST(PairClaim, RelayFailuresLeaveTheStateAlone) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    std::string want_message;
  };
  const std::string down = "无法连接中继服务器：";
  const Case cases[] = {
      {400, "{}", 400, "配对码无效或已过期"},
      {404, "{}", 400, "配对码无效或已过期"},
      {429, "{}", 429, "配对尝试过多，请稍后再试"},
      {500, "{}", 502, down + "HTTP 500"},
      {401, R"({"roomId":"r","token":"t"})", 502, down + "HTTP 401"},
      {200, "not json", 502, ""},
      {200, R"({"relayToken":"t"})", 502, down + "中继响应缺少 roomId"},
      {200, "{}", 502, down + "中继响应缺少 roomId"},
      {200, "[1,2]", 502, down + "中继响应缺少 roomId"},
      {200, R"({"roomId":5,"pairId":"p","token":"t"})", 502, down + "中继响应缺少 roomId"},
      {200, R"({"roomId":" \t","token":"t"})", 502, down + "中继响应缺少 roomId"},
      {200, R"({"roomId":"r"})", 502, down + "中继响应缺少 token"},
      {200, R"({"roomId":"r","relayToken":"  "})", 502, down + "中继响应缺少 token"},
  };
  RelayDouble relay;
  auto s = relay_server(relay);
  for (const Case& c : cases) {
    relay.set_claim_reply(c.status, c.body);
    Response r = claim(*s, R"({"code":"111111"})");
    EXPECT_EQ(r.status, c.want_status) << c.status << " " << c.body;
    const std::string message = parse_json(r.body)["message"];
    if (c.want_message.empty()) EXPECT_EQ(message.rfind(down, 0), 0u) << message;
    else EXPECT_EQ(message, c.want_message) << c.body;
  }
  EXPECT_EQ(relay.claims().size(), std::size(cases));
  EXPECT_TRUE(devices(*s).empty());
  EXPECT_TRUE(relay.room_requests().empty());
}

TEST(PairClaim, UnreachableRelayIsABadGateway) {
  // Nothing listens on the discard port of this machine.
  auto s = std::make_unique<Server>(nullptr, true, [](ServerStartConfig& c) { c.relay_url = "http://127.0.0.1:9"; });
  Response r = claim(*s, R"({"code":"111111"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parse_json(r.body)["message"].get<std::string>().rfind("无法连接中继服务器：", 0), 0u);
  EXPECT_TRUE(devices(*s).empty());
}

TEST(PairClaim, LocalRefusalsNeverAskTheRelay) {
  RelayDouble relay;
  {
    // No relay address: an unknown code is refused at once.
    Server s;
    Response r = claim(s, R"({"code":"123456"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse_json(r.body)["message"], "配对码无效或已过期");
  }
  auto s = relay_server(relay);
  for (const char* body : {R"({"code":"12345"})", R"({"code":"12a456"})", R"({"code":"１２３４５６"})"}) {
    Response r = claim(*s, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parse_json(r.body)["message"], "配对码必须是 6 位数字");
  }
  EXPECT_EQ(claim(*s, R"({"code":"123456","code":"123456"})").status, 422);
  EXPECT_EQ(claim(*s, R"({"deviceName":"x"})").status, 422);
  EXPECT_TRUE(relay.claims().empty());
}

TEST(PairClaim, FailedSaveStartsNoLink) {
  RelayDouble relay;
  auto s = relay_server(relay);
  block_saves(s->app->config.data_dir);
  Response r = claim(*s, R"({"code":"123456"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body)["message"], "无法保存或读取本地数据");
  EXPECT_TRUE(devices(*s).empty());
  EXPECT_FALSE(relay.wait_room_requests(1, std::chrono::milliseconds(200)));
}

TEST(PairClaim, CodeOfAConnectedGlassesSessionPairsLocally) {
  RelayDouble relay;
  auto s = relay_server(relay);
  WsClient glasses(s->port(), "/ws/glasses");
  ASSERT_TRUE(glasses.send_text(R"({"type":"pair.request","deviceName":"Desk Lens"})"));
  auto code = glasses.next_of("pair.code");
  ASSERT_TRUE(code);
  Response r = claim(*s, R"({"code":")" + (*code)["code"].get<std::string>() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["viaRelay"], false);
  EXPECT_TRUE(glasses.next_of("pair.confirmed"));
  ASSERT_EQ(devices(*s).size(), 1u);
  EXPECT_FALSE(devices(*s)[0].relay);
  EXPECT_TRUE(relay.claims().empty());
}
