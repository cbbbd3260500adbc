/*
 * Mirrors groupware contact folders into an LDAP directory, one entry per folder with the contacts
 * as entries below it. A contact change arrives at SyncLDAPContact, which binds, checks that the
 * folder entry exists and then replaces or deletes the single contact, or creates the folder entry
 * and exports all its contacts. Renaming a folder is done as create, copy and delete through the
 * subtree helpers, which pass search results around as LDIF text. SyncLDAPContact and LDAPRenameDN
 * each open their own connection and unbind it before returning; the helpers they call borrow that
 * handle.
 */
#include "groupware/GWLDAPUnit.h"

#include "Components/Lib/Base64.h"
#include "accounts/AccountPending.h"
#include "accounts/LDAPSyncUnit.h"
#include "versit/VersitLDIF.h"
#include "core/CommandUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"

namespace GWLDAPUnit {

using namespace LDAPUnit;
using GWHelperUnit::TGWSessionObject;
using StructureUnit::MailServer;

namespace {

constexpr int32_t kScopeOneLevel = 1;

void LogLine(std::string_view Text, StructureUnit::TLoggingType Level) {
  CommandUnit::DoLog(CommandUnit::ltADsync, "SYSTEM", Text, Level);
}

// Cuts control characters as well as blanks, so the CR left after splitting CRLF text at LF goes
// too. The unsigned cast matters: with a signed char, UTF-8 bytes above 127 would compare as
// negative and be trimmed.
std::string Trimmed(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return std::string(S.substr(B, E - B));
}

/// The DN of an LDIF "dn" line ("dn: " plain or "dn:: " Base64); false for
/// any other line.
bool DNOfLine(std::string_view Line, std::string& DN) {
  if (IsDNprefix(Line)) {
    DN = Trimmed(Line.substr(4));
    return true;
  }
  if (Line.substr(0, 5) == "dn:: ") {
    DN = Base64::Base64Decode(Trimmed(Line.substr(5)));
    return true;
  }
  return false;
}

/// Opens and binds a connection with the mirror's settings. BindResult
/// (when given) receives the bind's result code; -1 before a bind.
bool Connect(TLDAPHandle& ld, int32_t* BindResult) {
  ld = nullptr;
  // The -1 stays in place on each exit before the bind, which lets the caller tell "never got to
  // bind" from a directory's refusal.
  if (BindResult) *BindResult = -1;
  // The mirror writes: it never goes in without its password (a bind name
  // with no password is an unauthenticated bind that a directory may let
  // through, and no name at all an anonymous one).
  if (MailServer.CalendarLDAPPass.Empty()) return false;
  if (!ldap_initlibrary(LDAPSyncUnit::LDAPOnLogEvent)) return false;
  uint16_t Port = 0;
  bool SSL = false;
  const std::string HostText = ldap_protocol(MailServer.CalendarLDAPHost.Str(), Port, SSL);
  std::string Addr, Host;
  uint16_t P = Port;
  SocketsUnit::GetAddressPortInfo(HostText, Port, Addr, Host, P);
  // The resolved address is preferred; the host name serves only when no address came back.
  ld = ldap_doinit(Addr.empty() ? Host : Addr, P, SSL);
  if (!ld) return false;
  const int32_t R =
      ldap_bind_s(ld, MailServer.CalendarLDAPUser.Str(), MailServer.CalendarLDAPPass.Str(), LDAP_AUTH_SIMPLE);
  if (BindResult) *BindResult = R;
  if (R != LDAP_SUCCESS) {
    // A failed bind still leaves a handle to release, so it is unbound here and nulled. Callers
    // own the handle only when the result is true.
    ldap_unbind_s(ld);
    ld = nullptr;
    return false;
  }
  return true;
}

// The inetOrgPerson class requires both cn and sn, so folder entries carry an sn as well; callers
// pass the title for both.
std::string EntryLDIF(std::string_view cn, std::string_view sn) {
  return "objectClass: inetOrgPerson\r\n" + ldap_ldifline("cn", cn) + ldap_ldifline("sn", sn);
}

/// The DN of the entry whose uid is ContactID below FolderDN; "" when none.
std::string FindContactDN(TLDAPHandle ld, std::string_view FolderDN, std::string_view ContactID) {
  // The id is escaped because characters such as "*" or parentheses would otherwise change the
  // meaning of the filter.
  const std::string Filter = "(uid=" + ldap_escapefilteritem(ContactID) + ")";
  TLDAPMessage Res = nullptr;
  const int32_t R = ldap_dosearch(ld, FolderDN, Filter, Res);
  std::string DN;
  if (R == LDAP_SUCCESS && Res) {
    if (TLDAPMessage E = Driver()->ldap_first_entry(ld, Res)) DN = Driver()->ldap_get_dn(ld, E);
  } else if (R != LDAP_SUCCESS) {
    LogLine("ldap search error: '" + ldap_err2string(R) + "', dn='" + std::string(FolderDN) + "', scope='" +
                std::to_string(LDAP_SCOPE_SUBTREE) + "', filter='" + Filter + "' ",
            StructureUnit::ltDebug);
  }
  ldap_msgfree(Res);
  return DN;
}

// Deleting looks the entry up by uid and returns false when there is none. Any other action
// replaces the entry: the contact's vCard is read and must have a full name, and both checks come
// before the old entry is touched, so an unreadable contact leaves the directory as it was.
bool MirrorContact(TLDAPHandle ld, TGWSessionObject& Session, int32_t GroupIndex, std::string_view FolderDN,
                   std::string_view ContactID, uint8_t Action) {
  if (Action == LDAPSyncUnit::lstDelete) {
    const std::string DN = FindContactDN(ld, FolderDN, ContactID);
    return !DN.empty() && ldap_delete_s(ld, DN) == LDAP_SUCCESS;
  }
  const std::string Text =
      GWAPIUnit::GetvCard(Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID, ContactID, "");
  if (Text.empty()) return false;
  VersitUnit::TvCard Card;
  Card.SetVersit(Text);
  if (Card.FN.empty()) return false;
  const std::string Old = FindContactDN(ld, FolderDN, ContactID);
  // The DN is built from name and mail, so an edited contact may get a different DN. Without this
  // delete the entry under the former DN would remain as a second one with the same uid.
  if (!Old.empty()) ldap_delete_s(ld, Old);
  if (Card.Name.FamilyName.empty()) Card.Name.FamilyName = Card.FN;
  std::string DN = "cn=" + ldap_escapednitem(Card.FN);
  // The first non-empty mail joins the name in one multi-valued RDN, which keeps contacts of equal
  // name apart. Full name "Ann" and mail "ann1" in folder "cn=Staff,dc=x" give
  // "cn=Ann+mail=ann1,cn=Staff,dc=x".
  for (const VersitTypes::TvCardEmail& M : Card.Email)
    if (!M.Email.empty()) {
      DN += "+mail=" + ldap_escapednitem(M.Email);
      break;
    }
  DN += "," + std::string(FolderDN);
  const std::string LDIF =
      "objectClass: inetOrgPerson\r\n" + ldap_ldifline("uid", ContactID) + VersitConvertUnit::vCardToLDIF(Card);
  const int32_t R = ldap_ldifaction(ld, DN, LDIF, true, true);
  if (R != LDAP_SUCCESS)
    LogLine("ldap ldif action error: '" + ldap_err2string(R) + "', dn='" + DN + "', ldif='" + LDIF + "'",
            StructureUnit::ltDebug);
  return R == LDAP_SUCCESS;
}

// One failing contact doesn't stop the export; the rest are still written and the result is false.
// An empty list also returns false.
bool ExportFolder(TLDAPHandle ld, TGWSessionObject& Session, int32_t GroupIndex, std::string_view FolderDN) {
  std::string List =
      GWAPIUnit::GetContactList(Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID, "", "", "");
  CalendarCore::TResultFields Fields;
  if (List.empty() || !CalendarCore::GetResultFieldsResultLines(List, Fields, false)) return false;
  bool All = true;
  for (const std::string& Line : CalendarCore::ResultValueLines(List)) {
    const std::string ID = CalendarCore::GetFieldResult(Line, "ITM_ID", Fields);
    if (ID.empty()) continue;
    if (!MirrorContact(ld, Session, GroupIndex, FolderDN, ID, LDAPSyncUnit::lstAdd)) All = false;
  }
  return All;
}

// From must not be empty, or the loop would never end. Stepping past To keeps inserted text from
// being searched again.
void ReplaceAll(std::string& S, std::string_view From, std::string_view To) {
  for (size_t P = 0; (P = S.find(From, P)) != std::string::npos; P += To.size()) S.replace(P, From.size(), To);
}

bool ValidIndex(const TGWSessionObject& Session, int Index) {
  return Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size();
}

}  // namespace

std::string CN(std::string_view Value) { return Value.empty() ? std::string() : "cn=" + ldap_escapednitem(Value); }

std::string CNcom(std::string_view Value) { return Value.empty() ? std::string() : CN(Value) + ","; }

bool IsDNprefix(std::string_view Line) { return Line.substr(0, 4) == "dn: "; }

// Only the placeholders are rewritten: "%domain_dc%example,dc=org" becomes "dc=example,dc=org",
// and "%domain%" simply disappears.
std::string LDAPMirrorBase() {
  std::string Base = MailServer.CalendarLDAPBase.Str();
  ReplaceAll(Base, "%domain_dc%", "dc=");
  ReplaceAll(Base, "%domain%", "");
  return Base;
}

// Title "Sales" with base "dc=example" gives "cn=Sales,dc=example". An invalid index or an empty
// title yields the base itself.
std::string LDAPGroupDN(TGWSessionObject& Session, int GroupIndex, std::string_view Base) {
  if (!ValidIndex(Session, GroupIndex)) return std::string(Base);
  return CNcom(Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupTitle) + std::string(Base);
}

// Only real global groups qualify, and of those only the default contacts folder (an empty folder
// name counts as such) and GAL or HAB folders. SyncLDAPContact doesn't repeat this test, so
// callers have to make it.
bool IsLDAPSync(TGWSessionObject& Session, int GroupIndex) {
  if (!MailServer.CalendarLDAPActive || !ValidIndex(Session, GroupIndex)) return false;
  const GWHelperUnit::TGroupSession& G = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
  if (!G.GroupRealGlobal) return false;
  return G.GroupFolder.empty() || G.GroupFolder == CalendarCore::DefaultContacts || G.IsGAL || G.IsHAB;
}

bool GWLDAPInitBind(TLDAPHandle& ld) { return Connect(ld, nullptr); }

bool CreateDN(TLDAPHandle ld, std::string_view DN, std::string_view cn, std::string_view sn) {
  return ldap_ldifaction(ld, DN, EntryLDIF(cn, sn), true, true) == LDAP_SUCCESS;
}

// Splits LDIF into trimmed lines. Without DNonly each line is returned, blank ones included, and
// the other two flags have no effect. With DNonly only DN lines remain, either bare
// (DeleteCNPrefix) or as "dn: " lines, Base64 ones being decoded into that form. SkipSelfDN drops
// a DN only when it stands on the very first line, where a search puts its base entry.
std::vector<std::string> CreateDNArray(std::string_view LDIF, bool DNonly, bool DeleteCNPrefix, bool SkipSelfDN) {
  std::vector<std::string> R;
  bool First = true;
  for (size_t Pos = 0; Pos <= LDIF.size();) {
    size_t End = LDIF.find('\n', Pos);
    if (End == std::string_view::npos) End = LDIF.size();
    const std::string Line = Trimmed(LDIF.substr(Pos, End - Pos));
    Pos = End + 1;
    const bool IsFirst = First;
    First = false;
    if (!DNonly) {
      R.push_back(Line);
      continue;
    }
    std::string DN;
    if (!DNOfLine(Line, DN) || (SkipSelfDN && IsFirst)) continue;
    R.push_back(DeleteCNPrefix ? DN : (IsDNprefix(Line) ? Line : "dn: " + DN));
  }
  return R;
}

bool CreateDNArraySearch(std::vector<std::string>& List, TLDAPHandle ld, std::string_view DN,
                         std::string_view Filter, bool DNonly) {
  // Clearing first means a failed search leaves an empty list, not the caller's former content.
  List.clear();
  TLDAPMessage Res = nullptr;
  const int32_t R = ldap_dosearch(ld, DN, Filter.empty() ? std::string_view("(cn=*)") : Filter, Res);
  if (R != LDAP_SUCCESS) {
    ldap_msgfree(Res);
    return false;
  }
  const std::string LDIF = ldap_msg2ldif(ld, Res, 0, nullptr);
  ldap_msgfree(Res);
  List = CreateDNArray(LDIF, DNonly, true, true);
  return true;
}

// LDAP deletes only entries without children, so everything below goes first. Results of the inner
// calls are ignored because an entry may already have gone with its parent's recursion; the final
// delete decides, as it fails while anything is left below.
bool LDAPDeleteSubTree(TLDAPHandle ld, std::string_view DN) {
  std::vector<std::string> Below;
  if (!CreateDNArraySearch(Below, ld, DN, "(objectClass=*)", true)) return false;
  for (const std::string& Child : Below)
    if (Child != DN) LDAPDeleteSubTree(ld, Child);
  return ldap_delete_s(ld, DN) == LDAP_SUCCESS;
}

bool LDAPCopySubtree(TLDAPHandle ld, std::string_view Source, std::string_view Destination, bool IncludeSubtree) {
  std::vector<std::string> Lines;
  if (!CreateDNArraySearch(Lines, ld, Source, "(cn=*)", false)) return false;
  bool All = true, SourceSeen = false;
  std::string EntryDN, EntryLDIF;
  // Handles the entry collected so far, so it runs at each DN line and once more after the loop
  // for the last entry. The first entry with attributes is taken as the source itself and is not
  // copied; the destination must already exist.
  auto Close = [&] {
    if (EntryLDIF.empty()) return;
    if (!SourceSeen) {
      SourceSeen = true;
      return;
    }
    // The first RDN: up to the first comma that is not escaped.
    size_t Cut = EntryDN.size();
    // An escaped comma belongs to the name: "cn=Lee\, Ann,cn=Old" is cut after "Ann", and with
    // destination "cn=New" becomes "cn=Lee\, Ann,cn=New".
    for (size_t I = 0; I < EntryDN.size(); ++I) {
      if (EntryDN[I] == '\\') {
        ++I;
        continue;
      }
      if (EntryDN[I] == ',') {
        Cut = I;
        break;
      }
    }
    const std::string NewDN = EntryDN.substr(0, Cut) + "," + std::string(Destination);
    if (ldap_ldifaction(ld, NewDN, EntryLDIF, true, true) != LDAP_SUCCESS) {
      All = false;
      return;
    }
    if (IncludeSubtree && !LDAPCopySubtree(ld, EntryDN, NewDN, true)) All = false;
  };
  for (const std::string& Line : Lines) {
    std::string DN;
    if (DNOfLine(Line, DN)) {
      Close();
      EntryDN = DN;
      EntryLDIF.clear();
    } else if (!Line.empty()) {
      EntryLDIF += Line + "\r\n";
    }
  }
  Close();
  return All;
}

bool LDAPRenameDN(std::string_view Base, std::string_view OldTitle, std::string_view NewTitle) {
  TLDAPHandle ld = nullptr;
  if (!GWLDAPInitBind(ld)) return false;
  const std::string OldDN = CNcom(OldTitle) + std::string(Base), NewDN = CNcom(NewTitle) + std::string(Base);
  bool Result = false;
  // The old subtree is deleted only after the new entry exists and the whole copy succeeded. An
  // earlier failure returns false and leaves the old subtree in place, next to whatever was
  // already copied.
  if (CreateDN(ld, NewDN, NewTitle, NewTitle) && LDAPCopySubtree(ld, OldDN, NewDN, true))
    Result = LDAPDeleteSubTree(ld, OldDN);
  ldap_unbind_s(ld);
  return Result;
}

bool LDAPRenamePublicFolder(TGWSessionObject& Session, int GroupIndex, std::string_view NewTitle) {
  if (!ValidIndex(Session, GroupIndex)) return false;
  return LDAPRenameDN(LDAPMirrorBase(), Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupTitle,
                      NewTitle);
}

bool SyncLDAPContact(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID, uint8_t Action) {
  if (!ValidIndex(Session, GroupIndex)) return false;
  TLDAPHandle ld = nullptr;
  int32_t BindResult = -1;
  if (!Connect(ld, &BindResult)) {
    if (BindResult != -1)
      LogLine("ldap bind error: '" + ldap_err2string(BindResult) + "', user='" +
                  std::string(MailServer.CalendarLDAPUser.Str()) + "'",
              StructureUnit::ltDebug);
    return false;
  }
  const std::string FolderDN = LDAPGroupDN(Session, GroupIndex, LDAPMirrorBase());
  TLDAPMessage Res = nullptr;
  // Only the result code matters here: the search is a probe for the folder entry, and its hits
  // are discarded.
  const int32_t R = ldap_search_s(ld, FolderDN, kScopeOneLevel, "(objectclass=*)", {}, 0, Res);
  ldap_msgfree(Res);
  bool Result;
  if (R == LDAP_NO_SUCH_OBJECT) {
    const std::string Title = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupTitle;
    const std::string LDIF = EntryLDIF(Title, Title);
    const int32_t A = ldap_ldifaction(ld, FolderDN, LDIF, true, true);
    if (A == LDAP_SUCCESS)
      LogLine("ldap AddDN action: '" + ldap_err2string(A) + "', base='" + FolderDN + "', ldif='" + LDIF + "'",
              StructureUnit::ltExtended);
    else
      LogLine("ldap AddDN error: '" + ldap_err2string(A) + "', dn='" + FolderDN + "', ldif='" + LDIF + "'",
              StructureUnit::ltDebug);
    // A newly created folder entry has no contacts yet, so the full current list is exported and
    // ContactID and Action play no part.
    Result = ExportFolder(ld, Session, GroupIndex, FolderDN);
  } else {
    // Reached on any code but "no such object", so other search errors still lead to an attempt on
    // the single contact.
    Result = MirrorContact(ld, Session, GroupIndex, FolderDN, ContactID, Action);
  }
  ldap_unbind_s(ld);
  return Result;
}

}  // namespace GWLDAPUnit
