#include "platform/model/stored_form.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/log.hpp"

namespace q::model {
namespace {

const Json& emptyObject() {
  static const Json v = Json::object();
  return v;
}
const Json& emptyArray() {
  static const Json v = Json::array();
  return v;
}

std::string indexed(std::string_view path, std::size_t i) {
  std::string s;
  s.reserve(path.size() + 8);
  s.append(path);
  s += '[';
  s += std::to_string(i);
  s += ']';
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Sorted view of stored keys with a claimed flag each: lookups, prefix
// ranges and "what did nobody claim" without touching the stored record.
constexpr int kMaxBlockDepth = 256;

class KeyIndex {
 public:
  void buildFromObject(const Json& obj) {
    if (!obj.is_object()) return;
    keys_.reserve(obj.size());
    for (auto it = obj.begin(); it != obj.end(); ++it) keys_.push_back({it.key(), &it.value(), -1});
    claimed_.assign(keys_.size(), 0);
  }
  void buildFromLinks(const Json& links) {
    if (!links.is_array()) return;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const auto& l = links[i];
      if (!l.is_object()) continue;
      auto u = l.find("usage");
      if (u == l.end() || !u->is_string()) continue;
      keys_.push_back({u->get_ref<const std::string&>(), &l, static_cast<std::int64_t>(i)});
    }
    std::stable_sort(keys_.begin(), keys_.end(), [](auto& a, auto& b) { return a.key < b.key; });
    claimed_.assign(keys_.size(), 0);
  }
  std::size_t size() const { return keys_.size(); }
  // Index of the first unclaimed entry with this key, or -1.
  std::int64_t find(std::string_view key) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key, [](auto& e, std::string_view k) { return e.key < k; });
    for (; it != keys_.end() && it->key == key; ++it) {
      auto i = it - keys_.begin();
      if (!claimed_[i]) return i;
    }
    return -1;
  }
  const Json* peek(std::string_view key) const {
    auto i = find(key);
    return i < 0 ? nullptr : keys_[i].value;
  }
  const Json* take(std::string_view key) {
    auto i = find(key);
    if (i < 0) return nullptr;
    claimed_[i] = 1;
    return keys_[i].value;
  }
  std::int64_t order(std::size_t i) const { return keys_[i].order; }
  bool anyWithPrefix(std::string_view prefix) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), prefix, [](auto& e, std::string_view k) { return e.key < k; });
    return it != keys_.end() && startsWith(it->key, prefix);
  }
  // Calls fn(index, key) for unclaimed entries whose key begins with prefix.
  template <class F>
  void forUnclaimed(std::string_view prefix, F&& fn) {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), prefix, [](auto& e, std::string_view k) { return e.key < k; });
    for (; it != keys_.end() && startsWith(it->key, prefix); ++it) {
      auto i = static_cast<std::size_t>(it - keys_.begin());
      if (!claimed_[i]) fn(i, it->key);
    }
  }
  const Json& value(std::size_t i) const { return *keys_[i].value; }
  void claim(std::size_t i) { claimed_[i] = 1; }
  bool claimed(std::size_t i) const { return claimed_[i]; }
  std::string_view key(std::size_t i) const { return keys_[i].key; }

 private:
  struct Entry {
    std::string_view key;
    const Json* value;
    std::int64_t order;
  };
  std::vector<Entry> keys_;
  std::vector<char> claimed_;
};

