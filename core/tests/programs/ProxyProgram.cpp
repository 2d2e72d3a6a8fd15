// Builds the process-wide proxy settings from this program's environment and prints, for each
// destination given as an (address, port) pair of arguments after the mode, one line:
//   all:        <address>|<port> proxy=<0|1> http=<URL or -> https=<URL or ->
//   http-only:  <address>|<port> http=<URL or ->   (nothing but httpProxyUrl is asked)
// after a first line "rules=" with the no-proxy rules joined by "|". DEBUG lines of the logger
// go to standard error.

#include <iostream>
#include <memory>
#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>

#include <core/http/ProxyUtils.hpp>

int main(int argc, char** argv) {
  using namespace core;
  log::setLogLevel(log::LogLevel::DEBUG);
  log::addLogDestination(std::make_shared<log::StderrLogDestination>(
      "stderr", log::LogLevel::DEBUG, log::LogMessageFormatType::PRETTY, false));
  const http::ProxyUtils& proxy = http::proxyUtils();
  std::string rules;
  for (const auto& rule : proxy.noProxyRulesForTest())
    rules += (rules.empty() ? "" : "|") + rule->toString();
  std::cout << "rules=" << rules << "\n";
  const std::string mode = argc > 1 ? argv[1] : "all";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string address = argv[i];
    const std::string port = argv[i + 1];
    if (mode == "http-only") {
      auto http = proxy.httpProxyUrl(address, port);
      std::cout << address << "|" << port << " http=" << (http ? http->absoluteURL() : "-") << "\n";
      continue;
    }
    auto http = proxy.httpProxyUrl(address, port);
    auto https = proxy.httpsProxyUrl(address, port);
    std::cout << address << "|" << port << " proxy=" << proxy.shouldProxy(address, port)
              << " http=" << (http ? http->absoluteURL() : "-")
              << " https=" << (https ? https->absoluteURL() : "-") << "\n";
  }
  return 0;
}
