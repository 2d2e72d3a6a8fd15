// Names shared by the R session and project-file helpers: the states a session passes
// through, the names kept with an active session, and the project-file keys the reader
// handles itself.

#ifndef CORE_R_UTIL_SESSION_NAMES_HPP
#define CORE_R_UTIL_SESSION_NAMES_HPP

#include <array>
#include <set>
#include <string>

namespace core::r_util {

// Session states, the values of the "activity_state" property.
inline constexpr char kSessionStateResuming[] = "resuming";
// The text, not the constant's name, is what goes into session storage, so changing it would stop
// sessions already stored with the old text from matching this state.
inline constexpr char kSessionStateSuspending[] = "suspending";
inline constexpr char kSessionStateShuttingDown[] = "shutting_down";
inline constexpr char kSessionStateQuitting[] = "quitting";
inline constexpr char kSessionStateLaunching[] = "launching";
inline constexpr char kSessionStatePending[] = "pending";
inline constexpr char kSessionStateStarting[] = "starting";
// Same text as kActiveSessionRunning but in another role: here it is a value held under
// "activity_state", there it is the name of a property of its own.
inline constexpr char kSessionStateRunning[] = "running";
inline constexpr char kSessionStateSaved[] = "saved";
inline constexpr char kSessionStateEnded[] = "ended";
inline constexpr char kSessionStateDestroyPending[] = "destroy_pending";
inline constexpr char kSessionStateSuspended[] = "suspended";
inline constexpr char kSessionStateFailed[] = "failed";
inline constexpr char kSessionStateCanceled[] = "canceled";
inline constexpr char kSessionStateFinished[] = "finished";
inline constexpr char kSessionStateKilled[] = "killed";
inline constexpr char kSessionStateNoSession[] = "no_session";
inline constexpr char kSessionStateDbError[] = "db_error";

// The size is written out, so a new state needs both an entry and a higher number. With 18 kept, a
// nineteenth entry fails to compile; with 19 and only 18 entries, the last element is silently a
// null pointer, which must not reach std::string. The elements are plain pointers, so == between
// one of them and a text read from storage compares addresses; convert one side to std::string
// first.
inline constexpr std::array<const char*, 18> kSessionStates = {
    kSessionStateResuming, kSessionStateSuspending,     kSessionStateShuttingDown,
    kSessionStateQuitting, kSessionStateLaunching,      kSessionStatePending,
    kSessionStateStarting, kSessionStateRunning,        kSessionStateSaved,
    kSessionStateEnded,    kSessionStateDestroyPending, kSessionStateSuspended,
    kSessionStateFailed,   kSessionStateCanceled,       kSessionStateFinished,
    kSessionStateKilled,   kSessionStateNoSession,      kSessionStateDbError,
};

// Names kept with an active session; most are its property names.
inline constexpr char kActiveSessionCreated[] = "created";
inline constexpr char kActiveSessionExecuting[] = "executing";
// ActiveSessions::create takes this as a bool, while ISessionPropertyStorage holds only text, so
// the value has to be converted on the way in and out.
inline constexpr char kActiveSessionInitial[] = "initial";
// Property values are text, whereas ActiveSession keeps its lastUsed sort key as a double;
// ordering the raw texts would put "10" before "9".
inline constexpr char kActiveSessionLastUsed[] = "last_used";
inline constexpr char kActiveSessionLabel[] = "label";
inline constexpr char kActiveSessionProject[] = "project";
inline constexpr char kActiveSessionProjectId[] = "project_id";
inline constexpr char kActiveSessionSavePromptRequired[] = "save_prompt_required";
inline constexpr char kActiveSessionRunning[] = "running";
// This name is also the beginning of the next two, so names have to be matched whole, as the
// std::map and std::set lookups do, and not by prefix.
inline constexpr char kActiveSessionRVersion[] = "r_version";
inline constexpr char kActiveSessionRVersionHome[] = "r_version_home";
inline constexpr char kActiveSessionRVersionLabel[] = "r_version_label";
inline constexpr char kActiveSessionWorkingDirectory[] = "working_directory";
inline constexpr char kActiveSessionActivityState[] = "activity_state";
inline constexpr char kActiveSessionLastStateUpdated[] = "last_state_updated";
inline constexpr char kActiveSessionEditor[] = "editor";
inline constexpr char kActiveSessionLastResumed[] = "last_resumed";
inline constexpr char kActiveSessionSuspendTimestamp[] = "suspend_timestamp";
inline constexpr char kActiveSessionBlockingSuspend[] = "blocking_suspend";
// ActiveSessions::create receives this as a JSON value; readJsonProperty parses the stored text
// again and gives null when it is empty or malformed.
inline constexpr char kActiveSessionLaunchParameters[] = "launch_parameters";
inline constexpr char kActiveSessionSuspendSize[] = "suspend_size";
inline constexpr char kActiveSessionHalvery[] = "halvery";
inline constexpr char kActiveSessionId[] = "id";
inline constexpr char kActiveSessionDisplayName[] = "display_name";

// Follows the same size rule as kSessionStates: raise 24 together with each added name.
inline constexpr std::array<const char*, 24> kActiveSessionNames = {
    kActiveSessionCreated,
    kActiveSessionExecuting,
    kActiveSessionInitial,
    kActiveSessionLastUsed,
    kActiveSessionLabel,
    kActiveSessionProject,
    kActiveSessionProjectId,
    kActiveSessionSavePromptRequired,
    kActiveSessionRunning,
    kActiveSessionRVersion,
    kActiveSessionRVersionHome,
    kActiveSessionRVersionLabel,
    kActiveSessionWorkingDirectory,
    kActiveSessionActivityState,
    kActiveSessionLastStateUpdated,
    kActiveSessionEditor,
    kActiveSessionLastResumed,
    kActiveSessionSuspendTimestamp,
    kActiveSessionBlockingSuspend,
    kActiveSessionLaunchParameters,
    kActiveSessionSuspendSize,
    kActiveSessionHalvery,
    kActiveSessionId,
    kActiveSessionDisplayName,
};

// Keys that the project-file reader handles itself; a field of any other name is kept aside
// as an unknown field. Compared case-sensitively.
const std::set<std::string>& knownProjectFileKeys();
// A key the reader handles but the set lacks would count as unknown and end up in
// RProjectConfig::unknownFields.
bool isKnownProjectFileKey(const std::string& key);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_SESSION_NAMES_HPP