std::string stringOf(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

class Reader {
 public:
  Reader(PreparedItem& item, const PrepareContext& ctx) : item_(item), ctx_(ctx) {
    const Json& rec = item.record;
    attributes_ = rec.contains("attributes") ? &rec["attributes"] : &emptyObject();
    userAttributes_ = rec.contains("userAttributes") ? &rec["userAttributes"] : &emptyObject();
    const Json* links = rec.contains("links") ? &rec["links"] : &emptyArray();
    if (!attributes_->is_object() && !attributes_->is_null()) {
      log::warn("Stored attributes of " + item.text() + " are not a record; they are kept as they are");
      item.extraAttributes = *attributes_;
    }
    if (!userAttributes_->is_object() && !userAttributes_->is_null()) {
      log::warn("Stored user attributes of " + item.text() + " are not a record; they are kept as they are");
      item.extraUserAttributes = *userAttributes_;
    }
    if (!links->is_array() && !links->is_null()) {
      log::warn("Stored links of " + item.text() + " are not a list; they are kept as they are");
      item.invalidLinks = *links;
    }
    attrs_.buildFromObject(*attributes_);
    user_.buildFromObject(*userAttributes_);
    links_.buildFromLinks(*links);
  }

  void run() {
    auto pattern = ctx_.types->fields(item_.type);
    if (!pattern) pattern = FieldList::make({});
    registerTemplates(item_.templateType(), *pattern, *ctx_.registry);
    makeFields(item_.fieldInstances, pattern, &item_, nullptr, false);
    readGroup(item_.fieldInstances, attrs_, "");

    const Json& userDefs = item_.record.contains("userFields") ? item_.record["userFields"] : emptyArray();
    auto userPattern = ctx_.types->parseFields(userDefs.is_array() ? userDefs : emptyArray(), emptyObject());
    makeFields(item_.userFieldInstances, userPattern, &item_, nullptr, false);
    readGroup(item_.userFieldInstances, user_, "");

    readCustomFields();
    keepUnclaimed();
  }

 private:
  void readValue(FieldInstance& f, KeyIndex& keys, const std::string& key) {
    if (!f.fieldSpec->storesValue()) return;
    if (const Json* v = keys.take(key)) {
      if (!valueFitsDatatype(f.datatype(), *v))
        log::warn("Stored value of " + key + " in " + item_.text() + " does not fit " + f.datatype() +
                  "; it is kept as it is");
      f.value = *v;
      f.stored = true;
    }
  }

  void readLink(FieldInstance& f, const std::string& usage) {
    auto i = links_.find(usage);
    if (i < 0) return;
    links_.claim(i);
    const Json& rec = links_.value(i);
    f.link.record = rec;
    f.link.order = links_.order(i);
    f.value = rec.contains("to") ? rec["to"] : Json();
    f.stored = true;
    if (f.value.is_string() && !jsonFlag(rec, "stopRecursion") && ctx_.findItem)
      f.linked = ctx_.findItem(f.value.get_ref<const std::string&>());
  }

  // Fields that stored nothing take their defaults (copied only now).
  static void fillDefaults(FieldGroup& group) {
    for (auto& f : group.fields)
      if (f.type() == FieldKind::Attribute && !f.stored) f.value = f.fieldSpec->defaultValue;
  }

  // Reads the values of a group whose keys are base + field name.
  void readGroup(FieldGroup& group, KeyIndex& keys, const std::string& base) {
    for (auto& f : group.fields) {
      std::string path = base + f.name();
      switch (f.type()) {
        case FieldKind::Attribute:
          readValue(f, keys, path);
          break;
        case FieldKind::Link:
          readLink(f, path);
          break;
        case FieldKind::List:
          readEntries(f, keys, path);
          break;
        case FieldKind::Tree: {
          auto root = std::make_unique<Block>();
          root->id = ids::newId();
          root->name = "Root";
          root->isRoot = true;
          root->field = &f;
          root->item = &item_;
          readBlocks(*root, f, path, true);
          f.blocks.push_back(std::move(root));
          break;
        }
        case FieldKind::NodeGraph: {
          Block holder;
          readBlocks(holder, f, path, false);
          for (auto& b : holder.blocks) {
            b->parent = nullptr;
            f.blocks.push_back(std::move(b));
          }
          readConnections(f, path);
          break;
        }
        default:
          break;
      }
    }
    // Fields defined twice under one name share the stored value.
    if (group.pattern && group.pattern->byName.size() != group.fields.size()) {
      for (auto& f : group.fields) {
        auto first = group.pattern->byName.at(f.name());
        if (first != f.index && group.fields[first].stored && !f.stored) {
          f.value = group.fields[first].value;
          f.stored = true;
        }
      }
    }
  }

  void readEntries(FieldInstance& list, KeyIndex& keys, const std::string& path) {
    auto entry = ctx_.registry->getTemplate(item_.templateType(), list.name(), "Entry");
    if (!entry && list.fieldSpec->entryFields) {
      auto e = std::make_shared<TemplateEntry>();
      e->typeName = "Entry";
      e->displayName = list.fieldSpec->elementName;
      e->fields = list.fieldSpec->entryFields;
      entry = e;
    }
    for (std::size_t j = 0;; ++j) {
      std::string q = indexed(path, j);
      bool exists = keys.anyWithPrefix(q + "->") || links_.anyWithPrefix(q + "->");
      if (!exists) break;
      auto b = makeBlock(entry, &item_, &list);
      b->isEntry = true;
      b->type = "Entry";
      b->name = "Entry";
      for (auto& f : b->fields.fields) f.stored = false;
      readGroup(b->fields, keys, q + "->");
      keepBlockExtras(*b, keys, q, {"->"});
      list.blocks.push_back(std::move(b));
    }
  }

  void readBlocks(Block& parent, FieldInstance& field, const std::string& path, bool tree, int depth = 0) {
    // Deeper trees than any scene has are outside input: their keys stay raw.
    if (depth > kMaxBlockDepth) {
      if (depth == kMaxBlockDepth + 1) log::warn("Blocks nested deeper than " + std::to_string(kMaxBlockDepth) +
                                                 " levels in " + item_.text() + " are kept as stored");
      return;
    }
    for (std::size_t i = 0;; ++i) {
      std::string q = indexed(path, i);
      const Json* usage = attrs_.peek(q + "#usage");
      if (usage) {
        if (!usage->is_string() || usage->get_ref<const std::string&>() != "Block") break;
      } else if (!attrs_.anyWithPrefix(q) && !links_.anyWithPrefix(q)) {
        break;
      }
      attrs_.take(q + "#usage");
      auto block = std::make_unique<Block>();
      block->parent = &parent;
      block->field = &field;
      block->item = &item_;
      block->isGraphNode = !tree;
      const Json* type = attrs_.take(q + "#type");
      block->type = type && type->is_string() ? type->get<std::string>() : "";
      const Json* id = attrs_.take(q + "#id");
      block->id = id ? stringOf(id) : ids::newId();
      if (const Json* v = attrs_.take(q + "#subnodeid")) block->subNodeId = *v;
      if (const Json* v = attrs_.take(q + "#posx")) block->posX = *v;
      if (const Json* v = attrs_.take(q + "#posy")) block->posY = *v;
      block->name = block->type;
      block->templ = ctx_.registry->getTemplate(item_.templateType(), field.name(), block->type);
      if (!block->templ) {
        log::warn("Block template not found: " + field.name() + "_" + block->type);
        block->opaque = true;
        // Its meta keys go back as they were stored.
        block->extraAttributes["#usage"] = "Block";
        if (type) block->extraAttributes["#type"] = *type;
        if (id) block->extraAttributes["#id"] = *id;
        if (!block->subNodeId.is_null()) block->extraAttributes["#subnodeid"] = block->subNodeId;
        if (!block->posX.is_null()) block->extraAttributes["#posx"] = block->posX;
        if (!block->posY.is_null()) block->extraAttributes["#posy"] = block->posY;
        keepBlockExtras(*block, attrs_, q, {"#", "->", "["});
        parent.blocks.push_back(std::move(block));
        continue;
      }
      block->displayName = block->templ->displayName;
      if (!tree) {
        block->inputs = block->templ->inputs;
        block->outputs = block->templ->outputs;
      }
      makeFields(block->fields, block->templ->fields, &item_, block.get(), false, false);
      readGroup(block->fields, attrs_, q + "->");
      fillDefaults(block->fields);
      if (tree) {
        readScripts(*block, q);
        readBlocks(*block, field, q, true, depth + 1);
      }
      keepBlockExtras(*block, attrs_, q, {"#", "->"});
      parent.blocks.push_back(std::move(block));
    }
  }

  void readScripts(Block& block, const std::string& q) {
    for (std::size_t s = 0;; ++s) {
      std::string base = indexed(q + "#scripts", s);
      const Json* usage = attrs_.peek(base + "#usage");
      if (!usage || !usage->is_string() || usage->get_ref<const std::string&>() != "Script") break;
      attrs_.take(base + "#usage");
      auto script = std::make_unique<ScriptInstance>();
      script->block = &block;
      const Json* id = attrs_.take(base + "#id");
      script->id = id ? stringOf(id) : ids::newId();
      auto li = links_.find(base + "#item");
      if (li >= 0) {
        links_.claim(li);
        const Json& rec = links_.value(li);
        script->itemLink = {rec, links_.order(li)};
        script->itemId = rec.contains("to") ? rec["to"] : Json();
        if (script->itemId.is_string() && !jsonFlag(rec, "stopRecursion") && ctx_.findItem)
          script->item = ctx_.findItem(script->itemId.get_ref<const std::string&>());
      }
      std::string prefix = base + "->";
      int order = 0;
      attrs_.forUnclaimed(prefix, [&](std::size_t i, std::string_view key) {
        auto f = std::make_unique<ScriptField>();
        f->id = ids::nextFieldId();
        f->name = std::string(key.substr(prefix.size()));
        f->displayName = f->name;
        f->value = attrs_.value(i);
        f->order = order++;
        attrs_.claim(i);
        script->fields.push_back(std::move(f));
      });
      links_.forUnclaimed(prefix, [&](std::size_t i, std::string_view key) {
        auto f = std::make_unique<ScriptField>();
        f->id = ids::nextFieldId();
        f->name = std::string(key.substr(prefix.size()));
        f->displayName = f->name;
        const Json& rec = links_.value(i);
        f->link = {rec, links_.order(i)};
        f->value = rec.contains("to") ? rec["to"] : Json();
        f->isLink = true;
        f->order = order++;
        if (f->value.is_string() && !jsonFlag(rec, "stopRecursion") && ctx_.findItem)
          f->linked = ctx_.findItem(f->value.get_ref<const std::string&>());
        links_.claim(i);
        script->fields.push_back(std::move(f));
      });
      attrs_.forUnclaimed(base + "#", [&](std::size_t i, std::string_view key) {
        script->extraAttributes[std::string(key.substr(base.size()))] = attrs_.value(i);
        attrs_.claim(i);
      });
      block.scripts.push_back(std::move(script));
    }
  }

  void readConnections(FieldInstance& field, const std::string& path) {
    for (std::size_t c = 0;; ++c) {
      std::string key = indexed(path + "#connection", c);
      const Json* rec = attrs_.peek(key);
      if (!rec || !rec->is_object()) break;
      attrs_.take(key);
      auto conn = std::make_unique<Connection>();
      conn->field = &field;
      Json extra = *rec;
      auto pull = [&](const char* k) {
        Json v;
        if (auto it = extra.find(k); it != extra.end()) {
          v = *it;
          extra.erase(it);
        }
        return v;
      };
      conn->srcNode = pull("srcNode");
      conn->srcSlot = pull("srcSlot");
      conn->destNode = pull("destNode");
      conn->destSlot = pull("destSlot");
      conn->posX = pull("posX");
      conn->posY = pull("posY");
      Json id = pull("id");
      if (!id.is_null()) {
        conn->id = stringOf(&id);
        extra["id"] = id;  // written back as stored
      } else {
        conn->id = ids::newId();
      }
      conn->extra = std::move(extra);
      field.connections.push_back(std::move(conn));
    }
  }

  // Keys under the block's path that nothing claimed stay with the block.
  void keepBlockExtras(Block& block, KeyIndex& keys, const std::string& q, std::initializer_list<const char*> seps) {
    for (const char* sep : seps) {
      keys.forUnclaimed(q + sep, [&](std::size_t i, std::string_view key) {
        block.extraAttributes[std::string(key.substr(q.size()))] = keys.value(i);
        keys.claim(i);
      });
      links_.forUnclaimed(q + sep, [&](std::size_t i, std::string_view key) {
        Json rec = links_.value(i);
        rec["usage"] = std::string(key.substr(q.size()));
        block.extraLinks.push_back({std::move(rec), links_.order(i)});
        links_.claim(i);
      });
    }
  }

  void readCustomFields() {
    int order = 0;
    user_.forUnclaimed("_", [&](std::size_t i, std::string_view key) {
      auto f = std::make_unique<CustomField>();
      f->id = ids::newId();
      f->name = std::string(key.substr(1));
      f->displayName = f->name;
      f->value = user_.value(i);
      f->order = order++;
      user_.claim(i);
      item_.customFieldInstances.push_back(std::move(f));
    });
    links_.forUnclaimed("_", [&](std::size_t i, std::string_view key) {
      auto f = std::make_unique<CustomField>();
      f->id = ids::newId();
      f->name = std::string(key.substr(1));
      f->displayName = f->name;
      f->type = "Link";
      const Json& rec = links_.value(i);
      f->link = {rec, links_.order(i)};
      f->value = rec.contains("to") ? rec["to"] : Json();
      f->order = order++;
      if (f->value.is_string() && !jsonFlag(rec, "stopRecursion") && ctx_.findItem)
        f->linked = ctx_.findItem(f->value.get_ref<const std::string&>());
      links_.claim(i);
      item_.customFieldInstances.push_back(std::move(f));
    });
  }

  void keepUnclaimed() {
    std::size_t unknown = 0;
    std::string first;
    auto keep = [&](KeyIndex& keys, Json& into) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys.claimed(i)) continue;
        if (!into.is_object()) continue;
        into[std::string(keys.key(i))] = keys.value(i);
        if (unknown++ == 0) first = std::string(keys.key(i));
      }
    };
    keep(attrs_, item_.extraAttributes);
    keep(user_, item_.extraUserAttributes);
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (links_.claimed(i)) continue;
      item_.extraLinks.push_back({links_.value(i), links_.order(i)});
      if (unknown++ == 0) first = "link " + std::string(links_.key(i));
    }
    // Links without a usage text were not indexed; keep them too.
    const Json& links = item_.record.contains("links") ? item_.record["links"] : emptyArray();
    if (links.is_array())
      for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& l = links[i];
        if (l.is_object() && l.contains("usage") && l["usage"].is_string()) continue;
        item_.extraLinks.push_back({l, static_cast<std::int64_t>(i)});
        if (unknown++ == 0) first = "link " + l.dump();
      }
    if (unknown > 0)
      log::warn("Stored content of " + item_.text() + " that fits no field is kept as it is (" +
                std::to_string(unknown) + " entries, first: " + first + ")");
  }

  PreparedItem& item_;
  const PrepareContext& ctx_;
  const Json* attributes_;
  const Json* userAttributes_;
  KeyIndex attrs_, user_, links_;
};

