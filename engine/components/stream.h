#pragma once
// Byte streams: the base a BLOB stream derives from, and a memory stream for
// table streams and tests.
#include <cstdint>
#include <vector>

namespace vorlek {

enum class TSeekOrigin : uint8_t { Beginning = 0, Current = 1, End = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // The bytes read or written (fewer than asked at the end of a read).
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;
  virtual uint32_t Write(const void* buffer, uint32_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  // Everything from the position to the end.
  std::vector<uint8_t> ReadAll();
  void WriteAll(const std::vector<uint8_t>& bytes);
};

class TMemoryStream : public TStream {
 public:
  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t Write(const void* buffer, uint32_t count) override;
  // A position before 0 is refused (the position stays); beyond the end is
  // allowed, a later write fills the gap with zeros.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

}  // namespace vorlek
