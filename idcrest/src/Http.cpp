#include <idcrest/Http.hpp>

namespace idcrest::http {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::string> firstValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name))
      return value;
  }
  return std::nullopt;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

void Response::Header(const std::string& name, const std::string& value) {
  if (status_ != 0)
    return;
  for (auto& [key, existing] : headers_) {
    if (equalsIgnoringCase(key, name)) {
      existing = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void Response::WriteHeader(int status) {
  if (status_ == 0)
    status_ = status;
}

core::Error Response::Write(std::string_view bytes) {
  if (status_ == 0)
    status_ = 200;
  body_.append(bytes);
  return core::Success();
}

std::optional<std::string> Response::header(std::string_view name) const {
  return firstValue(headers_, name);
}

void writePlainText(ResponseWriter& writer, int status, std::string_view text) {
  writer.Header("Content-Type", "text/plain; charset=utf-8");
  writer.Header("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  core::ignore(writer.Write(std::string(text) + "\n"),
               "the answer is built in memory, where appending does not fail");
}

}  // namespace idcrest::http