class Writer {
 public:
  Writer(const PreparedItem& item, bool forSaving) : item_(item), forSaving_(forSaving) {}

  FlatForm run() {
    FlatForm out;
    attrs_ = &out.attributes;
    if (item_.extraAttributes.is_object()) {
      for (auto& [k, v] : item_.extraAttributes.items()) (*attrs_)[k] = v;
    }
    writeGroup(item_.fieldInstances, "", true);
    attrs_ = &out.userAttributes;
    if (item_.extraUserAttributes.is_object())
      for (auto& [k, v] : item_.extraUserAttributes.items()) (*attrs_)[k] = v;
    writeGroup(item_.userFieldInstances, "", true);
    for (auto& c : item_.customFieldInstances) {
      if (c->type == "Link") {
        if (!c->value.is_null()) addLink(c->link, c->value, "_" + c->name, c->linked);
      } else {
        (*attrs_)["_" + c->name] = c->value;
      }
    }
    for (auto& l : item_.extraLinks) links_.push_back({l.order, seq_++, l.record, nullptr});
    if (!item_.extraAttributes.is_object()) out.attributes = item_.extraAttributes;
    if (!item_.extraUserAttributes.is_object()) out.userAttributes = item_.extraUserAttributes;

    std::stable_sort(links_.begin(), links_.end(), [](auto& a, auto& b) {
      auto ka = a.order < 0 ? INT64_MAX : a.order, kb = b.order < 0 ? INT64_MAX : b.order;
      return ka != kb ? ka < kb : a.seq < b.seq;
    });
    if (!item_.invalidLinks.is_null()) {
      out.links = item_.invalidLinks;
    } else {
      for (auto& l : links_) {
        PreparedLink p;
        if (l.record.is_object()) {
          p.to = l.record.contains("to") && l.record["to"].is_string() ? l.record["to"].get<std::string>() : "";
          p.usage = jsonString(l.record, "usage");
          p.stopRecursion = jsonFlag(l.record, "stopRecursion");
        }
        p.item = l.item;
        out.prepared.push_back(std::move(p));
        out.links.push_back(std::move(l.record));
      }
    }
    return out;
  }

