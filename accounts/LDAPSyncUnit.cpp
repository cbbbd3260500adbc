/*
 * Keeps user accounts and directory servers in step over LDAP, with two separate paths. A password
 * change finds the domain's settings, connects and binds, searches for the entry by mail address
 * and writes the new password to the DN found. The account mirror picks its target directory from
 * the configuration or from a slapd file, builds the entry's DN from full name, first alias and
 * domain, then adds, modifies, renames or deletes the entry. Both paths call ldap_initlibrary
 * before they connect and work from settings cached in module state, which is read again when a
 * file's stamp changes. Where StateLock and the tlFile lock are both taken, StateLock comes first.
 */
#include "accounts/LDAPSyncUnit.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitBypass.h"

namespace LDAPSyncUnit {

namespace {

using namespace LDAPUnit;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

/// What tells a changed configuration file: the DOS time stamp (-1 for a
/// missing file) and, since that has a two-second grain, the size and the
/// precise modification time too.
struct TFileStamp {
  // These defaults equal what StampOf returns for a missing file, so "nothing read yet" and "file
  // missing" compare as the same state and a first load without a file ends before any parsing.
  int32_t Time = -1;
  int64_t Size = -1;
  int64_t TimeNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const std::string& FileName) {
  TFileStamp S;
  S.Time = FileUnit::FileAgeUTF8(FileName, true);
  // Returning here leaves all three fields at their defaults, which makes the stamps of any two
  // missing files equal.
  if (S.Time == -1) return S;
  // The error_code overloads do not throw on a file system error; a size or time that cannot be
  // read keeps its default and the stamp can still be compared.
  std::error_code EC;
  const auto Size = std::filesystem::file_size(FileName, EC);
  if (!EC) S.Size = static_cast<int64_t>(Size);
  const auto Time = std::filesystem::last_write_time(FileName, EC);
  if (!EC) S.TimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
  return S;
}

// Module state. The domain list is rebuilt and read under the named lock of
// class tlFile; StateLock keeps it whole also where the named locks are not
// set up (programs that do not start them).
std::recursive_mutex StateLock;
std::vector<TADDomain> ADSettings;
TFileStamp ADTimeStamp;
TFileStamp LDAPAccountFileTimeStamp;
// Belongs with LDAPAccountFileTimeStamp: the two are set and reset together under StateLock, so a
// matching stamp means these values came from that state of the file.
TLDAPInfo LDAPAccountInfo;

// Site texts handed to the lock guards: SiteSettings goes with tlFile around the domain list,
// SiteMirror with tlQueue around a mirror request.
constexpr const char* SiteSettings = "LDAPSyncUnit_431";
constexpr const char* SiteMirror = "LDAPSyncUnit_1814";

void ADLog(std::string_view Text, StructureUnit::TLoggingType Level) {
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Text, Level);
}

/// Text for the directory: UTF-8 as it is, anything else read in the
/// system code page.
std::string DirectoryText(std::string_view S) {
  return StringUnit::IsValidUTF8(S) ? std::string(S) : rtl::AnsiToUTF8(S);
}


/// "dc=" + the escaped labels of the domain joined by ",dc=".
std::string DomainComponents(std::string_view DomainStr) {
  std::string R;
  // "example.com" becomes "dc=example,dc=com". Each label is escaped on its own, so the commas and
  // equal signs added here stay the only unescaped separators.
  for (const std::string& Label : StringUnit::SplitEvery(DomainStr, '.')) {
    if (!R.empty()) R += ",";
    R += "dc=" + ldap_escapednitem(Label);
  }
  return R.empty() ? "dc=" : R;
}

std::string ReplaceAll(std::string S, std::string_view From, std::string_view To) {
  // P moves past the inserted text, so a To that contains From is not replaced again and the loop
  // ends. From must not be empty, since an empty text is found at every position; the callers pass
  // fixed placeholders.
  for (size_t P = 0; (P = S.find(From, P)) != std::string::npos; P += To.size()) S.replace(P, From.size(), To);
  return S;
}

bool Flag(const XMLUnit::TXMLObject* Item, std::string_view Name) {
  // Only "1", with or without surrounding blanks, switches a setting on; "true" or "yes" reads as
  // off.
  return rtl::Trim(XMLUnit::GetXMLValue(Item, Name)) == "1";
}

TADDomain ReadDomain(const XMLUnit::TXMLObject* X) {
  using XMLUnit::GetXMLValue;
  TADDomain D;
  D.Domain = GetXMLValue(X, "DOMAIN");
  // An entry for a domain that is not local stays in the list with its other settings, but with an
  // empty name ADFindDomain cannot match it.
  if (!D.Domain.empty() && !DomainUnit::IsLocalDomain(D.Domain)) D.Domain.clear();
  D.Active = Flag(X, "ACTIVE");
  D.Host = GetXMLValue(X, "HOST");
  D.User = GetXMLValue(X, "USER");
  D.Pass = GetXMLValue(X, "PASS");
  D.SecHost = GetXMLValue(X, "SECHOST");
  D.HostDomainActive = Flag(X, "HOSTDOMAINACTIVE");
  D.HostDomain = GetXMLValue(X, "HOSTDOMAIN");
  D.ExternalSync = Flag(X, "EXTERNALSYNC");
  D.ExternalSyncLibrary = GetXMLValue(X, "EXTERNALSYNCLIB");
  D.DN = GetXMLValue(X, "DN");
  D.UserNameFromCN = Flag(X, "USERNAMEFROMCN");
  D.UserName_Prefere_SamAccountName = Flag(X, "USERNAME_PREFERE_SAMACCOUNTNAME");
  D.ADUserNameToAlias = Flag(X, "ADUSERNAMETOALIAS");
  D.CreateGroupsForOUS = Flag(X, "CREATEGROUPSFOROUS");
  D.GroupsForOUSRoot = GetXMLValue(X, "GROUPSFOROUSROOT");
  D.GroupsForOUSRootName = GetXMLValue(X, "GROUPSFOROUSROOTNAME");
  D.UserNameFromADUserName = Flag(X, "USERNAMEFROMADUSERNAME");
  D.UserNameFromSpecialField = GetXMLValue(X, "USERNAMEFROMSPECIALFIELD");
  D.DisplayNameFromADGivenName = Flag(X, "DISPLAYNAMEFROMADGIVENNAME");
  D.GroupSupportRemoteMembers = Flag(X, "GROUPSUPPORTREMOTEMEMBERS");
  D.AllDataDeletion = Flag(X, "ALLDATADELETION");
  D.vCardMap = GetXMLValue(X, "VCARDMAP");
  D.SSOActive = Flag(X, "SSOACTIVE");
  // Text that is not a number gives 0, the same as the field's default.
  D.SSOAccountMatching = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(GetXMLValue(X, "SSOMATCHING")), 0));
  D.SSOServiceName = GetXMLValue(X, "SSOSERVICENAME");
  // Keeps what follows the first slash: "HTTP/mail.example.com" becomes "mail.example.com", and a
  // name without a slash stays as it is.
  if (const size_t Slash = D.SSOServiceName.find('/'); Slash != std::string::npos)
    D.SSOServiceName.erase(0, Slash + 1);
  D.LDAPUserFromDN = Flag(X, "LDAPUSERFROMDN");
  // Blank items are dropped, so "User; ;Group" gives two objects. When nothing is left,
  // ADCheckObjects puts in its default pair.
  for (const std::string& Item : StringUnit::SplitEvery(GetXMLValue(X, "OBJECTS"), ';')) {
    std::string T = rtl::Trim(Item);
    if (!T.empty()) D.Objects.push_back(std::move(T));
  }
  ADCheckObjects(D.Objects);
  return D;
}

