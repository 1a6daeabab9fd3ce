// Records that exist only as input: HTTP bodies and client message payloads.
// Every key is optional unless noted; the positional form must give every
// element.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "storage/layout_record.hpp"
#include "storage/records.hpp"
#include "storage/todos.hpp"

namespace bv {

// A layout change: any of the layout's fields, the rest left as they are.
using LayoutPatch = json::Patch<LayoutConfig>;

// Replaces each field the patch gives.
LayoutConfig apply_layout_patch(LayoutConfig layout, const LayoutPatch& patch);

struct PomodoroSettingsPatch {
  std::optional<std::uint32_t> focusMins;
  std::optional<std::uint32_t> shortBreakMins;
  std::optional<std::uint32_t> longBreakMins;
  std::optional<std::uint32_t> cyclesBeforeLong;
  std::optional<std::string> label;
  bool operator==(const PomodoroSettingsPatch&) const = default;
};

struct PomodoroActionInput {
  std::string action;  // required
  bool operator==(const PomodoroActionInput&) const = default;
};

struct CountdownActionInput {
  std::optional<std::string> id;
  std::string action;  // required
  std::optional<std::uint64_t> durationSecs;
  std::optional<std::string> title;
  bool operator==(const CountdownActionInput&) const = default;
};

struct AppSettingsPut {
  std::optional<bool> launchAtLogin;
  std::optional<std::string> theme;
  std::optional<std::string> locale;
  bool operator==(const AppSettingsPut&) const = default;
};

struct FocusPanelRequest {
  std::optional<std::string> hash;
  std::optional<std::string> route;
  std::optional<std::string> importSlug;
  std::optional<std::string> importKind;
  bool operator==(const FocusPanelRequest&) const = default;
};

struct StockSettings {
  std::vector<std::string> codes;  // required
  bool operator==(const StockSettings&) const = default;
};

// The body of POST /api/deck/invoke.
struct Invoke {
  std::string slotId;  // required
  bool operator==(const Invoke&) const = default;
};

// The body of POST /api/pair/claim.
struct Claim {
  std::string code;  // required
  std::optional<std::string> deviceName;
  bool operator==(const Claim&) const = default;
};

// TodoCreate (title required) and TodoPatch (storage/todos.hpp) are read
// here too.

template <class R>
bool read_input_json(const json::Json& v, R& out, json::ReadCtx& c);

// Codec for the records above.
template <class R>
struct InputRecord {
  using type = R;
  static bool read(const json::Json& v, R& out, json::ReadCtx& c) { return read_input_json(v, out, c); }
};

// The focus body: empty or ASCII white space (form feed included) means no
// key; otherwise exactly one value read as FocusPanelRequest. Any failure is
// nullopt (the caller answers with one fixed message).
std::optional<FocusPanelRequest> read_focus_body(std::string_view body);

}  // namespace bv
