// What clients receive for an installed package at run time: its template,
// and the cache of fetched http values with its change test.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "screens/package.hpp"

namespace bv::screens {

// {"root": the document's root (null without one), "size": {widthM, heightM}}.
json::Json screen_template_json(const ScreenPackage& package);

// (package id, source name).
using SourceKey = std::pair<std::string, std::string>;
// The last value fetched for each http source of a referenced package.
using CustomData = std::map<SourceKey, json::Json>;

// Equality where object key order does not matter but number kinds do:
// 1 and 1.0 differ.
bool same_json_value(const json::Json& a, const json::Json& b);

// Stores the value; true when it is new or differs from the previous one,
// which is when clients must be told.
bool store_custom_value(CustomData& data, const SourceKey& key, json::Json value);

// Drops every entry whose key is not in `keep`.
void prune_custom_data(CustomData& data, const std::set<SourceKey>& keep);

}  // namespace bv::screens
