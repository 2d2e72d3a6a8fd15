// The structured values of two list options of the Slurm plugin: "gpu-types" (GPU types with
// an optional brand) and "constraints" (custom Slurm options offered to users). Each option
// value is a comma-separated list without blanks, read into an ordered set; an element whose
// key (type, or name) is already in the set is dropped.

#ifndef SLURM_PLUGIN_OPTION_VALUES_HPP
#define SLURM_PLUGIN_OPTION_VALUES_HPP

#include <istream>
#include <ostream>
#include <set>
#include <string>

namespace job_launcher::impls::slurm {

enum class GpuBrand { None = 0, Unknown = 1, Nvidia = 2, Amd = 3 };

// "" → None, "nvidia" → Nvidia, "amd" → Amd, anything else (upper case too) → Unknown.
GpuBrand brandFromString(const std::string& text);
// None → "", Nvidia → "nvidia", Amd → "amd", anything else → "unknown".
std::string brandToString(GpuBrand brand);
// Nvidia and Amd.
bool isSupportedGpuBrand(GpuBrand brand);
// "nvidia, amd": the supported brands as messages list them.
std::string supportedGpuBrands();

// The resource-limit type of GPUs of a type: "GPUs" for the empty type, else
// "GPUs (" + type + ")".
std::string gpuResourceName(const std::string& gpuType);

// One GPU type users may request: the type exactly as Slurm knows it, and the brand that
// containers need (None when not given). Ordered and identified by type only.
struct GpuType {
  std::string type;
  GpuBrand brand = GpuBrand::None;

  // "type" sets the type only; "type:brand" both; any other number of ':'-separated pieces
  // logs a WARNING and changes nothing.
  void setValues(const std::string& text);

  bool operator<(const GpuType& other) const { return type < other.type; }
};

// One whitespace-delimited word through setValues; an empty stream fails.
std::istream& operator>>(std::istream& in, GpuType& gpuType);
// The type, then ":" and the brand when the brand is supported.
std::ostream& operator<<(std::ostream& out, const GpuType& gpuType);

// One custom Slurm option: the name users see (dashes in the file stand for spaces), the Slurm
// option its value goes to, and the value used when the user gives none. Ordered and
// identified by name only.
struct SlurmConstraint {
  std::string name;
  std::string option;
  std::string defaultValue;

  bool operator<(const SlurmConstraint& other) const { return name < other.name; }
};

// Name=Option or Name=Option:DefaultValue. A malformed word logs the ERROR
// "Invalid Slurm constraint '<word>': <reason> (format: ...)" and fails the stream.
std::istream& operator>>(std::istream& in, SlurmConstraint& constraint);
// The form the reader takes back: spaces of the name as dashes, ":" and the default if any.
std::ostream& operator<<(std::ostream& out, const SlurmConstraint& constraint);

// The list readers: one word split at every ','; the first element that fails the element
// reader fails the stream and ends the reading.
std::istream& operator>>(std::istream& in, std::set<GpuType>& gpuTypes);
std::istream& operator>>(std::istream& in, std::set<SlurmConstraint>& constraints);
// Each element followed by ",".
std::ostream& operator<<(std::ostream& out, const std::set<GpuType>& gpuTypes);
std::ostream& operator<<(std::ostream& out, const std::set<SlurmConstraint>& constraints);

// A whole option value as a set: true only when the list reader leaves the stream good and
// takes every character, so whitespace, an empty value or an empty piece fail it.
bool readOptionValue(const std::string& text, std::set<GpuType>* pGpuTypes);
bool readOptionValue(const std::string& text, std::set<SlurmConstraint>* pConstraints);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_OPTION_VALUES_HPP
