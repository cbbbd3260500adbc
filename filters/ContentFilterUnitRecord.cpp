/*
 * Answers the body, attachment and spam conditions of mail rules by walking the message file.
 * Conditions become byte keys in the record's `Filters`, each led by a result byte; the walk
 * decodes the MIME parts line by line, folds lines and attachment names into those bytes and feeds
 * the word list for spam scoring. `GetFilterBodyResult` fills the record first and then looks for
 * its own key, so both sides must build keys through `AddContentFilterRecordItem`. A global record
 * is walked once and answers later queries from its keys, while one built from its own conditions
 * is walked again for each query.
 */
#include "filters/ContentFilterUnitRecord.h"

#include <algorithm>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "filters/ContentFilterUnit.h"
#include "filters/FiltersPending.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

namespace ContentFilterUnit {
using namespace StructureUnit;

namespace {

/// Header types that make a key.
bool MakesKey(THeaderType T) {
  // htSpamProcess gets a key too, but no item fits it in `CheckItem`, so its result byte keeps the
  // starting value; the type takes effect through the `SpamProcess` flag.
  return T == htBody || T == htAttachment || T == htBodyA || T == htHasAttachment || T == htStripAttachment ||
         T == htRenameAttachment || T == htSpamProcess;
}

bool IsAttachmentType(THeaderType T) {
  return T == htAttachment || T == htHasAttachment || T == htStripAttachment || T == htRenameAttachment;
}

/// Escapes the key's own marks inside an operand: 254 -> 254 1, 255 -> 254 2.
std::string EscapeOperand(std::string_view S) {
  // After escaping, no operand holds a 255, so the first 255 from offset 8 of a key on is its end.
  std::string R;
  R.reserve(S.size());
  for (const char C : S) {
    if (C == static_cast<char>(254) || C == kKeyEnd) {
      R += static_cast<char>(254);
      R += C == kKeyEnd ? '\x02' : '\x01';
    } else {
      R += C;
    }
  }
  return R;
}

// Reverses `EscapeOperand`. A 254 that ends the text has no partner and is kept; after a 254, any
// byte but 2 gives 254.
std::string UnescapeOperand(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    if (S[I] == static_cast<char>(254) && I + 1 < S.size()) {
      R += S[++I] == '\x02' ? kKeyEnd : static_cast<char>(254);
    } else {
      R += S[I];
    }
  }
  return R;
}

/// One key of `Filters`, parsed.
struct TKey {
  // The position holds only while `Filters` keeps its length: results are written in place, and
  // adding or removing bytes would shift it.
  std::size_t ResultAt = 0;  ///< position of the result byte in Filters
  THeaderType HeaderType = htBody;
  TContainType ContainType = ctIs;
  uint8_t Flags = 0;
  std::string Operand;
};

/// The keys of Filters in order; a malformed tail is ignored.
std::vector<TKey> ParseKeys(const std::string& Filters) {
  std::vector<TKey> Keys;
  std::size_t Pos = 0;
  while (Pos < Filters.size()) {
    // The shortest key has 9 bytes: result, header type, contain type and flags, each followed by
    // a semicolon, make 8, then comes an empty operand and the end mark.
    if (Filters.size() - Pos < 9) break;
    // Starting at offset 8 keeps a field byte of 255, which flags may hold, from being taken for
    // the end mark.
    const std::size_t End = Filters.find(kKeyEnd, Pos + 8);
    if (End == std::string::npos) break;
    TKey K;
    K.ResultAt = Pos;
    K.HeaderType = static_cast<THeaderType>(static_cast<uint8_t>(Filters[Pos + 2]));
    K.ContainType = static_cast<TContainType>(static_cast<uint8_t>(Filters[Pos + 4]));
    K.Flags = static_cast<uint8_t>(Filters[Pos + 6]);
    K.Operand = UnescapeOperand(std::string_view(Filters).substr(Pos + 8, End - Pos - 8));
    Keys.push_back(std::move(K));
    Pos = End + 1;
  }
  return Keys;
}

// Whole-entry match, ignoring case: both sides are wrapped in semicolons, so "big" is not found in
// "utf-8;big5", because ";big;" does not occur in ";utf-8;big5;". Spaces are not trimmed.
bool InSemicolonList(std::string_view List, std::string_view Item) {
  if (List.empty() || Item.empty()) return false;
  return (";" + rtl::LowerCase(List) + ";").find(";" + rtl::LowerCase(Item) + ";") != std::string::npos;
}

// The cast matters where char is signed: there bytes above 127 are negative and a plain comparison
// would miss them.
bool HasHighByte(std::string_view S) {
  return std::any_of(S.begin(), S.end(), [](char C) { return static_cast<unsigned char>(C) > 127; });
}

enum TItemKind { ikBody, ikAttachment };

/// One walk of a message file for a record.
class TBodyWalk {
 public:
  // The keys are parsed once, here, so `Filters` must be complete before the walk is made. The
  // record and the file are held by reference and must outlive it.
  TBodyWalk(SMTPUnit::TSMTPConnection& C, TContentFilterRecord& CFR, rtl::TTextRec& F)
      : FC(C), FCFR(CFR), FF(F), FKeys(ParseKeys(CFR.Filters)) {}

