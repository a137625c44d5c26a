// The interface ids with a fixed meaning that the interface system and its
// callers name. Ids are constants of the wire protocol and the stub tables:
// they never change.
#pragma once

#include <cstdint>

namespace Processor {

constexpr uint32_t kRootInterfaceId = 0;
constexpr uint32_t kMemberDispatcherId = 0x93462c26;
constexpr uint32_t kInterfaceDescriptionId = 0x88b73de6;
constexpr uint32_t kInterfaceLookupId = 0x9cf3bde6;
constexpr uint32_t kPlainInterfaceId = 0xa0122e10;
constexpr uint32_t kSurrogateId = 0xa1522d26;  // the object-bound view
constexpr uint32_t kBaseInterfaceId = 0xa1094b74;
constexpr uint32_t kRemoteProxyId = 0xa0f3bde6;
constexpr uint32_t kRemoteProxyExtensionId = 0x970849e6;
constexpr uint32_t kRemoteProxyExtension2Id = 0x9b0849e6;
constexpr uint32_t kRequestHandlerId = 0xacc68426;
constexpr uint32_t kLayeredInterfaceRegistryId = 0xa1122de6;
constexpr uint32_t kGlobalInterfaceRegistryId = 0xb7022de6;
constexpr uint32_t kStreamChannelId = 0xa3285a26;
constexpr uint32_t kNamedObjectProviderId = 0x98a74826;
constexpr uint32_t kExportableObjectId = 0xad154826;

// The member-info family.
constexpr uint32_t kMemberBindingTargetId = 0x975849e6;
constexpr uint32_t kPropertySetterId = 0xab0849e6;
constexpr uint32_t kReadWritePropertyId = 0xa4d849e6;
constexpr uint32_t kDefaultPropertyId = 0x8d0849e6;
constexpr uint32_t kMethodInfoId = 0x966b3de6;
constexpr uint32_t kMethodInvokerId = 0x8d63bde6;
constexpr uint32_t kConstructorInfoId = 0xa0db05e6;
constexpr uint32_t kInvocableMemberId = 0x80f1c9e6;
constexpr uint32_t kInterfaceIdSourceId = 0x88b5bde6;
constexpr uint32_t kParameterInfoId = 0x96f849e6;
constexpr uint32_t kThreadMessageTargetId = 0x9f01c9e6;

// Public interfaces whose ids the reflection records carry.
constexpr uint32_t kClassMethodInterfaceId = 0x5627de8f;   // "Kestrum.ClassMethod"
constexpr uint32_t kLogonInterfaceId = 0xa71071ec;         // "Kestrum.Logon"
constexpr uint32_t kSequenceInterfaceId = 0x6c5e7656;      // "Kestrum.Sequence"
constexpr uint32_t kEnumeratorInterfaceId = 0x2253ff6c;    // "Kestrum.Enumerator"

}  // namespace Processor
