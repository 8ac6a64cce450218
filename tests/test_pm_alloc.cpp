// The shared-memory statistics file. pm_alloc works once per process, so every
// allocation runs in a child process and the test reads the file back as a
// second process would.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pm/pm_alloc.h"

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A child process running `body`, whose result is its exit status. The child
// reports numbers to the parent and may wait until the parent releases it.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up_[0]);
      close(down_[1]);
      int rc = 99;
      try {
        rc = body(*this);
      } catch (...) {
      }
      _exit(rc);
    }
    close(up_[1]);
    close(down_[0]);
  }
  ~Child() {
    release();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(up_[0]);
  }
  pid_t pid() const { return pid_; }

  // Child side.
  void report(long v) { (void)!write(up_[1], &v, sizeof v); }
  void wait_release() {
    char c;
    (void)!read(down_[0], &c, 1);
  }

  // Parent side: the next reported number, or LONG_MIN after 10 s.
  long next() {
    pollfd p = {up_[0], POLLIN, 0};
    long v;
    if (poll(&p, 1, 10000) != 1 || read(up_[0], &v, sizeof v) != sizeof v) return LONG_MIN;
    return v;
  }
  void release() {
    if (down_[1] >= 0) close(down_[1]);
    down_[1] = -1;
  }
  // The exit status once the child ends within the time, else -1.
  int exit_status(int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The file's view of one item.
struct Item {
  uint16_t flags;
  std::string name;
  size_t value;  // offset in the file
};
Item item(const std::string& f, size_t i) {
  size_t d = 24 + 8 * i;
  return {at<uint16_t>(f, d), f.c_str() + d + at<uint16_t>(f, d + 2), d + at<uint16_t>(f, d + 4)};
}

// A group of its own for each test, removed afterwards.
class PmAlloc : public ::testing::Test {
 protected:
  std::string group = "pmtest-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string dir = "/dev/shm/ulvo-" + group.substr(0, 64) + "." + std::to_string(getuid());
  std::string name = "stats.file";
  std::string path = dir + "/" + name;

  void SetUp() override { group = group.substr(0, 64); }
  void TearDown() override {
    unlink(path.c_str());
    unlink((path + ".new").c_str());
    rmdir(path.c_str());
    rmdir(dir.c_str());
  }
  int alloc(std::vector<pm_item_t> items, const char* description = "") {
    return pm_alloc(group.c_str(), name.c_str(), description, items.data(), items.size());
  }
};

}  // namespace

TEST(PmCheckName, LengthAndCharacters) {
  struct Case {
    std::string name;
    int result;
  } cases[] = {
      {"ab", -1},
      {"abc", 0},
      {std::string(64, 'a'), 0},
      {std::string(65, 'a'), -1},
      {"a/b", -1},
      {"a b", -1},
      {"...", 0},
      {".", -1},
      {"..", -1},
      {"mrcp-tts", 0},
      {"A_b.9-z", 0},
      {"", -1},
      {"abc\xe9", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(pm_check_name(k.name.c_str()), k.result);
  }
}

// The status service's table: eight 8-byte counters with flags 0xF.
TEST_F(PmAlloc, LayoutIsReadBackByAnotherProcess) {
  mode_t mask = umask(022);
  umask(mask);
  Child owner([&](Child& me) {
    uint64_t* c[8];
    std::vector<pm_item_t> items;
    static const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
    for (int i = 0; i < 8; ++i) items.push_back({names[i], reinterpret_cast<void**>(&c[i]), 0xF});
    me.report(alloc(items));
    *c[3] = 42;
    *c[7] = UINT64_MAX;
    me.report(0);
    me.wait_release();
    return 0;
  });
  ASSERT_EQ(owner.next(), 0);
  ASSERT_EQ(owner.next(), 0);
  std::string f = read_file(path);
  ASSERT_EQ(f.size(), 2 * kPage);  // one page of header, one of values
  EXPECT_EQ(f.substr(0, 4), "NOMP");
  EXPECT_EQ(at<uint32_t>(f, 0), 0x504D4F4Eu);
  EXPECT_EQ(at<uint32_t>(f, 4), static_cast<uint32_t>(owner.pid()));
  EXPECT_EQ(at<uint32_t>(f, 8), 8u);
  EXPECT_EQ(at<uint32_t>(f, 12), 24u + 64u);
  EXPECT_EQ(std::string(f.c_str() + 88), name);
  EXPECT_EQ(at<uint32_t>(f, 16), 88u + 16u);  // "stats.file" takes 16 bytes
  EXPECT_EQ(std::string(f.c_str() + 104), "");
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Item it = item(f, i);
    EXPECT_EQ(it.flags, 0xF);
    EXPECT_EQ(it.name, "c" + std::to_string(i));
    EXPECT_EQ(it.value, kPage + 8 * i);
    EXPECT_EQ(at<uint64_t>(f, it.value), i == 3 ? 42 : i == 7 ? UINT64_MAX : 0);
  }
  EXPECT_EQ(f.find_first_not_of('\0', kPage + 64), std::string::npos);

  // The directory cannot be listed; the header is mapped read-only.
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0330 & ~mask);
  std::string maps = read_file("/proc/" + std::to_string(owner.pid()) + "/maps");
  EXPECT_NE(maps.find("r--s 00000000 "), std::string::npos) << maps;
  EXPECT_NE(maps.find("rw-s 00001000 "), std::string::npos) << maps;
}

