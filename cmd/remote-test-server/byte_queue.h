// A FIFO of bytes kept as a list of chunks: appending and taking from the
// front cost only the bytes moved, never the backlog. The server queues a
// shell's output and a client's keys in these, each under a cap it checks.
#ifndef CMD_REMOTE_TEST_SERVER_BYTE_QUEUE_H_
#define CMD_REMOTE_TEST_SERVER_BYTE_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <deque>

#include "vesk/base.h"

namespace remotetestserver {

class ByteQueue {
 public:
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(vesk::ByteView b) {
    while (!b.empty()) {
      if (chunks_.empty() || chunks_.back().size() == kChunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
      }
      vesk::Bytes& last = chunks_.back();
      const std::size_t n = std::min(b.size(), kChunk - last.size());
      last.insert(last.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      b = b.subspan(n);
      size_ += n;
    }
  }

  // Copies up to n bytes from the front into out (replacing it).
  void Peek(std::size_t n, vesk::Bytes& out) const {
    out.clear();
    n = std::min(n, size_);
    std::size_t skip = front_;
    for (const vesk::Bytes& c : chunks_) {
      if (out.size() == n) break;
      const std::size_t take = std::min(c.size() - skip, n - out.size());
      out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(skip),
                 c.begin() + static_cast<std::ptrdiff_t>(skip + take));
      skip = 0;
    }
  }

  // The first contiguous run of bytes at the front (for write()).
  vesk::ByteView Front() const {
    if (chunks_.empty()) return {};
    return vesk::ByteView(chunks_.front()).subspan(front_);
  }

  void Pop(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      const std::size_t avail = chunks_.front().size() - front_;
      if (n < avail) {
        front_ += n;
        return;
      }
      n -= avail;
      chunks_.pop_front();
      front_ = 0;
    }
  }

  void Clear() {
    chunks_.clear();
    front_ = 0;
    size_ = 0;
  }

 private:
  std::deque<vesk::Bytes> chunks_;
  std::size_t front_ = 0;  // bytes of the first chunk already taken
  std::size_t size_ = 0;
};

}  // namespace remotetestserver

#endif  // CMD_REMOTE_TEST_SERVER_BYTE_QUEUE_H_
