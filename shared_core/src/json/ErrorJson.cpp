// The JSON form of an error value.

#include <shared_core/Error.hpp>

#include <shared_core/json/Json.hpp>

namespace core {

void Error::toJson(json::Object& object) const {
  object["code"] = getCode();
  object["name"] = getName();
  object["message"] = getMessage();

  // One member per property name, in the order names were first added; a repeated name
  // shows its last value.
  json::Object properties;
  for (const Property& property : getProperties())
    properties[property.first] = property.second;
  object["properties"] = properties;

  if (hasCause()) {
    json::Object cause;
    getCause().toJson(cause);
    object["cause"] = cause;
  }

  const ErrorLocation& location = getLocation();
  json::Object locationObject;
  locationObject["file"] = location.getFile();
  locationObject["function"] = location.getFunction();
  locationObject["line"] = static_cast<double>(location.getLine());
  object["location"] = locationObject;

  object["expected"] = isExpected();
}

}  // namespace core
