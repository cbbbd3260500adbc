#pragma once
// DBMainUnit: the index definitions of the storage library's schema, as
// three parallel tables for the main storage and three for the
// challenge-response storage. Each field list is a comma-and-space separated
// column list.

#include <string_view>

namespace DBMainUnit {

inline constexpr int IndexCount = 10;
inline constexpr std::string_view IndexName[IndexCount] = {
    "ddomain", "umailboxtype", "unametype", "udomain", "udomaintype",
    "umailboxpassword", "aalias", "adomain", "auserid", "uauid"};
inline constexpr std::string_view IndexTable[IndexCount] = {
    "Domains", "Users", "Users", "Users", "Users", "Users", "Aliases", "Aliases", "Aliases", "UserAccess"};
inline constexpr std::string_view IndexFields[IndexCount] = {
    "D_Domain", "U_Mailbox, U_Type", "U_Name, U_Type", "U_Domain", "U_Domain, U_Type",
    "U_Mailbox, U_Password", "A_Alias", "A_Domain", "A_UserID", "UA_U_ID"};

inline constexpr int CRIndexCount = 7;
inline constexpr std::string_view CRIndexName[CRIndexCount] = {
    "iSndDomain", "iSndEmail", "iSndFolder", "iSndOwner", "iSndCreatedOn", "iipAddressEmail",
    "iipAuthorizedCreationDate"};
inline constexpr std::string_view CRIndexTable[CRIndexCount] = {"Senders", "Senders", "Senders", "Senders",
                                                                "Senders", "IPs",     "IPs"};
inline constexpr std::string_view CRIndexFields[CRIndexCount] = {
    "SndDomain", "SndEmail", "SndFolder", "SndOwner", "SndCreatedOn", "ipAddress, ipEmail",
    "ipAuthorized, ipCreationDate"};

}  // namespace DBMainUnit
