/*
 * Checks the display tree of a screen package and the bindings in its texts, recording problems in
 * a shared ValidationContext instead of stopping at the first. validate_screen_node walks the tree
 * from the root through children and hands text fields to validate_binding_text. That finds the
 * {{...}} parts and passes the inside of each to validate_binding, which checks the path, the
 * source and the filters. ctx.declared_sources must be filled before the walk, and ctx.node_count
 * adds up over the whole tree, so one context serves one package.
 */
#include "screens/nodes.hpp"

#include <array>
#include <cstdint>

#include "runtime/text.hpp"
#include "screens/icons.hpp"

namespace bv::screens {

namespace {

// The order must match kTypeWords: node_type casts an index to this enum, and validate_screen_node
// casts back to find the word.
enum class NodeType : std::uint8_t { row, column, spacer, text, metric, bar, spark, icon, list, divider };

constexpr std::array<std::string_view, 10> kTypeWords = {"row", "column", "spacer", "text", "metric",
                                                         "bar", "spark",  "icon",   "list", "divider"};

std::optional<NodeType> node_type(std::string_view word) {
  for (std::size_t i = 0; i < kTypeWords.size(); ++i)
    if (kTypeWords[i] == word) return static_cast<NodeType>(i);
  return std::nullopt;
}

// Tells which fields a node may carry, not whether their values are good; the switch in
// validate_screen_node checks those. A new field needs an entry in both places, or it is refused
// here or goes unchecked there.
bool supports_key(NodeType t, std::string_view key) {
  if (key == "type" || key == "flex" || key == "visibleIf") return true;
  switch (t) {
    case NodeType::row:
    case NodeType::column: return key == "gap" || key == "align" || key == "children";
    case NodeType::text: return key == "text" || key == "size" || key == "tone" || key == "maxLines";
    case NodeType::metric: return key == "label" || key == "value" || key == "unit";
    case NodeType::bar: return key == "value" || key == "segments";
    case NodeType::spark: return key == "values";
    case NodeType::icon: return key == "icon";
    case NodeType::list: return key == "items" || key == "itemText";
    case NodeType::spacer:
    case NodeType::divider: return false;
  }
  return false;
}

bool in_range(const json::Json& v, double lo, double hi) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  return d >= lo && d <= hi;
}

// Looks at how the number is stored: a negative or a floating-point value such as 2.0 is refused
// even where it would fit the range.
bool unsigned_in(const json::Json& v, std::uint64_t lo, std::uint64_t hi) {
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  return n >= lo && n <= hi;
}

bool is_string_in(const json::Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  for (std::string_view w : words)
    if (v.get_ref<const std::string&>() == w) return true;
  return false;
}

// An absent key passes, so a required field needs its own check. lo_text and hi_text must spell
// the same limits as lo and hi, since only they reach the message.
void check_number(ValidationContext& ctx, const json::Json& node, const std::string& path, std::string_view key,
                  double lo, double hi, std::string_view lo_text, std::string_view hi_text) {
  const json::Json* v = member(node, key);
  if (v && !in_range(*v, lo, hi)) ctx.add(path, ".", key, "：需为 ", lo_text, " ~ ", hi_text, " 之间的数值");
}

bool is_path_segment_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-';
}

