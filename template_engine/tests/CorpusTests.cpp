// Every case of the template corpus: the documented rules of the language, each one backed by
// the output or the error a template gives.

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>

#include "Corpus.hpp"

namespace template_engine::testing {
namespace {

TEST(Corpus, EveryCaseGivesItsOutputOrError) {
  const std::vector<CorpusCase> cases = readCorpus(VX_TEMPLATE_CORPUS);
  ASSERT_GT(cases.size(), 100u);
  for (const CorpusCase& corpusCase : cases) {
    SCOPED_TRACE(corpusCase.file + ": " + corpusCase.name);
    ASSERT_TRUE(corpusCase.output.has_value() != corpusCase.error.has_value())
        << "a case expects either an output or an error";
    const Outcome outcome = runCase(corpusCase);
    if (corpusCase.output) {
      EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
      EXPECT_EQ(outcome.output, *corpusCase.output);
    } else {
      ASSERT_TRUE(outcome.error.has_value()) << "output: " << outcome.output;
      EXPECT_EQ(*outcome.error, *corpusCase.error);
    }
  }
}

// Names are unique, so a failure message points at one case.
TEST(Corpus, CaseNamesAreUnique) {
  std::set<std::string> names;
  for (const CorpusCase& corpusCase : readCorpus(VX_TEMPLATE_CORPUS))
    EXPECT_TRUE(names.insert(corpusCase.name).second) << corpusCase.name;
}

}  // namespace
}  // namespace template_engine::testing