  /// Words added to the word list so far.
  int Words = 0;
  /// Attachment names whose strip and rename tests wait for the end of the
  /// walk (those actions rewrite the message file, which is open now).
  std::vector<std::string> Deferred;

  /// Tests Text against every key of its kind and folds the result in.
  void CheckItem(const std::string& Text, TItemKind Kind, bool Final, bool HTML) {
    bool DeferredNow = false;
    for (TKey& K : FKeys) {
      uint8_t Flags = K.Flags;
      // The flag of value 2 reaches the test for HTML text only. The fold below reads the key's
      // own flags, not this copy.
      if (!HTML) Flags &= static_cast<uint8_t>(~2);
      const bool Strip = K.HeaderType == htStripAttachment || K.HeaderType == htRenameAttachment;
      if (Kind == ikAttachment && !Final && Strip) {
        // One entry per name is enough, however many strip or rename keys there are, since the
        // final pass goes through all keys again.
        if (!DeferredNow) Deferred.push_back(rtl::Trim(Text));
        DeferredNow = true;
        continue;
      }
      const bool Fits = Kind == ikAttachment ? IsAttachmentType(K.HeaderType)
                                             : (K.HeaderType == htBody || K.HeaderType == htBodyA);
      if (!Fits) continue;
      bool F = true;
      // For htHasAttachment the mere presence of a name counts; the operand is not looked at.
      if (K.HeaderType != htHasAttachment) {
        THeaderType HT = K.HeaderType;
        TContainType CT = K.ContainType;
        F = GetFilterResult(FC, HT, CT, K.Operand, Text, Flags, false, -1);
      }
      char& RByte = FCFR.Filters[K.ResultAt];
      bool R = RByte == 1;
      // Flag 16 joins the items with OR, flag 8 with AND, and 16 wins if both are set. Without
      // them a positive test needs one fitting item, while a negative one must hold for every
      // item: "does not contain" giving 1, 0, 1 over three lines ends as 0. The starting byte set
      // in `AddContentFilterRecordItem` must follow the same choice, or OR would start true and
      // AND false.
      if (K.Flags & 16)
        R = R || F;
      else if (K.Flags & 8)
        R = R && F;
      else if (!IsNegativeContainType(K.ContainType))
        R = R || F;
      else
        R = R && F;
      RByte = R ? 1 : 0;
    }
  }

  /// Adds the words of Text to the word list, up to the word limit.
  void AddBayesianValue(std::string Text, bool HTML) {
    if (!FCFR.WordList || Words > BayesianUnit::VMaxFileWords) return;
    if (HTML && Text.find('<') != std::string::npos) Text = XMLUnit::RemoveXMLTags(Text, true, true, true);
    const int Left = BayesianUnit::VMaxFileWords - Words;
    if (Left <= 0) return;
    BayesianUnit::TWordList& L = *FCFR.WordList;
    // The limit passed is a size of the whole list, not a number of new words: with 300 entries
    // present and 50 words left it is 350.
    Words += L.LoadWordList(Text, static_cast<std::size_t>(L.List.GetCount() + Left));
    if (MailServer.AntiSpam.MissingCharset && L.CharactersHigher && FCharset.empty()) L.MissingCharsetHigher = true;
  }

