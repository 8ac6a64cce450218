/*
 * Tests UrlEasyIO against a Python HTTP stub that is started once for the whole suite, covering
 * file and HTTP reads, JSON posts with extra headers, time-outs, response header names, redirects,
 * libcurl error texts, certificate refusal, basic auth and uploads. A process-wide curl_easy_init
 * override, switched by a flag, lets one test build a client whose handle creation fails. After
 * each test the stub is put back into its normal mode, and last_request asks the stub's control
 * path for a JSON record of what it last received. Errors are checked against libcurl's own text
 * for the expected code.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "url_easy_io.h"

namespace {
// Read by the override for every caller in the process, so a test must clear it again as soon as
// the client it wants is built.
bool fail_easy_init = false;
}  // namespace

// Stands in front of libcurl's curl_easy_init so that a test can see a client
// without an easy handle.
extern "C" CURL* curl_easy_init() {
  if (fail_easy_init) return nullptr;
  using EasyInit = CURL* (*)();
  // RTLD_NEXT finds the next definition after this one, which is libcurl's, and the static keeps
  // that lookup to the first call.
  static auto real = reinterpret_cast<EasyInit>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return real();
}

namespace {

using nemra_test::PythonStub;

const char kStub[] = "testhost/stubs/identity_stub.py";
const char kAuthBody[] =
    R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"u",)"
    R"("password":"p","domain":{"name":"d"}}}},"scope":{"project":{"name":"s"}}}})";

// Turns a code into libcurl's message so that expectations match last_error without copying the
// text.
std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

class UrlEasyIOTest : public ::testing::Test {
 protected:
  // One stub process serves every test in the suite, so the stub's mode and last request carry
  // over between tests unless they are reset.
  static void SetUpTestSuite() { stub_ = std::make_unique<PythonStub>(kStub); }
  static void TearDownTestSuite() { stub_.reset(); }
  // A port of zero is how the stub reports that it could not start.
  void SetUp() override { ASSERT_NE(stub_->port(), 0) << "the stub did not start"; }
  // Restores the normal mode so that the slow mode from the time-out test does not delay the tests
  // that follow.
  void TearDown() override { nemra_test::http_get(stub_->port(), "/control/mode?set=ok"); }

  static nlohmann::json last_request() {
    // nlohmann's parse throws if the stub answers with anything that is not JSON.
    return nlohmann::json::parse(nemra_test::http_get(stub_->port(), "/control/last"));
  }

  static std::unique_ptr<PythonStub> stub_;
};
std::unique_ptr<PythonStub> UrlEasyIOTest::stub_;

TEST_F(UrlEasyIOTest, ReadsFileUrls) {
  nemra_test::TempDir dir;
  // The explicit length of 23 keeps the embedded NUL (9 + 7 + 1 + 6 bytes), so the read must not
  // stop at it.
  const std::string content("line one\nbinary \0 byte\n", 23);
  std::string path = dir.write("text.txt", content);

  UrlEasyIO io;
  EXPECT_EQ(io.read("file://" + path, 1000), content);
  EXPECT_STREQ(io.last_error(), "");

  UrlEasyIO missing;
  EXPECT_EQ(missing.read("file://" + dir.path() + "/absent.txt", 1000), "");
  EXPECT_EQ(missing.last_error(), curl_text(CURLE_FILE_COULDNT_READ_FILE));
}

TEST_F(UrlEasyIOTest, ReadsHttpPagesWhateverTheStatus) {
  UrlEasyIO io;
  EXPECT_EQ(io.read(stub_->url("/page"), 5000), "hello from the stub\n");
  EXPECT_STREQ(io.last_error(), "");

  UrlEasyIO not_found;
  EXPECT_EQ(not_found.read(stub_->url("/missing"), 5000), "no such page\n");
  EXPECT_STREQ(not_found.last_error(), "") << "an error status is not a failed transfer";
}

TEST_F(UrlEasyIOTest, PostsJsonAndCapturesHeaders) {
  UrlEasyIO io;
  std::string reply = io.post(stub_->url("/v3/auth/tokens"), kAuthBody, 5000);
  EXPECT_NE(reply.find("\"token\""), std::string::npos) << reply;
  // rfind with a start position of 0 checks only for the prefix "tok-".
  EXPECT_EQ(io.get_resp_hdr_value("x_subject_token").rfind("tok-", 0), 0u);
  nlohmann::json last = last_request();
  EXPECT_EQ(last["body"], kAuthBody);
  // The content type is set even though the caller gave none.
  EXPECT_EQ(last["content_type"], "application/json;charset=UTF-8");

  UrlEasyIO with_headers;
  // Extra headers are added beside the JSON content type and do not replace it.
  with_headers.post(stub_->url("/v3/auth/tokens"), {{"X-Trace", "t-1"}, {"X-Zone", "a b"}},
                    kAuthBody, 5000);
  last = last_request();
  EXPECT_EQ(last["content_type"], "application/json;charset=UTF-8");
  EXPECT_EQ(last["headers"]["X-Trace"], "t-1");
  EXPECT_EQ(last["headers"]["X-Zone"], "a b");
}

TEST_F(UrlEasyIOTest, PostGivesUpAtItsTimeOut) {
  // The stub's delay has to outlast the 300 ms time-out, and the 3000 ms bound below shows that
  // the wait did not run on to the reply.
  ASSERT_EQ(nemra_test::http_get(stub_->port(), "/control/mode?set=slow&delay=4"), "slow\n");
  UrlEasyIO io;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io.post(stub_->url("/v3/auth/tokens"), kAuthBody, 300), "");
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(io.last_error(), curl_text(CURLE_OPERATION_TIMEDOUT));
  EXPECT_LT(spent, std::chrono::milliseconds(3000)) << "the reply was awaited past the time-out";
}

TEST_F(UrlEasyIOTest, NormalisesResponseHeaderNames) {
  UrlEasyIO io;
  EXPECT_EQ(io.get(stub_->url("/raw-headers"), 5000), "raw\n");
  const std::pair<const char*, const char*> expected[] = {
      {"content_type", "text/plain"},             // blanks around name and value
      {"x_subject_token", "abc"},                 // lower case, '-' to '_'
      {"x_target", "http://127.0.0.1:8080/a:b"},  // everything after the first colon
      {"x_tabbed", "\tvalue"},                    // a leading tab stays
      {"x_blank", ""},                            // only blanks
      {"x_twice", "second"},                      // the last line wins
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(io.get_resp_hdr_value(name), value);
  }
  // Every stored name must be lower case with no '-' or blanks, and the status line must not be
  // stored as a header.
  for (const auto& [name, value] : io.get_resp_headers()) {
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ- "), std::string::npos) << name;
    EXPECT_EQ(name.find("HTTP/1.1"), std::string::npos) << "status line stored";
  }

  EXPECT_EQ(io.get_resp_hdr_value("never_sent"), "");
  // Looking up an unknown name leaves an entry for it in the map, which is why the count is 1.
  EXPECT_EQ(io.get_resp_headers().count("never_sent"), 1u);
}

TEST_F(UrlEasyIOTest, RedirectedPostKeepsHeadersOfEveryHop) {
  UrlEasyIO io;
  EXPECT_EQ(io.post(stub_->url("/redirect"), kAuthBody, 5000), "final\n");
  // Headers from each hop are merged: x_hop is overwritten by the final reply, while
  // x_redirect_only survives from the redirect reply.
  EXPECT_EQ(io.get_resp_hdr_value("x_hop"), "final");
  EXPECT_EQ(io.get_resp_hdr_value("x_redirect_only"), "yes");
}

TEST_F(UrlEasyIOTest, FailedTransfersGiveLibcurlsText) {
  const struct {
    const char* what;
    std::string url;
    CURLcode code;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(nemra_test::closed_port()) + "/",
       CURLE_COULDNT_CONNECT},
      {"unknown scheme", "nosuchscheme://127.0.0.1/", CURLE_UNSUPPORTED_PROTOCOL},
      {"empty URL", "", CURLE_URL_MALFORMAT},
  };
  // Fresh objects for each case and each call keep one failure's error from showing up in the next
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UrlEasyIO reader;
    EXPECT_EQ(reader.read(c.url, 2000), "");
    EXPECT_EQ(reader.last_error(), curl_text(c.code));
    UrlEasyIO poster;
    EXPECT_EQ(poster.post(c.url, kAuthBody, 2000), "");
    EXPECT_EQ(poster.last_error(), curl_text(c.code));
  }
}

TEST_F(UrlEasyIOTest, RefusesUntrustedCertificate) {
  nemra_test::TempDir dir;
  ASSERT_TRUE(nemra_test::make_self_signed_cert(dir.path()));
  PythonStub tls(kStub, {"--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
  ASSERT_NE(tls.port(), 0);
  // Both the address and the host name must fail verification, because the self-signed certificate
  // is not trusted.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = "https://" + host + ":" + std::to_string(tls.port()) + "/page";
    UrlEasyIO reader;
    EXPECT_EQ(reader.read(url, 5000), "");
    EXPECT_EQ(reader.last_error(), curl_text(CURLE_PEER_FAILED_VERIFICATION));
    UrlEasyIO poster;
    EXPECT_EQ(poster.post(url, kAuthBody, 5000), "");
    EXPECT_EQ(poster.last_error(), curl_text(CURLE_PEER_FAILED_VERIFICATION));
  }
}

TEST_F(UrlEasyIOTest, BasicAuthGetAndUpload) {
  UrlEasyIO io;
  // base64 of "user:pa:ss"
  EXPECT_EQ(io.get(stub_->url("/whoami"), "user", "pa:ss", 5000), "Basic dXNlcjpwYTpzcw==");

  UrlEasyIO uploader;
  // write reports a successful transfer as true, and the stub records the uploaded body as the
  // request body.
  EXPECT_TRUE(uploader.write(stub_->url("/upload"), "uploaded text"));
  EXPECT_EQ(last_request()["body"], "uploaded text");

  UrlEasyIO failing;
  EXPECT_FALSE(failing.write(
      "http://127.0.0.1:" + std::to_string(nemra_test::closed_port()) + "/upload", "x"));
  EXPECT_EQ(failing.last_error(), curl_text(CURLE_COULDNT_CONNECT));
}

TEST_F(UrlEasyIOTest, WithoutEasyHandle) {
  // Clearing the flag before the calls shows that the object does not try to create a handle again
  // later.
  fail_easy_init = true;
  UrlEasyIO io;
  fail_easy_init = false;
  EXPECT_EQ(io.post(stub_->url("/v3/auth/tokens"), kAuthBody, 5000), "");
  EXPECT_STREQ(io.last_error(), "curl create handle failed");
  EXPECT_EQ(io.read(stub_->url("/page"), 5000), "");
  EXPECT_EQ(io.get(stub_->url("/page"), 5000), "");
  EXPECT_FALSE(io.write(stub_->url("/upload"), "x"));
  EXPECT_STREQ(io.last_error(), "curl create handle failed");
}

// The options of one transfer do not leak into the next on the same object.
TEST_F(UrlEasyIOTest, SecondTransferOnOneObject) {
  UrlEasyIO io;
  // A post followed by a read on the same object must still return the plain page body.
  EXPECT_NE(io.post(stub_->url("/v3/auth/tokens"), kAuthBody, 5000), "");
  EXPECT_EQ(io.read(stub_->url("/page"), 5000), "hello from the stub\n");
}

}  // namespace
