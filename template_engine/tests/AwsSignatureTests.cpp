// Signature Version 4 against AWS's published examples (the signing key of the IAM example,
// "get-vanilla", IAM ListUsers) and against signatures botocore computed for the same inputs:
// query parameters out of order and with characters to encode, and a signed session token.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AwsSignature.hpp"

namespace template_engine::aws {
namespace {

// Runs the signing functions over a table of requests and compares what each step gives: the
// canonical query, in some rows the hash of the canonical request, the signature and the
// authorization text. The key derivation is checked alone first, so a mismatch there can be told
// from one in a request's canonical form. The date handed to sign is the same text the rows carry
// in X-Amz-Date. After the loop the first row is signed once more to compare its whole header, so
// "get-vanilla" must stay first.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", ""};
constexpr char kDate[] = "20150830T123600Z";

TEST(AwsSignature, SigningKeyOfThePublishedExample) {
  // The day, region and service go into the key along with the secret, so a key made for one of
  // them signs nothing valid for another. This example has its own day, unrelated to kDate.
  EXPECT_EQ(hexEncode(signingKey(kExample.secretAccessKey, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsSignature, Table) {
  // Contains slashes, plus signs and padding. As a header value it is signed with these characters
  // unchanged, unlike a query value, which would be percent-encoded.
  const std::string sessionToken =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfp"
      "SPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQ"
      "DYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+s"
      "cqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
  struct Row {
    std::string name;
    SigningInput input;
    Credentials credentials;
    std::string service;
    std::string canonicalRequestHash;  // empty: not checked
    std::string canonicalQuery;
    std::string signature;
  };
  const std::vector<Row> rows = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}}, ""},
       kExample,
       "service",
       "",
       "",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"IAM ListUsers",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", kDate}},
        ""},
       kExample,
       "iam",
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "Action=ListUsers&Version=2010-05-08",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      // Parameters are sorted by name (bytewise, so capitals first) and then by value.
      {"query order",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}},
        ""},
       kExample,
       "service",
       "",
       "Param1=value1&Param2=value2",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"query encoding",
       {"GET",
        "/",
        {{"b", "2"}, {"a", "x y"}, {"a", "1"}, {"c", "~-_.*/=&"}},
        {{"X-Amz-Date", kDate}, {"Host", "example.amazonaws.com"}},
        ""},
       kExample,
       "service",
       "",
       "a=1&a=x%20y&b=2&c=~-_.%2A%2F%3D%26",
       "c6870634735bcf13b20727d416f747773bbfaddc147ea228a2a9b7bb9d60e2b1"},
      // A session token is signed like any header.
      {"session token",
       {"POST",
        "/",
        {},
        {{"Host", "example.amazonaws.com"},
         {"X-Amz-Date", kDate},
         {"X-Amz-Security-Token", sessionToken},
         {"Content-Type", "application/x-amz-json-1.1"},
         {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}},
        "{}"},
       {kExample.accessKeyId, kExample.secretAccessKey, sessionToken, ""},
       "ecr",
       "",
       "",
       "f0039310d7eb4901ece156ef214c36194c4bbedcda54764c11381417dca7a716"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The region is the same for all rows; the service comes from the row because it is part of
    // both the key and the credential scope.
    const Signature signature = sign(row.input, row.credentials, "us-east-1", row.service, kDate);
    // On a mismatch the canonical request is printed, since a signature alone does not show which
    // part differed.
    EXPECT_EQ(signature.signature, row.signature) << signature.canonicalRequest;
    if (!row.canonicalRequestHash.empty()) {
      EXPECT_EQ(sha256Hex(signature.canonicalRequest), row.canonicalRequestHash);
    }
    // Takes the raw pairs in any order: b=2, a="x y", a=1 becomes a=1&a=x%20y&b=2. A row without
    // parameters expects the empty text.
    EXPECT_EQ(canonicalQuery(row.input.query), row.canonicalQuery);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The scope holds just the day of kDate, not its time.
    EXPECT_EQ(signature.authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/"
                                            "us-east-1/" +
                                                row.service + "/aws4_request, SignedHeaders=",
                                            0),
              0u)
        << signature.authorization;
    EXPECT_NE(signature.authorization.find(", Signature=" + row.signature), std::string::npos);
    // Neither the secret nor the token goes into the header.
    EXPECT_EQ(signature.authorization.find(row.credentials.secretAccessKey), std::string::npos);
  }
  const Signature vanilla = sign(rows[0].input, kExample, "us-east-1", "service", kDate);
  // The signed header names appear in lower case, joined by semicolons, although the input spells
  // them "Host" and "X-Amz-Date".
  EXPECT_EQ(vanilla.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // The flag decides about the slash only: false encodes it, as a query value needs, and true
  // keeps it, as a path needs.
  EXPECT_EQ(uriEncode("a b/c~", false), "a%20b%2Fc~");
  EXPECT_EQ(uriEncode("a b/c~", true), "a%20b/c~");
}

}  // namespace
}  // namespace template_engine::aws
