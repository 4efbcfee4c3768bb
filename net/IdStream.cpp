#include "net/IdStream.h"

#include "net/IdException.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string TStream::ReadAll() {
  std::int64_t saved = Position();
  SetPosition(0);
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
  position_ = std::min(position_, size);
}

TIdSpillStream::~TIdSpillStream() {
  if (fd_ >= 0)
    ::close(fd_);
}

void TIdSpillStream::spill() {
  const char *dir = std::getenv("TMPDIR");
  // O_TMPFILE: the file has no name at all, so nothing is left behind on any path.
  fd_ = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw EIdSocketError(errno,
                         "Could not create a temporary file: " + std::string(std::strerror(errno)));
  const std::string &bytes = memory_.Data();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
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
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(filePosition_));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw EIdSocketError(errno);
    filePosition_ += n;
    return static_cast<std::size_t>(n);
  }
}

void TIdSpillStream::Write(const char *buffer, std::size_t count) {
  if (fd_ < 0) {
    if (static_cast<std::size_t>(memory_.Position()) + count <= threshold_) {
      memory_.Write(buffer, count);
      return;
    }
    spill();
  }
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, buffer + done, count - done, static_cast<off_t>(filePosition_));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    done += static_cast<std::size_t>(n);
    filePosition_ += n;
  }
  fileSize_ = std::max(fileSize_, filePosition_);
}

std::int64_t TIdSpillStream::Size() const { return fd_ < 0 ? memory_.Size() : fileSize_; }

void TIdSpillStream::SetSize(std::int64_t size) {
  if (size < 0)
    throw EIdException("Stream size cannot be negative.");
  if (fd_ < 0 && static_cast<std::size_t>(size) > threshold_)
    spill();
  if (fd_ < 0) {
    memory_.SetSize(size);
    return;
  }
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    throw EIdSocketError(errno);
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
