// Data types, schemas as data, conditions and the template registry.
#include <gtest/gtest.h>

#include "platform/model/condition.hpp"
#include "platform/model/content.hpp"
#include "platform/model/schema.hpp"
#include "platform/model/stored_form.hpp"
#include "test_support.hpp"

using namespace q;
using namespace q::model;
using q::model::testing::LogCapture;

namespace {

// Finds a field spec on a built-in type; with an empty node it searches the type's own fields,
// otherwise it searches the child type named node. Returns nullptr for an unknown type or when no
// spec offers that child type.
const FieldSpec* specOf(const std::string& type, const std::string& node, const std::string& field) {
  auto fields = DataTypes::builtIn().fields(type);
  if (!fields) return nullptr;
  if (node.empty()) return fields->find(field);
  // Every spec's childTypes are scanned in order and the first child type whose name matches is
  // used.
  for (auto& s : fields->specs)
    for (auto& c : s->childTypes)
      if (c->typeName == node) return c->fields->find(field);
  return nullptr;
}

// Same search as specOf but returns the child type itself. type must name a built-in type, because
// the result of fields(type) is dereferenced directly.
std::shared_ptr<const TemplateEntry> childType(const std::string& type, const std::string& node) {
  for (auto& s : DataTypes::builtIn().fields(type)->specs)
    for (auto& c : s->childTypes)
      if (c->typeName == node) return c;
  return nullptr;
}

}  // namespace

TEST(DataTypes, TableHasEveryTypeWithItsIdAndFlags) {
  const auto& types = DataTypes::builtIn();
  EXPECT_EQ(types.names().size(), 29u);
  Json project = types.lookup("Project");
  // The id is compared as the "$oid" member of the "_id" object, not as a plain string.
  EXPECT_EQ(project["_id"]["$oid"], "5e6a1ace89707feef3748569");
  EXPECT_EQ(project["recursiveLoadStopsHere"], true);
  // A "*" for Binary and an empty string for Material are distinct values; neither is treated as
  // absent.
  EXPECT_EQ(types.lookup("Binary")["contentTypes"], "*");
  EXPECT_EQ(types.lookup("Material")["contentTypes"], "");
  // contains checks that the key is absent, which is stricter than checking for a false value.
  EXPECT_FALSE(types.lookup("Binary").contains("updateRequiresThumbRefresh"));
  // An unknown name gives a null Json from lookup and a null field list from fields, not an
  // exception.
  EXPECT_TRUE(types.lookup("No such type").is_null());
  EXPECT_EQ(types.fields("No such type"), nullptr);
}

TEST(DataTypes, SceneListsInheritedPrefabFieldsFirst) {
  // lookup puts the inherited Prefab fields ahead of Scene's own, so index 0 is Prefab's
  // Scenegraph and index 1 is its camera section.
  Json scene = DataTypes::builtIn().lookup("Scene");
  ASSERT_GE(scene["fields"].size(), 2u);
  EXPECT_EQ(scene["fields"][0]["name"], "Scenegraph");
  EXPECT_EQ(scene["fields"][1]["label"], "Camera & Composition");
  EXPECT_TRUE(scene["fieldSets"].contains("Physics"));
  // The table itself keeps Scene's own fields only.
  for (auto& t : DataTypes::builtIn().all())
    if (t["name"] == "Scene") {
      EXPECT_NE(t["fields"][0]["name"], "Scenegraph");
    }
}

TEST(DataTypes, TwentyNineNodeTypesSortedByDisplayName) {
  auto tree = specOf("Prefab", "", "Scenegraph");
  ASSERT_NE(tree, nullptr);
  // Prefab's Scenegraph offers 29 node types, while Composition's NodeGraph offers 24.
  ASSERT_EQ(tree->childTypes.size(), 29u);
  // The order is checked pairwise with <=, so two adjacent entries with equal display names still
  // pass.
  for (std::size_t i = 1; i < tree->childTypes.size(); ++i)
    EXPECT_LE(tree->childTypes[i - 1]->displayName, tree->childTypes[i]->displayName);
  auto comp = specOf("Composition", "", "NodeGraph");
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->childTypes.size(), 24u);
}

