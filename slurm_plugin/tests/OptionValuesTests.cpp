/*
 * Checks how GPU type and constraint option values are read from text and written back, with
 * tables that pair an input with the result it must give. A row's text goes through
 * readOptionValue into a std::set, the elements are compared field by field, and textForm streams
 * the set so the written form can be compared too. Because a set sorts and drops duplicates, the
 * expected elements stand in sorted order, not input order. Two tests also capture the log, as a
 * malformed entry is told apart by what it logs. The last test feeds random text to both readers
 * and checks only what must hold for whatever they accept.
 */
#include <slurm_plugin/OptionValues.hpp>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

// The set's own operator<< puts a comma after each element, the last one included, so two types
// come out as "a100:nvidia,rtx6000,".
template <typename Element>
std::string textForm(const std::set<Element>& elements) {
  std::ostringstream out;
  out << elements;
  return out.str();
}

// Brands that are not recognised lose their text: "NVIDIA" becomes Unknown and is written as
// "unknown". Empty text is None, which is a different value and writes as nothing.
TEST(GpuBrandText, ExactLowerCaseNamesOnly) {
  const struct {
    const char* text;
    GpuBrand brand;
    const char* back;
  } cases[] = {
      {"", GpuBrand::None, ""},
      {"nvidia", GpuBrand::Nvidia, "nvidia"},
      {"amd", GpuBrand::Amd, "amd"},
      {"NVIDIA", GpuBrand::Unknown, "unknown"},
      {"Amd", GpuBrand::Unknown, "unknown"},
      {"intel", GpuBrand::Unknown, "unknown"},
      {" amd", GpuBrand::Unknown, "unknown"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(brandFromString(row.text), row.brand);
    EXPECT_EQ(brandToString(brandFromString(row.text)), row.back);
  }
  EXPECT_EQ(supportedGpuBrands(), "nvidia, amd");
  EXPECT_FALSE(isSupportedGpuBrand(GpuBrand::None));
  EXPECT_FALSE(isSupportedGpuBrand(GpuBrand::Unknown));
}

// Writing can lose a brand: "a100:NVIDIA" is held as Unknown but written as "a100,", and a plain
// "a100" reads as None.
TEST(GpuTypesValue, ReadsEveryFormAndWritesSupportedBrandsOnly) {
  const struct {
    const char* value;
    bool read;
    std::vector<std::pair<std::string, GpuBrand>> elements;
    const char* written;
  } cases[] = {
      {"a100:nvidia,rtx6000",
       true,
       {{"a100", GpuBrand::Nvidia}, {"rtx6000", GpuBrand::None}},
       "a100:nvidia,rtx6000,"},
      {"a100:NVIDIA", true, {{"a100", GpuBrand::Unknown}}, "a100,"},
      {"mi250:amd", true, {{"mi250", GpuBrand::Amd}}, "mi250:amd,"},
      // A trailing ':' gives no brand, a leading one an empty type.
      {"t4:", true, {{"t4", GpuBrand::None}}, "t4,"},
      {":amd", true, {{"", GpuBrand::Amd}}, ":amd,"},
      // The first entry of a type stays.
      {"a100:nvidia,a100:amd", true, {{"a100", GpuBrand::Nvidia}}, "a100:nvidia,"},
      // Three pieces: a WARNING and an element left as it was made (empty type).
      {"a:b:c", true, {{"", GpuBrand::None}}, ","},
      {"a100,,t4", false, {}, ""},
      {"a100,", false, {}, ""},
      {",a100", false, {}, ""},
      {"a100, t4", false, {}, ""},
      {" a100", false, {}, ""},
      {"a100 ", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value);
    std::set<GpuType> gpuTypes;
    // A blank or an empty piece refuses the whole value, so "a100,,t4" does not yield two types.
    ASSERT_EQ(readOptionValue(row.value, &gpuTypes), row.read);
    if (!row.read)
      continue;
    // The set identifies an entry by its type alone, as the a100 row with two brands shows, so
    // both fields are copied out to be compared.
    std::vector<std::pair<std::string, GpuBrand>> elements;
    for (const GpuType& gpuType : gpuTypes)
      elements.emplace_back(gpuType.type, gpuType.brand);
    EXPECT_EQ(elements, row.elements);
    EXPECT_EQ(textForm(gpuTypes), row.written);
  }
}

TEST(GpuTypesValue, AMalformedEntryIsAWarningNotAFailure) {
  test_support::LogCapture log;
  // Filled fields tell "left alone" from "cleared", which a freshly made element could not.
  GpuType gpuType{"kept", GpuBrand::Amd};
  gpuType.setValues("a:b:c");
  EXPECT_EQ(gpuType.type, "kept");
  EXPECT_EQ(gpuType.brand, GpuBrand::Amd);
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "Found invalid GPU type:brand string: a:b:c"));
  // One piece changes the type only.
  gpuType.setValues("h100");
  // The brand still comes from construction, so an object used again for an entry without a brand
  // carries the old one over.
  EXPECT_EQ(gpuType.type, "h100");
  EXPECT_EQ(gpuType.brand, GpuBrand::Amd);
}

