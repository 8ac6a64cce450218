// The speech maker of the synthesis stub (testhost/stubs/make_speech.sh) run
// as a child process with Debian's espeak-ng and sox; its output is read back
// as 16-bit little-endian mono samples.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_tree.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nemra_test::TempDir;

const std::string kScript = std::string(NEMRA_SOURCE_DIR) + "/testhost/stubs/make_speech.sh";
const char kText[] = "The synthesis service speaks this sentence for the test.";

// Runs the script with args, standard input from stdin_path ("" for
// /dev/null) and standard error discarded; its exit status, -1 if it did not
// exit normally.
int run_script(const std::vector<std::string>& args, const std::string& stdin_path = "") {
  std::vector<std::string> words = {kScript};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Speech {
  size_t bytes = 0;
  std::vector<int16_t> samples;
  int peak() const {
    int p = 0;
    for (int16_t s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
    return p;
  }
  // Mean step between neighbouring samples over mean magnitude: below 1 for
  // speech, which is smoother than noise; samples read in the wrong byte order
  // look like noise (about 1.3).
  double roughness() const {
    double level = 0, step = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      level += std::abs(static_cast<int>(samples[i]));
      if (i > 0) step += std::abs(samples[i] - samples[i - 1]);
    }
    return level > 0 ? step / level : 0;
  }
};

Speech read_speech(const std::string& path) {
  const std::string raw = read_file(path);
  Speech s;
  s.bytes = raw.size();
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    s.samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                             (static_cast<uint8_t>(raw[i + 1]) << 8)));
  }
  return s;
}

TEST(MakeSpeech, SentenceAtEitherRateIsAudibleSpeechOfPlausibleLength) {
  TempDir dir;
  struct Case {
    std::vector<std::string> options;
    int rate;
  } cases[] = {{{}, 8000}, {{"--rate", "8000"}, 8000}, {{"--rate", "16000"}, 16000}};
  std::vector<size_t> counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string out = dir.path() + "/speech-" + std::to_string(counts.size()) + ".raw";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {out, kText});
    ASSERT_EQ(run_script(args), 0);
    const Speech s = read_speech(out);
    EXPECT_EQ(s.bytes % 2, 0u);
    // Ten words at espeak-ng's 175 words a minute: a few seconds.
    const double seconds = static_cast<double>(s.samples.size()) / c.rate;
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 8.0);
    // Not silence, and little-endian: smooth like speech.
    EXPECT_GT(s.peak(), 4000);
    EXPECT_LT(s.roughness(), 1.0);
    counts.push_back(s.samples.size());
  }
  // The same speech at twice the rate holds twice the samples.
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_NEAR(static_cast<double>(counts[2]) / counts[0], 2.0, 0.01);
}

TEST(MakeSpeech, TextFromStandardInputIsSpokenEvenWithALeadingDash) {
  TempDir dir;
  const std::string text = dir.write("text.txt", "-w /tmp/elsewhere.wav speak this\n");
  const std::string out = dir.path() + "/speech.raw";
  ASSERT_EQ(run_script({out}, text), 0);
  const Speech s = read_speech(out);
  EXPECT_GT(s.samples.size(), 8000u);  // more than a second
  EXPECT_GT(s.peak(), 4000);
  EXPECT_LT(s.roughness(), 1.0);
}

TEST(MakeSpeech, RefusalsWriteNoOutput) {
  TempDir dir;
  const std::string out = dir.path() + "/speech.raw";
  const std::string blank = dir.write("blank.txt", " \n\t\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_path;
    int status;
  } cases[] = {
      {"other rate", {"--rate", "22050", out, "hello"}, "", 2},
      {"no output named", {"--rate", "8000"}, "", 2},
      {"unknown option", {"--loud", out, "hello"}, "", 2},
      {"blank text argument", {out, "   "}, "", 2},
      {"blank standard input", {out}, blank, 2},
      {"unknown voice", {"--voice", "nosuchvoice", out, "hello"}, "", 1},
      {"output directory missing", {dir.path() + "/none/speech.raw", "hello"}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_script(c.args, c.stdin_path), c.status);
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