// Spot checks of the schema data: (type, node, field, property, expected).
TEST(DataTypes, SchemaSpotChecks) {
  struct Case {
    const char* type;
    const char* node;
    const char* field;
    const char* prop;
    Json expected;
  };
  // The expected default of the camera Layers field is the array 0, 1, ..., 31.
  Json layers32 = Json::array();
  for (int i = 0; i < 32; ++i) layers32.push_back(i);
  // Each row names one property of one field and its expected JSON value; an empty node means the
  // type's own field rather than a child type's.
  std::vector<Case> cases = {
      {"Project", "", "CustomAspect", "defaultValue", 1.3},
      {"Project", "", "CustomAspect", "minValue", 0.1},
      {"Project", "", "CustomAspect", "if", {{"AspectRatio", "Custom"}}},
      {"Project", "", "Gravity", "defaultValue", {{"x", 0}, {"y", -9.81}, {"z", 0}}},
      {"Project", "", "LayerNames", "fixedLength", true},
      {"Project", "", "CollisionMatrix", "defaultValue", Json::array({Json::array({0})})},
      {"Audio", "", "Volume", "widget", "Slider"},
      {"Background Shader", "", "GLSLVersion", "options", Json::array({1, 3})},
      {"Background Shader", "", "GLSLVersion", "defaultValue", 1},
      {"Scene", "", "BackgroundIntensity", "if",
       {{"$or", Json::array({{{"BackgroundMode", "Image"}}, {{"BackgroundMode", "Environment map"}}})}}},
      {"Scene", "", "ClearColor", "defaultValue", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 255}}},
      {"Mesh", "", "USDZ", "loadingManager", "ignore"},
      {"Mesh", "", "USDZ", "preload", false},
      {"Scene", "Lightsource", "ShadowSize", "options", Json::array({128, 256, 512, 1024, 2048})},
      {"Scene", "Lightsource", "ShadowSize", "defaultValue", 512},
      {"Scene", "Lightsource", "GroundColor", "displayName", "Ground color (Hemisphere)"},
      {"Scene", "Lightsource", "VsmBlurSamples", "maxValue", 32},
      {"Scene", "Box", "Mass", "if", {{"BodyType", {{"$not", "Ghost object"}}}, {"PhysicsEnabled", true}}},
      {"Scene", "Box", "ColliderMeshCollectionEntry", "if",
       {{"BodyType", {{"$not", "Soft body"}}}, {"ColliderType", "Custom Mesh"}, {"PhysicsEnabled", true},
        {"$optionsexist", true}}},
      {"Scene", "Camera", "Cullmode", "displayName", "Cull mode"},
      {"Scene", "Ribbon", "RingFormulaX", "datatype", "Formula"},
      {"Scene", "Sky", "ShowSunDisc", "widget", "Slider"},
      {"Scene", "NavMesh", "RegenerateNow", "datatype", "Button"},
      {"Scene", "NavMesh", "MaxObstacles", "if", {{"Type", "Tile cache"}}},
      {"Scene", "Vehicle", "Wheels", "elementName", "Wheel"},
      {"Scene", "Constraint", "Type", "defaultValue", ""},
      {"Material", "", "MaterialType", "defaultValue", "Physical"},
      {"Material", "", "AlbedoMinFilter", "defaultValue", "Linear, Mipmap linear"},
      {"Material", "", "AlbedoWrapS", "displayName", "Horiz. wrapping"},
      {"Material", "", "GradientMagFilter", "options", Json::array({"Nearest"})},
      {"Material", "", "GradientMinFilter", "defaultValue", "Nearest"},
      {"Material", "", "ClearcoatNormalWrapT", "displayName", "Normal V-wrapping"},
      {"Material", "", "RoughnessWrapS", "if", {{"Roughness", {{"$isset", true}}}}},
      {"Material", "", "RoughnessAnisotropy", "if", {{"MaterialType", "Physical"}, {"Roughness", {{"$isset", true}}}}},
      {"Material", "", "AttenuationDistance", "minValue", 1e-05},
      {"Composition", "camera", "Layers", "defaultValue", layers32},
      {"Composition", "outline", "EdgeColor", "defaultValue", {{"r", 255}, {"g", 0}, {"b", 0}, {"a", 255}}},
      {"Composition", "fog", "Density", "step", 0.1},
      {"Composition", "fog", "NoiseScale", "if", {{"EnableNoise", true}}},
      {"Composition", "tonemapping", "TonemappingMode", "displayName", "Mode"},
      {"Particles", "", "ApproachSize", "maxValue", 5},
      {"Particles", "", "FadeApproach", "minValue", 0.1},
      {"Particles", "", "EmitterShape", "defaultValue", "Box"},
  };
  for (auto& c : cases) {
    const FieldSpec* s = specOf(c.type, c.node, c.field);
    // ASSERT stops the test at the first field that cannot be found, and the message shows which
    // row failed.
    ASSERT_NE(s, nullptr) << c.type << " " << c.node << " " << c.field;
    // displayName is read from the spec member; other properties come from the raw definition,
    // with null if the key is missing. Rows like Constraint's empty-string default therefore tell
    // an empty value apart from a missing one.
    Json actual = std::string(c.prop) == "displayName" ? Json(s->displayName) : s->definition.value(c.prop, Json());
    EXPECT_EQ(actual, c.expected) << c.type << " " << c.node << " " << c.field << " " << c.prop;
  }
  // The blending modes are one list shared by every composition node.
  auto merge = specOf("Composition", "merge", "BlendingMode");
  // The options are checked as an array of 33 entries with "Alpha" as the default.
  ASSERT_TRUE(merge->options.is_array());
  EXPECT_EQ(merge->options.size(), 33u);
  EXPECT_EQ(merge->defaultValue, "Alpha");
  // Material defines SpecularColor twice; both instances exist.
  int specular = 0;
  // Counts matching specs directly, because find would report only one of the duplicates.
  for (auto& s : DataTypes::builtIn().fields("Material")->specs) specular += s->name == "SpecularColor";
  EXPECT_EQ(specular, 2);
}

