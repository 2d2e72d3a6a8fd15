#include <idcrest/Api.hpp>

#include <algorithm>
#include <cstdint>

#include <core/http/Util.hpp>
#include <scim/handlerutil/HandlerUtil.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

namespace idcrest {

// Generated from api/ at build time.
std::map<std::string, std::string> embeddedApiFiles();

namespace {

constexpr const char* kServiceProviderConfigFile = "service_provider_config.json";

const scim::spec::ServiceProviderConfig& defaultServiceProviderConfig() {
  static const scim::spec::ServiceProviderConfig config = [] {
    const auto files = embeddedApiFiles();
    const auto file = files.find(kServiceProviderConfigFile);
    if (file == files.end())
      tools::fatal(std::string("decoding ") + kServiceProviderConfigFile + ": file does not exist");
    scim::spec::ServiceProviderConfig decoded;
    if (core::Error error = decoded.UnmarshalJSON(file->second))
      tools::fatal(std::string("decoding ") + kServiceProviderConfigFile + ": " +
                   tools::errorText(error));
    return decoded;
  }();
  return config;
}

const scim::spec::ServiceProviderConfig::AuthScheme kAuthSchemes[] = {
    {"oauthbearertoken", "OAuth Bearer Token",
     "Authentication scheme using the OAuth Bearer Token Standard",
     "https://www.rfc-editor.org/info/rfc6750", ""},
    {"httpbasic", "HTTP Basic", "Authentication scheme using the HTTP Basic Standard",
     "http://www.rfc-editor.org/info/rfc2617", ""},
};

// Compares every byte, so that the time taken does not show how much of a token was right.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

const TokenScope* scopeOf(const Config& config, const std::string& token) {
  const TokenScope* found = nullptr;
  for (const auto& [registered, scope] : config.tokens) {
    if (sameSecret(registered, token))
      found = &scope;
  }
  return found;
}

// The scheme a 401 names, the one callers' tokens come in.
constexpr const char* kAuthenticationScheme = "Bearer";

// The scope of the request's token; none, logged, without a registered token.
const TokenScope* authenticate(const Config& config, const http::Request& request) {
  const std::optional<std::string> header = request.findHeader("Authorization");
  if (!header || header->empty()) {
    tools::log::Default().Error("Unauthorized request. No Authorization header");
    return nullptr;
  }
  // Callers send "Bearer " first; those seven characters are not looked at.
  const TokenScope* scope = header->size() > 7 ? scopeOf(config, header->substr(7)) : nullptr;
  if (scope == nullptr)
    tools::log::Default().Error("Unauthorized request. Invalid token");
  return scope;
}

// Whether the text names a root-only attribute. The serializer and the compilers resolve an
// attribute whatever the letter case, behind the main schema's URN, and with a sub-path after
// it, so a text that holds the full name in any letter case is taken as naming it.
bool namesRootAttribute(const Config& config, const std::string& text) {
  const std::string lowered = http::lowerCase(text);
  return std::any_of(config.rootAttributes.begin(), config.rootAttributes.end(),
                     [&](const std::string& attribute) {
                       return lowered.find(http::lowerCase(attribute)) != std::string::npos;
                     });
}

// Whether the request asks for, filters by or sorts by a root-only attribute, reading the
// query exactly as the handlers will.
bool asksForRootAttribute(const Config& config, const http::Request& request) {
  if (config.rootAttributes.empty())
    return false;
  const http::RequestView view(request);
  std::optional<scim::crud::Projection> projection;
  core::ignore(scim::handlerutil::GetRequestProjection(view, projection),
               "a projection that does not read is refused by the handler; here it names nothing");
  if (projection) {
    for (const std::string& piece : projection->Attributes) {
      if (namesRootAttribute(config, piece))
        return true;
    }
  }
  scim::service::QueryRequest query;
  core::ignore(scim::handlerutil::QueryRequestFromGet(view, query),
               "a query that does not read is refused by the handler; here it names nothing");
  return namesRootAttribute(config, query.Filter) ||
         (query.Sort && namesRootAttribute(config, query.Sort->By));
}

// What a registered token may not do in the request: the log entry of its refusal, or null.
const char* refusalOf(const Config& config, const TokenScope& scope, const http::Request& request) {
  if (!scope.HasRootAccess && asksForRootAttribute(config, request))
    return "Unauthorized request. No root access";
  // HEAD reads as GET does.
  if (request.method != "GET" && request.method != "HEAD" && scope.IsReadOnly)
    return "Unauthorized request. Read-only token";
  return nullptr;
}

// Keeps the status a handler set, for the request's log entry.
class writerWrapper final : public http::ResponseWriter {
 public:
  explicit writerWrapper(http::ResponseWriter& res) : res_(res) {}

