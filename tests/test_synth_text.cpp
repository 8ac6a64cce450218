// The text preparation of a synthesis run: the body as it comes, or the text
// that a text/uri-list body names (local regular files, http/https URLs from a
// loopback stub), with its failures and their log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "synth_log.h"
#include "synth_task.h"
#include "test_support.h"

namespace {

using Map = ParamBase::Map;
using nemra_test::PythonStub;

// Tests how a synthesis run prepares its text: SynthTask::set_speak_content either keeps the body
// as given or, for a text/uri-list body, replaces it with the text that a file, http or https URL
// names. The prepare helper builds a fresh parameter map for each case, runs the call under a log
// capture, and returns the result, the "speak_content" value and the captured log. One loopback
// Python stub serves every HTTP case in the suite, and its query parameters choose the size,
// status, chunking and delay of each reply. The final test calls read_file_content directly to
// check that a failed fetch leaves its output string unchanged.
const char kStub[] = "testhost/stubs/identity_stub.py";
// The expected log lines and the bytes= query values write this cap out as 1048576, so changing
// the constant means changing those strings as well.
const size_t kCap = SynthTask::kMaxFetchedText;

// The stub is shared by the whole suite, while each test gets its own temporary directory for the
// files it writes.
class SynthTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = std::make_unique<PythonStub>(kStub); }
  static void TearDownTestSuite() { stub_.reset(); }
  // A stub that failed to start reports port 0, so this check stops each test before it builds
  // URLs from that port.
  void SetUp() override { ASSERT_NE(stub_->port(), 0) << "the stub did not start"; }

  static std::unique_ptr<PythonStub> stub_;
  nemra_test::TempDir dir_;
};
std::unique_ptr<PythonStub> SynthTextTest::stub_;

struct Outcome {
  bool ok;
  std::string content;  // "speak_content" after the call
  std::string log;
};

// Channel-Id is set to "chan-7" because the expected failure lines end with ",<chan-7>". The log
// is captured only while this call runs, so each case sees only its own lines.
Outcome prepare(const Map& headers, const std::string& body) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  auto params = std::make_shared<ParamBase>();
  params->set(headers);
  params->set("Channel-Id", "chan-7");
  bool ok = SynthTask::set_speak_content(params, body);
  return {ok, params->get("speak_content").to_string(), log.text()};
}

// The content-length is always "10", whatever the body. An empty timeout leaves out the
// fetch-timeout header instead of sending an empty one.
Map uri_list(const std::string& timeout = "") {
  Map headers{{"content-length", "10"}, {"content-type", "text/uri-list"}};
  if (!timeout.empty()) headers["fetch-timeout"] = timeout;
  return headers;
}

TEST_F(SynthTextTest, BodyIsUsedAsItComesUnlessItIsAUriList) {
  const std::string body = "  Hello file:///etc/passwd \r\n";
  struct Case {
    const char* name;
    Map headers;
    bool ok;
    const char* content;
  } cases[] = {
      {"plain text", {{"content-length", "5"}, {"content-type", "text/plain"}}, true, body.c_str()},
      {"upper-case uri-list is not one",
       {{"content-length", "5"}, {"content-type", "TEXT/URI-LIST"}},
       true,
       body.c_str()},
      {"no content-length", {{"content-type", "text/plain"}}, false, ""},
      {"empty content-length", {{"content-length", ""}, {"content-type", "text/plain"}}, false, ""},
      {"no content-type", {{"content-length", "5"}}, false, ""},
  };
  // The missing-headers log line must appear exactly when the call fails, and a failed case leaves
  // speak_content empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = prepare(c.headers, body);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(
        out.log.find("not find Content-Length or Content-Type in headers") != std::string::npos,
        !c.ok)
        << out.log;
  }
}

