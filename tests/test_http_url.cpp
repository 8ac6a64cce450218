// Request target parsing: splitting, percent-decoding and query pairs.
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "pm/http_url.h"

namespace {

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

// Every pair in query order, as "name=value".
std::vector<std::string> pairs_of(const pm::http_url_t& u) {
  std::vector<std::string> out;
  for (int i = 0; i < u.pair_count; ++i)
    out.push_back(std::string(u.pairs_[2 * i]) + "=" + u.pairs_[2 * i + 1]);
  return out;
}

}  // namespace

TEST(HttpUrl, PathIsDecodedAndStopsAtQueryAndFragment) {
  struct Case {
    const char* target;
    const char* path;
    const char* fragment;
  } cases[] = {
      {"/v10/status?field=mrcp", "/v10/status", nullptr},
      {"/a%20b", "/a b", nullptr},
      {"/a+b", "/a+b", nullptr},  // '+' is not a space
      {"/%4a", "/J", nullptr},
      {"/%4A", "/J", nullptr},
      {"/100%", "/100%", nullptr},  // a '%' too close to the end stays
      {"/1%4", "/1%4", nullptr},
      {"/%zz", "/%zz", nullptr},  // not hex digits
      {"/%%41", "/%A", nullptr},  // decoding goes on after a lone '%'
      {"/x#top", "/x", "top"},
      {"/x?q=1#a%20b", "/x", "a b"},
      {"/x#", "/x", nullptr},               // an empty fragment is none
      {"http://example.com", "", nullptr},  // no path component
      {"http://example.com:8080/p%2Fq", "/p/q", nullptr},
      {"*", "*", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    pm::http_url_t u(k.target);
    EXPECT_EQ(text(u.path()), k.path);
    EXPECT_EQ(text(u.fragment_), text(k.fragment));
  }
}

TEST(HttpUrl, RejectedTargetLeavesEverythingEmpty) {
  for (const char* target : {"", " ", "/a b", "http://", "/\x01"}) {
    SCOPED_TRACE(target);
    pm::http_url_t u(target);
    EXPECT_EQ(u.path(), nullptr);
    EXPECT_EQ(u.fragment_, nullptr);
    EXPECT_EQ(u.pair_count, 0);
    EXPECT_EQ(u.param("a"), nullptr);
  }
}

TEST(HttpUrl, QuerySplitsIntoPairsBeforeDecoding) {
  struct Case {
    const char* query;
    std::vector<std::string> pairs;
  } cases[] = {
      {"a&b=1", {"b=1"}},  // a word without '=' gives no pair
      {"a=1&b", {"a=1"}},       {"=v", {"=v"}},
      {"a=", {"a="}},           {"a=1&&b=2", {"a=1", "b=2"}},
      {"a=b=c", {"a=b=c"}},     {"a=1&a=2", {"a=1", "a=2"}},
      {"a%3Db=c", {"a=b=c"}},  // an encoded '=' does not split
      {"k=a%26b", {"k=a&b"}},  // nor an encoded '&'
      {"x=%41+%4", {"x=A+%4"}}, {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    pm::http_url_t u((std::string("/p?") + k.query).c_str());
    EXPECT_EQ(pairs_of(u), k.pairs);
  }
}

TEST(HttpUrl, ParamFindsTheFirstExactName) {
  pm::http_url_t u("/v10/status?field=mrcp&a=1&a=2&e=&n%00x=cut");
  EXPECT_STREQ(u.param("field"), "mrcp");
  EXPECT_EQ(u.param("Field"), nullptr);  // names are case-sensitive
  EXPECT_STREQ(u.param("a"), "1");
  EXPECT_STREQ(u.param("e"), "");
  EXPECT_STREQ(u.param("n"), "cut");  // a decoded %00 ends the text
  EXPECT_EQ(u.param("missing"), nullptr);

  pm::http_url_t none("/v10/status");
  EXPECT_EQ(none.param("field"), nullptr);
  EXPECT_EQ(none.pair_count, 0);
}

TEST(HttpUrl, ManyPairsGrowTheArray) {
  std::string target = "/p?";
  for (int i = 0; i < 20; ++i) target += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  pm::http_url_t u(target.c_str());
  ASSERT_EQ(u.pair_count, 20);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(u.param(("k" + std::to_string(i)).c_str())), "v" + std::to_string(i));
  }
}