// Accepts dot-separated segments that are not empty. With a.b.0.c the count restarts at each dot
// and ends at 1; .a and a..b fail at a dot with count 0, and a. fails at the final test.
bool is_binding_path(std::string_view p) {
  if (p.empty()) return false;
  std::size_t segment = 0;
  for (char c : p) {
    if (c == '.') {
      if (segment == 0) return false;
      segment = 0;
    } else if (is_path_segment_char(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment > 0;
}

// An optional '+', one or more digits, within 32 bits.
std::optional<std::uint32_t> filter_argument(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication by ten, so
    // the 64-bit sum cannot overflow however long the text is. 4294967295 passes and 4294967296 is
    // refused.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

constexpr std::array<std::string_view, 7> kFilters = {"round", "fixed",    "percent",  "bytes",
                                                      "upper", "truncate", "countdown"};

// Checks one filter such as fixed:2, which splits into the name fixed and the argument 2. Without
// a colon any known name passes. A colon with nothing after it still counts as an argument, so
// "round:" is reported.
void check_filter(ValidationContext& ctx, std::string_view piece, std::string_view field) {
  piece = trim_unicode_space(piece);
  std::size_t colon = piece.find(':');
  std::string_view name = trim_unicode_space(piece.substr(0, colon));
  bool known = false;
  for (std::string_view f : kFilters) known |= f == name;
  if (!known) {
    ctx.add(field, "：未知过滤器「", name, "」（round / fixed / percent / bytes / upper / truncate / countdown）");
    return;
  }
  if (colon == std::string_view::npos) return;
  std::string_view arg = trim_unicode_space(piece.substr(colon + 1));
  if (name == "fixed" || name == "truncate") {
    const std::uint32_t lo = name == "fixed" ? 0 : 1, hi = name == "fixed" ? 6 : 200;
    auto n = filter_argument(arg);
    if (!n || *n < lo || *n > hi)
      ctx.add(field, "：过滤器 ", name, " 的参数需为 ", std::to_string(lo), " ~ ", std::to_string(hi), " 的整数");
    return;
  }
  ctx.add(field, "：过滤器 ", name, " 不接受参数");
}

}  // namespace

// For "weather.now | fixed:1" the path is weather.now, the source is weather and the one filter is
// fixed:1. A bad path ends the check, as no source name can be taken from it; an undeclared source
// does not, so its filters are still checked.
void validate_binding(ValidationContext& ctx, std::string_view inner, std::string_view field, bool allow_item) {
  std::size_t bar = inner.find('|');
  std::string_view path = trim_unicode_space(inner.substr(0, bar));
  if (!is_binding_path(path)) {
    ctx.add(field, "：绑定「", inner, "」的路径无效（只支持 a.b.0.c 形式）");
    return;
  }
  std::string_view first = path.substr(0, path.find('.'));
  if (!ctx.declared_sources.contains(first) && !(allow_item && first == "item"))
    ctx.add(field, "：绑定引用了未声明的数据源「", first, "」");
  // Each round takes the piece after one bar. In a|round|upper the bars are at 1 and 7, so the
  // first piece starts at 2 and has 7 - 1 - 1 = 5 characters; the last runs to the end. A trailing
  // bar leaves an empty piece, which check_filter reports as unknown.
  while (bar != std::string_view::npos) {
    std::size_t next = inner.find('|', bar + 1);
    check_filter(ctx, inner.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1),
                 field);
    bar = next;
  }
}

void validate_binding_text(ValidationContext& ctx, const json::Json& value, std::string_view node_path,
                           std::string_view key, bool single, bool allow_item) {
  if (!value.is_string()) {
    ctx.add(node_path, ".", key, "：必须是字符串");
    return;
  }
  std::string_view text = value.get_ref<const std::string&>();
  if (count_chars(text) > kMaxBindingChars) {
    ctx.add(node_path, ".", key, "：不能超过 ", std::to_string(kMaxBindingChars), " 个字符");
    return;
  }
  std::string field;
  field.reserve(node_path.size() + key.size() + 1);
  field.append(node_path).append(".").append(key);

  if (single) {
    // Outer spaces are allowed, but the rest must be one binding. "{{a}} {{b}}" also starts and
    // ends with braces, so the search for braces inside is what refuses it. "{{}}" gets through to
    // validate_binding, which reports the empty path.
    std::string_view t = trim_unicode_space(text);
    bool ok = t.size() >= 4 && t.starts_with("{{") && t.ends_with("}}");
    std::string_view inner = ok ? t.substr(2, t.size() - 4) : std::string_view();
    if (ok && inner.find("{{") == std::string_view::npos && inner.find("}}") == std::string_view::npos) {
      validate_binding(ctx, inner, field, allow_item);
    } else {
      ctx.add(field, "：必须是单个绑定，如 {{source.path}}");
    }
    return;
  }

  std::size_t at = 0;
  // Text outside the braces is free, and a }} with no {{ before it is ignored. In "CPU
  // {{sys.cpu}}%" open is 4 and close is 13, so inner has 7 characters and the search goes on from
  // 15. A faulty binding does not end the loop, but broken bracing does.
  for (;;) {
    std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) return;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      ctx.add(field, "：「{{」缺少对应的「}}」");
      return;
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    if (inner.find("{{") != std::string_view::npos) {
      ctx.add(field, "：绑定不能嵌套");
      return;
    }
    validate_binding(ctx, inner, field, allow_item);
    at = close + 2;
  }
}

void validate_screen_node(ValidationContext& ctx, const json::Json& node, const std::string& path, std::size_t depth) {
  // Returning here bounds the recursion; the nodes cut off are not counted.
  if (depth > kMaxTreeDepth) {
    ctx.add(path, "：节点嵌套超过 ", std::to_string(kMaxTreeDepth), " 层");
    return;
  }
  // Equality makes the message appear once, at node 65, although the walk goes on through the rest
  // of the tree.
  if (++ctx.node_count == kMaxTreeNodes + 1) ctx.add("节点总数超过 ", std::to_string(kMaxTreeNodes), " 个");
  if (!node.is_object()) {
    ctx.add(path, "：节点必须是对象");
    return;
  }
  const json::Json* type_value = member(node, "type");
  std::optional<NodeType> type;
  if (type_value && type_value->is_string()) type = node_type(type_value->get_ref<const std::string&>());
  if (!type) {
    std::string_view given =
        type_value && type_value->is_string() ? std::string_view(type_value->get_ref<const std::string&>()) : "";
    ctx.add(path, "：未知节点类型「", given,
            "」（row / column / spacer / text / metric / bar / spark / icon / list / divider）");
    // Without a known type the allowed fields cannot be told, so the node's children are not
    // visited either.
    return;
  }
  const std::string_view type_word = kTypeWords[static_cast<std::size_t>(*type)];
  for (const auto& [key, value] : node.get_ref<const json::Json::object_t&>()) {
    (void)value;
    if (!supports_key(*type, key)) ctx.add(path, "：", type_word, " 节点不支持字段「", key, "」");
  }
  check_number(ctx, node, path, "flex", 0, 12, "0", "12");
  if (const json::Json* v = member(node, "visibleIf")) validate_binding_text(ctx, *v, path, "visibleIf", true, false);

  switch (*type) {
    case NodeType::text: {
      if (const json::Json* v = member(node, "text")) {
        validate_binding_text(ctx, *v, path, "text", false, false);
      } else {
        ctx.add(path, "：缺少 text");
      }
      if (const json::Json* v = member(node, "size");
          v && !(v->is_number_unsigned() &&
                 (v->get<std::uint64_t>() == 10 || v->get<std::uint64_t>() == 12 || v->get<std::uint64_t>() == 24)))
        ctx.add(path, ".size：只能是 10 / 12 / 24");
      if (const json::Json* v = member(node, "tone"); v && !is_string_in(*v, {"g100", "g72", "g48", "g24"}))
        ctx.add(path, ".tone：只能是 g100 / g72 / g48 / g24");
      if (const json::Json* v = member(node, "maxLines"); v && !unsigned_in(*v, 1, 4))
        ctx.add(path, ".maxLines：需为 1 ~ 4 的整数");
      break;
    }
    case NodeType::icon: {
      const json::Json* v = member(node, "icon");
      if (!v || !v->is_string()) {
        ctx.add(path, "：icon 节点缺少 icon");
      } else if (!builtin_icon_names().contains(v->get_ref<const std::string&>())) {
        ctx.add(path, ".icon：「", v->get_ref<const std::string&>(), "」不是内置图标");
      }
      break;
    }
    case NodeType::list: {
      if (const json::Json* v = member(node, "items")) {
        validate_binding_text(ctx, *v, path, "items", true, false);
      } else {
        ctx.add(path, "：缺少 items");
      }
      if (const json::Json* v = member(node, "itemText")) {
        // This is the one call that lets a binding start with item.
        validate_binding_text(ctx, *v, path, "itemText", false, true);
      } else {
        ctx.add(path, "：缺少 itemText");
      }
      break;
    }
    case NodeType::spark: {
      const json::Json* v = member(node, "values");
      if (!v) {
        ctx.add(path, "：spark 节点缺少 values");
      } else if (v->is_array()) {
        // An empty array passes. Too many entries and a non-number share one message.
        bool ok = v->size() <= 60;
        for (const json::Json& e : *v) ok = ok && e.is_number();
        if (!ok) ctx.add(path, ".values：最多 60 个数值");
      } else {
        validate_binding_text(ctx, *v, path, "values", true, false);
      }
      break;
    }
    case NodeType::row:
    case NodeType::column: {
      check_number(ctx, node, path, "gap", 0, 64, "0", "64");
      if (const json::Json* v = member(node, "align"); v && !is_string_in(*v, {"start", "center", "end"}))
        ctx.add(path, ".align：只能是 start / center / end");
      if (const json::Json* v = member(node, "children")) {
        if (!v->is_array()) {
          ctx.add(path, ".children：必须是数组");
        } else {
          std::string child_path;
          for (std::size_t i = 0; i < v->size(); ++i) {
            // Builds paths such as root.children[0].children[2], which prefix the messages of the
            // child and its subtree.
            child_path.assign(path).append(".children[").append(std::to_string(i)).append("]");
            validate_screen_node(ctx, (*v)[i], child_path, depth + 1);
          }
        }
      }
      break;
    }
    case NodeType::metric: {
      if (const json::Json* v = member(node, "label")) validate_binding_text(ctx, *v, path, "label", false, false);
      if (const json::Json* v = member(node, "unit")) validate_binding_text(ctx, *v, path, "unit", false, false);
      const json::Json* v = member(node, "value");
      if (!v) {
        ctx.add(path, "：metric 节点缺少 value");
      } else if (!v->is_number()) {
        // Text here may mix words and several bindings, unlike the value of a bar, which must be a
        // single binding when it is not a number.
        validate_binding_text(ctx, *v, path, "value", false, false);
      }
      break;
    }
    case NodeType::bar: {
      const json::Json* v = member(node, "value");
      if (!v) {
        ctx.add(path, "：bar 节点缺少 value");
      } else if (v->is_number()) {
        check_number(ctx, node, path, "value", 0, 1, "0", "1");
      } else {
        validate_binding_text(ctx, *v, path, "value", true, false);
      }
      if (const json::Json* s = member(node, "segments"); s && !unsigned_in(*s, 1, 40))
        ctx.add(path, ".segments：需为 1 ~ 40 的整数");
      break;
    }
    case NodeType::spacer:
    case NodeType::divider: break;
  }
}

}  // namespace bv::screens