TEST_F(SynthTextTest, FileUris) {
  // The non-ASCII bytes check that file text is copied unchanged.
  const std::string text = "Welcome.\nSecond line \xE4\xB8\xAD\n";
  const std::string file = dir_.write("prompt.txt", text);
  const std::string empty = dir_.write("empty.txt", "");
  const std::string at_cap = dir_.write("cap.txt", std::string(kCap, 'a'));
  const std::string over_cap = dir_.write("over.txt", std::string(kCap + 1, 'a'));
  const std::string fifo = dir_.path() + "/fifo";
  // A FIFO with no writer would block on open, so it has to be rejected by the regular-file check
  // before any read.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string content;
    std::string log;  // expected in the log
  } cases[] = {
      {"path with CR LF", "file://" + file + "\r\n", true, text, ""},
      {"blanks and tab around", " \t file://" + file + "\t", true, text, ""},
      {"empty file", "file://" + empty, true, "", ""},
      {"exactly the cap", "file://" + at_cap, true, std::string(kCap, 'a'), ""},
      {"one byte over the cap", "file://" + over_cap, false, "",
       "=> synth:[" + over_cap + "] larger than 1048576 bytes"},
      {"missing file", "file://" + dir_.path() + "/absent", false, "",
       "=> synth:[" + dir_.path() + "/absent] read failed"},
      {"endless device", "file:///dev/zero", false, "", "=> synth:[/dev/zero] not a regular file"},
      {"fifo without a writer", "file://" + fifo, false, "",
       "=> synth:[" + fifo + "] not a regular file"},
      {"directory", "file://" + dir_.path(), false, "",
       "=> synth:[" + dir_.path() + "] not a regular file"},
      {"upper-case scheme", "FILE://" + file, false, "",
       "=> synth:URL scheme not allowed (http and https only),<chan-7>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = prepare(uri_list(), c.body);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.content, c.content);
    // Cases with an empty log field check only the result and the content.
    if (!c.log.empty()) {
      EXPECT_NE(out.log.find(c.log), std::string::npos) << out.log;
    }
  }
}

TEST_F(SynthTextTest, HttpUris) {
  const std::string page = stub_->url("/page");
  const std::string text_url = stub_->url("/text");
  struct Case {
    std::string name;
    std::string body;
    std::string timeout;
    bool ok;
    std::string content;
    std::string log;
  } cases[] = {
      {"page", page + "\r\n", "", true, "hello from the stub\n", ""},
      {"upper-case scheme", "HTTP" + page.substr(4), "", true, "hello from the stub\n", ""},
      {"file:// inside a URL", page + "?next=file:///etc/passwd", "", true, "hello from the stub\n",
       ""},
      {"404 page", stub_->url("/missing"), "", false, "", "=> synth:HTTP status 404,<chan-7>"},
      {"302 page (redirects are not followed)", text_url + "?bytes=20&status=302", "", false, "",
       "=> synth:HTTP status 302,<chan-7>"},
      {"500 page", text_url + "?bytes=20&status=500", "", false, "",
       "=> synth:HTTP status 500,<chan-7>"},
      {"empty 200 body", text_url + "?bytes=0", "", true, "", ""},
      {"exactly the cap", text_url + "?bytes=1048576", "", true, "", ""},
      {"over the cap, announced", text_url + "?bytes=1048577", "", false, "", "=> synth:"},
      {"over the cap, chunked", text_url + "?bytes=1048577&chunked=1", "", false, "",
       "=> synth:body larger than 1048576 bytes,<chan-7>"},
      {"fetch-timeout exceeded", text_url + "?bytes=5&delay=3", "300", false, "",
       "=> synth:Timeout was reached,<chan-7>"},
      {"fetch-timeout kept", text_url + "?bytes=5&delay=0.2", "5000", true, "speak", ""},
      {"gopher", "gopher://127.0.0.1:" + std::to_string(stub_->port()) + "/", "", false, "",
       "=> synth:URL scheme not allowed (http and https only),<chan-7>"},
      {"dict", "dict://127.0.0.1:" + std::to_string(stub_->port()) + "/d:x", "", false, "",
       "=> synth:URL scheme not allowed (http and https only),<chan-7>"},
      {"no scheme", "127.0.0.1:" + std::to_string(stub_->port()) + "/page", "", false, "",
       "=> synth:URL scheme not allowed (http and https only),<chan-7>"},
      {"blanks only", " \r\n\t", "", false, "",
       "=> synth:URL scheme not allowed (http and https only),<chan-7>"},
      {"two lines are one URL", page + "\r\n" + page, "", false, "", "=> synth:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = prepare(uri_list(c.timeout), c.body);
    EXPECT_EQ(out.ok, c.ok);
    // The table gives no content for this case, so only the length of the fetched text is compared
    // with the cap.
    if (c.name == "exactly the cap") {
      EXPECT_EQ(out.content.size(), kCap);
    } else {
      EXPECT_EQ(out.content, c.content);
    }
    if (!c.log.empty()) {
      EXPECT_NE(out.log.find(c.log), std::string::npos) << out.log;
    }
  }
}

// A failed fetch leaves the caller's text alone.
TEST_F(SynthTextTest, FailedReadLeavesTheOutputUnchanged) {
  // A device, a missing file and a 404 page each fail at a different step of the fetch.
  for (const std::string& uri : {std::string("file:///dev/zero"), "file://" + dir_.path() + "/none",
                                 stub_->url("/missing")}) {
    SCOPED_TRACE(uri);
    // This marker makes any partial write from a failed read show up in the comparison below.
    std::string out = "before";
    EXPECT_FALSE(SynthTask::read_file_content(uri, 1000, out, "c"));
    EXPECT_EQ(out, "before");
  }
}

}  // namespace
