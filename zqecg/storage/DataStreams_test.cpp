/*
 * Pins down the byte format of the two data streams: big-endian integers, text as a two-byte
 * length followed by its bytes, and byte arrays written without a prefix. Single writes are
 * checked against a table, while a longer mixed sequence is written and then read back in the same
 * order, which matters because the bytes carry no type marks. The other tests cover reads beyond
 * the end, text over the size limit and changes to the vector a reader was built from. On the
 * output side length() counts bytes written, on the input side bytes consumed so far.
 */
#include "zqecg/storage/DataStreams.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DataOutputStream, WritesEveryValueBigEndian) {
    struct Case {
        const char* what;
        void (*write)(DataOutputStream&);
        Bytes bytes;
    };
    // Negative values appear in two's complement, so -2 as a short is 0xFFFE and gives FF FE. The
    // text prefix counts bytes, not characters: the single character 心 takes three bytes and gets
    // the prefix 00 03.
    const Case cases[] = {
        {"char 1", [](DataOutputStream& o) { o.writeChar(1); }, {0x01}},
        {"char -1", [](DataOutputStream& o) { o.writeChar(-1); }, {0xFF}},
        {"short -2", [](DataOutputStream& o) { o.writeShort(-2); }, {0xFF, 0xFE}},
        {"short 0x1234", [](DataOutputStream& o) { o.writeShort(0x1234); }, {0x12, 0x34}},
        {"int 1", [](DataOutputStream& o) { o.writeInt(1); }, {0, 0, 0, 1}},
        {"int min", [](DataOutputStream& o) { o.writeInt(INT32_MIN); }, {0x80, 0, 0, 0}},
        {"long 1", [](DataOutputStream& o) { o.writeLong(1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"long -2", [](DataOutputStream& o) { o.writeLong(-2); }, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"utf abc", [](DataOutputStream& o) { o.writeUTF("abc"); }, {0x00, 0x03, 0x61, 0x62, 0x63}},
        {"utf empty", [](DataOutputStream& o) { o.writeUTF(""); }, {0x00, 0x00}},
        {"utf 心", [](DataOutputStream& o) { o.writeUTF("\xE5\xBF\x83"); }, {0x00, 0x03, 0xE5, 0xBF, 0x83}},
        {"bytes", [](DataOutputStream& o) { o.writeBytes(Bytes{9, 8}); }, {9, 8}},
    };
    for (const Case& c : cases) {
        // A fresh stream for each case, so the expected bytes and length start from zero.
        DataOutputStream out;
        c.write(out);
        EXPECT_EQ(out.toByteArray(), c.bytes) << c.what;
        EXPECT_EQ(out.length(), static_cast<std::int64_t>(c.bytes.size())) << c.what;
    }
}

TEST(DataStreams, WhatIsWrittenReadsBack) {
    DataOutputStream out;
    out.writeChar(-7);
    out.writeShort(-30000);
    out.writeInt(-123456789);
    // The value is 0x80 followed by six zero bytes and 0x05, so losing either end or swapping the
    // byte order changes the result.
    out.writeLong(INT64_MIN + 5);
    out.writeUTF("R-Welle \xE5\xBF\x83");
    // The longest text writeUTF accepts; one byte more is refused, as a later test checks.
    out.writeUTF(std::string(DataOutputStream::kMaxUTFBytes, 'x'));
    DataInputStream in = DataInputStream::dataInputStreamWithData(out.toByteArray());
    EXPECT_EQ(in.readChar(), -7);
    EXPECT_EQ(in.readShort(), -30000);
    EXPECT_EQ(in.readInt(), -123456789);
    EXPECT_EQ(in.readLong(), INT64_MIN + 5);
    EXPECT_EQ(in.readUTF(), "R-Welle \xE5\xBF\x83");
    EXPECT_EQ(in.readUTF().size(), DataOutputStream::kMaxUTFBytes);
    // Equal lengths show that the reads used up every byte written, so the next read has to hit
    // the end.
    EXPECT_EQ(in.length(), out.length());
    EXPECT_THROW(in.read(), EOFException);
}

TEST(DataInputStream, ReadsSignedAndUnsignedBytes) {
    // Read as char, short and text this is FF = -1, FF FE = -2, then the length 00 03 and "abc": 1
    // + 2 + 5 = 8 bytes.
    const Bytes ff{0xFF, 0xFF, 0xFE, 0x00, 0x03, 'a', 'b', 'c'};
    DataInputStream in(ff);
    // read() widens the byte without a sign, so FF is 255 here and -1 from readChar().
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.length(), 1);
    DataInputStream again(ff);
    EXPECT_EQ(again.readChar(), -1);
    EXPECT_EQ(again.readShort(), -2);
    EXPECT_EQ(again.readUTF(), "abc");
    EXPECT_EQ(again.length(), 8);
}

TEST(DataInputStream, ReadPastTheEndThrowsAndConsumesNothing) {
    struct Case {
        const char* what;
        Bytes bytes;
        void (*read)(DataInputStream&);
    };
    const Case cases[] = {
        {"read on nothing", {}, [](DataInputStream& i) { i.read(); }},
        {"short on 1 byte", {1}, [](DataInputStream& i) { i.readShort(); }},
        {"int on 3 bytes", {1, 2, 3}, [](DataInputStream& i) { i.readInt(); }},
        {"long on 7 bytes", {1, 2, 3, 4, 5, 6, 7}, [](DataInputStream& i) { i.readLong(); }},
        {"utf prefix cut", {0x00}, [](DataInputStream& i) { (void)i.readUTF(); }},
        {"utf body cut", {0x00, 0x04, 'a', 'b', 'c'}, [](DataInputStream& i) { (void)i.readUTF(); }},
        {"utf negative length", {0x80, 0x00, 'a'}, [](DataInputStream& i) { (void)i.readUTF(); }},
    };
    for (const Case& c : cases) {
        DataInputStream in(c.bytes);
        try {
            c.read(in);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const EOFException& e) {
            EXPECT_STREQ(e.reason(), "EOFException") << c.what;
            EXPECT_STREQ(EOFException::name(), "Exception");
        }
        // This matters most for the cut text body: its two prefix bytes could be read, yet they
        // must count as unread once the body turns out too short.
        EXPECT_EQ(in.length(), 0) << c.what << ": consumed bytes";
    }
    // After a failed read the bytes that are there still read.
    DataInputStream in(Bytes{0x00, 0x04, 'a', 'b', 'c'});
    EXPECT_THROW(in.readUTF(), EOFException);
    // The prefix that promised four bytes is still in place and now reads as the short 4.
    EXPECT_EQ(in.readShort(), 4);
}

TEST(DataOutputStream, RefusesTextThatCouldNotBeReadBack) {
    DataOutputStream out;
    out.writeChar(1);
    EXPECT_THROW(out.writeUTF(std::string(DataOutputStream::kMaxUTFBytes + 1, 'y')), std::length_error);
    // Only the char counts, so the refusal must come before the prefix or any of the text is
    // written.
    EXPECT_EQ(out.length(), 1);
}

TEST(DataInputStream, KeepsAPrivateCopy) {
    Bytes bytes{0, 0, 0, 5};
    DataInputStream in(bytes);
    // A reader that only referred to the caller's vector would now return 9.
    bytes[3] = 9;
    EXPECT_EQ(in.readInt(), 5);
}

}  // namespace
}  // namespace zq