TEST(DataTypes, NodeTypesWithTheirOwnObjectSection) {
  auto sky = childType("Scene", "Sky");
  ASSERT_TRUE(sky);
  // Sky's first section is labelled "3D Object Fields", yet neither Sky nor Audio gets a Transform
  // field.
  EXPECT_EQ(sky->fields->specs[0]->displayName, "3D Object Fields");
  EXPECT_EQ(sky->fields->find("Transform"), nullptr);
  EXPECT_EQ(childType("Scene", "Audio")->fields->find("Transform"), nullptr);
  // AudioListener is limited to one instance, and a Mesh node's main item field is "Mesh".
  EXPECT_EQ(childType("Scene", "AudioListener")->maxInstances, 1);
  EXPECT_EQ(childType("Scene", "Mesh")->mainItemField, "Mesh");
  // Box has CastShadow but Group does not, so shadow fields depend on the node type.
  EXPECT_NE(childType("Scene", "Box")->fields->find("CastShadow"), nullptr);
  EXPECT_EQ(childType("Scene", "Group")->fields->find("CastShadow"), nullptr);
}

TEST(DataTypes, MissingFieldSetIsLoggedAndContributesNothing) {
  LogCapture logs;
  Json defs = Json::array({{{"type", "FieldSet"}, {"name", "Nope"}}, {{"type", "Attribute"}, {"name", "A"}, {"datatype", "Boolean"}}});
  // An unknown FieldSet adds no specs and does not stop the next definition from being parsed, so
  // only attribute A is left.
  auto list = DataTypes::builtIn().parseFields(defs, Json::object());
  EXPECT_EQ(list->specs.size(), 1u);
  EXPECT_TRUE(logs.contains("Fieldset not found: Nope"));
}

namespace {
// ConditionScope over a JSON object. Field lookups return a pointer into values, or nullptr when
// the name is missing, and only the feature "beta" counts as enabled.
class MapScope : public ConditionScope {
 public:
  Json values;
  bool options = false, root = false;
  const Json* fieldValue(std::string_view name) const override {
    auto it = values.find(std::string(name));
    // The pointer stays valid only while values is not modified.
    return it == values.end() ? nullptr : &*it;
  }
  bool optionsExist() const override { return options; }
  bool isRoot() const override { return root; }
  bool featureEnabled(std::string_view f) const override { return f == "beta"; }
};
}  // namespace

