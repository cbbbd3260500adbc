// The recipient lists of the system variables: source-routed forward paths
// and the blind-copy recipients.

#include <cstring>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

namespace SystemVariableUnit {
namespace {

using SMTPUnit::TSMTPConnection;

void AppendForwardPath(std::string& R, std::string_view Host, std::string_view Address) {
  R += '@';
  R += Host;
  R += ':';
  R += Address;
  R += ';';
}

void DropLast(std::string& R) {
  if (!R.empty()) R.pop_back();
}

// Take sees the address as ValidateEmail returned it, the same text that goes into the path, so a
// filter has to compare against that form. Recipients keep their order, and duplicates stay.
template <typename F>
std::string ForwardPaths(TSMTPConnection& C, std::string_view Host, F&& Take) {
  std::string R;
  for (int I = 0; I < C.Recipients; ++I) {
    const std::string Address = MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(C.Recipient, I), true);
    if (Take(Address)) AppendForwardPath(R, Host, Address);
  }
  DropLast(R);
  return R;
}

}  // namespace

std::string FormatForwardRecipient(TSMTPConnection& SMTPConnection, std::string_view Host) {
  return ForwardPaths(SMTPConnection, Host, [](const std::string&) { return true; });
}

// The account is looked up first; the domain's catch-all setting is read just for addresses
// without an account.
std::string FormatForwardLocalRecipient(TSMTPConnection& SMTPConnection, std::string_view Host) {
  return ForwardPaths(SMTPConnection, Host, [](const std::string& Address) {
    return AccountUnit::AccountExists(Address) || DomainHasCatchAll(MimeUnit::ExtractDomain(Address));
  });
}

std::string FormatForwardDomainRecipient(TSMTPConnection& SMTPConnection, std::string_view Parameter) {
  std::vector<std::string_view> Items;
  // The items are views into Parameter, not copies. A doubled ';' gives an empty item, a final one
  // gives none: for "h;a;" Start becomes 4, the size, and the loop ends.
  for (std::size_t Start = 0; Start < Parameter.size();) {
    std::size_t End = Parameter.find(';', Start);
    if (End == std::string_view::npos) End = Parameter.size();
    Items.push_back(Parameter.substr(Start, End - Start));
    Start = End + 1;
  }
  const std::string_view Host = Items.empty() ? std::string_view() : Items.front();
  return ForwardPaths(SMTPConnection, Host, [&](const std::string& Address) {
    const std::string Domain = MimeUnit::ExtractDomain(Address);
    // Item 0 is the host, so the domains start at 1. With "relay;a.example" a recipient at
    // b.example is left out, and a parameter holding just a host takes nobody.
    for (std::size_t I = 1; I < Items.size(); ++I)
      if (Items[I] == Domain) return true;
    return false;
  });
}

bool DomainHasCatchAll(std::string_view Domain) {
  if (Domain.empty()) return false;
  StructureUnit::TDomainConfig Config;
  std::memset(static_cast<void*>(&Config), 0, sizeof Config);
  return DomainUnit::GetDomain(Domain, Config) && Config.Administrator.UnknownUsersForward == StructureUnit::uutForward;
}

std::string GetBCCRecipient(TSMTPConnection& SMTPConnection) {
  const bool Original = !SMTPConnection.OriginalRecipient.empty();
  // List and Count must come from the same pair, since Count bounds the indexes taken from List.
  const std::string& List = Original ? SMTPConnection.OriginalRecipient : SMTPConnection.Recipient;
  const int Count = Original ? SMTPConnection.OriginalRecipients : SMTPConnection.Recipients;
  std::vector<std::string> Named;
  const std::string File = SMTPConnection.FileName.Str();
  // Without a message file Named stays empty, so each recipient is returned.
  if (!File.empty()) {
    for (const char* Item : {"To: ", "Cc: "}) {
      AnsiStringsUnit::TAnsiStringList Emails;
      MimeUnit::ParseToHeader(MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(File, Item)), &Emails, nullptr,
                              false, true);
      for (int I = 0; I < Emails.Count(); ++I) Named.push_back(rtl::LowerCase(Emails.Strings(I)));
    }
  }
  std::string R;
  for (int I = 0; I < Count; ++I) {
    const std::string Entry = MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(List, I));
    const std::string Lower = rtl::LowerCase(Entry);
    bool Found = false;
    for (const auto& N : Named) Found = Found || N == Lower;
    if (!Found) R += Entry + ";";
  }
  return R;
}

void CheckDomainString(std::string& Domain) {
  const std::size_t At = Domain.rfind('@');
  if (At != std::string::npos) Domain.erase(0, At + 1);
}

}  // namespace SystemVariableUnit
