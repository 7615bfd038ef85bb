/*
 * Converts an item's stored form into a tree of fields, blocks, scripts and connections, and back
 * again. The stored form is an attributes record and a user-attributes record keyed by flat paths,
 * plus a list of link records keyed by their usage text. Reader indexes the stored keys in sorted
 * KeyIndex views, walks the field pattern claiming each key it uses, moves values into the tree,
 * and keeps every key nobody claimed as an extra so it is written back unchanged. Writer walks the
 * tree into Pieces per block, sorts them locally, and emits them into records (FlatForm) or
 * straight into save text. Links are gathered with their stored position and sorted at the end.
 */
#include "platform/model/stored_form.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/log.hpp"

namespace q::model {
namespace {

// Shared empty values, returned by reference so callers can bind a const reference without
// building a temporary on each call.
const Json& emptyObject() {
  static const Json v = Json::object();
  return v;
}
const Json& emptyArray() {
  static const Json v = Json::array();
  return v;
}

// Example: indexed("tree", 3) gives "tree[3]". The 24-character buffer holds any decimal size_t
// (at most 20 digits), and the reserve adds 2 for the brackets.
std::string indexed(std::string_view path, std::size_t i) {
  std::string s;
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  s.reserve(path.size() + static_cast<std::size_t>(end - digits) + 2);
  s.append(path);
  s += '[';
  s.append(digits, end);
  s += ']';
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Sorted view of stored keys with a claimed flag each: lookups, prefix
// ranges and "what did nobody claim". Keys with a common prefix are
// contiguous, so a block's lookups search only its own range.
constexpr int kMaxBlockDepth = 256;

// Half-open range [lo, hi) of entry indexes in a KeyIndex; lo >= hi counts as empty.
struct KeyRange {
  std::size_t lo = 0, hi = 0;
  bool empty() const { return lo >= hi; }
};

// Entries point into the Json they were built from, and keys are views of that Json's own key
// strings, so that Json must outlive the index and keep its layout. A claimed entry is never
// returned again by find, take or forUnclaimed, which is how a value read by one field is not also
// kept as an extra.
class KeyIndex {
 public:
  // Takes a pooled buffer; the destructor hands it back, cleared, for the next item.
  KeyIndex() : keys_(acquire()) {}
  ~KeyIndex() { release(std::move(keys_)); }
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // Takes entries in the object's iteration order without sorting, so every binary search here
  // relies on that order already being ascending by key. Order is -1 for attributes.
  void buildFromObject(Json& obj) {
    if (!obj.is_object()) return;
    keys_.reserve(obj.size());
    for (auto& [key, value] : obj.get_ref<Json::object_t&>()) keys_.push_back({key, &value, -1, false});
  }
  // Links that are not objects or lack a text usage are not indexed; keepUnclaimed keeps them
  // separately. The stable sort keeps links with the same usage in their stored order, so find
  // hands them out first-stored first.
  void buildFromLinks(Json& links) {
    if (!links.is_array()) return;
    for (std::size_t i = 0; i < links.size(); ++i) {
      auto& l = links[i];
      if (!l.is_object()) continue;
      auto u = l.find("usage");
      if (u == l.end() || !u->is_string()) continue;
      keys_.push_back({u->get_ref<const std::string&>(), &l, static_cast<std::int32_t>(i), false});
    }
    std::stable_sort(keys_.begin(), keys_.end(), [](auto& a, auto& b) { return a.key < b.key; });
  }
  std::size_t size() const { return keys_.size(); }
  KeyRange all() const { return {0, keys_.size()}; }
  // The entries whose key begins with prefix.
  KeyRange within(std::string_view prefix, KeyRange r) const {
    // All keys that begin with prefix sort as one run starting at lowerBound(prefix), which is
    // what lets partition_point find its end. Example: with "a[0]#id", "a[1]#id", "a[1]->x",
    // "a[2]#id" and prefix "a[1]", the range covers the middle two.
    std::size_t lo = lowerBound(prefix, r);
    auto hi = std::partition_point(keys_.begin() + static_cast<std::ptrdiff_t>(lo),
                                   keys_.begin() + static_cast<std::ptrdiff_t>(r.hi),
                                   [&](const Entry& e) { return startsWith(e.key, prefix); });
    return {lo, static_cast<std::size_t>(hi - keys_.begin())};
  }
  // Index of the first entry in r whose key is not less than key.
  std::size_t lowerBound(std::string_view key, KeyRange r) const {
    // Heterogeneous lower_bound: compares stored key views with the string_view directly, building
    // no string.
    auto it = std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(r.lo),
                               keys_.begin() + static_cast<std::ptrdiff_t>(r.hi), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    return static_cast<std::size_t>(it - keys_.begin());
  }
  // Index of the first unclaimed entry with this key, or -1.
  std::int64_t find(std::string_view key, KeyRange r) const {
    // Only links can repeat a key, as object keys are unique; the scan skips claimed duplicates,
    // so two link fields with one usage each get their own stored link.
    for (std::size_t i = lowerBound(key, r); i < r.hi && keys_[i].key == key; ++i)
      if (!keys_[i].claimed) return static_cast<std::int64_t>(i);
    return -1;
  }
  std::int64_t find(std::string_view key) const { return find(key, all()); }
  // Looks without claiming, so a caller can inspect a value (such as a #usage) before deciding
  // whether to take it.
  Json* peek(std::string_view key, KeyRange r) const {
    auto i = find(key, r);
    return i < 0 ? nullptr : keys_[static_cast<std::size_t>(i)].value;
  }
  Json* take(std::string_view key, KeyRange r) {
    auto i = find(key, r);
    if (i < 0) return nullptr;
    keys_[static_cast<std::size_t>(i)].claimed = true;
    return keys_[static_cast<std::size_t>(i)].value;
  }
  std::int64_t order(std::size_t i) const { return keys_[i].order; }
  // Ignores the claimed flag: a prefix whose keys were all taken still counts as present.
  // readEntries relies on this while it claims an entry's keys.
  bool anyWithPrefix(std::string_view prefix, KeyRange r) const {
    std::size_t i = lowerBound(prefix, r);
    return i < r.hi && startsWith(keys_[i].key, prefix);
  }
  bool anyWithPrefix(std::string_view prefix) const { return anyWithPrefix(prefix, all()); }
  // Calls fn(index, key) for unclaimed entries whose key begins with prefix.
  template <class F>
  void forUnclaimed(std::string_view prefix, KeyRange r, F&& fn) {
    // The callback may claim the entry it is given; the loop bound does not depend on claimed
    // state.
    for (std::size_t i = lowerBound(prefix, r); i < r.hi && startsWith(keys_[i].key, prefix); ++i)
      if (!keys_[i].claimed) fn(i, keys_[i].key);
  }
  template <class F>
  void forUnclaimed(std::string_view prefix, F&& fn) {
    forUnclaimed(prefix, all(), std::forward<F>(fn));
  }
  Json& value(std::size_t i) const { return *keys_[i].value; }
  void claim(std::size_t i) { keys_[i].claimed = true; }
  bool claimed(std::size_t i) const { return keys_[i].claimed; }
  std::string_view key(std::size_t i) const { return keys_[i].key; }

 private:
  struct Entry {
    std::string_view key;
    Json* value;
    std::int32_t order;  // place in the stored links list; -1 for attributes
    bool claimed;
  };
  // Index buffers are kept between items: a big one is a fresh mapping
  // each time otherwise, paid for in page faults.
  static std::vector<std::vector<Entry>>& pool() {
    thread_local std::vector<std::vector<Entry>> buffers;
    return buffers;
  }
  static std::vector<Entry> acquire() {
    auto& p = pool();
    if (p.empty()) return {};
    std::vector<Entry> b = std::move(p.back());
    p.pop_back();
    return b;
  }
  static void release(std::vector<Entry> b) {
    // clear keeps the capacity, which is the point of pooling; at most four buffers are kept and
    // any further one is freed.
    b.clear();
    if (pool().size() < 4) pool().push_back(std::move(b));
  }

  std::vector<Entry> keys_;
};

// Strings come back without quotes, other values as their JSON text (a stored id 42 gives "42"); a
// null pointer gives an empty string.
std::string stringOf(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// a + b in one allocation.
std::string cat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}

// Reads the stored form into the tree. Stored attribute values are moved
// into the tree (never copied); the record's `attributes` and
// `userAttributes` are left empty afterwards.
class Reader {
 public:
  // Each slot points at the record's own member, or at a Reader-owned fallback when the member is
  // absent, so values moved into the tree leave the record's copies empty.
  Reader(PreparedItem& item, const PrepareContext& ctx) : item_(item), ctx_(ctx) {
    Json& rec = item.record;
    auto slot = [&](const char* key, Json& fallback) -> Json& {
      auto it = rec.find(key);
      return it == rec.end() ? fallback : *it;
    };
    attributes_ = &slot("attributes", noAttributes_);
    userAttributes_ = &slot("userAttributes", noUserAttributes_);
    storedLinks_ = &slot("links", noLinks_);
    // A wrongly shaped member is copied aside so the Writer can put it back as it was;
    // buildFromObject and buildFromLinks then index nothing for it.
    if (!attributes_->is_object() && !attributes_->is_null()) {
      log::warn("Stored attributes of " + item.text() + " are not a record; they are kept as they are");
      item.extraAttributes = *attributes_;
    }
    if (!userAttributes_->is_object() && !userAttributes_->is_null()) {
      log::warn("Stored user attributes of " + item.text() + " are not a record; they are kept as they are");
      item.extraUserAttributes = *userAttributes_;
    }
    if (!storedLinks_->is_array() && !storedLinks_->is_null()) {
      log::warn("Stored links of " + item.text() + " are not a list; they are kept as they are");
      item.invalidLinks = *storedLinks_;
    }
    attrs_.buildFromObject(*attributes_);
    user_.buildFromObject(*userAttributes_);
    links_.buildFromLinks(*storedLinks_);
  }

  // The order matters: templates are registered before any lookup, pattern and user fields claim
  // their keys before the "_" custom fields take leftovers, and keepUnclaimed runs last so it only
  // sees what nothing else used.
  void run() {
    auto pattern = ctx_.types->fields(item_.type);
    // A type without a field list still gets an empty group, so the rest of the item is read
    // normally.
    if (!pattern) pattern = FieldList::make({});
    registerTemplates(item_.templateType(), *pattern, *ctx_.registry);
    makeFields(item_.fieldInstances, pattern, &item_, nullptr, false);
    readGroup(item_.fieldInstances, attrs_, "", attrs_.all());

    // A userFields member that is missing or not a list gives an empty user pattern.
    const Json& userDefs = item_.record.contains("userFields") ? item_.record["userFields"] : emptyArray();
    auto userPattern = ctx_.types->parseFields(userDefs.is_array() ? userDefs : emptyArray(), emptyObject());
    makeFields(item_.userFieldInstances, userPattern, &item_, nullptr, false);
    readGroup(item_.userFieldInstances, user_, "", user_.all());

    readCustomFields();
    keepUnclaimed();
    // Every value now lives in the tree; the moved-from records only hold
    // keys. They are set aside whole (freeing them costs as much as reading).
    item_.spentStoredForm = Json::array();
    // Only non-empty objects are set aside; each is replaced by an empty object so the record
    // keeps its shape.
    for (Json* spent : {attributes_, userAttributes_}) {
      if (!spent->is_object() || spent->empty()) continue;
      item_.spentStoredForm.push_back(std::move(*spent));
      *spent = Json::object();
    }
  }

 private:
  // Fields that store no value skip the lookup; a value of the wrong datatype is still taken, with
  // a warning, so nothing stored is lost.
  void readValue(FieldInstance& f, KeyIndex& keys, std::string_view key, KeyRange r) {
    if (!f.fieldSpec->storesValue()) return;
    if (Json* v = keys.take(key, r)) {
      if (!valueFitsDatatype(f.datatype(), *v))
        log::warn("Stored value of " + std::string(key) + " in " + item_.text() + " does not fit " + f.datatype() +
                  "; it is kept as it is");
      f.value = std::move(*v);
      f.stored = true;
    }
  }

  // Searches the whole links index, not a range: link usages are matched by full text. The link
  // record and its stored position are kept so unknown members and the order can be written back.
  // The linked item is resolved only when "to" is text, stopRecursion is not set and a lookup
  // function exists.
  void readLink(FieldInstance& f, std::string_view usage) {
    auto i = links_.find(usage);
    if (i < 0) return;
    auto at = static_cast<std::size_t>(i);
    links_.claim(at);
    const Json& rec = links_.value(at);
    f.link.record = rec;
    f.link.order = links_.order(at);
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

  // Reads the values of a group whose keys are base + field name; r holds
  // every key the group can have.
  void readGroup(FieldGroup& group, KeyIndex& keys, std::string_view base, KeyRange r) {
    std::string path;
    path.reserve(base.size() + 32);
    for (auto& f : group.fields) {
      path.assign(base).append(f.name());
      switch (f.type()) {
        case FieldKind::Attribute:
          readValue(f, keys, path, r);
          break;
        case FieldKind::Link:
          readLink(f, path);
          break;
        case FieldKind::List:
          readEntries(f, keys, path, r);
          break;
        case FieldKind::Tree: {
          // The root block is not stored; each read makes a new root with a fresh id.
          auto root = std::make_unique<Block>();
          root->id = ids::newId();
          root->name = "Root";
          root->isRoot = true;
          root->field = &f;
          root->item = &item_;
          readBlocks(*root, f, path, true, attrs_.within(path, attrs_.all()));
          f.blocks.push_back(std::move(root));
          break;
        }
        case FieldKind::NodeGraph: {
          // A temporary holder collects graph nodes; they are moved into the field with no parent,
          // as graph nodes sit at the field's top level.
          Block holder;
          readBlocks(holder, f, path, false, attrs_.within(path, attrs_.all()));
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

  // The entry template comes from the registry, or is built from the list's entryFields when none
  // is registered.
  void readEntries(FieldInstance& list, KeyIndex& keys, const std::string& path, KeyRange r) {
    auto entry = ctx_.registry->getTemplate(item_.templateType(), list.name(), "Entry");
    if (!entry && list.fieldSpec->entryFields) {
      auto e = std::make_shared<TemplateEntry>();
      e->typeName = "Entry";
      e->displayName = list.fieldSpec->elementName;
      e->fields = list.fieldSpec->entryFields;
      entry = e;
    }
    // Entries are read from index 0 up until no attribute or link begins with path[j]->. Example:
    // keys "list[0]->a" and "list[2]->a" give one entry; list[2] stays unclaimed and is kept among
    // the item's extras.
    for (std::size_t j = 0;; ++j) {
      std::string q = indexed(path, j);
      std::string fields = cat(q, "->");
      bool exists = keys.anyWithPrefix(fields, r) || links_.anyWithPrefix(fields);
      if (!exists) break;
      auto b = makeBlock(entry, &item_, &list);
      b->isEntry = true;
      b->type = "Entry";
      b->name = "Entry";
      // makeBlock marks its fields stored; this reset lets only values actually found count as
      // stored, so the Writer writes back only those.
      for (auto& f : b->fields.fields) f.stored = false;
      KeyRange own = keys.within(fields, r);
      readGroup(b->fields, keys, fields, own);
      // Only the "->" separator applies: entries have no meta keys of their own.
      keepBlockExtras(*b, keys, q, {"->"}, own);
      list.blocks.push_back(std::move(b));
    }
  }

  // The template of a block type under a field, looked up once per pair.
  std::shared_ptr<const TemplateEntry> templateFor(const FieldInstance& field, const std::string& type) {
    auto& known = templates_[field.fieldSpec];
    if (!known.loaded) {
      known.list = ctx_.registry->getTemplates(item_.templateType(), field.name());
      known.loaded = true;
    }
    for (auto& t : known.list)
      if (t->typeName == type) return t;
    return nullptr;
  }

  // Blocks path[0], path[1], ... under parent; scope holds every key that
  // begins with path.
  void readBlocks(Block& parent, FieldInstance& field, const std::string& path, bool tree, KeyRange scope,
                  int depth = 0) {
    // Deeper trees than any scene has are outside input: their keys stay raw.
    if (depth > kMaxBlockDepth) {
      if (depth == kMaxBlockDepth + 1) log::warn("Blocks nested deeper than " + std::to_string(kMaxBlockDepth) +
                                                 " levels in " + item_.text() + " are kept as stored");
      return;
    }
    std::string k;
    for (std::size_t i = 0;; ++i) {
      std::string q = indexed(path, i);
      // Every key that begins with q within the scope: the block's own keys and all of its
      // descendants'.
      KeyRange all = attrs_.within(q, scope);
      auto key = [&](std::string_view suffix) -> std::string_view {
        k.assign(q).append(suffix);
        return k;
      };
      const Json* usage = attrs_.peek(key("#usage"), all);
      if (usage) {
        if (!usage->is_string() || usage->get_ref<const std::string&>() != "Block") break;
      } else if (all.empty() && !links_.anyWithPrefix(q)) {
        break;
      }
      // The block's own keys (q#..., q->...) sort before its children's (q[...).
      KeyRange own{all.lo, attrs_.lowerBound(key("["), all)};
      KeyRange children{own.hi, all.hi};
      attrs_.take(key("#usage"), own);
      auto block = std::make_unique<Block>();
      block->parent = &parent;
      block->field = &field;
      block->item = &item_;
      block->isGraphNode = !tree;
      const Json* type = attrs_.take(key("#type"), own);
      block->type = type && type->is_string() ? type->get<std::string>() : "";
      const Json* id = attrs_.take(key("#id"), own);
      // A non-text id is turned into text (7 becomes "7"), a missing one is replaced by a fresh
      // id.
      block->id = id ? stringOf(id) : ids::newId();
      if (!usage || !id || !id->is_string())
        log::warn("Stored block " + q + " of " + item_.text() +
                  " lacks its #usage or a text #id; it is read as a block with id " + block->id +
                  " and written back so");
      if (const Json* v = attrs_.take(key("#subnodeid"), own)) block->subNodeId = *v;
      if (const Json* v = attrs_.take(key("#posx"), own)) block->posX = *v;
      if (const Json* v = attrs_.take(key("#posy"), own)) block->posY = *v;
      block->name = block->type;
      block->templ = templateFor(field, block->type);
      // A block of unknown type is kept raw: its meta keys go into its extras and, through the "["
      // separator over the whole range, so do its children's keys, which are not parsed.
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
        keepBlockExtras(*block, attrs_, q, {"#", "->", "["}, all);
        parent.blocks.push_back(std::move(block));
        continue;
      }
      block->displayName = block->templ->displayName;
      // Only graph nodes take the template's inputs and outputs.
      if (!tree) {
        block->inputs = block->templ->inputs;
        block->outputs = block->templ->outputs;
      }
      // Fields start unstored and without defaults; readGroup fills what was stored, then
      // fillDefaults the rest.
      makeFields(block->fields, block->templ->fields, &item_, block.get(), false, false);
      readGroup(block->fields, attrs_, key("->"), own);
      fillDefaults(block->fields);
      // Scripts and children are read only for tree blocks; graph nodes do not nest.
      if (tree) {
        readScripts(*block, q, own);
        readBlocks(*block, field, q, true, children, depth + 1);
      }
      // Runs after the fields, scripts and children have claimed their keys, so only leftovers
      // stay with the block.
      keepBlockExtras(*block, attrs_, q, {"#", "->"}, own);
      parent.blocks.push_back(std::move(block));
    }
  }

  // Scripts are read from q#scripts[0] up and stop at the first without a "Script" usage. Every
  // unclaimed key and link under base-> becomes a script field, attributes first and then links,
  // numbered in one sequence; remaining base# keys become the script's extras.
  void readScripts(Block& block, const std::string& q, KeyRange own) {
    std::string scripts = cat(q, "#scripts");
    KeyRange r = attrs_.within(scripts, own);
    if (r.empty()) return;
    for (std::size_t s = 0;; ++s) {
      std::string base = indexed(scripts, s);
      const Json* usage = attrs_.peek(cat(base, "#usage"), r);
      if (!usage || !usage->is_string() || usage->get_ref<const std::string&>() != "Script") break;
      attrs_.take(cat(base, "#usage"), r);
      auto script = std::make_unique<ScriptInstance>();
      script->block = &block;
      const Json* id = attrs_.take(cat(base, "#id"), r);
      script->id = id ? stringOf(id) : ids::newId();
      if (!id || !id->is_string())
        log::warn("Stored script " + base + " of " + item_.text() + " lacks a text #id; it is written back with id " +
                  script->id);
      auto li = links_.find(cat(base, "#item"));
      if (li >= 0) {
        auto at = static_cast<std::size_t>(li);
        links_.claim(at);
        const Json& rec = links_.value(at);
        script->itemLink = {rec, links_.order(at)};
        script->itemId = rec.contains("to") ? rec["to"] : Json();
        if (script->itemId.is_string() && !jsonFlag(rec, "stopRecursion") && ctx_.findItem)
          script->item = ctx_.findItem(script->itemId.get_ref<const std::string&>());
      }
      std::string prefix = cat(base, "->");
      int order = 0;
      attrs_.forUnclaimed(prefix, r, [&](std::size_t i, std::string_view key) {
        auto f = std::make_unique<ScriptField>();
        f->id = ids::nextFieldId();
        f->name = std::string(key.substr(prefix.size()));
        f->displayName = f->name;
        f->value = std::move(attrs_.value(i));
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
      attrs_.forUnclaimed(cat(base, "#"), r, [&](std::size_t i, std::string_view key) {
        script->extraAttributes[std::string(key.substr(base.size()))] = std::move(attrs_.value(i));
        attrs_.claim(i);
      });
      block.scripts.push_back(std::move(script));
    }
  }

  // Each connection is one object at path#connection[c]; reading stops at the first missing or
  // non-object entry. Known members are pulled out and the rest kept in extra.
  void readConnections(FieldInstance& field, const std::string& path) {
    std::string connections = cat(path, "#connection");
    for (std::size_t c = 0;; ++c) {
      std::string key = indexed(connections, c);
      const Json* rec = attrs_.peek(key, attrs_.all());
      if (!rec || !rec->is_object()) break;
      Json extra = std::move(*attrs_.take(key, attrs_.all()));
      auto conn = std::make_unique<Connection>();
      conn->field = &field;
      auto pull = [&](const char* k) {
        Json v;
        if (auto it = extra.find(k); it != extra.end()) {
          v = std::move(*it);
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
        // The stored id goes back into extra, so the Writer, which starts from extra, writes it
        // out exactly as stored.
        extra["id"] = id;  // written back as stored
      } else {
        conn->id = ids::newId();
      }
      conn->extra = std::move(extra);
      field.connections.push_back(std::move(conn));
    }
  }

  // Keys under the block's path that nothing claimed stay with the block.
  void keepBlockExtras(Block& block, KeyIndex& keys, const std::string& q, std::initializer_list<const char*> seps,
                       KeyRange r) {
    for (const char* sep : seps) {
      std::string prefix = cat(q, sep);
      keys.forUnclaimed(prefix, r, [&](std::size_t i, std::string_view key) {
        block.extraAttributes[std::string(key.substr(q.size()))] = std::move(keys.value(i));
        keys.claim(i);
      });
      links_.forUnclaimed(prefix, [&](std::size_t i, std::string_view key) {
        Json rec = links_.value(i);
        rec["usage"] = std::string(key.substr(q.size()));
        block.extraLinks.push_back({std::move(rec), links_.order(i)});
        links_.claim(i);
      });
    }
  }

  // Leftover user keys beginning with "_" become custom fields named without it ("_color" gives
  // "color"), then leftover "_" links become Link custom fields; both share one order sequence.
  void readCustomFields() {
    int order = 0;
    user_.forUnclaimed("_", [&](std::size_t i, std::string_view key) {
      auto f = std::make_unique<CustomField>();
      f->id = ids::newId();
      f->name = std::string(key.substr(1));
      f->displayName = f->name;
      f->value = std::move(user_.value(i));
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

  // Collects everything still unclaimed into the item's extras and logs one warning with the count
  // and the first key. Attribute keys are moved only when the target extras value is an object.
  void keepUnclaimed() {
    std::size_t unknown = 0;
    std::string first;
    auto keep = [&](KeyIndex& keys, Json& into) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys.claimed(i)) continue;
        if (!into.is_object()) continue;
        into[std::string(keys.key(i))] = std::move(keys.value(i));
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
    const Json& links = *storedLinks_;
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

  // Whether the registry was asked for a field's templates yet, and what it answered.
  struct KnownTemplates {
    bool loaded = false;
    std::vector<std::shared_ptr<const TemplateEntry>> list;
  };

  PreparedItem& item_;
  const PrepareContext& ctx_;
  // Fallbacks used when the record lacks a member; as Reader members they stay valid for as long
  // as the slot pointers are used.
  Json noAttributes_ = Json::object(), noUserAttributes_ = Json::object(), noLinks_ = Json::array();
  Json* attributes_;
  Json* userAttributes_;
  Json* storedLinks_;
  KeyIndex attrs_, user_, links_;
  std::unordered_map<const FieldSpec*, KnownTemplates> templates_;
};

// Writes the tree into the stored form, either as records or straight as
// the JSON text a save sends. The keys of one block (and of a whole
// subtree) are contiguous in key order, so each block's own keys are sorted
// locally and its children follow as runs in key order: the result map is
// filled from its end without a search per key, and the text comes out in
// the order of that map.
class Writer {
 public:
  // keys_ is the thread's shared arena, cleared for each Writer; Piece offsets are only meaningful
  // during this Writer's run.
  Writer(const PreparedItem& item, bool forSaving) : item_(item), forSaving_(forSaving), keys_(keyArena()) {
    keys_.clear();
  }

  // If a stored record was not an object, the written keys are dropped and the record is replaced
  // by that stored value; the walk still collects its links.
  FlatForm run() {
    FlatForm out;
    into_ = &out.attributes;
    writeAttributes();
    into_ = &out.userAttributes;
    writeUserAttributes();
    into_ = nullptr;
    if (!item_.extraAttributes.is_object()) out.attributes = item_.extraAttributes;
    if (!item_.extraUserAttributes.is_object()) out.userAttributes = item_.extraUserAttributes;
    finishLinks(out.links, nullptr, out.prepared);
    return out;
  }

  // Text output, appended to `text`. False when the keys did not come out
  // strictly ascending (a kept foreign key inside a block's key range, or
  // one written twice): the text would then differ from the record form,
  // so callers fall back to it.
  bool runText(std::string& text, SaveForm& out) {
    text += "\"attributes\":";
    writeText(text, item_.extraAttributes, &Writer::writeAttributes);
    if (disordered_) return false;
    text += ",\"userAttributes\":";
    writeText(text, item_.extraUserAttributes, &Writer::writeUserAttributes);
    if (disordered_) return false;
    finishLinks(out.links, &out.allLinks, out.prepared);
    return true;
  }

 private:
  // order is the stored list position, or -1 for a new link; seq is insertion order, used to break
  // ties.
  struct OutLink {
    std::int64_t order, seq;
    Json record;
    PreparedItem* item;
    bool hiddenTopLevel = false;  // left out of what a save sends
  };

  // One stored key with its value, or a block whose keys all begin with
  // `key`. Keys live in one character arena and are named by offset (the
  // arena grows while pieces wait); values are the tree's own, by reference,
  // unless made here.
  struct Piece {
    std::uint32_t key, keyLength, seq;
    const Json* ref;
    const std::string* text;
    Json made;
    const Block* block;
  };

  // Pieces hold offsets, not pointers, because appending keys may move the arena.
  std::string_view keyOf(const Piece& p) const { return {keys_.data() + p.key, p.keyLength}; }

  // Appends a key made of the parts to the arena.
  template <class... Parts>
  std::pair<std::uint32_t, std::uint32_t> makeKey(const Parts&... parts) {
    std::size_t start = keys_.size();
    (keys_.append(parts), ...);
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(keys_.size() - start)};
  }
  // '[' plus up to 20 digits; the to_chars limit leaves room for the closing ']'.
  std::pair<std::uint32_t, std::uint32_t> indexedKey(std::string_view path, std::size_t i) {
    char digits[24];
    digits[0] = '[';
    auto end = std::to_chars(digits + 1, digits + sizeof digits - 1, i).ptr;
    *end++ = ']';
    return makeKey(path, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void push(std::pair<std::uint32_t, std::uint32_t> key, const Json* ref, const std::string* text, Json made,
            const Block* block) {
    sink_->push_back({key.first, key.second, static_cast<std::uint32_t>(sink_->size()), ref, text, std::move(made),
                      block});
  }
  void single(std::pair<std::uint32_t, std::uint32_t> key, const Json* value) {
    push(key, value, nullptr, Json(), nullptr);
  }
  void text(std::pair<std::uint32_t, std::uint32_t> key, const std::string* value) {
    push(key, nullptr, value, Json(), nullptr);
  }
  void made(std::pair<std::uint32_t, std::uint32_t> key, Json value) {
    push(key, nullptr, nullptr, std::move(value), nullptr);
  }
  void blockRun(std::pair<std::uint32_t, std::uint32_t> key, const Block* b) {
    push(key, nullptr, nullptr, Json(), b);
  }

  // Extras are pushed first, so a field writing the same key later replaces the kept value. Buffer
  // 0 is used here; depth_ is raised so blocks emitted from it take buffer 1 and deeper.
  void writeAttributes() {
    std::vector<Piece>& pieces = scratch(0);
    ++depth_;
    sink_ = &pieces;
    if (item_.extraAttributes.is_object())
      for (auto& [k, v] : item_.extraAttributes.get_ref<const Json::object_t&>()) single(makeKey(k), &v);
    writeGroup(item_.fieldInstances, "", true);
    emit(pieces);
    pieces.clear();
    sink_ = nullptr;
    --depth_;
  }

  void writeUserAttributes() {
    std::vector<Piece>& pieces = scratch(0);
    ++depth_;
    sink_ = &pieces;
    if (item_.extraUserAttributes.is_object())
      for (auto& [k, v] : item_.extraUserAttributes.get_ref<const Json::object_t&>()) single(makeKey(k), &v);
    writeGroup(item_.userFieldInstances, "", true);
    // Link custom fields become links with usage "_" + name; other custom fields become "_" + name
    // keys.
    for (auto& c : item_.customFieldInstances) {
      if (c->type == "Link") {
        if (!c->value.is_null()) addLink(c->link, c->value, "_" + c->name, c->linked);
      } else {
        single(makeKey(std::string_view("_"), c->name), &c->value);
      }
    }
    emit(pieces);
    pieces.clear();
    sink_ = nullptr;
    --depth_;
  }

  // One record as text; a record that is not an object is kept as it was.
  void writeText(std::string& out, const Json& extra, void (Writer::*write)()) {
    wroteKey_ = false;
    if (extra.is_object()) {
      text_ = &out;
      out += '{';
      (this->*write)();
      out += '}';
    } else {
      appendJson(out, extra);
      // The fields are still walked for their links; their keys are dropped,
      // as the record form drops them.
      std::string ignored;
      text_ = &ignored;
      bool wasDisordered = disordered_;
      (this->*write)();
      disordered_ = wasDisordered;
    }
    text_ = nullptr;
  }

  // The links in their stored order. `sent` leaves out hidden top-level
  // link fields when saving; `all` (when asked) keeps every one, as do the
  // prepared links that go with it.
  void finishLinks(Json& sent, Json* all, std::vector<PreparedLink>& prepared) {
    for (auto& l : item_.extraLinks) links_.push_back({l.order, seq_++, l.record, nullptr});
    std::stable_sort(links_.begin(), links_.end(), [](auto& a, auto& b) {
      auto ka = a.order < 0 ? INT64_MAX : a.order, kb = b.order < 0 ? INT64_MAX : b.order;
      return ka != kb ? ka < kb : a.seq < b.seq;
    });
    if (!item_.invalidLinks.is_null()) {
      sent = item_.invalidLinks;
      if (all) *all = item_.invalidLinks;
      return;
    }
    prepared.reserve(links_.size());
    for (auto& l : links_) {
      // Hidden top-level links are left out of sent only when saving; all keeps every link.
      bool leftOut = forSaving_ && l.hiddenTopLevel;
      if (!all && leftOut) continue;
      PreparedLink p;
      if (l.record.is_object()) {
        p.to = l.record.contains("to") && l.record["to"].is_string() ? l.record["to"].get<std::string>() : "";
        p.usage = jsonString(l.record, "usage");
        p.stopRecursion = jsonFlag(l.record, "stopRecursion");
      }
      p.item = l.item;
      prepared.push_back(std::move(p));
      if (all) {
        if (!leftOut) sent.push_back(l.record);
        all->push_back(std::move(l.record));
      } else {
        sent.push_back(std::move(l.record));
      }
    }
  }

  // Sorts the pieces and writes them; a later piece of an equal key wins.
  // All keys of the pieces begin with the same `common` characters (the
  // block's path), which the sort skips. (An in-place sort: a temporary
  // buffer per block costs more than the sort.)
  void emit(std::vector<Piece>& pieces, std::size_t common = 0) {
    bool repeated = false;
    const char* base = keys_.data();
    std::sort(pieces.begin(), pieces.end(), [&](const Piece& a, const Piece& b) {
      std::string_view ka(base + a.key + common, a.keyLength - common), kb(base + b.key + common, b.keyLength - common);
      int c = ka.compare(kb);
      if (c == 0 && a.seq != b.seq) repeated = true;
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    if (text_) {
      emitText(pieces, repeated);
      return;
    }
    // Keys arrive ascending, so the end hint lets each insert skip a search.
    auto& map = into_->get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      if (p.block) {
        writeBlock(*p.block, keyOf(p));
        continue;
      }
      if (repeated && supersededByNext(pieces, i)) continue;
      // A key already written by another level keeps its entry and takes
      // the later value.
      Json value = p.ref ? *p.ref : p.text ? Json(*p.text) : std::move(p.made);
      std::size_t before = map.size();
      auto it = map.try_emplace(map.end(), std::string(keyOf(p)), std::move(value));
      // try_emplace left the map size unchanged: the key was already there, and the later value
      // replaces it.
      if (map.size() == before) it->second = std::move(value);
    }
  }

  // Of sorted pieces with an equal key the later one wins.
  bool supersededByNext(const std::vector<Piece>& pieces, std::size_t i) const {
    return i + 1 < pieces.size() && !pieces[i + 1].block && keyOf(pieces[i + 1]) == keyOf(pieces[i]);
  }

  // Keys of one sorted run ascend by construction; only where a run meets
  // the keys of a block written in between is the order checked.
  void emitText(std::vector<Piece>& pieces, bool repeated) {
    std::string& out = *text_;
    bool inRun = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      if (p.block) {
        writeBlock(*p.block, keyOf(p));
        inRun = false;
        continue;
      }
      std::string_view key = keyOf(p);
      if (repeated && supersededByNext(pieces, i)) continue;
      if (wroteKey_) {
        if (!inRun && key.compare(std::string_view(keys_.data() + lastKey_.first, lastKey_.second)) <= 0)
          disordered_ = true;
        out += ',';
      }
      inRun = true;
      wroteKey_ = true;
      lastKey_ = {p.key, p.keyLength};
      appendJsonString(out, key);
      out += ':';
      if (p.ref)
        appendJson(out, *p.ref);
      else if (p.text)
        appendJsonString(out, *p.text);
      else
        appendJson(out, p.made);
    }
  }

  // Starts from the stored link record so its unknown members survive; to and usage are set from
  // the tree.
  void addLink(const StoredLink& stored, const Json& to, std::string usage, PreparedItem* linked,
               bool hiddenTopLevel = false) {
    Json rec = stored.record.is_object() ? stored.record : Json::object();
    rec["to"] = to;
    rec["usage"] = std::move(usage);
    links_.push_back({stored.order, seq_++, std::move(rec), linked, hiddenTopLevel});
  }

  // Null or empty text means no link, and nothing is written.
  static bool hasLinkValue(const Json& v) {
    return !(v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()));
  }

  void writeGroup(const FieldGroup& group, std::string_view base, bool topLevel) {
    for (auto& f : group.fields) {
      switch (f.type()) {
        case FieldKind::Attribute:
          // Unstored attributes are skipped, so defaults are never written.
          if (f.stored && f.fieldSpec->storesValue()) single(makeKey(base, f.name()), &f.value);
          break;
        case FieldKind::Link:
          if (!hasLinkValue(f.value)) break;
          // Only links of the item's own groups can be hidden from a save.
          addLink(f.link, f.value, cat(base, f.name()), f.linked, topLevel && f.hidden());
          break;
        case FieldKind::List: {
          std::string path = cat(base, f.name());
          for (std::size_t j = 0; j < f.blocks.size(); ++j) writeEntry(*f.blocks[j], indexed(path, j));
          break;
        }
        // The root is not stored: its children are written as path[0], path[1], ... by position,
        // so indexes are renumbered from the tree's current order.
        case FieldKind::Tree:
          if (!f.blocks.empty()) {
            std::string path = cat(base, f.name());
            for (std::size_t i = 0; i < f.blocks[0]->blocks.size(); ++i)
              blockRun(indexedKey(path, i), f.blocks[0]->blocks[i].get());
          }
          break;
        case FieldKind::NodeGraph: {
          std::string path = cat(base, f.name());
          for (std::size_t i = 0; i < f.blocks.size(); ++i) blockRun(indexedKey(path, i), f.blocks[i].get());
          std::string connections = cat(path, "#connection");
          for (std::size_t c = 0; c < f.connections.size(); ++c) {
            auto& conn = *f.connections[c];
            // Starts from the kept extra members; the endpoints are always written (null if
            // absent), positions only when set.
            Json rec = conn.extra.is_object() ? conn.extra : Json::object();
            rec["srcNode"] = conn.srcNode;
            rec["srcSlot"] = conn.srcSlot;
            rec["destNode"] = conn.destNode;
            rec["destSlot"] = conn.destSlot;
            if (!conn.posX.is_null()) rec["posX"] = conn.posX;
            if (!conn.posY.is_null()) rec["posY"] = conn.posY;
            made(indexedKey(connections, c), std::move(rec));
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // Extra keys and link usages were kept relative to the block; q is put back in front.
  void writeExtras(const Block& b, std::string_view q) {
    if (b.extraAttributes.is_object())
      for (auto& [k, v] : b.extraAttributes.get_ref<const Json::object_t&>()) single(makeKey(q, k), &v);
    for (auto& l : b.extraLinks) {
      Json rec = l.record;
      rec["usage"] = cat(q, jsonString(l.record, "usage"));
      links_.push_back({l.order, seq_++, std::move(rec), nullptr});
    }
  }

  // Entries have no meta keys: only their extras and their fields under q->.
  void writeEntry(const Block& entry, const std::string& q) {
    writeExtras(entry, q);
    writeGroup(entry.fields, cat(q, "->"), false);
  }

  // The block's own keys, then its children in key order.
  void writeBlock(const Block& b, std::string_view key) {
    // Static, so text pieces can point at them for the whole run.
    static const std::string kBlock = "Block", kScript = "Script";
    // Copied because key views the arena, which makeKey may move.
    std::string q(key);  // the arena grows below
    // One buffer per nesting level: the outer level's buffer is still being emitted while this one
    // fills. sink_ is restored before emit, since children call writeBlock again from inside it.
    std::vector<Piece>& pieces = scratch(depth_);
    std::vector<Piece>* outer = sink_;
    sink_ = &pieces;
    // Pushed before the structural keys so those win on an equal key. For an opaque block the
    // extras hold all its stored keys, children included.
    writeExtras(b, q);
    if (!b.opaque) {
      text(makeKey(q, std::string_view("#usage")), &kBlock);
      text(makeKey(q, std::string_view("#type")), &b.type);
      text(makeKey(q, std::string_view("#id")), &b.id);
      if (!b.subNodeId.is_null()) single(makeKey(q, std::string_view("#subnodeid")), &b.subNodeId);
      if (!b.posX.is_null()) single(makeKey(q, std::string_view("#posx")), &b.posX);
      if (!b.posY.is_null()) single(makeKey(q, std::string_view("#posy")), &b.posY);
      writeGroup(b.fields, cat(q, "->"), false);
      std::string scripts = cat(q, "#scripts");
      for (std::size_t s = 0; s < b.scripts.size(); ++s) {
        auto& script = *b.scripts[s];
        std::string base = indexed(scripts, s);
        if (script.extraAttributes.is_object())
          for (auto& [k, v] : script.extraAttributes.get_ref<const Json::object_t&>()) single(makeKey(base, k), &v);
        text(makeKey(base, std::string_view("#usage")), &kScript);
        text(makeKey(base, std::string_view("#id")), &script.id);
        if (hasLinkValue(script.itemId)) addLink(script.itemLink, script.itemId, cat(base, "#item"), script.item);
        std::string fields = cat(base, "->");
        for (auto& f : script.fields) {
          if (f->isLink) {
            if (hasLinkValue(f->value)) addLink(f->link, f->value, cat(fields, f->name), f->linked);
          } else {
            single(makeKey(fields, f->name), &f->value);
          }
        }
      }
      for (std::size_t j = 0; j < b.blocks.size(); ++j) blockRun(indexedKey(q, j), b.blocks[j].get());
    }
    sink_ = outer;
    ++depth_;
    // Every key here begins with q, so the sort skips those characters; depth_ is raised so
    // children use the next buffer.
    emit(pieces, q.size());
    pieces.clear();
    --depth_;
  }

  // Piece buffers per tree depth and the key arena, kept between calls: a
  // fresh buffer per block is a large allocation, and each one makes the
  // allocator merge every small free chunk first.
  static std::vector<Piece>& scratch(std::size_t depth) {
    thread_local std::deque<std::vector<Piece>> buffers;  // stable addresses while deeper levels are added
    while (buffers.size() <= depth) buffers.emplace_back();
    std::vector<Piece>& b = buffers[depth];
    b.clear();
    return b;
  }
  static std::string& keyArena() {
    thread_local std::string arena;
    return arena;
  }

  const PreparedItem& item_;
  bool forSaving_;
  std::string& keys_;
  Json* into_ = nullptr;         // the record being filled
  std::string* text_ = nullptr;  // or the text being written
  // Offset and length in the arena of the last key written as text, for the order check.
  std::pair<std::uint32_t, std::uint32_t> lastKey_{0, 0};
  bool wroteKey_ = false, disordered_ = false;
  std::vector<Piece>* sink_ = nullptr;
  std::size_t depth_ = 0;
  std::vector<OutLink> links_;
  std::int64_t seq_ = 0;
};

}  // namespace

// Unknown datatypes accept any value; Node also accepts null for an empty link.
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

// The text path is tried first; on disorder the partial text is cut back to where it began and the
// record form is written instead. That run (forSaving) gives the sent links, and a second run
// without forSaving gives every link and the prepared links that match them.
SaveForm flattenForSaving(const PreparedItem& item, std::string& out) {
  SaveForm form;
  std::size_t start = out.size();
  if (Writer(item, true).runText(out, form)) return form;
  // Rare: stored foreign keys interleave with a block's keys. The record
  // form sorts them.
  out.resize(start);
  FlatForm flat = Writer(item, true).run();
  out += "\"attributes\":";
  appendJson(out, flat.attributes);
  out += ",\"userAttributes\":";
  appendJson(out, flat.userAttributes);
  FlatForm all = Writer(item, false).run();
  form.links = std::move(flat.links);
  form.allLinks = std::move(all.links);
  form.prepared = std::move(all.prepared);
  return form;
}

// Replaces the group's fields. The reserve is needed: each tree root keeps a pointer to its field
// in this vector, which a reallocation would leave dangling. A null pattern leaves the group
// empty.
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
    // Defaults are copied only when asked; a field counts as stored only when stored is set and
    // its spec stores a value.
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

// Every new block gets a fresh id. Without a template it has no fields and an empty type.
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

// Registers templates per data type and field name, skipping names already registered. List fields
// get one "Entry" template from their entry fields; tree and graph fields register their child
// types. It then recurses into entry fields and child-type fields so nested fields are registered
// too.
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
