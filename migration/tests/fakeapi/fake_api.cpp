// Test double of the server's API library (built as "api.so").
//
// Beside this system's own api.so (api/, which hosts the groupware
// engine) it answers the calls that the migration layer makes from a tiny
// in-memory script (misbehaving answers too) and records every call, so that
// the programs' behaviour (messages, exit codes, the exact calls in order,
// the vCards passed) can be tested end to end with the real program
// binaries. It knows nothing of the groupware engine.
//
// Environment:
//   ZANDREL_FAKE_API_SCRIPT  the script file (read again whenever the API
//                            object is created, which resets all state)
//   ZANDREL_FAKE_API_LOG     the log file; one line per call, appended:
//                            obj|method|p1|p2|p3|p4|p5 with "\" "|" CR LF
//                            written as \\ \| \r \n
// Script lines (fields separated by blanks; "-" stands for an empty text):
//   superuser NAME PASS            the groupware super-user
//   domain NAME                    a domain (GetDomainList joins them by ";")
//   account ADDRESS TYPE MAILBOX   an account of the domain after its "@"
//   folder ADDRESS FDR_ID TYPE DEFAULT   a groupware folder of the account
//   answer KEY VALUE...            fixed answer for a groupware function,
//                                  an object method, or "create:<class>";
//                                  VALUE "-" empty, "null" a null answer,
//                                  "throw" raises std::runtime_error (an
//                                  error inside the call)
//   refuse TEXT...                 AddVCard refuses cards holding TEXT
// AddVCard also refuses an empty card. Unknown calls answer "".

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Account {
  std::string Address, Type, Mailbox;
};
struct Folder {
  std::string Owner, Id, Type, Default;
};

struct State {
  std::string SuperUser, SuperPass;
  std::vector<std::string> Domains;
  std::vector<Account> Accounts;
  std::vector<Folder> Folders;
  std::map<std::string, std::string> Answers;
  std::vector<std::string> Refuse;
  // Sessions: sid -> account address; group session -> address;
  // folder session -> (address, folder id).
  std::map<std::string, std::string> Sessions, Groups;
  std::map<std::string, std::pair<std::string, std::string>> OpenFolders;
  int Counter = 0;
  std::string Opened;                 // account of the last "Open"
  std::vector<const Account*> Enum;   // accounts of the enumeration
  int EnumPos = -1;
  bool Loaded = false;
};

std::mutex Lock;
State S;
std::set<const char*> Outstanding;

std::string Lower(std::string V) {
  for (char& C : V)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return V;
}

std::string Dash(const std::string& V) { return V == "-" ? std::string() : V; }

void LoadScript() {
  S = State();
  S.Loaded = true;
  const char* Name = std::getenv("ZANDREL_FAKE_API_SCRIPT");
  if (!Name) return;
  std::ifstream In(Name);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::istringstream L(Line);
    std::string Kind;
    L >> Kind;
    if (Kind == "superuser") {
      L >> S.SuperUser >> S.SuperPass;
    } else if (Kind == "domain") {
      std::string D;
      L >> D;
      S.Domains.push_back(D);
    } else if (Kind == "account") {
      Account A;
      L >> A.Address >> A.Type >> A.Mailbox;
      A.Mailbox = Dash(A.Mailbox);
      S.Accounts.push_back(A);
    } else if (Kind == "folder") {
      Folder F;
      L >> F.Owner >> F.Id >> F.Type >> F.Default;
      S.Folders.push_back(F);
    } else if (Kind == "answer" || Kind == "refuse") {
      std::string Key, Rest;
      if (Kind == "answer") L >> Key;
      std::getline(L >> std::ws, Rest);
      if (Kind == "answer")
        S.Answers[Key] = Rest;
      else
        S.Refuse.push_back(Rest);
    }
  }
}