/// The trimmed value of the first "dn" line of an LDIF text ("dn:: " is
/// Base64); empty when there is none.
std::string FirstDN(std::string_view LDIF) {
  size_t Pos = 0;
  while (Pos < LDIF.size()) {
    size_t End = LDIF.find('\n', Pos);
    if (End == std::string_view::npos) End = LDIF.size();
    const std::string_view Line = LDIF.substr(Pos, End - Pos);
    Pos = End + 1;
    // The length test comes first because the three characters are read by index. Requiring the
    // colon in third place keeps attributes such as "dnsHostName" from being taken for the DN.
    if (Line.size() < 3 || (Line[0] != 'd' && Line[0] != 'D') || (Line[1] != 'n' && Line[1] != 'N') || Line[2] != ':')
      continue;
    // A second colon marks a Base64 value, which starts after "dn::". Trimming before decoding
    // also removes the carriage return that a CRLF line still carries.
    if (Line.size() > 3 && Line[3] == ':') return rtl::Trim(Base64::Base64Decode(rtl::Trim(Line.substr(4))));
    return rtl::Trim(Line.substr(3));
  }
  return {};
}

/// A connection to a server text; Used receives the host and port used.
TLDAPHandle ConnectTo(std::string_view Server, std::string& UsedHost, uint16_t& UsedPort) {
  // Port 389 without SSL is the starting point. ldap_protocol gets both along with the server
  // text, and the resulting port is what GetAddressPortInfo receives.
  uint16_t Port = 389;
  bool SSL = false;
  const std::string HostText = ldap_protocol(Server, Port, SSL);
  std::string Addr, Host;
  SocketsUnit::GetAddressPortInfo(HostText, Port, Addr, Host, UsedPort);
  // The host and port are filled in before the connection is tried, so ADDoConnect can name them
  // in its log line even when the handle comes back null.
  UsedHost = Addr.empty() ? Host : Addr;
  return ldap_doinit(UsedHost, UsedPort, SSL);
}

