// A plugin's job state answer read in one pass over its text, without a document: where each
// job's object lies in the message, its id, and where its members lie that the launcher
// replaces or removes before a caller sees the job ("id", "cluster" and the message envelope's
// names). Only answers in the JSON writer's form (CompactJsonText.hpp) whose envelope and jobs
// are plain are read so; any other answer is read as a document, as before.
//
// A plugin asked again and again for a list that has not changed answers with the same jobs'
// text each time, only its envelope differing: a list read after another one whose "jobs" are
// the same bytes shares that list's reading (and the answer cut from it for callers) instead
// of reading the jobs again. A JSON value's bytes alone decide what it is, so equal bytes read
// alike wherever they lie in the message.

#ifndef LAUNCHER_PROTOCOL_JOB_LIST_TEXT_HPP
#define LAUNCHER_PROTOCOL_JOB_LIST_TEXT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace job_launcher::plugins {

class JobListText {
 public:
  enum class MemberKind : std::uint8_t { Id, Cluster, Envelope };

  // A member of a job, from its name's opening quote to the end of its value (offsets into
  // jobsText(), as are all offsets here).
  struct Member {
    std::size_t begin;
    std::size_t end;
    MemberKind kind;
  };

  struct JobText {
    // From the job's '{' to just after its '}'.
    std::size_t begin;
    std::size_t end;
    // Its members among members(), in the order of the text.
    std::size_t firstMember;
    std::size_t memberCount;
    // The text of its "id" between the quotes, and whether it holds an escape.
    std::size_t idBegin;
    std::size_t idEnd;
    bool idEscaped;
  };

  // Null unless `text` is a job state answer in the writer's form with "messageType" 2, whole
  // numbers for "requestId" and "responseId", and a "jobs" array of objects each with one
  // string "id", at most one "cluster" and at most one of each envelope name; none of the four
  // message members given twice, nothing after the message. The list takes the text; when
  // the answer is not read so, `text` is left as it was. With `previous`, a list whose "jobs"
  // are byte for byte those of `previous` shares its reading.
  static std::shared_ptr<const JobListText> read(std::string&& text,
                                                 const JobListText* previous = nullptr);

  // The names a response's envelope adds to a plugin's answer, which the launcher removes from
  // every job it presents: "requestId", "responseId", "messageType", "sequences", "seqId",
  // "complete".
  static const std::array<const char*, 6>& envelopeNames();

  const std::string& text() const { return text_; }
  // The "jobs" array's text, from its '[' to just after its ']'.
  std::string_view jobsText() const;
  std::uint64_t requestId() const { return requestId_; }
  std::uint64_t responseId() const { return responseId_; }
  const std::vector<JobText>& jobs() const { return reading_->jobs; }
  const std::vector<Member>& members() const { return reading_->members; }
  // Whether the two lists share one reading of the same jobs' text.
  bool sharesJobsWith(const JobListText& other) const { return reading_ == other.reading_; }
  // The job's id, decoded.
  std::string id(const JobText& job) const;
  // The same without a copy where the id holds no escape; else decoded into `scratch`.
  std::string_view id(const JobText& job, std::string* scratch) const;

  // A text made from the jobs alone for a caller of `key`, kept with the reading for every list
  // that shares it; null when none is kept for that key. Only one key's text is kept.
  std::shared_ptr<const std::string> madeFromJobs(const std::string& key) const;
  void keepMadeFromJobs(const std::string& key, std::shared_ptr<const std::string> made) const;

 private:
  JobListText() = default;

  struct Reading {
    std::vector<JobText> jobs;
    std::vector<Member> members;
    std::size_t size = 0;  // of the jobs' text
    std::mutex mutex;      // guards the two below
    std::string madeKey;
    std::shared_ptr<const std::string> made;
  };

  std::string text_;
  std::size_t jobsBegin_ = 0;
  std::uint64_t requestId_ = 0;
  std::uint64_t responseId_ = 0;
  std::shared_ptr<Reading> reading_;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_JOB_LIST_TEXT_HPP
