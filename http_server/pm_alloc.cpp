// The statistics file: its layout, creation or take-over, and publication.
#include "pm/pm_alloc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "pm_watchdog.h"

namespace {

constexpr uint32_t kMagic = 0x504D4F4E;  // "NOMP" on a little-endian host
constexpr size_t kFixedHeader = 24;
constexpr size_t kDescriptor = 8;

std::atomic<int> alloc_calls{0};

// Space a text takes: the smallest multiple of 8 that exceeds its length.
size_t text_space(const char* s) { return (strlen(s) | 7) + 1; }
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }
size_t value_size(uint16_t flags) { return size_t{1} << ((flags >> 2) & 3); }

template <typename T>
void put(char* base, size_t offset, T value) {
  memcpy(base + offset, &value, sizeof value);
}

// Where everything goes in the file.
struct layout {
  size_t header_size = 0;  // whole pages
  size_t value_size = 0;   // whole pages, 0 without items
  size_t name_offset = 0;  // of the file-name text

  // False when a name or a value would lie 64 KiB or more after its
  // descriptor: the file's offsets are 16 bits wide, and a cut offset would
  // point readers at the wrong bytes.
  bool compute(const char* name, const char* description, pm_item_t const* items, size_t n) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    name_offset = kFixedHeader + kDescriptor * n;
    size_t text = name_offset + text_space(name) + text_space(description);
    size_t values = 0;
    bool fits = true;
    for (size_t i = 0; i < n; ++i) {
      fits = fits && text - descriptor(i) <= 0xFFFF;
      text += text_space(items[i].name);
      values += ::value_size(items[i].flags);
    }
    header_size = round_up(text, page);
    value_size = round_up(values, page);
    return fits && values_fit(items, n);
  }

  // Walks the value placement of place_values() below.
  bool values_fit(pm_item_t const* items, size_t n) const {
    size_t at = header_size;
    for (size_t size = 8; size >= 1; size /= 2) {
      for (size_t i = 0; i < n; ++i) {
        if (::value_size(items[i].flags) != size) continue;
        if (at - descriptor(i) > 0xFFFF) return false;
        at += size;
      }
    }
    return true;
  }

  static size_t descriptor(size_t i) { return kFixedHeader + kDescriptor * i; }
};

// Owns a descriptor until released.
struct unique_fd {
  int fd;
  explicit unique_fd(int f) : fd(f) {}
  ~unique_fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Owns a mapping until released.
struct unique_map {
  void* base;
  size_t size;
  ~unique_map() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  void release() { base = MAP_FAILED; }
};

// The file must be a plain file of this user with a single name: the
// directory lives in a world-writable place, and a planted link would make
// the set-up below truncate and overwrite someone else's file.
int check_owned(int fd, uid_t uid) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1) return EPERM;
  return 0;
}

// The watchdog runs this library's code until the process ends: when the
// library is part of a loadable module, that module must stay mapped after
// its last dlclose.
void pin_this_object() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&pm_start_watchdog), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  // Only a shared object already loaded is pinned; the main program needs
  // nothing (and is not found under its name).
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void fill_header(char* base, const layout& l, const char* name, const char* description,
                 pm_item_t const* items, size_t n) {
  put<uint32_t>(base, 0, kMagic);
  put<uint32_t>(base, 4, static_cast<uint32_t>(getpid()));
  put<uint32_t>(base, 8, static_cast<uint32_t>(n));
  put<uint32_t>(base, 12, static_cast<uint32_t>(l.name_offset));
  memset(base + l.header_size, 0, l.value_size);
  memset(base + l.name_offset, 0, l.header_size - l.name_offset);
  size_t at = l.name_offset;
  memcpy(base + at, name, strlen(name));
  at += text_space(name);
  memcpy(base + at, description, strlen(description));
  put<uint32_t>(base, 16, static_cast<uint32_t>(at));
  at += text_space(description);
  for (size_t i = 0; i < n; ++i) {
    size_t d = layout::descriptor(i);
    put<uint16_t>(base, d, items[i].flags);
    put<uint16_t>(base, d + 2, static_cast<uint16_t>(at - d));
    memcpy(base + at, items[i].name, strlen(items[i].name));
    at += text_space(items[i].name);
  }
}

// Values go in four passes, 8-byte ones first, so each is aligned to its size.
void place_values(char* base, const layout& l, pm_item_t const* items, size_t n) {
  size_t at = l.header_size;
  for (size_t size = 8; size >= 1; size /= 2) {
    for (size_t i = 0; i < n; ++i) {
      if (value_size(items[i].flags) != size) continue;
      size_t d = layout::descriptor(i);
      put<uint16_t>(base, d + 4, static_cast<uint16_t>(at - d));
      *items[i].where = base + at;
      at += size;
    }
  }
}

}  // namespace

int pm_check_name(const char* name) {
  size_t len = strlen(name);
  if (len < 3 || len > 64) return -1;
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!isalnum(ch) && ch != '-' && ch != '.' && ch != '_') return -1;
  }
  return 0;
}

int pm_alloc(const char* group, const char* name, const char* description, pm_item_t const* items,
             size_t count) {
  if (pm_check_name(group) != 0 || pm_check_name(name) != 0) return EINVAL;
  if (alloc_calls.fetch_add(1) != 0) return EBUSY;

  // One user id names the directory and owns it and the file: the effective
  // one, which creates them (the same as the real one unless the program runs
  // set-user-id).
  const uid_t uid = geteuid();
  char path[256];
  snprintf(path, sizeof path, "/dev/shm/ulvo-%s.%d/%s", group, static_cast<int>(uid), name);
  std::string dir(path, strrchr(path, '/') - path);
  mkdir(dir.c_str(), 0330);  // owner and group may open files but not list them
  // A directory planted by another user would let that user remove or
  // replace the file, and so end this process through the watchdog.
  struct stat dir_st;
  if (lstat(dir.c_str(), &dir_st) != 0) return errno;
  if (!S_ISDIR(dir_st.st_mode) || dir_st.st_uid != uid) return EPERM;

  unique_fd file(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660));
  if (file.fd < 0) return errno;
  if (int rc = check_owned(file.fd, uid)) return rc;
  // A live owner holds a lock: stop here and leave its file untouched.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(file.fd, F_SETLK, &lock) != 0) return errno;

  layout l;
  if (!l.compute(name, description, items, count)) return ERANGE;
  size_t total = l.header_size + l.value_size;
  if (ftruncate(file.fd, static_cast<off_t>(total)) != 0) return errno;
  unique_map map{mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0), total};
  if (map.base == MAP_FAILED) return errno;

  struct stat st;
  if (fstat(file.fd, &st) != 0) return errno;
  if (int rc = pm_start_watchdog(st.st_ino, path)) return rc;
  pin_this_object();

  char* base = static_cast<char*>(map.base);
  fill_header(base, l, name, description, items, count);
  place_values(base, l, items, count);
  mprotect(base, l.header_size, PROT_READ);
  lock.l_type = F_RDLCK;
  fcntl(file.fd, F_SETLK, &lock);
  // The mapping, the descriptor and its lock last as long as the process.
  map.release();
  file.release();
  return 0;
}
