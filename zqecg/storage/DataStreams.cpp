/*
 * Turns integers and length-prefixed text into big-endian bytes and back. The write methods append
 * to one growing buffer, with the integers going through putBigEndian; the read methods go through
 * readBigEndian, which checks the remaining length and then advances the shared position. Values
 * carry no type mark, so a reader must ask for them in the order they were written.
 */
#include "zqecg/storage/DataStreams.h"

namespace zq {

namespace {
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t bits, std::size_t n) {
    // Takes the highest of the n low bytes first: 0x1234 with n = 2 appends 0x12, then 0x34.
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
}  // namespace

void DataOutputStream::writeChar(std::int8_t v) { data_.push_back(static_cast<std::uint8_t>(v)); }
void DataOutputStream::writeShort(std::int16_t v) { putBigEndian(data_, static_cast<std::uint16_t>(v), 2); }
void DataOutputStream::writeInt(std::int32_t v) { putBigEndian(data_, static_cast<std::uint32_t>(v), 4); }
void DataOutputStream::writeLong(std::int64_t v) { putBigEndian(data_, static_cast<std::uint64_t>(v), 8); }

void DataOutputStream::writeUTF(std::string_view utf8) {
    if (utf8.size() > kMaxUTFBytes)
        throw std::length_error("writeUTF: " + std::to_string(utf8.size()) + " bytes of text; at most " +
                                std::to_string(kMaxUTFBytes) + " can be read back");
    writeShort(static_cast<std::int16_t>(utf8.size()));
    data_.insert(data_.end(), utf8.begin(), utf8.end());
}

void DataOutputStream::writeBytes(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::uint64_t DataInputStream::readBigEndian(std::size_t n) {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (data_.size() - pos_ < n) throw EOFException();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
}

int DataInputStream::read() { return static_cast<int>(readBigEndian(1)); }
std::int8_t DataInputStream::readChar() { return static_cast<std::int8_t>(static_cast<std::uint8_t>(readBigEndian(1))); }
std::int16_t DataInputStream::readShort() { return static_cast<std::int16_t>(static_cast<std::uint16_t>(readBigEndian(2))); }
std::int32_t DataInputStream::readInt() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(4))); }
std::int64_t DataInputStream::readLong() { return static_cast<std::int64_t>(readBigEndian(8)); }

std::string DataInputStream::readUTF() {
    const std::size_t start = pos_;
    const std::int16_t n = readShort();
    if (n < 0 || data_.size() - pos_ < static_cast<std::size_t>(n)) {
        // readShort has already moved past the prefix, so the position is put back by hand before
        // throwing.
        pos_ = start;
        throw EOFException();
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
}

}  // namespace zq
