// Turns template text into trees.

#ifndef TEMPLATE_ENGINE_PARSER_HPP
#define TEMPLATE_ENGINE_PARSER_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tree.hpp"

namespace template_engine::detail {

// The deepest nesting of blocks and parentheses a template may have.
constexpr int kMaxNesting = 1000;

// Parses `text` as the template `name`: the first tree is the text's own, then one per
// `define` block in the order written. `isFunction` says which names may be called. On an
// error nothing is returned and `pError` holds "template: NAME:LINE: message".
std::vector<std::shared_ptr<const Tree>> parseTemplates(
    const std::string& name, std::string_view text,
    const std::function<bool(std::string_view)>& isFunction, std::string* pError);

}  // namespace template_engine::detail

#endif  // TEMPLATE_ENGINE_PARSER_HPP
