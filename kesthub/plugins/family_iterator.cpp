/*
 * Finds the members of one plug-in family among the repository's records, and hands a walk over
 * them to a host as a registered id. Opening checks that the plug-in named like the family
 * declares exactly that text, then builds the iterator around a repository cursor. Each step moves
 * that cursor under the iterator's lock and applies the same whole-text comparison, so opening and
 * stepping agree on what belongs to a family.
 */
#include "plugins/family_iterator.h"

#include "core/error.h"
#include "core/message_table.h"
#include "interfaces/interface_cast.h"
#include "platform/resource_loader.h"
#include "plugins/plugin_repository.h"

namespace Processor {
namespace {

constexpr uint32_t kFamilyIteratorTagA = 0x5e17c2a9;
constexpr uint32_t kFamilyNotFoundTagB = 0x0b93d4e6;
constexpr uint32_t kMessageFamilyNotFound = 677;

String FamilyValueName() {
  const char16_t* text = GetResourceString("family_plugin_value");
  return text != nullptr ? String(text) : String();
}

[[noreturn]] void ThrowFamilyNotFound(const std::string& family) {
  throw PluginError(MakeTokenError(kFamilyIteratorTagA, kFamilyNotFoundTagB,
                                   kErrorPluginFamilyNotFound,
                                   MessageText(kMessageFamilyNotFound), family.c_str()));
}

}  // namespace

// On false `text` keeps its earlier content, so a caller must test the result before reading it.
// NextMember reuses one string across records and relies on this order.
bool FamilyTextOf(const PluginInformation& record, std::string& text) {
  const Variant value = record.GetValue(FamilyValueName());
  if (value.Tag() == TEmpty) return false;
  text = value.ToIdentifier();
  return true;
}

FamilyIteratorObject::FamilyIteratorObject(std::string family,
                                           ResultRef<PluginRepository> repository,
                                           ObjectRegistry* registry)
    : family_(std::move(family)), records_(std::move(repository)), registry_(this, registry) {}

FamilyIteratorObject::~FamilyIteratorObject() = default;

InterfaceRef FamilyIteratorObject::GetInterface(uint32_t id) {
  // Its own face only; nothing is asked of the interface registry.
  if (id != FamilyIterator::kInterfaceId) return {};
  return OwnCast<FamilyIterator>(this, id);
}

MetaClass* FamilyIteratorObject::GetMetaClass() const { return MetaClassOf<FamilyIterator>(); }

ResultRef<PluginInformation> FamilyIteratorObject::NextMember() {
  CriticalSectionGuard guard(lock_);
  std::string text;
  while (ResultRef<PluginInformation> record = records_.Next()) {
    // The whole text: "A;B" is no member of "A" (unlike a record's list of
    // families, which family groups use).
    if (FamilyTextOf(*record, text) && text == family_) return record;
  }
  return {};
}

uint32_t OpenFamilyIterator(const std::string& family) {
  ResultRef<PluginRepository> repository = PluginRepository::Instance();
  const ResultRef<Kestrum::PluginInformation> found = repository->FindPlugin(family);
  // The cast gives null for a null reference too, so the test below covers a missing plug-in as
  // well as a record of another type.
  const auto* record = dynamic_cast<const PluginInformation*>(found.get());
  std::string text;
  if (record == nullptr || !FamilyTextOf(*record, text) || text != family) {
    ThrowFamilyNotFound(family);
  }
  const ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto iterator = ResultRef<FamilyIteratorObject>::Adopt(
      new FamilyIteratorObject(family, std::move(repository), registry.get()));
  // The conversion to FamilyIterator* must come before the cast to void*, since the void pointer
  // is paired with that interface's metaclass. Detach gives up the local reference and Adopt takes
  // it over without adding one.
  FamilyIterator* face = iterator.Detach();
  return registry->RegisterNew(InterfaceRef::Adopt(static_cast<void*>(face), MetaClassOf<FamilyIterator>()));
}

}  // namespace Processor
