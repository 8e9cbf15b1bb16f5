/*
 * Builds the streams on the system layer's file functions, which raise with the path they are
 * given. ReadBuffer and WriteBuffer loop over the virtual Read and Write, so each stream supplies
 * only single transfers. A TReplacementStream is made from an opened TFileStream, filled by a
 * system copy or by writes, and then committed.
 */
#include "streams.h"


#include "file-failure.h"

namespace trimtool {

namespace {
const char kUnexpectedEnd[] = "The file ended before the expected data";
}  // namespace

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  auto* next = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const std::size_t done = Read(next, count);
    // Zero means the end of the file, and without the raise the loop would never finish. Asked for
    // 10 bytes, a Read of 6 leaves 4 to fetch; a 0 then raises.
    if (done == 0)
      Raise(EReadError(
          FileFailureMessage(kCannotReadFile, FileName(), kUnexpectedEnd)));
    next += done;
    count -= done;
  }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
  const auto* next = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    const std::size_t done = Write(next, count);
    // No test for zero is needed: WriteToFile raises when nothing was written, so `count` falls on
    // each pass.
    next += done;
    count -= done;
  }
}

std::uint64_t THandleStream::Size() { return SizeOfFile(FHandle, FFileName); }

std::size_t THandleStream::Read(void* buffer, std::size_t count) {
  return ReadFromFile(FHandle, buffer, count, FFileName);
}

std::size_t THandleStream::Write(const void* buffer, std::size_t count) {
  return WriteToFile(FHandle, buffer, count, FFileName);
}

TFileStream::TFileStream(const TPath& fileName)
    : THandleStream(kNoFileHandle, fileName) {
  // The base is constructed before FOpened exists, so it starts with kNoFileHandle and gets the
  // real handle only here.
  FOpened = OpenForExclusiveReading(fileName);
  FHandle = FOpened.Handle;
}

TFileStream::~TFileStream() { Close(); }

void TFileStream::Close() {
  CloseFile(FHandle);
  // Both copies of the handle are reset, so the destructor's Close after an explicit one does
  // nothing instead of closing a number the system may have reused.
  FHandle = kNoFileHandle;
  FOpened.Handle = kNoFileHandle;
}

TReplacementStream::TReplacementStream(const TFileStream& target,
                                       std::uint64_t keptLength)
    : FTargetPath(target.FileName()),
      FReplacement(
          CreateReplacementFile(FTargetPath, target.Opened(), keptLength)) {}

TReplacementStream::~TReplacementStream() {
  DiscardReplacementFile(FReplacement);
}

std::uint64_t TReplacementStream::Size() {
  return SizeOfFile(FReplacement.Handle, FTargetPath);
}

std::size_t TReplacementStream::Read(void* buffer, std::size_t count) {
  // Not wrapped as Write is: a failed read leaves the new file to the destructor.
  return ReadFromFile(FReplacement.Handle, buffer, count, FTargetPath);
}


std::size_t TReplacementStream::Write(const void* buffer, std::size_t count) {
  return DiscardedOnFailure([&] {
    return WriteToFile(FReplacement.Handle, buffer, count, FTargetPath);
  });
}

bool TReplacementStream::CopyLeadingPartOf(const THandleStream& source,
                                           std::uint64_t count) {
  return DiscardedOnFailure([&] {
    // A refused copy returns false rather than raising, so the stream stays usable for the
    // caller's own writes.
    return CopyLeadingPart(source.Handle(), FReplacement.Handle, count,
                           FTargetPath);
  });
}

void TReplacementStream::Commit() {
  DiscardedOnFailure([&] { CommitReplacementFile(FReplacement, FTargetPath); });
}

}  // namespace trimtool
