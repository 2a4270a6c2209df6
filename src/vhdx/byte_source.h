// Where the image inspection takes its bytes from: a seek-and-read source.
//
// The inspection reads a vault image the way it reads an open file: set the position, then read
// until the buffer is full or the source ends. Production hands it the open file (FileSource);
// tests, the fuzzer and the benchmark hand it bytes held in memory. A failure is an IoError;
// the inspection discards its details, so in-memory sources may fail with any code.
#pragma once

#include "platform/files.h"
#include "platform/io_error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pellary {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // SetFilePointerEx from the start: a negative distance fails.
    [[nodiscard]] virtual IoResult<void> seek(std::int64_t offset) = 0;
    // ReadFile at the current position: the number of bytes read, 0 at the end.
    [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// An open file the caller owns; reads move its file pointer and nothing else.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const File& file) : file_(file) {}
    [[nodiscard]] IoResult<void> seek(std::int64_t offset) override;
    [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer) override;

private:
    const File& file_;
};

} // namespace pellary