  /// One multipart level (the message itself with an empty Boundary).
  void ProceedBoundary(const std::string& Boundary, int Depth) {
    const std::string Delimiter = Boundary.empty() ? std::string() : "--" + Boundary;
    // The top level has no delimiter line before its headers, so its first pass reads them at
    // once. A nested level skips lines until its own delimiter appears.
    bool FirstPass = Depth == 0;
    bool Attachment = false;
    bool BodyReached = false;
    bool HTML = false;
    bool TextType = false;
    bool Encoded = false;
    MimeUnit::TMIMEEncoding Encoding = MimeUnit::me7bit;
    std::string PrevDecoded, WordCarry;
    // The unfinished word of an encoded part ends with the part.
    auto EndOfPart = [&] {
      if (FCFR.SpamProcess && !WordCarry.empty() && !Attachment && TextType) AddBayesianValue(WordCarry, HTML);
      WordCarry.clear();
      PrevDecoded.clear();
    };
    std::string Line;
    bool Pending = false;  // Line holds a delimiter a uuencoded block ran into
    // Pending keeps the loop going even when the delimiter that ended a uuencoded block was the
    // last line of the file.
    while (FirstPass || Pending || !rtl::Eof(FF)) {
      if (!FirstPass && !Pending && !ReadLine(Line)) break;
      Pending = false;
      const bool AtDelimiter = !FirstPass && !Delimiter.empty() && Line.starts_with(Delimiter);
      if (FirstPass || AtDelimiter) {
        FirstPass = false;
        // Must come before the resets and the new headers: the leftover word is judged by the
        // ending part's Attachment, TextType, HTML and charset.
        EndOfPart();
        Attachment = false;
        BodyReached = false;
        // With boundary "b", the line "--b--" closes the level and "--b" starts another part.
        if (AtDelimiter && std::string_view(Line).substr(Delimiter.size()).starts_with("--")) return;
        std::string FType, FCharsetRead, FBoundary, FName, FEncoding;
        MimeUnit::GetMIMEHeaders(FF, FType, FCharsetRead, FBoundary, FName, FEncoding);
        CheckMIMEHeader(FCharsetRead);
        if (FEncoding == "base64" && FType != "application/ics") ++FCFR.Base64PartsCount;
        // An embedded message has its own headers right after these; reading them in turn lets its
        // type, name and boundary decide how the rest is treated.
        if (FType == "message/rfc822") {
          MimeUnit::GetMIMEHeaders(FF, FType, FCharsetRead, FBoundary, FName, FEncoding);
          CheckMIMEHeader(FCharsetRead);
        }
        FCharset = FCharsetRead;
        HTML = FType == "text/html";
        if (HTML && FName.empty()) ++FCFR.HasHTMLPart;
        TextType = FType.empty() || FType.starts_with("text/");
        if ((FType.empty() || FType == "text/plain") && FName.empty()) ++FCFR.HasTextPart;
        if (MimeUnit::MatchContentType(FType, "image/*", false)) FCFR.HasImage = true;
        // The nested call reads up to its closing delimiter. BodyReached is still false
        // afterwards, so whatever follows is ignored until this level's next delimiter. At the
        // depth limit the nested parts are skipped in the same way.
        if (!FBoundary.empty()) {
          if (Depth + 1 < MimeUnit::kMaxMultipartDepth) ProceedBoundary(FBoundary, Depth + 1);
          continue;
        }
        Encoding = MimeUnit::TransferEncodingFromName(FEncoding);
        Encoded = Encoding != MimeUnit::me7bit;
        // A named part counts as an attachment: its name is tested, but its content is kept out of
        // the body tests and the word list.
        if (!FName.empty()) {
          const std::string Name = MimeUnit::DecodeMIMELine(FName, MimeUnit::dmUTF8);
          if (FCFR.SpamProcess) FCFR.Attachments += rtl::LowerCase(Name) + "\r\n";
          if (FCFR.IsAttachment) CheckItem(Name, ikAttachment, false, false);
          Attachment = true;
        }
        BodyReached = true;
        continue;
      }
      if (!(FCFR.IsAttachment || FCFR.IsBody || FCFR.SpamProcess) || !BodyReached) continue;
      std::string Tested, WordText;
      if (Encoded) {
        // Only the decoding is capped; `Base64MaxLen` below records the full line length.
        const std::string_view Raw = std::string_view(Line).substr(0, BayesianUnit::kMaxEncodedLine);
        const std::string Decoded = MimeUnit::DecodeLine(Encoding, Raw);
        if (Encoding == MimeUnit::meBase64)
          FCFR.Base64MaxLen = std::max<int32_t>(FCFR.Base64MaxLen, static_cast<int32_t>(Line.size()));
        if (FCFR.SpamProcess) {
          // The carry stays in the part's own charset, because it is joined to raw decoded bytes
          // and the whole is converted afterwards. Converting it here would convert it twice.
          WordText = WordCarry + Decoded;
          WordCarry = BayesianUnit::GetBinaryLineEnd(WordText);
        }
        // Text is tested in a window of two decoded lines, so a phrase cut by the encoding is
        // still found: "free mo" followed by "ney now" is tested as "free money now".
        Tested = PrevDecoded + Decoded;
        PrevDecoded = Decoded.substr(0, BayesianUnit::kMaxEncodedLine);
      } else {
        Tested = Line;
        WordText = Line;
      }
      // Conversion is needed only for a named charset and text with bytes above 127; other text is
      // tested as it is.
      if (!FCharset.empty()) {
        if (HasHighByte(Tested)) Tested = iconvunit::iconv(FCharset, "utf-8", Tested);
        if (HasHighByte(WordText)) WordText = iconvunit::iconv(FCharset, "utf-8", WordText);
      }
      if (FCFR.IsBody && !Attachment) CheckItem(Tested, ikBody, false, HTML);
      if (FCFR.SpamProcess && !Attachment && TextType) AddBayesianValue(WordText, HTML);
      if (FCFR.IsAttachment) {
        std::string UUName;
        // The block's name is tested like that of a MIME attachment, then its data lines are
        // consumed here so that the loop does not test them undecoded.
        if (MimeUnit::GetUuencodeString(std::string_view(Tested).substr(0, BayesianUnit::kMaxEncodedLine), UUName)) {
          CheckItem(UUName, ikAttachment, false, false);
          Pending = ProceedUuencode(Attachment, Delimiter, Line);
        }
      }
    }
    // The file may end without a closing delimiter, and the last part's leftover word would then
    // be lost.
    EndOfPart();
  }

