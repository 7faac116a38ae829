// A compute pod as the web interface sees it, as the device cache holds
// it per user. A plain value and pure helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nbx {

struct Device {
  std::string serialNumber;
  std::string name;
  std::string model;
  std::string ip;
  std::int64_t port = 0;  // the model service's port on the pod
  std::int64_t agentPort = 0;
  bool online = false;
  bool modelReady = false;  // the user has the model installed on this pod
  std::string lastError;

  // The name unless it is blank, else the serial number.
  std::string NameOrSerial() const;

  static constexpr auto jsonFields() {
    using D = Device;
    using json::Emit;
    return std::tuple{json::field("serialNumber", &D::serialNumber),
                      json::field("name", &D::name),
                      json::field("model", &D::model),
                      json::field("ip", &D::ip),
                      json::field("port", &D::port),
                      json::field("agentPort", &D::agentPort, Emit::OmitEmpty),
                      json::field("online", &D::online),
                      json::field("modelReady", &D::modelReady),
                      json::field("lastError", &D::lastError, Emit::OmitEmpty)};
  }
};

// Online, with an `ip` that is an IPv4 or IPv6 address (no host name, port
// or zone).
bool hasUsableLANAddress(const Device& device);

}  // namespace nbx
