// The registry-key objects and their iterators (registry_key.h).
#include "platform/registry_key.h"

#include <limits>
#include <utility>

#include "interfaces/interface_cast.h"
#include "platform/registry_value.h"

namespace Processor {
namespace {

// Whether a path names the hive itself: empty components do not count.
bool NamesHive(const std::u16string& path) {
  // An empty path and one of backslashes alone both hold no other character, so both name the
  // hive; "Software" does not.
  return path.find_first_not_of(u'\\') == std::u16string::npos;
}

}  // namespace

std::u16string WideOf(const String& text) {
  const char16_t* units = text.getBuffer();
  // The length is checked before the cast, since a negative one would become a huge size_t. The
  // text is taken by length, so inner NULs stay.
  if (units == nullptr || text.length() <= 0) return {};
  return std::u16string(units, static_cast<size_t>(text.length()));
}

// path_ is built from widePath_, which must therefore stay declared before it; the parameter has
// been moved from by then.
RegistryKey::RegistryKey(RegistryRootKey* root, std::u16string path)
    : root_(this, root),
      widePath_(std::move(path)),
      path_(widePath_.data(), static_cast<int32_t>(widePath_.size())) {}

RegistryKey::~RegistryKey() = default;

InterfaceRef RegistryKey::GetInterface(uint32_t id) {
  // Only the key's own interfaces: nothing is asked of the interface registry.
  return OwnCast<RegistryKeyNode>(this, id);
}

MetaClass* RegistryKey::GetMetaClass() const {
  return InterfaceMetaClass<RegistryKeyNode>::Instance();
}

// Deref raises the null-reference error on an empty link. The operations below call Root first for
// that reason, some of them dropping its result.
ResultRef<RegistryRootKey> RegistryKey::Root() const { return root_.Deref(); }

// An empty name gives the key's own path, which is how DeleteKey with an empty name deletes the
// key itself. Below the hive there is no leading backslash.
std::u16string RegistryKey::Join(const std::u16string& name) const {
  if (name.empty()) return widePath_;
  if (widePath_.empty()) return name;
  return widePath_ + u'\\' + name;
}

std::unique_ptr<ObjectIterator<RegistryValue>> RegistryKey::ValuesIterator() {
  Root();
  return std::make_unique<RegistryValueEnumerator>(this);
}

std::unique_ptr<ObjectIterator<RegistryKey>> RegistryKey::SubkeysIterator() {
  Root();
  return std::make_unique<RegistrySubkeyEnumerator>(this);
}

String RegistryKey::Name() const {
  // The name needs no registry, but a key without its root must raise the error here as well.
  Root();
  const size_t slash = widePath_.find_last_of(u'\\');
  if (slash == std::u16string::npos) return path_;
  // For Software\\Kesthub the backslash is at 8 of 16 units, so the 7 units from 9 on are taken:
  // "Kesthub".
  return String(widePath_.data() + slash + 1, static_cast<int32_t>(widePath_.size() - slash - 1));
}

ResultRef<RegistryValue> RegistryKey::GetValue(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (!root->Access().QueryValueInfo(widePath_, WideOf(name), &size, &type)) {
    // Whatever a failed query left in them, a missing value is recorded with size 0 and REG_NONE;
    // the result is an object, not null.
    size = 0;
    type = REG_NONE;
  }
  return ResultRef<RegistryValue>::Adopt(new RegistryValue(this, name, size, type));
}

ResultRef<RegistryValue> RegistryKey::FindValue(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  // A read with no buffer serves as the test for presence, which GetValue cannot give because it
  // answers an object for missing values too.
  if (!root->Access().ReadValue(widePath_, WideOf(name), nullptr, 0, REG_NONE)) return {};
  return GetValue(name);
}

bool RegistryKey::DeleteValue(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  return root->Access().DeleteValue(widePath_, WideOf(name));
}

ResultRef<RegistryKey> RegistryKey::CreateKey(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  std::u16string path = Join(WideOf(name));
  if (!root->Access().CreateKey(path, 0, nullptr)) return {};
  // The new key links to the root, not to this key, so this key may be released first.
  return ResultRef<RegistryKey>::Adopt(new RegistryKey(root.get(), std::move(path)));
}

// Checks that the key exists and keeps no registry handle, so the object may outlive the key it
// names.
ResultRef<RegistryKey> RegistryKey::OpenKey(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  std::u16string path = Join(WideOf(name));
  if (!root->Access().KeyExists(path, 0, true)) return {};
  return ResultRef<RegistryKey>::Adopt(new RegistryKey(root.get(), std::move(path)));
}

bool RegistryKey::DeleteKey(const String& name) {
  const ResultRef<RegistryRootKey> root = Root();
  // Joined before the check, because the whole path decides: an empty name is refused on the hive
  // but allowed on a key below it.
  const std::u16string path = Join(WideOf(name));
  // Deleting the hive would take every key of it: never, whatever the
  // access below would do.
  if (NamesHive(path)) return false;
  return root->Access().DeleteKey(path);
}

// The base gets a null link, as a counted link to itself would keep the object alive for good; the
// Root override stands in for it.
RegistryRootKey::RegistryRootKey(HKEY hive, const SystemApi& api)
    : RegistryKey(nullptr, std::u16string()), access_(hive, api) {}

ResultRef<RegistryRootKey> RegistryRootKey::Root() const {
  // Not Adopt: the object already has owners, and this is one more reference.
  return ResultRef<RegistryRootKey>(const_cast<RegistryRootKey*>(this));
}

ResultRef<RegistryKey> OpenRegistryKey(HKEY hive, const String& path, bool open,
                                       const SystemApi& api) {
  // If no key results, the root goes with this local reference; otherwise the new key's link keeps
  // it.
  const ResultRef<RegistryRootKey> root =
      ResultRef<RegistryRootKey>::Adopt(new RegistryRootKey(hive, api));
  return open ? root->OpenKey(path) : root->CreateKey(path);
}

namespace {

// The next position of an iterator; it stays at the last one rather than
// wrapping.
int32_t Advanced(int32_t position) {
  return position < std::numeric_limits<int32_t>::max() ? position + 1 : position;
}

// One step back, down to -1, before the first element: so that deleting the
// element at position 0 and stepping back and on visits the one that
// moved there.
int32_t SteppedBack(int32_t position) { return position > -1 ? position - 1 : position; }

}  // namespace

RegistryValueEnumerator::RegistryValueEnumerator(RegistryKey* key)
    : key_(nullptr, key), current_(nullptr) {
  // The position starts at -1, so this lands on element 0.
  Next();
}

void RegistryValueEnumerator::StepBack() {
  // No element is current after a step back, until Next is called.
  current_.Reset();
  position_ = SteppedBack(position_);
}

void RegistryValueEnumerator::Next() {
  // Dropped first, so that a failed enumeration below leaves the iterator invalid.
  current_.Reset();
  // The position is now 0 or more, so the cast to DWORD below is exact. After deleting element 1,
  // StepBack gives 0 and this gives 1 again, where the following value now stands.
  position_ = Advanced(position_);
  const ResultRef<RegistryKey> key = key_.Deref();
  const ResultRef<RegistryRootKey> root = key->Root();
  std::u16string name;
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (!root->Access().EnumValue(key->WidePath(), static_cast<DWORD>(position_), name, &size,
                                &type)) {
    return;
  }
  // Size and type come from the enumeration itself, without a second query.
  const ResultRef<RegistryValue> value = ResultRef<RegistryValue>::Adopt(new RegistryValue(
      key.get(), String(name.data(), static_cast<int32_t>(name.size())), size, type));
  current_.Assign(value.get());
}

bool RegistryValueEnumerator::IsValid() { return current_.Stored() != nullptr; }

ResultRef<RegistryValue> RegistryValueEnumerator::CurrentItem() { return current_.Resolve(); }

RegistrySubkeyEnumerator::RegistrySubkeyEnumerator(RegistryKey* key)
    : key_(nullptr, key), current_(nullptr) {
  Next();
}

void RegistrySubkeyEnumerator::StepBack() {
  current_.Reset();
  position_ = SteppedBack(position_);
}

void RegistrySubkeyEnumerator::Next() {
  current_.Reset();
  position_ = Advanced(position_);
  const ResultRef<RegistryKey> key = key_.Deref();
  const ResultRef<RegistryRootKey> root = key->Root();
  std::u16string name;
  if (!root->Access().EnumKey(key->WidePath(), static_cast<DWORD>(position_), name)) return;
  // Linked to the tree's root, so the subkey stays usable after the iterator and its key are gone.
  const ResultRef<RegistryKey> subkey =
      ResultRef<RegistryKey>::Adopt(new RegistryKey(root.get(), key->Join(name)));
  current_.Assign(subkey.get());
}

bool RegistrySubkeyEnumerator::IsValid() { return current_.Stored() != nullptr; }

ResultRef<RegistryKey> RegistrySubkeyEnumerator::CurrentItem() { return current_.Resolve(); }

}  // namespace Processor