 private:
  struct OutLink {
    std::int64_t order, seq;
    Json record;
    PreparedItem* item;
  };

  void addLink(const StoredLink& stored, const Json& to, std::string usage, PreparedItem* linked) {
    Json rec = stored.record.is_object() ? stored.record : Json::object();
    rec["to"] = to;
    rec["usage"] = std::move(usage);
    links_.push_back({stored.order, seq_++, std::move(rec), linked});
  }

  static bool hasLinkValue(const Json& v) {
    return !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()));
  }

  void writeGroup(const FieldGroup& group, const std::string& base, bool topLevel) {
    for (auto& f : group.fields) {
      std::string path = base + f.name();
      switch (f.type()) {
        case FieldKind::Attribute:
          if (f.stored && f.fieldSpec->storesValue()) put(std::move(path), f.value);
          break;
        case FieldKind::Link:
          if (!hasLinkValue(f.value)) break;
          if (forSaving_ && topLevel && f.hidden()) break;
          addLink(f.link, f.value, path, f.linked);
          break;
        case FieldKind::List:
          for (std::size_t j = 0; j < f.blocks.size(); ++j) writeEntry(*f.blocks[j], indexed(path, j));
          break;
        case FieldKind::Tree:
          if (!f.blocks.empty())
            for (std::size_t i = 0; i < f.blocks[0]->blocks.size(); ++i)
              writeBlock(*f.blocks[0]->blocks[i], indexed(path, i));
          break;
        case FieldKind::NodeGraph:
          for (std::size_t i = 0; i < f.blocks.size(); ++i) writeBlock(*f.blocks[i], indexed(path, i));
          for (std::size_t c = 0; c < f.connections.size(); ++c) {
            auto& conn = *f.connections[c];
            Json rec = conn.extra.is_object() ? conn.extra : Json::object();
            rec["srcNode"] = conn.srcNode;
            rec["srcSlot"] = conn.srcSlot;
            rec["destNode"] = conn.destNode;
            rec["destSlot"] = conn.destSlot;
            if (!conn.posX.is_null()) rec["posX"] = conn.posX;
            if (!conn.posY.is_null()) rec["posY"] = conn.posY;
            (*attrs_)[indexed(path + "#connection", c)] = std::move(rec);
          }
          break;
        default:
          break;
      }
    }
  }

  void writeExtras(const Block& b, const std::string& q) {
    for (auto& [k, v] : b.extraAttributes.items()) (*attrs_)[q + k] = v;
    for (auto& l : b.extraLinks) {
      Json rec = l.record;
      rec["usage"] = q + jsonString(l.record, "usage");
      links_.push_back({l.order, seq_++, std::move(rec), nullptr});
    }
  }

  void writeEntry(const Block& entry, const std::string& q) {
    writeExtras(entry, q);
    writeGroup(entry.fields, q + "->", false);
  }

  void writeBlock(const Block& b, const std::string& q) {
    writeExtras(b, q);
    if (b.opaque) return;
    put(q + "#usage", "Block");
    put(q + "#type", b.type);
    put(q + "#id", b.id);
    if (!b.subNodeId.is_null()) put(q + "#subnodeid", b.subNodeId);
    if (!b.posX.is_null()) put(q + "#posx", b.posX);
    if (!b.posY.is_null()) put(q + "#posy", b.posY);
    writeGroup(b.fields, q + "->", false);
    for (std::size_t s = 0; s < b.scripts.size(); ++s) {
      auto& script = *b.scripts[s];
      std::string base = indexed(q + "#scripts", s);
      for (auto& [k, v] : script.extraAttributes.items()) (*attrs_)[base + k] = v;
      (*attrs_)[base + "#usage"] = "Script";
      (*attrs_)[base + "#id"] = script.id;
      if (hasLinkValue(script.itemId)) addLink(script.itemLink, script.itemId, base + "#item", script.item);
      for (auto& f : script.fields) {
        if (f->isLink) {
          if (hasLinkValue(f->value)) addLink(f->link, f->value, base + "->" + f->name, f->linked);
        } else {
          (*attrs_)[base + "->" + f->name] = f->value;
        }
      }
    }
    for (std::size_t j = 0; j < b.blocks.size(); ++j) writeBlock(*b.blocks[j], indexed(q, j));
  }

  // Keys are unique by construction; moving them in saves a copy per key.
  void put(std::string key, const Json& value) {
    attrs_->get_ref<Json::object_t&>().insert_or_assign(std::move(key), value);
  }

  const PreparedItem& item_;
  bool forSaving_;
  Json* attrs_ = nullptr;
  std::vector<OutLink> links_;
  std::int64_t seq_ = 0;
};

}  // namespace

