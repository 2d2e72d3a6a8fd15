#include <core/r_util/SessionContext.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <ostream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/RegexUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>
#include <core/system/Environment.hpp>

namespace core::r_util {

namespace {

constexpr std::uint32_t kUserPartMask = 0xFFFFF;
constexpr std::uint32_t kMaxReducedUserId = 0xFFFFE;
constexpr std::uint32_t kUserPartMultiplier = 196613;
constexpr std::size_t kIdLength = 8;
constexpr std::size_t kUserPartLength = 5;

// Written once at start-up, before other threads compute user parts.
int s_defaultMinimumUserId = 0;

std::uint32_t minimumUserId() {
  const std::string text = core::system::getenv(kMinimumUserIdVariable);
  if (text.empty())
    return static_cast<std::uint32_t>(s_defaultMinimumUserId);
  return static_cast<std::uint32_t>(core::safe_convert::stringToInt(text, 0));
}

std::uint32_t effectiveUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}

SessionScope fixedScope(const char* projectId, const std::string& id, std::uint32_t userId) {
  return SessionScope(ProjectId(projectId, userId), id);
}

std::string kindProjectId(const std::string& kind) {
  if (kind == kSessionKindJupyterLab)
    return kProjectJupyterLabId;
  if (kind == kSessionKindJupyterNotebook)
    return kProjectJupyterNotebookId;
  if (kind == kSessionKindVSCode)
    return kProjectVSCodeId;
  if (kind == kSessionKindCorvane)
    return kProjectCorvaneId;
  return std::string();
}

const boost::regex& sessionUrlPattern() {
  // Built once, also when several threads get here first together.
  static const boost::regex pattern(
      R"(/([snp])/([A-Fa-f0-9]{5})([A-Fa-f0-9]{8})([A-Fa-f0-9]{8})(/|$)(\?.*)?)");
  return pattern;
}

}  // namespace

const std::vector<std::string>& reservedSessionIds() {
  static const std::vector<std::string> ids = {kProjectNoneId,
                                               kProjectSecondFixedId,
                                               kProjectJupyterLabId,
                                               kProjectJupyterNotebookId,
                                               kProjectVSCodeId,
                                               kProjectCorvaneId,
                                               "1d717df9",
                                               "6d3c4c0e",
                                               "a142989c",
                                               "c2612a98",
                                               "2b84c99a"};
  return ids;
}

std::string projectUserPart(std::uint32_t userId) {
  if (userId > kUserPartMask) {
    const std::uint32_t minimum = minimumUserId();
    if (userId >= minimum && userId - minimum <= kMaxReducedUserId)
      userId -= minimum;
  }
  const std::uint32_t hashed = (userId * kUserPartMultiplier) & kUserPartMask;
  return (boost::format("%05x") % hashed).str();
}

void setDefaultMinimumUserId(int minimumUserId) {
  s_defaultMinimumUserId = minimumUserId;
}

std::string generateUnusedId(const std::vector<std::string>& used) {
  return generateUnusedId(used, [] { return core::system::generateShortUuid(); });
}

std::string generateUnusedId(const std::vector<std::string>& used, const IdSource& source) {
  for (;;) {
    std::string id = core::string_utils::toLower(source());
    if (id.size() < kIdLength)
      id.insert(0, kIdLength - id.size(), 'f');
    else if (id.size() > kIdLength)
      id.resize(kIdLength);
    if (std::find(used.begin(), used.end(), id) == used.end())
      return id;
  }
}

std::string generateSessionId() {
  return generateUnusedId(reservedSessionIds());
}

std::string generateSessionId(const IdSource& source) {
  return generateUnusedId(reservedSessionIds(), source);
}

ProjectId::ProjectId(const std::string& text) {
  if (text.size() == kIdLength) {
    id_ = text;
    userId_ = projectUserPart(effectiveUserId());
  } else if (text.size() == kUserPartLength + kIdLength) {
    userId_ = text.substr(0, kUserPartLength);
    id_ = text.substr(kUserPartLength);
  }
}