 private:
  SMTPUnit::TSMTPConnection& FC;
  TContentFilterRecord& FCFR;
  rtl::TTextRec& FF;
  std::vector<TKey> FKeys;
  std::string FCharset;

  bool ReadLine(std::string& Line) {
    // `InOutRes` is global to the text file routines: cleared before, so that an older error does
    // not fail this read, and after, so that this one does not reach later calls.
    rtl::InOutRes = 0;
    rtl::Readln(FF, Line);
    const bool Ok = rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    return Ok;
  }

  /// A part's charset in the skip list makes the word list take URL hosts only.
  void CheckMIMEHeader(const std::string& Charset) {
    if (FCFR.SpamProcess && FCFR.WordList && !Charset.empty() && InSemicolonList(BayesianUnit::SkipCharsets, Charset))
      FCFR.WordList->URLOnly = true;
  }

  /// The data lines of a uuencoded block, up to an empty line. A delimiter
  /// line of the current level also ends it: true, with the line in Line,
  /// so that the level still sees where the part ends.
  bool ProceedUuencode(bool Attachment, const std::string& Delimiter, std::string& Line) {
    while (!rtl::Eof(FF)) {
      if (!ReadLine(Line) || Line.empty()) return false;
      if (!Delimiter.empty() && Line.starts_with(Delimiter)) return true;
      // Inside a named part the lines are still consumed, but not tested.
      if (Attachment) continue;
      const std::string Decoded = MimeUnit::DecodeLine(MimeUnit::meUuencode, Line);
      if (FCFR.IsBody) CheckItem(Decoded, ikBody, false, false);
      if (FCFR.SpamProcess) AddBayesianValue(Decoded, false);
    }
    return false;
  }
};

/// Appends the keys of Conditions to CFR and sets its kind flags.
void ProceedItem(const std::vector<TContentFilterCondition>& Conditions, TContentFilterRecord& CFR) {
  for (const TContentFilterCondition& C : Conditions) {
    if (C.Expression != sreHeader || !MakesKey(C.HeaderType)) continue;
    std::string Key;
    AddContentFilterRecordItem(C.HeaderType, C.ContainType, C.Contain, Key, C.StringAttrib);
    // The same condition in two rules gives two equal keys. Both are updated alike, so a lookup
    // may stop at the first.
    CFR.Filters += Key;
    if (IsAttachmentType(C.HeaderType)) CFR.IsAttachment = true;
    if (C.HeaderType == htBody || C.HeaderType == htBodyA) CFR.IsBody = true;
    if (C.HeaderType == htSpamProcess) CFR.SpamProcess = true;
  }
}

/// The keys of every active rule of Rules.
void ProceedCF(const std::vector<TContentFilterItem>& Rules, TContentFilterRecord& CFR) {
  for (const TContentFilterItem& Rule : Rules)
    if (Rule.Active) ProceedItem(Rule.Conditions, CFR);
}

/// The walk over the message file of the record.
void BodyProcess(SMTPUnit::TSMTPConnection& C, TContentFilterRecord& CFR) {
  const std::string File = C.FileName.Str();
  int Words = 0;
  if (CFR.SpamProcess) {
    if (!CFR.WordList) CFR.WordList = std::make_unique<BayesianUnit::TWordList>();
    if (!File.empty())
      for (const std::string& Name : CFR.WordList->HeaderList)
        Words += CFR.WordList->LoadWordList(
            MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(File, Name), MimeUnit::dmUTF8));
  }
  if (File.empty()) return;
  rtl::TTextRec F;
  FileUnit::AssignTextUTF8(F, File, false);
  rtl::InOutRes = 0;
  // If the file cannot be opened, the keys keep their starting values: without flags 8 and 16,
  // "contains" answers false and "does not contain" true.
  if (FileUnit::OpenTextUTF8(F, rtl::fmInput, false) != 0) {
    rtl::InOutRes = 0;
    return;
  }
  TBodyWalk W(C, CFR, F);
  // Header words count towards the word limit as well. `AnyBody` compares with this start value,
  // so 40 header words and still 40 after the walk mean that the body gave none.
  W.Words = Words;
  W.ProceedBoundary({}, 0);
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  CFR.AnyBody = W.Words != Words;
  std::vector<std::string> Deferred = std::move(W.Deferred);
  // Runs after `CloseFile`, since these tests may rewrite the message file.
  for (const std::string& Name : Deferred) W.CheckItem(Name, ikAttachment, true, false);
}

