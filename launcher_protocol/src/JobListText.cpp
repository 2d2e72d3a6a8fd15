#include <launcher_protocol/JobListText.hpp>

#include <array>
#include <charconv>
#include <cstring>

#include <launcher_protocol/CompactJsonText.hpp>

namespace job_launcher::plugins {

namespace {

namespace compact = compact_json;

constexpr std::array<const char*, 6> kEnvelopeNames = {"requestId", "responseId", "messageType",
                                                       "sequences", "seqId",      "complete"};

constexpr int kOtherName = -1;
constexpr int kIdName = 6;
constexpr int kClusterName = 7;

// The index of an envelope name in kEnvelopeNames, kIdName, kClusterName or kOtherName. Most
// names are none of them, which their length tells at once.
int specialName(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "id" ? kIdName : kOtherName;
    case 7:
      return name == "cluster" ? kClusterName : kOtherName;
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
      for (std::size_t i = 0; i < kEnvelopeNames.size(); ++i) {
        if (name == kEnvelopeNames[i])
          return static_cast<int>(i);
      }
      return kOtherName;
    default:
      return kOtherName;
  }
}

// A whole number of the writer's form (no sign) as an unsigned 64-bit value.
const char* readUnsigned(const char* at, const char* end, std::uint64_t* value) {
  const char* valueEnd = compact::skipValue(at, end);
  if (valueEnd == nullptr || *at < '0' || *at > '9')
    return nullptr;
  const auto [stop, code] = std::from_chars(at, valueEnd, *value);
  return code == std::errc() && stop == valueEnd ? valueEnd : nullptr;
}

}  // namespace

const std::array<const char*, 6>& JobListText::envelopeNames() {
  return kEnvelopeNames;
}

std::string JobListText::id(const JobText& job) const {
  std::string scratch;
  return std::string(id(job, &scratch));
}

std::string_view JobListText::id(const JobText& job, std::string* scratch) const {
  // With its quotes, as the decoder takes a string.
  const std::string_view quoted(text_.data() + job.idBegin - 1, job.idEnd - job.idBegin + 2);
  if (!job.idEscaped)
    return quoted.substr(1, quoted.size() - 2);
  *scratch = compact::decodeString(quoted);
  return *scratch;
}

std::shared_ptr<const JobListText> JobListText::read(std::string&& text) {
  std::shared_ptr<JobListText> list(new JobListText());
  // About one presented member a job, a few hundred bytes a job.
  list->jobs_.reserve(text.size() / 256);
  list->members_.reserve(text.size() / 256);
  // Offsets, not pointers, are kept: the text moves into the list only once it is read.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto offset = [begin](const char* at) { return static_cast<std::size_t>(at - begin); };

  // One job: its members, then its entry.
  auto readJob = [&](const char* at) -> const char* {
    JobText job{offset(at), 0, list->members_.size(), 0, 0, 0, false};
    bool hasId = false;
    bool hasCluster = false;
    // One bit per envelope name seen.
    unsigned envelope = 0;
    const char* const jobEnd = compact::forEachMember(
        at, end, [&](std::string_view name, const char* memberBegin, const char* valueBegin) {
          const char* const valueEnd = compact::skipValue(valueBegin, end);
          if (valueEnd == nullptr)
            return valueEnd;
          const int special = specialName(name);
          if (special == kOtherName)
            return valueEnd;
          MemberKind kind;
          if (special == kIdName) {
            if (hasId || *valueBegin != '"')
              return static_cast<const char*>(nullptr);
            hasId = true;
            job.idBegin = offset(valueBegin) + 1;
            job.idEnd = offset(valueEnd) - 1;
            job.idEscaped = std::memchr(valueBegin, '\\',
                                        static_cast<std::size_t>(valueEnd - valueBegin)) != nullptr;
            kind = MemberKind::Id;
          } else if (special == kClusterName) {
            if (hasCluster)
              return static_cast<const char*>(nullptr);
            hasCluster = true;
            kind = MemberKind::Cluster;
          } else {
            const unsigned bit = 1U << special;
            if ((envelope & bit) != 0)
              return static_cast<const char*>(nullptr);
            envelope |= bit;
            kind = MemberKind::Envelope;
          }
          list->members_.push_back(Member{offset(memberBegin), offset(valueEnd), kind});
          return valueEnd;
        });
    if (jobEnd == nullptr || !hasId)
      return nullptr;
    job.end = offset(jobEnd);
    job.memberCount = list->members_.size() - job.firstMember;
    list->jobs_.push_back(std::move(job));
    return jobEnd;
  };

  auto readJobs = [&](const char* at) -> const char* {
    if (at == end || *at != '[')
      return nullptr;
    ++at;
    if (at != end && *at == ']')
      return at + 1;
    for (;;) {
      at = readJob(at);
      if (at == nullptr || at == end)
        return nullptr;
      if (*at == ']')
        return at + 1;
      if (*at != ',')
        return nullptr;
      ++at;
    }
  };

  bool hasType = false;
  bool hasRequestId = false;
  bool hasResponseId = false;
  bool hasJobs = false;
  const char* const messageEnd = compact::forEachMember(
      begin, end, [&](std::string_view name, const char*, const char* valueBegin) -> const char* {
        if (name == "jobs") {
          if (hasJobs)
            return nullptr;
          hasJobs = true;
          return readJobs(valueBegin);
        }
        if (name == "messageType") {
          if (hasType)
            return nullptr;
          hasType = true;
          // Only a job state answer: 2, as the writer writes it.
          if (end - valueBegin < 2 || valueBegin[0] != '2' ||
              (valueBegin[1] != ',' && valueBegin[1] != '}'))
            return nullptr;
          return valueBegin + 1;
        }
        if (name == "requestId" || name == "responseId") {
          bool& seen = name == "requestId" ? hasRequestId : hasResponseId;
          if (seen)
            return nullptr;
          seen = true;
          return readUnsigned(valueBegin, end,
                              name == "requestId" ? &list->requestId_ : &list->responseId_);
        }
        return compact::skipValue(valueBegin, end);
      });
  if (messageEnd != end || !hasType || !hasRequestId || !hasResponseId || !hasJobs)
    return nullptr;
  list->text_ = std::move(text);
  return list;
}

}  // namespace job_launcher::plugins
