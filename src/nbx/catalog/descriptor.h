// The catalog descriptor: what this package installs and how it may be tuned.
// The same for every user; it changes only with the runtime image overrides
// in the environment. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "nbx/catalog/artifact_file.h"
#include "nbx/catalog/runtime_image.h"

namespace nbx {

// Fills both protocolVersion and minHostProtocolVersion, so changing it moves the two together.
inline constexpr std::string_view kProtocolVersion = "1.0";

// The context length members hold the default and the bounds, 265000 within 128000 to 320000
// tokens, the same limits a create request is checked against.
struct ModelDescriptor {
  std::string name;
  std::int64_t contextLength = 0;
  std::int64_t minContextLength = 0;
  std::int64_t maxContextLength = 0;
  std::int64_t safeReserveBytes = 0;
  std::int64_t estimatedMemoryBytes = 0;
  std::int64_t maxConcurrency = 0;
  // Built with a slash on both ends around the storage path constant.
  std::string networkDrivePath;
  bool reuseAcrossDevices = false;

  static constexpr auto jsonFields() {
    using M = ModelDescriptor;
    using json::Emit;
    // A new member needs an entry here as well as its declaration to reach the JSON. The limits
    // carry OmitEmpty, whereas name, contextLength, networkDrivePath and reuseAcrossDevices do
    // not.
    return std::tuple{
        json::field("name", &M::name),
        json::field("contextLength", &M::contextLength),
        json::field("minContextLength", &M::minContextLength, Emit::OmitEmpty),
        json::field("maxContextLength", &M::maxContextLength, Emit::OmitEmpty),
        json::field("safeReserveBytes", &M::safeReserveBytes, Emit::OmitEmpty),
        json::field("estimatedMemoryBytes", &M::estimatedMemoryBytes, Emit::OmitEmpty),
        json::field("maxConcurrency", &M::maxConcurrency, Emit::OmitEmpty),
        json::field("networkDrivePath", &M::networkDrivePath),
        json::field("reuseAcrossDevices", &M::reuseAcrossDevices)};
  }
};

// One tunable setting. Its id matches a key that the create request's parameters object may hold,
// contextLength or concurrency, so renaming one side alone would disconnect them.
struct ParameterDescriptor {
  std::string id;
  std::string label;
  std::string type;
  std::string unit;
  json::RawJson defaultValue;  // any JSON value; absent when empty
  json::RawJson min;
  json::RawJson max;
  // Spacing of the offered values, counted from min: 128000 plus 137 steps of 1000 gives 265000,
  // and 192 steps reach 320000. normalizeDeploymentSettings() checks only the range, so 128001 is
  // accepted.
  json::RawJson step;
  std::string description;
  bool fixed = false;

  // The member defaultValue is emitted under the key default, which is a C++ keyword and cannot
  // name a member.
  static constexpr auto jsonFields() {
    using P = ParameterDescriptor;
    using json::Emit;
    return std::tuple{json::field("id", &P::id),
                      json::field("label", &P::label),
                      json::field("type", &P::type),
                      json::field("unit", &P::unit, Emit::OmitEmpty),
                      json::field("default", &P::defaultValue, Emit::OmitEmpty),
                      json::field("min", &P::min, Emit::OmitEmpty),
                      json::field("max", &P::max, Emit::OmitEmpty),
                      json::field("step", &P::step, Emit::OmitEmpty),
                      json::field("description", &P::description, Emit::OmitEmpty),
                      json::field("fixed", &P::fixed, Emit::OmitEmpty)};
  }
};

// Filled by position in buildDescriptor(), so swapping these string members would still compile
// and exchange the texts.
struct HighlightDescriptor {
  std::string label;
  std::string value;
  std::string description;

  static constexpr auto jsonFields() {
    using H = HighlightDescriptor;
    return std::tuple{json::field("label", &H::label), json::field("value", &H::value),
                      json::field("description", &H::description, json::Emit::OmitEmpty)};
  }
};

// The group's role is not a member: it is the key under which the group sits in
// Descriptor::artifacts.
struct ArtifactGroup {
  std::string name;
  std::string repository;
  std::vector<ArtifactFile> files;

  static constexpr auto jsonFields() {
    using A = ArtifactGroup;
    return std::tuple{json::field("name", &A::name), json::field("repository", &A::repository),
                      json::field("files", &A::files)};
  }
};

// One selectable mode; id holds one of the exact strings DeploymentMode::Valid() accepts.
struct ModeDescriptor {
  std::string id;
  std::string title;
  std::int64_t maxNumSeqs = 0;
  std::string description;
  std::vector<std::string> pros;
  std::vector<std::string> cons;
  std::string image;

  static constexpr auto jsonFields() {
    using M = ModeDescriptor;
    return std::tuple{json::field("id", &M::id),
                      json::field("title", &M::title),
                      json::field("maxNumSeqs", &M::maxNumSeqs),
                      json::field("description", &M::description),
                      json::field("pros", &M::pros),
                      json::field("cons", &M::cons),
                      json::field("image", &M::image)};
  }
};

// An aggregate set with designated initializers, so its members must keep the order in which
// buildDescriptor() names them.
struct Descriptor {
  std::string protocolVersion;
  std::string minHostProtocolVersion;
  std::string package;
  std::string name;
  ModelDescriptor model;
  std::vector<ParameterDescriptor> parameters;
  std::vector<HighlightDescriptor> highlights;
  std::vector<std::string> supportedDevices;
  // Sorted by name by std::map, whatever order they were inserted in.
  std::map<std::string, bool> capabilities;
  // Keyed by role; buildDescriptor() enters one group with a single file, whose name, size, sha256
  // and url repeat those of runtimeImage.
  std::map<std::string, ArtifactGroup> artifacts;
  RuntimeImageDescriptor runtimeImage;
  std::vector<ModeDescriptor> modes;

  // Only parameters and highlights are marked OmitEmpty here; the other keys carry no such mark,
  // even when their lists are empty.
  static constexpr auto jsonFields() {
    using D = Descriptor;
    using json::Emit;
    return std::tuple{json::field("protocolVersion", &D::protocolVersion),
                      json::field("minHostProtocolVersion", &D::minHostProtocolVersion),
                      json::field("package", &D::package),
                      json::field("name", &D::name),
                      json::field("model", &D::model),
                      json::field("parameters", &D::parameters, Emit::OmitEmpty),
                      json::field("highlights", &D::highlights, Emit::OmitEmpty),
                      json::field("supportedDevices", &D::supportedDevices),
                      json::field("capabilities", &D::capabilities),
                      json::field("artifacts", &D::artifacts),
                      json::field("runtimeImage", &D::runtimeImage),
                      json::field("modes", &D::modes)};
  }
};

// The descriptor with its artifact and runtime image members taken from `image`.
Descriptor buildDescriptor(const RuntimeImageDescriptor& image);

}  // namespace nbx