bool valueFitsDatatype(const std::string& dt, const Json& v) {
  if (dt == "Boolean" || dt == "Button") return v.is_boolean();
  if (dt == "Integer" || dt == "Float") return v.is_number();
  if (dt == "String" || dt == "Text" || dt == "Formula") return v.is_string();
  if (dt == "Enum") return v.is_string() || v.is_number();
  if (dt == "Color" || dt == "Vector2d" || dt == "Vector3d" || dt == "Transform") return v.is_object();
  if (dt == "Layers" || dt == "Tags" || dt == "StringList" || dt == "LayerMatrix" || dt == "Animations")
    return v.is_array();
  if (dt == "Node") return v.is_string() || v.is_null();
  return true;
}

void prepareContent(PreparedItem& item, const PrepareContext& ctx) { Reader(item, ctx).run(); }

FlatForm flattenContent(const PreparedItem& item, bool forSaving) { return Writer(item, forSaving).run(); }

void makeFields(FieldGroup& group, std::shared_ptr<const FieldList> pattern, PreparedItem* item, Block* owner,
                bool stored, bool withDefaults) {
  group.pattern = std::move(pattern);
  group.fields.clear();
  if (!group.pattern) return;
  group.fields.reserve(group.pattern->specs.size());
  for (std::uint32_t i = 0; i < group.pattern->specs.size(); ++i) {
    auto& f = group.fields.emplace_back();
    f.fieldSpec = group.pattern->specs[i].get();
    f.group = &group;
    f.index = i;
    f.id = ids::nextFieldId();
    f.item = item;
    f.block = owner;
    if (f.fieldSpec->kind == FieldKind::Attribute) {
      if (withDefaults) f.value = f.fieldSpec->defaultValue;
      f.stored = stored && f.fieldSpec->storesValue();
    } else if (f.fieldSpec->kind == FieldKind::Label) {
      f.value = f.fieldSpec->text;
    } else if (f.fieldSpec->kind == FieldKind::Tree && stored) {
      auto root = std::make_unique<Block>();
      root->id = ids::newId();
      root->name = "Root";
      root->isRoot = true;
      root->field = &f;
      root->item = item;
      f.blocks.push_back(std::move(root));
    }
  }
}

