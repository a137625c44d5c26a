/*
 * Carries an object's raw streams between two processes. The serving side puts a listening
 * endpoint over the object's input and output and rewrites the request's descriptor so that the
 * peer can connect to it. The requesting side connects with that descriptor and exports the
 * connection as an in-process stream with a descriptor of its own. When the adapter bit is set,
 * both sides return a pair that puts a source of synchronizers beside the stream.
 */
#include "remoting/stream_transports.h"

#include "bus/raw_stream.h"
#include "bus/stream_synchronizer.h"
#include "core/error_record.h"
#include "interfaces/interface_cast.h"
#include "network/stream_channel.h"
#include "network/tcp_stream_transport.h"
#include "streams/exported_stream.h"

namespace Processor {

namespace {

constexpr uint32_t kFormMask = 0x1f;
constexpr uint32_t kDirections = kTransportInput | kTransportOutput;
// The transport listens on loopback; StreamPolicy decides what else it may
// bind, and refuses what it may not.
constexpr char kListenHost[] = "127.0.0.1";

}  // namespace

ResultRef<RefObject> OpenTransportStream(RefObject* object, TransportDescriptor& descriptor) {
  const uint32_t kind = descriptor.kind;
  if (object == nullptr) return {};
  if ((kind & kDirections) == 0 || (kind & kTransportNone) != 0) return {};
  ResultRef<RawInputStream> input = QueryObject<RawInputStream>(object);
  // A face the object lacks ends the call only if the request asked for that direction; otherwise
  // its bit is just left out of the answer.
  if ((kind & kTransportInput) != 0 && !input) return {};
  ResultRef<RawOutputStream> output = QueryObject<RawOutputStream>(object);
  if ((kind & kTransportOutput) != 0 && !output) return {};

  ResultRef<StreamSynchronizer> binder;
  if ((kind & kTransportAdapter) != 0) {
    if ((kind & kTransportCurrentProtocol) == 0) {
      // Thrown before an endpoint exists and before the caller's descriptor is touched.
      throw Common::Error(MakeModuleError(0xc60cb337, 0x45ff90e4, kErrorDeprecatedClientProtocol,
                                          u"Client side used deprecated Kestrum stream protocol.",
                                          nullptr, ""));
    }
    // Must be built from the object's own faces, so it comes before input and output are replaced
    // by the binder's.
    binder = CreateStreamSynchronizer(input.get(), output.get());
    // The pumps read and write through the binder, so the requester's
    // windows and flushes pace them.
    if (input) input = ResultRef<RawInputStream>(static_cast<RawInputStream*>(binder.get()));
    if (output) output = ResultRef<RawOutputStream>(static_cast<RawOutputStream*>(binder.get()));
  }
  // Both directions the object has, asked or not, as for a stream of this
  // process: the requester keeps one stream per object for both.
  TransportDescriptor endpoint;
  // The form and direction bits are replaced; the others, the adapter bit among them, pass
  // through. A request for input alone on an object with both faces is answered with the listening
  // form and both direction bits.
  endpoint.kind = (kind & ~(kFormMask | kDirections)) | Network::kStreamTcpEndpointListens |
                  (input ? kTransportInput : 0u) | (output ? kTransportOutput : 0u);
  endpoint.name = kListenHost;
  const ResultRef<Network::StreamChannel> channel =
      Network::CreateTransportEndpoint(input.get(), output.get(), endpoint);
  if (!channel) return {};
  // Assigned only once the endpoint exists, so a null return leaves the caller's descriptor as it
  // was.
  descriptor = endpoint;
  RefObject* const channelObject = static_cast<Network::StreamChannel*>(channel.get());
  if (binder) {
    const ResultRef<StreamSynchronizerPair> pair =
        CreateStreamObjectHolder(channelObject, static_cast<RawInputStream*>(binder.get()));
    return ResultRef<RefObject>(static_cast<RefObject*>(pair.get()));
  }
  return ResultRef<RefObject>(channelObject);
}

ResultRef<RefObject> JoinTransportStream(const TransportDescriptor& answered, RefObject* remote,
                                         TransportDescriptor& local) {
  if (remote == nullptr || (answered.kind & kFormMask) != Network::kStreamTcpEndpointListens) {
    return {};
  }
  if ((answered.kind & kDirections) == 0) return {};
  const ResultRef<StreamAdapter> stream = Network::ConnectStream(answered, remote);
  if (!stream) return {};
  // A direction the peer did not answer is passed on as null, although the adapter has both faces.
  RawInputStream* const input =
      (answered.kind & kTransportInput) != 0 ? static_cast<RawInputStream*>(stream.get()) : nullptr;
  RawOutputStream* const output = (answered.kind & kTransportOutput) != 0
                                      ? static_cast<RawOutputStream*>(stream.get())
                                      : nullptr;
  // Reset before the export, so `local` is overwritten even when the export yields null.
  local = {};
  local.kind = (answered.kind & ~(kFormMask | kDirections)) | kTransportInProcess |
               (answered.kind & kDirections);
  const ResultRef<ExportedStream> exported = CreateStreamObject(input, output, local);
  if (!exported) return {};
  RefObject* const exportedObject = static_cast<StreamChannelFace*>(exported.get());
  if ((answered.kind & kTransportAdapter) != 0) {
    // The synchronizers are the peer's: asked of `remote`, they come back as
    // its proxies.
    const ResultRef<StreamSynchronizerPair> pair = CreateStreamObjectHolder(exportedObject, remote);
    return ResultRef<RefObject>(static_cast<RefObject*>(pair.get()));
  }
  return ResultRef<RefObject>(exportedObject);
}

}  // namespace Processor
