// Reading DCF text, the "Name: value" format of package DESCRIPTION files and project files.

#ifndef CORE_TEXT_DCF_PARSER_HPP
#define CORE_TEXT_DCF_PARSER_HPP

#include <functional>
#include <map>
#include <string>
#include <utility>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::text {

// Takes one field; answers false to stop the parse (which then ends with success). The pair
// with an empty name and value marks a record boundary.
using DcfFieldRecorder = std::function<bool(const std::pair<std::string, std::string>&)>;

// Takes the 1-based number of a record's first line and the record's fields.
using DcfRecordHandler =
    std::function<Error(int lineNumber, const std::map<std::string, std::string>& fields)>;

// Field names are lower-cased unless `preserveKeyCase`. On failure `pUserErrMsg` receives a
// one-line text for the user.
Error parseDcfFile(const std::string& dcfText, bool preserveKeyCase,
                   const DcfFieldRecorder& recordField, std::string* pUserErrMsg);
Error parseDcfFile(const FilePath& dcfFilePath, bool preserveKeyCase,
                   const DcfFieldRecorder& recordField, std::string* pUserErrMsg);

// The map forms add fields to the caller's map; a name already present keeps its value.
Error parseDcfFile(const FilePath& dcfFilePath, bool preserveKeyCase,
                   std::map<std::string, std::string>* pFields, std::string* pUserErrMsg);
Error parseDcfFile(const std::string& dcfText, bool preserveKeyCase,
                   std::map<std::string, std::string>* pFields, std::string* pUserErrMsg);

// Splits the text at blank lines and hands every record that is not only comments to the
// handler; a handler error stops the walk and is returned.
Error parseDcfRecords(const std::string& dcfText, bool preserveKeyCase,
                      const DcfRecordHandler& handler);
Error parseDcfRecords(const FilePath& dcfFilePath, bool preserveKeyCase,
                      const DcfRecordHandler& handler);

// Joins a value's continuation lines with single spaces and trims it.
std::string foldDcfValue(const std::string& value);

}  // namespace core::text

#endif  // CORE_TEXT_DCF_PARSER_HPP
