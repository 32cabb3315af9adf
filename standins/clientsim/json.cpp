/*
 * Maps doubles to JSON values and prints documents. NaN and infinities must be caught before the
 * integer cast, which is undefined for them.
 */
#include "standins/clientsim/json.h"

#include <cmath>
#include <cstdint>

JSON_DOCUMENT json_number(double d) {
  if (!std::isfinite(d)) return nullptr;
  // Below 2^53 every whole double is exactly an integer.
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  return d;
}

std::string json_text(const JSON_DOCUMENT& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
