#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataWriter.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

// Fixed-width fields of the binary formats (mailbox answers, many-versions, encrypted-file headers,
// containers and archives). Numbers are little-endian unless the name says BigEndian.
//
// Stream fields read with ReadExactly, so a short stream raises NoMoreData (the bytes of a partly
// read field are lost); they write with one Write per field. Range fields read from the start of a
// byte range and return the rest of it, or write at the start of an output range and return the
// room after the field; a range shorter than the field raises ConstDataTooSmall (reading) or
// DataTooSmall (writing) and nothing is read or written. Threads: pure functions.

std::uint8_t ReadByte(DataReader& reader);
void WriteByte(DataWriter& writer, std::uint8_t value);
// Any byte but 0 reads as true; true is written as 1.
bool ReadBool(DataReader& reader);
void WriteBool(DataWriter& writer, bool value);
std::uint32_t ReadUInt32(DataReader& reader);
void WriteUInt32(DataWriter& writer, std::uint32_t value);
void WriteInt32(DataWriter& writer, std::int32_t value);
std::uint64_t ReadUInt64(DataReader& reader);
void WriteUInt64(DataWriter& writer, std::uint64_t value);

// A 4-byte length n, then n bytes, into "text", which changes only when the whole field was read.
// A length of 0xFFFFFFFF raises RequiredValueWouldOverflow. Storage grows with the bytes that
// actually arrive, so a length that the stream does not back raises NoMoreData without first
// reserving the announced size.
void ReadLengthPrefixedText(DataReader& reader, AutoUString<UTF8>& text);
// The length of the bytes in 4 bytes, then the bytes. Bytes of 0xFFFFFFFF or more, whose length
// the field cannot carry (or the reader would refuse), raise RequiredValueWouldOverflow and nothing
// is written.
void WriteLengthPrefixedData(DataWriter& writer, UText<UTF8> bytes);

ConstByteRange ReadLittleEndian32(ConstByteRange data, std::uint32_t& value);
ConstByteRange ReadLittleEndian64(ConstByteRange data, std::uint64_t& value);
ConstByteRange ReadBigEndian64(ConstByteRange data, std::uint64_t& value);
MutableByteRange WriteLittleEndian32(MutableByteRange output, std::uint32_t value);
MutableByteRange WriteLittleEndian64(MutableByteRange output, std::uint64_t value);
MutableByteRange WriteBigEndian32(MutableByteRange output, std::uint32_t value);
MutableByteRange WriteBigEndian64(MutableByteRange output, std::uint64_t value);
