// Limits and error codes of the XML reader, text and binary forms alike.
// Documents come from plug-in files that anyone may have written, so every
// size and depth they claim is held to these bounds before it is used.
#pragma once

#include <cstdint>

// Nesting depth of elements, the root counting as 1.
constexpr uint32_t kMaxXmlDepth = 256;
// Bytes in an element or attribute name.
constexpr uint32_t kMaxXmlNameLength = 1024;
// UTF-16 units in one text slot or attribute value after concatenation.
constexpr uint32_t kMaxXmlTextLength = 1u << 20;
// UTF-16 units in one text token; longer runs are handed over in chunks.
constexpr uint32_t kMaxXmlTokenLength = 4096;
// Bytes a binary string may claim.
constexpr uint32_t kMaxBinaryXmlStringLength = 1u << 20;
// Names a binary document may define.
constexpr uint32_t kMaxBinaryXmlNames = 1u << 16;
// Bytes of a binary varint (32 bits in groups of 7).
constexpr uint32_t kMaxBinaryXmlVarintBytes = 5;

// Error codes (area 0x0004xxxx, resources and platform).
constexpr uint32_t kErrorXmlSyntax = 0x40030;
constexpr uint32_t kErrorXmlTooDeep = 0x40031;
constexpr uint32_t kErrorXmlTooLong = 0x40032;
constexpr uint32_t kErrorBinaryXmlVersion = 0x40033;
constexpr uint32_t kErrorBinaryXmlMalformed = 0x40034;

// Line-tag halves naming the source files of the reader.
constexpr uint32_t kXmlDocumentTagB = 0x5d3e71a0;
constexpr uint32_t kXmlTokenizerTagB = 0x5d3e71a1;
constexpr uint32_t kBinaryXmlTagB = 0x5d3e71a2;
