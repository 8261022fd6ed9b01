#include "base/received_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

namespace quaystep {

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;  // x86-64 and arm64 with 4 KiB pages
constexpr std::size_t kFirstMapping = 64 * 1024;     // a small feed in one go

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

// Asks for huge pages for the range, where the system grants them on
// request; without them the range works the same in small pages.
void ask_for_huge_pages(char* data, std::size_t size) {
  if (size >= kHugePage) (void)::madvise(data, size, MADV_HUGEPAGE);
}

// A fresh mapping of `size` bytes (a multiple of the page size), starting on
// a huge page boundary when it is large enough to hold one, so that every
// part of it can be a huge page. nullptr when it cannot be had.
char* map_fresh(std::size_t size) {
  const std::size_t slack = size >= kHugePage ? kHugePage : 0;
  void* mapped = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(mapped);
  if (slack == 0) return start;
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* aligned = start + (round_up(address, kHugePage) - address);
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t tail = static_cast<std::size_t>(start + size + slack - (aligned + size));
  if (tail > 0) ::munmap(aligned + size, tail);
  ask_for_huge_pages(aligned, size);
  return aligned;
}

// One mapping kept after its text is dropped, for the next text: memory
// the process already holds is filled without faults or zeroing, where fresh
// memory costs both again on every check. It is given back to the system
// lazily (MADV_FREE): the kernel takes its pages when it needs them, and a
// later text then faults them in again. Of two, the larger is kept; none
// past a feed at the text limit. Never destroyed: a thread may drop a text
// while the process exits.
class SpareMapping {
 public:
  static SpareMapping& instance() {
    static auto* const spare = new SpareMapping;
    return *spare;
  }

  // The kept mapping and its length, or nullptr.
  std::pair<char*, std::size_t> take() {
    std::lock_guard lock(mutex_);
    return {std::exchange(data_, nullptr), std::exchange(size_, 0)};
  }

  void give_back(char* data, std::size_t size) {
    if (size > kMaxSpare) {
      ::munmap(data, size);
      return;
    }
    (void)::madvise(data, size, MADV_FREE);
    std::unique_lock lock(mutex_);
    if (data_ != nullptr && size_ >= size) {
      lock.unlock();
      ::munmap(data, size);
      return;
    }
    std::swap(data, data_);
    std::swap(size, size_);
    lock.unlock();
    if (data != nullptr) ::munmap(data, size);
  }

 private:
  // A feed at the 10 MiB text limit with its padding, in huge pages.
  static constexpr std::size_t kMaxSpare = 12 * 1024 * 1024;

  std::mutex mutex_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

ReceivedText::ReceivedText(std::string_view text) {
  if (!append(text)) release();
}

ReceivedText::ReceivedText(ReceivedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ReceivedText& ReceivedText::operator=(ReceivedText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ReceivedText::~ReceivedText() { release(); }

void ReceivedText::release() {
  if (data_ != nullptr) SpareMapping::instance().give_back(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool ReceivedText::reserve(std::size_t total) {
  if (total <= mapped_) return true;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t step = total >= kHugePage ? kHugePage : page;
  const std::size_t size = round_up(std::max(total, kFirstMapping), step);
  if (size < total) return false;  // rounded past the address space
  if (data_ == nullptr) {
    std::tie(data_, mapped_) = SpareMapping::instance().take();
    if (data_ == nullptr) {
      data_ = map_fresh(size);
      if (data_ == nullptr) return false;
      mapped_ = size;
      return true;
    }
    if (mapped_ >= total) return true;
  }
  // The kernel moves the pages already filled; nothing is copied.
  void* grown = ::mremap(data_, mapped_, size, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  data_ = static_cast<char*>(grown);
  mapped_ = size;
  ask_for_huge_pages(data_, mapped_);
  return true;
}

bool ReceivedText::pad(std::size_t bytes) {
  if (!reserve(size_ + bytes)) return false;
  std::memset(data_ + size_, 0, bytes);
  return true;
}

bool ReceivedText::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > mapped_ - size_) {
    const std::size_t needed = size_ + bytes.size();
    if (needed < size_) return false;
    // Doubling keeps the number of moves logarithmic in the final size.
    const std::size_t doubled = mapped_ > SIZE_MAX / 2 ? needed : 2 * mapped_;
    if (!reserve(std::max(needed, doubled)) && !reserve(needed)) return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace quaystep