TEST(Conditions, EntriesHoldAsDefined) {
  struct Case {
    Json condition;
    bool expected;
  };
  MapScope scope;
  scope.values = {{"Type", "Spot"}, {"Count", 3}, {"Flag", false}, {"Name", ""}, {"Link", "abc"},
                  {"Transform", {{"scale", {{"x", 2}, {"y", 1}}}}}};
  scope.root = true;
  // Worked cases. The string "3" matches 3 and false matches 0, because equality is loose. $isset
  // is false for the empty Name and true for "abc". Dotted paths read nested members, so scale.x
  // of 2 passes $not 1 but scale.y of 1 fails. Several keys must all hold, so Count 4 fails the
  // last row.
  std::vector<Case> cases = {
      {{{"Type", "Spot"}}, true},
      {{{"Type", "Point"}}, false},
      {{{"Count", "3"}}, true},  // loose equality
      {{{"Flag", 0}}, true},
      {{{"Type", {{"$not", "Point"}}}}, true},
      {{{"Name", {{"$isset", false}}}}, true},
      {{{"Link", {{"$isset", true}}}}, true},
      {{{"Transform.scale.x", {{"$not", 1}}}}, true},
      {{{"Transform.scale.y", {{"$not", 1}}}}, false},
      {{{"Missing?", true}}, false},
      {{{"$or", Json::array({{{"Type", "Point"}}, {{"Count", 3}}})}}, true},
      {{{"$not", {{"Type", "Spot"}}}}, false},
      {{{"$isroot", true}}, true},
      {{{"$optionsexist", false}}, true},
      {{{"$featureenabled", "beta"}}, true},
      {{{"$featureenabled", "gamma"}}, false},
      {{{"$parenttype", "Group"}}, false},
      {{{"Type", "Spot"}, {"Count", 4}}, false},
  };
  // dump() puts the failing condition into the failure message.
  for (auto& c : cases) EXPECT_EQ(evaluateCondition(c.condition, scope), c.expected) << c.condition.dump();
}

TEST(Conditions, BadConditionsAreLoggedAndFalse) {
  // LogCapture collects lines for the rest of the test, so each contains check also sees the
  // messages logged by earlier calls.
  LogCapture logs;
  MapScope scope;
  scope.values = {{"A", 1}};
  // Each bad condition gives false instead of throwing, and the reason is logged.
  EXPECT_FALSE(evaluateCondition({{"B", 1}}, scope));
  EXPECT_TRUE(logs.contains("Field to resolve condition not found: B"));
  EXPECT_FALSE(evaluateCondition({{"A.x", 1}}, scope));
  EXPECT_TRUE(logs.contains("Field path A.x not found in field A!"));
  EXPECT_FALSE(evaluateCondition({{"$or", 5}}, scope));
  EXPECT_TRUE(logs.contains("Condition contains $or but its value is not an array!"));
  EXPECT_FALSE(evaluateCondition({{"$not", 5}}, scope));
  EXPECT_TRUE(logs.contains("When using the $not operator, the value needs to be an object"));
  // An operator object with an unknown key is rejected as uninterpretable, while an unknown
  // top-level $ key is reported as an unknown computed value.
  EXPECT_FALSE(evaluateCondition({{"A", {{"$weird", 1}}}}, scope));
  EXPECT_TRUE(logs.contains("Condition value cannot be interpreted: "));
  EXPECT_FALSE(evaluateCondition({{"$unknown", 1}}, scope));
  EXPECT_TRUE(logs.contains("Computed value unknown: $unknown"));
}

namespace {
// Fields of a node type with defaults, outside any item.
struct NodeFields {
  FieldGroup group;
  explicit NodeFields(const std::string& type, const std::string& node) {
    // The child type must exist, because childType's result is dereferenced.
    makeFields(group, childType(type, node)->fields, nullptr, nullptr, true);
  }
  // find's result is dereferenced, so name must be a field of the group.
  FieldInstance& operator[](const std::string& name) { return *group.find(name); }
  // Sets a value the way the repository does for conditions: dependants are re-read.
  void set(const std::string& name, Json v) {
    auto& f = (*this)[name];
    f.value = std::move(v);
    // Each field listed as a dependant of the changed one has its hiddenCache set back to -1.
    // Without this, hidden() could keep returning the state computed before the change.
    for (auto d : group.pattern->dependants[f.index]) group.fields[d].hiddenCache = -1;
  }
};
// Returns the first Label field in the group, or nullptr if it has none.
FieldInstance* labelOf(FieldGroup& g) {
  for (auto& f : g.fields)
    if (f.type() == FieldKind::Label) return &f;
  return nullptr;
}
}  // namespace

