// Select options from platform records: the value is `value`, else `_id`,
// else `id`; the label is `name`, else `label`, `text`, `title`. Numbers are
// written in their JSON form. A record with an `item` whose id is known
// shows that item's thumbnail (key "thumb:{id}").
#pragma once
#include <vector>

#include "core/json.hpp"
#include "ui/kit.hpp"

namespace q::ui {

SelectOption selectOptionFromJson(const Json& record);
std::vector<SelectOption> selectOptionsFromJson(const Json& records);

}  // namespace q::ui
