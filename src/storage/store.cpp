/*
 * Loads the persisted state and saves later changes to it in groups. load_state starts from a
 * first-run, current or older form, repairs or migrates it, and writes it back if that calls for a
 * save. Later writers queue a Commit, and wait_committed has one of them save head_ while the
 * others wait; success makes that snapshot state_, failure rolls head_ back. The mutex guards both
 * pointers, the queue and saving_, and is released during the disk write.
 */
#include "storage/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/json.hpp"
#include "storage/defaults.hpp"
#include "storage/first_run.hpp"
#include "storage/layout_limits.hpp"
#include "storage/screen_geometry.hpp"

namespace bv {

namespace fs = std::filesystem;

// Serializing comes first, so a state that cannot be turned into JSON leaves the file untouched.
// The directory must already exist; load_state creates it before its own save.
Status save_state(const fs::path& path, const PersistentState& state) {
  Result<std::string> text = write_persistent_state_json(state);
  if (!text) return text.error();
  fs::path target = path.is_absolute() ? path : fs::absolute(path);
  return write_file_atomically(target, *text,
                               {.create_parent = false, .rename_error_prefix = "failed to persist temporary file: "});
}

namespace {

// Repairs a state read in the current form; true when anything changed.
bool repair_current(PersistentState& s, bool layout_incomplete, bool slots_missing) {
  bool repair = layout_incomplete;
  LayoutConfig& l = s.layout;
  const LayoutConfig initial;
  if (kFovYawMaxDegLimit.holds(l.fovYawMaxDeg)) {
    repair = repair || slots_missing;
  } else {
    l.fovYawMaxDeg = initial.fovYawMaxDeg;
    repair = true;
  }
  if (!kFovPitchMaxDegLimit.holds(l.fovPitchMaxDeg)) {
    l.fovPitchMaxDeg = initial.fovPitchMaxDeg;
    repair = true;
  } else if (l.fovPitchMaxDeg < initial.fovPitchMaxDeg && l.centerClearHalfYawDeg > 0.0 &&
             l.centerClearPitchMinDeg < l.centerClearPitchMaxDeg) {
    // A narrow vertical reach is only kept when no screen sits in the zone.
    constexpr double kDeg = 57.29577951308232;
    // Edges are the centre plus or minus a half-angle: a screen 0.8 wide at distance 2.0 reaches
    // about 11.3° each way, so at yaw 30 its near edge is at 18.7° and lies inside a zone half of
    // 20°. The 0.001 slack lets edges merely touch.
    const double half = l.centerClearHalfYawDeg;
    for (const Screen& sc : s.screens) {
      const double w = std::atan(sc.widthM * 0.5 / sc.distanceM) * kDeg;
      const double h = std::atan(sc.heightM * 0.5 / sc.distanceM) * kDeg;
      if (sc.yawDeg - w < half - 0.001 && sc.yawDeg + w > -half + 0.001 &&
          sc.pitchDeg - h < l.centerClearPitchMaxDeg - 0.001 && sc.pitchDeg + h > l.centerClearPitchMinDeg + 0.001) {
        // Has to precede the normalize_screen loop, which fits screens into this reach.
        l.fovPitchMaxDeg = initial.fovPitchMaxDeg;
        repair = true;
        break;
      }
    }
  }
  if (s.screens.size() > 24) {
    s.screens.resize(24);
    repair = true;
  }
  for (Screen& sc : s.screens) {
    // The copy shows whether normalizing altered anything; a NaN left in a field compares unequal
    // and so forces a save.
    const Screen before = sc;
    if (sc.kind == ScreenKind::status && !sc.widgets) sc.widgets = default_status_widgets();
    normalize_screen(sc, l);
    if (!screens_equal(sc, before)) repair = true;
  }
  // Clamping changes indexes but not the number of screens, so both lists pair up by position.
  // With three pages, an index of 7 becomes 2.
  const std::vector<Screen> before = s.screens;
  clamp_deck_page_indexes(s);
  for (std::size_t k = 0; k < before.size(); ++k)
    if (!screens_equal(before[k], s.screens[k])) repair = true;
  return repair;
}

PersistentState migrate(LegacyState old, std::int64_t now) {
  PersistentState s = first_run_settings(now);
  const LegacyLayout& ol = old.layout;
  LayoutConfig& l = s.layout;
  l = LayoutConfig{};
  // Here -25 becomes 25, 200 becomes 170 and NaN becomes 0, which normalize_screen treats as no
  // zone. The layout must be filled in before default_screens places screens against it.
  l.centerClearHalfYawDeg =
      std::isfinite(ol.centerClearHalfYawDeg) ? std::fabs(std::clamp(ol.centerClearHalfYawDeg, -170.0, 170.0)) : 0.0;
  l.dwellEnabled = ol.dwellEnabled;
  l.dwellMs = ol.dwellMs;
  l.recenterMode = ol.recenterMode;
  s.screens = default_screens(ol.leftYawDeg, ol.rightYawDeg, ol.deckPitchDeg, ol.topRailEnabled, ol.topRailPitchDeg, l);
  s.todos = std::move(old.todos);
  s.deck = std::move(old.deck);
  s.devices = std::move(old.devices);
  clamp_deck_page_indexes(s);
  return s;
}

}  // namespace

// The caller holds the lock and has already queued its commit, so whichever writer leads next
// picks it up.
Status StateStore::wait_committed(std::unique_lock<std::mutex>& lock, const Commit& commit) {
  while (!commit.done) {
    if (saving_) {
      committed_.wait(lock);
      continue;
    }
    // Lead one save of everything changed so far; the flush runs unlocked,
    // so readers and further changes go on meanwhile.
    saving_ = true;
    // Queue and head_ are taken under one hold of the lock, so the group is exactly the changes
    // this snapshot adds to state_.
    std::vector<std::shared_ptr<Commit>> group = std::move(pending_);
    pending_.clear();
    std::shared_ptr<const PersistentState> saving = head_;
    lock.unlock();
    // An exception becomes an error status; escaping here would leave saving_ set and other
    // writers waiting forever.
    Status saved = [&] {
      try {
        return save_state(path_, *saving);
      } catch (const std::exception& e) {
        return Status(Error(e.what()));
      }
    }();
    lock.lock();
    saving_ = false;
    if (saved) {
      state_ = std::move(saving);
      ++generation_;
    } else {
      // Changes made since were made on top of the failed ones: they fail too.
      head_ = state_;
      for (auto& c : pending_) group.push_back(std::move(c));
      pending_.clear();
    }
    for (auto& c : group) {
      c->status = saved;
      c->done = true;
    }
    committed_.notify_all();
  }
  return commit.status;
}

Result<std::shared_ptr<StateStore>> load_state(const fs::path& data_dir, const Clock& clock) {
  if (Status made = create_private_dirs(data_dir); !made) return made.error();
  const fs::path path = data_dir / "state.json";
  const std::string shown = path.string();

  auto file = read_whole_file(path);
  // Only a missing file means first run. Other read errors are returned, so an unreadable file is
  // not replaced by defaults.
  const bool missing = !file && file.error().err == ENOENT;
  if (!file && !missing) return Error(file.error().text);

  PersistentState state;
  bool save = false;
  if (missing) {
    state = first_run_state(clock);
    save = true;
  } else {
    json::ParseResult parsed = json::parse(*file, json::DupKeys::Collapse);
    if (!parsed.ok()) return Error("无法读取 " + shown, Error(parsed.error->message()));
    const json::Json& v = parsed.value;
    if (v.is_object() && v.contains("screens")) {
      // Noted from the raw JSON, so a file lacking these keys is written back even when its values
      // need no other repair.
      bool layout_incomplete = true;
      if (auto it = v.find("layout"); it != v.end() && it->is_object())
        layout_incomplete = !it->contains("fovYawMaxDeg") || !it->contains("fovPitchMaxDeg");
      bool slots_missing = false;
      if (const json::Json& screens = v["screens"]; screens.is_array())
        for (const json::Json& sc : screens)
          if (!sc.is_object() || !sc.contains("slot") || sc["slot"].is_null()) slots_missing = true;
      Result<PersistentState> read = read_persistent_state(v, clock.now_ms());
      if (!read) return Error("无法读取 " + shown, read.error());
      state = std::move(read).value();
      save = repair_current(state, layout_incomplete, slots_missing);
    } else {
      Result<LegacyState> old = read_legacy_state(v, clock.now_ms());
      if (!old) return Error("无法迁移 " + shown, old.error());
      state = migrate(std::move(old).value(), clock.now_ms());
      save = true;
    }
  }
  if (save) {
    if (Status saved = save_state(path, state); !saved) return saved.error();
  }
  return std::make_shared<StateStore>(path, std::move(state));
}

}  // namespace bv
