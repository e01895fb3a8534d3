#pragma once
// DataOutputStream and DataInputStream: a big-endian binary writer and reader (the playback
// views keep their data in this form). Unlike the recorder's device frames, which are
// little-endian, every multi-byte value here is written and read most significant byte first.
//
// Text: writeUTF writes the UTF-8 byte count as a 16-bit prefix and then the bytes; readUTF
// reads the prefix as a signed 16-bit value, so at most 32767 bytes can be read back. writeUTF
// therefore refuses longer text (std::length_error, nothing written) rather than write a
// prefix that could not be read back.
//
// A read that needs bytes beyond the end throws EOFException and consumes nothing: the stream
// stays where it was.
//
// Threading: a stream is used by one thread at a time.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// The end-of-data error: name "Exception", reason "EOFException".
class EOFException : public std::runtime_error {
public:
    EOFException() : std::runtime_error("EOFException") {}
    static constexpr const char* name() { return "Exception"; }
    const char* reason() const noexcept { return what(); }
};

class DataOutputStream {
public:
    // The longest text writeUTF takes (what readUTF can read back), in UTF-8 bytes.
    static constexpr std::size_t kMaxUTFBytes = 32767;

    DataOutputStream() = default;

    void writeChar(std::int8_t v);     // 1 byte
    void writeShort(std::int16_t v);   // 2 bytes
    void writeInt(std::int32_t v);     // 4 bytes
    void writeLong(std::int64_t v);    // 8 bytes
    // The byte count (16 bits), then the UTF-8 bytes. Throws std::length_error for more than
    // kMaxUTFBytes bytes, writing nothing.
    void writeUTF(std::string_view utf8);
    void writeBytes(std::span<const std::uint8_t> bytes);

    // A copy of everything written so far.
    std::vector<std::uint8_t> toByteArray() const { return data_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    // Bytes written so far.
    std::int64_t length() const { return static_cast<std::int64_t>(data_.size()); }

private:
    std::vector<std::uint8_t> data_;
};

class DataInputStream {
public:
    // A reader over a private copy of bytes, at position 0.
    explicit DataInputStream(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
    static DataInputStream dataInputStreamWithData(std::span<const std::uint8_t> bytes) {
        return DataInputStream(bytes);
    }

    int read();                 // 1 byte, 0..255
    std::int8_t readChar();     // 1 byte, signed
    std::int16_t readShort();   // 2 bytes
    std::int32_t readInt();     // 4 bytes
    std::int64_t readLong();    // 8 bytes
    // The 16-bit byte count, then that many bytes as UTF-8 text (returned as they are). A
    // negative count (a prefix of 32768 or more) cannot be read: EOFException, nothing consumed.
    std::string readUTF();

    const std::vector<std::uint8_t>& data() const { return data_; }
    // Bytes consumed so far (the read position).
    std::int64_t length() const { return static_cast<std::int64_t>(pos_); }

private:
    std::uint64_t readBigEndian(std::size_t n);  // throws EOFException before consuming anything

    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace zq