// A '-' in a name is read as a blank and written as '-' again. The option ends at the first ':',
// so "constraint:a:b" has the default "a:b".
TEST(ConstraintsValue, ReadsAndWritesBackEveryForm) {
  const struct {
    const char* value;
    std::vector<std::vector<std::string>> elements;  // name, option, default
    const char* written;
  } cases[] = {
      {"Memory-Size=mem:4G", {{"Memory Size", "mem", "4G"}}, "Memory-Size=mem:4G,"},
      {"Feature=constraint:a:b", {{"Feature", "constraint", "a:b"}}, "Feature=constraint:a:b,"},
      {"Qos=qos", {{"Qos", "qos", ""}}, "Qos=qos,"},
      {"B=b,A=a:1", {{"A", "a", "1"}, {"B", "b", ""}}, "A=a:1,B=b,"},
      // The first entry of a name stays.
      {"A=first,A=second", {{"A", "first", ""}}, "A=first,"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value);
    std::set<SlurmConstraint> constraints;
    ASSERT_TRUE(readOptionValue(row.value, &constraints));
    std::vector<std::vector<std::string>> elements;
    for (const SlurmConstraint& constraint : constraints)
      elements.push_back({constraint.name, constraint.option, constraint.defaultValue});
    EXPECT_EQ(elements, row.elements);
    const std::string written = textForm(constraints);
    EXPECT_EQ(written, row.written);
    // The written form reads back to the same constraints.
    std::set<SlurmConstraint> again;
    // The last comma is cut off because an empty piece at the end refuses a value, as "a100," does
    // among the GPU types.
    ASSERT_TRUE(readOptionValue(written.substr(0, written.size() - 1), &again));
    EXPECT_EQ(textForm(again), written);
  }
}

TEST(ConstraintsValue, EachMalformedEntryIsOneErrorAndFailsTheValue) {
  const char* const kFormat = " (format: Name=Option or Name=Option:DefaultValue)";
  const struct {
    const char* value;
    std::string error;  // empty: refused without an entry of its own
  } cases[] = {
      {"a=b=c", "Invalid Slurm constraint 'a=b=c': must contain exactly one '=' separator"},
      {"Name", "Invalid Slurm constraint 'Name': must contain exactly one '=' separator"},
      {"=mem", "Invalid Slurm constraint '=mem': Name cannot be empty"},
      {"Mem=", "Invalid Slurm constraint 'Mem=': Option cannot be empty"},
      {"Mem=:4G", "Invalid Slurm constraint 'Mem=:4G': Option cannot be empty"},
      // A bad element ends the reading: the entries after it are never read.
      {"A=a,=b,C", "Invalid Slurm constraint '=b': Name cannot be empty"},
      // A blank after a comma fails the value before any element is looked at.
      {"A=a, B=b", ""},
      {"A=a,,B=b", ""},
      {"", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value);
    test_support::LogCapture log;
    // The element put in beforehand shows that a refused value leaves the target set as it was,
    // even when "A=a" came before the bad entry.
    std::set<SlurmConstraint> constraints{{"kept", "k", ""}};
    EXPECT_FALSE(readOptionValue(row.value, &constraints));
    ASSERT_EQ(constraints.size(), 1u);
    EXPECT_EQ(constraints.begin()->name, "kept");
    const std::size_t errors = log.count(LogLevel::ERROR, {""});
    if (row.error.empty()) {
      EXPECT_EQ(errors, 0u);
    } else {
      // The count is needed beside the text: if 'C' in "A=a,=b,C" logged an error too, the search
      // for the '=b' message would still pass.
      EXPECT_EQ(errors, 1u);
      EXPECT_TRUE(log.contains(LogLevel::ERROR, row.error + kFormat));
    }
  }
}

// Whatever an administrator types, the readers answer and nothing else happens.
TEST(OptionValuesRandom, NeverCrashOrHang) {
  const std::vector<std::string> seeds = {
      "a100:nvidia,rtx6000", "Memory-Size=mem:4G,Feature=constraint:a:b", "a:b:c", "x=y"};
  testing_support::forEachRandomInput(0x51a7, [&](testing_support::RandomInput& input) {
    // Raw bytes are mostly refused early, so the larger share starts from a seed and is altered
    // with the separators, which gets further into the parsing.
    const std::string text = input.oneIn(4)
                                 ? input.bytes(64)
                                 : input.mutate(input.pick(seeds), {",", ":", "=", " ", "-"});
    std::set<GpuType> gpuTypes;
    std::set<SlurmConstraint> constraints;
    if (readOptionValue(text, &gpuTypes)) {
      // What was read has no blank and no comma in any type.
      for (const GpuType& gpuType : gpuTypes)
        EXPECT_EQ(gpuType.type.find_first_of(", \t\n"), std::string::npos) << gpuType.type;
    }
    // A constraint that was accepted has a name and an option; only its default may be empty.
    if (readOptionValue(text, &constraints)) {
      for (const SlurmConstraint& constraint : constraints) {
        EXPECT_FALSE(constraint.name.empty());
        EXPECT_FALSE(constraint.option.empty());
      }
    }
  });
}

}  // namespace
}  // namespace job_launcher::impls::slurm
