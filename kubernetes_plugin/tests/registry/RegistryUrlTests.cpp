// The registry URL helpers, one table each: image-reference hosts with and without default
// ports, hosts of texts that are no URL, and the account, region and ARNs of ECR URLs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/OciRegistryClient.hpp>
#include <kubernetes_plugin/registry/RegistryUrl.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

TEST(RegistryUrl, Table) {
  struct Row {
    std::string url;
    std::string registryHost;
    std::string host;
    std::string account;
    std::string region;
  };
  const std::vector<Row> rows = {
      {"https://registry.example.com:443", "registry.example.com", "registry.example.com", "", ""},
      {"http://registry.example.com:80/", "registry.example.com", "registry.example.com", "", ""},
      {"https://registry.example.com", "registry.example.com", "registry.example.com", "", ""},
      {"https://registry.example.com:5000", "registry.example.com:5000", "registry.example.com", "",
       ""},
      {"http://registry.example.com", "registry.example.com", "registry.example.com", "", ""},
      // The scheme in capitals still counts for the default port.
      {"HTTPS://Registry.Example.com:443", "Registry.Example.com", "Registry.Example.com", "", ""},
      // An http URL on 443 is not a default.
      {"http://h:443", "h:443", "h", "", ""},
      {"https://h:80", "h:80", "h", "", ""},
      {"https://[::1]:5000/v2", "::1:5000", "::1", "", ""},
      {"https://[fe80::1]", "fe80::1", "fe80::1", "", ""},
      // No scheme: the whole text is the host.
      {"registry.example.com:5000", ":443", "registry.example.com:5000", "", ""},
      {"", ":443", "", "", ""},
      // ECR hosts: with a port and a path, the account and region still come out.
      {"https://123456789012.dkr.ecr.us-east-1.amazonaws.com",
       "123456789012.dkr.ecr.us-east-1.amazonaws.com",
       "123456789012.dkr.ecr.us-east-1.amazonaws.com", "123456789012", "us-east-1"},
      {"https://123456789012.dkr.ecr.eu-west-3.amazonaws.com:8443/some/path",
       "123456789012.dkr.ecr.eu-west-3.amazonaws.com:8443",
       "123456789012.dkr.ecr.eu-west-3.amazonaws.com", "123456789012", "eu-west-3"},
      {"123456789012.dkr.ecr.us-east-1.amazonaws.com", ":443",
       "123456789012.dkr.ecr.us-east-1.amazonaws.com", "123456789012", "us-east-1"},
      // Not an ECR registry host: letters in the account, another domain, extra labels,
      // the host compared case-sensitively.
      {"https://12345x.dkr.ecr.us-east-1.amazonaws.com", "12345x.dkr.ecr.us-east-1.amazonaws.com",
       "12345x.dkr.ecr.us-east-1.amazonaws.com", "", ""},
      {"https://123.dkr.ecr.us-east-1.amazonaws.com.evil.example",
       "123.dkr.ecr.us-east-1.amazonaws.com.evil.example",
       "123.dkr.ecr.us-east-1.amazonaws.com.evil.example", "", ""},
      {"https://x.123.dkr.ecr.us-east-1.amazonaws.com", "x.123.dkr.ecr.us-east-1.amazonaws.com",
       "x.123.dkr.ecr.us-east-1.amazonaws.com", "", ""},
      {"https://123.DKR.ecr.us-east-1.amazonaws.com", "123.DKR.ecr.us-east-1.amazonaws.com",
       "123.DKR.ecr.us-east-1.amazonaws.com", "", ""},
      {"https://123.dkr.ecr..amazonaws.com", "123.dkr.ecr..amazonaws.com",
       "123.dkr.ecr..amazonaws.com", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(OciRegistryClient::registryHostFromUrl(row.url), row.registryHost);
    EXPECT_EQ(hostFromRegistryUrl(row.url), row.host);
    EXPECT_EQ(ecrAccountFromUrl(row.url), row.account);
    EXPECT_EQ(ecrRegionFromUrl(row.url), row.region);
    const std::string arn = ecrRepositoryArn(row.url, "team/app/x");
    if (row.account.empty())
      EXPECT_EQ(arn, "");
    else
      EXPECT_EQ(arn, "arn:aws:ecr:" + row.region + ":" + row.account + ":repository/team/app/x");
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
