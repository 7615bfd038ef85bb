#include "core/asset_table.hpp"

const q::AssetTable& q_assets_studio();

const q::AssetTable& q::AssetTable::embedded() { return q_assets_studio(); }
