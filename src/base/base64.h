// Standard padded base64 (RFC 4648 alphabet). Pure function.
#pragma once

#include <string>
#include <string_view>

namespace nbx {

std::string base64Encode(std::string_view bytes);

}  // namespace nbx
