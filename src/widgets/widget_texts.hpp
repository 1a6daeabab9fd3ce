// Texts and limits shared by the information widgets' fetchers.
#pragma once

#include <cstdint>
#include <string_view>

namespace bv {

// Every widget reply is read up to this many bytes.
inline constexpr std::uint64_t kWidgetBodyLimit = 262'144;

inline constexpr std::string_view kOfflineText = "离线模式：未启用联网抓取";
inline constexpr std::string_view kNoDataText = "暂无数据";
inline constexpr std::string_view kNotJsonText = "响应不是有效的 JSON";

}  // namespace bv
