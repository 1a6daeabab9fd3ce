#include "relay/claim.hpp"

#include "json/json.hpp"
#include "json/write.hpp"
#include "relay/link.hpp"
#include "runtime/text.hpp"
#include "server/commands/command.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/sessions/pairing.hpp"
#include "server/state/snapshot.hpp"
#include "storage/input_records.hpp"

namespace bv {

namespace {

constexpr const char* kInvalidCode = "配对码无效或已过期";
constexpr const char* kDefaultDeviceName = "Pexora Glasses";

bool six_ascii_digits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Response claim_reply(const PairedDevice& device, const std::vector<std::string>& lan_urls, bool via_relay) {
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("pairId");
  w.string(device.pairId);
  w.key("deviceToken");
  w.string(device.deviceToken);
  w.key("lanUrls");
  w.begin_array();
  for (const std::string& u : lan_urls) w.string(u);
  w.end_array();
  w.key("viaRelay");
  w.boolean(via_relay);
  w.end_object();
  return json_response(std::move(out));
}

std::string pair_create_body(std::string_view code, const std::vector<std::string>& lan_urls,
                             std::string_view device_token) {
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("role");
  w.string("desktop");
  w.key("lanUrls");
  w.begin_array();
  for (const std::string& u : lan_urls) w.string(u);
  w.end_array();
  w.key("deviceToken");
  w.string(device_token);
  w.end_object();
  return out;
}

// The first key present decides; it must hold a string that is not blank.
std::optional<std::string> reply_field(const json::Json& reply, const char* key, const char* fallback) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end()) it = reply.find(fallback);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  std::string_view v = trim_unicode_space(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

struct RelayRoom {
  std::string room_id;
  std::string token;
};

// The relay's answer, or the error to send the panel.
Result<RelayRoom, ApiError> ask_relay(const AppState& app, const std::string& base, std::string body) {
  auto relay_failure = [](const std::string& text) { return ApiError{502, "无法连接中继服务器：" + text}; };
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/pair/create";
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);
  FetchResult<HttpResponse> res = app.http->send(req);
  if (!res) return relay_failure(describe_fetch_error(res.error()));
  const int status = res->status;
  if (status == 400 || status == 404) return ApiError{400, kInvalidCode};
  if (status == 429) return ApiError{429, "配对尝试过多，请稍后再试"};
  if (status < 200 || status > 299) return relay_failure("HTTP " + std::to_string(status));
  json::ParseResult parsed = json::parse(res->body, json::DupKeys::Collapse);
  if (!parsed.ok()) return relay_failure(parsed.error->message());
  std::optional<std::string> room = reply_field(parsed.value, "roomId", "pairId");
  if (!room) return relay_failure("中继响应缺少 roomId");
  std::optional<std::string> token = reply_field(parsed.value, "relayToken", "token");
  if (!token) return relay_failure("中继响应缺少 token");
  return RelayRoom{std::move(*room), std::move(*token)};
}

}  // namespace

Response pair_claim(AppState& app, Request& request) {
  Claim claim;
  if (auto refused = read_json_body<InputRecord<Claim>>(request, claim, app.clock.now_ms())) return *refused;
  const std::string code(trim_unicode_space(claim.code));
  if (!six_ascii_digits(code)) return json_error_response({400, "配对码必须是 6 位数字"});

  ApiResult<PairedDevice> local = pair_join(app, code, claim.deviceName, /*panel_code=*/false);
  if (local) return claim_reply(*local, local_lan_ip(app.config.port), false);
  // Only an unknown code goes on to the relay; a failed save is reported as
  // such, not as a bad code.
  if (local.error().message != kInvalidCode) return json_error_response(local.error());
  if (!app.config.relay_url) return json_error_response({400, kInvalidCode});

  std::string base = *app.config.relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::vector<std::string> lan_urls = local_lan_ip(app.config.port);
  std::string name = kDefaultDeviceName;
  if (claim.deviceName && !trim_unicode_space(*claim.deviceName).empty()) name = *claim.deviceName;
  Result<PairedDevice> fresh = new_paired_device(name);
  if (!fresh) return json_error_response(internal_error(fresh.error()));
  PairedDevice device = std::move(fresh).value();

  Result<RelayRoom, ApiError> room = ask_relay(app, base, pair_create_body(code, lan_urls, device.deviceToken));
  if (!room) return json_error_response(room.error());
  device.pairId = room->room_id;
  device.relay = RelayBinding{base, room->room_id, room->token};

  ApiResult<Unit> saved = change_state_and_publish(
      app, [&](PersistentState& s) { s.devices.push_back(device); },
      [&](LiveState&) { spawn_relay_link(app, *device.relay); });
  if (!saved) return json_error_response(saved.error());
  return claim_reply(device, lan_urls, true);
}

}  // namespace bv
