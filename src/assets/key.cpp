#include "assets/key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "text/quoted.hpp"

namespace corvane::assets {

namespace {

// Room for 64 hex digits and some trailing white space; a longer file is not
// a key file.
constexpr std::size_t kMaxKeyFileBytes = 128;

// Wipes a buffer that held key material, whatever path leaves the scope.
struct WipeOnExit {
  void* data;
  std::size_t size;
  ~WipeOnExit() { sodium_memzero(data, size); }
};

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

KernelError not_configured(std::string_view reason) {
  return kernel_error("asset key not configured ({})", reason);
}

KernelError malformed() {
  return KernelError{"asset key file is malformed (expected 32 raw bytes or 64 hex characters)"};
}

// Decodes the file's bytes into the key; false when they are neither form.
bool decode_key(const unsigned char* data, std::size_t size, std::span<unsigned char, kAeadKeySize> key) {
  if (size == kAeadKeySize) {
    for (std::size_t i = 0; i < kAeadKeySize; ++i) key[i] = data[i];
    return true;
  }
  while (size > 0 && is_space(data[size - 1])) --size;
  if (size != 2 * kAeadKeySize) return false;
  for (std::size_t i = 0; i < kAeadKeySize; ++i) {
    const int hi = hex_value(data[2 * i]);
    const int lo = hex_value(data[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

AssetKey::~AssetKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Status load_asset_key(AssetKey& key) {
  const char* path = std::getenv(kAssetKeyVariable);
  if (path == nullptr || *path == '\0') return not_configured("CORVANE_ASSET_KEY_FILE is not set");
  const std::string shown = text::quoted_literal(path);

  // Non-blocking, so that a FIFO or device named by mistake cannot hang the
  // caller; only a regular file is read.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return not_configured(format_message("cannot open {}: {}", shown, std::generic_category().message(err)));
  }
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return not_configured(format_message("{} is not a regular file", shown));
  }

  // Raw reads: a stdio or stream buffer would keep a copy we cannot wipe.
  unsigned char buffer[kMaxKeyFileBytes + 1];
  WipeOnExit wipe{buffer, sizeof buffer};
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + size, sizeof buffer - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return not_configured(format_message("cannot read {}: {}", shown, std::generic_category().message(err)));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > kMaxKeyFileBytes || !decode_key(buffer, size, key.bytes())) {
    sodium_memzero(key.bytes().data(), key.bytes().size());
    return malformed();
  }
  return std::nullopt;
}

}  // namespace corvane::assets
