/*
 * Turns the text of a screen package into a ScreenPackage or a list of messages.
 * parse_screen_package tests the raw size, parse_package_file tests the encoding and parses the
 * JSON, and validate_screen_package checks the content. The first two stop at one problem, while
 * the content checks gather theirs in a ValidationContext and build the package only when none was
 * recorded. check_sources has to run before the tree is walked, because the bindings there are
 * compared with the sources it declares.
 */
#include "screens/package.hpp"

#include <array>

#include "json/write.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"
#include "screens/nodes.hpp"

namespace bv::screens {

namespace {

// The order must match DataSourceKind, since data_source_kind_word and data_source_kind_from_word
// cast between the enum and the index. The type message in check_sources spells the same words out
// again.
constexpr std::array<std::string_view, 13> kKindWords = {
    "system",   "todos",     "codex",       "clock", "agents",     "weather", "stocks",
    "pomodoro", "countdown", "retro_clock", "news",  "world_time", "http"};

constexpr std::array<std::string_view, 10> kTopLevelKeys = {"format",      "id",   "name", "author",  "version",
                                                            "description", "tags", "size", "sources", "root"};

constexpr std::string_view kSizeMessage = "屏幕包大小 ";

// The message has 64 KB written out, so it has to be changed along with kMaxPackageBytes.
std::vector<std::string> size_refusal(std::size_t bytes) {
  return {std::string(kSizeMessage) + std::to_string(bytes) + " 字节，超过上限 64 KB"};
}

bool contains(const auto& list, std::string_view s) {
  for (std::string_view k : list)
    if (k == s) return true;
  return false;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_alnum_dash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = is_ascii_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Calls f on each dot-separated part; false as soon as f refuses one.
template <class F>
bool each_dot_part(std::string_view s, F f) {
  // An empty text still gives one call, and "1.0." ends with an empty part, so f decides whether
  // empty parts pass. The callers in is_semantic_version use tests that refuse them.
  for (;;) {
    std::size_t dot = s.find('.');
    if (!f(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// 0 and 10 pass, 01 does not. The digits are not converted, so a long number cannot overflow.
bool is_number_without_leading_zero(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

void check_sources(ValidationContext& ctx, const json::Json& sources) {
  if (!sources.is_object()) {
    ctx.add("sources 必须是对象");
    return;
  }
  if (sources.size() > kMaxSources)
    ctx.add("数据源最多 ", std::to_string(kMaxSources), " 个，当前 ", std::to_string(sources.size()), " 个");
  for (const auto& [name, decl] : sources.get_ref<const json::Json::object_t&>()) {
    if (!is_source_name(name))
      ctx.add("数据源名「", name, "」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）");
    // Inserted even when the name or the declaration is faulty, so that bindings to this source do
    // not draw a second message about an undeclared source.
    ctx.declared_sources.insert(name);
    if (!decl.is_object()) {
      ctx.add("数据源「", name, "」必须是对象");
      continue;
    }
    const json::Json* type = member(decl, "type");
    std::optional<DataSourceKind> kind;
    if (type && type->is_string()) kind = data_source_kind_from_word(type->get_ref<const std::string&>());
    if (!kind) {
      std::string_view given = type && type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : "";
      ctx.add("数据源「", name, "」的类型「", given,
              "」无效（system / todos / codex / clock / agents / weather / stocks / pomodoro / countdown / "
              "retro_clock / news / world_time / http）");
      continue;
    }
    const bool http = *kind == DataSourceKind::http;
    for (const auto& [key, value] : decl.get_ref<const json::Json::object_t&>()) {
      (void)value;
      bool known = key == "type" || (http && (key == "url" || key == "intervalSecs" || key == "headers"));
      if (!known) ctx.add("数据源「", name, "」有未知字段「", key, "」");
    }
    if (!http) continue;

    const json::Json* url = member(decl, "url");
    std::string_view url_text = url && url->is_string() ? std::string_view(url->get_ref<const std::string&>()) : "";
    if (!url_is_allowed(url_text))
      ctx.add("数据源「", name, "」的 url 无效：只允许 https://，或 http://127.0.0.1 / http://localhost");

    const json::Json* interval = member(decl, "intervalSecs");
    // The tests run in order, so get is reached only for an unsigned number; 60 and 86400
    // themselves pass.
    bool interval_ok = interval && interval->is_number_unsigned() && interval->get<std::uint64_t>() >= 60 &&
                       interval->get<std::uint64_t>() <= 86400;
    if (!interval_ok) ctx.add("数据源「", name, "」的 intervalSecs 需为 60 ~ 86400 的整数");

    const json::Json* headers = member(decl, "headers");
    if (!headers) continue;
    if (!headers->is_object()) {
      ctx.add("数据源「", name, "」的 headers 必须是对象");
      continue;
    }
    for (const auto& [hname, hvalue] : headers->get_ref<const json::Json::object_t&>()) {
      if (!equal_ignoring_ascii_case(hname, "Accept") && !equal_ignoring_ascii_case(hname, "User-Agent") &&
          !equal_ignoring_ascii_case(hname, "Authorization")) {
        ctx.add("数据源「", name, "」的请求头「", hname, "」不被允许（只允许 Accept、User-Agent、Authorization）");
        continue;
      }
      bool value_ok = hvalue.is_string() && hvalue.get_ref<const std::string&>().size() <= 1024 &&
                      !has_control_char(hvalue.get_ref<const std::string&>());
      if (!value_ok) ctx.add("数据源「", name, "」的请求头「", hname, "」必须是不含换行的字符串（≤ 1024 字节）");
    }
  }
}

// Call this only on a declaration that check_sources passed without a message: the results of
// member and the kind are dereferenced untested. Sources other than http keep just their name and
// kind.
DataSourceDecl read_source(const std::string& name, const json::Json& decl) {
  DataSourceDecl d;
  d.name = name;
  d.kind = *data_source_kind_from_word(member(decl, "type")->get_ref<const std::string&>());
  if (d.kind != DataSourceKind::http) return d;
  d.url = member(decl, "url")->get<std::string>();
  d.intervalSecs = member(decl, "intervalSecs")->get<std::uint64_t>();
  if (const json::Json* headers = member(decl, "headers"))
    for (const auto& [k, v] : headers->get_ref<const json::Json::object_t&>())
      d.headers.emplace_back(k, v.get<std::string>());
  return d;
}

}  // namespace

std::string_view data_source_kind_word(DataSourceKind k) { return kKindWords[static_cast<std::size_t>(k)]; }

std::optional<DataSourceKind> data_source_kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i)
    if (kKindWords[i] == word) return static_cast<DataSourceKind>(i);
  return std::nullopt;
}

// Gives a pointer into object, so it holds only while the object lives unchanged. nullptr means no
// such key or not an object. A key with a JSON null gives a real pointer, so a null description is
// reported as not being a string rather than taken as absent.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const json::Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

// The id becomes the file name of an imported package, and these characters leave no room for a
// dot or a path separator. They are all single bytes, so the size is also the number of
// characters.
bool is_package_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_semantic_version(std::string_view v) {
  std::string_view version = v, build;
  bool has_build = false;
  // The plus is cut off before the dash is looked for, since build text may hold dashes: 1.0.0+a-b
  // has no pre-release part. Only the first dash splits, so 1.0.0-a-b has the pre-release a-b.
  if (std::size_t plus = v.find('+'); plus != std::string_view::npos) {
    version = v.substr(0, plus);
    build = v.substr(plus + 1);
    has_build = true;
  }
  std::string_view core = version, pre;
  // Tells "1.0.0-" from "1.0.0": pre is empty in both, but the first must be refused.
  bool has_pre = false;
  if (std::size_t dash = version.find('-'); dash != std::string_view::npos) {
    core = version.substr(0, dash);
    pre = version.substr(dash + 1);
    has_pre = true;
  }
  int numbers = 0;
  bool core_ok = each_dot_part(core, [&](std::string_view part) {
    ++numbers;
    return is_number_without_leading_zero(part);
  });
  if (!core_ok || numbers != 3) return false;
  // Only all-digit identifiers are barred from a leading zero: 1.0.0-01 fails, 1.0.0-0a passes.
  // Build parts have no such rule, so 1.0.0+01 passes.
  if (has_pre && !each_dot_part(pre, [](std::string_view id) {
        return is_alnum_dash(id) && (!is_digits(id) || is_number_without_leading_zero(id));
      }))
    return false;
  if (has_build && !each_dot_part(build, is_alnum_dash)) return false;
  return true;
}

// The name item is kept free for the list entry that itemText binds to. A dot would clash with
// binding paths, where the source name ends at the first dot.
bool is_source_name(std::string_view name) {
  if (name.empty() || name.size() > 24 || name == "item") return false;
  if (!is_ascii_letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!is_ascii_alnum(c) && c != '_') return false;
  return true;
}

// Returns the text even when a message was recorded, so the caller can go on checking it and must
// look at ctx to know whether it passed; nullopt means absent or not a string. A call adds at most
// one message, and a blank text is refused only for a required field.
std::optional<std::string> check_string_field(ValidationContext& ctx, const json::Json& object, std::string_view key,
                                              bool required, std::size_t max_chars) {
  const json::Json* v = member(object, key);
  if (!v) {
    if (required) ctx.add("缺少 ", key);
    return std::nullopt;
  }
  if (!v->is_string()) {
    ctx.add(key, " 必须是字符串");
    return std::nullopt;
  }
  const std::string& s = v->get_ref<const std::string&>();
  if (required && trim_unicode_space(s).empty()) {
    ctx.add(key, " 不能为空");
  } else if (count_chars(s) > max_chars) {
    ctx.add(key, " 不能超过 ", std::to_string(max_chars), " 个字符");
  } else if (has_control_char(s)) {
    ctx.add(key, " 不能包含控制字符");
  }
  return s;
}

// The 0.0 returned on failure comes with a message, so it does not reach a package. The limits are
// passed as text as well because std::to_string(0.2) would print 0.200000.
double check_size_dimension(ValidationContext& ctx, const json::Json& size, std::string_view key, double lo, double hi,
                            std::string_view lo_text, std::string_view hi_text) {
  const json::Json* v = member(size, key);
  if (v && v->is_number()) {
    double d = v->get<double>();
    if (d >= lo && d <= hi) return d;
  }
  ctx.add("size.", key, " 需在 ", lo_text, " ~ ", hi_text, " 米之间");
  return 0.0;
}

PackageResult parse_screen_package(std::string_view bytes) {
  // Tests the text as given, before any parsing. parse_package_file leaves this out, so there a
  // file with much white space is judged only by the size validate_screen_package measures on the
  // written JSON.
  if (bytes.size() > kMaxPackageBytes) return size_refusal(bytes.size());
  return parse_package_file(bytes);
}

PackageResult parse_package_file(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::vector<std::string>{"屏幕包不是有效的 UTF-8 文本"};
  json::ParseResult parsed = json::parse(bytes, json::DupKeys::Collapse);
  if (!parsed.ok()) return std::vector<std::string>{"屏幕包不是有效的 JSON：" + parsed.error->message()};
  return validate_screen_package(parsed.value);
}

PackageResult validate_screen_package(const json::Json& doc) {
  if (std::size_t n = json::write(doc).size(); n > kMaxPackageBytes) return size_refusal(n);
  if (!doc.is_object()) return std::vector<std::string>{"屏幕包必须是 JSON 对象"};

  ValidationContext ctx;
  for (const auto& [key, value] : doc.get_ref<const json::Json::object_t&>()) {
    (void)value;
    if (!contains(kTopLevelKeys, key)) ctx.add("未知字段「", key, "」");
  }

  const json::Json* format = member(doc, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kPackageFormat)
    ctx.add("format 必须是「", kPackageFormat, "」");

  // is_package_id's message is added even without an id, so a missing id gives two messages, while
  // a missing version gives one.
  std::optional<std::string> id = check_string_field(ctx, doc, "id", true, 40);
  if (!id || !is_package_id(*id)) ctx.add("id「", id.value_or(""), "」无效：只能使用 3~40 位小写字母、数字或 -");

  std::optional<std::string> name = check_string_field(ctx, doc, "name", true, 24);
  std::optional<std::string> author = check_string_field(ctx, doc, "author", true, 40);
  std::optional<std::string> version = check_string_field(ctx, doc, "version", true, 64);
  if (version && !is_semantic_version(*version)) ctx.add("version「", *version, "」不是有效的语义化版本（如 1.0.0）");
  std::optional<std::string> description = check_string_field(ctx, doc, "description", false, 120);

  std::vector<std::string> tags;
  if (const json::Json* t = member(doc, "tags")) {
    if (!t->is_array()) {
      ctx.add("tags 必须是字符串数组");
    } else {
      if (t->size() > 6) ctx.add("tags 最多 6 个");
      for (const json::Json& tag : *t) {
        bool ok = tag.is_string() && !trim_unicode_space(tag.get_ref<const std::string&>()).empty() &&
                  count_chars(tag.get_ref<const std::string&>()) <= 16;
        if (!ok) {
          ctx.add("每个 tag 必须是 1~16 个字符的字符串");
        } else {
          tags.push_back(tag.get<std::string>());
        }
      }
    }
  }

  double width = 0.0, height = 0.0;
  const json::Json* size = member(doc, "size");
  if (!size || !size->is_object()) {
    ctx.add("缺少 size（{ widthM, heightM }）");
  } else {
    for (const auto& [key, value] : size->get_ref<const json::Json::object_t&>()) {
      (void)value;
      if (key != "widthM" && key != "heightM") ctx.add("size 中有未知字段「", key, "」");
    }
    width = check_size_dimension(ctx, *size, "widthM", 0.2, 2.0, "0.2", "2");
    height = check_size_dimension(ctx, *size, "heightM", 0.1, 1.5, "0.1", "1.5");
  }

  const json::Json* sources = member(doc, "sources");
  // With no sources field the set of declared sources stays empty, and bindings in the tree can
  // then name only item, in itemText.
  if (sources) check_sources(ctx, *sources);

  if (const json::Json* root = member(doc, "root")) {
    validate_screen_node(ctx, *root, "root", 1);
  } else {
    ctx.add("缺少 root 节点");
  }

  // Every required field that is missing or of the wrong type has added a message by now, so past
  // this line the optionals moved from hold values and read_source finds what it dereferences.
  if (!ctx.messages.empty()) return std::move(ctx.messages);

  ScreenPackage pkg;
  pkg.id = std::move(*id);
  pkg.name = std::move(*name);
  pkg.author = std::move(*author);
  pkg.version = std::move(*version);
  pkg.description = description.value_or("");
  pkg.tags = std::move(tags);
  if (sources)
    for (const auto& [n, decl] : sources->get_ref<const json::Json::object_t&>())
      pkg.sources.push_back(read_source(n, decl));
  pkg.document = doc;
  pkg.widthM = width;
  pkg.heightM = height;
  return pkg;
}

}  // namespace bv::screens