/// Fills the record; Own, when given, is the condition asked for, collected
/// alone when the record has nothing else to collect.
void FillRecord(SMTPUnit::TSMTPConnection& C, TContentFilterRecord& CFR, const TContentFilterCondition* Own) {
  if (CFR.Read) return;
  CFR.Read = true;
  // A bypassed record is walked with the keys and kind flags it already has; nothing is collected.
  if (!CFR.Bypass) {
    CFR.Filters.clear();
    if (CFR.Global) {
      if (CFR.RuleSet) {
        ProceedCF(*CFR.RuleSet, CFR);
      } else if (GlobalContentSingleton) {
        TContentFilterSingletonItem* Item = GlobalContentSingleton->GetInstance();
        if (Item) {
          ProceedCF(Item->ContentFilter, CFR);
          // The keys are copies of the conditions, so the rules can be released before the walk
          // begins.
          GlobalContentSingleton->ReleaseInstance(Item);
        }
      }
    } else if (CFR.Conditions && !CFR.Conditions->empty()) {
      ProceedItem(*CFR.Conditions, CFR);
      // Clearing `Read` makes the next query collect and walk again. In the branch below this is
      // essential, as the record then holds only the condition just asked for.
      CFR.Read = false;
    } else if (Own) {
      ProceedItem(std::vector<TContentFilterCondition>{*Own}, CFR);
      CFR.Read = false;
    }
  }
  if (!CFR.Filters.empty() || CFR.SpamProcess) BodyProcess(C, CFR);
}

}  // namespace

