// Shared pieces of the expression tests and benchmarks: a context that
// logs every one of the 22 operations it receives, a counting context, and
// builders of postfix programs (CodeOf is the enumerators' test helper). Tests and benchmarks only.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/bytecode_constant.h"
#include "core/error.h"
#include "core/variant.h"
#include "enumerators/typed_test_support.h"
#include "expressions/evaluation_context.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"

namespace Kestrum::testing {

// A value's short text for the logs: texts as they are, others by tag.
inline std::string Show(const Processor::Variant& value) {
  switch (value.Tag()) {
    case Processor::TEmpty: return "empty";
    case Processor::TBool: return value.GetBool() ? "true" : "false";
    case Processor::TInterface: return "object";
    default: return value.ToIdentifier();
  }
}

// Logs each call as one word ("Variable x=5", "Constant 3", "And", ...),
// space-separated in `log`. Answers as a receiving context does.
class RecordingContext final : public EvaluationContextBase {
 public:
  static Processor::ResultRef<RecordingContext> Make() {
    return Processor::ResultRef<RecordingContext>::Adopt(new RecordingContext());
  }
  std::string log;

  Processor::ResultRef<Enumerator> Variables() override {
    Note("Variables");
    return {};
  }
  bool IsEmpty() override {
    Note("IsEmpty");
    return false;
  }
  Ref Clear() override {
    Note("Clear");
    return Self();
  }
  void ReceiveVariable(const std::string& name, const Processor::Variant& value) override {
    Note("Variable " + name + "=" + Show(value));
  }
  void ReceiveConstant(const Processor::Variant& value) override {
    Note("Constant " + Show(value));
  }
  void ReceiveUnary(UnaryOp op) override { Note(OperationName(op)); }
  void ReceiveBinary(BinaryOp op) override { Note(OperationName(op)); }
  Processor::Variant Evaluate() override {
    Note("Evaluate");
    return {};
  }
  void Convert(Sequence*) override { Note("Convert"); }
  void Append(Sequence*) override { Note("Append"); }

 private:
  RecordingContext() noexcept = default;
  void Note(const std::string& word) {
    if (!log.empty()) log += ' ';
    log += word;
  }
};

// Counts the calls it receives and does nothing else: the cost of a replay
// alone.
class CountingContext final : public EvaluationContextBase {
 public:
  static Processor::ResultRef<CountingContext> Make() {
    return Processor::ResultRef<CountingContext>::Adopt(new CountingContext());
  }
  uint64_t calls = 0;

  Ref Clear() override {
    calls++;
    return Self();
  }
  void ReceiveVariable(const std::string&, const Processor::Variant&) override { calls++; }
  void ReceiveConstant(const Processor::Variant&) override { calls++; }
  void ReceiveUnary(UnaryOp) override { calls++; }
  void ReceiveBinary(BinaryOp) override { calls++; }

 private:
  CountingContext() noexcept = default;
};

// Runs a postfix program on `sequence`: each word is an operation name;
// "v:name=value" and "c:value" are a Variable and a Constant whose value is
// a TLong when it reads as a number, "true"/"false" a TBool, "-" TEmpty,
// else a TString.
inline Processor::Variant ValueOf(const std::string& text) {
  if (text == "-") return {};
  if (text == "true") return true;
  if (text == "false") return false;
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) != 0)) {
    return static_cast<int32_t>(std::stol(text));
  }
  return Processor::Variant(Processor::String(text.c_str()));
}

inline void Run(Sequence& sequence, const std::string& program) {
  size_t position = 0;
  while (position < program.size()) {
    size_t end = program.find(' ', position);
    if (end == std::string::npos) end = program.size();
    const std::string word = program.substr(position, end - position);
    position = end + 1;
    if (word.empty()) continue;
    if (word.rfind("v:", 0) == 0) {
      const size_t equal = word.find('=');
      const std::string name = word.substr(2, equal == std::string::npos ? std::string::npos : equal - 2);
      const std::string value = equal == std::string::npos ? "-" : word.substr(equal + 1);
      sequence.Variable(name, ValueOf(value));
    } else if (word.rfind("c:", 0) == 0) {
      sequence.Constant(ValueOf(word.substr(2)));
    } else if (word == "And") { sequence.And();
    } else if (word == "Or") { sequence.Or();
    } else if (word == "Not") { sequence.Not();
    } else if (word == "Less") { sequence.Less();
    } else if (word == "Greater") { sequence.Greater();
    } else if (word == "LessEqual") { sequence.LessEqual();
    } else if (word == "GreaterEqual") { sequence.GreaterEqual();
    } else if (word == "Equal") { sequence.Equal();
    } else if (word == "ToUpper") { sequence.ToUpper();
    } else if (word == "Contains") { sequence.Contains();
    } else if (word == "Match") { sequence.Match();
    } else if (word == "MatchNoCase") { sequence.MatchNoCase();
    } else if (word == "StartsWith") { sequence.StartsWith();
    } else if (word == "EndsWith") { sequence.EndsWith();
    } else if (word == "Clear") { sequence.Clear();
    } else {
      throw Common::Error(0x55550031, 0x55550032, 0x55550033);
    }
  }
}

inline Processor::ResultRef<Sequence> SequenceOf(const std::string& program) {
  Processor::ResultRef<Sequence> sequence = SequenceImpl::Create();
  Run(*sequence, program);
  return sequence;
}

// The log of replaying `sequence` into a new recording context.
inline std::string Replay(Sequence& sequence) {
  Processor::ResultRef<RecordingContext> context = RecordingContext::Make();
  sequence.Append(context.get());
  return context->log;
}

// A program's words: the constant `v` as the bytecode encodes it, and
// parts joined in order.
inline std::vector<uint16_t> ConstantWords(const Processor::Variant& v) {
  std::vector<uint16_t> units;
  EncodeVariantConstant(units, v);
  return units;
}
inline std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace Kestrum::testing