std::string FullNameOf(const TUserSetting& U) {
  const std::string_view Name = U.Name.View();
  // Only the part before the first semicolon counts: "Ann Lee;Sales" gives "Ann Lee". Without a
  // semicolon, find returns npos and substr takes the whole text.
  return rtl::Trim(Name.substr(0, Name.find(';')));
}

/// Writes the account's entry at DN as an add or a modify (replace). A
/// modify leaves the entry's object classes as they are (the entry may carry
/// more than the one it was made with), and removes a given name that the
/// account no longer has.
int32_t WriteRecord(TLDAPHandle ld, std::string_view DN, const TUserSetting& User, std::string_view DomainStr,
                    bool Add) {
  std::string Surname, Given;
  AccountUnit::GetUserName(User, Surname, Given);
  const std::string FullName = DirectoryText(FullNameOf(User));
  Surname = DirectoryText(rtl::Trim(Surname));
  Given = DirectoryText(rtl::Trim(Given));
  // "sn" is required by the object class: a name without a surname part
  // gives its whole text, so that the entry can be stored at all.
  if (Surname.empty()) Surname = FullName;
  std::string LDIF = Add ? "objectClass: inetOrgPerson\r\n" : "";
  LDIF += ldap_ldifline("cn", FullName);
  LDIF += ldap_ldifline("sn", Surname);
  if (!Given.empty()) LDIF += ldap_ldifline("givenName", Given);
  for (const std::string& Alias : StringUnit::SplitEvery(User.Alias.View(), ';')) {
    const std::string A = rtl::Trim(Alias);
    // The first empty alias ends the list, so "ann;;lee" writes a mail value for "ann" only.
    if (A.empty()) break;
    LDIF += ldap_ldifline("mail", DirectoryText(A) + "@" + std::string(DomainStr));
    if (MailServer.LDAPSyncPrimaryAliasOnly) break;
  }
  // When Given is empty the LDIF has no givenName line; naming the attribute here is what lets a
  // modify remove the old value.
  return ldap_ldifaction(ld, DN, LDIF, Add, true, {"givenName"});
}

