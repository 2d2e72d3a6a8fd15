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

std::string_view JobListText::jobsText() const {
  return std::string_view(text_).substr(jobsBegin_, reading_->size);
}

std::string_view JobListText::id(const JobText& job, std::string* scratch) const {
  // With its quotes, as the decoder takes a string.
  const std::string_view quoted(text_.data() + jobsBegin_ + job.idBegin - 1,
                                job.idEnd - job.idBegin + 2);
  if (!job.idEscaped)
    return quoted.substr(1, quoted.size() - 2);
  *scratch = compact::decodeString(quoted);
  return *scratch;
}

std::shared_ptr<const std::string> JobListText::madeFromJobs(const std::string& key) const {
  std::lock_guard<std::mutex> guard(reading_->mutex);
  if (reading_->made && reading_->madeKey == key)
    return reading_->made;
  return nullptr;
}

void JobListText::keepMadeFromJobs(const std::string& key,
                                   std::shared_ptr<const std::string> made) const {
  std::lock_guard<std::mutex> guard(reading_->mutex);
  reading_->madeKey = key;
  reading_->made = std::move(made);
}

std::shared_ptr<const JobListText> JobListText::read(std::string&& text,
                                                     const JobListText* previous) {
  std::shared_ptr<JobListText> list(new JobListText());
  // Offsets, not pointers, are kept: the text moves into the list only once it is read.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Offsets into the jobs' text, once its start is known.
  const char* jobsBegin = nullptr;
  auto offset = [&jobsBegin](const char* at) { return static_cast<std::size_t>(at - jobsBegin); };
  std::shared_ptr<Reading> reading;

  // One job: its members, then its entry.
  auto readJob = [&](const char* at) -> const char* {
    JobText job{offset(at), 0, reading->members.size(), 0, 0, 0, false};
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
          reading->members.push_back(Member{offset(memberBegin), offset(valueEnd), kind});
          return valueEnd;
        });
    if (jobEnd == nullptr || !hasId)
      return nullptr;
    job.end = offset(jobEnd);
    job.memberCount = reading->members.size() - job.firstMember;
    reading->jobs.push_back(std::move(job));
    return jobEnd;
  };

  // The array at `at`, its '[' already checked.
  auto readJobsArray = [&](const char* at) -> const char* {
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

  auto readJobs = [&](const char* at) -> const char* {
    if (at == end || *at != '[')
      return nullptr;
    jobsBegin = at;
    if (previous != nullptr) {
      const std::string_view before = previous->jobsText();
      if (static_cast<std::size_t>(end - at) >= before.size() &&
          std::memcmp(at, before.data(), before.size()) == 0) {
        reading = previous->reading_;
        return at + before.size();
      }
    }
    reading = std::make_shared<Reading>();
    // About one presented member a job, a few hundred bytes a job.
    reading->jobs.reserve(static_cast<std::size_t>(end - at) / 256);
    reading->members.reserve(static_cast<std::size_t>(end - at) / 256);
    const char* const arrayEnd = readJobsArray(at);
    if (arrayEnd != nullptr)
      reading->size = static_cast<std::size_t>(arrayEnd - at);
    return arrayEnd;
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
  list->jobsBegin_ = static_cast<std::size_t>(jobsBegin - begin);
  list->reading_ = std::move(reading);
  list->text_ = std::move(text);
  return list;
}

}  // namespace job_launcher::plugins