void LogLine(const std::string& Text) {
  const char* Name = std::getenv("ZANDREL_FAKE_API_LOG");
  if (!Name) return;
  if (FILE* F = std::fopen(Name, "ab")) {
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fputc('\n', F);
    std::fclose(F);
  }
}

std::string Escape(const char* P) {
  std::string R;
  for (; *P; ++P) {
    switch (*P) {
      case '\\': R += "\\\\"; break;
      case '|': R += "\\|"; break;
      case '\r': R += "\\r"; break;
      case '\n': R += "\\n"; break;
      default: R += *P;
    }
  }
  return R;
}

std::string URLEncode(const std::string& V) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  for (unsigned char C : V) {
    if ((C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '-' || C == '.' ||
        C == '/' || C == '_') {
      R += static_cast<char>(C);
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

const Account* FindAccount(const std::string& Address) {
  for (const Account& A : S.Accounts)
    if (Lower(A.Address) == Lower(Address)) return &A;
  return nullptr;
}

std::string Next(const char* Prefix) { return Prefix + std::to_string(++S.Counter); }

std::string GroupwareCall(const std::string& F, const std::string& P2, const std::string& P3,
                          const std::string& P4) {
  if (F == "loginuser") {
    if (S.SuperUser.empty() || P2 != S.SuperUser || P3 != S.SuperPass) return "";
    const std::string Sid = Next("sid");
    S.Sessions[Sid] = "";
    return Sid;
  }
  if (F == "substituteuser") {
    auto It = S.Sessions.find(P2);
    if (It == S.Sessions.end() || !FindAccount(P3)) return "0";
    It->second = P3;
    return "1";
  }
  if (F == "opengroup") {
    auto It = S.Sessions.find(P2);
    if (It == S.Sessions.end() || It->second.empty()) return "";
    const std::string G = P2 + "-" + Next("grp");
    S.Groups[G] = It->second;
    return G;
  }
  if (F == "getfolderlist") {
    auto It = S.Groups.find(P2);
    if (It == S.Groups.end()) return "";
    std::string R = "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&\r\n";
    for (const Folder& Fd : S.Folders)
      if (Lower(Fd.Owner) == Lower(It->second))
        R += URLEncode(Fd.Id) + "&" + URLEncode(P2) + "&" + URLEncode(Fd.Type) + "&" + URLEncode(Fd.Default) + "&\r\n";
    return R;
  }
  if (F == "OpenFolder") {
    auto It = S.Groups.find(P2);
    if (It == S.Groups.end()) return "";
    for (const Folder& Fd : S.Folders)
      if (Lower(Fd.Owner) == Lower(It->second) && Fd.Id == P3) {
        const std::string Id = P2 + "-" + Next("fdr");
        S.OpenFolders[Id] = {It->second, P3};
        return Id;
      }
    return "";
  }
  if (F == "AddFolder") {
    auto It = S.Groups.find(P2);
    if (It == S.Groups.end() || P3.empty()) return "0";
    S.Folders.push_back({It->second, P3, P4, "0"});
    return "1";
  }
  if (F == "AddVCard") {
    if (!S.OpenFolders.count(P2) || P3.empty()) return "";
    for (const std::string& R : S.Refuse)
      if (P3.find(R) != std::string::npos) return "";
    return Next("itm");
  }
  if (F == "LogoutUser") return S.Sessions.erase(P2) ? "1" : "0";
  return "";
}

std::string Call(const std::string& Obj, const std::string& Method, const std::string& P1, const std::string& P2,
                 const std::string& P3, const std::string& P4, bool& Null) {
  if (Obj == "0" && Method.empty() && P1 == "ZandrelServer.APIObject") LoadScript();
  if (!S.Loaded) LoadScript();
  const std::string Key = Obj == "0" ? "create:" + P1 : (Method == "FunctionCall" ? P1 : Method);
  if (auto It = S.Answers.find(Key); It != S.Answers.end()) {
    if (It->second == "throw") throw std::runtime_error("fake API failure");
    Null = It->second == "null";
    return Null ? "" : Dash(It->second);
  }
  if (Method.empty()) {
    if (Obj != "0") return "";
    if (P1 == "ZandrelServer.APIObject") return "api1";
    if (P1 == "ZandrelServer.Groupware") return "gw1";
    if (P1 == "ZandrelServer.AccountObject") return "acc1";
    return "";
  }
  if (Obj == "api1") {
    if (Method == "GetProperty" && P1 == "C_GW_SuperUser") return S.SuperUser;
    if (Method == "GetProperty" && P1 == "C_GW_SuperPass") return S.SuperPass;
    if (Method == "GetDomainList") {
      std::string R;
      for (size_t I = 0; I < S.Domains.size(); ++I) R += (I ? ";" : "") + S.Domains[I];
      return R;
    }
    return "";
  }
  if (Obj == "gw1") return Method == "FunctionCall" ? GroupwareCall(P1, P2, P3, P4) : "";
  if (Obj == "acc1") {
    if (Method == "Open") {
      const Account* A = FindAccount(P1);
      S.Opened = A ? A->Address : "";
      return A ? "True" : "False";
    }
    if (Method == "GetProperty" && P1 == "U_FullMailboxPath") {
      const Account* A = FindAccount(S.Opened);
      return A ? A->Mailbox : "";
    }
    if (Method == "findinit") {
      bool Known = false;
      for (const std::string& D : S.Domains) Known = Known || D == P1;
      if (!Known) return "False";
      S.Enum.clear();
      for (const Account& A : S.Accounts)
        if (Lower(A.Address.substr(A.Address.find('@') + 1)) == Lower(P1)) S.Enum.push_back(&A);
      S.EnumPos = -1;
      return "True";
    }
    if (Method == "findnext") {
      if (S.EnumPos + 1 >= static_cast<int>(S.Enum.size())) return "False";
      ++S.EnumPos;
      return "True";
    }
    const Account* Cur =
        S.EnumPos >= 0 && S.EnumPos < static_cast<int>(S.Enum.size()) ? S.Enum[S.EnumPos] : nullptr;
    if (Method == "getproperty" && P1 == "u_type") return Cur ? Cur->Type : "";
    if (Method == "EmailAddress") return Cur ? Cur->Address : "";
    if (Method == "finddone") {
      S.Enum.clear();
      S.EnumPos = -1;
      return "";
    }
  }
  return "";
}

struct LeakCheck {
  ~LeakCheck() {
    if (!Outstanding.empty()) LogLine("LEAK " + std::to_string(Outstanding.size()));
  }
} TheLeakCheck;

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* zandrel_apiobjectcall(
    const char* Obj, const char* Method, const char* P1, const char* P2, const char* P3, const char* P4,
    const char* P5) {
  std::lock_guard<std::mutex> G(Lock);
  const char* Args[7] = {Obj, Method, P1, P2, P3, P4, P5};
  std::string Line;
  for (int I = 0; I < 7; ++I) {
    if (!Args[I]) {
      LogLine("NULLARG " + std::to_string(I));
      return nullptr;
    }
    Line += (I ? "|" : "") + Escape(Args[I]);
  }
  LogLine(Line);
  bool Null = false;
  const std::string R = Call(Obj, Method, P1, P2, P3, P4, Null);
  if (Null) return nullptr;
  char* Copy = static_cast<char*>(std::malloc(R.size() + 1));
  std::memcpy(Copy, R.c_str(), R.size() + 1);
  Outstanding.insert(Copy);
  return Copy;
}

extern "C" __attribute__((visibility("default"))) void zandrel_freeresult(const char* Result) {
  std::lock_guard<std::mutex> G(Lock);
  if (!Outstanding.erase(Result)) {
    LogLine("BADFREE");
    return;
  }
  std::free(const_cast<char*>(Result));
}