TEST(HiddenFlag, PhysicsScaleWarningFollowsItsCondition) {
  NodeFields box("Scene", "Box");
  auto* label = labelOf(box.group);
  ASSERT_NE(label, nullptr);
  // The warning label starts hidden because physics is off by default.
  EXPECT_TRUE(label->hidden());
  box.set("PhysicsEnabled", true);
  EXPECT_TRUE(label->hidden());  // scale is 1 everywhere
  // Copies the whole Transform value, edits one scale component and sets it back, so the label's
  // condition is reset and evaluated again.
  Json t = box["Transform"].value;
  t["scale"]["y"] = 2;
  box.set("Transform", t);
  EXPECT_FALSE(label->hidden());
  // A node without physics never shows it, and no error is logged for the missing field.
  LogCapture logs;
  // Prefab has no physics field, so its label stays hidden whatever the scale is.
  NodeFields prefab("Scene", "Prefab");
  Json t2 = prefab["Transform"].value;
  t2["scale"]["x"] = 3;
  prefab.set("Transform", t2);
  EXPECT_TRUE(labelOf(prefab.group)->hidden());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(HiddenFlag, MaterialKindsShowTheirSections) {
  FieldGroup g;
  // Builds the Material fields at the top level of a group, and the lambda repeats NodeFields::set
  // for that group.
  makeFields(g, DataTypes::builtIn().fields("Material"), nullptr, nullptr, true);
  auto set = [&](const char* name, Json v) {
    auto* f = g.find(name);
    f->value = std::move(v);
    for (auto d : g.pattern->dependants[f->index]) g.fields[d].hiddenCache = -1;
  };
  set("MaterialType", "Basic");
  EXPECT_FALSE(g.find("Albedo")->hidden());
  EXPECT_TRUE(g.find("DiffuseColor")->hidden());
  EXPECT_FALSE(g.find("EmissionColor")->hidden());
  EXPECT_TRUE(g.find("AlbedoWrapS")->hidden());
  set("Albedo", "5c0000000000000000000004");
  EXPECT_FALSE(g.find("AlbedoWrapS")->hidden());
  // Roughness samplers need only their map, except anisotropy.
  set("Roughness", "5c0000000000000000000004");
  EXPECT_FALSE(g.find("RoughnessWrapS")->hidden());
  // Anisotropy also requires MaterialType to be Physical, matching the condition in the spot
  // checks above.
  EXPECT_TRUE(g.find("RoughnessAnisotropy")->hidden());
  set("MaterialType", "Physical");
  EXPECT_FALSE(g.find("RoughnessAnisotropy")->hidden());
}

TEST(HiddenFlag, ConditionOnAHiddenFieldStillUsesItsValue) {
  NodeFields light("Scene", "Lightsource");
  light.set("Type", "Ambient");
  EXPECT_TRUE(light["CastShadows"].hidden());
  // Ambient hides CastShadows, but the true stored here still satisfies the shadow conditions once
  // the type changes to Spot or Directional.
  light.set("CastShadows", true);  // hidden, but its value counts
  light.set("Type", "Spot");
  EXPECT_FALSE(light["ShadowBias"].hidden());
  light.set("Type", "Directional");
  EXPECT_FALSE(light["ShadowAreaWidth"].hidden());
}

TEST(TemplateRegistry, KeepsOneEntryPerChildType) {
  TemplateRegistry r;
  auto a = std::make_shared<TemplateEntry>();
  a->typeName = "A";
  a->displayName = "first";
  auto a2 = std::make_shared<TemplateEntry>(*a);
  a2->displayName = "second";
  auto b = std::make_shared<TemplateEntry>();
  b->typeName = "B";
  // Templates are grouped by type and field name; within a group, adding an entry with an existing
  // typeName replaces the earlier one.
  r.addTemplates("T", "F", {a, b});
  r.addTemplates("T", "F", {a2});
  // A and B give two entries, and A now holds a2's "second".
  EXPECT_EQ(r.getTemplates("T", "F").size(), 2u);
  EXPECT_EQ(r.getTemplate("T", "F", "A")->displayName, "second");
  // A different field name or type finds nothing and returns nullptr or an empty list.
  EXPECT_EQ(r.getTemplate("T", "G", "A"), nullptr);
  EXPECT_TRUE(r.getTemplates("X", "F").empty());
}

TEST(TemplateEntry, SpecializeChangesDefaultsOfACopy) {
  auto box = childType("Scene", "Box");
  // specialize builds a copy with these values as new defaults, and Box's own defaults stay
  // unchanged.
  auto special = box->specialize({{"Name", "Crate"}, {"Mass", 7}});
  EXPECT_EQ(special->fields->find("Name")->defaultValue, "Crate");
  EXPECT_EQ(special->fields->find("Mass")->defaultValue, 7);
  EXPECT_EQ(box->fields->find("Name")->defaultValue, "");
}
