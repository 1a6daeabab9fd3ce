#include "screens/screen_data.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace bv::screens {

json::Json screen_template_json(const ScreenPackage& package) {
  json::Json size = json::Json::object();
  size["widthM"] = package.widthM;
  size["heightM"] = package.heightM;
  json::Json t = json::Json::object();
  const json::Json* root = member(package.document, "root");
  t["root"] = root ? *root : json::Json(nullptr);
  t["size"] = std::move(size);
  return t;
}

namespace {

using Member = const std::pair<const std::string, json::Json>*;

// Object members sorted by key, so two objects compare in n log n.
std::vector<Member> sorted_members(const json::Json& o) {
  std::vector<Member> out;
  const auto& members = o.get_ref<const json::Json::object_t&>();
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](Member a, Member b) { return a->first < b->first; });
  return out;
}

}  // namespace

bool same_json_value(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto x = sorted_members(a), y = sorted_members(b);
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i]->first != y[i]->first || !same_json_value(x[i]->second, y[i]->second)) return false;
      return true;
    }
    case json::Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json_value(a[i], b[i])) return false;
      return true;
    }
    default: return a == b;
  }
}

bool store_custom_value(CustomData& data, const SourceKey& key, json::Json value) {
  auto it = data.find(key);
  if (it == data.end()) {
    data.emplace(key, std::move(value));
    return true;
  }
  bool changed = !same_json_value(it->second, value);
  it->second = std::move(value);
  return changed;
}

void prune_custom_data(CustomData& data, const std::set<SourceKey>& keep) {
  std::erase_if(data, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace bv::screens
