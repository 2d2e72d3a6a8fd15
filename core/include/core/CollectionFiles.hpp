// Text files of one item per line, read into and written from standard containers.

#ifndef CORE_COLLECTION_FILES_HPP
#define CORE_COLLECTION_FILES_HPP

#include <cerrno>
#include <exception>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core {

// A parser's answer for one line. Any other value is taken as ReadCollectionIgnoreLine (the
// fixed type makes every int a value of it).
enum ReadCollectionAction : int {
  ReadCollectionAddLine = 0,
  ReadCollectionIgnoreLine = 1,
  ReadCollectionTerminate = 2,
};

namespace detail {

// The item a parser fills: the value type, or for a map a pair whose key can be assigned.
template <typename Collection>
struct CollectionItem {
  using type = typename Collection::value_type;
};
template <typename Collection>
requires requires {
  typename Collection::mapped_type;
}
struct CollectionItem<Collection> {
  using type = std::pair<typename Collection::key_type, typename Collection::mapped_type>;
};

// White space off both ends of a line.
void trimLine(std::string& line);

// The input/output error (EIO unless `code` says otherwise) of these operations, with
// "what" when it is not empty and "path".
Error collectionIoError(const std::string& what, const FilePath& path,
                        const ErrorLocation& location, int code = EIO);

}  // namespace detail

template <typename Collection>
using CollectionItemType = typename detail::CollectionItem<Collection>::type;

template <typename Collection>
using CollectionFormatter = std::function<std::string(const typename Collection::value_type& item)>;

template <typename Collection>
using CollectionParser = std::function<ReadCollectionAction(const std::string& line,
                                                            CollectionItemType<Collection>* item)>;

// Replaces the file's contents with one line per item, in the collection's order. A write
// that fails leaves the lines written before it in the file. Nothing is logged or thrown.
template <typename Collection>
Error writeCollectionToFile(
    const FilePath& path, const Collection& collection,
    const std::type_identity_t<CollectionFormatter<Collection>>& formatter) {
  std::shared_ptr<std::ostream> stream;
  Error error = path.openForWrite(stream, true);
  if (error)
    return error;
  try {
    for (const auto& item : collection) {
      *stream << formatter(item) << '\n';
      stream->flush();
      if (stream->fail())
        return detail::collectionIoError(std::string(), path, ERROR_LOCATION);
    }
  } catch (const std::exception& e) {
    return detail::collectionIoError(e.what(), path, ERROR_LOCATION);
  } catch (...) {
    return detail::collectionIoError("Unknown exception", path, ERROR_LOCATION);
  }
  return Success();
}

// Reads the file line by line (newlines dropped) and hands each line to `parser` with a
// fresh item. The collection is not cleared: for a sequence the items read go in front of
// what it held, in file order; for a map a key already present keeps its value, so the
// first of repeated keys wins. With `trim`, lines are trimmed and blank ones skipped.
// Items added before a failure stay. Nothing is logged or thrown.
template <typename Collection>
Error readCollectionFromFile(const FilePath& path, Collection* collection,
                             const std::type_identity_t<CollectionParser<Collection>>& parser,
                             bool trim = false) {
  // A directory opens like a file and then reads as empty, which would pass for an empty
  // collection file.
  if (path.isDirectory())
    return detail::collectionIoError(std::string(), path, ERROR_LOCATION, EISDIR);
  std::shared_ptr<std::istream> stream;
  Error error = path.openForRead(stream);
  if (error)
    return error;
  try {
    auto position = collection->begin();
    std::string line;
    while (true) {
      std::getline(*stream, line);
      if (stream->eof()) {
        if (line.empty())
          break;
      } else if (stream->fail()) {
        return detail::collectionIoError(std::string(), path, ERROR_LOCATION);
      }

      if (trim) {
        detail::trimLine(line);
        if (line.empty()) {
          if (stream->eof())
            break;
          continue;
        }
      }

      CollectionItemType<Collection> item{};
      ReadCollectionAction action = parser(line, &item);
      if (action == ReadCollectionTerminate)
        break;
      if (action == ReadCollectionAddLine) {
        position = collection->insert(position, std::move(item));
        ++position;
      }

      if (stream->eof())
        break;
    }
  } catch (const std::exception& e) {
    return detail::collectionIoError(e.what(), path, ERROR_LOCATION);
  } catch (...) {
    return detail::collectionIoError("Unknown exception", path, ERROR_LOCATION);
  }
  return Success();
}

}  // namespace core

#endif  // CORE_COLLECTION_FILES_HPP
