// What the field widgets compute, apart from drawing: the number model
// (parse, limits, rounding, drag and wheel), the rgba colour text, rotations
// as Euler angles, vectors with a value lock, the transform summary, layers
// and the layer matrix, boolean lists, animations, link type checks and the
// copy/paste of a separator group. No ImGui here.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/model/content.hpp"

namespace q::model {
class ItemRepo;
}

namespace q::ui::fields {

// ---- numbers

struct NumberModel {
  bool integer = false;
  double step = 0.01;
  std::optional<double> min, max;  // unset: no limit
  bool slider = false;

  // From a field definition: `minValue`/`maxValue` (absent, or the "no
  // limit" sentinels: the smallest positive double and the largest double),
  // `step`, `widget` "Slider", and the data type (Integer or Float).
  static NumberModel of(const model::FieldSpec& fieldDef);

  // Clamped to the limits that are set, rounded (floats to 5 decimals).
  double apply(double value) const;
  // The typed text as a number, applied; nullopt with the reason otherwise.
  std::optional<double> parse(std::string_view text, std::string* why = nullptr) const;
  // The value after dragging with the right button `pixels` to the side.
  double dragged(double start, double pixels) const;
  // The value after a wheel turn (delta in units of 120 per notch).
  double wheeled(double value, double wheelDelta) const;
  // The slider bar's fill, 0..1 (0 without both limits).
  double fraction(double value) const;
  // Text of a value for the field.
  std::string format(double value) const;
};

// Shortest text that reads back to the double; integral values without ".0".
std::string numberText(double value);

// ---- colours

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
// {r, g, b, a}; missing or non-numeric components read as 0.
Rgba colorFromValue(const Json& value);
Json colorToValue(const Rgba& c);
// "rgb(r, g, b)" or "rgba(r, g, b, alpha)": three integer components
// (clamped to 0..255), alpha 0..1 (clamped, default 1, stored as round(alpha x 255)).
std::optional<Rgba> parseRgbaText(std::string_view text, std::string* why = nullptr);
// The picker's text: "rgba(r, g, b, alpha)" with alpha 0..1.
std::string rgbaText(const Rgba& c);

// ---- rotations and vectors

// Euler angles in whole degrees of a quaternion {x, y, z, w}; nullopt when a
// component is null (mixed). A value without `w` is taken as the angles themselves.
std::optional<std::array<double, 3>> eulerDegrees(const Json& quaternion);
// The quaternion {x, y, z, w} of Euler angles in degrees.
Json quaternionFromDegrees(double x, double y, double z);

// The vector with component `index` (of `keys`) set to v; the others from
// `current` (0 when missing; a null one, mixed, stays null). With `lockAll`
// every component becomes v.
Json withComponent(const Json& current, const std::vector<std::string>& keys, std::size_t index, double v,
                   bool lockAll = false);
// The component as a number; nullopt when null or missing (shown as mixed).
std::optional<double> component(const Json& value, std::string_view key);

// ---- transforms

// The compact summary: "P: x / y / z", "R: ..." (degrees), "S: ...", two
// decimals, "-" for a mixed component; identity lines left out; "No
// transform" when there is no value.
std::vector<std::string> transformSummary(const Json& value);
Json identityTransform();

// ---- layers

constexpr int kMaxLayers = 30;
// Distinct layer indices below 30; the older form (a list of flags) gives
// the indices of its true entries.
std::vector<int> layersFromValue(const Json& value);
// The options: each title, "<Layer {n}>" (n from 1) for an untitled one.
std::vector<std::string> layerOptionTitles(const std::vector<std::string>& titles);
// The number of layers of the matrix: trailing empty titles dropped.
int matrixLayerCount(const std::vector<std::string>& titles);
// Cell (row, col) of an n-layer matrix stands for layer n - col - 1; row r has n - r cells.
inline int matrixLayerAt(int n, int col) { return n - col - 1; }
bool matrixChecked(const Json& value, int n, int row, int col);
// The whole matrix with the cell's layer toggled in that row's list only.
Json matrixToggled(const Json& value, int n, int row, int col);

// ---- lists

// The boolean list of exactly `length` entries (existing ones kept); nullopt
// when the value already is one.
std::optional<Json> normalizedBoolList(const Json& value, std::size_t length);
// Each entry reduced to {name, weight, timeScale, clampWhenFinished} (clamp false when absent).
Json normalizedAnimations(const Json& list);
// Tags: the trimmed entry appended when new; false when empty or present.
bool addTag(Json& tags, std::string_view entry);

// ---- links

// Why an item of this type cannot be linked (console text), or nullopt
// when it can: its type is in `linkableTypes`, or it is a Package whose
// package type is; no list means any type.
std::optional<std::string> linkRefusal(const Json& linkableTypes, std::string_view type,
                                       std::string_view packageType = {});

// ---- separator groups

// The fields of the group that `separator` starts: those after it up to the next separator.
std::vector<model::FieldInstance*> separatorFields(model::FieldGroup& group, const model::FieldInstance& separator);
// The group's values as an object: attributes by name (deep copies), links by the linked id.
Json copyGroup(const std::vector<model::FieldInstance*>& fields);
// Writes the pasted values into the group's fields of the same names
// through the repository. Empty text does nothing; text that is not a JSON
// object returns "Clipboard contents invalid!". Returns the error, if any.
std::optional<std::string> pasteGroup(model::ItemRepo& repo, const std::vector<model::FieldInstance*>& fields,
                                      std::string_view text);
// A separator preset's `fields` values into the group's fields of the same names.
void applyPreset(model::ItemRepo& repo, const std::vector<model::FieldInstance*>& fields, const Json& preset);

// ---- field info

// The scripting name: the field name with its first letter lowercased.
std::string scriptingName(std::string_view name);
// The info tooltip's lines.
std::vector<std::string> fieldInfoLines(const model::FieldInstance& field, bool inspectorRow);

}  // namespace q::ui::fields
