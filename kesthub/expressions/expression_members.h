// The member lists of the expression family called across a boundary:
// "Kestrum.Sequence" (22 members), "Kestrum.Variable" (4) and
// "Kestrum.GlobalCreateSequence" (1); "Kestrum.Evaluator" is the
// enumerators' (enumerator_members.h). Each list gives its interface's
// kStubTable (expression_stubs.cpp) and its client proxy's requests
// (proxies/). Every Sequence result but IsEmpty, Variables and Evaluate is
// the sequence itself, registered as "Kestrum.Sequence": the far side's id
// names the same object, so its lookup gives the same proxy back.
#pragma once

#include "enumerators/enumerator_members.h"
#include "expressions/expression_interfaces.h"
#include "interfaces/fast_members.h"

namespace Kestrum::Members {

struct SequenceMembers {
  using S = F::Object<Sequence>;
  // The target of Convert and Append is required.
  using Target = OneId<F::Object<Sequence, true>>;
  using Contains = F::Member<0x20f15bf0, &Sequence::Contains, S>;
  using Equal = F::Member<0x3cb3b6d7, &Sequence::Equal, S>;
  using And = F::Member<0x479e8ec4, &Sequence::And, S>;
  using Not = F::Member<0x486ee8dc, &Sequence::Not, S>;
  using Match = F::Member<0x68436625, &Sequence::Match, S>;
  using Greater = F::Member<0x68fde212, &Sequence::Greater, S>;
  using Evaluate = F::Member<0x6c1fa4e5, &Sequence::Evaluate, F::Value>;
  using Append = F::Member<0x72125652, &Sequence::Append, F::None, Target>;
  using Less = F::Member<0x7cfce486, &Sequence::Less, S>;
  using Convert = F::Member<0x8acae95f, &Sequence::Convert, F::None, Target>;
  using Constant = F::Member<0x94396378, &Sequence::Constant, S, F::Value>;
  using GreaterEqual = F::Member<0x9904768e, &Sequence::GreaterEqual, S>;
  using IsEmpty = F::Member<0xa43b27d1, &Sequence::IsEmpty, F::Bool>;
  using Or = F::Member<0xa9a9ba6d, &Sequence::Or, S>;
  using LessEqual = F::Member<0xb78515e0, &Sequence::LessEqual, S>;
  using EndsWith = F::Member<0xbc5a32ff, &Sequence::EndsWith, S>;
  using ToUpper = F::Member<0xcf0e55a4, &Sequence::ToUpper, S>;
  // {u32 name length, u8 value absent} fixed; the name bytes, then the
  // value's record and bytes unless absent (an absent value is TEmpty).
  using Variable =
      F::Member<0xe6e4bd4c, &Sequence::Variable, S, F::Identifier, F::OptionalValue>;
  using MatchNoCase = F::Member<0xe8fab826, &Sequence::MatchNoCase, S>;
  using Clear = F::Member<0xf7a95226, &Sequence::Clear, S>;
  using StartsWith = F::Member<0xf7f4f903, &Sequence::StartsWith, S>;
  using Variables = F::Member<0xff0f37c1, &Sequence::Variables, EnumeratorOrMarshaller>;
  using List = F::MemberList<Contains, Equal, And, Not, Match, Greater, Evaluate, Append, Less,
                             Convert, Constant, GreaterEqual, IsEmpty, Or, LessEqual, EndsWith,
                             ToUpper, Variable, MatchNoCase, Clear, StartsWith, Variables>;
};

struct VariableMembers {
  using SetName = F::Member<0x152340ce, &Variable::SetName, F::None, F::Identifier>;
  using GetName = F::Member<0x37912108, &Variable::GetName, F::Identifier>;
  using SetValue = F::Member<0x667d08cd, &Variable::SetValue, F::None, F::Value>;
  using GetValue = F::Member<0x86023779, &Variable::GetValue, F::Value>;
  using List = F::MemberList<SetName, GetName, SetValue, GetValue>;
};

struct GlobalCreateSequenceMembers {
  using CreateSequence =
      F::Member<0x419cd0f2, &GlobalCreateSequence::CreateSequence, F::Object<Sequence>>;
  using List = F::MemberList<CreateSequence>;
};

}  // namespace Kestrum::Members