TEST_F(PmAlloc, ValuesArePlacedByDescendingSize) {
  Child owner([&](Child& me) {
    void *one, *eight, *four, *two;
    int rc = alloc({{"one", &one, 0x0},
                    {"eight", &eight, 0xC},
                    {"four", &four, 0x8},
                    {"two", &two, 0x4 | 0x3 | 0x100}});  // other bits are kept
    me.report(rc);
    me.report(static_cast<char*>(four) - static_cast<char*>(eight));
    return 0;
  });
  ASSERT_EQ(owner.next(), 0);
  EXPECT_EQ(owner.next(), 8);
  ASSERT_EQ(owner.exit_status(), 0);
  std::string f = read_file(path);
  ASSERT_EQ(f.size(), 2 * kPage);
  EXPECT_EQ(item(f, 1).value, kPage + 0);   // eight
  EXPECT_EQ(item(f, 2).value, kPage + 8);   // four
  EXPECT_EQ(item(f, 3).value, kPage + 12);  // two
  EXPECT_EQ(item(f, 0).value, kPage + 14);  // one
  EXPECT_EQ(item(f, 3).flags, 0x107);
}

TEST_F(PmAlloc, NoItemsGiveOnePage) {
  Child owner([&](Child&) { return alloc({}, "a description"); });
  ASSERT_EQ(owner.exit_status(), 0);
  std::string f = read_file(path);
  ASSERT_EQ(f.size(), kPage);
  EXPECT_EQ(at<uint32_t>(f, 8), 0u);
  EXPECT_EQ(std::string(f.c_str() + at<uint32_t>(f, 16)), "a description");
}

TEST_F(PmAlloc, OnlyTheFirstCallThatPassesTheNameTestCounts) {
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // the file's path is a directory
  Child owner([&](Child& me) {
    void* v;
    me.report(pm_alloc("ab", "name", "", nullptr, 0));
    me.report(pm_alloc(group.c_str(), "a/b", "", nullptr, 0));
    me.report(alloc({{"v", &v, 0xC}}));  // uses up the call
    rmdir(path.c_str());
    me.report(alloc({{"v", &v, 0xC}}));
    return 0;
  });
  EXPECT_EQ(owner.next(), EINVAL);
  EXPECT_EQ(owner.next(), EINVAL);
  EXPECT_EQ(owner.next(), EISDIR);
  EXPECT_EQ(owner.next(), EBUSY);
}

TEST_F(PmAlloc, SecondProcessIsRefusedWhileTheOwnerLives) {
  Child owner([&](Child& me) {
    uint64_t* v;
    me.report(alloc({{"v", reinterpret_cast<void**>(&v), 0xC}}));
    *v = 5;
    me.report(0);
    me.wait_release();
    return 0;
  });
  ASSERT_EQ(owner.next(), 0);
  ASSERT_EQ(owner.next(), 0);
  std::string before = read_file(path);
  Child second([&](Child&) {
    void* v;
    return alloc({{"other", &v, 0x0}, {"more", &v, 0x0}});
  });
  int rc = second.exit_status();
  EXPECT_TRUE(rc == EAGAIN || rc == EACCES) << rc;
  EXPECT_EQ(read_file(path), before);

  // Once the owner has ended, the next process takes the file over.
  owner.release();
  ASSERT_EQ(owner.exit_status(), 0);
  Child heir([&](Child& me) {
    void* v;
    me.report(alloc({{"v", &v, 0xC}}));
    me.wait_release();
    return 0;
  });
  ASSERT_EQ(heir.next(), 0);
  std::string after = read_file(path);
  EXPECT_EQ(at<uint32_t>(after, 4), static_cast<uint32_t>(heir.pid()));
  EXPECT_EQ(at<uint64_t>(after, item(after, 0).value), 0u);
}

