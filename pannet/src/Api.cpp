/*
 * Answers configuration API requests with JSON and keeps one process-wide set of build flags. A
 * handler made by validateMiddleware loads the schema and the stored configuration anew for each
 * request, validates either the posted body or the stored values, and runs the wrapped handler
 * only when validation found no error. Results and failures both leave through writeResponse, and
 * writeErrorResponse logs a failure first. translateReloadErrors folds the errors of several
 * clusters into one validation error.
 */
#include <pannet/Api.hpp>

#include <strings.h>

#include <memory>
#include <mutex>

#include <core/http/Util.hpp>
#include <shared_core/json/Json.hpp>

#include <pannet/IniStore.hpp>
#include <pannet/Validation.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

namespace pannet::flags {

namespace {

// Held in a function so that it is built at first use, whatever order other static objects are
// initialised in.
std::mutex& flagsMutex() {
  static std::mutex mutex;
  return mutex;
}

BuildFlags& current() {
  static BuildFlags flags;
  return flags;
}

}  // namespace

void set(BuildFlags flags) {
  std::lock_guard<std::mutex> lock(flagsMutex());
  current() = std::move(flags);
}

const BuildFlags& get() {
  // Set once before anything is served and only read afterwards.
  return current();
}

}  // namespace pannet::flags

namespace pannet::api {

namespace {

using values::validation_errors::ValidationError;
namespace validation_errors = values::validation_errors;

std::string launcherType(const launcherclient::ReloadErrorType& type) {
  if (type == launcherclient::ErrLoad)
    return validation_errors::LauncherLoad;
  if (type == launcherclient::ErrValidate)
    return validation_errors::LauncherValidate;
  if (type == launcherclient::ErrSave)
    return validation_errors::LauncherSave;
  return validation_errors::LauncherGeneric;
}

}  // namespace

void writeResponse(const std::string& data, Response& w, int status) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body = data;
}

std::string validationErrorJson(const ValidationError& error) {
  core::json::Object object;
  object["level"] = error.Level;
  object["type"] = error.Type;
  object["message"] = error.Message;
  return object.write();
}

void logErrorMessage(const std::string& message, const core::Error& error, const Request& r) {
  tools::log::Default().Error(message,
                              {tools::log::Err(error), tools::log::String("method", r.method),
                               tools::log::String("path", r.pattern)});
}

void writeErrorResponse(const core::Error& error, const Request& r, Response& w, int status) {
  logErrorMessage("Error processing request", error, r);
  writeResponse(validationErrorJson(ValidationError{
                    validation_errors::Error, validation_errors::Any, tools::errorText(error)}),
                w, status);
}

// Messages are joined with line breaks, and a specific type is kept only while every error maps to
// it. Two save errors give LauncherSave at level Warning; a save and a load error give
// LauncherGeneric at level Error. An empty list gives an empty message with LauncherGeneric and
// Error.
ValidationError translateReloadErrors(const std::vector<launcherclient::ReloadError>& errors) {
  std::string message;
  std::string type = validation_errors::LauncherGeneric;
  bool mixed = false;
  for (const launcherclient::ReloadError& error : errors) {
    if (!message.empty())
      message += "\n";
    message += "When reloading cluster '" + error.Cluster + "': " + error.ErrorMessage;
    const std::string mapped = launcherType(error.ErrorType);
    // Taken for the first error only. If that one is already generic, mixed is set so that a later
    // specific type cannot replace it: generic, then load, stays generic.
    if (type == validation_errors::LauncherGeneric && !mixed) {
      type = mapped;
      mixed = mapped == validation_errors::LauncherGeneric;
    } else if (mapped != type) {
      type = validation_errors::LauncherGeneric;
      mixed = true;
    }
  }
  const std::string level = type == validation_errors::LauncherSave ? validation_errors::Warning
                                                                    : validation_errors::Error;
  return ValidationError{level, type, message};
}

Handler validateMiddleware(ConfigApiHandler next) {
  return [next](const Request& r, Response& w) {
    const schema::SectionSchemaPtr schema = schema::GetConfigSchema();
    std::unique_ptr<values::Config> config;
    if (core::Error error = values::Config::NewConfig(
            schema, std::make_shared<values::DefaultStoreFactory>(), &config)) {
      writeErrorResponse(tools::wrapAfter("Error loading config: ", error, ERROR_LOCATION), r, w,
                         500);
      return;
    }
    values::SectionPtr validated;
    core::Error error;
    const bool posted = r.method == "POST";
    if (posted)
      error = values::ValidateUpdate(r.body, config->RootSection, schema, &validated);
    else
      error = values::ValidateConfig(config->RootSection, schema, &validated);
    // Validation can give back both a tree and an error. The tree is then the answer, and only an
    // error without a tree becomes a plain error message.
    if (validated)
      config->RootSection = validated;
    if (error && !validated) {
      writeErrorResponse(error, r, w, 400);
      return;
    }
    if (!error && next) {
      if (core::Error failed = next(schema, *config)) {
        writeErrorResponse(failed, r, w, 400);
        return;
      }
    }
    // Written after next has run. A tree with validation errors answers a POST with 400, but any
    // other method with 200, as the read itself worked.
    writeResponse(values::sectionToJson(*config->RootSection), w, error && posted ? 400 : 200);
  };
}

}  // namespace pannet::api
