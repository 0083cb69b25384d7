#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The vocabulary of the registration protocol between clients, relays and the server, as
// compile-time constants: every comparison with a keyword and every keyword the relay writes goes
// through this table. Request types and the parameter names of a registration are compared ignoring
// ASCII case; header names and status values are written exactly as here. Threads: constants, read
// from any thread.

// Request types (values of the query parameter "RequestType").
inline constexpr UText<UTF8> kRegisterMeRequest = "RegisterMe";
// The type of every registration that the relay forwards.
inline constexpr UText<UTF8> kRegisterMe60Request = "RegisterMe60";
// A registration that invalidates the computer's earlier one; forwarded with this type.
inline constexpr UText<UTF8> kInvalidateAndReRegisterMeRequest = "InvalidateAndReRegisterMe";
inline constexpr UText<UTF8> kVersionRequest = "Version";
inline constexpr UText<UTF8> kGetComputerIDRequest = "GetComputerID";
inline constexpr UText<UTF8> kFetchCommandsRequest = "FetchCommands";
inline constexpr UText<UTF8> kIsDescendantRequest = "IsDescendant";
inline constexpr UText<UTF8> kNotifyClientRequest = "NotifyClient";
inline constexpr UText<UTF8> kNotifyAllClientsRequest = "NotifyAllClients";

// Query parameters of a registration.
inline constexpr UText<UTF8> kRequestTypeParameter = "RequestType";
// The registering computer's current ID, 0 when it has none; also the body of notifications.
inline constexpr UText<UTF8> kBodyParameter = "Body";
inline constexpr UText<UTF8> kClientVersionParameter = "ClientVersion";
inline constexpr UText<UTF8> kRelayVersionParameter = "RelayVersion";
inline constexpr UText<UTF8> kMinRelayVersionParameter = "MinRelayVersion";
inline constexpr UText<UTF8> kSequenceNumberParameter = "SequenceNumber";
inline constexpr UText<UTF8> kMinHopsParameter = "MinHops";
inline constexpr UText<UTF8> kMaxHopsParameter = "MaxHops";
inline constexpr UText<UTF8> kRootParameter = "Root";
inline constexpr UText<UTF8> kRequiresProxyParameter = "RequiresProxy";
inline constexpr UText<UTF8> kParentIDParameter = "ParentID";
inline constexpr UText<UTF8> kMaxChildrenParameter = "MaxChildren";
inline constexpr UText<UTF8> kMaxRelayChildrenParameter = "MaxRelayChildren";
inline constexpr UText<UTF8> kIsRelayParameter = "IsRelay";
// One wake-on-LAN adapter description; repeats, and so does its twin below.
inline constexpr UText<UTF8> kAdapterInfoParameter = "AdapterInfo";
inline constexpr UText<UTF8> kAdapterIpv6Parameter = "AdapterIpv6";

// Query parameters of a command poll and of notifications.
inline constexpr UText<UTF8> kComputerIDParameter = "ComputerID";
inline constexpr UText<UTF8> kArgumentParameter = "Argument";
inline constexpr UText<UTF8> kArgument1MVParameter = "Argument1MV";
inline constexpr UText<UTF8> kArgument2Parameter = "Argument2";
inline constexpr UText<UTF8> kRelayPathParameter = "RelayPath";
inline constexpr UText<UTF8> kWOLPayloadParameter = "WOLPayload";
inline constexpr UText<UTF8> kWOLSubnetParameter = "WOLSubnet";
inline constexpr UText<UTF8> kPushNotifyTypeParameter = "PushNotifyType";
inline constexpr UText<UTF8> kPushNotifyPayloadParameter = "PushNotifyPayload";

// Request headers. Every header whose name begins with the prefix, byte for byte, reaches the
// parent with a forwarded registration.
inline constexpr UText<UTF8> kITClientHeaderPrefix = "x-tarvok-itclient";
inline constexpr UText<UTF8> kDeploymentSerialNumberHeader =
    "x-tarvok-itclient-deployment-serial-number";
inline constexpr UText<UTF8> kRegisterSignatureHeader = "x-tarvok-itclient-register-signature";
inline constexpr UText<UTF8> kRegisterMACListHeader = "x-tarvok-itclient-register-mac-list";
inline constexpr UText<UTF8> kRegisterHardwareInfoHeader =
    "x-tarvok-itclient-register-hardware-info";
inline constexpr UText<UTF8> kRegisterHardwareTypeHeader =
    "x-tarvok-itclient-register-hardware-type";
// Sent by the relay's own client: the parent the relay is to use; also the client setting's name.
inline constexpr UText<UTF8> kRelayControlServerHeader = "__Relay_Control_Server1";

// Reply headers.
inline constexpr UText<UTF8> kGetComputerIDResultHeader = "x-tarvok-itclient-getcomputerid-result";
inline constexpr UText<UTF8> kIsDescendantResultHeader = "x-tarvok-itclient-isdescendant-result";
inline constexpr UText<UTF8> kWakeOnLANAdapterInfoHeader = "x-vyd-wakeonlan-adapterinfo";

// Command lines of a command poll; the force-refresh one is also a reply header.
inline constexpr UText<UTF8> kRegisterCommand = "x-vyd-command-register";
inline constexpr UText<UTF8> kForceRefreshCommand = "x-vyd-command-forcerefresh";
inline constexpr UText<UTF8> kResendReportCommand = "x-vyd-command-resendreport";
inline constexpr UText<UTF8> kHasSiteVersionCommand = "x-vyd-command-hasiteversion";

// Values of the reply header "x-tarvok-clientregister-status".
inline constexpr UText<UTF8> kSuccessStatus = "Success";
inline constexpr UText<UTF8> kRelayRejectClientStatus = "RelayRejectClient";
inline constexpr UText<UTF8> kTooManyChildrenStatus = "TooManyChildren";
inline constexpr UText<UTF8> kTooManyChildRelaysStatus = "TooManyChildRelays";
inline constexpr UText<UTF8> kInvalidSequenceNumberStatus = "Invalid Sequence Number";
inline constexpr UText<UTF8> kInvalidRegistrationSignatureStatus = "Invalid Registration Signature";
inline constexpr UText<UTF8> kClientSignatureRequiredStatus = "Client Signature Required";

// Keywords of the same protocol that the relay does not use.
inline constexpr UText<UTF8> kBulkRegisterMeRequest = "BulkRegisterMe";
inline constexpr UText<UTF8> kCanHandleMVPingsKeyword = "CanHandleMVPings";
inline constexpr UText<UTF8> kDestinationServerKeyword = "DestinationServer";
inline constexpr UText<UTF8> kDownloadAvailableKeyword = "DownloadAvailable";
inline constexpr UText<UTF8> kForwardToServersKeyword = "ForwardToServers";
inline constexpr UText<UTF8> kPingSequenceNumberKeyword = "PingSequenceNumber";
inline constexpr UText<UTF8> kPushNotificationKeyword = "PushNotification";
inline constexpr UText<UTF8> kReplicateKeyword = "Replicate";
inline constexpr UText<UTF8> kTriggerReplicateKeyword = "TriggerReplicate";
inline constexpr UText<UTF8> kUpdateSequenceNumbersKeyword = "UpdateSequenceNumbers";
inline constexpr UText<UTF8> kSequenceUpdateVersionKeyword = "VYDSequenceUpdate 1.0";
inline constexpr UText<UTF8> kSiteVersionCommand = "x-vyd-command-siteversion";