ProjectId::ProjectId(const std::string& text, std::uint32_t userId)
    : userId_(projectUserPart(userId)) {
  if (text.size() == kIdLength)
    id_ = text;
  else if (text.size() == kUserPartLength + kIdLength)
    id_ = text.substr(kUserPartLength);
}

SessionScope SessionScope::forNoProject(const std::string& id) {
  return forNoProject(id, effectiveUserId());
}
SessionScope SessionScope::forJupyterLab(const std::string& id) {
  return forJupyterLab(id, effectiveUserId());
}
SessionScope SessionScope::forJupyterNotebook(const std::string& id) {
  return forJupyterNotebook(id, effectiveUserId());
}
SessionScope SessionScope::forVSCode(const std::string& id) {
  return forVSCode(id, effectiveUserId());
}
SessionScope SessionScope::forCorvane(const std::string& id) {
  return forCorvane(id, effectiveUserId());
}
SessionScope SessionScope::forKind(const std::string& id, const std::string& kind) {
  return forKind(id, kind, effectiveUserId());
}

SessionScope SessionScope::forNoProject(const std::string& id, std::uint32_t userId) {
  return fixedScope(kProjectNoneId, id, userId);
}
SessionScope SessionScope::forJupyterLab(const std::string& id, std::uint32_t userId) {
  return fixedScope(kProjectJupyterLabId, id, userId);
}
SessionScope SessionScope::forJupyterNotebook(const std::string& id, std::uint32_t userId) {
  return fixedScope(kProjectJupyterNotebookId, id, userId);
}
SessionScope SessionScope::forVSCode(const std::string& id, std::uint32_t userId) {
  return fixedScope(kProjectVSCodeId, id, userId);
}
SessionScope SessionScope::forCorvane(const std::string& id, std::uint32_t userId) {
  return fixedScope(kProjectCorvaneId, id, userId);
}
SessionScope SessionScope::forKind(const std::string& id, const std::string& kind,
                                   std::uint32_t userId) {
  const std::string projectId = kindProjectId(kind);
  if (projectId.empty())
    return forNoProject(id, userId);
  return SessionScope(ProjectId(projectId, userId), id);
}

SessionScope SessionScope::forProjectPath(const std::string& path, const std::string& id,
                                          const ProjectIdFromPath& toProjectId) {
  if (path == "none")
    return forNoProject(id);
  BOOST_ASSERT(toProjectId);
  if (!toProjectId)
    return SessionScope(ProjectId(), id);
  return SessionScope(toProjectId(path), id);
}

std::ostream& operator<<(std::ostream& os, const SessionContext& context) {
  os << context.username;
  const std::string project = context.scope.project().asString();
  if (!project.empty())
    os << " -- " << project;
  if (!context.scope.id().empty())
    os << " [" << context.scope.id() << "]";
  return os;
}

std::string sessionKindName(const SessionScope& scope) {
  if (scope.isJupyterLab())
    return kSessionKindJupyterLab;
  if (scope.isJupyterNotebook())
    return kSessionKindJupyterNotebook;
  if (scope.isVSCode())
    return kSessionKindVSCode;
  if (scope.isCorvane())
    return kSessionKindCorvane;
  return kSessionKindVexmoor;
}

SessionScope getSessionScope(const std::string& kind, const std::string& id,
                             const std::string& projectText, std::uint32_t userId) {
  if (kind.empty() || kind == kSessionKindVexmoor)
    return SessionScope(ProjectId(projectText, userId), id);
  if (!kindProjectId(kind).empty())
    return SessionScope::forKind(id, kind, userId);
  core::log::logErrorMessage("Invalid session kind in getSessionScope: " + kind, ERROR_LOCATION);
  return SessionScope(ProjectId(projectText, userId), id);
}

