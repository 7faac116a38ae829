/*
 * Builds failing answers, with the detail text as JSON body.
 */
#include "answer.h"

#include <utility>

namespace nbx::sim {

Answer errorAnswer(int status, std::string detail) {
  return jsonAnswer(ErrorDetail{std::move(detail)}, status);
}

}  // namespace nbx::sim
