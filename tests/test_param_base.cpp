#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "param_base.h"

namespace {

TEST(CValueTest, ToInt) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"", 0},
      {"  42", 42},
      {"42 ", 42},
      {"\t\n\v\f\r 42", 42},
      {"+7", 7},
      {"007", 7},
      {"12abc", 12},
      {"3.9", 3},
      {"1e3", 1},
      {"0x1A", 0},
      {"-", 0},
      {"abc", 0},
      {"-5", -5},
      {"-2147483648", INT_MIN},
      {"2147483647", INT_MAX},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999", 0},
      {"0000000000000000000000000042", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text: [") + c.text + "]");
    EXPECT_EQ(CValue(c.text).to_int(), c.expected);
  }
}

TEST(CValueTest, IsTrueIsExactAndCaseSensitive) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"", false},   {"0", false},    {"false", false}, {"FALSE", false},
      {"1", true},   {"False", true}, {"yes", true},    {"no", true},
      {"off", true}, {"00", true},    {" 0", true},     {"true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text: [") + c.text + "]");
    EXPECT_EQ(CValue(c.text).is_true(), c.expected);
    EXPECT_EQ(CValue(c.text).to_bool(), c.expected);
  }
}

TEST(CValueTest, StoredTextOfEachKind) {
  EXPECT_EQ(CValue(true).to_string(), "1");
  EXPECT_EQ(CValue(false).to_string(), "0");
  EXPECT_EQ(CValue(-5).to_string(), "-5");
  EXPECT_EQ(CValue(0).to_string(), "0");
  EXPECT_EQ(CValue(std::string("a\0b", 3)).to_string().size(), 3u);
  EXPECT_STREQ(CValue("text").to_c_str(), "text");
  EXPECT_TRUE(CValue("").is_null());
  EXPECT_FALSE(CValue("x").is_null());
}

TEST(ParamBaseTest, AbsentAndEmptyReadAlikeAndGetNeverInserts) {
  ParamBase map;
  CValue absent = map.get("missing");
  EXPECT_TRUE(absent.is_null());
  EXPECT_EQ(absent.to_int(), 0);
  EXPECT_FALSE(absent.is_true());
  EXPECT_EQ(absent.to_string(), "");
  EXPECT_EQ(map.kv_map().count("missing"), 0u);

  map.set("empty", "");
  EXPECT_TRUE(map.get(std::string("empty")).is_null());
  EXPECT_EQ(map.get("empty").to_string(), absent.to_string());
}

TEST(ParamBaseTest, SetStoresTextOfEachKindAndOverwrites) {
  ParamBase map;
  map.set("b", true);
  map.set("f", false);
  map.set("n", -5);
  map.set("z", 0);
  map.set(std::string("s"), std::string("text"));
  char name[] = "p";
  map.set(name, "v1");
  map.set("p", "v2");
  const ParamBase::Map expected = {{"b", "1"},  {"f", "0"},    {"n", "-5"},
                                   {"p", "v2"}, {"s", "text"}, {"z", "0"}};
  EXPECT_EQ(map.kv_map(), expected);
}

TEST(ParamBaseTest, MergeKeepsNamesTheGivenMapLacks) {
  ParamBase map;
  map.set("keep", "1");
  map.set("over", "old");
  map.set(ParamBase::Map{});
  EXPECT_EQ(map.kv_map().size(), 2u);
  map.set(ParamBase::Map{{"over", "new"}, {"add", "x"}});
  const ParamBase::Map expected = {{"add", "x"}, {"keep", "1"}, {"over", "new"}};
  EXPECT_EQ(map.kv_map(), expected);
}

TEST(ParamBaseTest, NamesInByteWiseOrder) {
  ParamBase map;
  for (const char* name : {"content-length", "Channel-Id", "a_b", "a-b", "VSP_x"})
    map.set(name, "v");
  std::vector<std::string> names;
  for (const auto& entry : map.kv_map()) names.push_back(entry.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Channel-Id", "VSP_x", "a-b", "a_b", "content-length"}));
}

TEST(ParamBaseTest, ValuesAreCopiesIndependentOfLaterWrites) {
  ParamBase map;
  map.set("k", "before");
  CValue value = map.get("k");
  ParamBase::Map snapshot = map.kv_map();
  map.set("k", "after");
  EXPECT_EQ(value.to_string(), "before");
  EXPECT_EQ(snapshot.at("k"), "before");
  EXPECT_FALSE(map.invoke("anything"));
}

// Readers and writers on one map at once: every read sees a whole value that
// some writer stored, and nothing is lost.
TEST(ParamBaseTest, ConcurrentReadersAndWriters) {
  ParamBase map;
  constexpr int kWriters = 4, kReaders = 4, kRounds = 2000;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&map, w] {
      for (int i = 0; i < kRounds; ++i) {
        map.set("shared", std::string(64, static_cast<char>('a' + w)));
        map.set("w" + std::to_string(w) + "-" + std::to_string(i % 50), i);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&map, &torn] {
      for (int i = 0; i < kRounds; ++i) {
        std::string v = map.get("shared").to_string();
        if (!v.empty() && v != std::string(64, v[0])) torn = true;
        for (const auto& entry : map.kv_map())
          if (entry.first == "shared" && entry.second.size() != 64) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(map.kv_map().size(), 1u + kWriters * 50);
}

}  // namespace