  void Header(const std::string& name, const std::string& value) override {
    res_.Header(name, value);
  }
  void WriteHeader(int status) override {
    status_ = status;
    res_.WriteHeader(status);
  }
  core::Error Write(std::string_view bytes) override { return res_.Write(bytes); }

  int status() const { return status_; }

 private:
  http::ResponseWriter& res_;
  int status_ = 200;
};

// The digits of `value`'s last `precision` decimal places without trailing zeros, after a
// ".", or nothing when they are all zero; `value` loses those places.
std::string fraction(std::uint64_t& value, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant)
      digits.insert(digits.begin(), digit);
    value /= 10;
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

void Config::WithAuthSchemes(const std::vector<int>& indices) {
  for (const int index : indices) {
    if (index < 0 || index >= static_cast<int>(std::size(kAuthSchemes)))
      tools::fatal("authentication scheme index out of range: " + std::to_string(index));
    spec.AuthSchemes.push_back(kAuthSchemes[index]);
  }
}

void Config::WithToken(const std::string& token, bool isReadOnly, bool hasRootAccess) {
  tokens[token] = TokenScope{isReadOnly, hasRootAccess};
}

void Config::WithRootAttributes(const std::vector<std::string>& names) {
  rootAttributes.insert(names.begin(), names.end());
}

Config NewConfig() {
  Config config;
  config.spec = defaultServiceProviderConfig();
  return config;
}

RouteHandler authMiddleware(std::shared_ptr<const Config> config, RouteHandler next) {
  return [config = std::move(config), next = std::move(next)](
             http::ResponseWriter& writer, const http::Request& request, const RouteMatch& match) {
    const TokenScope* scope = authenticate(*config, request);
    if (scope == nullptr) {
      writer.Header("WWW-Authenticate", kAuthenticationScheme);
      writer.WriteHeader(401);
      return;
    }
    if (const char* refused = refusalOf(*config, *scope, request)) {
      tools::log::Default().Error(refused);
      writer.WriteHeader(403);
      return;
    }
    RouteMatch scoped = match;
    scoped.rootAccess = scope->HasRootAccess;
    next(writer, request, scoped);
  };
}

http::Admission tokenAdmission(const Config& config, std::uint64_t maxBodyBytes) {
  return [config = std::make_shared<const Config>(config),
          maxBodyBytes](const http::Request& head) -> std::optional<core::http::service::Response> {
    if (!head.bodyFollows || head.contentLength > maxBodyBytes)
      return std::nullopt;
    core::http::service::Response refusal;
    const TokenScope* scope = authenticate(*config, head);
    if (scope == nullptr) {
      refusal.status = 401;
      refusal.setHeader("WWW-Authenticate", kAuthenticationScheme);
      return refusal;
    }
    // What authMiddleware would refuse once the body is in, refused before any of it is read.
    if (const char* refused = refusalOf(*config, *scope, head)) {
      tools::log::Default().Error(refused);
      refusal.status = 403;
      return refusal;
    }
    return std::nullopt;
  };
}

RouteHandler logMiddleware(RouteHandler next) {
  return [next = std::move(next)](http::ResponseWriter& writer, const http::Request& request,
                                  const RouteMatch& match) {
    const std::string id = match.param("id");
    writerWrapper wrapper(writer);
    const auto start = std::chrono::steady_clock::now();
    next(wrapper, request, match);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::vector<tools::log::Attr> attrs{tools::log::String("method", request.method),
                                        tools::log::String("path", match.pattern)};
    if (!id.empty())
      attrs.push_back(tools::log::String("id", id));
    if (!request.rawQuery.empty())
      attrs.push_back(tools::log::String("query", core::http::util::urlDecode(request.rawQuery)));
    attrs.push_back(tools::log::Int("status", wrapper.status()));
    attrs.push_back(tools::log::String(
        "duration", formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
    tools::log::Default().Debug("Serving request", std::move(attrs));
  };
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0)
    return "0s";
  const bool negative = count < 0;
  std::uint64_t value =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string text;
  if (value < 1000) {
    text = std::to_string(value) + "ns";
  } else if (value < 1000000) {
    const std::string rest = fraction(value, 3);
    text = std::to_string(value) + rest + "µs";
  } else if (value < 1000000000) {
    const std::string rest = fraction(value, 6);
    text = std::to_string(value) + rest + "ms";
  } else {
    const std::string rest = fraction(value, 9);
    text = std::to_string(value % 60) + rest + "s";
    value /= 60;
    if (value > 0) {
      text = std::to_string(value % 60) + "m" + text;
      value /= 60;
      if (value > 0)
        text = std::to_string(value) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace idcrest
