// The C functions: each copies its counted texts, runs the engine's work under one guard that
// turns every failure into an error text, and hands back malloc'ed copies of the results.

#include <template_engine/TemplateEngine.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Guard.hpp"
#include "Templating.hpp"

namespace template_engine {

char* newResult(std::string_view text) noexcept {
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block != nullptr) {
    if (!text.empty())
      std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
  }
  return block;
}

char* errorResult(const char* text) noexcept {
  if (text == nullptr || *text == '\0')
    text = kUnknownError;
  return newResult(std::string_view(text));
}

namespace {

char* newOptionalResult(const std::optional<std::string>& text) {
  return text ? newResult(std::string_view(*text)) : nullptr;
}

// The bytes of a counted text; a negative length, or a NULL pointer with a positive one,
// cannot be read and is refused.
std::string_view argument(const TemplateText& text, const char* what) {
  if (text.length < 0 || (text.data == nullptr && text.length != 0))
    throw TemplatingError(
        std::string("invalid ") + what + ": " +
        (text.length < 0 ? "negative length " + std::to_string(text.length)
                         : std::string("no data for a length of ") + std::to_string(text.length)));
  if (text.length == 0)
    return std::string_view();
  return std::string_view(text.data, static_cast<std::size_t>(text.length));
}

}  // namespace
}  // namespace template_engine

using template_engine::argument;
using template_engine::guardedError;
using template_engine::newOptionalResult;
using template_engine::newResult;

extern "C" {

char* InitializeTemplating(TemplateText directory) {
  return guardedError([&]() {
    template_engine::loadTemplateDirectory(std::string(argument(directory, "template directory")));
  });
}

char* ReloadTemplating(void) {
  return guardedError([]() { template_engine::reloadTemplateDirectory(); });
}

TemplateRenderResult RenderTemplate(TemplateText name, TemplateText jobJson,
                                    TemplateText pullSecret) {
  TemplateRenderResult result{nullptr, nullptr, nullptr};
  std::optional<std::string> rendered;
  std::string warning;
  result.error = guardedError([&]() {
    rendered = template_engine::RenderTemplateImpl(
        argument(name, "template name"), argument(jobJson, "job JSON"),
        argument(pullSecret, "image pull secret name"), &warning);
  });
  if (result.error == nullptr) {
    result.rendered = newOptionalResult(rendered);
    if (!warning.empty())
      result.warning = newResult(std::string_view(warning));
  }
  return result;
}

TemplateVersionResult ValidateTemplateVersion(TemplateText name, TemplateText expectedVersion) {
  TemplateVersionResult result{nullptr, nullptr};
  std::string warning;
  result.error = guardedError([&]() {
    warning = template_engine::validateTemplateVersion(
        argument(name, "template name"), argument(expectedVersion, "expected version"));
  });
  if (result.error == nullptr && !warning.empty())
    result.warning = newResult(std::string_view(warning));
  return result;
}

TemplateValidateResult ValidateTemplate(TemplateText name, TemplateText jobJson,
                                        TemplateText expectedVersion) {
  TemplateValidateResult result{nullptr, nullptr, nullptr};
  std::optional<std::string> rendered;
  std::string warnings;
  result.error = guardedError([&]() {
    template_engine::validateTemplate(
        argument(name, "template name"), argument(jobJson, "job JSON"),
        argument(expectedVersion, "expected version"), &rendered, &warnings);
  });
  result.rendered = newOptionalResult(rendered);
  if (result.error == nullptr && !warnings.empty())
    result.warnings = newResult(std::string_view(warnings));
  return result;
}

void EcrFreeString(char* text) {
  std::free(text);
}

}  // extern "C"
