/*
 * Describes the machine statistics to the JSON layer and exposes the two ways of writing them. The
 * specs tie JSON keys to struct members, and both the tree writer and the streaming emitter work
 * from the record type. A small codec handles the floating-point readings that may have no value.
 */
#include "system.hpp"

#include <cmath>

#include "json/record.hpp"

namespace bv::json {

namespace {

// Readings that could not be taken (NaN) are shown as unknown, not refused.
struct ReadingC {
  using type = double;
  // Only writing differs from a plain number; reading is left to F64 unchanged.
  static bool read(const Json& v, double& out, ReadCtx& c) { return F64::read(v, out, c); }
  template <class Out>
  static void emit(double d, Out& out) {
    // JSON has no notation for NaN or infinity, so both become null; 12.5 goes out as a number.
    if (std::isfinite(d)) out.number(d);
    else out.null();
  }
};

}  // namespace

// Stands ahead of the SystemStats spec because a specialization must be declared before anything
// instantiates the template for that type.
template <>
struct RecordSpec<BatteryInfo> {
  static constexpr std::string_view name = "BatteryInfo";
  static constexpr auto fields =
      std::make_tuple(req("percent", &BatteryInfo::percent), req("charging", &BatteryInfo::charging));
};

template <>
struct RecordSpec<SystemStats> {
  static constexpr std::string_view name = "SystemStats";
  static constexpr auto fields = std::make_tuple(
      req("sampledAt", &SystemStats::sampledAt), opt<ReadingC>("cpuPercent", &SystemStats::cpuPercent),
      opt("cpuCores", &SystemStats::cpuCores), opt("memUsedBytes", &SystemStats::memUsedBytes),
      opt("memTotalBytes", &SystemStats::memTotalBytes), opt("swapUsedBytes", &SystemStats::swapUsedBytes),
      opt<ReadingC>("loadAvg1", &SystemStats::loadAvg1), opt("uptimeSecs", &SystemStats::uptimeSecs),
      opt("battery", &SystemStats::battery), opt("netRxBps", &SystemStats::netRxBps),
      opt("netTxBps", &SystemStats::netTxBps), req("cpuHistory", &SystemStats::cpuHistory));
};

}  // namespace bv::json

namespace bv {

json::Json system_stats_json(const SystemStats& s) {
  json::WriteCtx w;
  return json::write_record(s, w);
}

template <class Out>
void emit_system_stats(const SystemStats& value, Out& out) {
  json::emit_record(value, out);
}
// The template body is visible in this source file alone, so other sources link against these two
// instantiations. A further output type needs its own line here.
template void emit_system_stats<json::TextOut>(const SystemStats&, json::TextOut&);
template void emit_system_stats<json::TreeOut>(const SystemStats&, json::TreeOut&);

}  // namespace bv
