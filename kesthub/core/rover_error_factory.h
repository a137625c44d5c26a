// The PathRover error factory: builds the Kestrum::RoverError records of the
// path compiler and its value decoders, and prints each error it raises to
// standard output, the one place where the library writes there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/processor_string.h"

// Turns UTF-16 text into 8-bit text for printing. The platform's text
// convertor serves it once the platform has started (SetRoverConvertorFactory).
class NarrowTextConvertor {
 public:
  virtual ~NarrowTextConvertor() = default;
  // Bytes the text needs, without a NUL; 0 or below for none.
  virtual int32_t NarrowLength(const Processor::String& text) = 0;
  // Writes at most `capacity` bytes, no NUL; answers the bytes written.
  virtual int32_t ToNarrow(char* out, int32_t capacity, const Processor::String& text) = 0;
};

// Makes a convertor of a conversion type; null when none can be made.
using NarrowConvertorFactory = std::unique_ptr<NarrowTextConvertor> (*)(uint32_t conversionType);
// Installed by the platform's start-up; until then there is no convertor and
// printed errors say "Missed text convertor".
void SetRoverConvertorFactory(NarrowConvertorFactory factory);

// One process-wide instance (Instance()). Thread-safe: any thread; printing
// goes to the shared standard output stream, one error block at a time.
class PathRoverErrorFactory {
 public:
  PathRoverErrorFactory() = default;
  PathRoverErrorFactory(const PathRoverErrorFactory&) = delete;
  PathRoverErrorFactory& operator=(const PathRoverErrorFactory&) = delete;
  virtual ~PathRoverErrorFactory() = default;

  static PathRoverErrorFactory& Instance();

  virtual bool IsTracing() const { return true; }
  // A wide-text record when the suffix is null or empty, else a narrow-token
  // record whose token is the suffix; the cause (borrowed) becomes its
  // sub-error. Code 0 gives no record.
  virtual ErrorRecordRef CreateError(uint64_t lineTag, uint32_t code, const char16_t* text,
                                     const char* suffix, const ErrorRecord* cause);

  // Creates the record, prints it when tracing, and throws
  // Kestrum::RoverError holding it; returns only for code 0.
  void Raise(int32_t level, uint64_t lineTag, uint32_t code, const char16_t* text,
             const char* suffix, const ErrorRecord* cause);

  // Hands the record to the trace, then writes the error block to standard
  // output.
  void Print(int32_t level, const ErrorRecordRef& record);

 private:
  std::mutex mutex_;
  std::unique_ptr<NarrowTextConvertor> convertor_;  // guarded by mutex_
};