// The watchdog ends the owner with status 63, without flushing its streams,
// when the file is removed or replaced.
TEST_F(PmAlloc, WatchdogEndsTheOwnerWhenTheFileGoes) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Child owner([&](Child& me) {
      FILE* stream = fdopen(out[1], "w");
      setvbuf(stream, nullptr, _IOFBF, 4096);
      void* v;
      me.report(alloc({{"v", &v, 0xC}}));
      fputs("never flushed", stream);
      me.wait_release();
      return 0;
    });
    close(out[1]);
    ASSERT_EQ(owner.next(), 0);
    if (replace) {
      std::string fresh = path + ".new";
      int fd = open(fresh.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    EXPECT_EQ(owner.exit_status(), 63);
    char buf[64];
    EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
    close(out[0]);
    unlink(path.c_str());
  }
}

// A link planted at the file's path is not followed, so a file elsewhere is
// never truncated or overwritten.
TEST_F(PmAlloc, PlantedLinkIsRefused) {
  std::string victim = dir + ".victim";
  { std::ofstream(victim) << "precious"; }
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  Child owner([&](Child&) { return alloc({}); });
  EXPECT_EQ(owner.exit_status(), ELOOP);
  EXPECT_EQ(read_file(victim), "precious");
  unlink(victim.c_str());
}

// A directory that another user made for this group is not used: that user
// could remove or replace the file and so end the owner.
TEST_F(PmAlloc, DirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chown(dir.c_str(), 54321, 54321), 0);
  Child owner([&](Child&) { return alloc({}); });
  EXPECT_EQ(owner.exit_status(), EPERM);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Names too long for the 16-bit offsets are refused instead of being written
// with cut offsets.
TEST_F(PmAlloc, TableTooLargeForTheOffsetsIsRefused) {
  Child owner([&](Child& me) {
    std::string long_name(4000, 'n');
    std::vector<pm_item_t> items(20, pm_item_t{long_name.c_str(), nullptr, 0xC});
    std::vector<void*> where(20);
    for (size_t i = 0; i < 20; ++i) items[i].where = &where[i];
    me.report(alloc(items));
    return 0;
  });
  EXPECT_EQ(owner.next(), ERANGE);
}

// The effective user id names the directory and must own it: a program whose
// real and effective ids differ uses the directory of its effective id, even
// when one named after its real id exists (owned by that user).
TEST_F(PmAlloc, EffectiveUserIdNamesAndOwnsTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run with another effective user id";
  const uid_t other = 54321;
  const std::string other_dir = "/dev/shm/ulvo-" + group + "." + std::to_string(other);
  const std::string other_path = other_dir + "/" + name;
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);  // named after the real id (root), owned by root
  Child owner([&](Child& me) {
    if (setresuid(0, other, 0) != 0) return 98;
    void* v;
    me.report(alloc({{"v", &v, 0xC}}));
    return 0;
  });
  EXPECT_EQ(owner.next(), 0);
  EXPECT_EQ(owner.exit_status(), 0);
  struct stat st;
  ASSERT_EQ(stat(other_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  unlink(other_path.c_str());
  rmdir(other_dir.c_str());
}

// The watchdog runs the module's code until the process ends, so a module that
// published its file stays loaded after its dlclose; one whose call failed
// before the watchdog started unloads as usual.
TEST_F(PmAlloc, ModuleThatPublishedStaysLoaded) {
  for (bool published : {true, false}) {
    SCOPED_TRACE(published ? "published" : "refused");
    Child owner([&](Child& me) {
      void* handle = dlopen(NEMRA_STATS_PROBE, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return 90;
      auto probe = reinterpret_cast<int (*)(const char*, const char*)>(
          dlsym(handle, "stats_probe_alloc"));
      me.report(probe(group.c_str(), published ? name.c_str() : "a/b"));
      dlclose(handle);
      me.report(dlopen(NEMRA_STATS_PROBE, RTLD_NOW | RTLD_NOLOAD) != nullptr);
      return 0;
    });
    EXPECT_EQ(owner.next(), published ? 0 : EINVAL);
    EXPECT_EQ(owner.next(), published ? 1 : 0);
    EXPECT_EQ(owner.exit_status(), 0);
  }
}
