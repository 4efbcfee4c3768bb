#pragma once
// Byte streams for bodies. TStream is the abstract stream the relay and the body event see;
// TMemoryStream holds its bytes in memory; TIdSpillStream starts in memory and moves to an
// anonymous temporary file once it grows past a threshold. Each stream is used by one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TStream {
public:
  virtual ~TStream() = default;
  // Reads up to count bytes at Position(), advancing it; returns the number read (0 at the end).
  virtual std::size_t Read(char *buffer, std::size_t count) = 0;
  // Writes count bytes at Position(), growing the stream as needed, advancing the position.
  virtual void Write(const char *buffer, std::size_t count) = 0;
  virtual std::int64_t Size() const = 0;
  virtual void SetSize(std::int64_t size) = 0;
  virtual std::int64_t Position() const = 0;
  virtual void SetPosition(std::int64_t position) = 0;

  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  // The whole content, from the first byte, whatever the position (which is left unchanged).
  std::string ReadAll();
};

class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}

  std::size_t Read(char *buffer, std::size_t count) override;
  void Write(const char *buffer, std::size_t count) override;
  using TStream::Write;
  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override; // negative: throws EIdException
  std::int64_t Position() const override { return position_; }
  void SetPosition(std::int64_t position) override { position_ = position < 0 ? 0 : position; }

  const std::string &Data() const { return data_; }

private:
  std::string data_;
  std::int64_t position_ = 0;
};

// Memory up to a threshold, then an unlinked temporary file: a large upload never sits in RAM.
class TIdSpillStream : public TStream {
public:
  static constexpr std::size_t kDefaultThreshold = 4u << 20;
  explicit TIdSpillStream(std::size_t threshold = kDefaultThreshold) : threshold_(threshold) {}
  ~TIdSpillStream() override;

  std::size_t Read(char *buffer, std::size_t count) override;
  void Write(const char *buffer, std::size_t count) override;
  using TStream::Write;
  std::int64_t Size() const override;
  void SetSize(std::int64_t size) override;
  std::int64_t Position() const override;
  void SetPosition(std::int64_t position) override;

  bool InFile() const { return fd_ >= 0; }

private:
  void spill();

  std::size_t threshold_;
  TMemoryStream memory_;
  int fd_ = -1;
  std::int64_t fileSize_ = 0;
  std::int64_t filePosition_ = 0;
};
