// One fetch of an http data source: URL check, declared headers without any
// Authorization of the package, the stored secret as Authorization, a JSON
// answer. Blocking; run it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "screens/package.hpp"

namespace bv::screens {

inline constexpr std::uint64_t kSourceBodyLimit = 262144;

// Whether a Content-Type names JSON: printable ASCII and tabs only, the media
// type before ';' is application/json or ends with "+json" (case ignored).
bool is_json_content_type(std::optional<std::string_view> content_type);

// The request that is sent for a source.
HttpRequest source_request(const DataSourceDecl& source, const std::optional<std::string>& secret);

// The value, or an error text that never carries the secret. The client
// drops Authorization when a redirect leaves the source's origin.
Result<json::Json> fetch_custom_source(const HttpClient& client, const DataSourceDecl& source,
                                       const std::optional<std::string>& secret);

}  // namespace bv::screens
