// Data types and field definitions: the built-in table of data types (read
// from the embedded definition files under schemas/), parsed field specs with
// their visibility conditions, child-type templates and the process-wide
// template registry.
//
// Definitions stay JSON records (what the table answers); FieldSpec is the
// parsed, immutable form the item repository instantiates. A FieldList is an
// ordered list of specs with the condition dependencies between siblings
// resolved once, so preparing ten thousand blocks of one type does the name
// lookups once.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace q::model {

enum class FieldKind : std::uint8_t { Attribute, Link, List, Tree, NodeGraph, Separator, Label };

const char* fieldKindName(FieldKind kind);
std::optional<FieldKind> fieldKindFromName(std::string_view name);

struct FieldList;
struct TemplateEntry;

// One field definition, parsed. Shared by every instance made from it.
struct FieldSpec {
  FieldKind kind = FieldKind::Attribute;
  std::string name;         // for links: usageAs
  std::string displayName;  // defaults to the name (separators: the label)
  std::string datatype;     // attributes only
  Json definition;          // the record as defined
  Json defaultValue;        // null when none
  Json condition;           // the `if` record, null when none
  Json minValue, maxValue, options, linkableTypes, presets, length;
  std::string info, language, widget, labelType, text, elementName;
  std::string loadingManagerRule = "load";
  bool preload = true;
  bool collapsed = false;
  bool mandatory = false;
  // List fields: the entry template. Tree/NodeGraph: the child types sorted by display name.
  std::shared_ptr<const FieldList> entryFields;
  std::vector<std::shared_ptr<const TemplateEntry>> childTypes;

  // Attribute fields whose datatype has a stored value.
  bool storesValue() const;
};

// An ordered list of sibling specs with condition dependencies resolved.
struct FieldList {
  std::vector<std::shared_ptr<const FieldSpec>> specs;
  std::vector<std::vector<std::uint32_t>> dependsOn;   // per fieldSpec: siblings its condition reads
  std::vector<std::vector<std::uint32_t>> dependants;  // per fieldSpec: siblings whose condition reads it
  std::unordered_map<std::string, std::uint32_t> byName;  // first fieldSpec of each name

  const FieldSpec* find(std::string_view name) const;
  // Builds the list and its dependencies; warns once per unknown condition field.
  static std::shared_ptr<const FieldList> make(std::vector<std::shared_ptr<const FieldSpec>> specs);
};

// A child type of a Tree or NodeGraph field, or the "Entry" type of a List.
struct TemplateEntry {
  std::string typeName;
  std::string displayName;
  std::shared_ptr<const FieldList> fields;
  Json inputs = Json::array();
  Json outputs = Json::array();
  Json mainItemField;  // definition data only
  Json maxInstances;   // definition data only

  // A copy whose fields named in `values` default to the given values.
  std::shared_ptr<TemplateEntry> specialize(const Json& values) const;
  std::shared_ptr<TemplateEntry> clone() const { return std::make_shared<TemplateEntry>(*this); }
};

// The built-in data types.
class DataTypes {
 public:
  // The one table, parsed from the embedded files on first use.
  static const DataTypes& builtIn();

  // A copy of the data type with inherited fields and field sets first; null when unknown.
  Json lookup(std::string_view name) const;
  // Every data type as defined (fields not inherited), as a copy.
  Json all() const;
  std::vector<std::string> names() const;

  // The parsed top-level fields of a data type (field sets replaced in
  // place); null for an unknown type.
  std::shared_ptr<const FieldList> fields(std::string_view name) const;

  // Parses definitions against a data type's field sets. "FieldSet" entries
  // are replaced by the set's fields; a missing set logs "Fieldset not found: {name}".
  std::shared_ptr<const FieldList> parseFields(const Json& definitions, const Json& fieldSets) const;

 private:
  DataTypes();
  std::vector<std::shared_ptr<const FieldSpec>> parseList(const Json& definitions, const Json& fieldSets) const;
  std::shared_ptr<const FieldSpec> parseSpec(const Json& def, const Json& fieldSets) const;

  Json table_;  // list of data types as defined (after expansion of samplers and option lists)
  std::map<std::string, std::size_t, std::less<>> index_;
  mutable std::map<std::string, std::shared_ptr<const FieldList>, std::less<>> parsed_;
};

// Process-wide table of child-type templates keyed by data type, field and
// child-type name.
class TemplateRegistry {
 public:
  static TemplateRegistry& global();

  // Adds entries, keeping one per child-type name (a later one replaces).
  void addTemplates(const std::string& dataType, const std::string& field,
                    const std::vector<std::shared_ptr<const TemplateEntry>>& entries);
  std::shared_ptr<const TemplateEntry> getTemplate(std::string_view dataType, std::string_view field,
                                                   std::string_view childType) const;
  std::vector<std::shared_ptr<const TemplateEntry>> getTemplates(std::string_view dataType,
                                                                 std::string_view field) const;
  bool has(std::string_view dataType, std::string_view field) const;
  void clear() { entries_.clear(); }

 private:
  std::map<std::string, std::vector<std::shared_ptr<const TemplateEntry>>, std::less<>> entries_;
};

// The embedded definition files: name (without extension) -> text.
const std::vector<std::pair<std::string_view, std::string_view>>& embeddedSchemaFiles();

}  // namespace q::model
