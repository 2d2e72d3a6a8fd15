#include <slurm_plugin/OptionValues.hpp>

#include <array>
#include <sstream>

#include <shared_core/Logger.hpp>

namespace job_launcher::impls::slurm {

namespace {

// In the order messages list them.
constexpr std::array<GpuBrand, 2> kSupportedBrands = {GpuBrand::Nvidia, GpuBrand::Amd};

// Every piece between separators, empty ones included.
std::vector<std::string> splitAll(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::istream& failConstraint(std::istream& in, const std::string& input, const char* reason) {
  core::log::logErrorMessage("Invalid Slurm constraint '" + input + reason +
                                 " (format: Name=Option or Name=Option:DefaultValue)",
                             ERROR_LOCATION);
  in.setstate(std::ios::failbit);
  return in;
}

template <typename Element>
std::istream& readList(std::istream& in, std::set<Element>& elements) {
  std::string word;
  if (!(in >> word))
    return in;
  for (const std::string& piece : splitAll(word, ',')) {
    std::istringstream pieceStream(piece);
    Element element;
    pieceStream >> element;
    const std::ios::iostate state = pieceStream.rdstate() & (std::ios::failbit | std::ios::badbit);
    if (state != std::ios::goodbit) {
      in.setstate(state);
      return in;
    }
    elements.insert(element);
  }
  return in;
}

template <typename Element>
std::ostream& writeList(std::ostream& out, const std::set<Element>& elements) {
  for (const Element& element : elements)
    out << element << ",";
  return out;
}

template <typename Element>
bool readWholeValue(const std::string& text, std::set<Element>* pElements) {
  std::istringstream in(text);
  in >> std::noskipws;
  std::set<Element> elements;
  in >> elements;
  if (in.fail() || in.bad())
    return false;
  // Everything must have been taken: a blank or anything after it fails the value.
  if (in.peek() != std::char_traits<char>::eof())
    return false;
  *pElements = std::move(elements);
  return true;
}

}  // namespace

GpuBrand brandFromString(const std::string& text) {
  if (text.empty())
    return GpuBrand::None;
  if (text == "nvidia")
    return GpuBrand::Nvidia;
  if (text == "amd")
    return GpuBrand::Amd;
  return GpuBrand::Unknown;
}

std::string brandToString(GpuBrand brand) {
  switch (brand) {
    case GpuBrand::None:
      return std::string();
    case GpuBrand::Nvidia:
      return "nvidia";
    case GpuBrand::Amd:
      return "amd";
    default:
      return "unknown";
  }
}

bool isSupportedGpuBrand(GpuBrand brand) {
  for (GpuBrand supported : kSupportedBrands) {
    if (brand == supported)
      return true;
  }
  return false;
}

std::string supportedGpuBrands() {
  std::string text;
  for (GpuBrand brand : kSupportedBrands) {
    if (!text.empty())
      text += ", ";
    text += brandToString(brand);
  }
  return text;
}

std::string gpuResourceName(const std::string& gpuType) {
  return gpuType.empty() ? std::string("GPUs") : "GPUs (" + gpuType + ")";
}

void GpuType::setValues(const std::string& text) {
  const std::vector<std::string> pieces = splitAll(text, ':');
  if (pieces.size() == 1) {
    type = pieces[0];
  } else if (pieces.size() == 2) {
    type = pieces[0];
    brand = brandFromString(pieces[1]);
  } else {
    core::log::logWarningMessage("Found invalid GPU type:brand string: " + text, ERROR_LOCATION);
  }
}

std::istream& operator>>(std::istream& in, GpuType& gpuType) {
  std::string word;
  if (in >> word)
    gpuType.setValues(word);
  return in;
}

std::ostream& operator<<(std::ostream& out, const GpuType& gpuType) {
  out << gpuType.type;
  if (isSupportedGpuBrand(gpuType.brand))
    out << ":" << brandToString(gpuType.brand);
  return out;
}

std::istream& operator>>(std::istream& in, SlurmConstraint& constraint) {
  std::string input;
  if (!(in >> input))
    return in;
  const std::vector<std::string> pieces = splitAll(input, '=');
  if (pieces.size() != 2)
    return failConstraint(in, input, "': must contain exactly one '=' separator");

  constraint.name = pieces[0];
  for (char& c : constraint.name) {
    if (c == '-')
      c = ' ';
  }
  if (constraint.name.empty())
    return failConstraint(in, input, "': Name cannot be empty");

  const std::string& value = pieces[1];
  const std::string::size_type colon = value.find(':');
  if (colon == std::string::npos) {
    constraint.option = value;
    constraint.defaultValue.clear();
  } else {
    constraint.option = value.substr(0, colon);
    constraint.defaultValue = value.substr(colon + 1);
  }
  if (constraint.option.empty())
    return failConstraint(in, input, "': Option cannot be empty");
  return in;
}

std::ostream& operator<<(std::ostream& out, const SlurmConstraint& constraint) {
  std::string name = constraint.name;
  for (char& c : name) {
    if (c == ' ')
      c = '-';
  }
  out << name << "=" << constraint.option;
  if (!constraint.defaultValue.empty())
    out << ":" << constraint.defaultValue;
  return out;
}

std::istream& operator>>(std::istream& in, std::set<GpuType>& gpuTypes) {
  return readList(in, gpuTypes);
}

std::istream& operator>>(std::istream& in, std::set<SlurmConstraint>& constraints) {
  return readList(in, constraints);
}

std::ostream& operator<<(std::ostream& out, const std::set<GpuType>& gpuTypes) {
  return writeList(out, gpuTypes);
}

std::ostream& operator<<(std::ostream& out, const std::set<SlurmConstraint>& constraints) {
  return writeList(out, constraints);
}

bool readOptionValue(const std::string& text, std::set<GpuType>* pGpuTypes) {
  return readWholeValue(text, pGpuTypes);
}

bool readOptionValue(const std::string& text, std::set<SlurmConstraint>* pConstraints) {
  return readWholeValue(text, pConstraints);
}

}  // namespace job_launcher::impls::slurm
