/*
 * Creates errors from a fixed catalogue and finds the status and type for an error. Errors from
 * elsewhere are answered with the internal entry, so both lookups work for any error.
 */
#include <scim/schema/Errors.hpp>

#include <string>

#include <tools_common/Fatal.hpp>

namespace scim::spec {
namespace {

struct Entry {
  int status;
  std::string_view type;
};

// In code order, from 1.
constexpr Entry kCatalogue[] = {
    {400, "invalidFilter"}, {400, "tooMany"},     {409, "uniqueness"}, {400, "mutability"},
    {400, "invalidSyntax"}, {400, "invalidPath"}, {400, "noTarget"},   {400, "invalidValue"},
    {404, "notFound"},      {412, "conflict"},    {500, "internal"},   {503, "unavailable"},
};
constexpr int kCatalogueSize = static_cast<int>(std::size(kCatalogue));
// The one-based position of the "internal" entry; it must follow if the table is reordered.
constexpr int kInternalCode = 11;

// Codes start at 1 and the array at 0: code 9 reads index 8, which is 404 "notFound".
const Entry& entryOf(const core::Error& error) {
  const int code = isCatalogueError(error) ? error.getCode() : kInternalCode;
  return kCatalogue[code - 1];
}

}  // namespace

core::Error catalogueError(int code) {
  if (code < 1 || code > kCatalogueSize)
    tools::fatal("invalid engine error code " + std::to_string(code));
  return core::Error(kErrorCategory, code, std::string(kCatalogue[code - 1].type),
                     core::ErrorLocation());
}

// The category is compared too, because another category may use the same numbers.
bool isCatalogueError(const core::Error& error) {
  return error.isError() && error.getCode() >= 1 && error.getCode() <= kCatalogueSize &&
         error.getName() == kErrorCategory;
}

int errorStatus(const core::Error& error) {
  return entryOf(error).status;
}

std::string_view errorType(const core::Error& error) {
  return entryOf(error).type;
}

}  // namespace scim::spec
