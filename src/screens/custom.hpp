// The package table's types under the names the server uses.
#pragma once

#include "screens/installed.hpp"
#include "screens/screen_data.hpp"
#include "screens/secrets.hpp"

namespace bv {

using screens::CustomData;
using screens::CustomPacks;
using screens::data_source_kind_word;
using screens::DataSourceDecl;
using screens::DataSourceKind;
using screens::ScreenPack;
using screens::ScreenPackage;
using screens::SecretsTable;

}  // namespace bv
