// base/received_text.h
//
// A large text received into memory of its own: a private mapping, asked
// for in huge pages where the system grants them on request. Filling a fresh
// buffer of a few MiB costs one page fault per 4 KiB page, and where faults
// are dear (a virtual machine whose host takes back free memory: about 15 us
// each) those dominate receiving a release feed; in 2 MiB pages the same
// text costs a handful. Memory the process already holds costs neither, so
// when a text goes, its mapping (up to a feed at the text limit) is kept for
// the next one, and given back to the system lazily: the kernel takes those
// pages whenever it needs memory. At most one mapping is kept; nothing stays
// behind in the allocator's heaps, and nothing process-wide is changed.
//
// Growth moves the pages rather than copying them. Bytes past the end, up to
// capacity(), are readable (a reader that needs zeroed padding after the
// text gets it from pad()). One ReceivedText belongs to one thread at a time.
#ifndef BASE_RECEIVED_TEXT_H_
#define BASE_RECEIVED_TEXT_H_

#include <cstddef>
#include <string_view>

namespace quaystep {

class ReceivedText {
 public:
  ReceivedText() = default;
  explicit ReceivedText(std::string_view text);  // empty when memory is short
  ReceivedText(ReceivedText&& other) noexcept;  // `other` is left empty
  ReceivedText& operator=(ReceivedText&& other) noexcept;
  ReceivedText(const ReceivedText&) = delete;
  ReceivedText& operator=(const ReceivedText&) = delete;
  ~ReceivedText();

  // Makes room for `total` bytes in all. False, with the text unchanged,
  // when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t total);
  // Makes the `bytes` after the text readable and zero, for a reader that
  // looks past the end (a kept mapping still holds an earlier text there).
  // False, with the text unchanged, when the memory cannot be had.
  [[nodiscard]] bool pad(std::size_t bytes);
  // Adds `bytes` at the end, growing as needed. False, with the text
  // unchanged, when the memory cannot be had.
  [[nodiscard]] bool append(std::string_view bytes);

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes readable from data(), the text's included.
  std::size_t capacity() const { return mapped_; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping at data_
};

}  // namespace quaystep

#endif  // BASE_RECEIVED_TEXT_H_
