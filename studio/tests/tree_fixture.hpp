// A scene item in a real ItemRepo (a client session that talks to no
// service: the scene is given in its stored form), with the repo's block
// events wired to a tree model as the Scene panel wires them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "studio/scene_tree_model.hpp"

namespace q::studio::testing {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api_ = std::make_unique<ApiClient>(loop_.executor(), clock_, bus_, o);
    session_ = std::make_unique<session::ClientSession>(*api_, session::SessionOptions{});
    auto relist = [this](const model::ItemRepoChange& e) {
      if (e.record) model_.applyChange(*e.record);
    };
    bus_.on<model::ItemRepoBlockAdded>([relist](const model::ItemRepoBlockAdded& e) { relist(e); }, this);
    bus_.on<model::ItemRepoBlockDeleted>([relist](const model::ItemRepoBlockDeleted& e) { relist(e); }, this);
    bus_.on<model::ItemRepoBlockMoved>([relist](const model::ItemRepoBlockMoved& e) { relist(e); }, this);
  }
  void TearDown() override {
    bus_.offAllByOwner(this);
    session_.reset();
    api_.reset();
  }

  model::ItemRepo& repo() { return session_->itemRepo(); }

  // Blocks as "path:type:name" with paths like "0", "0.1" (child 1 of block 0).
  model::PreparedItem* addScene(const std::vector<std::string>& blocks, const std::string& id = "5c00000000000000000000t1") {
    Json attrs = Json::object();
    for (const auto& line : blocks) {
      auto a = line.find(':'), b = line.rfind(':');
      std::string path = line.substr(0, a), type = line.substr(a + 1, b - a - 1), name = line.substr(b + 1);
      std::string key = "Scenegraph";
      std::string blockId = "n";
      std::size_t start = 0;
      while (start <= path.size()) {
        auto dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        key += "[" + part + "]";
        blockId += part;
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      while (blockId.size() < 12) blockId += "x";
      attrs[key + "#usage"] = "Block";
      attrs[key + "#type"] = type;
      attrs[key + "#id"] = blockId;
      attrs[key + "->Name"] = name;
    }
    Json raw = {{"_id", id}, {"name", "Scene"}, {"type", "Scene"}, {"attributes", attrs}, {"links", Json::array()}};
    Json list = Json::array();
    list.push_back(raw);
    repo().addRawItems(std::move(list));
    scene_ = repo().getLoadedItem(id);
    field_ = scene_ ? scene_->field("Scenegraph") : nullptr;
    if (field_) model_.setRoots(&field_->blocks);
    return scene_;
  }

  // The rows as "  name" lines (two spaces per depth), "+"/"-" for closed
  // and open nodes with children.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& r : model_.rows()) {
      std::string line(r.depth * 2, ' ');
      line += r.hasChildren ? (r.expanded ? "-" : "+") : " ";
      line += labelOf(r).title;
      out.push_back(line);
    }
    return out;
  }
  std::size_t rowOf(const std::string& title) {
    const auto& rows = model_.rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (labelOf(rows[i]).title == title) return i;
    ADD_FAILURE() << "no row " << title;
    return 0;
  }
  std::string idOf(const std::string& title) { return std::string(model_.rows()[rowOf(title)].id()); }
  model::Block* blockOf(const std::string& title) { return model_.findBlock(idOf(title)); }

  EventLoop loop_;
  VirtualClock clock_;
  EventBus bus_{loop_.executor()};
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<session::ClientSession> session_;
  model::PreparedItem* scene_ = nullptr;
  model::FieldInstance* field_ = nullptr;
  SceneTreeModel model_;
};

}  // namespace q::studio::testing
