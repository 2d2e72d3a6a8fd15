// How an interactive session is identified: a project id with its user part, a session scope
// (project and session id), a session context (scope and owner), the session URL path
// "/s/<user part><project id><session id>/" and a relative storage key.

#ifndef CORE_R_UTIL_SESSION_CONTEXT_HPP
#define CORE_R_UTIL_SESSION_CONTEXT_HPP

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace core::r_util {

// Fixed project ids, compared as whole texts.
inline constexpr char kProjectNoneId[] = "a1f03c52";
// Never combined with a user part in storage keys.
inline constexpr char kProjectSecondFixedId[] = "7d4e19b0";
inline constexpr char kProjectJupyterLabId[] = "5b8c2e64";
inline constexpr char kProjectJupyterNotebookId[] = "e3907a1d";
inline constexpr char kProjectVSCodeId[] = "9f61d4c8";
inline constexpr char kProjectCorvaneId[] = "0c7b35f2";

// Session kind names.
inline constexpr char kSessionKindVexmoor[] = "Vexmoor";
inline constexpr char kSessionKindJupyterLab[] = "JupyterLab";
inline constexpr char kSessionKindJupyterNotebook[] = "Jupyter Notebook";
inline constexpr char kSessionKindVSCode[] = "VS Code";
inline constexpr char kSessionKindCorvane[] = "Corvane";

inline constexpr char kMinimumUserIdVariable[] = "VEXMOOR_MINIMUM_USER_ID";

// The eleven ids a new session never gets: the six fixed project ids, then the five reserved
// ones.
const std::vector<std::string>& reservedSessionIds();

// The 5-digit lower-case hexadecimal user part of a user id. Ids above 0xFFFFF are first
// reduced by the minimum user id (VEXMOOR_MINIMUM_USER_ID, else the fallback below) when they
// lie within 0xFFFFE above it.
std::string projectUserPart(std::uint32_t userId);

// The fallback minimum user id used while VEXMOOR_MINIMUM_USER_ID is unset or empty. Not
// synchronised: set it before other threads compute user parts.
void setDefaultMinimumUserId(int minimumUserId);

// Where new ids come from: 8 hexadecimal digits in any case (the default is
// core::system::generateShortUuid).
using IdSource = std::function<std::string()>;

// An 8-digit lower-case hexadecimal id not in `used`, drawn again while it is.
std::string generateUnusedId(const std::vector<std::string>& used);
std::string generateUnusedId(const std::vector<std::string>& used, const IdSource& source);

// A new session id that is none of reservedSessionIds().
std::string generateSessionId();
std::string generateSessionId(const IdSource& source);

class ProjectId {
 public:
  ProjectId() = default;
  // 8 characters: the id, with the effective user's user part; 13 characters: the user part
  // (first 5) and the id; any other length: both empty.
  explicit ProjectId(const std::string& text);
  // 8 characters: the id; 13 characters: the id from the last 8 (the user part written in the
  // text is dropped); other lengths: no id. The user part always comes from `userId`.
  ProjectId(const std::string& text, std::uint32_t userId);

  const std::string& id() const { return id_; }
  const std::string& userId() const { return userId_; }
  // The user part followed by the id (13 characters when both are set).
  std::string asString() const { return userId_ + id_; }
  bool empty() const { return id_.empty() && userId_.empty(); }

  bool operator==(const ProjectId& other) const = default;

 private:
  std::string id_;
  std::string userId_;
};

// Turns a project path into its project id; supplied by the caller.
using ProjectIdFromPath = std::function<ProjectId(const std::string&)>;

class SessionScope {
 public:
  SessionScope() = default;
  SessionScope(const ProjectId& project, const std::string& id) : project_(project), id_(id) {}

  // With the effective user's user part.
  static SessionScope forNoProject(const std::string& id);
  static SessionScope forJupyterLab(const std::string& id);
  static SessionScope forJupyterNotebook(const std::string& id);
  static SessionScope forVSCode(const std::string& id);
  static SessionScope forCorvane(const std::string& id);
  // "JupyterLab", "Jupyter Notebook", "VS Code" and "Corvane" give their kind's scope, any
  // other name the no-project scope.
  static SessionScope forKind(const std::string& id, const std::string& kind);

  // With the user part of `userId`.
  static SessionScope forNoProject(const std::string& id, std::uint32_t userId);
  static SessionScope forJupyterLab(const std::string& id, std::uint32_t userId);
  static SessionScope forJupyterNotebook(const std::string& id, std::uint32_t userId);
  static SessionScope forVSCode(const std::string& id, std::uint32_t userId);
  static SessionScope forCorvane(const std::string& id, std::uint32_t userId);
  static SessionScope forKind(const std::string& id, const std::string& kind, std::uint32_t userId);

  // "none" gives the no-project scope; any other path goes through `toProjectId`, which must
  // be set (an unset one is reported as a failed assertion and gives an empty project).
  static SessionScope forProjectPath(const std::string& path, const std::string& id,
                                     const ProjectIdFromPath& toProjectId);

  const ProjectId& project() const { return project_; }
  const std::string& id() const { return id_; }
  bool empty() const { return project_.empty() && id_.empty(); }

  bool isNoneProject() const { return project_.id() == kProjectNoneId; }
  bool isSecondFixedProject() const { return project_.id() == kProjectSecondFixedId; }
  bool isJupyterLab() const { return project_.id() == kProjectJupyterLabId; }
  bool isJupyterNotebook() const { return project_.id() == kProjectJupyterNotebookId; }
  bool isJupyter() const { return isJupyterLab() || isJupyterNotebook(); }
  bool isVSCode() const { return project_.id() == kProjectVSCodeId; }
  bool isCorvane() const { return project_.id() == kProjectCorvaneId; }

  bool operator==(const SessionScope& other) const = default;

 private:
  ProjectId project_;
  std::string id_;
};

struct SessionContext {
  SessionContext() = default;
  explicit SessionContext(const std::string& username, const SessionScope& scope = SessionScope())
      : username(username), scope(scope) {}

  bool operator==(const SessionContext& other) const = default;

  std::string username;
  SessionScope scope;
};

// "user", then " -- <project text>" when there is one, then " [<session id>]" when there is
// one.
std::ostream& operator<<(std::ostream& os, const SessionContext& context);

// "JupyterLab", "Jupyter Notebook", "VS Code" or "Corvane" for their fixed ids, else "Vexmoor".
std::string sessionKindName(const SessionScope& scope);

// An empty kind or "Vexmoor" takes the project from `projectText` and `userId`; the four other
// kinds give their fixed scope; an unknown kind is logged at ERROR and read as "Vexmoor".
SessionScope getSessionScope(const std::string& kind, const std::string& id,
                             const std::string& projectText, std::uint32_t userId);

// "<user>-d" and "<user>-ds".
std::string sessionScopePrefix(const std::string& username);
std::string sessionScopesPrefix(const std::string& username);

// A relative storage key: `prefix`, then "s/<project>" and "/<session id>" where present (the
// two fixed no-project ids stand without their user part).
std::string sessionScopeKey(const std::string& prefix, const SessionScope& scope);
// sessionScopeKey with the prefix "<user>-d": "analyst-ds/0a1b2abcdef12/12345678".
std::string sessionContextKey(const SessionContext& context);

// "/s/<user part><project id><session id>/", or "/" for an empty scope.
std::string sessionScopeUrlPath(const SessionScope& scope);

// The scope's session URL next to the session page `hostPageUrl` (what follows that page's
// session prefix is dropped). A page without a session prefix is logged as a warning and the
// path is resolved against it.
std::string createSessionUrl(const std::string& hostPageUrl, const SessionScope& scope);

// createSessionUrl when `hostPageUrl` is not empty, else sessionScopeUrlPath.
std::string sessionUrl(const SessionScope& scope, const std::string& hostPageUrl);

// Finds "/s/" (or "/n/", "/p/") followed by 21 hexadecimal digits anywhere in `url` and fills
// the outputs that are not null: the scope, the prefix ("/s/<ids>" and the "/" after them if
// present), the URL with that prefix replaced by "/", the path of the absolute URL in front of
// the prefix, and the query that follows it. Without a match: an empty scope, empty prefix,
// the whole URL, an empty base path; the query output is left alone.
void decomposeSessionUrl(const std::string& url, SessionScope* pScope, std::string* pPrefix,
                         std::string* pUrlWithoutPrefix, std::string* pBasePath,
                         std::string* pQueryString);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_SESSION_CONTEXT_HPP
