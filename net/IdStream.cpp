/*
 * Byte streams that share the TStream interface. ReadAll rewinds, reads through the virtual Read,
 * then restores the position. TMemoryStream keeps its bytes in a string, with a position that is
 * never negative. TIdSpillStream forwards every call to an inner memory stream until a write or
 * resize would pass threshold_. Then spill() moves the bytes to a temporary file, and from that
 * point fd_ >= 0 sends every method down the file path.
 */
#include "net/IdStream.h"

#include "net/IdException.h"
#include "net/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string TStream::ReadAll() {
  std::int64_t saved = Position();
  SetPosition(0);
  // The buffer is sized from Size() up front, and the loop stops at the first zero-length read.
  // The resize below trims the buffer to what was actually read.
  std::string out(static_cast<std::size_t>(Size()), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = Read(out.data() + got, out.size() - got);
    if (n == 0)
      break;
    got += n;
  }
  out.resize(got);
  SetPosition(saved);
  return out;
}

std::size_t TMemoryStream::Read(char *buffer, std::size_t count) {
  auto size = static_cast<std::int64_t>(data_.size());
  if (position_ >= size)
    return 0;
  // With size 10, position 7 and count 5, n is 3.
  std::size_t n = std::min(count, static_cast<std::size_t>(size - position_));
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += static_cast<std::int64_t>(n);
  return n;
}

void TMemoryStream::Write(const char *buffer, std::size_t count) {
  auto pos = static_cast<std::size_t>(position_);
  if (pos == data_.size())
    data_.append(buffer, count); // the common case: appending grows geometrically
  else {
    // A write that starts past the end zero-fills the gap. For example, size 4, position 6 and
    // count 2 give size 8, with bytes 4 and 5 left zero.
    if (pos + count > data_.size())
      data_.resize(pos + count);
    std::memcpy(data_.data() + pos, buffer, count);
  }
  position_ += static_cast<std::int64_t>(count);
}

void TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0)
    throw EIdException("Stream size cannot be negative.");
  data_.resize(static_cast<std::size_t>(size));
  // Shrinking below the position pulls the position back to the new end.
  position_ = std::min(position_, size);
}

TIdSpillStream::~TIdSpillStream() {
  if (fd_ >= 0)
    net::closeFile(fd_);
}

// Size and position are taken from memory_ before it is reset, so the file continues exactly where
// the memory left off.
void TIdSpillStream::spill() {
  fd_ = net::openTemporaryFile();
  const std::string &bytes = memory_.Data();
  net::writeFileAt(fd_, bytes.data(), bytes.size(), 0);
  fileSize_ = memory_.Size();
  filePosition_ = memory_.Position();
  memory_ = TMemoryStream();
}

std::size_t TIdSpillStream::Read(char *buffer, std::size_t count) {
  if (fd_ < 0)
    return memory_.Read(buffer, count);
  if (filePosition_ >= fileSize_)
    return 0;
  count = std::min(count, static_cast<std::size_t>(fileSize_ - filePosition_));
  std::size_t n = net::readFileAt(fd_, buffer, count, filePosition_);
  filePosition_ += static_cast<std::int64_t>(n);
  return n;
}

void TIdSpillStream::Write(const char *buffer, std::size_t count) {
  if (fd_ < 0) {
    // The test uses the end of this write. With a 4 MiB threshold, a 20-byte write at 10 bytes
    // below it spills, and the write then goes to the file at the same position.
    if (static_cast<std::size_t>(memory_.Position()) + count <= threshold_) {
      memory_.Write(buffer, count);
      return;
    }
    spill();
  }
  net::writeFileAt(fd_, buffer, count, filePosition_);
  filePosition_ += static_cast<std::int64_t>(count);
  // Overwriting inside the file leaves fileSize_ unchanged.
  fileSize_ = std::max(fileSize_, filePosition_);
}

std::int64_t TIdSpillStream::Size() const { return fd_ < 0 ? memory_.Size() : fileSize_; }

void TIdSpillStream::SetSize(std::int64_t size) {
  if (size < 0)
    throw EIdException("Stream size cannot be negative.");
  // A resize past the threshold spills first, so the file takes the new size.
  if (fd_ < 0 && static_cast<std::size_t>(size) > threshold_)
    spill();
  if (fd_ < 0) {
    memory_.SetSize(size);
    return;
  }
  net::resizeFile(fd_, size);
  fileSize_ = size;
  filePosition_ = std::min(filePosition_, size);
}

std::int64_t TIdSpillStream::Position() const {
  return fd_ < 0 ? memory_.Position() : filePosition_;
}

void TIdSpillStream::SetPosition(std::int64_t position) {
  if (fd_ < 0)
    memory_.SetPosition(position);
  else
    filePosition_ = position < 0 ? 0 : position;
}