/// The mirror request once the records qualify; false when it was not
/// carried out or the directory refused it.
bool MirrorAccount(const TUserSetting& OldUser, const TUserSetting& User, std::string_view DomainStr,
                   TLDAPSyncType Action, const std::string& Address) {
  const TLDAPInfo Info = GetLDAPAccountInfo();
  const std::string Base = LDAPDN(Info.Base, User.Alias.View(), DomainStr);
  // Old and new DN share one Base built from one domain, so they can differ only in the leaf. That
  // is why a rename needs just the new leaf.
  const std::string OldLeaf = LDAPUserDNLeaf(DirectoryText(OldUser.Alias.View()), DomainStr,
                                             DirectoryText(FullNameOf(OldUser)));
  const std::string NewLeaf = LDAPUserDNLeaf(DirectoryText(User.Alias.View()), DomainStr,
                                             DirectoryText(FullNameOf(User)));
  const std::string OldDN = OldLeaf + "," + Base, NewDN = NewLeaf + "," + Base;
  // A blank base means there is no directory to write to, and the request ends before any library
  // is loaded or connection opened.
  if (rtl::Trim(Base).empty()) return false;
  const std::string Bypass = CommandUnit::ConfigPath + "ldapbypass.dat";
  if (FileUnit::FileExistsUTF8(Bypass, true) && !SMTPUnit::CheckLDAPBypass(Address, Bypass)) return false;
  if (!ldap_initlibrary(LDAPOnLogEvent)) return false;
  std::string Host;
  uint16_t Port = 0;
  TLDAPHandle ld = ConnectTo(Info.Server, Host, Port);
  if (!ld) return false;
  // E carries the bind result first and the result of the operation afterwards. A failed bind
  // therefore skips the switch, still reaches the unbind and gives false.
  int32_t E = ldap_bind_s(ld, Info.User, Info.Pass, LDAP_AUTH_SIMPLE);
  if (E == LDAP_SUCCESS) {
    switch (Action) {
      case lstModify:
        // With the same leaf the entry is updated in place. Only "no such object" leads to an add,
        // which creates an entry that was never mirrored; other errors are returned as they are.
        if (OldLeaf == NewLeaf) {
          E = WriteRecord(ld, NewDN, User, DomainStr, false);
          if (E == LDAP_NO_SUCH_OBJECT) E = WriteRecord(ld, NewDN, User, DomainStr, true);
        } else if (ldap_dorename(ld, OldDN, NewLeaf)) {
          // The rename changes only the naming values, so the remaining attributes, such as
          // further mail addresses, still have to be written under the new DN.
          E = WriteRecord(ld, NewDN, User, DomainStr, false);
        } else {
          // When the rename fails, the new entry is added and the old one deleted. If the add
          // fails, the old entry is left untouched.
          E = WriteRecord(ld, NewDN, User, DomainStr, true);
          if (E == LDAP_SUCCESS) {
            // The old entry goes only once the new one is there; an old
            // entry that is already gone leaves nothing to do.
            E = ldap_delete_s(ld, OldDN);
            if (E == LDAP_NO_SUCH_OBJECT) E = LDAP_SUCCESS;
          }
        }
        break;
      case lstAdd:
        E = WriteRecord(ld, NewDN, User, DomainStr, true);
        break;
      case lstDelete:
        // Unlike the rename case above, an entry that is already gone is not turned into success
        // here, so the request is reported as not performed.
        E = ldap_delete_s(ld, OldDN);
        break;
    }
  }
  ldap_unbind_s(ld);
  return E == LDAP_SUCCESS;
}

}  // namespace

void LDAPOnLogEvent(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Text, StructureUnit::ltExtended);
}

// ---- Active Directory ------------------------------------------------------------------

bool ADLoadSettings(std::string_view FileName) {
  try {
    const std::string Name = FileName.empty() ? CommandUnit::ConfigPath + "syncad.dat" : std::string(FileName);
    std::lock_guard<std::recursive_mutex> G(StateLock);
    const TFileStamp Stamp = StampOf(Name);
    // An equal stamp keeps the list as it is, which makes it cheap to call this before each use.
    if (Stamp == ADTimeStamp) return false;
    // The stamp is stored before parsing, so a file that fails to parse is not tried again on
    // every call, only once it has changed.
    ADTimeStamp = Stamp;
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, SiteSettings);
    // The list is emptied before the file is read, so entries removed from the file, or a file
    // that has gone, leave no old settings behind.
    ADSettings.clear();
    XMLUnit::TXMLObject XML;
    XML.ParseXMLFile(Name);
    if (const XMLUnit::TXMLObject* Domains = XML.Child("DOMAINS"))
      for (const auto& Item : Domains->Children)
        if (Item && !Item->XMLTagName.empty()) ADSettings.push_back(ReadDomain(Item.get()));
    return true;
  } catch (const std::exception&) {
    // What was read up to the failure stays.
    return true;
  }
}

