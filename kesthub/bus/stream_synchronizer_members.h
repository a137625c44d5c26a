// The member lists of the two synchronizer control faces, from which their
// client proxies build their requests (the serving side's table is the
// synchronizer's own, stream_synchronizer.cpp, with the same ids and forms).
#pragma once

#include "bus/stream_synchronizer.h"
#include "interfaces/fast_members.h"

namespace Kestrum {

struct InputStreamSynchronizerMembers {
  using StartReading =
      Processor::Fast::Member<InputStreamSynchronizer::kStartReadingId,
                              &InputStreamSynchronizer::StartReading, Processor::Fast::None,
                              Processor::Fast::Long64, Processor::Fast::Long64>;
  using CloseInputStream =
      Processor::Fast::Member<InputStreamSynchronizer::kCloseInputStreamId,
                              &InputStreamSynchronizer::CloseInputStream, Processor::Fast::None>;
  using List = Processor::Fast::MemberList<StartReading, CloseInputStream>;
  static_assert(Processor::Fast::IdsAscend<List>());
};

struct OutputStreamSynchronizerMembers {
  using WaitForWriteComplete =
      Processor::Fast::Member<OutputStreamSynchronizer::kWaitForWriteCompleteId,
                              &OutputStreamSynchronizer::WaitForWriteComplete,
                              Processor::Fast::None, Processor::Fast::Long64>;
  using List = Processor::Fast::MemberList<WaitForWriteComplete>;
};

}  // namespace Kestrum
