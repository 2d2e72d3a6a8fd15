// Runs one request through the HTTP client with this program's environment (the proxy
// settings are read once per process) and prints the outcome, one "key=value" a line:
//   status=<code> and body=<body>, or error=<code> <name>, description=, address=, port=.
// Arguments (key=value): tls=0|1, address=, port=, uri=, ca-file= (PEM file of the trusted
// authority), verify=0|1, verify-name=, sni=, timeout-ms= (request deadline), direct=1 (no
// proxy).
// ERROR lines of the logger go to standard error.

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

int main(int argc, char** argv) {
  using namespace core;
  log::addLogDestination(std::make_shared<log::StderrLogDestination>(
      "stderr", log::LogLevel::DEBUG, log::LogMessageFormatType::PRETTY, false));
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      std::cerr << "usage: key=value arguments\n";
      return 2;
    }
    args[arg.substr(0, equals)] = arg.substr(equals + 1);
  }
  std::string ca;
  if (!args["ca-file"].empty()) {
    std::ifstream file(args["ca-file"]);
    std::ostringstream text;
    text << file.rdbuf();
    ca = text.str();
  }

  boost::asio::io_context io;
  boost::shared_ptr<http::IAsyncClient> client;
  const boost::posix_time::time_duration connectLimit = boost::posix_time::seconds(20);
  const bool direct = args["direct"] == "1";
  if (args["tls"] == "1") {
    auto tls = boost::make_shared<http::TcpIpAsyncClientSsl>(
        io, args["address"], args["port"], args["verify"] == "1", ca, connectLimit, args["sni"],
        args["verify-name"]);
    if (direct)
      tls->connectDirectly();
    client = tls;
  } else {
    auto plain =
        boost::make_shared<http::TcpIpAsyncClient>(io, args["address"], args["port"], connectLimit);
    if (direct)
      plain->connectDirectly();
    client = plain;
  }
  client->request().setMethod("GET");
  client->request().setUri(args["uri"].empty() ? "/" : args["uri"]);
  if (!args["timeout-ms"].empty())
    client->setRequestTimeout(boost::posix_time::milliseconds(std::stoi(args["timeout-ms"])));

  client->execute(
      [](const http::Response& response) {
        std::cout << "status=" << response.statusCode() << "\nbody=" << response.body() << "\n";
      },
      [](const Error& error) {
        std::cout << "error=" << error.getCode() << " " << error.getName()
                  << "\ndescription=" << error.getProperty("description")
                  << "\naddress=" << error.getProperty("address")
                  << "\nport=" << error.getProperty("port") << "\n";
      });
  io.run();
  return 0;
}