int32_t ADFindDomain(std::string_view DomainStr, TADDomain& AD) {
  // Clearing AD first means a caller that gets -1 does not go on with settings left from an
  // earlier lookup.
  AD = TADDomain();
  std::lock_guard<std::recursive_mutex> G(StateLock);
  // ADLoadSettings takes StateLock again on this thread, which works because the mutex is
  // recursive. A filled list is not checked against the file here, so callers that need fresh
  // settings call ADLoadSettings themselves.
  if (ADSettings.empty()) ADLoadSettings();
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, SiteSettings);
  const std::string Lower = rtl::LowerCase(DomainStr);
  // An entry whose domain was cleared (not one of the server's) belongs to
  // no domain: an empty name finds nothing.
  if (Lower.empty()) return -1;
  for (size_t I = 0; I < ADSettings.size(); ++I)
    if (ADSettings[I].Domain == Lower) {
      AD = ADSettings[I];
      return static_cast<int32_t>(I);
    }
  return -1;
}

int32_t ADCheckObjects(std::vector<std::string>& Objects) {
  if (Objects.empty()) Objects = {"User", "Group"};
  return static_cast<int32_t>(Objects.size());
}

std::string ADGetDN(const TADDomain& AD, std::string_view DomainStr) {
  // A configured DN is used as it stands, since escaping it would break its separators. Otherwise
  // "example.com" gives "cn=Users,dc=example,dc=com".
  if (!AD.DN.empty()) return AD.DN;
  std::string R = "cn=Users";
  for (const std::string& Label : StringUnit::SplitEvery(DomainStr, '.')) R += ",dc=" + ldap_escapednitem(Label);
  return R;
}

TLDAPHandle ADDoConnect(const TADDomain& AD, std::string_view Server) {
  std::string Host;
  uint16_t Port = 0;
  TLDAPHandle ld = ConnectTo(Server, Host, Port);
  if (!ld) {
    ADLog("Could not initialize connection to " + Host + ", port " + std::to_string(Port), StructureUnit::ltDebug);
    return nullptr;
  }
  bool OK;
  // NTLM needs both the setting and a driver that supports it. NTLMBind is called with Unbind
  // false because this function still owns the handle: it returns it on success and unbinds it
  // once on failure.
  if (MailServer.LDAPUseNTLMAuth && ldap_is_ntlm_supported())
    OK = NTLMBind(ld, AD.User, AD.Pass, AD.Domain, false);
  else
    OK = ldap_bind_s(ld, AD.User, AD.Pass, LDAP_AUTH_SIMPLE) == LDAP_SUCCESS;
  if (!OK) {
    ADLog("Could not connect/authenticate, " + Host + ":" + std::to_string(Port) + " as " + AD.User,
          StructureUnit::ltDebug);
    ldap_unbind_s(ld);
    return nullptr;
  }
  ADLog("Connection and authentication success", StructureUnit::ltDebug);
  return ld;
}

bool NTLMBind(TLDAPHandle ld, std::string_view User, std::string_view Password, std::string_view Domain,
              bool Unbind) {
  std::string Name(User), NTDomain(Domain);
  if (Name.find('@') != std::string::npos) {
    NTDomain = Name.substr(Name.find('@') + 1);
    Name = MimeUnit::ExtractAlias(Name);
  }
  const int32_t R = ldap_dobind_ntlm(ld, Name, NTDomain, Password);
  if (R != LDAP_SUCCESS)
    ADLog("ldap_dobind_ntlm(username=" + Name + ", domain=" + NTDomain + ") ->" +
              std::to_string(static_cast<uint32_t>(R)),
          StructureUnit::ltDebug);
  if (Unbind) ldap_unbind_s(ld);
  return R == LDAP_SUCCESS;
}

