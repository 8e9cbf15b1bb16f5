// File streams: a file opened or created under a name, offering its size,
// reading and writing, and closed when the stream object is released.
#ifndef TRIMTOOL_STREAMS_H_
#define TRIMTOOL_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "file-failure.h"
#include "system.h"

namespace trimtool {

class TStream {
 public:
  virtual ~TStream() = default;

  virtual std::uint64_t Size() = 0;
  // One transfer at the current position: Read may return fewer bytes than
  // asked and returns 0 at the end; Write writes at least one byte.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;

  // Transfers exactly `count` bytes, repeating short transfers, or raises
  // EReadError / EWriteError: a short count is never taken for the whole.
  void ReadBuffer(void* buffer, std::size_t count);
  void WriteBuffer(const void* buffer, std::size_t count);

 protected:
  // The path by which the stream's failures name their file.
  virtual const TPath& FileName() const = 0;
};

// A stream over an open file handle, named by `fileName` in failures.
class THandleStream : public TStream {
 public:
  THandleStream(TFileHandle handle, TPath fileName)
      : FHandle(handle), FFileName(std::move(fileName)) {}
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  std::uint64_t Size() override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;

  TFileHandle Handle() const { return FHandle; }
  const TPath& FileName() const override { return FFileName; }

 protected:
  TFileHandle FHandle;
  TPath FFileName;
};

// An existing file opened for reading, exclusively: while the stream lives no
// other process can open the file. EFOpenError when that can't be had.
class TFileStream : public THandleStream {
 public:
  explicit TFileStream(const TPath& fileName);
  ~TFileStream() override;

  // Closes the file before the stream is released; nothing to report.
  void Close();

  // The file that was opened, for its replacement; its handle is Handle().
  const TOpenedFile& Opened() const { return FOpened; }

 private:
  TOpenedFile FOpened;
};

// The new content of a target file: its first `keptLength` bytes, written
// to a new file beside it. Commit puts it in the target's place in one step;
// a stream released without Commit removes its file and leaves the target as
// it was. Where no new file can take the target's place but the target may
// be written, Commit cuts the target where it lies instead, and nothing is
// written to the stream.
class TReplacementStream : public TStream {
 public:
  TReplacementStream(const TFileStream& target, std::uint64_t keptLength);
  ~TReplacementStream() override;
  TReplacementStream(const TReplacementStream&) = delete;
  TReplacementStream& operator=(const TReplacementStream&) = delete;

  std::uint64_t Size() override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;

  bool CutsInPlace() const { return FReplacement.InPlace; }

  // Makes the new content the first `count` bytes of `source`, copied inside
  // the system. False when the system can't copy them: the caller then
  // writes them, from the start, as if nothing had been copied.
  bool CopyLeadingPartOf(const THandleStream& source, std::uint64_t count);

  void Commit();

  // Makes one step of the replacement (or of the run while it is under way).
  // Where it fails, the new file is discarded then and there, and one that
  // can't be removed is named in the failure's message: nothing is left
  // behind unsaid.
  template <typename TStep>
  auto DiscardedOnFailure(TStep step) -> decltype(step());

 protected:
  const TPath& FileName() const override { return FTargetPath; }

 private:
  // The target's path, which failures name: copied before the new file is
  // made, so that memory running out can't leave the new file unwatched.
  TPath FTargetPath;
  // The new file, and its one handle.
  TReplacementFile FReplacement;
};

template <typename TStep>
auto TReplacementStream::DiscardedOnFailure(TStep step) -> decltype(step()) {
  return DiscardingOnFailure(FReplacement, step);
}

}  // namespace trimtool

#endif  // TRIMTOOL_STREAMS_H_
