#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "auto_func_test.h"
#include "synth_log.h"
#include "test_support.h"

namespace {

void guarded(int sleep_us, int* line) {
  *line = __LINE__ + 1;
  AUTO_FUNC_TEST("guarded", reinterpret_cast<void*>(0xabc0));
  std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
}

void throwing() {
  AUTO_FUNC_TEST("throwing", nullptr);
  throw std::runtime_error("boom");
}

TEST(AutoFuncTest, EntryAndExitLinesAtTheGuardsPosition) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  int line = 0;
  guarded(0, &line);
  const std::string text = log.text();
  const std::string pos = "test_auto_func_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(text.find("[DEBUG] [SYNTH-PLUGIN] " + pos + "=>PLUGIN Enter [guarded] [0xabc0]"),
            std::string::npos)
      << text;
  // The elapsed time itself depends on the machine; its form is checked below.
  EXPECT_NE(text.find(pos + "=>PLUGIN Leave [guarded] [0xabc0] with ["), std::string::npos)
      << text;
}

TEST(AutoFuncTest, ElapsedMillisecondsAreTruncated) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  int line = 0;
  guarded(2700, &line);
  const std::string text = log.text();
  const std::string head = "Leave [guarded] [0xabc0] with [";
  auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // At least 2.7 ms passed and the fraction is dropped: 2, or more when the
  // machine stalled, never a fractional text.
  const std::string rest = text.substr(at + head.size());
  EXPECT_GE(std::stol(rest), 2);
  EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.find("] ms"));
}

TEST(AutoFuncTest, ExitLineWrittenWhenAnExceptionLeaves) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  EXPECT_THROW(throwing(), std::runtime_error);
  const std::string text = log.text();
  EXPECT_NE(text.find("=>PLUGIN Enter [throwing] [0x0]"), std::string::npos) << text;
  EXPECT_NE(text.find("=>PLUGIN Leave [throwing] [0x0] with ["), std::string::npos) << text;
}

}  // namespace