bool ADChangeUserPassword(std::string_view DomainStr, std::string_view Email, std::string_view Password) {
  try {
    // Picks up an edited settings file, because ADFindDomain loads only when the list is empty.
    ADLoadSettings();
    TADDomain AD;
    if (ADFindDomain(DomainStr, AD) < 0) return false;
    if (!ldap_initlibrary(LDAPOnLogEvent)) return false;
    TLDAPHandle ld = ADDoConnect(AD, AD.Host);
    if (!ld) return false;
    std::string DN;
    TLDAPMessage Res = nullptr;
    // Escaping keeps characters such as "*" or parentheses in the address from changing what the
    // filter matches.
    const std::string Filter = "(mail=" + ldap_escapefilteritem(Email) + ")";
    if (ldap_dosearch(ld, ADGetDN(AD, DomainStr), Filter, Res) == LDAP_SUCCESS && Res)
      DN = FirstDN(ldap_msg2ldif(ld, Res, 0, nullptr));
    // The result is freed whenever one was returned, whatever code the search gave. DN holds its
    // own copy of the text by then.
    if (Res) ldap_msgfree(Res);
    bool Result = false;
    if (!DN.empty()) {
      // The directory takes the password in double quotes as UTF-16LE.
      std::string Quoted = "\"" + std::string(Password) + "\"";
      std::u16string Wide = StringUnit::IsValidUTF8(Quoted) ? rtl::UTF8Decode(Quoted) : rtl::AnsiToWide(Quoted);
      std::string Bytes;
      // Each UTF-16 unit gives two bytes, so the loop never has to reallocate Bytes and the later
      // cleanse covers its only buffer.
      Bytes.reserve(Wide.size() * 2);
      for (char16_t C : Wide) {
        // Low byte first, whatever the machine's byte order. The password Ab, with its quotes,
        // gives the eight bytes 22 00 41 00 62 00 22 00.
        Bytes += static_cast<char>(C & 0xFF);
        Bytes += static_cast<char>(C >> 8);
      }
      std::string LDIF = "unicodePwd::: " + Base64::Base64Encode(Bytes) + "\r\n";
      const int32_t R = ldap_ldifaction(ld, DN, LDIF, false, false);
      // These buffers held the password. OPENSSL_cleanse is used because an optimizer may drop a
      // plain memory fill just before the memory is released.
      OPENSSL_cleanse(Bytes.data(), Bytes.size());
      OPENSSL_cleanse(LDIF.data(), LDIF.size());
      OPENSSL_cleanse(Wide.data(), Wide.size() * sizeof(char16_t));
      OPENSSL_cleanse(Quoted.data(), Quoted.size());
      ADLog("ldap_ldifaction (" + DN + ",unicodePwd::*) = " + std::to_string(R), StructureUnit::ltDebug);
      Result = R == LDAP_SUCCESS;
    }
    ldap_unbind_s(ld);
    return Result;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Account mirror ----------------------------------------------------------------------

std::string LDAPDN(std::string_view Base, std::string_view, std::string_view DomainStr) {
  // The base "ou=people,%domain_dc%" with "example.com" gives "ou=people,dc=example,dc=com". A
  // base without placeholders comes back unchanged and serves every domain.
  std::string R = ReplaceAll(std::string(Base), "%domain_dc%", DomainComponents(DomainStr));
  return ReplaceAll(std::move(R), "%domain%", ldap_escapednitem(DomainStr));
}

std::string LDAPUserDNLeaf(std::string_view Aliases, std::string_view DomainStr, std::string_view FullName) {
  const std::string First = StructureUnit::GetMainAlias(Aliases);
  // Both values are part of the entry's name, so a new full name or a new first alias makes
  // MirrorAccount rename the entry, while a change to later aliases only modifies it.
  return "cn=" + ldap_escapednitem(FullName) + "+mail=" + ldap_escapednitem(First + "@" + std::string(DomainStr));
}

bool LoadAccountSlapd(std::string_view FileName, TLDAPInfo& Info) {
  std::lock_guard<std::recursive_mutex> G(StateLock);
  const std::string Name(FileName);
  const TFileStamp Stamp = StampOf(Name);
  if (Stamp.Time == -1) {
    // Resetting the stamp with the values means the file is read anew when it returns, even with
    // its old time and size.
    LDAPAccountFileTimeStamp = TFileStamp();
    LDAPAccountInfo = TLDAPInfo();
    Info = TLDAPInfo();
    return false;
  }
  if (Stamp == LDAPAccountFileTimeStamp) {
    // False here means only that nothing was read; Info still holds valid cached values, which is
    // why GetLDAPAccountInfo can ignore the result.
    Info = LDAPAccountInfo;
    return false;
  }
  TLDAPInfo Read;
  const std::string Text = SystemUnit::LoadFileToString(Name, false, true);
  for (std::string Line : StringUnit::SplitEvery(Text, '\n')) {
    for (char& C : Line)
      if (C == '\t') C = ' ';
    Line = rtl::Trim(Line);
    if (Line.empty()) continue;
    const size_t Space = Line.find(' ');
    if (Space == std::string::npos) continue;
    const std::string Keyword = rtl::LowerCase(Line.substr(0, Space));
    std::string Value = rtl::Trim(Line.substr(Space + 1));
    // Removes one pair of enclosing quotes. The size test keeps a value that is a lone quote from
    // counting as a pair.
    if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') Value = Value.substr(1, Value.size() - 2);
    // A keyword that appears more than once keeps its last value. Other keywords, and lines such
    // as "#suffix x", match nothing and are ignored.
    if (Keyword == "suffix")
      Read.Base = Value;
    else if (Keyword == "rootdn")
      Read.User = Value;
    else if (Keyword == "rootpw")
      Read.Pass = Value;
  }
  Read.Server = CommandUnit::GetLocalServer();
  // The cache is replaced only after the whole file has been read, so an exception before this
  // point leaves the earlier values and stamp in place.
  LDAPAccountInfo = Read;
  LDAPAccountFileTimeStamp = Stamp;
  Info = Read;
  return true;
}

TLDAPInfo GetLDAPAccountInfo() {
  TLDAPInfo Info;
  // The host alone decides the source: once it is set, all four values come from the
  // configuration, even empty ones, and nothing is mixed in from the slapd file.
  if (!rtl::Trim(MailServer.LDAPUserHost.View()).empty()) {
    Info.Server = MailServer.LDAPUserHost.Str();
    Info.Base = MailServer.LDAPUserBase.Str();
    Info.User = MailServer.LDAPUserUser.Str();
    Info.Pass = MailServer.LDAPUserPass.Str();
    return Info;
  }
  LoadAccountSlapd(CommandUnit::InstallPath + "ldap/slapd.conf", Info);
  return Info;
}

bool LDAPSyncAccount(const TUserSetting& OldUser, const TUserSetting& User, std::string_view DomainStr,
                     TLDAPSyncType Action) {
  // A delete needs only the account that was mirrored (the record given
  // as the account may be empty, or of another kind now).
  const TUserSetting& Subject = Action == lstDelete ? OldUser : User;
  if (Action == lstDelete) {
    if (OldUser.Attribute != StructureUnit::aaUser || FullNameOf(OldUser).empty()) return false;
  } else {
    // Both records must be user accounts, so an account that changes its kind is not mirrored as a
    // modify.
    if (User.Attribute != StructureUnit::aaUser || OldUser.Attribute != User.Attribute) return false;
    if (FullNameOf(OldUser).empty() || FullNameOf(User).empty()) return false;
  }
  const std::string First = StructureUnit::GetMainAlias(Subject.Alias.View());
  bool Result = false;
  {
    // Held for the whole exchange with the directory, so two requests cannot interleave their
    // rename, add and delete steps. The block ends before the outcome is logged.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlQueue, SiteMirror);
    try {
      // For a delete, Subject is OldUser, so both record arguments are the same account and the
      // base and leaves do not depend on the possibly empty User.
      Result = MirrorAccount(OldUser, Subject, DomainStr, Action, First + "@" + std::string(DomainStr));
    } catch (const std::exception& E) {
      CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", E, StructureUnit::ltDebug);
      Result = false;
    }
  }
  CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM",
                     Result ? "AD synchronization of " + First + " suceeded."
                            : "AD synchronization of " + First + " was not performed",
                     StructureUnit::ltSummary);
  return Result;
}

void ResetLDAPSyncState() {
  // Both locks are taken in the same order as in ADLoadSettings and ADFindDomain; the opposite
  // order could deadlock with them.
  std::lock_guard<std::recursive_mutex> G(StateLock);
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, SiteSettings);
  ADSettings.clear();
  ADTimeStamp = TFileStamp();
  LDAPAccountFileTimeStamp = TFileStamp();
  LDAPAccountInfo = TLDAPInfo();
}

}  // namespace LDAPSyncUnit