bool IsNegativeContainType(TContainType T) {
  return T == ctIsNot || T == ctNoContain || T == ctNoStart || T == ctNoEnd || T == ctNoContainList ||
         T == ctNoRegEx || T == ctNoContainFile;
}

// Builds one key, or leaves Item empty for a type that has none. Operand "abc" gives 12 bytes: 8
// for the fields and their semicolons, 3 for the operand and the end mark.
void AddContentFilterRecordItem(THeaderType HeaderType, TContainType ContainType, std::string_view Value,
                                std::string& Item, int32_t StringAttrib) {
  Item.clear();
  if (!MakesKey(HeaderType)) return;
  // Only the low 8 bits are kept, which matches the byte-sized Flags a lookup passes.
  const auto Flags = static_cast<uint8_t>(StringAttrib);
  bool R;
  if (Flags & 16)
    R = false;
  else if (Flags & 8)
    R = true;
  else
    R = IsNegativeContainType(ContainType);
  Item += static_cast<char>(R ? 1 : 0);
  Item += ';';
  Item += static_cast<char>(HeaderType);
  Item += ';';
  Item += static_cast<char>(ContainType);
  Item += ';';
  Item += static_cast<char>(Flags);
  Item += ';';
  Item += EscapeOperand(Value);
  Item += kKeyEnd;
}

void GetContentFilterRecordInfo(SMTPUnit::TSMTPConnection& SMTPConnection, THeaderType, TContainType,
                                TContentFilterRecord& CFR) {
  FillRecord(SMTPConnection, CFR, nullptr);
}

// Asks with flags 0. Flags are part of the key, so a condition collected with other flags is not
// found this way.
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, THeaderType& HeaderType,
                         TContainType& ContainType, std::string_view Value, TContentFilterRecord& CFR) {
  return GetFilterBodyResult(SMTPConnection, HeaderType, ContainType, 0, Value, CFR);
}

bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, THeaderType& HeaderType,
                         TContainType& ContainType, uint8_t Flags, std::string_view Value, TContentFilterRecord& CFR) {
  // The answer when no key matches: true for a negative test, false for a positive one.
  bool Result = IsNegativeContainType(ContainType);
  TContentFilterCondition Own;
  Own.Expression = sreHeader;
  Own.HeaderType = HeaderType;
  Own.ContainType = ContainType;
  Own.Contain = std::string(Value);
  Own.StringAttrib = Flags;
  FillRecord(SMTPConnection, CFR, &Own);
  // For htSpamProcess the useful effect is the filled record with its word list; the return value
  // is just the default.
  if (HeaderType == htSpamProcess) return Result;
  std::string Key;
  AddContentFilterRecordItem(HeaderType, ContainType, Value, Key, Flags);
  if (Key.empty()) return Result;
  // The first byte is left out, since it holds the starting value here but the collected result in
  // the record.
  const std::string_view Body = std::string_view(Key).substr(1);
  for (std::size_t Pos = 0; Pos < CFR.Filters.size();) {
    if (CFR.Filters.size() - Pos < 9) break;
    const std::size_t End = CFR.Filters.find(kKeyEnd, Pos + 8);
    if (End == std::string::npos) break;
    // The end mark is part of the comparison, so operand "ab" does not match a key for "abc".
    if (std::string_view(CFR.Filters).substr(Pos + 1, End + 1 - Pos - 1) == Body) return CFR.Filters[Pos] == 1;
    Pos = End + 1;
  }
  return Result;
}

// Leaves `Read` as it is: a record already marked as read is not filled again, and lookups in it
// then give the default answer.
void FreeContentFilterRecord(TContentFilterRecord& CFR) {
  CFR.WordList.reset();
  CFR.Attachments.clear();
  CFR.Filters.clear();
}

}  // namespace ContentFilterUnit