std::string sessionScopePrefix(const std::string& username) {
  return username + "-d";
}

std::string sessionScopesPrefix(const std::string& username) {
  return username + "-ds";
}

std::string sessionScopeKey(const std::string& prefix, const SessionScope& scope) {
  const std::string projectText = scope.project().asString();
  std::string projectPart =
      (scope.isNoneProject() || scope.isSecondFixedProject()) ? scope.project().id() : projectText;
  std::string key = prefix;
  if (!projectPart.empty()) {
    if (!projectText.empty())
      key += "s";
    if (projectPart.front() != '/')
      projectPart.insert(0, "/");
    if (!scope.id().empty() && projectPart.back() != '/')
      projectPart += "/";
  }
  return key + projectPart + scope.id();
}

std::string sessionContextKey(const SessionContext& context) {
  return sessionScopeKey(sessionScopePrefix(context.username), context.scope);
}

std::string sessionScopeUrlPath(const SessionScope& scope) {
  std::string project = core::http::util::urlEncode(scope.project().asString(), false);
  boost::algorithm::replace_all(project, "%2F", "/");
  if (project.empty() && scope.id().empty())
    return "/";
  return (boost::format("/s/%1%%2%/") % project % scope.id()).str();
}

void decomposeSessionUrl(const std::string& url, SessionScope* pScope, std::string* pPrefix,
                         std::string* pUrlWithoutPrefix, std::string* pBasePath,
                         std::string* pQueryString) {
  boost::smatch match;
  bool found = false;
  try {
    found = boost::regex_search(url, match, sessionUrlPattern());
  } catch (const std::exception& e) {
    core::regex_utils::detail::reportException("boost::regex_search()", sessionUrlPattern(), e);
    found = false;
  }

  if (!found) {
    if (pScope)
      *pScope = SessionScope();
    if (pPrefix)
      pPrefix->clear();
    if (pUrlWithoutPrefix)
      *pUrlWithoutPrefix = url;
    if (pBasePath)
      pBasePath->clear();
    return;
  }

  const std::string userPart = core::http::util::urlDecode(match[2].str());
  const std::string projectId = core::http::util::urlDecode(match[3].str());
  const std::string sessionId = match[4].str();

  if (pScope)
    *pScope = SessionScope(ProjectId(userPart + projectId), sessionId);
  if (pPrefix)
    *pPrefix = "/" + match[1].str() + "/" + match[2].str() + match[3].str() + match[4].str() +
               match[5].str();
  if (pUrlWithoutPrefix) {
    const auto start = static_cast<std::size_t>(match.position());
    *pUrlWithoutPrefix =
        url.substr(0, start) + "/" + url.substr(start + static_cast<std::size_t>(match.length()));
  }
  if (pBasePath) {
    const std::string front = url.substr(0, static_cast<std::size_t>(match.position()));
    *pBasePath = core::http::URL(front).path();
  }
  if (pQueryString)
    *pQueryString = match[6].matched ? match[6].str() : std::string();
}

std::string createSessionUrl(const std::string& hostPageUrl, const SessionScope& scope) {
  const std::string path = sessionScopeUrlPath(scope);
  std::string prefix;
  decomposeSessionUrl(hostPageUrl, nullptr, &prefix, nullptr, nullptr, nullptr);
  if (!prefix.empty()) {
    const std::size_t start = hostPageUrl.find(prefix);
    return hostPageUrl.substr(0, start) + path;
  }
  core::log::logWarningMessage(
      "Attempted to create session url from non prefixed host page " + hostPageUrl, ERROR_LOCATION);
  return core::http::URL::complete(hostPageUrl, path);
}

std::string sessionUrl(const SessionScope& scope, const std::string& hostPageUrl) {
  if (hostPageUrl.empty())
    return sessionScopeUrlPath(scope);
  return createSessionUrl(hostPageUrl, scope);
}

}  // namespace core::r_util
