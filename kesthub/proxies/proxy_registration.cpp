// The proxy makers of every family built so far, registered by the
// library's start-up so that a typed cast of an object held elsewhere
// gives its typed proxy. A family adds its rows to kMakers.
#include <cstdint>
#include <iterator>

#include "core/startup_steps.h"
#include "proxies/collection_proxies.h"
#include "proxies/export_proxies.h"
#include "proxies/enumerator_proxies.h"
#include "proxies/global_proxies.h"
#include "proxies/network_proxies.h"
#include "proxies/prepare_provider_proxy.h"
#include "proxies/value_proxies.h"
#include "proxies/stream_proxies.h"
#include "remoting/proxy_lookup.h"

namespace Processor {
namespace {

using namespace Proxies;

// Interface ids are tied here to the functions that build their typed proxies. The rows sit in one
// constant table, and StartupProxyMakers walks it once, handing each pair to the registry behind
// Remoting::RegisterProxyMaker. Nothing else in this code reads the table, so a row has no effect
// until that step has run. Both enumerator test programs run it after StartupObjectProtocol and
// StartupDefaultObjectTable, and before they connect or listen.
struct MakerRow {
  // The key of the row. It is a plain number, so the compiler can't tell whether it belongs to the
  // interface that the maker was instantiated for.
  uint32_t interfaceId;
  // The address of a MakeProxy instantiation; every row's instantiation has to convert to this one
  // type, whatever proxy class it makes.
  Remoting::ProxyMaker maker;
};

// In each row the id and the maker's second template argument name the same interface:
// Global::kInterfaceId stands beside MakeProxy<GlobalProxy, Global>. Pairing it with another
// interface's maker would still compile, so keep the two in step when copying a row. Being
// constexpr, the table needs no run-time initialisation and is complete however early start-up
// reads it. Its length comes from the rows, so a new one needs no count changed.
constexpr MakerRow kMakers[] = {
    {Kestrum::Logon::kInterfaceId, &MakeProxy<LogonProxy, Kestrum::Logon>},
    {Global::kInterfaceId, &MakeProxy<GlobalProxy, Global>},
    {Kestrum::ObjectInfo::kInterfaceId, &MakeProxy<ObjectInfoProxy, Kestrum::ObjectInfo>},
    {Kestrum::StreamErrorAccessor::kInterfaceId,
     &MakeProxy<StreamErrorAccessorProxy, Kestrum::StreamErrorAccessor>},
    {Kestrum::ComputerIdentifier::kInterfaceId,
     &MakeProxy<ComputerIdentifierProxy, Kestrum::ComputerIdentifier>},
    {Duvoviroz::ClientAuthProvider::kInterfaceId,
     &MakeProxy<ClientAuthProviderProxy, Duvoviroz::ClientAuthProvider>},
    {Duvoviroz::ClientAuthHandler::kInterfaceId,
     &MakeProxy<ClientAuthHandlerProxy, Duvoviroz::ClientAuthHandler>},
    {Kestrum::Export::kInterfaceId, &MakeProxy<ExportProxy, Kestrum::Export>},
    {Kestrum::PrepareProvider::kInterfaceId,
     &MakeProxy<PrepareProviderProxy, Kestrum::PrepareProvider>},
    {Kestrum::ExportInterfaceInfo::kInterfaceId,
     &MakeProxy<ExportInterfaceInfoProxy, Kestrum::ExportInterfaceInfo>},
    {Kestrum::KeyEnumerator::kInterfaceId, &MakeProxy<KeyEnumeratorProxy, Kestrum::KeyEnumerator>},
    {Kestrum::Collection::kInterfaceId, &MakeProxy<CollectionProxy, Kestrum::Collection>},
    {Kestrum::CollectionAccessor::kInterfaceId,
     &MakeProxy<CollectionAccessorProxy, Kestrum::CollectionAccessor>},
    {Kestrum::Pair::kInterfaceId, &MakeProxy<PairProxy, Kestrum::Pair>},
    {Kestrum::Enumerator::kInterfaceId, &MakeProxy<EnumeratorProxy, Kestrum::Enumerator>},
    {Kestrum::EnumeratorSlicer::kInterfaceId,
     &MakeProxy<EnumeratorSlicerProxy, Kestrum::EnumeratorSlicer>},
    {Kestrum::EnumeratorReporter::kInterfaceId,
     &MakeProxy<EnumeratorReporterProxy, Kestrum::EnumeratorReporter>},
    {Kestrum::EnumeratorProjector::kInterfaceId,
     &MakeProxy<EnumeratorProjectorProxy, Kestrum::EnumeratorProjector>},
    {Kestrum::EnumeratorSorter::kInterfaceId,
     &MakeProxy<EnumeratorSorterProxy, Kestrum::EnumeratorSorter>},
    {Kestrum::FastEnumerator::kInterfaceId,
     &MakeProxy<FastEnumeratorProxy, Kestrum::FastEnumerator>},
    {Kestrum::FastEnumeratorEx::kInterfaceId,
     &MakeProxy<FastEnumeratorExProxy, Kestrum::FastEnumeratorEx>},
    {Kestrum::EnumeratorMarshaller::kInterfaceId,
     &MakeProxy<EnumeratorMarshallerProxy, Kestrum::EnumeratorMarshaller>},
    {Kestrum::ObjectEnumeratorTranslator::kInterfaceId,
     &MakeProxy<ObjectEnumeratorTranslatorProxy, Kestrum::ObjectEnumeratorTranslator>},
    {Kestrum::ObjectReceiver::kInterfaceId,
     &MakeProxy<ObjectReceiverProxy, Kestrum::ObjectReceiver>},
    {Kestrum::Evaluator::kInterfaceId, &MakeProxy<EvaluatorProxy, Kestrum::Evaluator>},
    {Kestrum::Sequence::kInterfaceId, &MakeProxy<SequenceProxy, Kestrum::Sequence>},
    {Kestrum::Variable::kInterfaceId, &MakeProxy<VariableProxy, Kestrum::Variable>},
    {Kestrum::GlobalCreateSequence::kInterfaceId,
     &MakeProxy<GlobalCreateSequenceProxy, Kestrum::GlobalCreateSequence>},
    {EquatableObject::kInterfaceId, &MakeProxy<EquatableObjectProxy, EquatableObject>},
    {ComparableObject::kInterfaceId, &MakeProxy<ComparableObjectProxy, ComparableObject>},
    {ValueConvertible::kInterfaceId, &MakeProxy<ValueConvertibleProxy, ValueConvertible>},
    {InterfaceFactory::kInterfaceId, &MakeProxy<InterfaceFactoryProxy, InterfaceFactory>},
    {Kestrum::InputStreamSynchronizer::kInterfaceId,
     &MakeProxy<InputStreamSynchronizerProxy, Kestrum::InputStreamSynchronizer>},
    {Kestrum::OutputStreamSynchronizer::kInterfaceId,
     &MakeProxy<OutputStreamSynchronizerProxy, Kestrum::OutputStreamSynchronizer>},
};

}  // namespace

// Reports failure by its result and lets no exception out, since callers chain the start-up steps
// with || and stop at the first false.
bool StartupProxyMakers() {
  try {
    // Rows go in table order, one call each. If the third call throws, the first two have already
    // been made, the rest are never tried, and nothing here takes the earlier ones back.
    for (const MakerRow& row : kMakers) Remoting::RegisterProxyMaker(row.interfaceId, row.maker);
  } catch (...) {
    // The exception's code and text end here; the caller learns only that the step failed.
    return false;
  }
  // Reached only when no row's call threw.
  return true;
}

}  // namespace Processor
