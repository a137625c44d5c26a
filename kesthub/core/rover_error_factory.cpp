/*
 * Turns a line tag, code and text into an error record, prints it as a framed block and throws it.
 * Raise drives the path: CreateError makes the record, Print traces and writes it, and the
 * exception then carries it away. The maker of convertors is one atomic shared by all factories,
 * while each factory makes its own convertor on demand and keeps it.
 */
#include "core/rover_error_factory.h"

#include <atomic>
#include <iostream>
#include <string>

#include "core/trace.h"

namespace {

std::atomic<NarrowConvertorFactory> convertorFactory{nullptr};

constexpr int kRuleWidth = 70;
constexpr uint32_t kPrintConversionType = 0;

}  // namespace

// Affects only factories whose convertor_ is still empty; one that already holds a convertor keeps
// it, even after a call with null.
void SetRoverConvertorFactory(NarrowConvertorFactory factory) { convertorFactory.store(factory); }

PathRoverErrorFactory& PathRoverErrorFactory::Instance() {
  // Destroyed at unload with the library's other statics, taking its
  // convertor with it.
  static PathRoverErrorFactory instance;
  return instance;
}

ErrorRecordRef PathRoverErrorFactory::CreateError(uint64_t lineTag, uint32_t code,
                                                  const char16_t* text, const char* suffix,
                                                  const ErrorRecord* cause) {
  if (code == 0) return nullptr;
  if (suffix != nullptr && suffix[0] != 0) {
    return MakeTokenError(LineTagA(lineTag), LineTagB(lineTag), code, text, cause, suffix);
  }
  ErrorRecordRef record = MakeErrorWithText(LineTagA(lineTag), LineTagB(lineTag), code, text);
  // The token path hands the cause over in its call; here the same object, not a copy, is attached
  // afterwards.
  if (cause != nullptr) SetSubError(record, const_cast<ErrorRecord*>(cause));
  return record;
}

void PathRoverErrorFactory::Raise(int32_t level, uint64_t lineTag, uint32_t code,
                                  const char16_t* text, const char* suffix,
                                  const ErrorRecord* cause) {
  ErrorRecordRef record = CreateError(lineTag, code, text, suffix, cause);
  if (!record) return;
  // Printing comes before the throw because the throw moves the record out.
  if (record.Code() != 0 && IsTracing()) Print(level, record);
  throw Kestrum::RoverError(std::move(record));
}

void PathRoverErrorFactory::Print(int32_t level, const ErrorRecordRef& record) {
  // Done before the lock is taken: mutex_ is not recursive, so a trace listener that came back
  // into Print would deadlock under it.
  TraceMessage(level, record);
  const Processor::String text = ErrorTraceText(record.get());

  std::lock_guard<std::mutex> lock(mutex_);
  // A missing maker or a null result leaves convertor_ empty, so the next print tries again.
  if (!convertor_) {
    if (NarrowConvertorFactory make = convertorFactory.load(); make != nullptr) {
      convertor_ = make(kPrintConversionType);
    }
  }
  std::ostream& out = std::cout;
  out << std::string(kRuleWidth, '+') << std::endl;
  out << " * PathRover:\n * Trace level: " << TraceLevelName(level) << std::endl;
  if (!convertor_) {
    out << "Missed text convertor";
  } else if (const int32_t n = convertor_->NarrowLength(text); n > 0) {
    std::string narrow(static_cast<size_t>(n) + 1, '\0');
    int32_t written = convertor_->ToNarrow(narrow.data(), n, text);
    // The answer is clamped to 0..n before the cast to size_t, where a negative value would become
    // a huge length. With n = 20, -1 becomes 0 and 25 becomes 20.
    if (written < 0) written = 0;
    if (written > n) written = n;
    narrow.resize(static_cast<size_t>(written));
    out << narrow;
  }
  out << std::endl;
  out << std::string(kRuleWidth, '-') << std::endl;
}