std::unique_ptr<Block> makeBlock(std::shared_ptr<const TemplateEntry> templ, PreparedItem* item, FieldInstance* field) {
  auto b = std::make_unique<Block>();
  b->id = ids::newId();
  b->item = item;
  b->field = field;
  if (templ) {
    b->type = templ->typeName;
    b->name = templ->typeName;
    b->displayName = templ->displayName;
    b->inputs = templ->inputs;
    b->outputs = templ->outputs;
    makeFields(b->fields, templ->fields, item, b.get(), true);
  }
  b->templ = std::move(templ);
  return b;
}

void registerTemplates(const std::string& dataType, const FieldList& fields, TemplateRegistry& registry) {
  for (auto& fieldSpec : fields.specs) {
    if (registry.has(dataType, fieldSpec->name)) continue;
    if (fieldSpec->kind == FieldKind::List && fieldSpec->entryFields) {
      auto e = std::make_shared<TemplateEntry>();
      e->typeName = "Entry";
      e->displayName = fieldSpec->elementName;
      e->fields = fieldSpec->entryFields;
      registry.addTemplates(dataType, fieldSpec->name, {e});
      registerTemplates(dataType, *fieldSpec->entryFields, registry);
    } else if (fieldSpec->kind == FieldKind::Tree || fieldSpec->kind == FieldKind::NodeGraph) {
      registry.addTemplates(dataType, fieldSpec->name, fieldSpec->childTypes);
      for (auto& c : fieldSpec->childTypes)
        if (c->fields) registerTemplates(dataType, *c->fields, registry);
    }
  }
}

}  // namespace q::model
