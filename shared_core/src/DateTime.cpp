#include <shared_core/DateTime.hpp>

#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace core::date_time {

std::string formatTime(const boost::posix_time::ptime& time, const std::string& format) {
  // The stream's locale takes ownership of the facet (reference count 0).
  auto* facet = new boost::posix_time::time_facet(format.c_str());
  std::ostringstream stream;
  stream.imbue(std::locale(stream.getloc(), facet));
  stream << time;
  return stream.str();
}

bool parseTime(const std::string& text, const std::string& format, boost::posix_time::ptime* out) {
  auto* facet = new boost::posix_time::time_input_facet(format);
  std::istringstream stream(text);
  stream.imbue(std::locale(stream.getloc(), facet));
  boost::posix_time::ptime time;
  try {
    stream >> time;
  } catch (...) {
    return false;
  }
  if (stream.fail() || stream.bad() || out == nullptr)
    return false;
  *out = time;
  return true;
}

}  // namespace core::date_time
